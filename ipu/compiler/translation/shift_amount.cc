/*
 * Combines two shifts axis by axis and prints a shift: (3, 1) merged with (2, 4) gives (3, 4).
 */
#include "ipu/compiler/translation/shift_amount.h"

#include <algorithm>
#include <sstream>

#include "base/logging.h"

namespace translation {

void ShiftAmount::Merge(const ShiftAmount& other) {
  // Only this side is checked; `other`'s left and top are ignored.
  CHECK_EQ(0, left);
  CHECK_EQ(0, top);
  x = std::max(x, other.x);
  y = std::max(y, other.y);
}

std::string ShiftAmount::ToString() const {
  std::ostringstream os;
  os << "(" << x << "x" << y << ")";
  if (left != 0 || top != 0) os << "[" << left << "," << top << "]";
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const ShiftAmount& shift) { return os << shift.ToString(); }

}  // namespace translation
