// Discovery traffic on a test network as it leaves each node: the frames and bytes of the
// discovery types (7 to 17) that each node hands to its links, its own and those it passes on,
// and the clock times of each node's own announcements (the times its address packets leave a
// Router, its link capabilities packets a Relay). The meter takes the network's tap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/test_network.hpp"

namespace vrelmox::testing {

class DiscoveryMeter {
 public:
  explicit DiscoveryMeter(TestNetwork& net);

  struct Figures {
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
  };
  // What the node sent since the meter was made or last cleared.
  Figures sent(std::size_t node) const { return node < sent_.size() ? sent_[node] : Figures{}; }
  Figures total() const;
  // The distinct times the node announced itself since then, in order.
  std::vector<std::uint64_t> announce_times(std::size_t node) const {
    return node < announced_.size() ? announced_[node] : std::vector<std::uint64_t>{};
  }
  void clear();

 private:
  void count(std::size_t link, bool towards_b, const LinkFrame& frame);

  TestNetwork& net_;
  std::vector<Figures> sent_;
  std::vector<std::vector<std::uint64_t>> announced_;
};

}  // namespace vrelmox::testing
