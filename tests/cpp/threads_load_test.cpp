// Router R - Relay Y - Router S in one process, driven from many threads at once as a host under
// load drives them: one thread per node runs periodic(2), one logs on R as fast as R's transmit
// queue takes packets (an ordered reliable type sent at once and a plain type queued,
// alternately), one exports the nodes' statistics, one adds and removes a spare side on R and on
// Y every 2 ms, and one sends datagrams from S back to R. Each link hands a frame to the peer's
// receive at once.
//
// What is asserted is the accounting, never a rate or a time: every packet a call accepted
// reaches its receiver or is counted where the statistics show losses (each ordered packet by its
// identity, in R's record of the deliveries it gave up), a call that refused a packet did not
// send it, and the processing calls fail only as documented. The default runs move a test clock
// by the loops' passes, so what they see depends on how the threads interleave, never on how fast
// the machine runs them; the long run by hand reads the machine's clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/registry.hpp"
#include "relay/relay.hpp"
#include "router/router.hpp"
#include "stats/topology_json.hpp"
#include "support/fake_clock.hpp"
#include "support/node_access.hpp"
#include "support/result_printers.hpp"

namespace vrelmox {
namespace {

constexpr std::uint32_t kSink = 112;
constexpr std::uint32_t kOrdered = 1120;
constexpr std::uint32_t kPlain = 1121;
constexpr std::uint16_t kPort = 40;

void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.endpoint_exists(kSink)) return;
  ASSERT_TRUE(registry.register_endpoint(kSink, "THREADS_LOAD_SINK", "", false));
  const std::uint32_t endpoints[] = {kSink};
  for (auto [type, mode] :
       {std::pair{kOrdered, ReliableMode::Ordered}, std::pair{kPlain, ReliableMode::None}}) {
    ASSERT_TRUE(registry.register_data_type(type, "THREADS_LOAD_" + std::to_string(type), "",
                                            WireShape::make_dynamic(ElementKind::UInt8), endpoints,
                                            mode, 30, E2eEncryptionPolicy::PreferOff));
  }
}

std::array<std::uint8_t, 4> bytes_of_number(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
}

std::uint32_t number_of(std::span<const std::uint8_t> payload) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < 4 && i < payload.size(); ++i) {
    n |= std::uint32_t{payload[i]} << (8 * i);
  }
  return n;
}

