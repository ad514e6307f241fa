// What the C Router constructors and add-side calls set up inside the core Router: the
// configuration a C Router starts from (time sync, end-to-end settings, memory limits, handler
// order) and the framing settings of every add-side form. The C interface's objects are linked
// into this test, so the handle's box can be opened.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "c_api/router_handle.hpp"
#include "config/tuning.hpp"
#include "discovery/topology_table.hpp"
#include "link/side_transport.hpp"
#include "node/host_call.hpp"
#include "stats/topology_json.hpp"
#include "support/node_access.hpp"
#include "vrelmox.h"

namespace vrelmox {
namespace {

using testing::inspect;

// The three stubs accept what they are given and answer 0. Each has the signature of one callback
// form, so the kind a test finds in the core shows which form was passed.
int ignore_bytes(const std::uint8_t*, std::size_t, void*) {
  return 0;
}
int ignore_priority(const std::uint8_t*, std::size_t, std::uint8_t, void*) {
  return 0;
}
int ignore_packet(const PacketView*, void*) {
  return 0;
}

// A C Router released at the end of the test.
struct Handle {
  RouterHandle h;
  explicit Handle(RouterHandle handle) : h(handle) {}
  ~Handle() { vrel_router_free(h); }
  Router& router() const { return *h->router; }
};

TEST(CapiRouterTest, ConstructorDefaults) {
  Handle made(vrel_router_new(0, nullptr, nullptr, nullptr, 0));
  ASSERT_NE(made.h, nullptr);
  const RouterConfig& config = made.router().config();
  ASSERT_TRUE(config.timesync.has_value());
  EXPECT_EQ(config.timesync->role, 0);
  EXPECT_EQ(config.timesync->priority, 100u);
  EXPECT_EQ(config.timesync->source_timeout_ms, 5000u);
  EXPECT_EQ(config.timesync->announce_interval_ms, 1000u);
  EXPECT_EQ(config.timesync->request_interval_ms, 1000u);
  EXPECT_EQ(config.timesync->max_slew_ppm, 50000u);
  EXPECT_TRUE(config.timesync->consumer_promotion_enabled);
  EXPECT_EQ(config.e2e_mode, 2);
  EXPECT_EQ(config.e2e_key_id, 0u);
  EXPECT_EQ(config.address_mode, 0u);
  EXPECT_EQ(config.requested_address, 0u);
  EXPECT_FALSE(config.hostname);
  EXPECT_TRUE(config.reliable_enabled);
  const MemoryConfig defaults;
  EXPECT_EQ(config.max_queue_budget, defaults.max_queue_budget);
  EXPECT_EQ(config.max_recent_rx_ids, defaults.max_recent_rx_ids);
  EXPECT_EQ(config.starting_queue_size, defaults.starting_queue_size);
  EXPECT_EQ(config.queue_grow_step, defaults.queue_grow_step);
  EXPECT_EQ(*made.router().sender_id(), DeviceIdentifier::get());
  EXPECT_TRUE(config.handlers == nullptr || config.handlers->empty());
}

TEST(CapiRouterTest, EndToEndSettingsAndMemoryLimits) {
  Handle ex(vrel_router_new_ex(0, nullptr, nullptr, nullptr, 0, 3, 77));
  ASSERT_NE(ex.h, nullptr);
  EXPECT_EQ(ex.router().config().e2e_mode, 3);
  EXPECT_EQ(ex.router().config().e2e_key_id, 77u);

  // The C struct from the global namespace, filled in order: budget, recent ids, starting size,
  // grow step. 1.5 has an exact binary form, so comparing it with EXPECT_EQ holds.
  const ::MemoryConfig memory{8192, 16, 256, 1.5};
  Handle limited(vrel_router_new_with_memory(0, nullptr, nullptr, nullptr, 0, 0, 5, &memory));
  ASSERT_NE(limited.h, nullptr);
  const RouterConfig& config = limited.router().config();
  // A given 0 is kept as a mode of its own and not replaced by the 2 that vrel_router_new sets.
  EXPECT_EQ(config.e2e_mode, 0);
  EXPECT_EQ(config.e2e_key_id, 5u);
  EXPECT_EQ(config.max_queue_budget, 8192u);
  EXPECT_EQ(config.max_recent_rx_ids, 16u);
  EXPECT_EQ(config.starting_queue_size, 256u);
  EXPECT_EQ(config.queue_grow_step, 1.5);
  EXPECT_TRUE(config.timesync.has_value());
}

TEST(CapiRouterTest, HandlersKeepRecordOrderPacketFirst) {
  // The records yield one, two, no and one handler: four records and four handlers, but not one
  // for one. Record 62 is the case for order, because its packet callback has to come before its
  // byte callback.
  const CEndpointHandler records[] = {
      {61, nullptr, ignore_bytes, nullptr},
      {62, ignore_packet, ignore_bytes, nullptr},
      {63, nullptr, nullptr, nullptr},  // adds nothing
      {64, ignore_packet, nullptr, nullptr},
  };
  Handle made(vrel_router_new(0, nullptr, nullptr, records, 4));
  ASSERT_NE(made.h, nullptr);
  const auto& handlers = made.router().config().handlers;
  ASSERT_TRUE(handlers);
  std::vector<std::pair<std::uint32_t, EndpointHandler::Kind>> seen;
  for (const EndpointHandler& handler : *handlers)
    seen.emplace_back(handler.endpoint, handler.kind);
  using K = EndpointHandler::Kind;
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, K>>{
                      {61, K::Packed}, {62, K::Packet}, {62, K::Packed}, {64, K::Packet}}));
}

