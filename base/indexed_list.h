// An insertion-ordered list with an ordered index from value to the value's entries.
//
// A value may be appended more than once (an instruction that reads an operand in two input slots
// holds two entries of that operand's consumer list). Membership, counting and removal by value go
// through the index in logarithmic time; iteration follows insertion order.
#ifndef BASE_INDEXED_LIST_H_
#define BASE_INDEXED_LIST_H_

#include <cstddef>
#include <iterator>
#include <list>
#include <map>

#include "base/logging.h"

namespace base {

template <typename T, typename Compare = std::less<T>>
class IndexedList {
 public:
  using List = std::list<T>;
  using iterator = typename List::iterator;
  using const_iterator = typename List::const_iterator;
  using value_type = T;

  IndexedList() = default;
  IndexedList(const IndexedList& other) { *this = other; }
  IndexedList& operator=(const IndexedList& other) {
    if (this != &other) {
      clear();
      for (const T& value : other.list_) push_back(value);
    }
    return *this;
  }
  IndexedList(IndexedList&&) = default;
  IndexedList& operator=(IndexedList&&) = default;

  // Appends one entry.
  void push_back(const T& value) {
    list_.push_back(value);
    // Equal keys keep their insertion order in the multimap, so the first entry of a value is
    // the one added first.
    index_.emplace(value, std::prev(list_.end()));
  }

  // Puts one entry in front of the list (for lists that hold each value once: the index of a value
  // entered twice then no longer follows list order).
  void push_front(const T& value) {
    list_.push_front(value);
    index_.emplace(value, list_.begin());
  }

  // Removes every entry of `value`; nothing happens when there is none.
  void Remove(const T& value) {
    auto range = index_.equal_range(value);
    for (auto it = range.first; it != range.second; ++it) list_.erase(it->second);
    index_.erase(range.first, range.second);
  }

  // Removes the entry of `value` that was added first; returns false when there is none.
  bool RemoveFirst(const T& value) {
    auto it = index_.find(value);
    if (it == index_.end()) return false;
    list_.erase(it->second);
    index_.erase(it);
    return true;
  }

  // Removes the entry at `position`, which must be an entry of this list; returns the following one.
  iterator Erase(iterator position) {
    auto range = index_.equal_range(*position);
    auto iit = range.first;
    while (iit != range.second && iit->second != position) ++iit;
    if (iit == range.second) iit = index_.end();
    CHECK(iit != index_.end());
    index_.erase(iit);
    return list_.erase(position);
  }

  // The number of entries of `value`.
  size_t count(const T& value) const { return index_.count(value); }
  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  const T& front() const { return list_.front(); }
  void clear() {
    index_.clear();
    list_.clear();
  }

  iterator begin() { return list_.begin(); }
  iterator end() { return list_.end(); }
  const_iterator begin() const { return list_.begin(); }
  const_iterator end() const { return list_.end(); }

 private:
  List list_;
  std::multimap<T, iterator, Compare> index_;
};

}  // namespace base

#endif  // BASE_INDEXED_LIST_H_
