/*
 * Tallies discovery traffic per node from the network's tap. count() charges a frame to the node
 * it left and notes the clock time if it is that node's own announcement; clear() restarts both
 * tables together.
 */
#include "support/discovery_meter.hpp"

#include "config/registry.hpp"
#include "discovery/announce.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox::testing {

DiscoveryMeter::DiscoveryMeter(TestNetwork& net) : net_(net) {
  clear();
  // The tap holds a plain pointer to this meter, so the meter must stay in place and alive while
  // the network carries frames.
  net_.tap = [this](std::size_t link, bool towards_b, const LinkFrame& frame) {
    count(link, towards_b, frame);
  };
}

void DiscoveryMeter::clear() {
  sent_.assign(net_.node_count(), Figures{});
  announced_.assign(net_.node_count(), {});  // nodes added later get theirs when they send
}

DiscoveryMeter::Figures DiscoveryMeter::total() const {
  Figures sum;
  for (const Figures& figures : sent_) {
    sum.frames += figures.frames;
    sum.bytes += figures.bytes;
  }
  return sum;
}

void DiscoveryMeter::count(std::size_t link, bool towards_b, const LinkFrame& frame) {
  const TestNetwork::Link& carried = net_.link(link);
  const std::size_t node = towards_b ? carried.a.node : carried.b.node;
  if (node >= sent_.size()) {  // a node added after the meter was made
    sent_.resize(node + 1);
    announced_.resize(node + 1);
  }
  std::optional<Packet> unpacked;
  if (!frame.packet) {
    auto read = unpack_packet(frame.bytes);
    if (!read) return;
    unpacked = std::move(*read);
  }
  const Packet& packet = frame.packet ? *frame.packet : *unpacked;
  if (!is_discovery_type(packet.data_type())) return;
  sent_[node].frames += 1;
  // A frame carried as a packet counts its payload alone, a packed one its full wire size.
  sent_[node].bytes += frame.packet ? packet.payload().size() : frame.bytes.size();
  const std::uint32_t own_announcement =
      net_.is_relay(node) ? kTypeDiscoveryLinkCapabilities : kTypeDiscoveryAddress;
  // An announcement passed on for another node counts as traffic above but leaves no time here.
  if (packet.data_type() != own_announcement || packet.sender_view() != net_.name(node)) return;
  const std::uint64_t now = net_.time().now_ms.load();
  std::vector<std::uint64_t>& times = announced_[node];
  // An announcement sent over three links at time 500 gives one entry, not three.
  if (times.empty() || times.back() != now) times.push_back(now);
}

}  // namespace vrelmox::testing