TEST(CapiRouterTest, ClockCallbackOrMonotonic) {
  // Declared before the Handle, so it is destroyed after it and the router's clock callback has a
  // valid address to the end. The other tests with a hand-moved clock keep this order too.
  std::uint64_t now = 5000;
  Handle clocked(vrel_router_new(
      0, [](void* user) { return *static_cast<std::uint64_t*>(user); }, &now, nullptr, 0));
  EXPECT_EQ(clocked.router().clock().now_ms(), 5000u);
  // Read through the plausibility check: a leap of more than 2 s is held back until the readings
  // after it ran on a second, then followed. Following it moves the host reading the node stamps
  // with, not the node's own time, which runs on by what the step's readings ran on.
  now = ~std::uint64_t{0} / 1'000'000 + 1;
  {
    const HostCallScope call;  // each reading in a host call of its own, as from C
    // The host now says 18446744073710 ms, yet the node still reads 5000 ms, that is 5,000,000,000
    // ns.
    EXPECT_EQ(clocked.router().clock().now_ns(), 5'000'000'000u);
  }
  now += 1000;
  {
    // Read in a later host call than the leap: the leap is followed.
    const HostCallScope later_call;
    const ClockReading followed = clocked.router().clock().reading();
    EXPECT_EQ(followed.host_ms, now);
    // The node's time runs on by the 1000 ms added since the leap: 5000 + 1000 = 6000. If it took
    // in the leap as well, timers counted on it would look long overdue.
    EXPECT_EQ(followed.ms, 6000u);
    EXPECT_EQ(followed.ns, 6'000'000'000u);
  }
  Handle monotonic(vrel_router_new(0, nullptr, nullptr, nullptr, 0));
  EXPECT_LT(monotonic.router().clock().now_ms(), 60000u);
}

// The framing table of the add-side forms.
TEST(CapiRouterTest, SideProfileTable) {
  Handle made(vrel_router_new(0, nullptr, nullptr, nullptr, 0));
  RouterHandle h = made.h;
  struct Case {
    const char* form;
    // What the add call returned. The cases are evaluated in the order written, as a braced list
    // is, so the ids run from 0 to 9 and a new case can be put anywhere.
    std::int32_t id;
    std::uint8_t profile;
    std::uint64_t max_frame;
    // 0 for profiles 0 and 1, even when 33 is asked for. Profiles 2 and 3 keep a given 33 and
    // replace 0 by 40 and 20.
    std::uint64_t compact_target;
    // 64 for the forms that take no count. Where the caller gives one it is kept as it is, 0
    // included.
    std::uint64_t templates;
    // Does not follow from the profile number alone: the small packets form has profile 0 like
    // packed and canonical, but its templates are on.
    bool header_templates;
    // Compared with timestamp_omission_enabled, which among these rows holds for profile 3 alone.
    bool ipv4_like;
    SideTxKind kind;
    bool reliable;
  };
  // Each call adds a side to the shared router, so it also uses up an id; the frame limit is fixed
  // at 512.
  const auto profile = [&](std::uint32_t p, std::uint64_t target, std::uint64_t templates) {
    return vrel_router_add_side_packed_profile(h, "p", 1, ignore_bytes, nullptr, false, p, 512,
                                               target, templates);
  };
  const Case cases[] = {
      {"packed", vrel_router_add_side_packed(h, "a", 1, ignore_bytes, nullptr, true), 0, 0, 0, 64,
       false, false, SideTxKind::Packed, true},
      {"small packets",
       vrel_router_add_side_packed_small_packets(h, "b", 1, ignore_bytes, nullptr, false, 48), 0,
       48, 0, 64, true, false, SideTxKind::Packed, false},
      {"packet", vrel_router_add_side_packet(h, "c", 1, ignore_packet, nullptr, false), 0, 0, 0, 64,
       false, false, SideTxKind::Packet, false},
      {"canonical 33", profile(0, 33, 7), 0, 512, 0, 7, false, false, SideTxKind::Packed, false},
      {"template 33", profile(1, 33, 7), 1, 512, 0, 7, true, false, SideTxKind::Packed, false},
      {"ipv6_like 0", profile(2, 0, 64), 2, 512, 40, 64, true, false, SideTxKind::Packed, false},
      {"ipv6_like 33", profile(2, 33, 64), 2, 512, 33, 64, true, false, SideTxKind::Packed, false},
      {"ipv4_like 0", profile(3, 0, 0), 3, 512, 20, 0, true, true, SideTxKind::Packed, false},
      {"ipv4_like 33", profile(3, 33, 0), 3, 512, 33, 0, true, true, SideTxKind::Packed, false},
      {"with priority",
       vrel_router_add_side_packed_profile_with_priority(h, "d", 1, ignore_priority, nullptr, true,
                                                         2, 512, 0, 9),
       2, 512, 40, 9, true, false, SideTxKind::PackedWithPriority, true},
  };
  auto state = inspect(made.router()).state();
  std::int32_t expected_id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    EXPECT_EQ(c.id, expected_id++);
    const NodeSide* side = state->sides.find(static_cast<std::uint64_t>(c.id));
    ASSERT_NE(side, nullptr);
    const SideTransportConfig& t = *side->transport;
    EXPECT_EQ(static_cast<std::uint8_t>(t.side_transport_profile), c.profile);
    EXPECT_EQ(t.max_frame_bytes, c.max_frame);
    EXPECT_EQ(t.compact_header_target_bytes, c.compact_target);
    EXPECT_EQ(t.max_side_transport_templates, c.templates);
    EXPECT_EQ(t.header_template_enabled, c.header_templates);
    EXPECT_EQ(t.timestamp_omission_enabled, c.ipv4_like);
    // Even with omission enabled, the add call selects no type for it, neither one by one nor as a
    // whole.
    EXPECT_TRUE(t.timestamp_omission_types.none());
    EXPECT_FALSE(t.timestamp_omission_all_types);
    EXPECT_EQ(side_tx_kind(*side->tx), c.kind);
    EXPECT_EQ(side->reliable_enabled, c.reliable);
    EXPECT_TRUE(side->ingress_enabled);
    EXPECT_TRUE(side->egress_enabled);
    EXPECT_FALSE(side->link_local_enabled);
    EXPECT_TRUE(state->counters.sides.contains(static_cast<std::uint64_t>(c.id)));
  }
}

TEST(CapiRouterTest, SideNames) {
  Handle made(vrel_router_new(0, nullptr, nullptr, nullptr, 0));
  const std::int32_t named =
      vrel_router_add_side_packed(made.h, "radio", 5, ignore_bytes, nullptr, false);
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 is no continuation byte, so the name is not
  // valid UTF-8. The side is still added, with an empty name; nothing of the bytes is kept.
  const std::int32_t invalid =
      vrel_router_add_side_packed(made.h, "\xc3\x28", 2, ignore_bytes, nullptr, false);
  // A null name counts as empty whatever length comes with it, here 9.
  const std::int32_t unnamed =
      vrel_router_add_side_packed(made.h, nullptr, 9, ignore_bytes, nullptr, false);
  auto state = inspect(made.router()).state();
  EXPECT_EQ(*state->sides.find(named)->side_name, "radio");
  EXPECT_EQ(*state->sides.find(invalid)->side_name, "");
  EXPECT_EQ(*state->sides.find(unnamed)->side_name, "");
}

TEST(CapiRouterTest, AddRemoveAndSwitchesMakeAnAnnouncementDue) {
  std::uint64_t now = 100;
  Handle made(vrel_router_new(
      0, [](void* user) { return *static_cast<std::uint64_t*>(user); }, &now, nullptr, 0));
  const auto due = [&] {
    auto state = inspect(made.router()).state();
    return std::pair(state->discovery.current_announce_interval_ms,
                     state->discovery.next_announce_ms);
  };
  // Plants a long interval and a far due time, so that the 250 and 100 read afterwards must come
  // from the add call.
  inspect(made.router()).state()->discovery = DiscoveryTiming{4000, 9999, {}};
  const std::int32_t id = vrel_router_add_side_packed(made.h, "a", 1, ignore_bytes, nullptr, false);
  EXPECT_EQ(due(), std::pair(std::uint64_t{250}, std::uint64_t{100}));
  // Removal comes last because the two switches work on the same side.
  const std::vector<std::function<std::int32_t()>> changes = {
      [&] { return vrel_router_set_side_ingress_enabled(made.h, id, false); },
      [&] { return vrel_router_set_side_egress_enabled(made.h, id, false); },
      [&] { return vrel_router_remove_side(made.h, id); },
  };
  for (const auto& change : changes) {
    inspect(made.router()).state()->discovery = DiscoveryTiming{4000, 9999, {}};
    // Each change runs at its own time, 110, 120 and 130, so a due time left over from an earlier
    // change would not match.
    now += 10;
    ASSERT_EQ(change(), 0);
    EXPECT_EQ(due(), std::pair(std::uint64_t{250}, now));
  }
}

TEST(CapiRouterTest, RouteCallsMakeAnAnnouncementDue) {
  std::uint64_t now = 100;
  Handle made(vrel_router_new(
      0, [](void* user) { return *static_cast<std::uint64_t*>(user); }, &now, nullptr, 0));
  ASSERT_EQ(vrel_router_add_side_packed(made.h, "a", 1, ignore_bytes, nullptr, false), 0);
  constexpr std::uint32_t kType = 0;  // built in
  // Some clears name what was not set: the route clear uses 0 where the set used -1, and still has
  // to answer 0 and make an announcement due. The list runs in order, and its last two calls
  // decide the check after the loop.
  const std::vector<std::function<std::int32_t()>> calls = {
      [&] { return vrel_router_set_route(made.h, -1, 0, true); },
      [&] { return vrel_router_clear_route(made.h, 0, 0); },
      [&] { return vrel_router_set_typed_route(made.h, -1, kType, 0, false); },
      [&] { return vrel_router_clear_typed_route(made.h, -1, kType, 0); },
      [&] { return vrel_router_set_route_weight(made.h, -1, 0, 3); },
      [&] { return vrel_router_clear_route_weight(made.h, -1, 0); },
      [&] { return vrel_router_set_route_priority(made.h, 0, 0, 3); },
      [&] { return vrel_router_clear_route_priority(made.h, 0, 0); },
      [&] { return vrel_router_set_source_route_mode(made.h, 0, 1); },
      [&] { return vrel_router_clear_source_route_mode(made.h, -1); },
  };
  for (const auto& call : calls) {
    inspect(made.router()).state()->discovery = DiscoveryTiming{4000, 9999, {}};
    now += 10;
    ASSERT_EQ(call(), 0);
    auto state = inspect(made.router()).state();
    EXPECT_EQ(state->discovery.current_announce_interval_ms, 250u);
    EXPECT_EQ(state->discovery.next_announce_ms, now);
  }
  // The mode was set for 0 and the clear was for -1, so the 1 is still there: a clear leaves other
  // entries alone.
  EXPECT_EQ(inspect(made.router()).state()->routes.route_modes.at(0), 1u);
}

// A host sample covers the last duration_ms up to the clock's reading, from 0 at the most.
TEST(CapiRouterTest, ProbeSamplesEndNow) {
  std::uint64_t now = 5000;
  Handle made(vrel_router_new(
      0, [](void* user) { return *static_cast<std::uint64_t*>(user); }, &now, nullptr, 0));
  ASSERT_EQ(vrel_router_add_side_packed(made.h, "a", 1, ignore_bytes, nullptr, false), 0);
  const auto probe = [&] { return inspect(made.router()).state()->routes.link_probes.at(0); };
  ASSERT_EQ(vrel_router_note_side_link_probe_sample(made.h, 0, 1000, 500), 0);
  // The figure counts bytes and not bits: 1000 * 1000 / 500 = 2000 a second.
  EXPECT_EQ(probe().estimated_capacity_bps, 2000u);  // 1000 bytes from 4500 to 5000
  EXPECT_EQ(probe().last_observed_ms, 5000u);
  now = 6000;
  // 9000 ms back from 6000 would lie before 0, so the start is held at 0 and the span is 6000 ms.
  // The rate of 500 is below the peak, which stays at 2000, and the time is noted as that of a
  // slow sample.
  ASSERT_EQ(vrel_router_note_side_link_probe_sample(made.h, 0, 3000, 9000), 0);
  EXPECT_EQ(probe().peak_capacity_bps, 2000u);  // 3000 bytes from 0 to 6000: rate 500
  EXPECT_EQ(probe().last_slow_sample_ms, 6000u);
  // A span of zero cannot be divided by. The 7000 expected is what 7 bytes in 1 ms give: 7 * 1000
  // / 1.
  ASSERT_EQ(vrel_router_note_side_link_probe_sample(made.h, 0, 7, 0), 0);  // from now to now
  EXPECT_EQ(probe().peak_capacity_bps, 7000u);
  EXPECT_EQ(probe().sample_count, 3u);
}

TEST(CapiRouterTest, TopologyTextIsTheJsonOfTheSnapshot) {
  std::uint64_t now = 5000;
  Handle made(vrel_router_new(
      0, [](void* user) { return *static_cast<std::uint64_t*>(user); }, &now, nullptr, 0));
  ASSERT_EQ(vrel_router_set_sender_id(made.h, "ground", 6), 0);
  vrel_router_add_side_packed(made.h, "radio", 5, ignore_bytes, nullptr, false);
  // The quote in the name has to be escaped in JSON, so the comparison covers more than plain
  // names. The clock stands still at 5000, so each export describes the same moment.
  record_announcer(inspect(made.router()).state()->tables.topology, 0, "sensor\"1", 4000,
                   [](TopologyAnnouncer& announcer) {
                     announcer.routers = {{"sensor\"1", {}, {"gps"}, {"relay"}}};
                     return true;
                   });

  const std::string expected = write_topology_json(made.router().export_topology());
  EXPECT_NE(expected.find(R"("side_name":"radio")"), std::string::npos);
  const auto needed = static_cast<std::int32_t>(expected.size() + 1);
  EXPECT_EQ(vrel_router_export_topology_len(made.h), needed);
  // Null with length 0 asks for the size; null with a length of 5 is refused with -10.
  EXPECT_EQ(vrel_router_export_topology(made.h, nullptr, 0), needed);
  EXPECT_EQ(vrel_router_export_topology(made.h, nullptr, 5), -10);
  std::string text(expected.size() + 1, 'x');
  EXPECT_EQ(vrel_router_export_topology(made.h, text.data(), text.size()), 0);
  EXPECT_EQ(text, expected + '\0');
  // Cut short: as much as fits, a NUL, and the needed size.
  std::string cut(10, 'x');
  // Of the 10 bytes, 9 hold text and the last the NUL, so the result is a proper C string. The
  // positive answer tells a cut text from a full one, which gives 0, and from an error, which is
  // negative.
  EXPECT_EQ(vrel_router_export_topology(made.h, cut.data(), cut.size()), needed);
  EXPECT_EQ(cut, expected.substr(0, 9) + '\0');
  EXPECT_EQ(vrel_router_export_topology_len(nullptr), -10);
  EXPECT_EQ(vrel_router_export_topology(nullptr, text.data(), text.size()), -10);
}

}  // namespace
}  // namespace vrelmox
