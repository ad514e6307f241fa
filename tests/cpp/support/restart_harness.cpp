/*
 * Drives a simulated network tick by tick while boards send numbered readings to one ground node,
 * and keeps an account of the accepted ones. run() enters a reading in readings_ once its board
 * takes it, and take(), called from the ground's handler, matches arrivals against that entry.
 * restart_node() saves what a board still had pending before the node is replaced, and attach()
 * gives each new life its own record of given-up readings. check() then sorts the readings by
 * outcome and tests the windows after restarts. Nodes must be added first, then run() called once,
 * then check().
 */
#include "support/restart_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "config/registry.hpp"
#include "queue/packet_paths.hpp"
#include "support/node_access.hpp"
#include "support/result_printers.hpp"

namespace vrelmox::testing {

void register_reading_schema(const ReadingSchema& schema) {
  SchemaRegistry& registry = SchemaRegistry::global();
  // The sink alone marks the whole schema as registered, so two schemas with different types must
  // not share a sink id.
  if (registry.endpoint_exists(schema.sink)) return;
  const std::string prefix = schema.prefix;
  ASSERT_TRUE(registry.register_endpoint(schema.sink, prefix + "_SINK", "", false));
  const std::uint32_t endpoints[] = {schema.sink};
  ASSERT_TRUE(registry.register_data_type(
      schema.ordered, prefix + "_ORDERED", "", WireShape::make_dynamic(ElementKind::UInt8),
      endpoints, ReliableMode::Ordered, 30, E2eEncryptionPolicy::PreferOff));
  if (schema.unordered == 0) return;
  ASSERT_TRUE(registry.register_data_type(
      schema.unordered, prefix + "_UNORDERED", "", WireShape::make_dynamic(ElementKind::UInt8),
      endpoints, ReliableMode::Unordered, 30, E2eEncryptionPolicy::PreferOff));
}

void restart_tuning(RuntimeTuningConfig& t) {
  t.reliable_max_retries = 40;
  t.reliable_max_end_to_end_pending = 2048;
}

// Sixteen bytes, the size take() expects of a tagged reading. Only the low 24 bits of the number
// are stored, so numbers must stay below 2^24 to be read back. For n = 258 and board 1 the bytes
// start 2, 1, 0, 1 and the filler goes on 63, 70, 77.
std::vector<std::uint8_t> reading_bytes(std::uint32_t n, std::uint8_t board) {
  std::vector<std::uint8_t> p = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                 static_cast<std::uint8_t>(n >> 16), board};
  for (std::uint32_t i = 0; i < 12; ++i) {
    p.push_back(static_cast<std::uint8_t>(n * 31 + i * 7 + board));
  }
  return p;
}

RestartEvent restart(std::size_t node, std::uint64_t at) {
  return {RestartEvent::Restart, node, at};
}
RestartEvent step(std::size_t node, std::uint64_t at, std::int64_t ms) {
  return {RestartEvent::StepClock, node, at, ms};
}

// setup.faults is not handed to the network here; check() reads it to decide what to tolerate, so
// it must agree with the faults the test puts on the links.
RestartHarness::RestartHarness(const RestartSetup& setup)
    : setup_(setup), net_(setup.seed, setup.start_ms) {}

std::vector<std::uint8_t> RestartHarness::payload(std::uint32_t n, std::size_t board) const {
  if (setup_.tagged) return reading_bytes(n, static_cast<std::uint8_t>(board));
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n >> 16)};
}

// Pure in `n`, so take() can work out again which type a number must have come with. With both
// types, 7 goes as unordered and 8 as ordered.
std::uint32_t RestartHarness::type_of(std::uint32_t n) const {
  return setup_.schema.unordered != 0 && n % 2 ? setup_.schema.unordered : setup_.schema.ordered;
}

