/*
 * Decodes received discovery packets, settles which name a sender or described board goes by, and
 * supplies the table edits and undo steps from which the header's templates build a recording.
 * Decoding needs no table; naming reads the identity books first and the topology table second. An
 * address packet has alias and former names cleared before its facts are recorded, so one node is
 * not held twice. Around a recording, the undo point is taken first, growth is measured against
 * it, and the announcer is put back if there is no room. The learn functions write to the address
 * book instead of the table.
 */
#include "discovery/receive.hpp"

#include <algorithm>
#include <set>

#include "link/e2e_ack.hpp"
#include "wire_format/address_book.hpp"
#include "wire_format/node_key.hpp"

namespace vrelmox {

// The type is filed before the switch, so a packet of any other type still succeeds with empty
// fields, which record_heard_facts then treats as a sign of presence.
Result<HeardDiscovery> decode_heard(const Packet& packet) {
  HeardDiscovery heard;
  heard.type = packet.data_type();
  switch (heard.type) {
    case kTypeDiscoveryAnnounce: {
      auto decoded = decode_discovery_announce(packet);
      if (!decoded) return fail(decoded.error());
      heard.endpoints = std::move(*decoded);
      break;
    }
    case kTypeDiscoveryTimesyncSources: {
      auto decoded = decode_timesync_sources(packet);
      if (!decoded) return fail(decoded.error());
      heard.sources = std::move(*decoded);
      break;
    }
    case kTypeDiscoveryTopology: {
      auto decoded = decode_discovery_topology(packet);
      if (!decoded) return fail(decoded.error());
      heard.boards = std::move(*decoded);
      break;
    }
    case kTypeDiscoveryAddress: {
      auto decoded = decode_discovery_address(packet);
      if (!decoded) return fail(decoded.error());
      heard.address = std::move(*decoded);
      break;
    }
    default:
      break;
  }
  return heard;
}

void name_topology_boards(const TopologyTable& table, const IdentityBooks* books,
                          std::vector<TopologyBoard>& boards) {
  for (TopologyBoard& board : boards) {
    board.sender_id = sender_name(table, books, board.sender_id);
    NameList named;
    for (std::string_view peer : board.connections) named.push_back(sender_name(table, books, peer));
    board.connections = std::move(named);
  }
}

std::string topology_sender_name(std::string name, std::string_view sender,
                                 const std::vector<TopologyBoard>& boards) {
  if (name != sender) return name;
  const std::optional<std::uint32_t> number = addr_name_number(sender);
  if (!number) return name;
  // The first match in payload order wins: for "@addr:7", the first board whose wire source
  // address is 7 gives the name.
  for (const TopologyBoard& board : boards) {
    if (wire_source_address(board.sender_id) == *number) return board.sender_id;
  }
  return name;
}

std::string topology_canonical_name(const TopologyTable& table, std::string_view sender) {
  const std::optional<std::uint32_t> number = addr_name_number(sender);
  if (!number) return std::string(sender);
  // A name that is itself a wire address (an announcer not named yet) names nothing.
  auto names_it = [&](const std::string& name) {
    return !unnamed_wire_address(name) && wire_source_address(name) == *number;
  };
  for (const auto& [side, entry] : table) {
    for (const auto& [name, announcer] : entry.announcers) {
      if (names_it(name)) return name;
      for (const TopologyBoard& board : announcer.routers) {
        if (names_it(board.sender_id)) return board.sender_id;
      }
    }
  }
  return std::string(sender);
}

std::string sender_name(const TopologyTable& table, const IdentityBooks* books,
                        std::string_view sender) {
  if (!addr_name_number(sender)) return std::string(sender);
  // A Null `books` skips straight to the table. Getting the same name back means the books do not
  // know the sender, so the table is asked next.
  if (books) {
    std::string named = canonical_sender_name(*books, sender);
    if (named != sender) return named;
  }
  return topology_canonical_name(table, sender);
}

void drop_held_down(const DiscoveryTiming& timing, std::vector<TopologyBoard>& boards,
                    std::uint64_t now_ms) {
  if (timing.held_down.empty()) return;
  auto held = [&](std::string_view name) { return held_down(timing, name, now_ms); };
  // Whole boards go first, so the loop below filters connections only on boards that stay.
  std::erase_if(boards, [&](const TopologyBoard& board) { return held(board.sender_id); });
  for (TopologyBoard& board : boards) board.connections.erase_if(held);
}

void drop_alias_announcer(TopologyTable& table, std::uint64_t side, std::string_view sender,
                          std::string_view name) {
  // Without this return, a packet recorded under its own sender id would erase the very announcer
  // it is about to refresh.
  if (sender == name) return;
  const auto entry = table.find(side);
  if (entry == table.end()) return;
  const auto alias = entry->second.announcers.find(std::string(sender));
  if (alias == entry->second.announcers.end()) return;
  // Its link capabilities, heard before anything named it, showed a Relay: the node stays one
  // under its name. Its next link capabilities come only with its next announcement, and until
  // then the nodes heard through it would be taken for neighbours, then dropped from the view as
  // soon as they came.
  const bool relay = alias->second.relay;
  // Both values are copied out because the erase below destroys the announcer they come from.
  const std::uint64_t seen = alias->second.last_seen_ms;
  SideTopology& edited = table[side];
  edited.announcers.erase(std::string(sender));
  if (!relay) return;
  const auto [named, created] = edited.announcers.try_emplace(std::string(name));
  named->second.relay = true;
  // An announcer already held under the name keeps its own time: with the alias last seen at 5000
  // and the name at 7000, 7000 stays; a created one starts at 5000.
  if (created) named->second.last_seen_ms = seen;
}

bool drop_former_names(TopologyTable& table, std::uint64_t side, std::string_view name,
                       std::uint64_t owner_hash) {
  const auto entry = table.find(side);
  if (entry == table.end()) return false;
  // Behind a Relay, nodes of one name on other sides of it are heard here too, each under the
  // name its packets carry: what the Relay passes on tells them apart no better than that.
  for (const auto& [announced, announcer] : entry->second.announcers) {
    if (announcer.relay) return false;
  }
  std::vector<std::string> former;
  for (const auto& [announced, announcer] : entry->second.announcers) {
    // An owner count of 0 means no address packet gave a hash yet, and 2 means differing hashes
    // were heard; neither proves that the announcer is this node.
    if (announced != name && announcer.owners == 1 && announcer.owner_hash == owner_hash) {
      former.push_back(announced);
    }
  }
  if (former.empty()) return false;
  // The names are collected beforehand so that nothing is erased during the walk, and the table is
  // opened for editing only when something leaves.
  SideTopology& edited = table.edit().at(side);
  for (const std::string& announced : former) edited.announcers.erase(announced);
  recompute_side_summary(edited);
  return true;
}

// The count goes from 0 to 1 to 2 and never back, and the first hash is kept: hashes A, B, A give
// 1, 2, 2. Once two owners share the name, drop_former_names no longer matches it.
void note_announcer_owner(TopologyAnnouncer& announcer, std::uint64_t owner_hash) {
  if (announcer.owners == 0) {
    announcer.owners = 1;
    announcer.owner_hash = owner_hash;
  } else if (announcer.owner_hash != owner_hash) {
    announcer.owners = 2;
  }
}

bool note_announcer_birth(TopologyAnnouncer& announcer, std::uint64_t birth_ms) {
  // Two births that fold alike (one pair in 2^32) pass for one: the restart then shows by the
  // frames of the new life instead.
  std::uint32_t tag = static_cast<std::uint32_t>(birth_ms ^ (birth_ms >> 32));
  // Tag 0 is reserved for "no birth filed", so a birth folding to 0 is stored as 1.
  if (tag == 0) tag = 1;
  const bool another = announcer.birth_tag != 0 && announcer.birth_tag != tag;
  // The new tag is filed even on a mismatch, so one restart is reported once.
  announcer.birth_tag = tag;
  return another;
}

TopologyUndo topology_undo_point(const TopologyTable& table, std::uint64_t side,
                                 const std::string& name) {
  TopologyUndo undo;
  const auto entry = table.find(side);
  // With no side entry the charge stays 0, so topology_growth later counts the whole new entry.
  if (entry == table.end()) return undo;
  undo.had_side = true;
  undo.side_bytes = side_entry_bytes(entry->second);
  if (const auto held = entry->second.announcers.find(name);
      held != entry->second.announcers.end()) {
    undo.announcer = held->second;
  }
  return undo;
}

std::uint64_t topology_growth(const TopologyTable& table, std::uint64_t side,
                              const TopologyUndo& undo) {
  const auto entry = table.find(side);
  if (entry == table.end()) return 0;
  const std::uint64_t now = side_entry_bytes(entry->second);
  // The comparison keeps the unsigned subtraction from wrapping: 900 to 1100 bytes gives 200, 900
  // to 700 gives 0.
  return now > undo.side_bytes ? now - undo.side_bytes : 0;
}

void put_topology_back(TopologyTable& table, std::uint64_t side, const std::string& name,
                       TopologyUndo undo, std::uint64_t now_ms) {
  if (!table.contains(side)) return;
  if (!undo.had_side) {
    table.erase(side);
    return;
  }
  SideTopology& entry = table.edit().at(side);
  if (undo.announcer) {
    // The content goes back but the time does not, since the refused packet still showed the node
    // is there.
    undo.announcer->last_seen_ms = now_ms;
    entry.announcers.insert_or_assign(name, std::move(*undo.announcer));
  } else {
    entry.announcers.erase(name);
  }
  recompute_side_summary(entry);
}

std::vector<std::string> announcer_names(const TopologyTable& table, std::uint64_t side,
                                         const std::string& name) {
  // The name itself is listed even when the side or announcer is absent. record_in_room calls this
  // before the undo, which would take away the boards just described.
  std::vector<std::string> names{name};
  const auto entry = table.find(side);
  if (entry == table.end()) return names;
  const auto announcer = entry->second.announcers.find(name);
  if (announcer == entry->second.announcers.end()) return names;
  for (const TopologyBoard& board : announcer->second.routers) names.push_back(board.sender_id);
  return names;
}

bool topology_holds_all(const TopologyTable& table, const std::vector<std::string>& names) {
  // The set holds views, not copies, so it serves only within this call.
  std::set<std::string_view> held;
  for (const auto& [side, entry] : table) {
    for (const auto& [name, announcer] : entry.announcers) {
      held.insert(name);
      for (const TopologyBoard& board : announcer.routers) held.insert(board.sender_id);
    }
  }
  held.insert(table.owner());
  return std::ranges::all_of(names, [&](const std::string& name) { return held.contains(name); });
}

void learn_ack_senders(std::span<const std::string> names) {
  std::string sender(kE2eAckSender);
  sender += ':';
  const std::size_t prefix = sender.size();
  for (const std::string& name : names) {
    // One buffer is reused: cutting back to the prefix removes the previous name. The address is
    // taken from the whole string, "E2EACK:" included, so it is filed apart from the node's plain
    // name.
    sender.resize(prefix);
    sender += name;
    address_book_record(wire_source_address(sender), sender);
  }
}

void learn_ack_senders(const std::vector<TopologyBoard>& boards) {
  std::vector<std::string> names;
  names.reserve(boards.size());
  for (const TopologyBoard& board : boards) names.push_back(board.sender_id);
  learn_ack_senders(names);
}

void learn_sender_name(std::string_view sender, const std::string& hostname) {
  const std::uint32_t address = wire_source_address(hostname);
  // Comparing addresses instead of text accepts both the hostname itself and its "@addr:" form.
  if (wire_source_address(sender) == address) address_book_record(address, hostname);
}

}  // namespace vrelmox
