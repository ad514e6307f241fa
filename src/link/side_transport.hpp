// Per-side framing: the settings a side is added with, the framing state kept for it, and the
// frame reader and writer over that state (the envelope is link/side_frame.hpp, templates and the
// Compact body link/side_template.hpp). Functions run with the node's state lock held.
#pragma once

#include <bitset>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "config/inline_vector.hpp"
#include "config/shared.hpp"
#include "link/side_template.hpp"
#include "stats/counters.hpp"

namespace vrelmox {

enum class SideTransportProfile : std::uint8_t {
  Canonical = 0,
  Template = 1,
  Ipv6Like = 2,
  Ipv4Like = 3,
};

inline constexpr std::uint64_t kDefaultMaxSideTransportTemplates = 64;
inline constexpr std::uint64_t kIpv6LikeCompactTargetBytes = 40;
inline constexpr std::uint64_t kIpv4LikeCompactTargetBytes = 20;
inline constexpr std::size_t kMaxWireDataTypes = 4096;

// "canonical", "template", "ipv6_like", "ipv4_like"; absent for any other text.
std::optional<SideTransportProfile> parse_side_transport_profile(std::string_view name);
const char* side_transport_profile_name(SideTransportProfile profile);

struct SideTransportConfig {
  std::uint64_t max_frame_bytes = 0;
  std::uint64_t compact_header_target_bytes = 0;
  std::uint64_t max_side_transport_templates = kDefaultMaxSideTransportTemplates;
  std::bitset<kMaxWireDataTypes> timestamp_omission_types;
  bool timestamp_omission_all_types = false;
  SideTransportProfile side_transport_profile = SideTransportProfile::Canonical;
  bool header_template_enabled = false;
  bool timestamp_omission_enabled = false;

  // Plain packed and packet sides: no frame limit, no templates.
  static SideTransportConfig plain();
  // A packed side with a frame limit and header templates (profile code 0).
  static SideTransportConfig small_packets(std::uint64_t max_frame_bytes);
  // A side of a named profile: templates on except for "canonical"; a compact target of 0
  // becomes 40 ("ipv6_like") or 20 ("ipv4_like", which may also omit timestamps); "canonical"
  // and "template" keep no target.
  static SideTransportConfig for_profile(SideTransportProfile profile,
                                         std::uint64_t max_frame_bytes,
                                         std::uint64_t compact_header_target_bytes,
                                         std::uint64_t max_side_transport_templates);