void RestartHarness::take(const Packet& packet) {
  const auto p = packet.payload();
  const std::uint32_t type = packet.data_type();
  const bool reading_type = type == setup_.schema.ordered ||
                            (setup_.schema.unordered != 0 && type == setup_.schema.unordered);
  // The size is tested before any byte is read, and it also makes the later std::equal against the
  // rebuilt payload stay in bounds.
  if (!reading_type || p.size() != (setup_.tagged ? 16u : 3u)) {
    ++wrong_;
    return;
  }
  const std::uint32_t n = p[0] | p[1] << 8 | p[2] << 16;
  const std::size_t board = setup_.tagged ? p[3] : 0;
  const std::vector<std::uint8_t> expected = payload(n, board);
  // The board and number come from the payload itself, so a damaged one may name a reading that
  // was never accepted; that counts as wrong, as do other contents or the other type.
  auto found = readings_.find({board, n});
  if (found == readings_.end() || !std::equal(p.begin(), p.end(), expected.begin()) ||
      type != type_of(n)) {
    ++wrong_;
    return;
  }
  found->second.delivered_ms.push_back(now_);
  // A set, so two copies in one life of the ground leave one element; check() sees the repeat as
  // more copies than lives.
  found->second.ground_lives.insert(ground_life_);
}

std::size_t RestartHarness::add_ground(const std::string& name) {
  // The handler keeps `this`, so the harness must stay at the same address for as long as the
  // network can deliver.
  auto handler = EndpointHandler::for_packets(setup_.schema.sink, [this](const Packet& packet) {
    take(packet);
    return Status{};
  });
  const std::uint64_t budget = setup_.queue_budget;
  ground_ = net_.add_node(name, {handler},
                          [budget](RouterConfig& config) { config.max_queue_budget = budget; });
  return ground_;
}

std::size_t RestartHarness::add_board(const std::string& name, ClockSkew skew) {
  const std::uint64_t budget = setup_.queue_budget;
  const std::size_t node = net_.add_node(
      name, {}, [budget](RouterConfig& config) { config.max_queue_budget = budget; }, skew);
  // Taken before the push, so the index is the board's position in boards_; restart_node() uses it
  // to tell boards from other nodes.
  board_index_[node] = boards_.size();
  boards_.push_back(node);
  return node;
}

std::size_t RestartHarness::add_router(const std::string& name) {
  const std::uint64_t budget = setup_.queue_budget;
  return net_.add_node(name, {},
                       [budget](RouterConfig& config) { config.max_queue_budget = budget; });
}

std::size_t RestartHarness::add_relay(const std::string& name) {
  return net_.add_relay(name, MemoryConfig{.max_queue_budget = setup_.queue_budget});
}

std::size_t RestartHarness::add_unnamed_relay() {
  return net_.add_unnamed_relay(MemoryConfig{.max_queue_budget = setup_.queue_budget});
}

// Events must be sorted by time, since the scan stops at the first one not yet due. They take
// effect on a tick: one at 50 ms happens at 60. One later than the last tick does not happen at
// all.
void RestartHarness::run(std::uint32_t per_tick, std::span<const RestartEvent> events,
                         std::uint64_t run_ms) {
  EXPECT_TRUE(setup_.tagged || boards_.size() == 1) << "an untagged reading names no board";
  run_ms_ = run_ms;
  for (std::size_t b = 0; b < boards_.size(); ++b) {
    // The life number has to exist before attach(), which uses it in the key of the given-up
    // record.
    lives_.push_back(0);
    attach(b);
  }
  std::size_t next = 0;
  std::vector<std::uint32_t> number(boards_.size(), setup_.first_number);
  for (std::uint64_t ms = 0; ms < run_ms; ms += kReadingTickMs) {
    now_ = ms;
    while (next < events.size() && events[next].at_ms <= ms) {
      const RestartEvent& e = events[next++];
      if (e.what == RestartEvent::Restart) {
        restart_node(e.node);
      } else {
        net_.step_clock(e.node, e.step_ms);
      }
    }
    for (std::size_t b = 0; b < boards_.size(); ++b) {
      for (std::uint32_t k = 0; k < per_tick; ++k) {
        // The number moves on only when the board accepts it, so a refused number is offered
        // again, in this tick or the next, and the accepted numbers of a board have no gaps.
        const std::uint32_t n = number[b];
        const Packet packet =
            Packet::create(type_of(n), std::span(&setup_.schema.sink, 1), net_.name(boards_[b]),
                           net_.node(boards_[b]).clock().now_ms(), next_packet_id(),
                           payload(n, b))
                .value();
        if (net_.node(boards_[b]).transmit_message(packet)) {
          // Entered before the network runs below, because take() counts an arrival without an
          // entry as wrong.
          Reading& r = readings_[{b, n}];
          r.accepted_ms = now_;
          r.board = b;
          r.board_life = lives_[b];
          // The identity links this reading to the pending entries and given-up records, which
          // hold identities and not board numbers.
          r.identity = packet_identity(PacketForm(packet));
          ++number[b];
        } else if (refused_++ == 0) {
          std::printf("    first refusal at %llu ms (b%zu)\n",
                      static_cast<unsigned long long>(now_), b);
        }
      }
    }
    if (!net_.run_until_quiet()) ++unquiet_;
    net_.time().advance(kReadingTickMs);
  }
  // The clock of the account stops here: deliveries during the final stretch are all logged at
  // run_ms, so their delays come out shorter than they were.
  now_ = run_ms;
  net_.run_for(kResendSpanMs + 4000, 100);
  // given_up() looks only at the copied sets, so without this last copy the readings given up in
  // the final stretch would count as uncounted.
  sync_given_up();
}

