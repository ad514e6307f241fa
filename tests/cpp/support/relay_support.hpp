// A Relay on a fake clock with sides that record what they are handed, for the tests that drive
// one Relay directly.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "relay/relay.hpp"
#include "support/fake_clock.hpp"
#include "support/router_support.hpp"

namespace vrelmox::testing {

struct TestRelay {
  explicit TestRelay(const MemoryConfig& memory = {}, std::uint64_t start_ms = 1000);

  // A packed or packet side recording into logs[side id]; the Relay's own announcements are kept
  // off it (a typed route refuses them there), so it carries only what a test makes it carry.
  std::uint64_t add_packed(bool reliable = false,
                           SideTransportConfig settings = SideTransportConfig::plain());
  std::uint64_t add_packet(bool reliable = false);
  // The side's log.
  SideLog& log(std::uint64_t side) { return *logs.at(side); }
  // The packets a side was handed, decoded from its frames (plain packed sides: one packet per
  // frame) or as they came (packet sides).
  std::vector<Packet> packets(std::uint64_t side);

  std::shared_ptr<FakeTime> time;
  std::shared_ptr<Relay> relay;
  std::vector<std::shared_ptr<SideLog>> logs;

 private:
  std::uint64_t added(std::uint64_t side, std::shared_ptr<SideLog> log);
};

}  // namespace vrelmox::testing