  friend bool operator==(const SideTransportConfig&, const SideTransportConfig&) = default;
};

// The settings as a side keeps them, shared with every send that copies them out. Plain
// settings (most sides) are one process-wide copy shared without a reference count, so that
// copying them out for each packet touches no count.
std::shared_ptr<const SideTransportConfig> share_transport_config(SideTransportConfig settings);

// Frames that complete no packet yet (an unfinished chunk transfer, a Compact frame waiting for
// its template) are let go once they have waited this long: a transfer that took in no piece for
// it, a Compact frame held for it. The node's processing calls look for them as well as the
// frames that come in on their side, so a side that falls silent lets them go too. Whatever its
// sender still means to deliver it sends again whole (a retransmission travels as a Full frame).
inline constexpr std::uint64_t kPartialFrameMaxIdleMs = 10000;
// Limits of chunk reassembly on one side. A sender cuts one frame into at most 65535 chunks and
// sends them one after the other, so a side has few transfers open at once; the largest frame a
// peer can mean carries a packet of the largest payload the wire admits plus its header, so a
// side holds at most that many bytes (each piece counted with a fixed overhead, so that empty
// pieces are bounded too). When a limit is reached the oldest transfer goes first (the one whose
// last piece came in longest ago).
inline constexpr std::size_t kMaxChunkAssembliesPerSide = 8;
inline constexpr std::uint64_t kChunkPieceOverheadBytes = 16;
inline constexpr std::uint64_t kMaxChunkBytesPerSide = 16u * 1024u * 1024u + 2u * 1024u * 1024u;
// A completed chunk set is read again as a frame; it may itself complete a chunk set at most this
// many times over before the reader refuses it.
inline constexpr std::size_t kMaxChunkNesting = 4;
// A template is announced again by a Full frame after this many Compact frames, and by the first
// packet of its stream stamped more than kTemplateRefreshMaxMs after its last Full frame. A reader
// holds a Compact frame of a template it has not learnt (its Full frame was lost, or came before
// the reader was there to take it) for kPartialFrameMaxIdleMs; on a slow stream (a discovery
// packet every few seconds) eight Compact frames span far longer, so the age bound lets the next
// Full frame come soon, while the reader still holds what came before it: a peer that lost a
// template, or started again and lost them all, is taught it again within about a second.
inline constexpr std::uint8_t kCompactFramesPerRefresh = 8;
inline constexpr std::uint64_t kTemplateRefreshMaxMs = 1000;
// A side's first moments: for this long after the side is added every packet it frames goes as a
// Full frame. A writer numbers its templates from 1 in each life of its side, so a peer that
// heard the side's previous life (its node restarted, or the side was removed and added again)
// may still hold another template under an id the new life uses; had a loss taken the new life's
// Full frame of that id, its Compact frames would be read with the old template, a packet of
// another type. Through these moments every frame teaches its id anew, and the first one the
// peer takes shows it the new life (other parts under an id it holds), as do the node's address
// packets, announced every 250 to 1,000 ms at first, so that the peer has forgotten the old life's
// templates before any Compact frame of the new one reaches it.
inline constexpr std::uint64_t kNewSideFullOnlyMs = 2 * kTemplateRefreshMaxMs;
// Compact frames (absolute timestamp) whose template a side has not learnt yet wait for the Full
// frame that teaches it: at most this many per side, holding at most this many bytes (each frame
// counted with a fixed overhead). The oldest waiting frame gives way to a newer one, and is
// counted as dropped, as is one let go after kPartialFrameMaxIdleMs or for other work.
inline constexpr std::size_t kMaxHeldCompactFrames = 32;
inline constexpr std::uint64_t kHeldCompactOverheadBytes = 16;
inline constexpr std::uint64_t kMaxHeldCompactBytes = 64u * 1024u;

// The pieces of one chunked transfer received so far.
struct ChunkAssembly {
  std::map<std::uint16_t, SharedBytes> pieces;
  std::uint16_t total = 0;
  std::uint64_t bytes = 0;          // held, with the per-piece overhead
  std::uint64_t last_piece_ms = 0;  // when its latest new piece came in
  std::uint64_t started = 0;        // creation order within the side
};

// A Compact frame that overtook the Full frame of its template (or outlived a lost one), waiting
// for a Full frame that teaches its id.
struct HeldCompact {
  std::uint32_t template_id = 0;
  SharedBytes body;  // the frame's body: flags, template id, the fields after it
  std::uint64_t cost = 0;
  std::uint64_t held_ms = 0;  // when it came in
  // An expiry pass found it held for e2e_copy_hold_ms() or more: released, a packet end-to-end
  // delivery covers is a late copy (dropped and counted in late_copies_dropped).
  bool stale = false;
};

// The framing state of one side: the send half (the templates announced on the side by header
// signature, each one's timestamp context and the Compact frames sent since its Full frame) and
// the receive half (the peer's templates and their contexts, Compact frames waiting for their
// template, and unfinished chunk transfers).
//
// A stream keeps its template id for as long as the sending side keeps its template: a refresh
// Full frame announces the same id again. The send half relies on a Full frame only when it went
// to the peer as the side knows it now (`peer_lives`): a Full frame sent before the side heard
// anything from its peer may have gone to no one (the peer was not started yet), and a peer
// whose frames show that its own side started over (teaches_next_peer_life, a Compact frame its
// template does not rebuild, or note_peer_started_over) lost every template it was taught.
// Either way each stream's next packet goes as a Full frame again, so a node started after its
// neighbours reads their streams at once rather than at their next refresh (and one started
// again, when nothing shows it, at the next refresh: within about a second). The Compact frames
// this system writes carry their
// timestamp whole, so they read the same whatever frames were lost, repeated or reordered before
// them and whichever Full frame of their id taught the template: a lost refresh costs only its
// own packet, and a Compact frame delayed past a refresh still reads right. A Compact frame that
// overtook the first Full frame of its id waits for it (or for the next refresh). The reader
// keeps each template's timestamp context as the last packet read under it, so the difference
// and omitted forms of other writers read as they mean them on an orderly link.
struct SideTransportState {
  // The side's generation when the state was made: a decision taken for an earlier side under
  // the same id is never applied to this one.
  std::uint64_t generation = 0;
  // When the side was added (the node's clock): its first kNewSideFullOnlyMs send Full frames only.
  std::uint64_t created_ms = 0;
  std::map<std::uint64_t, std::uint32_t> tx_template_ids;
  std::map<std::uint32_t, std::uint64_t> tx_timestamp_contexts;
  std::map<std::uint32_t, std::uint8_t> tx_refresh_counters;
  std::map<std::uint32_t, std::uint64_t> tx_full_timestamps;  // of each template's last Full frame
  std::map<std::uint32_t, std::uint64_t> tx_full_lives;  // `peer_lives` when it was sent
  // 0 until the side hears its peer; one more when it first does, and whenever the peer's side
  // is seen to have started over.
  std::uint64_t peer_lives = 0;
  bool peer_heard = false;
  std::map<std::uint32_t, SideTemplate> rx_templates;
  std::set<std::pair<std::uint64_t, std::uint32_t>> rx_template_order;
  std::map<std::uint32_t, std::uint64_t> rx_timestamp_contexts;
  std::map<std::uint32_t, ChunkAssembly> chunk_assemblies;
  std::uint64_t chunk_bytes = 0;          // held by all assemblies
  std::deque<HeldCompact> held_compacts;  // oldest first
  std::uint64_t held_compact_bytes = 0;
  std::uint64_t chunk_assemblies_started = 0;
  // The writer numbers its chunked transfers on from here; a side's state made by a node starts
  // it at first_transfer_id().
  std::uint32_t last_transfer_id = 0;
  std::uint32_t last_template_id = 0;
};

// Where a new side's transfer ids start: drawn at random for each side, so that the transfers
// of a side made anew (its node restarted, or the side removed and added again) do not take the
// ids of its previous life's transfers, whose first pieces the peer may still hold; pieces of two
// transfers under one id would be refused ("side chunk total mismatch") or joined into a damaged
// packet.
std::uint32_t first_transfer_id();

using SideTransportStates = std::map<std::uint64_t, SideTransportState>;

// Whether a side with these settings wraps its packets in frames at all; a side that does not
// hands each packed packet to its callback as it is.
inline bool side_frames_packets(const SideTransportConfig& settings) {
  return settings.header_template_enabled || settings.max_frame_bytes > 0;
}

// ---- receive ------------------------------------------------------------------------------------

// True when a Full frame teaching `tmpl` under `id` comes from a later life of the peer's side
// than the templates `state` holds: a writer numbers its templates upwards from 1 and, in one
// life, never teaches other parts under an id it used, nor a stream's parts again under a lower id
// than it gave them last (a stream that lost its template takes the next id). Other parts under a
// stored id, or stored parts under a lower id, mean the peer started over (its node restarted).
bool teaches_next_peer_life(const SideTransportState& state, std::uint32_t id,
                            const SideTemplate& tmpl);

// Stores a template learned from a Full frame under `id` with the Full packet's timestamp as its
// context; true when another template was evicted to make room (the smallest signature, then the
// smallest id). A limit of 0 stores nothing. An id already stored is replaced; templates of the
// same parts under other ids were taught before the sender gave its stream a new id and are
// dropped with it, so they do not crowd out other streams. A template of the peer's next life
// (teaches_next_peer_life) replaces every template and `peer_lives` counts it (the reader also
// drops the Compact frames held for the old life first).
bool store_rx_template(SideTransportState& state, std::uint32_t id, SideTemplate tmpl,
                       std::uint64_t limit, std::uint64_t timestamp_ms);

// The template under `id`; a copy that shares its bytes.
std::optional<SideTemplate> find_side_template(const std::map<std::uint32_t, SideTemplate>& rx,
                                               std::uint32_t id);

// The node's share of what its sides' readers hold of frames that complete no packet yet
// (unfinished chunk transfers, Compact frames waiting for their template), charged to its shared
// queue budget: `admit(budget, cost)` makes room for `cost` more bytes (evicting other work as the
// budget does) or refuses with the budget's error, and `bytes` and `items` are the node's totals,
// which the reader keeps up to date. Without `admit` nothing is charged or counted.
struct ReassemblyAccount {
  Status (*admit)(void* budget, std::uint64_t cost) = nullptr;
  void* budget = nullptr;  // handed to `admit`
  std::uint64_t* bytes = nullptr;
  std::uint64_t* items = nullptr;
};

// What the reader takes from the node.
struct SideReadRules {
  std::uint64_t template_limit = kDefaultMaxSideTransportTemplates;  // the side's table limit
  bool refuse_unknown_template = false;  // Unpack for a Compact frame of an unknown template
  std::uint64_t now_ms = 0;  // the clock, read before locking (chunks and Compact frames only)
  ReassemblyAccount account;
};

// Something came in on `side` from its peer (a frame, or a packet that was sent unframed): the
// Full frames the side sent before it first heard the peer may have gone to no one, and are not
// relied on. decode_side_frame notes every sound frame itself.
void note_peer_heard(SideTransportStates& states, std::uint64_t side);

// The node learnt that the peer on `side` started over (its hop-by-hop numbering began again):
// every template the side holds of the peer goes, and the Compact frames waiting for one (counted
// as dropped, taken off `account`'s totals), as when the side's own frames show it. A template
// its new life taught since is taught again by its next Full frame (within about a second).
void note_peer_started_over(SideTransportStates& states, NodeCounters& counters,
                            std::uint64_t side, const ReassemblyAccount& account);

// Takes what `state` holds of unfinished frames off the node's totals (the side is removed).
void release_reassembly(const SideTransportState& state, std::uint64_t& bytes,
                        std::uint64_t& items);

// True when `bytes` looks like a Chunk frame or a Compact frame with an absolute timestamp: the
// reader needs the clock for them (either may be held).
bool side_frame_needs_clock(std::span<const std::uint8_t> bytes);

// Lets go of what the side holds of frames that complete no packet and have waited longer than
// kPartialFrameMaxIdleMs at `now_ms` (a held Compact frame is counted as dropped, as one that
// gives way is). A frame stamped later than `now_ms` (the clock went back) is stamped `now_ms`
// and waits from there. Takes them off `account`'s totals. `covered`: end-to-end delivery covers
// what the node receives (it heard a neighbour announce itself), so a Compact frame held for
// e2e_copy_hold_ms() is marked stale (HeldCompact::stale); where the hops alone carry the
// packets nothing is marked: no other copy may come.
void expire_partial_frames(SideTransportState& state, NodeCounters& counters, std::uint64_t side,
                           std::uint64_t now_ms, const ReassemblyAccount& account,
                           bool covered = false);

// Lets go of the partial frame that waited longest over all sides (a whole chunk transfer, or
// one held Compact frame, counted as dropped), for other work that needs the room: false when
// the sides hold none. Takes it off `account`'s totals.
bool drop_oldest_partial_frame(SideTransportStates& states, NodeCounters& counters,
                               const ReassemblyAccount& account);

// What one received frame gives: the packed packet it carries, and the packets of Compact frames
// that were waiting for the template a Full frame just taught (in the order they came in).
struct DecodedFrame {
  std::optional<SharedBytes> packet;
  std::vector<SharedBytes> released;
};

// Opens one frame received on `side`: the packed packet it carries, or none when the frame
// completes no packet yet (a chunk of an unfinished transfer, a Compact frame whose template the
// side does not hold yet). Unframed bytes pass through as they are. A chunk the shared budget
// has no free room for is refused with the budget's error and its transfer dropped (partial
// frames evict nothing); a waiting Compact frame it has no room for is dropped and counted. A
// Compact frame with an absolute timestamp whose template is unknown waits for it; one of the other
// two forms cannot be read without the context of that template: refused with Unpack "unknown side
// compact template" when `rules` say so, otherwise dropped and counted (as is a waiting frame
// that gives way to newer ones). A Compact frame that the template held under its id does not
// rebuild (flags that differ from the template's, fields that do not read) was written against
// a template of another life of the peer's side: the side forgets the peer's templates and the
// frames waiting for one, and the frame is dropped and counted (a waiting frame that its
// template does not rebuild likewise). So is what it holds when a Full frame shows the peer's
// next life (teaches_next_peer_life).
Result<DecodedFrame> decode_side_frame(SideTransportStates& states, NodeCounters& counters,
                                       std::uint64_t side, std::span<const std::uint8_t> bytes,
                                       const SideReadRules& rules);

// ---- send ---------------------------------------------------------------------------------------

// What the writer leaves to be done once the frames of one packet reached the side's callback:
// a Full frame's template becomes known to the send half, a Compact frame counts towards the
// template's refresh. Nothing is done for frames that were not all transmitted, so a failed Full
// frame is announced again by the next packet of its stream.
struct FrameCommit {
  enum class Kind : std::uint8_t { None, Full, Compact };
  Kind kind = Kind::None;
  std::uint64_t generation = 0;
  std::uint64_t signature = 0;
  std::uint32_t template_id = 0;
  std::uint64_t timestamp_ms = 0;
  std::uint64_t template_limit = 0;
  std::uint64_t peer_lives = 0;  // the side's, when the frames were written
};

// The frames that carry one packed packet on a side, in transmit order; one, nearly always.
using SideFrames = InlineVector<SharedBytes, 1>;
struct WrittenFrames {
  SideFrames frames;
  FrameCommit commit;
};

// The frames of one packed packet on `side` with its settings; counts them in the side's
// counters. A packet of a known template goes as a Compact frame with its timestamp whole, except
// every ninth, a Full frame under the same id (a refresh), as does the first packet stamped more
// than kTemplateRefreshMaxMs after the last Full frame and the first one since the side's peer was
// first heard or was seen to start over (SideTransportState), and every packet written within
// kNewSideFullOnlyMs of the side's creation (`now_ms`, the node's clock). `force_full` writes a Full frame even
// where the side holds a template for the packet (a retransmission of either level: the peer may
// have lost the template with the first transmission). BadArg (no text) for a side without
// framing state or a frame limit below 17 that a frame exceeds; PacketTooLarge "too many chunks"
// above 65535 chunks; the template split's errors on a side that frames. A side that does not frame
// gets the packet itself and nothing changes.
Result<WrittenFrames> encode_side_frames(SideTransportStates& states, NodeCounters& counters,
                                         std::uint64_t side, const SideTransportConfig& settings,
                                         const SharedBytes& packet, std::uint64_t now_ms,
                                         bool force_full = false);

// Carries out `commit` once every frame was handed to the side's callback. A side removed (or
// added again) since the frames were written is left alone.
void commit_side_frames(SideTransportStates& states, NodeCounters& counters, std::uint64_t side,
                        const FrameCommit& commit);

}  // namespace vrelmox
