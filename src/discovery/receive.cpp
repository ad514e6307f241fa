#include "discovery/receive.hpp"

#include "link/e2e_ack.hpp"
#include "wire_format/address_book.hpp"
#include "wire_format/node_key.hpp"

namespace vrelmox {

std::string topology_sender_name(std::string name, std::string_view sender,
                                 const std::vector<TopologyBoard>& boards) {
  if (name != sender) return name;
  const std::optional<std::uint32_t> number = addr_name_number(sender);
  if (!number) return name;
  for (const TopologyBoard& board : boards) {
    if (wire_source_address(board.sender_id) == *number) return board.sender_id;
  }
  return name;
}

std::string topology_canonical_name(const TopologyTable& table, std::string_view sender) {
  const std::optional<std::uint32_t> number = addr_name_number(sender);
  if (!number) return std::string(sender);
  for (const auto& [side, entry] : table) {
    for (const auto& [name, announcer] : entry.announcers) {
      if (wire_source_address(name) == *number) return name;
      for (const TopologyBoard& board : announcer.routers) {
        if (wire_source_address(board.sender_id) == *number) return board.sender_id;
      }
    }
  }
  return std::string(sender);
}

void drop_alias_announcer(TopologyTable& table, std::uint64_t side, std::string_view sender,
                          std::string_view name) {
  if (sender == name) return;
  const auto entry = table.find(side);
  if (entry == table.end()) return;
  const std::string alias(sender);
  if (entry->second.announcers.contains(alias)) table[side].announcers.erase(alias);
}

void learn_ack_senders(std::span<const std::string> names) {
  std::string sender(kE2eAckSender);
  sender += ':';
  const std::size_t prefix = sender.size();
  for (const std::string& name : names) {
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

}  // namespace vrelmox
