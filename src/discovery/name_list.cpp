/*
 * Stores names as one run of bytes in text_ plus the end offset of each name in ends_.
 * Construction, append, erase_if and sort_unique add names through push_back, so the two vectors
 * grow together and one length check covers them. Removal and sorting build a second list and move
 * it over this one, so views taken earlier must not be used afterwards.
 */
#include "discovery/name_list.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "config/error.hpp"

namespace vrelmox {

NameList::NameList(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) push_back(name);
}

NameList::NameList(const std::vector<std::string>& names) {
  std::size_t bytes = 0;
  for (const std::string& name : names) bytes += name.size();
  text_.reserve(bytes);
  ends_.reserve(names.size());
  for (const std::string& name : names) push_back(name);
}

// An empty name is allowed: it adds no bytes and repeats the previous end offset. text_.size()
// never passes the 32-bit maximum, so the subtraction cannot wrap.
void NameList::push_back(std::string_view name) {
  // The offsets are 32-bit: a list past 4 GiB of names is beyond any payload a node reads.
  if (name.size() > std::numeric_limits<std::uint32_t>::max() - text_.size()) {
    throw Panic("name list too long");
  }
  text_.insert(text_.end(), name.begin(), name.end());
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
}

void NameList::append(const NameList& other) {
  if (other.empty()) return;
  text_.reserve(text_.size() + other.text_.size());
  ends_.reserve(ends_.size() + other.ends_.size());
  for (std::string_view name : other) push_back(name);
}

// `name` may itself be a view into this list, because erase_if leaves the old bytes in place until
// every name has been tested.
bool NameList::erase(std::string_view name) {
  return erase_if([&](std::string_view held) { return held == name; }) != 0;
}

void NameList::sort_unique() {
  if (sorted_unique()) return;
  // The views point into text_, so the result is built in a separate list. For b, a, b they sort
  // to a, b, b, unique leaves a, b, and the new text_ is "ab" with ends 1 and 2.
  std::vector<std::string_view> names(begin(), end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  NameList sorted;
  sorted.text_.reserve(text_.size());
  sorted.ends_.reserve(names.size());
  for (std::string_view name : names) sorted.push_back(name);
  *this = std::move(sorted);
}

bool NameList::sorted_unique() const {
  // Starting at 1 makes an empty list and a single name count as sorted.
  for (std::size_t i = 1; i < size(); ++i) {
    if (!((*this)[i - 1] < (*this)[i])) return false;
  }
  return true;
}

bool NameList::contains_sorted(std::string_view name) const {
  return std::binary_search(begin(), end(), name);
}

bool NameList::contains(std::string_view name) const {
  return std::find(begin(), end(), name) != end();
}

std::vector<std::string> NameList::strings() const {
  std::vector<std::string> out;
  append_names(out, *this);
  return out;
}

bool operator==(const NameList& a, const std::vector<std::string>& b) {
  // The size test must come first, since std::equal reads as many items from `b` as `a` holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void append_names(std::vector<std::string>& to, const NameList& names) {
  to.reserve(to.size() + names.size());
  for (std::string_view name : names) to.emplace_back(name);
}

}  // namespace vrelmox
