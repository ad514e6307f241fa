#include "services/p2p_streams.hpp"

#include <functional>
#include <limits>
#include <utility>

#include "config/life_start.hpp"
#include "config/saturating.hpp"
#include "node/clock.hpp"
#include "services/p2p_ports.hpp"

namespace vrelmox {

namespace {

constexpr std::uint32_t kLastId = std::numeric_limits<std::uint32_t>::max();

std::uint32_t next_after(std::uint32_t value) {
  return value == kLastId ? 1 : value + 1;
}

bool from_peer(const P2pStream& stream, const P2pDatagramSource& source) {
  return stream.peer_address == source.address && stream.local_port == source.dst_port &&
         stream.peer_port == source.src_port && stream.peer_hostname &&
         *stream.peer_hostname == source.hostname;
}

// The stream a data, close or reset frame is for: by its receiver id when the sender knew it,
// else by the sender's own id. A receiver id that names no stream of the sender may name a stream
// of this node's previous life (each life numbers its streams apart): when an open the sender
// sent again has made the sender's stream anew here, the sender's own id finds it.
P2pStream* stream_of_frame(P2pTables& tables, const P2pStreamFrame& frame,
                           const P2pDatagramSource& source, std::uint32_t& local_id) {
  if (frame.receiver_stream_id != 0) {
    const auto found = tables.streams.find(frame.receiver_stream_id);
    if (found != tables.streams.end() && from_peer(found->second, source)) {
      local_id = found->first;
      return &found->second;
    }
  }
  const auto found = find_p2p_stream_by_peer(tables, frame.sender_stream_id, source);
  if (!found) return nullptr;
  local_id = *found;
  return &tables.streams.at(*found);
}

// An event about `stream` (its record's hostname, address and ports) for the callbacks of its
// local port.
void prepare_event(P2pStreamReceipt& receipt, const P2pTables& tables, const P2pStream& stream,
                   std::uint32_t local_id, const P2pStreamFrame& frame, StreamEventKind kind) {
  receipt.peer_hostname = stream.peer_hostname;
  P2pStreamEvent event;
  event.peer_hostname = *receipt.peer_hostname;
  event.payload = frame.payload;
  event.stream_id = local_id;
  event.peer_stream_id = frame.sender_stream_id;
  event.sequence = frame.sequence;
  event.peer_address = stream.peer_address;
  event.local_port = stream.local_port;
  event.peer_port = stream.peer_port;
  event.kind = kind;
  receipt.event = event;
  receipt.callbacks = callbacks_of(tables.bindings.stream_ports, stream.local_port);
}

void receive_open(P2pTables& tables, const P2pStreamFrame& frame, const P2pDatagramSource& source,
                  std::uint64_t now_ms, P2pStreamReceipt& receipt) {
  std::optional<std::uint32_t> local_id =
      find_p2p_stream_by_peer(tables, frame.sender_stream_id, source);
  if (local_id) {
    tables.streams.at(*local_id).heard_ms = now_ms;
  } else {
    auto allocated = allocate_p2p_stream_id(tables);
    if (!allocated) {
      // The table is full: the opener hears at once that its stream is refused.
      receipt.reply =
          build_p2p_stream_frame(kP2pStreamReset, 0, frame.sender_stream_id, 0, {}).value();
      return;
    }
    local_id = *allocated;
    P2pStream stream;
    stream.peer_hostname = make_shared_string(source.hostname);
    stream.peer_address = source.address;
    stream.peer_stream_id = frame.sender_stream_id;
    stream.local_port = source.dst_port;
    stream.peer_port = source.src_port;
    stream.accepted = true;
    stream.heard_ms = now_ms;
    const P2pStream& stored = tables.streams.emplace(*local_id, std::move(stream)).first->second;
    prepare_event(receipt, tables, stored, *local_id, frame, StreamEventKind::Accepted);
  }
  receipt.reply = build_p2p_stream_frame(kP2pStreamOpen | kP2pStreamAccept, *local_id,
                                         frame.sender_stream_id, 0, {})
                      .value();
}

// Whether a reset may answer, at `now_ms`, a data frame of the sender's stream `peer_stream_id`
// that names a stream this node does not have; when it may, the answer is recorded.
bool take_reset_answer(P2pTables& tables, std::string_view hostname, std::uint32_t peer_stream_id,
                       std::uint64_t now_ms) {
  std::erase_if(tables.reset_answers, [&](P2pResetAnswer& answer) {
    return timer_age_ms(now_ms, answer.sent_ms) >= kP2pResetAnswerIntervalMs;
  });
  const std::size_t hostname_hash = std::hash<std::string_view>{}(hostname);
  for (const P2pResetAnswer& answer : tables.reset_answers) {
    if (answer.peer_stream_id == peer_stream_id && answer.peer_hostname_hash == hostname_hash) {
      return false;
    }
  }
  if (tables.reset_answers.size() >= kP2pResetAnswerLimit) return false;
  tables.reset_answers.push_back(P2pResetAnswer{hostname_hash, peer_stream_id, now_ms});
  return true;
}

}  // namespace

std::uint32_t first_p2p_stream_id() {
  const std::uint32_t id = draw_life_start();
  return id == 0 ? 1 : id;
}

Result<std::uint32_t> allocate_p2p_stream_id(P2pTables& tables) {
  if (tables.streams.size() >= tables.stream_limit) {
    return fail(CoreError::io("p2p stream id exhausted"));
  }
  // Fewer streams than ids are in use, so a free id comes within size() + 1 candidates.
  for (;;) {
    const std::uint32_t candidate = tables.stream_id_counter == 0 ? 1 : tables.stream_id_counter;
    tables.stream_id_counter = next_after(tables.stream_id_counter);
    if (!tables.streams.contains(candidate)) return candidate;
  }
}

std::optional<std::uint32_t> find_p2p_stream_by_peer(const P2pTables& tables,
                                                     std::uint32_t peer_stream_id,
                                                     const P2pDatagramSource& source) {
  for (const auto& [id, stream] : tables.streams) {
    if (stream.peer_stream_id == peer_stream_id && from_peer(stream, source)) return id;
  }
  return std::nullopt;
}

Result<std::uint32_t> store_opening_p2p_stream(P2pTables& tables, SharedString peer_hostname,
                                               std::uint32_t peer_address, std::uint16_t local_port,
                                               std::uint16_t peer_port, std::uint64_t now_ms) {
  auto id = allocate_p2p_stream_id(tables);
  if (!id) return id;
  P2pStream stream;
  stream.peer_hostname = std::move(peer_hostname);
  stream.peer_address = peer_address;
  stream.local_port = local_port;
  stream.peer_port = peer_port;
  stream.heard_ms = now_ms;
  tables.streams.emplace(*id, std::move(stream));
  return id;
}

Result<P2pStreamSend> take_p2p_stream_sequence(P2pTables& tables, std::uint32_t stream_id) {
  const auto found = tables.streams.find(stream_id);
  if (found == tables.streams.end()) return fail(CoreError::bad_arg());
  P2pStream& stream = found->second;
  P2pStreamSend send;
  send.peer_hostname = stream.peer_hostname;
  send.peer_stream_id = stream.peer_stream_id;
  send.sequence = stream.next_sequence;
  send.local_port = stream.local_port;
  send.peer_port = stream.peer_port;
  stream.next_sequence = next_after(stream.next_sequence);
  return send;
}

P2pStreamReceipt receive_p2p_stream_frame(P2pTables& tables, const P2pStreamFrame& frame,
                                          const P2pDatagramSource& source, std::uint64_t now_ms) {
  P2pStreamReceipt receipt;
  switch (classify_p2p_stream_frame(frame.flags)) {
    case P2pStreamFrameKind::Accept: {
      const auto found = tables.streams.find(frame.receiver_stream_id);
      if (found == tables.streams.end() || !from_peer(found->second, source)) break;
      P2pStream& stream = found->second;
      stream.peer_stream_id = frame.sender_stream_id;
      stream.accepted = true;
      stream.heard_ms = now_ms;
      prepare_event(receipt, tables, stream, found->first, frame, StreamEventKind::Connected);
      break;
    }
    case P2pStreamFrameKind::Open:
      receive_open(tables, frame, source, now_ms, receipt);
      break;
    case P2pStreamFrameKind::Data:
    case P2pStreamFrameKind::Close:
    case P2pStreamFrameKind::Reset: {
      std::uint32_t local_id = 0;
      P2pStream* stream = stream_of_frame(tables, frame, source, local_id);
      if (!stream) {
        // Data for a stream the sender knew accepted here (it names this end's id) that this
        // node has not (any more): the sender hears that its stream is gone. A data frame
        // without this end's id may have overtaken the open that makes its stream, and a close
        // or reset ends the sender's stream anyway: those are not answered, so two nodes never
        // answer each other's resets.
        const bool data = classify_p2p_stream_frame(frame.flags) == P2pStreamFrameKind::Data;
        if (data && frame.receiver_stream_id != 0 &&
            take_reset_answer(tables, source.hostname, frame.sender_stream_id, now_ms)) {
          receipt.reply =
              build_p2p_stream_frame(kP2pStreamReset, 0, frame.sender_stream_id, 0, {}).value();
        }
        // No data frame is taken without its stream, whatever id it names: the reset answer may
        // be lost, and an open the sender sends again (a restarted receiver's new life never
        // acknowledged it) may still make the stream here. Its sender sends it again until it
        // is delivered or counts it given up.
        receipt.without_stream = data;
        break;
      }
      stream->heard_ms = now_ms;
      const P2pStreamFrameKind kind = classify_p2p_stream_frame(frame.flags);
      const StreamEventKind event = kind == P2pStreamFrameKind::Data    ? StreamEventKind::Data
                                    : kind == P2pStreamFrameKind::Close ? StreamEventKind::Closed
                                                                        : StreamEventKind::Reset;
      prepare_event(receipt, tables, *stream, local_id, frame, event);
      if (event != StreamEventKind::Data) tables.streams.erase(local_id);
      break;
    }
    case P2pStreamFrameKind::Ignored:
      break;
  }
  return receipt;
}

bool p2p_stream_release_due(P2pTables& tables, std::uint64_t now_ms) {
  // A next check further off than one interval was scheduled by a clock that has since stepped
  // back: it is due now rather than when the clock catches up.
  if (now_ms < tables.next_release_check_ms &&
      tables.next_release_check_ms - now_ms <= kP2pStreamReleaseCheckMs) {
    return false;
  }
  tables.next_release_check_ms = saturating_add(now_ms, kP2pStreamReleaseCheckMs);
  return true;
}

std::vector<P2pStreamReceipt> release_silent_p2p_streams(
    P2pTables& tables, const std::function<bool(std::string_view)>& peer_heard,
    std::uint64_t now_ms) {
  std::vector<P2pStreamReceipt> released;
  for (auto it = tables.streams.begin(); it != tables.streams.end();) {
    P2pStream& stream = it->second;
    const bool silent = timer_age_ms(now_ms, stream.heard_ms) > kP2pStreamSilenceMs &&
                        (!stream.accepted ||
                         !peer_heard(stream.peer_hostname ? std::string_view(*stream.peer_hostname)
                                                          : std::string_view()));
    if (!silent) {
      ++it;
      continue;
    }
    // The event a reset frame from the peer would have given.
    P2pStreamFrame reset;
    reset.flags = kP2pStreamReset;
    reset.sender_stream_id = stream.peer_stream_id;
    reset.receiver_stream_id = it->first;
    P2pStreamReceipt& receipt = released.emplace_back();
    prepare_event(receipt, tables, stream, it->first, reset, StreamEventKind::Reset);
    it = tables.streams.erase(it);
  }
  return released;
}

std::string_view p2p_stream_event_name(StreamEventKind kind) {
  switch (kind) {
    case StreamEventKind::Accepted:
      return "Accepted";
    case StreamEventKind::Connected:
      return "Connected";
    case StreamEventKind::Data:
      return "Data";
    case StreamEventKind::Closed:
      return "Closed";
    case StreamEventKind::Reset:
      return "Reset";
  }
  return "Data";
}

}  // namespace vrelmox
