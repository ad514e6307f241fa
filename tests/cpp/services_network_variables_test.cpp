// The network-variable tables: which types may be network variables, the permissions, the cache
// rule (the order of values, change detection, refresh), the age of a cached value and when a read
// asks the network.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/network_variables.hpp"

namespace vrelmox {
namespace {

constexpr std::uint32_t kType = 60123;  // unregistered: any payload makes a packet

Packet value(std::string sender, std::uint64_t timestamp, std::uint8_t byte, std::uint32_t id = 7) {
  const std::uint32_t endpoint = 60;
  const std::vector<std::uint8_t> payload = {byte};
  return Packet::create(kType, std::span(&endpoint, 1), sender, timestamp, id, payload).value();
}

// An enabled type with one update callback that records the values it is called with.
struct Rig {
  Rig() {
    enable_network_variable(state, kType, true, true);
    add_network_variable_callback(
        state, kType,
        std::make_shared<const std::function<Status(const Packet&)>>([this](const Packet& packet) {
          seen.push_back(packet);
          return Status{};
        }));
  }
  // Stores `packet` at `now` and calls what the store returned.
  void store(const Packet& packet, std::uint64_t now, bool notify = true) {
    for (const auto& callback : store_network_variable(state, packet, notify, now)) {
      ASSERT_TRUE((*callback)(packet));
    }
  }
  NetworkVariableState state;
  std::vector<Packet> seen;
};

TEST(NetworkVariableTablesTest, OnlyTheBuiltInTypesOneToEighteenAreRefused) {
  for (std::uint32_t type : {1u, 5u, 13u, 18u}) {
    EXPECT_EQ(check_network_variable_type(type).error(), CoreError::invalid_type()) << type;
  }
  for (std::uint32_t type : {0u, 19u, 4096u}) EXPECT_TRUE(check_network_variable_type(type));
}

TEST(NetworkVariableTablesTest, PermissionsDefaultToReadAndWrite) {
  NetworkVariableState state;
  EXPECT_TRUE(network_variable_can_read(state, kType));
  EXPECT_TRUE(network_variable_can_write(state, kType));
  enable_network_variable(state, kType, true, false);
  EXPECT_TRUE(network_variable_can_read(state, kType));
  EXPECT_FALSE(network_variable_can_write(state, kType));
  enable_network_variable(state, kType, false, true);  // replaces the earlier entry
  EXPECT_FALSE(network_variable_can_read(state, kType));
  EXPECT_TRUE(network_variable_can_write(state, kType));
}

TEST(NetworkVariableTablesTest, OnlyEnabledTypesAreCached) {
  NetworkVariableState state;
  EXPECT_TRUE(store_network_variable(state, value("a", 10, 1), true, 0).empty());
  EXPECT_TRUE(state.cache.empty());
}

TEST(NetworkVariableTablesTest, CallbacksRunOncePerChange) {
  Rig rig;
  const Packet first = value("a", 10, 1);
  rig.store(first, 100);
  ASSERT_EQ(rig.seen.size(), 1u);
  EXPECT_EQ(rig.seen[0], first);
  // The same packet again: no callback, but the entry's age starts again.
  rig.store(first, 500);
  EXPECT_EQ(rig.seen.size(), 1u);
  EXPECT_EQ(rig.state.cache.at(kType).stored_ms, 500u);
  // Any field that differs is a change, the timestamp alone included; the packet id alone is not
  // (an answer to a request carries the value under an id of its own), though it is stored.
  rig.store(value("a", 11, 1), 600);
  EXPECT_EQ(rig.seen.size(), 2u);
  rig.store(value("a", 11, 1, 8), 650);
  EXPECT_EQ(rig.seen.size(), 2u);
  EXPECT_EQ(rig.state.cache.at(kType).packet.packet_id(), 8u);
  EXPECT_EQ(rig.state.cache.at(kType).stored_ms, 650u);
  // Without notification the value is stored and nothing is called.
  rig.store(value("a", 12, 2), 700, false);
  EXPECT_EQ(rig.seen.size(), 2u);
  EXPECT_EQ(rig.state.cache.at(kType).packet.payload()[0], 2);
}

TEST(NetworkVariableTablesTest, AnAnswerIsTheCachedValueUnderAFreshPacketId) {
  const std::uint32_t endpoints[] = {60, 61};
  const std::vector<std::uint64_t> hashes = {9};
  const std::vector<std::uint8_t> payload = {1, 2, 3};
  const Packet cached = Packet::create(kType, endpoints, "holder", 1234, 7, payload, std::nullopt,
                                       std::make_shared<const std::vector<std::uint64_t>>(hashes))
                            .value();
  const Packet answer = network_variable_answer(cached).value();
  const Packet again = network_variable_answer(cached).value();
  EXPECT_NE(answer.packet_id(), cached.packet_id());
  EXPECT_NE(answer.packet_id(), again.packet_id());
  EXPECT_NE(packet_dedup_hash(answer), packet_dedup_hash(cached));
  EXPECT_EQ(answer.data_type(), kType);
  EXPECT_EQ(answer.sender_view(), "holder");
  EXPECT_EQ(answer.timestamp(), 1234u);
  EXPECT_TRUE(std::ranges::equal(answer.endpoints(), endpoints));
  EXPECT_TRUE(std::ranges::equal(answer.sender_hashes(), hashes));
  EXPECT_TRUE(std::ranges::equal(answer.payload(), payload));
  // Taken in where the value is cached, it changes nothing.
  Rig rig;
  rig.store(cached, 100);
  rig.store(answer, 200);
  EXPECT_EQ(rig.seen.size(), 1u);
}

TEST(NetworkVariableTablesTest, TheLaterTimestampWinsAndATieGoesToTheGreaterSender) {
  Rig rig;
  rig.store(value("b", 10, 1), 100);
  struct Case {
    const char* what;
    Packet packet;
    std::uint8_t cached;  // the cached payload afterwards
  };
  const Case cases[] = {
      {"older, same sender: dropped", value("b", 9, 2), 1},
      {"older, another sender: dropped", value("a", 9, 3), 1},
      {"same time, lesser sender: dropped", value("a", 10, 4), 1},
      {"same time, same sender: taken", value("b", 10, 5), 5},
      {"same time, greater sender: taken", value("c", 10, 6), 6},
      {"later, lesser sender: taken", value("a", 11, 7), 7},
  };
  std::uint64_t now = 100;
  for (const Case& c : cases) {
    rig.store(c.packet, now += 100);
    EXPECT_EQ(rig.state.cache.at(kType).packet.payload()[0], c.cached) << c.what;
  }
  // Each value taken is a change: the first and three of the cases.
  EXPECT_EQ(rig.state.cache.at(kType).stored_ms, now);
  EXPECT_EQ(rig.seen.size(), 4u);
}

TEST(NetworkVariableTablesTest, EveryArrivalOrderEndsWithTheSameValue) {
  // Two writers at one time and at neighbouring times, as nodes on different paths get them.
  std::vector<Packet> values = {value("a", 10, 1), value("c", 11, 2), value("c", 10, 3),
                                value("b", 11, 4)};
  std::vector<std::size_t> order = {0, 1, 2, 3};
  do {
    Rig rig;
    for (std::size_t i : order) rig.store(values[i], 100);
    EXPECT_EQ(rig.state.cache.at(kType).packet.payload()[0], 2);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(NetworkVariableTablesTest, AgeAndStaleness) {
  Rig rig;
  EXPECT_FALSE(cached_network_variable(rig.state, kType, 0));
  EXPECT_TRUE(network_variable_wants_request(std::nullopt, std::nullopt));
  rig.store(value("a", 10, 1), 5000);
  const struct {
    std::uint64_t now;
    std::optional<std::uint64_t> stale_after;
    std::uint64_t age;
    bool request;
  } cases[] = {
      {6000, 1000, 1000, false}, {6001, 1000, 1001, true}, {900000, std::nullopt, 895000, false},
      {4000, 0, 0, false},  // a clock behind the stored time reads age 0
      {5000, 0, 0, false},       {5001, 0, 1, true},
  };
  for (const auto& c : cases) {
    const auto cached = cached_network_variable(rig.state, kType, c.now);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->age_ms, c.age) << c.now;
    EXPECT_EQ(network_variable_wants_request(cached, c.stale_after), c.request) << c.now;
  }
}

TEST(NetworkVariableTablesTest, DisablingForgetsEverything) {
  Rig rig;
  rig.store(value("a", 10, 1), 100);
  disable_network_variable(rig.state, kType);
  EXPECT_FALSE(rig.state.is_enabled(kType));
  EXPECT_TRUE(rig.state.permissions.empty());
  EXPECT_TRUE(rig.state.cache.empty());
  EXPECT_TRUE(rig.state.update_callbacks.empty());
  disable_network_variable(rig.state, kType);  // nothing left: no error
  // Watching a type enables it and leaves its permissions alone.
  add_network_variable_callback(rig.state, 5, nullptr);
  EXPECT_TRUE(rig.state.is_enabled(5));
  EXPECT_TRUE(rig.state.permissions.empty());
}

}  // namespace
}  // namespace vrelmox
