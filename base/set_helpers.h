// Set operations on ordered sets.
#ifndef BASE_SET_HELPERS_H_
#define BASE_SET_HELPERS_H_

#include <algorithm>
#include <iterator>
#include <set>

namespace base {

// The elements that are in both `a` and `b`.
template <typename T>
std::set<T> GetIntersectSet(const std::set<T>& a, const std::set<T>& b) {
  std::set<T> result;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(result, result.end()));
  return result;
}

// The elements of `a` that are not in `b`.
template <typename T>
std::set<T> GetDifferenceSet(const std::set<T>& a, const std::set<T>& b) {
  std::set<T> result;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(result, result.end()));
  return result;
}

}  // namespace base

#endif  // BASE_SET_HELPERS_H_