// The numbers a receiver got (from any thread), with the copies beyond the first.
class Received {
 public:
  void note(std::uint32_t n) {
    std::lock_guard lock(mutex_);
    if (seen_.size() <= n) seen_.resize(std::max<std::size_t>(n + 1, seen_.size() * 2), 0);
    if (seen_[n]++ == 0) {
      ++distinct_;
    } else {
      ++copies_;
    }
  }
  bool has(std::uint32_t n) {
    std::lock_guard lock(mutex_);
    return n < seen_.size() && seen_[n] != 0;
  }
  std::uint64_t distinct() {
    std::lock_guard lock(mutex_);
    return distinct_;
  }
  std::uint64_t copies() {
    std::lock_guard lock(mutex_);
    return copies_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint8_t> seen_;
  std::uint64_t distinct_ = 0;
  std::uint64_t copies_ = 0;
};

// What a node's statistics show lost on the way: its loss counters and those of its sides.
std::uint64_t counted_losses(const RuntimeStats& stats) {
  std::uint64_t sum =
      stats.queues.queued_packets_evicted + stats.queues.received_packets_without_target +
      stats.queues.received_packets_dropped + stats.reliable.end_to_end_given_up +
      stats.reliable.reliable_frames_given_up + stats.reliable.reliable_gaps_skipped;
  for (const SideRuntimeStats& side : stats.sides) {
    sum += side.counters.tx_handler_failures + side.counters.local_handler_failures +
           side.counters.side_transport_unknown_template_drops;
  }
  return sum;
}

struct LoadOptions {
  // Packets of each kind R logs; with 0, R logs until `seconds` of the machine's clock passed.
  std::uint32_t packets = 0;
  std::uint32_t seconds = 0;
  // The nodes read the machine's clock; otherwise a test clock that moves one millisecond for
  // each pass all three loops have made.
  bool machine_clock = false;
  // Every side frames its packets ("ipv6_like"); otherwise they go as they are.
  bool framed = false;
  // Every side keeps hop-by-hop reliability on.
  bool reliable_sides = false;
  // The logger waits while R's transmit queue holds this many records (0: never).
  std::uint64_t paced_at = 8;
  // How long the spare sides stay, and stay away, in milliseconds of the nodes' clock; with 0
  // they are switched as fast as the thread can while R logs, and not after.
  std::uint64_t spare_ms = 2;
  // Without spare sides: the same load without the announcements their switching sets off.
  bool spare_sides = true;
};

struct LoadFigures {
  std::uint64_t ordered_accepted = 0;
  std::uint64_t ordered_delivered = 0;
  std::uint64_t ordered_copies = 0;
  // Ordered packets missing at S that R gave up end to end (found by identity), and the others.
  std::uint64_t ordered_given_up = 0;
  std::uint64_t ordered_unaccounted = 0;
  std::vector<std::uint32_t> unaccounted_numbers;  // the first few
  // What else may stand for an ordered packet missing: R's queue evictions, the packets the
  // processing calls refused, and the frames the nodes gave up hop by hop or skipped.
  std::uint64_t ordered_other_cover = 0;
  std::string nodes;  // each node's loss counters
  // Ordered packets a call refused that S got all the same.
  std::uint64_t refused_delivered = 0;
  std::uint64_t plain_accepted = 0;
  std::uint64_t plain_delivered = 0;
  std::uint64_t datagrams_accepted = 0;
  std::uint64_t datagrams_delivered = 0;
  // What the three nodes' statistics show lost, and packets the processing calls refused (each
  // "no route" failure is one of R's queued packets whose receivers R did not know yet).
  std::uint64_t counted = 0;
  std::uint64_t loop_refusals = 0;
  std::uint64_t received_dropped = 0;  // received_packets_dropped of the three nodes
  // The failures of the calls, by text, and those the calls' documentation does not give.
  std::map<std::string, std::uint64_t> failures;
  std::uint64_t undocumented_failures = 0;

