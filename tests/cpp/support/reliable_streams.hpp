// Streams of numbered packets offered by Routers of the test network, and what travelled on its
// links, for the tests of hop-by-hop reliable delivery: every number a node took must arrive
// exactly once (in order for an ordered type), whatever the links did to the frames.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/test_network.hpp"

namespace vrelmox::testing {

// Registers (once per process) an ordered and an unordered data type of two UInt32 values for
// the streams, sent to `endpoint` (which the receiving Routers serve) and `elsewhere` (which no
// node serves, so that a packet always leaves its sender), under names made of `prefix`.
void register_stream_types(const std::string& prefix, std::uint32_t endpoint,
                           std::uint32_t elsewhere, std::uint32_t ordered, std::uint32_t unordered);

// One Router's outgoing stream of numbered packets {n, ~n} of one type (a Static UInt32 x 2 type).
struct Stream {
  std::size_t node = 0;
  std::uint32_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t next = 0;
  std::vector<std::uint32_t> accepted;  // the numbers the node took
  std::uint64_t refused = 0;            // offers the node refused (offered again later)
  std::optional<CoreError> refusal;     // the latest refusal's error
};

// The numbers of `type` from `sender` a handler was given, in order; every payload intact.
std::vector<std::uint32_t> numbers_from(const HandlerLog& log, std::uint32_t type,
                                        const std::string& sender);

// Every number the stream's node took arrived exactly once in `log` (in order when `ordered`).
void expect_exactly_once(const Stream& stream, const HandlerLog& log, const std::string& sender,
                         bool ordered);

// Rounds of: each stream offers its next `offers_per_round` numbers (a refused one is offered
// again later), the network delivers, every node runs its loop, the clock moves on by `step_ms`;
// until every stream has been taken, then until the network settles (a failure when it does
// not).
void run_streams(TestNetwork& net, std::vector<Stream>& streams, std::uint64_t step_ms = 25,
                 const std::function<void(std::uint64_t round)>& each_round = {},
                 std::uint32_t offers_per_round = 1);

// What travelled on the links of plain packed sides, read from the frames the sides handed over.
struct Traffic {
  std::map<std::uint32_t, std::uint64_t> controls;  // hop-by-hop control type -> frames
  std::uint64_t resends = 0;                        // sequenced frames handed over again
  std::uint64_t sequenced = 0;                      // sequenced data frames
  std::uint64_t unsequenced = 0;                    // reliable-type frames flagged 0x80
  // (link, towards b, data type, sequence) of every sequenced frame.
  std::set<std::tuple<std::size_t, bool, std::uint32_t, std::uint32_t>> seen;

  void count(std::size_t link, bool towards_b, const LinkFrame& frame);
  // Counts every frame the network's sides hand over from now on.
  void watch(TestNetwork& net);
};

}  // namespace vrelmox::testing
