/*
 * Converts datagrams and stream frames to bytes and back, and sorts stream frames by their flags.
 * The builders check sizes before they write a byte; the readers check head size, version and
 * declared lengths before they take views of the input, so those bytes must outlive the result. A
 * received stream frame goes through decode_p2p_datagram, is_p2p_stream_frame,
 * decode_p2p_stream_frame and classify_p2p_stream_frame, in that order.
 */
#include "services/p2p_frames.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "config/utf8.hpp"
#include "wire_format/compression.hpp"
#include "wire_format/address_book.hpp"
#include "wire_format/node_key.hpp"

namespace vrelmox {

namespace {

// Its four bytes put the version of a stream frame at offset 4 and the flags at 5, where the
// reader expects them.
constexpr std::array<std::uint8_t, 4> kStreamMagic = {'V', 'D', 'S', 'P'};

// Shifting gives the same bytes on any host: 0x1234 at width 2 becomes 34 12. Bits above `width`
// are dropped without an error, so callers bound their lengths first.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The caller must have checked that offset + width lies within `bytes`; width is at most 4, the
// size of the result.
std::uint32_t get_le(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // The cast comes before the shift because a bare byte is promoted to int, and a top byte of
    // 0x80 would land in the sign bit.
    value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
  }
  return value;
}

}  // namespace

bool p2p_datagram_fits(std::size_t hostname_bytes, std::size_t payload_bytes) {
  const std::uint64_t room = kMaxWirePayloadBytes - kP2pDatagramHeadBytes;
  // The hostname is tested first so that the subtraction cannot wrap: with room for 1000 bytes and
  // a hostname of 1200, room - hostname_bytes would be huge and let nearly any payload through.
  return hostname_bytes <= room && payload_bytes <= room - hostname_bytes;
}

