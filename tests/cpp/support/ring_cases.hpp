// Tables of network cases built on a ring (the nodes 0 .. ring-1 in its order, the origin 0, the
// ring's links listed first): what the tests running such tables share.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vrelmox::testing {

// Appends each case on a ring (`ring` above 0) again with its links made in another order: the
// origin's link to node 1 first, then the rest of the ring from the far side back (the far node's
// link toward the origin's other side first), then the links past the ring as they were, so that
// the far node takes first the copy of the way the origin does not pick. The copy is named
// "<name> mixed".
template <class Case>
void add_mixed_link_orders(std::vector<Case>& all) {
  const std::size_t count = all.size();
  for (std::size_t i = 0; i < count; ++i) {
    Case c = all[i];
    if (c.ring == 0) continue;
    decltype(c.links) mixed = {{0, 1}};
    for (std::size_t k = c.ring - 1; k >= 1; --k) mixed.push_back({k, (k + 1) % c.ring});
    mixed.insert(mixed.end(), c.links.begin() + static_cast<std::ptrdiff_t>(c.ring), c.links.end());
    c.links = mixed;
    c.name += " mixed";
    all.push_back(c);
  }
}

// The case of `all` named `name`; a test failure and an empty case when there is none.
template <class Case>
Case case_named(const std::vector<Case>& all, const std::string& name) {
  for (const Case& c : all) {
    if (c.name == name) return c;
  }
  ADD_FAILURE() << "no case " << name;
  return {};
}

}  // namespace vrelmox::testing
