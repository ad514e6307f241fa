/*
 * Builds a Relay on a hand-moved clock and gives its sides recording callbacks. The add functions
 * hand one shared log to the callback and to added(), which files it under the side id; packets()
 * later reads that log back as decoded packets.
 */
#include "support/relay_support.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "config/registry.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox::testing {

TestRelay::TestRelay(const MemoryConfig& memory, std::uint64_t start_ms) {
  auto [fake_time, clock] = make_fake_clock(start_ms);
  time = std::move(fake_time);
  relay = Relay::create(memory, std::move(clock));
}

std::uint64_t TestRelay::added(std::uint64_t side, std::shared_ptr<SideLog> log) {
  EXPECT_TRUE(relay->set_typed_route(std::nullopt, kTypeDiscoveryAnnounce, side, false));
  // Side ids index this vector, so a gap in the ids leaves null entries: id 3 on an empty vector
  // makes four slots.
  if (logs.size() <= side) logs.resize(side + 1);
  logs[side] = std::move(log);
  return side;
}

std::uint64_t TestRelay::add_packed(bool reliable, SideTransportConfig settings) {
  auto log = std::make_shared<SideLog>();
  return added(relay->add_side(make_shared_string("packed"), recording_packed_tx(log),
                               std::move(settings), reliable),
               log);
}

std::uint64_t TestRelay::add_packet(bool reliable) {
  auto log = std::make_shared<SideLog>();
  return added(relay->add_side(make_shared_string("packet"), recording_packet_tx(log),
                               SideTransportConfig::plain(), reliable),
               log);
}

std::vector<Packet> TestRelay::packets(std::uint64_t side) {
  std::vector<Packet> out = log(side).packets;
  for (const auto& frame : log(side).frames) {
    auto packet = unpack_packet(frame);
    // A frame that does not unpack fails the test but is skipped, so the rest still come back.
    EXPECT_TRUE(packet) << packet.error().debug_text();
    if (packet) out.push_back(std::move(*packet));
  }
  return out;
}

}  // namespace vrelmox::testing