Result<std::vector<std::uint8_t>> encode_p2p_datagram(std::uint16_t dst_port,
                                                      std::uint16_t src_port,
                                                      std::uint32_t src_address,
                                                      std::string_view hostname,
                                                      std::span<const std::uint8_t> payload) {
  // The length field has two bytes, so 65536 would be written as 0.
  if (hostname.size() > std::numeric_limits<std::uint16_t>::max()) {
    return fail(CoreError::pack("p2p hostname too long"));
  }
  if (!p2p_datagram_fits(hostname.size(), payload.size())) return fail(payload_too_large_error());
  std::vector<std::uint8_t> frame;
  frame.reserve(kP2pDatagramHeadBytes + hostname.size() + payload.size());
  // The order and widths here must match the offsets in decode_p2p_datagram: 1 + 2 + 2 + 4 + 2 + 4
  // makes the 15 bytes of the head.
  frame.push_back(kP2pFrameVersion);
  put_le(frame, dst_port, 2);
  put_le(frame, src_port, 2);
  put_le(frame, src_address, 4);
  put_le(frame, hostname.size(), 2);
  put_le(frame, payload.size(), 4);
  frame.insert(frame.end(), hostname.begin(), hostname.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

Result<P2pDatagram> decode_p2p_datagram(std::span<const std::uint8_t> frame) {
  // Has to come first, since the reads of the head below do not check bounds.
  if (frame.size() < kP2pDatagramHeadBytes) return fail(CoreError::unpack("p2p frame short"));
  if (frame[0] != kP2pFrameVersion) return fail(CoreError::unpack("p2p frame version"));
  P2pDatagram datagram;
  datagram.dst_port = static_cast<std::uint16_t>(get_le(frame, 1, 2));
  datagram.src_port = static_cast<std::uint16_t>(get_le(frame, 3, 2));
  datagram.src_address = get_le(frame, 5, 4);
  const std::size_t hostname_len = get_le(frame, 9, 2);
  // Held in 64 bits so that the sum below cannot wrap, even for a declared length near 2^32.
  const std::uint64_t payload_len = get_le(frame, 11, 4);
  // A frame of 20 bytes with a hostname of 3 must declare a payload of 2. Equality also keeps both
  // subspans below in range and makes the rest after the hostname exactly the payload.
  if (kP2pDatagramHeadBytes + hostname_len + payload_len != frame.size()) {
    return fail(CoreError::unpack("p2p frame length"));
  }
  const auto hostname = frame.subspan(kP2pDatagramHeadBytes, hostname_len);
  if (!is_valid_utf8(hostname)) return fail(CoreError::unpack("p2p hostname utf8"));
  datagram.hostname =
      std::string_view(reinterpret_cast<const char*>(hostname.data()), hostname.size());
  datagram.payload = frame.subspan(kP2pDatagramHeadBytes + hostname_len);
  return datagram;
}

bool p2p_frame_sent_by(std::string_view packet_sender, std::string_view hostname) {
  if (packet_sender == hostname) return true;
  const std::optional<std::uint32_t> address = addr_name_number(packet_sender);
  // Tests that a number is present, not that it is nonzero, so address 0 is compared like the
  // others.
  return address && *address == wire_source_address(hostname);
}

bool is_p2p_stream_frame(std::span<const std::uint8_t> payload) {
  // The size test guards std::equal, which reads four bytes from payload.begin() without knowing
  // where the payload ends.
  return payload.size() >= kStreamMagic.size() &&
         std::equal(kStreamMagic.begin(), kStreamMagic.end(), payload.begin());
}

Result<std::vector<std::uint8_t>> build_p2p_stream_frame(std::uint8_t flags,
                                                         std::uint32_t sender_stream_id,
                                                         std::uint32_t receiver_stream_id,
                                                         std::uint32_t sequence,
                                                         std::span<const std::uint8_t> payload) {
  // Bounds the stream frame alone. Sent in a datagram it also needs room for that head and the
  // hostname, so encode_p2p_datagram may still refuse a frame built here.
  if (payload.size() > kMaxWirePayloadBytes - kP2pStreamHeadBytes) {
    return fail(payload_too_large_error());
  }
  std::vector<std::uint8_t> frame(kStreamMagic.begin(), kStreamMagic.end());
  frame.reserve(kP2pStreamHeadBytes + payload.size());
  frame.push_back(kP2pFrameVersion);
  frame.push_back(flags);
  put_le(frame, sender_stream_id, 4);
  put_le(frame, receiver_stream_id, 4);
  put_le(frame, sequence, 4);
  put_le(frame, payload.size(), 4);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

Result<P2pStreamFrame> decode_p2p_stream_frame(std::span<const std::uint8_t> frame) {
  if (frame.size() < kP2pStreamHeadBytes) return fail(CoreError::unpack("p2p stream frame short"));
  if (frame[4] != kP2pFrameVersion) return fail(CoreError::unpack("p2p stream frame version"));
  // Offset 18 follows the magic, version, flags and three 4-byte fields: 4 + 1 + 1 + 12.
  const std::uint64_t payload_len = get_le(frame, 18, 4);
  if (kP2pStreamHeadBytes + payload_len != frame.size()) {
    return fail(CoreError::unpack("p2p stream frame length"));
  }
  P2pStreamFrame decoded;
  decoded.flags = frame[5];
  decoded.sender_stream_id = get_le(frame, 6, 4);
  decoded.receiver_stream_id = get_le(frame, 10, 4);
  decoded.sequence = get_le(frame, 14, 4);
  decoded.payload = frame.subspan(kP2pStreamHeadBytes);
  return decoded;
}

P2pStreamFrameKind classify_p2p_stream_frame(std::uint8_t flags) {
  // Accept without open matches neither test below and falls through to the other bits: flags 18
  // (accept and data) give Data, and 2 alone gives Ignored.
  const std::uint8_t handshake = flags & (kP2pStreamOpen | kP2pStreamAccept);
  if (handshake == (kP2pStreamOpen | kP2pStreamAccept)) return P2pStreamFrameKind::Accept;
  if (handshake == kP2pStreamOpen) return P2pStreamFrameKind::Open;
  // The order of these tests sets the precedence: flags 28 (close, reset and data) give Reset, for
  // which receive_p2p_stream_frame erases the stream instead of delivering data.
  if (flags & kP2pStreamReset) return P2pStreamFrameKind::Reset;
  if (flags & kP2pStreamClose) return P2pStreamFrameKind::Close;
  if (flags & kP2pStreamData) return P2pStreamFrameKind::Data;
  return P2pStreamFrameKind::Ignored;
}

}  // namespace vrelmox
