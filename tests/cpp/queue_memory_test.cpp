// The heap a Router's queues hold, read from the allocator: under a flood it stays within 1.25
// times max_queue_budget plus a fixed overhead, and once the queues are drained or cleared they
// hold their starting storage again.
//
// The fixed overhead is the queues' record storage at their item limits: the limits (fixed by
// the memory limits) bound how many records a queue holds whatever their charged cost, and a
// record's slot is not part of that cost. It matters when tiny frames fill the receive queue to
// its item limit while the rest of the budget goes to other records.
//
// Every allocation of this program goes through the operator new below, which keeps the running
// total of live heap in the allocator's own terms: a request of n bytes holds the chunk glibc's
// malloc gives it (n plus its 8-byte header, rounded up to 16, at least 32), whatever allocator
// the build actually runs on (the sanitizers bring their own).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "config/registry.hpp"
#include "router/router.hpp"
#include "support/node_access.hpp"
#include "support/router_support.hpp"
#include "wire_format/packet_wire.hpp"

namespace {

std::atomic<std::int64_t> g_live{0};

std::int64_t chunk_of(std::size_t size) {
  return static_cast<std::int64_t>(std::max<std::size_t>(32, (size + 8 + 15) & ~std::size_t{15}));
}

// The request size sits in front of the block.
constexpr std::size_t kHeader = 16;

}  // namespace

void* operator new(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!block) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(block) = size;
  g_live.fetch_add(chunk_of(size), std::memory_order_relaxed);
  return block + kHeader;
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete(void* p) noexcept {
  if (!p) return;
  auto* block = static_cast<unsigned char*>(p) - kHeader;
  g_live.fetch_sub(chunk_of(*reinterpret_cast<std::size_t*>(block)), std::memory_order_relaxed);
  std::free(block);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace vrelmox {
namespace {

constexpr std::uint32_t kType = 3300;  // Dynamic Binary, to the test endpoint
constexpr std::uint64_t kBudget = MemoryConfig{}.max_queue_budget;
// Slack beyond the record storage: the storage's last growth step and the allocator's rounding.
constexpr std::int64_t kSlack = 4096;

std::int64_t live_heap() {
  return g_live.load(std::memory_order_relaxed);
}

// A Router with one packed side whose callback takes every frame (or, while `refuse` is set,
// none: a host whose transmit cannot keep up never gets to call the Router's transmit loop).
struct Flooded {
  Flooded() {
    testing::register_test_type(kType, 10);
    router = testing::make_test_router().router;
    router->add_side(make_shared_string("out"),
                     SideTxPacked{[](std::span<const std::uint8_t>) { return Status{}; }},
                     SideTransportConfig::plain(), false);
    // The ring of recent identities, the counters, the process-wide address book and each
    // thread's memos fill with the first packets of both kinds; what the queues hold is
    // measured from there.
    const std::vector<std::uint8_t> packed =
        *pack_packet(testing::make_test_packet(kType, payload, "remote")).value();
    for (int i = 0; i < 300; ++i) {
      (void)router->log_queued_u8(kType, payload.data(), payload.size());
      (void)router->rx_packed_packet_to_queue(packed);
      (void)router->process_all_queues(0);
    }
  }

  // Logs packets of `size` payload bytes on the transmit queue, and packs as many received ones
  // (`received` of them) onto the receive queue, more than the budget holds.
  void flood(std::size_t size, int logged, int received) {
    // Bytes that do not compress: the packed packets are as long as their payload says.
    payload.resize(size);
    std::uint32_t x = 0x2545F491u;
    for (std::uint8_t& b : payload) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
    const std::vector<std::uint8_t> packed =
        *pack_packet(testing::make_test_packet(kType, payload, "remote")).value();
    baseline = live_heap();
    for (int i = 0; i < std::max(logged, received); ++i) {
      if (i < logged) (void)router->log_queued_u8(kType, payload.data(), payload.size());
      if (i < received) (void)router->rx_packed_packet_to_queue(packed);
    }
  }

  std::int64_t held() const { return live_heap() - baseline; }

  std::shared_ptr<Router> router;
  std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(4, 1);
  std::int64_t baseline = 0;
};

TEST(QueueMemoryTest, FloodsStayNearTheBudgetAndDrainedQueuesGiveTheStorageBack) {
  struct Case {
    const char* name;
    std::size_t payload;
    int logged;    // packets logged onto the transmit queue
    int received;  // packed packets put on the receive queue
  };
  const Case cases[] = {
      {"logged, 12 bytes", 12, 4000, 0},     {"received, 12 bytes", 12, 0, 4000},
      {"both, 12 bytes", 12, 4000, 4000},    {"logged, 64 bytes", 64, 2000, 0},
      {"received, 160 bytes", 160, 0, 2000}, {"received, 300 bytes", 300, 0, 2000},
      {"logged, 300 bytes", 300, 2000, 0},   {"both, 100 bytes", 100, 3000, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool clear : {false, true}) {
      Flooded node;
      node.flood(c.payload, c.logged, c.received);
      const std::int64_t flooded = node.held();
      std::uint64_t charged = 0;
      std::int64_t records_at_limits = 0;
      {
        auto state = testing::inspect(node.router).state();
        const auto& tables = state->tables;
        charged = tables.tx_queue.used_bytes() + tables.rx_queue.used_bytes();
        records_at_limits =
            static_cast<std::int64_t>(tables.tx_queue.max_items() * tables.tx_queue.slot_size() +
                                      tables.rx_queue.max_items() * tables.rx_queue.slot_size());
      }
      if (clear) {
        node.router->clear_queues();
      } else {
        ASSERT_TRUE(node.router->process_all_queues(0));
      }
      // Drained (every packet handled) or cleared: the queues hold their starting storage.
      const std::int64_t after = node.held();
      std::printf("%-20s %s: %6llu B charged, heap %6lld B (%.2f x budget), after %lld B\n", c.name,
                  clear ? "cleared" : "drained", static_cast<unsigned long long>(charged),
                  static_cast<long long>(flooded),
                  static_cast<double>(flooded) / static_cast<double>(kBudget),
                  static_cast<long long>(after));
      EXPECT_GT(charged, kBudget / 5);  // the flood filled the queues (or their item limits)
      EXPECT_LE(flooded, static_cast<std::int64_t>(kBudget * 5 / 4) + records_at_limits + kSlack);
      EXPECT_LE(after, 0);
      auto state = testing::inspect(node.router).state();
      EXPECT_EQ(state->tables.tx_queue.length() + state->tables.rx_queue.length(), 0u);
    }
  }
}

}  // namespace
}  // namespace vrelmox