void RestartHarness::check(const char* name) {
  std::uint64_t delivered = 0, counted = 0, died = 0, uncounted = 0, twice = 0;
  std::vector<std::string> faults;
  auto note = [&](const char* what, const Key& key, const Reading& r) {
    if (faults.size() >= 10) return;
    char text[128];
    std::snprintf(text, sizeof text, "%s b%zu#%u (life %zu) at %llu, copies %zu", what, key.first,
                  key.second, r.board_life, static_cast<unsigned long long>(r.accepted_ms),
                  r.delivered_ms.size());
    faults.push_back(text);
  };
  // Without drops or duplicates any second copy is a fault, even one in another life of the
  // ground. Otherwise one copy per life passes: two copies in lives 0 and 1 are accepted, three
  // are not.
  const bool second_copy_wrong = setup_.faults.drop == 0 && setup_.faults.duplicate == 0;
  for (const auto& [key, r] : readings_) {
    const std::size_t copies = r.delivered_ms.size();
    if (copies > r.ground_lives.size() || (copies > 1 && second_copy_wrong)) {
      ++twice;
      note("twice", key, r);
    }
    // The first matching outcome wins, so a reading that arrived counts as delivered even if its
    // board also gave it up or restarted with it pending. The four counts therefore add up to the
    // number of readings.
    if (copies > 0) {
      ++delivered;
    } else if (given_up(r)) {
      ++counted;
    } else if (died_pending_.contains(r.identity)) {
      ++died;
    } else {
      ++uncounted;
      note("uncounted", key, r);
    }
  }
  std::printf("  %s: %zu readings (%llu refused), %llu delivered, %llu given up, %llu died, "
              "%llu uncounted, %llu twice, %llu wrong, %llu unquiet\n",
              name, readings_.size(), static_cast<unsigned long long>(refused_),
              static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(counted),
              static_cast<unsigned long long>(died), static_cast<unsigned long long>(uncounted),
              static_cast<unsigned long long>(twice), static_cast<unsigned long long>(wrong_),
              static_cast<unsigned long long>(unquiet_));
  EXPECT_EQ(uncounted, 0u) << ::testing::PrintToString(faults);
  EXPECT_EQ(twice, 0u) << ::testing::PrintToString(faults);
  EXPECT_EQ(wrong_, 0u);
  for (std::size_t i = 0; i < restarted_.size(); ++i) {
    const auto [node, at] = restarted_[i];
    // A window runs from one restart of any node to the next. With restarts at 2000 and 5000 in a
    // run of 9000 ms, the windows are [2000, 5000) and [5000, 9000).
    const std::uint64_t until = i + 1 < restarted_.size() ? restarted_[i + 1].second : run_ms_;
    for (std::size_t b = 0; b < boards_.size(); ++b) {
      std::uint64_t missing = 0, outlived = 0;
      // Stays -1 when nothing from the window arrived, which the check for at least 0 below turns
      // into a failure.
      std::int64_t first = -1;
      for (const auto& [key, r] : readings_) {
        if (r.board != b || r.accepted_ms < at || r.accepted_ms >= until) continue;
        // A life the next restart cut short may take every reading it logged with it, and a
        // reading given up for want of room in its origin's pending table says nothing about
        // the network carrying again.
        if (!died_pending_.contains(r.identity) &&
            (setup_.quiet != QuietWindows::AllDiedOrGivenUp || !given_up(r))) {
          ++outlived;
        }
        if (!r.delivered_ms.empty() &&
            (first < 0 || static_cast<std::int64_t>(r.delivered_ms.front() - at) < first)) {
          first = static_cast<std::int64_t>(r.delivered_ms.front() - at);
        }
        // Only readings accepted a full span after the restart must arrive: from 10200 ms on for a
        // restart at 2000. Dying with the board excuses one, being given up does not.
        if (r.accepted_ms >= at + kResendSpanMs && r.delivered_ms.empty() &&
            !died_pending_.contains(r.identity)) {
          ++missing;
        }
      }
      // Without a reading that could show the network carrying again, the window proves nothing
      // and is skipped. QuietWindows::None checks it regardless, even if no reading was accepted
      // in it.
      if (outlived == 0 && setup_.quiet != QuietWindows::None) continue;
      std::printf("    %s restarted at %llu ms: b%zu first new reading %lld ms later, %llu "
                  "missing after the span\n",
                  net_.name(node).c_str(), static_cast<unsigned long long>(at), b,
                  static_cast<long long>(first), static_cast<unsigned long long>(missing));
      EXPECT_GE(first, 0) << net_.name(node) << " at " << at << " b" << b;
      EXPECT_LE(first, static_cast<std::int64_t>(kResendSpanMs))
          << net_.name(node) << " at " << at << " b" << b;
      EXPECT_EQ(missing, 0u) << net_.name(node) << " at " << at << " b" << b;
    }
  }
  for (std::size_t b = 0; b < boards_.size(); ++b) {
    EXPECT_EQ(*net_.node(boards_[b]).sender_id(), net_.name(boards_[b])) << "renamed";
  }
  // A corrupted frame is refused by its receiver's checksum, and nothing else is refused.
  std::vector<CoreError> errors;
  for (const CoreError& error : net_.errors) {
    if (setup_.faults.corrupt > 0 && error.text().ends_with("crc32 mismatch")) continue;
    errors.push_back(error);
  }
  // Comparing whole vectors makes a failure print the errors themselves, not just how many there
  // were.
  EXPECT_EQ(errors, std::vector<CoreError>{});
}