  std::uint64_t missing() const {
    return ordered_accepted - ordered_delivered + plain_accepted - plain_delivered +
           datagrams_accepted - datagrams_delivered;
  }
  std::uint64_t uncounted() const {
    const std::uint64_t covered = counted + loop_refusals;
    return missing() > covered ? missing() - covered : 0;
  }
  std::string describe() const {
    char text[640];
    std::snprintf(text, sizeof text,
                  "ordered %llu of %llu delivered (%llu copies; missing: %llu given up, %llu "
                  "unaccounted; %llu refused yet delivered), plain %llu of %llu, datagrams %llu "
                  "of %llu; missing %llu, counted %llu, refused by the loops %llu, uncounted %llu",
                  (unsigned long long)ordered_delivered, (unsigned long long)ordered_accepted,
                  (unsigned long long)ordered_copies, (unsigned long long)ordered_given_up,
                  (unsigned long long)ordered_unaccounted, (unsigned long long)refused_delivered,
                  (unsigned long long)plain_delivered, (unsigned long long)plain_accepted,
                  (unsigned long long)datagrams_delivered, (unsigned long long)datagrams_accepted,
                  (unsigned long long)missing(), (unsigned long long)counted,
                  (unsigned long long)loop_refusals, (unsigned long long)uncounted());
    std::string out = text;
    if (!unaccounted_numbers.empty()) {
      out += "\n  unaccounted:";
      for (std::uint32_t n : unaccounted_numbers) out += " " + std::to_string(n);
    }
    out += nodes;
    for (const auto& [failure, count] : failures) {
      out += "\n  " + std::to_string(count) + " x " + failure;
    }
    return out;
  }
};

// The failures the processing calls and remove_side are documented to give under this load: the
// interrupt receive queue's busy flag met while another thread held it, and a packet of the host's
// whose receivers the node did not know when its turn came.
bool documented_failure(const CoreError& error) {
  return error == CoreError::io("rx queue busy") ||
         error == CoreError::handler("router: no route for packet");
}

class LoadRun {
 public:
  explicit LoadRun(const LoadOptions& options) : options_(options) {
    register_schema();
    time_->set(1000);
    RouterConfig r_config = RouterConfig::from_handlers({});
    r_config.hostname = make_shared_string("nt-r");
    r_ = Router::from_config(std::move(r_config), clock());
    RouterConfig s_config = RouterConfig::from_handlers(
        {EndpointHandler::for_packets(kSink, [this](const Packet& packet) -> Status {
          (packet.data_type() == kOrdered ? ordered_ : plain_).note(number_of(packet.payload()));
          return {};
        })});
    s_config.hostname = make_shared_string("nt-s");
    s_ = Router::from_config(std::move(s_config), clock());
    y_ = Relay::create(MemoryConfig{}, clock());
    {
      auto state = testing::inspect(*r_).state();
      state->link.e2e_pending.given_up_record = &given_up_;
    }
    Relay* y = y_.get();
    Router* r = r_.get();
    Router* s = s_.get();
    // Added in this order on empty nodes: R's and S's side is 0; Y's side 0 leads to R, 1 to S.
    r_->add_side(make_shared_string("to-y"), SideTxPacked{[y](std::span<const std::uint8_t> b) {
                   return y->rx_packed_from_side(0, b);
                 }},
                 settings(), options_.reliable_sides);
    s_->add_side(make_shared_string("to-y"), SideTxPacked{[y](std::span<const std::uint8_t> b) {
                   return y->rx_packed_from_side(1, b);
                 }},
                 settings(), options_.reliable_sides);
    y_->add_side(make_shared_string("to-r"), SideTxPacked{[r](std::span<const std::uint8_t> b) {
                   return r->receive_packed_from_side(0, b);
                 }},
                 settings(), options_.reliable_sides);
    y_->add_side(make_shared_string("to-s"), SideTxPacked{[s](std::span<const std::uint8_t> b) {
                   return s->receive_packed_from_side(0, b);
                 }},
                 settings(), options_.reliable_sides);
    EXPECT_TRUE(r_->bind_p2p_port(
        kPort, std::make_shared<const std::function<Status(const P2pDatagramInfo&)>>(
                   [this](const P2pDatagramInfo& info) -> Status {
                     datagrams_.note(number_of(info.payload));
                     return {};
                   })));
  }

  LoadFigures run() {
    std::vector<std::thread> threads;
    threads.emplace_back([this] { loop(0, [this] { return r_->periodic(2); }); });
    threads.emplace_back([this] { loop(1, [this] { return y_->periodic(2); }); });
    threads.emplace_back([this] { loop(2, [this] { return s_->periodic(2); }); });
    threads.emplace_back([this] { log(); });
    threads.emplace_back([this] { export_stats(); });
    threads.emplace_back([this] { switch_spare_sides(); });
    threads.emplace_back([this] { send_datagrams(); });
    for (std::thread& thread : threads) thread.join();
    return figures();
  }

 private:
  std::unique_ptr<Clock> clock() {
    if (options_.machine_clock) return std::make_unique<MonotonicClock>();
    return std::make_unique<testing::FakeClock>(time_);
  }

  SideTransportConfig settings() const {
    if (!options_.framed) return SideTransportConfig::plain();
    return SideTransportConfig::for_profile(SideTransportProfile::Ipv6Like, 0, 0,
                                            kDefaultMaxSideTransportTemplates);
  }

