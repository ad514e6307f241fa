/*
 * Drives numbered reliable streams through a test network and checks what came out. run_streams
 * sends pairs of a number and its complement and records the accepted numbers; expect_exactly_once
 * compares that record with a receiver's log. Traffic, hooked to the tap, sorts packed frames into
 * control, sequenced, unsequenced and resent ones. The stream types must be registered before the
 * streams run.
 */
#include "support/reliable_streams.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/registry.hpp"
#include "link/e2e_ack.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox::testing {

void register_stream_types(const std::string& prefix, std::uint32_t endpoint,
                           std::uint32_t elsewhere, std::uint32_t ordered,
                           std::uint32_t unordered) {
  SchemaRegistry& registry = SchemaRegistry::global();
  // The registry is global to the process, so a repeated call stops here; this endpoint alone
  // decides, and the other ids are not looked at.
  if (registry.endpoint_exists(endpoint)) return;
  ASSERT_TRUE(registry.register_endpoint(endpoint, prefix + "_ENDPOINT", "", false));
  ASSERT_TRUE(registry.register_endpoint(elsewhere, prefix + "_ELSEWHERE", "", false));
  const std::uint32_t endpoints[] = {endpoint, elsewhere};
  for (auto [id, mode] :
       {std::pair{ordered, ReliableMode::Ordered}, std::pair{unordered, ReliableMode::Unordered}}) {
    ASSERT_TRUE(registry.register_data_type(id, prefix + "_" + std::to_string(id), "",
                                            WireShape::make_static(ElementKind::UInt32, 2),
                                            endpoints, mode, 60, E2eEncryptionPolicy::PreferOff));
  }
}

std::vector<std::uint32_t> numbers_from(const HandlerLog& log, std::uint32_t type,
                                        const std::string& sender) {
  std::vector<std::uint32_t> out;
  for (const Packet& packet : log.packets) {
    if (packet.data_type() != type || packet.sender_view() != sender) continue;
    const std::vector<std::uint32_t> v = packet.data_as_u32().value();
    EXPECT_EQ(v.at(1), ~v.at(0));
    out.push_back(v.at(0));
  }
  return out;
}

void expect_exactly_once(const Stream& stream, const HandlerLog& log, const std::string& sender,
                         bool ordered) {
  std::vector<std::uint32_t> got = numbers_from(log, stream.type, sender);
  // Accepted numbers are in rising order, so sorting only removes the arrival order; duplicates
  // stay, and 0, 1, 1, 2 still differs from 0, 1, 2.
  if (!ordered) std::sort(got.begin(), got.end());
  EXPECT_EQ(got, stream.accepted) << "from " << sender;
}

void run_streams(TestNetwork& net, std::vector<Stream>& streams, std::uint64_t step_ms,
                 const std::function<void(std::uint64_t round)>& each_round,
                 std::uint32_t offers_per_round) {
  for (std::uint64_t round = 0;; ++round) {
    if (each_round) each_round(round);
    bool offered = false;
    for (Stream& s : streams) {
      for (std::uint32_t k = 0; k < offers_per_round && s.next < s.count; ++k) {
        offered = true;
        const std::uint32_t values[] = {s.next, ~s.next};
        Status taken = net.node(s.node).log_now_u32(s.type, values, 2);
        if (!taken) {
          // The number is not advanced, so the same one is offered again next round, after a
          // delivery and a clock step.
          ++s.refused;
          s.refusal = taken.error();
          break;
        }
        s.accepted.push_back(s.next++);
      }
    }
    // A refused offer also sets the flag, so with at least one offer per round the loop ends only
    // once the streams have reached their counts.
    if (!offered) break;
    ASSERT_LT(round, 20000u) << "the streams never got through";
    net.deliver();
    for (std::size_t i = 0; i < net.node_count(); ++i) (void)net.periodic(i);
    net.time().advance(step_ms);
  }
  ASSERT_TRUE(net.run_until_settled());
}

void Traffic::count(std::size_t link, bool towards_b, const LinkFrame& frame) {
  auto header = read_packet_header(frame.bytes);
  if (!header) return;  // a side frame
  if (is_reliable_control_type(header->data_type)) {
    // End-to-end acknowledgements share type 1; they are not the hop's.
    const Packet control = unpack_packet(frame.bytes).value();
    if (!is_e2e_ack_sender(control.sender_view())) ++controls[header->data_type];
  } else if (header->reliable && (header->reliable->flags & kReliableUnsequenced)) {
    ++unsequenced;
  } else if (header->reliable) {
    ++sequenced;
    // Sequence 7 seen twice for one link, direction and type makes sequenced 2 and resends 1; the
    // same number in the other direction is a first sending.
    if (!seen.insert({link, towards_b, header->data_type, header->reliable->seq}).second) {
      ++resends;
    }
  }
}

void Traffic::watch(TestNetwork& net) {
  // Replaces whatever tap the network had, a DiscoveryMeter's included.
  net.tap = [this](std::size_t link, bool towards_b, const LinkFrame& frame) {
    count(link, towards_b, frame);
  };
}

}  // namespace vrelmox::testing
