// Helpers for tests that drive a Router: test data types in the process-wide registry, packets
// of them, Routers on a fake clock and sides that record what they transmit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/schema.hpp"
#include "discovery/topology.hpp"
#include "packet/packet.hpp"
#include "router/router.hpp"
#include "support/fake_clock.hpp"

namespace vrelmox::testing {

// The endpoint every test data type goes to.
inline constexpr std::uint32_t kTestEndpoint = 60;
// An endpoint no test Router serves (registered with the test types): a packet that also lists
// it is never one that only the sender's own handlers take.
inline constexpr std::uint32_t kRemoteTestEndpoint = 61;

// Registers (once per process; later calls reuse it) a Dynamic Binary data type on
// kTestEndpoint with the given queue priority and reliable mode. Returns `type_id`.
std::uint32_t register_test_type(std::uint32_t type_id, std::uint8_t priority,
                                 ReliableMode mode = ReliableMode::None);

// A packet of `type` to its registry endpoints (kTestEndpoint for test types). Without a
// payload: zeros of a Static type's size, else four bytes.
Packet make_test_packet(std::uint32_t type,
                        std::optional<std::vector<std::uint8_t>> payload = std::nullopt,
                        std::string sender = "peer");
// make_test_packet's packet, listing kRemoteTestEndpoint after the type's endpoints.
Packet make_remote_test_packet(std::uint32_t type,
                               std::optional<std::vector<std::uint8_t>> payload = std::nullopt,
                               std::string sender = "peer");
SharedBytes pack_test_packet(const Packet& packet);

// Packed packets of `type` (a test type of a Dynamic payload) whose trailer is sound and whose
// reading fails only past the header's first fields, as frames a faulty peer sends do: a header
// cut after its type, an endpoint count the bitmap does not match, and a compressed payload that
// does not inflate. Each with the name of what is wrong with it.
struct MalformedFrame {
  const char* name;
  std::vector<std::uint8_t> bytes;
};
std::vector<MalformedFrame> malformed_frames(std::uint32_t type);

// Records in the Router's topology table, at the Router's clock time, that the node `name`
// announced itself on `side` serving `endpoints`, and described the boards `behind` it (each
// board's sender id, endpoints and connections), as discovery would; the Router's view then
// counts as settled (it waits for no node discovery might still show).
void learn_neighbour(Router& router, std::uint64_t side, const std::string& name,
                     std::vector<std::uint32_t> endpoints, std::vector<TopologyBoard> behind = {});

// Keeps the Router's own announcements off `side` (a typed route refuses them there; with no side
// listed true, the Router then announces on none), so the side carries only what a test sends.
// Returns `side`.
std::uint64_t keep_announcements_off(Router& router, std::uint64_t side);

// A Router built from `config` on a fake clock starting at `start_ms`.
struct TestRouter {
  std::shared_ptr<FakeTime> time;
  std::shared_ptr<Router> router;
};
TestRouter make_test_router(RouterConfig config = RouterConfig::from_handlers({}),
                            std::uint64_t start_ms = 0);

// Everything one side was handed, in order.
struct SideLog {
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::uint8_t> priorities;
  std::vector<Packet> packets;
  // While set, a packed side's callback refuses every frame with this error and records nothing.
  std::optional<CoreError> refusal;
};

// Transmit callbacks that append to `log`.
SideTx recording_packed_tx(std::shared_ptr<SideLog> log);
SideTx recording_priority_tx(std::shared_ptr<SideLog> log);
SideTx recording_packet_tx(std::shared_ptr<SideLog> log);
// A packed side's callback that runs `during` (removing its own side, say) and then appends the
// frame to `log`. Its captures are larger than a std::function keeps inline: a node that let go
// of the callback while it runs would leave it reading freed memory.
SideTx packed_tx_running(std::function<void()> during, std::shared_ptr<SideLog> log);

}  // namespace vrelmox::testing
