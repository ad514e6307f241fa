#include "link/side_transport.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "config/life_start.hpp"
#include "config/saturating.hpp"
#include "link/e2e_ack.hpp"
#include "link/side_frame.hpp"
#include "queue/held_ids.hpp"
#include "stats/counters.hpp"
#include "wire_format/leb128.hpp"

namespace vrelmox {

std::optional<SideTransportProfile> parse_side_transport_profile(std::string_view name) {
  if (name == "canonical") return SideTransportProfile::Canonical;
  if (name == "template") return SideTransportProfile::Template;
  if (name == "ipv6_like") return SideTransportProfile::Ipv6Like;
  if (name == "ipv4_like") return SideTransportProfile::Ipv4Like;
  return std::nullopt;
}

const char* side_transport_profile_name(SideTransportProfile profile) {
  switch (profile) {
    case SideTransportProfile::Canonical:
      return "canonical";
    case SideTransportProfile::Template:
      return "template";
    case SideTransportProfile::Ipv6Like:
      return "ipv6_like";
    case SideTransportProfile::Ipv4Like:
      return "ipv4_like";
  }
  return "canonical";
}

SideTransportConfig SideTransportConfig::plain() {
  return SideTransportConfig{};
}

SideTransportConfig SideTransportConfig::small_packets(std::uint64_t max_frame_bytes) {
  SideTransportConfig config;
  config.max_frame_bytes = max_frame_bytes;
  config.header_template_enabled = true;
  return config;
}

SideTransportConfig SideTransportConfig::for_profile(SideTransportProfile profile,
                                                     std::uint64_t max_frame_bytes,
                                                     std::uint64_t compact_header_target_bytes,
                                                     std::uint64_t max_side_transport_templates) {
  SideTransportConfig config;
  config.max_frame_bytes = max_frame_bytes;
  config.max_side_transport_templates = max_side_transport_templates;
  config.side_transport_profile = profile;
  config.header_template_enabled = profile != SideTransportProfile::Canonical;
  switch (profile) {
    case SideTransportProfile::Canonical:
    case SideTransportProfile::Template:
      config.compact_header_target_bytes = 0;
      break;
    case SideTransportProfile::Ipv6Like:
      config.compact_header_target_bytes = compact_header_target_bytes == 0
                                               ? kIpv6LikeCompactTargetBytes
                                               : compact_header_target_bytes;
      break;
    case SideTransportProfile::Ipv4Like:
      config.compact_header_target_bytes = compact_header_target_bytes == 0
                                               ? kIpv4LikeCompactTargetBytes
                                               : compact_header_target_bytes;
      config.timestamp_omission_enabled = true;
      break;
  }
  return config;
}

std::shared_ptr<const SideTransportConfig> share_transport_config(SideTransportConfig settings) {
  static const SideTransportConfig plain_settings = SideTransportConfig::plain();
  if (settings == plain_settings) {
    return std::shared_ptr<const SideTransportConfig>(std::shared_ptr<void>(), &plain_settings);
  }
  return std::make_shared<const SideTransportConfig>(std::move(settings));
}

// ---- receive ------------------------------------------------------------------------------------

bool teaches_next_peer_life(const SideTransportState& state, std::uint32_t id,
                            const SideTemplate& tmpl) {
  if (auto stored = state.rx_templates.find(id);
      stored != state.rx_templates.end() && !stored->second.same_parts(tmpl)) {
    return true;
  }
  for (auto it = state.rx_template_order.lower_bound({tmpl.signature, 0});
       it != state.rx_template_order.end() && it->first == tmpl.signature; ++it) {
    if (it->second > id && state.rx_templates.at(it->second).same_parts(tmpl)) return true;
  }
  return false;
}

bool store_rx_template(SideTransportState& state, std::uint32_t id, SideTemplate tmpl,
                       std::uint64_t limit, std::uint64_t timestamp_ms) {
  if (limit == 0) return false;
  // A Full frame of the sender's next life: every template of its previous life goes, so that
  // a Compact frame of the new life is never read with one of them (it waits for its own Full
  // frame instead). The new life also lost every template this side taught it (`peer_lives`).
  if (teaches_next_peer_life(state, id, tmpl)) {
    ++state.peer_lives;
    state.rx_templates.clear();
    state.rx_template_order.clear();
    state.rx_timestamp_contexts.clear();
  }
  auto drop = [&](std::uint32_t stored_id) {
    auto it = state.rx_templates.find(stored_id);
    state.rx_template_order.erase({it->second.signature, stored_id});
    state.rx_timestamp_contexts.erase(stored_id);
    state.rx_templates.erase(it);
  };
  // Earlier Full frames of the same stream taught the same parts under other (lower) ids.
  for (auto it = state.rx_template_order.lower_bound({tmpl.signature, 0});
       it != state.rx_template_order.end() && it->first == tmpl.signature;) {
    const std::uint32_t stored_id = (it++)->second;
    if (state.rx_templates.at(stored_id).same_parts(tmpl)) drop(stored_id);
  }
  bool evicted = false;
  while (state.rx_templates.size() >= limit) {
    drop(state.rx_template_order.begin()->second);
    evicted = true;
  }
  state.rx_template_order.emplace(tmpl.signature, id);
  state.rx_templates.emplace(id, std::move(tmpl));
  state.rx_timestamp_contexts[id] = timestamp_ms;
  return evicted;
}

std::optional<SideTemplate> find_side_template(const std::map<std::uint32_t, SideTemplate>& rx,
                                               std::uint32_t id) {
  auto it = rx.find(id);
  if (it == rx.end()) return std::nullopt;
  return it->second;
}

void note_peer_heard(SideTransportStates& states, std::uint64_t side) {
  const auto state = states.find(side);
  if (state == states.end() || state->second.peer_heard) return;
  state->second.peer_heard = true;
  ++state->second.peer_lives;
}

void release_reassembly(const SideTransportState& state, std::uint64_t& bytes,
                        std::uint64_t& items) {
  bytes = saturating_sub(bytes, saturating_add(state.chunk_bytes, state.held_compact_bytes));
  items = saturating_sub<std::uint64_t>(items,
                                        state.chunk_assemblies.size() + state.held_compacts.size());
}

bool side_frame_needs_clock(std::span<const std::uint8_t> bytes) {
  const std::optional<std::uint8_t> kind = side_frame_kind_byte(bytes);
  return kind == static_cast<std::uint8_t>(SideFrameKind::Chunk) ||
         kind == static_cast<std::uint8_t>(SideFrameKind::Compact);
}

namespace {

using ReadResult = Result<DecodedFrame>;

ReadResult packet_read(SharedBytes packet) {
  DecodedFrame out;
  out.packet = std::move(packet);
  return out;
}

ReadResult nothing_read() {
  return DecodedFrame{};
}

std::span<const std::uint8_t> view(const SharedBytes& bytes) {
  return {bytes->data(), bytes->size()};
}

SideTransportState* find_state(SideTransportStates& states, std::uint64_t side) {
  auto it = states.find(side);
  return it == states.end() ? nullptr : &it->second;
}

void add(std::uint64_t& counter, std::uint64_t amount) {
  counter = saturating_add(counter, amount);
}

// The node's totals of what the reader holds, as it takes bytes in and lets them go.
void account_held(const ReassemblyAccount& account, std::uint64_t bytes, std::uint64_t items) {
  if (!account.bytes) return;
  *account.bytes = saturating_add(*account.bytes, bytes);
  *account.items = saturating_add(*account.items, items);
}
void account_released(const ReassemblyAccount& account, std::uint64_t bytes, std::uint64_t items) {
  if (!account.bytes) return;
  *account.bytes = saturating_sub(*account.bytes, bytes);
  *account.items = saturating_sub(*account.items, items);
}
Status admit_held(const ReassemblyAccount& account, std::uint64_t cost) {
  return account.admit ? account.admit(account.budget, cost) : Status{};
}

void count_dropped_compact(NodeCounters& counters, std::uint64_t side) {
  add(counters.sides[side].side_transport_unknown_template_drops, 1);
}

// The oldest waiting Compact frame gives way (to a newer one, to other work, or to its age).
void drop_held_compact(SideTransportState& state, NodeCounters& counters, std::uint64_t side,
                       const ReassemblyAccount& account) {
  const std::uint64_t cost = state.held_compacts.front().cost;
  state.held_compact_bytes -= cost;
  state.held_compacts.pop_front();
  account_released(account, cost, 1);
  count_dropped_compact(counters, side);
}

// A Compact frame (absolute timestamp) of a template the side has not learnt yet waits for it;
// the oldest waiting frames give way to it.
void hold_compact(SideTransportState& state, NodeCounters& counters, std::uint64_t side,
                  std::uint32_t template_id, std::span<const std::uint8_t> body,
                  std::uint64_t now_ms, const ReassemblyAccount& account) {
  const std::uint64_t cost = body.size() + kHeldCompactOverheadBytes;
  if (cost > kMaxHeldCompactBytes) return count_dropped_compact(counters, side);
  while (state.held_compacts.size() >= kMaxHeldCompactFrames ||
         state.held_compact_bytes + cost > kMaxHeldCompactBytes) {
    drop_held_compact(state, counters, side, account);
  }
  // No room in the shared budget: the frame does not wait.
  if (!admit_held(account, cost)) return count_dropped_compact(counters, side);
  state.held_compacts.push_back(
      HeldCompact{template_id, make_shared_bytes(body.data(), body.size()), cost, now_ms});
  state.held_compact_bytes += cost;
  account_held(account, cost, 1);
}

// The peer's side started over (its node restarted, numbering its templates from 1 again): what
// this side holds of the peer's earlier lives goes. Its templates (but `keep`, one the present
// life just taught), so that no frame of the new life is read with one of them, and the Compact
// frames that waited for a template (each counted as dropped), so that none of the old life is
// rebuilt with a template the new life teaches under the same id. The new life also lost every
// template this side taught it (`peer_lives`).
void forget_peer_life(SideTransportState& state, NodeCounters& counters, std::uint64_t side,
                      const ReassemblyAccount& account,
                      std::optional<std::uint32_t> keep = std::nullopt) {
  ++state.peer_lives;
  while (!state.held_compacts.empty()) drop_held_compact(state, counters, side, account);
  std::optional<SideTemplate> kept;
  std::optional<std::uint64_t> kept_context;
  if (keep) {
    if (auto it = state.rx_templates.find(*keep); it != state.rx_templates.end()) {
      kept = std::move(it->second);
    }
    if (auto it = state.rx_timestamp_contexts.find(*keep);
        it != state.rx_timestamp_contexts.end()) {
      kept_context = it->second;
    }
  }
  state.rx_templates.clear();
  state.rx_template_order.clear();
  state.rx_timestamp_contexts.clear();
  if (kept) {
    state.rx_template_order.emplace(kept->signature, *keep);
    state.rx_templates.emplace(*keep, std::move(*kept));
    if (kept_context) state.rx_timestamp_contexts.emplace(*keep, *kept_context);
  }
}

// The packets of the frames that waited for the template `id`, which a Full frame just taught,
// in the order they came in. A frame the template does not rebuild was sent in an earlier life of
// the peer's side than the template (an id keeps its parts for a whole life): what the side holds
// of that life goes (forget_peer_life), the waiting frames with it, each counted as dropped.
std::vector<SharedBytes> release_held_compacts(SideTransportState& state, NodeCounters& counters,
                                               std::uint64_t side, std::uint32_t id,
                                               const ReassemblyAccount& account) {
  std::vector<SharedBytes> released;
  if (state.held_compacts.empty()) return released;
  const SideTemplate& tmpl = state.rx_templates.at(id);
  std::vector<ExpandedPacket> rebuilt;
  bool misread = false;
  std::erase_if(state.held_compacts, [&](const HeldCompact& held) {
    if (misread || held.template_id != id) return false;
    const std::span<const std::uint8_t> body = view(held.body);
    auto fields = read_side_template_id(body.subspan(1));
    auto expanded = fields ? expand_compact_frame(tmpl, body[0], fields->second,
                                                  CompactTimestampMode::Absolute, std::nullopt)
                           : Result<ExpandedPacket>(fail(fields.error()));
    if (!expanded) {
      misread = true;
      return false;
    }
    state.held_compact_bytes -= held.cost;
    account_released(account, held.cost, 1);
    if (held.stale && tracked_end_to_end(PacketForm(expanded->packet))) {
      count_late_copy_dropped(counters);  // its receivers may no longer remember it
    } else {
      rebuilt.push_back(std::move(*expanded));
    }
    return true;
  });
  if (misread) {
    // Neither the frame that did not rebuild nor those rebuilt before it are of the template's
    // life for certain: all are dropped.
    add(counters.sides[side].side_transport_unknown_template_drops, rebuilt.size());
    forget_peer_life(state, counters, side, account, id);
    return released;
  }
  for (ExpandedPacket& packet : rebuilt) released.push_back(std::move(packet.packet));
  return released;
}

// Full frame: the packet inside, whose template the side learns when it splits, and the packets
// of the Compact frames that were waiting for that template. A peer never gives one id to two
// templates in one life of its side: an id taught again with other parts shows that its side
// started over, and lost the templates this side taught it.
ReadResult read_full_frame(SideTransportStates& states, NodeCounters& counters, std::uint64_t side,
                           std::span<const std::uint8_t> body, const SideReadRules& rules) {
  auto id = read_side_template_id(body);
  if (!id) return fail(id.error());
  DecodedFrame out;
  out.packet = make_shared_bytes(id->second.data(), id->second.size());
  SideTransportState* state = find_state(states, side);
  if (state && rules.template_limit > 0) {
    // A packet that does not split teaches nothing; the packet decoder judges it.
    if (auto split = decode_template_header(view(*out.packet))) {
      SideTemplate taught = make_side_template(*split);
      if (teaches_next_peer_life(*state, id->first, taught)) {
        forget_peer_life(*state, counters, side, rules.account);
      }
      if (store_rx_template(*state, id->first, std::move(taught), rules.template_limit,
                            split->timestamp)) {
        add(counters.sides[side].side_transport_template_evictions, 1);
      }
      out.released = release_held_compacts(*state, counters, side, id->first, rules.account);
    }
  }
  return out;
}

ReadResult read_compact_frame(SideTransportStates& states, NodeCounters& counters,
                              std::uint64_t side, SideFrameKind kind,
                              std::span<const std::uint8_t> body, const SideReadRules& rules) {
  if (body.empty()) return fail(CoreError::unpack("short side compact frame"));
  const std::uint8_t flags = body[0];
  auto id = read_side_template_id(body.subspan(1));
  if (!id) return fail(id.error());
  SideTransportState* state = find_state(states, side);
  const SideTemplate* tmpl = nullptr;
  if (state) {
    if (auto it = state->rx_templates.find(id->first); it != state->rx_templates.end()) {
      tmpl = &it->second;
    }
  }
  if (!tmpl) {
    // An absolute timestamp reads the same once the template comes: the frame waits for it.
    if (kind == SideFrameKind::Compact && state && rules.template_limit > 0) {
      expire_partial_frames(*state, counters, side, rules.now_ms, rules.account);
      hold_compact(*state, counters, side, id->first, body, rules.now_ms, rules.account);
      return nothing_read();
    }
    if (rules.refuse_unknown_template) {
      return fail(CoreError::unpack("unknown side compact template"));
    }
    count_dropped_compact(counters, side);
    return nothing_read();
  }
  CompactTimestampMode mode = CompactTimestampMode::Absolute;
  std::optional<std::uint64_t> context;
  if (kind != SideFrameKind::Compact) {
    mode = kind == SideFrameKind::CompactDelta ? CompactTimestampMode::Delta
                                               : CompactTimestampMode::Omitted;
    if (auto it = state->rx_timestamp_contexts.find(id->first);
        it != state->rx_timestamp_contexts.end()) {
      context = it->second;
    }
  }
  auto expanded = expand_compact_frame(*tmpl, flags, id->second, mode, context);
  if (!expanded) {
    // The peer's writer rebuilds every Compact frame with the template it taught under the id in
    // its present life; one that does not rebuild with the template held under its id was
    // written against another: the peer's side started over and the template is an earlier
    // life's. Read with it, a frame whose flags happened to match would become a packet of
    // another stream: what the side holds of the old life goes, and the frame, whose template
    // is unknown now, is dropped and counted (it may be of a life older still, so it does not
    // wait for the next Full frame of its id).
    forget_peer_life(*state, counters, side, rules.account);
    count_dropped_compact(counters, side);
    return nothing_read();
  }
  state->rx_timestamp_contexts[id->first] = expanded->timestamp;
  return packet_read(std::move(expanded->packet));
}

void drop_assembly(SideTransportState& state, std::map<std::uint32_t, ChunkAssembly>::iterator it,
                   const ReassemblyAccount& account) {
  state.chunk_bytes -= it->second.bytes;
  account_released(account, it->second.bytes, 1);
  state.chunk_assemblies.erase(it);
}

// The transfer whose latest piece came in longest ago (the earliest started among equals), other
// than `keep`.
void drop_oldest_assembly(SideTransportState& state, std::optional<std::uint32_t> keep,
                          const ReassemblyAccount& account) {
  auto oldest = state.chunk_assemblies.end();
  for (auto it = state.chunk_assemblies.begin(); it != state.chunk_assemblies.end(); ++it) {
    if (keep && it->first == *keep) continue;
    if (oldest == state.chunk_assemblies.end() ||
        std::pair(it->second.last_piece_ms, it->second.started) <
            std::pair(oldest->second.last_piece_ms, oldest->second.started)) {
      oldest = it;
    }
  }
  if (oldest != state.chunk_assemblies.end()) drop_assembly(state, oldest, account);
}

// Chunk frame: stored with its transfer; the transfer's bytes once its last piece is in.
Result<std::optional<SharedBytes>> take_chunk(SideTransportStates& states, NodeCounters& counters,
                                              std::uint64_t side,
                                              std::span<const std::uint8_t> body,
                                              std::uint64_t now_ms,
                                              const ReassemblyAccount& account) {
  using Piece = std::optional<SharedBytes>;
  auto chunk = parse_side_chunk(body);
  if (!chunk) return fail(chunk.error());
  if (chunk->count == 0) return fail(CoreError::unpack("side chunk count zero"));
  if (chunk->index >= chunk->count) return fail(CoreError::unpack("side chunk index out of range"));
  SideTransportState* state = find_state(states, side);
  if (!state) return fail(CoreError::bad_arg());

  expire_partial_frames(*state, counters, side, now_ms, account);
  auto it = state->chunk_assemblies.find(chunk->transfer_id);
  if (it == state->chunk_assemblies.end()) {
    while (state->chunk_assemblies.size() >= kMaxChunkAssembliesPerSide) {
      drop_oldest_assembly(*state, std::nullopt, account);
    }
    ChunkAssembly fresh;
    fresh.total = chunk->count;
    fresh.last_piece_ms = now_ms;
    fresh.started = ++state->chunk_assemblies_started;
    it = state->chunk_assemblies.emplace(chunk->transfer_id, std::move(fresh)).first;
    account_held(account, 0, 1);
  } else if (it->second.total != chunk->count) {
    drop_assembly(*state, it, account);
    return fail(CoreError::unpack("side chunk total mismatch"));
  }
  ChunkAssembly& assembly = it->second;
  if (assembly.pieces.contains(chunk->index)) return Piece();  // a repeat

  const std::uint64_t cost = chunk->data.size() + kChunkPieceOverheadBytes;
  if (assembly.bytes + cost > kMaxChunkBytesPerSide) {
    drop_assembly(*state, it, account);
    return fail(CoreError::unpack("side chunk transfer too large"));
  }
  while (state->chunk_bytes + cost > kMaxChunkBytesPerSide) {
    drop_oldest_assembly(*state, chunk->transfer_id, account);
  }
  // What the node's shared budget has no room for cannot complete: the transfer goes.
  if (Status admitted = admit_held(account, cost); !admitted) {
    drop_assembly(*state, it, account);
    return fail(admitted.error());
  }
  assembly.pieces.emplace(chunk->index, make_shared_bytes(chunk->data.data(), chunk->data.size()));
  assembly.bytes += cost;
  assembly.last_piece_ms = now_ms;
  state->chunk_bytes += cost;
  account_held(account, cost, 0);
  if (assembly.pieces.size() < assembly.total) return Piece();

  // Every index is below the count, so a full set has no gap.
  std::vector<std::uint8_t> whole;
  whole.reserve(assembly.bytes - assembly.pieces.size() * kChunkPieceOverheadBytes);
  for (const auto& [index, piece] : assembly.pieces) {
    whole.insert(whole.end(), piece->begin(), piece->end());
  }
  drop_assembly(*state, it, account);
  return Piece(make_shared_bytes(std::move(whole)));
}

}  // namespace

void note_peer_started_over(SideTransportStates& states, NodeCounters& counters,
                            std::uint64_t side, const ReassemblyAccount& account) {
  if (SideTransportState* state = find_state(states, side)) {
    forget_peer_life(*state, counters, side, account);
  }
}

Result<DecodedFrame> decode_side_frame(SideTransportStates& states, NodeCounters& counters,
                                       std::uint64_t side, std::span<const std::uint8_t> bytes,
                                       const SideReadRules& rules) {
  SharedBytes completed;  // a finished chunk set, read again as a frame
  std::span<const std::uint8_t> current = bytes;
  for (std::size_t level = 0;; ++level) {
    auto frame = parse_side_frame(current);
    if (!frame) return fail(frame.error());
    if (level == 0) note_peer_heard(states, side);
    if (!*frame) {
      if (completed) return packet_read(std::move(completed));
      return packet_read(make_shared_bytes(current.data(), current.size()));
    }
    switch ((*frame)->kind) {
      case SideFrameKind::Full:
        return read_full_frame(states, counters, side, (*frame)->body, rules);
      case SideFrameKind::Compact:
      case SideFrameKind::CompactDelta:
      case SideFrameKind::CompactOmittedTimestamp:
        return read_compact_frame(states, counters, side, (*frame)->kind, (*frame)->body, rules);
      case SideFrameKind::Chunk:
        break;
    }
    if (level >= kMaxChunkNesting) return fail(CoreError::unpack("side chunk nesting too deep"));
    auto whole = take_chunk(states, counters, side, (*frame)->body, rules.now_ms, rules.account);
    if (!whole) return fail(whole.error());
    if (!*whole) return nothing_read();
    completed = std::move(**whole);
    current = view(completed);
  }
}

namespace {

// Whether a frame stamped `stamp` waited longer than the bound at `now_ms`; a stamp later than
// `now_ms` (the clock went back) becomes `now_ms`, from where the frame waits again.
bool waited_too_long(std::uint64_t& stamp, std::uint64_t now_ms) {
  if (stamp > now_ms) stamp = now_ms;
  return now_ms - stamp > kPartialFrameMaxIdleMs;
}

}  // namespace

void expire_partial_frames(SideTransportState& state, NodeCounters& counters, std::uint64_t side,
                           std::uint64_t now_ms, const ReassemblyAccount& account, bool covered) {
  for (auto it = state.chunk_assemblies.begin(); it != state.chunk_assemblies.end();) {
    const auto idle = it++;
    if (waited_too_long(idle->second.last_piece_ms, now_ms)) drop_assembly(state, idle, account);
  }
  std::erase_if(state.held_compacts, [&](HeldCompact& held) {
    if (!waited_too_long(held.held_ms, now_ms)) {
      held.stale = held.stale || (covered && now_ms - held.held_ms >= e2e_copy_hold_ms());
      return false;
    }
    state.held_compact_bytes -= held.cost;
    account_released(account, held.cost, 1);
    count_dropped_compact(counters, side);
    return true;
  });
}

bool drop_oldest_partial_frame(SideTransportStates& states, NodeCounters& counters,
                               const ReassemblyAccount& account) {
  // The side and the kind of the oldest: its stamp, then the earlier side.
  SideTransportState* oldest = nullptr;
  std::uint64_t oldest_side = 0;
  std::uint64_t oldest_ms = 0;
  bool compact = false;
  auto consider = [&](SideTransportState& state, std::uint64_t side, std::uint64_t ms,
                      bool is_compact) {
    if (oldest && ms >= oldest_ms) return;
    oldest = &state;
    oldest_side = side;
    oldest_ms = ms;
    compact = is_compact;
  };
  for (auto& [side, state] : states) {
    if (!state.held_compacts.empty()) {
      consider(state, side, state.held_compacts.front().held_ms, true);
    }
    for (const auto& [id, assembly] : state.chunk_assemblies) {
      consider(state, side, assembly.last_piece_ms, false);
    }
  }
  if (!oldest) return false;
  if (compact) {
    drop_held_compact(*oldest, counters, oldest_side, account);
  } else {
    drop_oldest_assembly(*oldest, std::nullopt, account);
  }
  return true;
}

// ---- send ---------------------------------------------------------------------------------------

std::uint32_t first_transfer_id() {
  return draw_life_start();
}

namespace {

// The next id after `last`, skipping 0.
std::uint32_t next_id(std::uint32_t& last) {
  last = last == std::numeric_limits<std::uint32_t>::max() ? 1 : last + 1;
  return last;
}

SharedBytes full_frame(std::uint32_t template_id, std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> frame =
      begin_side_frame(SideFrameKind::Full, uleb128_len(template_id) + packet.size());
  write_uleb128(template_id, frame);
  frame.insert(frame.end(), packet.begin(), packet.end());
  return finish_side_frame(std::move(frame));
}

void count_written(SideCounters& c, const TemplateHeader& split,
                   std::optional<SideFrameKind> compact, std::uint64_t raw, std::uint64_t wire,
                   std::uint64_t chunks, std::uint64_t compact_target) {
  if (!compact) {
    add(c.side_transport_full_frames, 1);
  } else {
    add(c.side_transport_compact_frames, 1);
    if (*compact == SideFrameKind::CompactDelta) add(c.side_transport_compact_delta_frames, 1);
    if (*compact == SideFrameKind::CompactOmittedTimestamp) {
      add(c.side_transport_compact_omitted_timestamp_frames, 1);
    }
    const std::uint64_t overhead = saturating_sub<std::uint64_t>(wire, split.payload.size());
    if (compact_target > 0 && overhead > compact_target) {
      add(c.side_transport_compact_target_misses, 1);
    }
    c.side_transport_min_compact_overhead_bytes =
        std::min(c.side_transport_min_compact_overhead_bytes.value_or(overhead), overhead);
    c.side_transport_max_compact_overhead_bytes =
        std::max(c.side_transport_max_compact_overhead_bytes.value_or(overhead), overhead);
  }
  add(c.side_transport_chunk_frames, chunks);
  add(c.side_transport_raw_bytes, raw);
  add(c.side_transport_wire_bytes, wire);
  if (wire < raw) add(c.side_transport_bytes_saved, raw - wire);
}

void forget_tx_template(SideTransportState& state, std::uint32_t id) {
  state.tx_timestamp_contexts.erase(id);
  state.tx_refresh_counters.erase(id);
  state.tx_full_timestamps.erase(id);
  state.tx_full_lives.erase(id);
}

// True when a packet stamped `timestamp_ms` of the template `id` may go as a Compact frame at
// `now_ms`: the side is past its first moments (kNewSideFullOnlyMs), the template's last Full
// frame went to the peer as the side knows it now, fewer than kCompactFramesPerRefresh were sent
// since, and it is stamped at most kTemplateRefreshMaxMs after it (a stamp before it, from a host
// clock that went back, is no reason for a refresh).
bool compact_allowed(SideTransportState& state, std::uint32_t id, std::uint64_t timestamp_ms,
                     std::uint64_t now_ms) {
  // A clock set back before the side's creation starts its first moments again from there.
  if (now_ms < state.created_ms) state.created_ms = now_ms;
  if (now_ms - state.created_ms < kNewSideFullOnlyMs) return false;
  const auto lives = state.tx_full_lives.find(id);
  if (lives == state.tx_full_lives.end() || lives->second != state.peer_lives) return false;
  if (state.tx_refresh_counters[id] >= kCompactFramesPerRefresh) return false;
  const auto full = state.tx_full_timestamps.find(id);
  return full == state.tx_full_timestamps.end() || timestamp_ms <= full->second ||
         timestamp_ms - full->second <= kTemplateRefreshMaxMs;
}

}  // namespace

Result<WrittenFrames> encode_side_frames(SideTransportStates& states, NodeCounters& counters,
                                         std::uint64_t side, const SideTransportConfig& settings,
                                         const SharedBytes& packet, std::uint64_t now_ms,
                                         bool force_full) {
  if (!side_frames_packets(settings)) return WrittenFrames{SideFrames{packet}, {}};
  const std::span<const std::uint8_t> bytes = view(packet);
  auto split = decode_template_header(bytes);
  if (!split) return fail(split.error());
  SideTransportState* state = find_state(states, side);
  if (!state) return fail(CoreError::bad_arg());

  FrameCommit commit;
  commit.generation = state->generation;
  commit.signature = split->signature;
  commit.timestamp_ms = split->timestamp;
  commit.template_limit = settings.max_side_transport_templates;
  commit.peer_lives = state->peer_lives;
  // Packets that a Compact frame would not rebuild byte for byte always travel whole.
  const bool templated = split->canonical && settings.max_side_transport_templates > 0;
  auto known =
      templated ? state->tx_template_ids.find(split->signature) : state->tx_template_ids.end();
  std::optional<SideFrameKind> compact;
  SharedBytes frame;
  const bool known_template = known != state->tx_template_ids.end();
  if (!force_full && known_template && compact_allowed(*state, known->second, split->timestamp, now_ms)) {
    // The timestamp travels whole: the peer reads it the same whatever came before it.
    frame = write_compact_frame(*split, known->second,
                                CompactTimestamp{CompactTimestampMode::Absolute, split->timestamp});
    compact = SideFrameKind::Compact;
    commit.kind = FrameCommit::Kind::Compact;
    commit.template_id = known->second;
  } else {
    // A refresh (or a retransmission) announces the stream's template again under its id; a new
    // template takes a new one.
    commit.template_id = known_template ? known->second : next_id(state->last_template_id);
    commit.kind = templated ? FrameCommit::Kind::Full : FrameCommit::Kind::None;
    frame = full_frame(commit.template_id, bytes);
  }

  WrittenFrames written;
  written.commit = commit;
  const std::uint64_t limit = settings.max_frame_bytes;
  std::uint64_t chunks = 0;
  std::uint64_t wire = frame->size();
  if (limit == 0 || frame->size() <= limit) {
    written.frames.push_back(std::move(frame));
  } else {
    if (limit < kSideChunkOverhead + 1) return fail(CoreError::bad_arg());
    const std::uint32_t transfer = next_id(state->last_transfer_id);
    const std::uint64_t piece = limit - kSideChunkOverhead;
    chunks = (frame->size() + piece - 1) / piece;
    if (chunks > kMaxSideChunks) return fail(CoreError::packet_too_large("too many chunks"));
    wire = 0;
    const std::span<const std::uint8_t> whole = view(frame);
    for (std::uint64_t i = 0; i < chunks; ++i) {
      const std::span<const std::uint8_t> data =
          whole.subspan(i * piece, std::min<std::uint64_t>(piece, whole.size() - i * piece));
      std::vector<std::uint8_t> out =
          begin_side_frame(SideFrameKind::Chunk, kSideChunkHeadLen + data.size());
      append_le(out, transfer, 4);
      append_le(out, i, 2);
      append_le(out, chunks, 2);
      out.insert(out.end(), data.begin(), data.end());
      written.frames.push_back(finish_side_frame(std::move(out)));
      wire += kSideChunkOverhead + data.size();
    }
  }
  count_written(counters.sides[side], *split, compact, bytes.size(), wire, chunks,
                settings.compact_header_target_bytes);
  return written;
}

void commit_side_frames(SideTransportStates& states, NodeCounters& counters, std::uint64_t side,
                        const FrameCommit& commit) {
  if (commit.kind == FrameCommit::Kind::None) return;
  SideTransportState* state = find_state(states, side);
  if (!state || state->generation != commit.generation) return;
  auto known = state->tx_template_ids.find(commit.signature);
  if (commit.kind == FrameCommit::Kind::Compact) {
    if (known != state->tx_template_ids.end() && known->second == commit.template_id) {
      std::uint8_t& sent = state->tx_refresh_counters[commit.template_id];
      if (sent < kCompactFramesPerRefresh) ++sent;
      state->tx_timestamp_contexts[commit.template_id] = commit.timestamp_ms;
    }
    return;
  }
  if (known != state->tx_template_ids.end()) {
    if (known->second != commit.template_id) {
      forget_tx_template(*state, known->second);
      known->second = commit.template_id;
    }
  } else {
    while (!state->tx_template_ids.empty() &&
           state->tx_template_ids.size() >= commit.template_limit) {
      forget_tx_template(*state, state->tx_template_ids.begin()->second);
      state->tx_template_ids.erase(state->tx_template_ids.begin());
      add(counters.sides[side].side_transport_template_evictions, 1);
    }
    state->tx_template_ids.emplace(commit.signature, commit.template_id);
  }
  state->tx_timestamp_contexts[commit.template_id] = commit.timestamp_ms;
  state->tx_refresh_counters[commit.template_id] = 0;
  state->tx_full_timestamps[commit.template_id] = commit.timestamp_ms;
  state->tx_full_lives[commit.template_id] = commit.peer_lives;
}

}  // namespace vrelmox
