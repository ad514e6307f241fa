// The topology table: per side, the nodes heard there (announcers), the boards they described
// and a summary of what the side reaches. One form serves the Router and the Relay; the Relay
// leaves the network-variable lists empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/name_list.hpp"

namespace vrelmox {

// A topology entry is live while its age (now minus its last-seen time, 0 when that lies ahead
// of now) is at most this many ms; expiry removes announcers older than that.
inline constexpr std::uint64_t kAnnouncerLiveMs = 30000;

inline std::uint64_t topology_age_ms(std::uint64_t now_ms, std::uint64_t last_seen_ms) {
  return now_ms > last_seen_ms ? now_ms - last_seen_ms : 0;
}
inline bool topology_live(std::uint64_t now_ms, std::uint64_t last_seen_ms) {
  return topology_age_ms(now_ms, last_seen_ms) <= kAnnouncerLiveMs;
}

// One node as another node describes it.
struct TopologyBoard {
  std::string sender_id;
  std::vector<std::uint32_t> endpoints;
  std::vector<std::string> timesync_sources;
  NameList connections;  // compact: a node that knows N nodes holds about N x N of them

  friend bool operator==(const TopologyBoard&, const TopologyBoard&) = default;
};

// One node heard directly on a side, keyed by its name in SideTopology::announcers.
struct TopologyAnnouncer {
  std::vector<std::uint32_t> reachable_endpoints;
  std::vector<std::uint32_t> network_variables;  // Router only
  std::vector<std::string> reachable_timesync_sources;
  std::vector<TopologyBoard> routers;
  std::uint64_t last_seen_ms = 0;
  // The owner hash its address packets gave (`owners` 1): the node that announced under this name
  // on this side.
  std::uint64_t owner_hash = 0;
  // Its topology packet was heard: its own board in `routers` is its description of itself (what
  // its handlers serve), not only what its announce and address packets say it reaches.
  bool described = false;
  // It sent a link capabilities packet, which only a Relay sends: the nodes it passes discovery
  // on from are heard on the same side, though only it takes this node's frames there.
  bool relay = false;
  // How many owner hashes its address packets gave: none yet, one (`owner_hash`), or 2 for more
  // (a name two nodes announced here, before one of them yielded it).
  std::uint8_t owners = 0;
  // The birth its latest address packet gave, folded to 32 bits (never 0; 0 before one is
  // heard), which keeps the record its size. Another birth under the name is a node started
  // (again) since: note_announcer_birth.
  std::uint32_t birth_tag = 0;
  // The endpoints its own board listed in its last topology packet: what its handlers serve, as
  // it says itself. Its own board in `routers` also takes what its address packets list, which is
  // what it reaches (a Relay's or a transit Router's includes the endpoints of the nodes behind
  // it). Absent until a topology packet is heard (or where the table was built without one).
  std::optional<std::vector<std::uint32_t>> described_endpoints;

  friend bool operator==(const TopologyAnnouncer&, const TopologyAnnouncer&) = default;
};

// The entry of one side: the union of its announcers' lists and their latest last-seen time.
struct SideTopology {
  std::vector<std::uint32_t> reachable_endpoints;
  std::vector<std::uint32_t> network_variables;  // Router only
  std::vector<std::string> reachable_timesync_sources;
  std::uint64_t last_seen_ms = 0;
  std::map<std::string, TopologyAnnouncer> announcers;

  friend bool operator==(const SideTopology&, const SideTopology&) = default;
};

// Side id -> entry, with a stamp that tells one content of the table from another. Readers use
// the const members. Every member that can change the entries (operator[], erase, clear,
// edit) gives the table a new stamp, unique in the process, so a value derived from the table
// (the request responder election) stays valid exactly while the stamp is the one it was
// derived from. A copy keeps the stamp of the content it copies. A reference that edit() or
// operator[] hands out must not be kept across a read of the stamp.
class TopologyTable {
 public:
  using Map = std::map<std::uint64_t, SideTopology>;
  using const_iterator = Map::const_iterator;
  using value_type = Map::value_type;

  TopologyTable();

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const_iterator find(std::uint64_t side) const { return entries_.find(side); }
  bool contains(std::uint64_t side) const { return entries_.contains(side); }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const SideTopology& at(std::uint64_t side) const { return entries_.at(side); }
  const Map& entries() const { return entries_; }
  std::uint64_t stamp() const { return stamp_; }

  // The side's entry, created empty when absent.
  SideTopology& operator[](std::uint64_t side) {
    restamp();
    return entries_[side];
  }
  // Removes the side's entry; 0 (and no new stamp) when there is none.
  std::size_t erase(std::uint64_t side);  // also forgets a heard mark
  const_iterator erase(const_iterator position) {
    restamp();
    return entries_.erase(position);
  }
  void clear() {
    restamp();
    entries_.clear();
  }
  // The entries for a change that the members above do not cover.
  Map& edit() {
    restamp();
    return entries_;
  }

  friend bool operator==(const TopologyTable& a, const TopologyTable& b) {
    return a.entries_ == b.entries_;
  }

  // The name of the node the table belongs to (its sender id, kept by the node as it changes):
  // a node is never its own neighbour, nor a node its table could leave out.
  const std::string& owner() const { return owner_; }
  void set_owner(std::string_view name) { owner_.assign(name); }

  // A sound frame came in on `side`: the node at the other end is there. Kept as a mark until
  // the next expiry pass (refresh_heard), so that a received frame costs no clock reading and no
  // new stamp. Nothing is marked while the table is empty.
  void hear(std::uint64_t side) {
    if (entries_.empty()) return;
    if (side >= heard_.size()) heard_.resize(side + 1, false);
    heard_[side] = true;
    any_heard_ = true;
  }
  // An expiry pass at `now_ms`: every side marked heard whose entry has a single announcer (a
  // neighbour seen on a point to point link: whatever arrives there comes from it) counts that
  // announcer as heard, whether or not its own announcements got through. A mark says only that
  // the frame came after the previous pass, so the announcer is counted as heard at that pass's
  // time (never later than the frame; nothing before the first pass). Clears the marks. A live
  // announcer only has its last-seen time moved on (the stamp stays: no decision taken from the
  // table changes); one already past the live limit comes back, which is a change (new stamp,
  // true).
  bool refresh_heard(std::uint64_t now_ms);

  // An expiry pass found every side with announcers and the summary they give, and no announcer
  // seen before `oldest_seen_ms`: until the table changes (a new stamp), the next passes need
  // look at the announcers' ages alone, and at none while that time is live. A refresh of heard
  // neighbours keeps this true: it moves an announcer's and its side's last-seen times together,
  // and only forward.
  void note_quiet(std::uint64_t oldest_seen_ms) { quiet_ = Quiet{stamp_, oldest_seen_ms}; }
  // The oldest last-seen time the note holds, while it stands.
  std::optional<std::uint64_t> quiet_oldest_seen() const {
    if (!quiet_ || quiet_->stamp != stamp_) return std::nullopt;
    return quiet_->oldest_seen_ms;
  }

 private:
  void restamp();

  Map entries_;
  std::uint64_t stamp_;
  std::string owner_;
  struct Quiet {
    std::uint64_t stamp;
    std::uint64_t oldest_seen_ms;
  };
  std::optional<Quiet> quiet_;  // what note_quiet saw
  std::vector<bool> heard_;  // by side id
  bool any_heard_ = false;
  std::uint64_t last_pass_ms_ = 0;  // the time of the previous refresh_heard
};

}  // namespace vrelmox
