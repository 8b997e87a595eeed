#include "ipu/hal/common.h"

#include <algorithm>

#include "base/logging.h"

namespace base {

int32_t Range::GetLength() const {
  const int64_t length = int64_t{last} - first + 1;
  CHECK_GE(length, 0);
  return static_cast<int32_t>(length);
}

void Range::Union(const Range& other) {
  if (other.IsEmpty()) return;
  if (IsEmpty()) {
    *this = other;
    return;
  }
  first = std::min(first, other.first);
  last = std::max(last, other.last);
}

std::ostream& operator<<(std::ostream& os, const Range& range) {
  return os << "(" << range.first << ":" << range.last << ")";
}

}  // namespace base