// Must follow each new life of a board, as the pointer is set in that life's own state. The stores
// sit in a deque because adding one at the end leaves pointers to the earlier ones valid.
void RestartHarness::attach(std::size_t b) {
  given_up_store_.emplace_back();
  store_of_[{b, lives_[b]}] = &given_up_store_.back();
  inspect(net_.node(boards_[b])).state()->link.e2e_pending.given_up_record =
      &given_up_store_.back();
}

void RestartHarness::restart_node(std::size_t node) {
  restarted_.emplace_back(node, now_);
  if (auto found = board_index_.find(node); found != board_index_.end()) {
    const std::size_t b = found->second;
    {
      auto state = inspect(net_.node(node)).state();
      for (const auto& [identity, entry] : state->link.e2e_pending.entries) {
        died_pending_.insert(identity);
      }
      if (setup_.watched_die) {
        for (const auto& [identity, entry] : state->link.e2e_pending.watched.entries) {
          died_pending_.insert(identity);
        }
      }
    }
    sync_given_up();
    net_.restart_node(node);
    // Raised before attach(), so the new record is filed under the new life and not over the old
    // one.
    ++lives_[b];
    attach(b);
    return;
  }
  net_.restart_node(node);
  // Copies that arrive from now on belong to a new life. Restarts of routers and relays change no
  // life number and only open a window for check().
  if (node == ground_) ++ground_life_;
}

// Copies into sets, so calling it again over the same records adds nothing twice.
void RestartHarness::sync_given_up() {
  for (const auto& [key, store] : store_of_) {
    given_up_[key].insert(store->begin(), store->end());
  }
}

}  // namespace vrelmox::testing
