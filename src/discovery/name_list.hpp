// A compact list of names: the connections of a topology board. A board names every node its
// node hears, so a node that knows N nodes holds about N x N such names; kept as one block of
// their bytes and one of their end offsets, a name takes its length and 4 bytes (a list of
// std::string took 32 bytes a name, and more past 15 bytes). The list reads as std::string_view
// values, in the order they were added; a board keeps it sorted byte-wise without repeats.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace vrelmox {

class NameList {
 public:
  // Random access over the names; each reads as a view into the list (valid until it changes).
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using reference = std::string_view;
    using pointer = void;

    iterator() = default;
    iterator(const NameList* list, std::size_t index) : list_(list), index_(index) {}

    std::string_view operator*() const { return (*list_)[index_]; }
    std::string_view operator[](difference_type n) const {
      return (*list_)[static_cast<std::size_t>(static_cast<difference_type>(index_) + n)];
    }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++index_;
      return before;
    }
    iterator& operator--() {
      --index_;
      return *this;
    }
    iterator operator--(int) {
      iterator before = *this;
      --index_;
      return before;
    }
    iterator& operator+=(difference_type n) {
      index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + n);
      return *this;
    }
    iterator& operator-=(difference_type n) { return *this += -n; }
    friend iterator operator+(iterator it, difference_type n) { return it += n; }
    friend iterator operator+(difference_type n, iterator it) { return it += n; }
    friend iterator operator-(iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const iterator& a, const iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const iterator& a, const iterator& b) { return a.index_ <=> b.index_; }

   private:
    const NameList* list_ = nullptr;
    std::size_t index_ = 0;
  };
  using const_iterator = iterator;
  using value_type = std::string_view;

  NameList() = default;
  NameList(std::initializer_list<std::string_view> names);
  // From a list of strings, as the payload readers and tests write them.
  NameList(const std::vector<std::string>& names);  // NOLINT: implicit, as a list of names is

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return {text_.data() + begin, ends_[i] - begin};
  }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }
  std::string_view front() const { return (*this)[0]; }
  std::string_view back() const { return (*this)[size() - 1]; }

  void push_back(std::string_view name);
  void append(const NameList& other);
  void clear() {
    text_.clear();
    ends_.clear();
  }
  // Removes every name equal to `name`; true when one was there.
  bool erase(std::string_view name);
  // Removes every name `drop(name)` holds for; the number removed.
  template <class Pred>
  std::size_t erase_if(Pred drop) {
    NameList kept;
    for (std::string_view name : *this) {
      if (!drop(name)) kept.push_back(name);
    }
    const std::size_t removed = size() - kept.size();
    if (removed != 0) *this = std::move(kept);
    return removed;
  }

  // Sorts the names byte-wise and drops repeats.
  void sort_unique();
  // True when the names are strictly ascending byte-wise (sorted, no repeats).
  bool sorted_unique() const;
  // In a sorted list: whether it holds `name`.
  bool contains_sorted(std::string_view name) const;
  bool contains(std::string_view name) const;

  // The names as strings, for writers that take a list of them.
  std::vector<std::string> strings() const;
  // The bytes the list holds on the heap: its names' bytes and their end offsets.
  std::uint64_t heap_bytes() const {
    return text_.size() + sizeof(std::uint32_t) * ends_.size();
  }

  friend bool operator==(const NameList& a, const NameList& b) {
    return a.ends_ == b.ends_ && a.text_ == b.text_;
  }
  friend bool operator==(const NameList& a, const std::vector<std::string>& b);

 private:
  std::vector<char> text_;
  std::vector<std::uint32_t> ends_;  // the end of each name in text_
};

// Appends `names` to a list of strings (what a writer of name lists takes).
void append_names(std::vector<std::string>& to, const NameList& names);

}  // namespace vrelmox