  void note_failure(const std::string& where, const Status& status) {
    if (status) return;
    std::lock_guard lock(failures_mutex_);
    ++failures_[where + ": " + status.error().debug_text()];
    if (!documented_failure(status.error())) ++undocumented_failures_;
    if (where == "loop" && status.error() == CoreError::handler("router: no route for packet")) {
      ++loop_refusals_;
    }
  }

  // A node's processing loop until the run ends; R's loop ends it once it has settled.
  void loop(int node, const std::function<Status()>& pass) {
    while (!stop_) {
      note_failure("loop", pass());
      if (!options_.machine_clock) pass_made(node);
      if (node == 0 && !logging_) settle_check();
    }
  }

  // The test clock moves one millisecond for each pass all three loops have made.
  void pass_made(int node) {
    ++passes_[node];
    const std::uint64_t all = std::min({passes_[0].load(), passes_[1].load(), passes_[2].load()});
    for (std::uint64_t done = clocked_.load(); done < all;) {
      if (clocked_.compare_exchange_weak(done, all)) {
        time_->advance(all - done);
        break;
      }
    }
  }

  // Once the logging is over, the loops go on for ten seconds of the nodes' clock: every delivery
  // is acknowledged or given up (in 1.8 s with the defaults) well before.
  void settle_check() {
    const std::uint64_t now = r_->clock().now_ms();
    if (settle_from_ == 0) settle_from_ = now;
    if (now - settle_from_ >= 10000) stop_ = true;
  }

  // Packet `n` of `type` from R, numbered by its payload.
  static Packet numbered(std::uint32_t type, std::uint32_t n) {
    const std::uint32_t endpoints[] = {kSink};
    return Packet::create(type, endpoints, "nt-r", 1000 + n, next_packet_id(), bytes_of_number(n))
        .value();
  }

  void log() {
    const auto start = std::chrono::steady_clock::now();
    const auto logged_enough = [&](std::uint32_t n) {
      if (options_.packets != 0) return n >= options_.packets;
      return std::chrono::steady_clock::now() - start >= std::chrono::seconds(options_.seconds);
    };
    for (std::uint32_t n = 0; !logged_enough(n); ++n) {
      // A host that logs no faster than its loop takes the packets out.
      while (options_.paced_at != 0 && !stop_ &&
             r_->export_runtime_stats().queues.tx_len >= options_.paced_at) {
        std::this_thread::yield();
      }
      const Packet ordered = numbered(kOrdered, n);
      if (Status sent = r_->transmit_message(ordered); sent) {
        ordered_sent_.push_back({n, packet_dedup_hash(ordered)});
      } else {
        ordered_refused_.push_back(n);
        note_failure("ordered", sent);
      }
      if (Status queued = r_->transmit_message_queue(numbered(kPlain, n)); queued) {
        ++plain_accepted_;
      } else {
        note_failure("plain", queued);
      }
    }
    logging_ = false;
  }

  void export_stats() {
    while (!stop_) {
      (void)write_runtime_stats_json(r_->export_runtime_stats());
      (void)write_runtime_stats_json(y_->export_runtime_stats());
      (void)write_runtime_stats_json(s_->export_runtime_stats());
      (void)write_topology_json(r_->export_topology());
      (void)y_->export_memory_layout_json();
      (void)s_->client_stats("nt-r");
      std::this_thread::yield();
    }
  }

  void switch_spare_sides() {
    auto discard = [] {
      return SideTxPacked{[](std::span<const std::uint8_t>) -> Status { return {}; }};
    };
    while (options_.spare_sides && !stop_ && (logging_ || options_.spare_ms != 0)) {
      const std::uint64_t on_r = r_->add_side(make_shared_string("spare"), discard(), settings(),
                                              options_.reliable_sides);
      const std::uint64_t on_y = y_->add_side(make_shared_string("spare"), discard(), settings(),
                                              options_.reliable_sides);
      pause(options_.spare_ms);
      note_failure("remove on R", r_->remove_side(on_r));
      note_failure("remove on Y", y_->remove_side(on_y));
      pause(options_.spare_ms);
    }
  }

