// Small string predicates.
#ifndef BASE_STRING_HELPERS_H_
#define BASE_STRING_HELPERS_H_

#include <string>

namespace base {

inline bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace base

#endif  // BASE_STRING_HELPERS_H_
