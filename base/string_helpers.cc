#include "base/string_helpers.h"

std::string strip_suffix(const std::string& s, const std::string& suffix) {
  using base::ends_with;
  CHECK(ends_with(s, suffix));
  return s.substr(0, s.size() - suffix.size());
}