  void send_datagrams() {
    NodeIdentity to_r;
    to_r.hostname = make_shared_string("nt-r");
    for (std::uint32_t n = 0; !stop_ && logging_; ++n) {
      // A refused datagram's number is never expected.
      if (s_->send_p2p_datagram(to_r, kPort, kPort, bytes_of_number(n))) ++datagrams_accepted_;
      pause(10);
    }
  }

  // `ms` milliseconds of the nodes' clock.
  void pause(std::uint64_t ms) {
    if (options_.machine_clock) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return;
    }
    const std::uint64_t until = time_->now_ms.load() + ms;
    while (!stop_ && time_->now_ms.load() < until) std::this_thread::yield();
  }

  LoadFigures figures() {
    testing::inspect(*r_).state()->link.e2e_pending.given_up_record = nullptr;
    LoadFigures f;
    std::sort(given_up_.begin(), given_up_.end());
    for (const auto& [n, identity] : ordered_sent_) {
      if (ordered_.has(n)) {
        ++f.ordered_delivered;
      } else if (std::binary_search(given_up_.begin(), given_up_.end(), identity)) {
        ++f.ordered_given_up;
      } else {
        ++f.ordered_unaccounted;
        if (f.unaccounted_numbers.size() < 10) f.unaccounted_numbers.push_back(n);
      }
    }
    for (std::uint32_t n : ordered_refused_) {
      if (ordered_.has(n)) ++f.refused_delivered;
    }
    f.ordered_accepted = ordered_sent_.size();
    f.ordered_copies = ordered_.copies();
    f.plain_accepted = plain_accepted_;
    f.plain_delivered = plain_.distinct();
    f.datagrams_accepted = datagrams_accepted_;
    f.datagrams_delivered = datagrams_.distinct();
    const char* names[] = {"R", "Y", "S"};
    int i = 0;
    for (const RuntimeStats& stats :
         {r_->export_runtime_stats(), y_->export_runtime_stats(), s_->export_runtime_stats()}) {
      f.counted += counted_losses(stats);
      f.received_dropped += stats.queues.received_packets_dropped;
      f.ordered_other_cover += stats.reliable.reliable_frames_given_up +
                               stats.reliable.reliable_gaps_skipped +
                               (i == 0 ? stats.queues.queued_packets_evicted : 0);
      char text[256];
      std::snprintf(text, sizeof text,
                    "\n  %s: evicted %llu, without target %llu, dropped %llu, end to end given up "
                    "%llu, frames given up %llu, gaps skipped %llu",
                    names[i++], (unsigned long long)stats.queues.queued_packets_evicted,
                    (unsigned long long)stats.queues.received_packets_without_target,
                    (unsigned long long)stats.queues.received_packets_dropped,
                    (unsigned long long)stats.reliable.end_to_end_given_up,
                    (unsigned long long)stats.reliable.reliable_frames_given_up,
                    (unsigned long long)stats.reliable.reliable_gaps_skipped);
      f.nodes += text;
    }
    f.loop_refusals = loop_refusals_;
    f.ordered_other_cover += f.loop_refusals;
    f.failures = failures_;
    f.undocumented_failures = undocumented_failures_;
    return f;
  }

