// The two peer-to-peer frame formats. A datagram frame is the payload of a VRELMOX_P2P_MESSAGE
// packet (type 18): who sent it, from and to which port, and the application bytes. A stream
// frame is a datagram payload that begins with the magic "VDSP": the two ends' local stream ids,
// a sequence number and the stream's bytes. All integers are little-endian.
//
//   datagram: version 1 (u8) | dst_port u16 | src_port u16 | src_address u32 | hostname_len u16 |
//             payload_len u32 | hostname | payload
//   stream:   "VDSP" | version 1 (u8) | flags u8 | sender_stream_id u32 | receiver_stream_id u32 |
//             sequence u32 | payload_len u32 | payload
//
// A frame is exactly its head plus the lengths it declares; the readers refuse anything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "config/error.hpp"

namespace vrelmox {

inline constexpr std::size_t kP2pDatagramHeadBytes = 15;
inline constexpr std::size_t kP2pStreamHeadBytes = 22;
inline constexpr std::uint8_t kP2pFrameVersion = 1;

// Stream frame flags.
inline constexpr std::uint8_t kP2pStreamOpen = 1;
inline constexpr std::uint8_t kP2pStreamAccept = 2;  // only together with open
inline constexpr std::uint8_t kP2pStreamClose = 4;
inline constexpr std::uint8_t kP2pStreamReset = 8;
inline constexpr std::uint8_t kP2pStreamData = 16;

// A datagram frame as read; the hostname and payload borrow from the frame's bytes.
struct P2pDatagram {
  std::uint16_t dst_port = 0;
  std::uint16_t src_port = 0;
  std::uint32_t src_address = 0;
  std::string_view hostname;
  std::span<const std::uint8_t> payload;
};

// Whether a datagram frame of `payload_bytes` under a hostname of `hostname_bytes` fits the
// largest payload a packet carries (kMaxWirePayloadBytes).
bool p2p_datagram_fits(std::size_t hostname_bytes, std::size_t payload_bytes);

// The frame bytes. Pack("p2p hostname too long") for a hostname over 65535 bytes, then
// PacketTooLarge("packet payload too large") for a frame that would not fit a packet
// (p2p_datagram_fits), as for any payload above the bound.
Result<std::vector<std::uint8_t>> encode_p2p_datagram(std::uint16_t dst_port,
                                                      std::uint16_t src_port,
                                                      std::uint32_t src_address,
                                                      std::string_view hostname,
                                                      std::span<const std::uint8_t> payload);

// Unpack, in this order: "p2p frame short" (under 15 bytes), "p2p frame version", "p2p frame
// length" (the declared lengths do not make up the frame exactly), "p2p hostname utf8".
Result<P2pDatagram> decode_p2p_datagram(std::span<const std::uint8_t> frame);

// Whether a datagram frame naming `hostname` as its sender came in a packet of `packet_sender`:
// the same name, or the "@addr:" name a receiver gives a sender it knows only by the wire source
// address of that hostname.
bool p2p_frame_sent_by(std::string_view packet_sender, std::string_view hostname);

// A datagram payload of at least four bytes that begins with "VDSP".
bool is_p2p_stream_frame(std::span<const std::uint8_t> payload);

struct P2pStreamFrame {
  std::uint8_t flags = 0;
  std::uint32_t sender_stream_id = 0;
  std::uint32_t receiver_stream_id = 0;
  std::uint32_t sequence = 0;
  std::span<const std::uint8_t> payload;  // borrows from the frame's bytes
};

// The frame bytes; PacketTooLarge("packet payload too large") for a frame that would be larger
// than a packet's payload may be.
Result<std::vector<std::uint8_t>> build_p2p_stream_frame(std::uint8_t flags,
                                                         std::uint32_t sender_stream_id,
                                                         std::uint32_t receiver_stream_id,
                                                         std::uint32_t sequence,
                                                         std::span<const std::uint8_t> payload);

// Unpack, in this order: "p2p stream frame short" (under 22 bytes), "p2p stream frame version",
// "p2p stream frame length". The magic is the caller's test (is_p2p_stream_frame).
Result<P2pStreamFrame> decode_p2p_stream_frame(std::span<const std::uint8_t> frame);

// What a received stream frame is, by its flags: the open and accept bits hide every other bit
// (accept when both are set), then reset wins over close and close over data; a frame with none
// of these bits means nothing.
enum class P2pStreamFrameKind { Accept, Open, Reset, Close, Data, Ignored };
P2pStreamFrameKind classify_p2p_stream_frame(std::uint8_t flags);

}  // namespace vrelmox
