// One packed side of a writing node joined to one packed side of a reading node, over bare node
// tables of either kind: the frame writer's output for a packet, settled as transmitted (or not),
// and the reader's result for each frame, with the clock the reader is given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/error.hpp"
#include "link/frame_io.hpp"
#include "node/node_state.hpp"
#include "packet/packet.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox::testing {

// Adds a packed side with these settings to bare node tables; its callback accepts everything.
template <class Kind>
std::uint64_t add_framed_side(NodeState<Kind>& state, const SideTransportConfig& settings) {
  NodeSide side;
  side.tx = share_side_tx(SideTxPacked{[](std::span<const std::uint8_t>) { return Status{}; }});
  side.transport = std::make_shared<const SideTransportConfig>(settings);
  side.side_name = make_shared_string("framed");
  return add_node_side(state, std::move(side), 0);
}

template <class WriterKind = RouterKind, class ReaderKind = RouterKind>
struct FramedLink {
  // Both sides with the same settings, or the reader's own (its template limit is its own).
  explicit FramedLink(SideTransportConfig side_settings)
      : FramedLink(side_settings, side_settings) {}
  FramedLink(SideTransportConfig side_settings, const SideTransportConfig& reader_settings)
      : settings(std::move(side_settings)),
        writer_side(add_framed_side(writer, settings)),
        reader_side(add_framed_side(reader, reader_settings)) {}

  // The frames of one packed packet; settled as transmitted unless `transmitted` is false.
  Result<SideFrames> write(const SharedBytes& packet, bool transmitted = true) {
    const SideTx& tx = *writer.sides.find(writer_side)->tx;
    auto written = write_side_frames(writer, writer_side, tx, settings, packet, write_now_ms);
    if (!written) return fail(written.error());
    if (transmitted) settle_side_frames(writer, writer_side, written->commit);
    return std::move(written->frames);
  }

  // The reader's result for one frame; the packets of the frames it released are kept in
  // `released`.
  Result<std::optional<SharedBytes>> read(std::span<const std::uint8_t> frame) {
    auto opened = open_side_frame(reader, reader_side, frame, now_ms);
    if (!opened) return fail(opened.error());
    released = std::move(opened->released);
    return std::move(opened->packet);
  }
  Result<std::optional<SharedBytes>> read(const SharedBytes& frame) {
    return read(std::span<const std::uint8_t>(*frame));
  }

  // Writes the packet and reads every frame in order: the packet the last frame completed.
  Result<std::optional<SharedBytes>> carry(const SharedBytes& packet) {
    auto frames = write(packet);
    if (!frames) return fail(frames.error());
    Result<std::optional<SharedBytes>> last = std::optional<SharedBytes>();
    for (const SharedBytes& frame : *frames) {
      last = read(frame);
      if (!last) return last;
    }
    return last;
  }

  const SideCounters& writer_counters() { return writer.counters.sides[writer_side]; }
  SideTransportState& writer_state() { return writer.link.side_transport.at(writer_side); }
  SideTransportState& reader_state() { return reader.link.side_transport.at(reader_side); }

  SideTransportConfig settings;
  NodeState<WriterKind> writer{MemoryConfig{}};
  NodeState<ReaderKind> reader{MemoryConfig{}};
  std::uint64_t writer_side;
  std::uint64_t reader_side;
  std::uint64_t now_ms = 0;  // the reader's clock
  // The writer's clock: past the first moments of its side (added at 0), unless a test sets it.
  std::uint64_t write_now_ms = kNewSideFullOnlyMs;
  std::vector<SharedBytes> released;  // by the last frame read
};

// The fields of one packed packet, packed by the packet writer.
struct PacketFields {
  std::uint32_t type = 0;
  std::vector<std::uint32_t> endpoints;
  std::string sender = "framed-peer";
  std::uint64_t timestamp = 1000;
  std::uint32_t packet_id = 0;
  std::vector<std::uint8_t> payload;
  std::optional<WireShape> shape;
  std::vector<std::uint64_t> hashes;
  std::optional<ReliableHeader> reliable;
  std::optional<std::uint32_t> key_id;
};

inline SharedBytes pack_fields(const PacketFields& fields) {
  auto packet = Packet::create(fields.type, fields.endpoints, fields.sender, fields.timestamp,
                               fields.packet_id, fields.payload, fields.shape);
  if (!packet) throw std::runtime_error("packet fields: " + packet.error().debug_text());
  auto bytes =
      pack_packet_wire(*packet, fields.reliable, fields.shape, fields.hashes, fields.key_id);
  if (!bytes) throw std::runtime_error("packet fields: " + bytes.error().debug_text());
  return *bytes;
}

// The kind byte of a side frame.
inline std::uint8_t frame_kind(const SharedBytes& frame) {
  return (*frame)[3];
}

}  // namespace vrelmox::testing