  LoadOptions options_;
  std::shared_ptr<testing::FakeTime> time_ = std::make_shared<testing::FakeTime>();
  std::shared_ptr<Router> r_;
  std::shared_ptr<Relay> y_;
  std::shared_ptr<Router> s_;
  Received ordered_;
  Received plain_;
  Received datagrams_;
  // Written by the logger alone, read once every thread has ended.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> ordered_sent_;  // number, identity
  std::vector<std::uint32_t> ordered_refused_;
  std::atomic<std::uint64_t> plain_accepted_{0};
  std::atomic<std::uint64_t> datagrams_accepted_{0};
  // R's record of the end-to-end deliveries it gave up (written under R's lock).
  std::vector<std::uint64_t> given_up_;
  std::atomic<bool> logging_{true};
  std::atomic<bool> stop_{false};
  std::uint64_t settle_from_ = 0;  // R's loop alone
  std::atomic<std::uint64_t> passes_[3] = {0, 0, 0};
  std::atomic<std::uint64_t> clocked_{0};
  std::mutex failures_mutex_;
  std::map<std::string, std::uint64_t> failures_;
  std::uint64_t undocumented_failures_ = 0;
  std::uint64_t loop_refusals_ = 0;
};

void expect_accounted(const LoadFigures& f) {
  // Every ordered packet reached S or R gave it up, by its identity, except those R's own
  // queue dropped, a processing call refused, or a hop gave up (its frames counted where it gave
  // them up: a packet sent before R heard anyone is carried hop by hop).
  EXPECT_LE(f.ordered_unaccounted, f.ordered_other_cover);
  // No call refused a packet it sent.
  EXPECT_EQ(f.refused_delivered, 0u);
  // Every other packet lost is counted (or was refused by a processing call).
  EXPECT_EQ(f.uncounted(), 0u);
  // Frames handed over whole in one process are never dropped as unreadable or refused.
  EXPECT_EQ(f.received_dropped, 0u);
  // The calls fail only as documented.
  EXPECT_EQ(f.undocumented_failures, 0u);
  EXPECT_GT(f.ordered_delivered, 0u);
}

// The spare sides come and go as fast as the thread can switch them while R logs (a send meets
// its side gone only in a short window), and stay away while the run settles.
TEST(ThreadsLoadTest, EveryPacketIsDeliveredOrCounted) {
  struct Case {
    const char* name;
    bool framed;
    bool reliable_sides;
  };
  const Case cases[] = {
      {"framed sides", true, false},
      {"framed sides with hop-by-hop reliability", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadFigures f = LoadRun(LoadOptions{.packets = 400,
                                              .framed = c.framed,
                                              .reliable_sides = c.reliable_sides,
                                              .spare_ms = 0})
                              .run();
    SCOPED_TRACE(f.describe());
    expect_accounted(f);
  }
}

// The long run, by hand, on the machine's clock (its figures are what the builds are compared
// by):
//   VRELMOX_LOAD_SECONDS (default 60) of logging, VRELMOX_LOAD_FRAMED=1 for framed sides,
//   VRELMOX_LOAD_RELIABLE=1 for hop-by-hop reliability, VRELMOX_LOAD_PACED=N for the logger's
//   bound on R's transmit queue (0: none; default 8), VRELMOX_LOAD_SPARE=0 for no spare sides.
TEST(ThreadsLoadTest, DISABLED_MachineClockRun) {
  auto env = [](const char* name, std::uint64_t otherwise) {
    const char* value = std::getenv(name);
    return value ? std::strtoull(value, nullptr, 10) : otherwise;
  };
  const LoadOptions options{.seconds = static_cast<std::uint32_t>(env("VRELMOX_LOAD_SECONDS", 60)),
                            .machine_clock = true,
                            .framed = env("VRELMOX_LOAD_FRAMED", 0) != 0,
                            .reliable_sides = env("VRELMOX_LOAD_RELIABLE", 0) != 0,
                            .paced_at = env("VRELMOX_LOAD_PACED", 8),
                            .spare_sides = env("VRELMOX_LOAD_SPARE", 1) != 0};
  const LoadFigures f = LoadRun(options).run();
  std::printf("%s\n", f.describe().c_str());
  expect_accounted(f);
}

}  // namespace
}  // namespace vrelmox
