// The election of the node that answers topology and schema requests: the most central node of
// the known network. Every Router elects from its own topology snapshot, so when the views agree
// exactly one node finds itself elected. The graph joins the routers of the snapshot by their
// connections (undirected); each node is scored by a breadth-first search from it: nodes it does
// not reach, then its largest hop distance, then the sum of its hop distances; the smallest
// score wins, ties going to the byte-wise smallest name.
//
// The result depends only on the topology table, the node's own name and which entries are live
// at the moment asked, so it is kept until one of those changes: a node answers a burst of
// requests with one election.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/topology.hpp"

namespace vrelmox {

// The elected name among the routers of a snapshot and the node's own name (always a
// candidate).
std::string elect_request_responder(const std::vector<TopologyBoard>& routers,
                                    std::string_view own_name);

// The last election of a node and what it was worked out from: the table's stamp, the node's
// name and the span of clock readings in which the table's live entries stay the same.
struct ResponderElection {
  std::uint64_t table_stamp = 0;
  std::string own_name;
  std::uint64_t valid_from_ms = 1;  // empty span: nothing elected yet
  std::uint64_t valid_until_ms = 0;
  std::string elected;
};

// The elected name for the table at `now_ms` (a reference into `kept`, read under the node's
// lock), elected again only when the table, the own name or the set of live entries differs
// from the kept election's.
const std::string& elected_responder(ResponderElection& kept, const TopologyTable& table,
                                     std::string_view own_name, std::uint64_t now_ms);

// Whether this node answers a request from `requester`: never its own request, otherwise when it
// is the elected node.
bool should_answer_request(ResponderElection& kept, const TopologyTable& table,
                           std::string_view own_name, std::string_view requester,
                           std::uint64_t now_ms);

}  // namespace vrelmox
