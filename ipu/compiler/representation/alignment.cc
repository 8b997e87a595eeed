/*
 * Brings a residue to one canonical form at construction, so factor 4 with offset -1 is stored,
 * compared and printed as *4+3; factor 0 keeps its offset.
 */
#include "ipu/compiler/representation/alignment.h"

#include "base/logging.h"

Alignment::Alignment(int64_t factor, int64_t offset) : factor_(factor), offset_(offset) {
  CHECK_GE(factor, 0) << ToString();
  if (factor_ != 0) {
    offset_ %= factor_;
    if (offset_ < 0) offset_ += factor_;
  }
}

std::string Alignment::ToString() const {
  return "*" + std::to_string(factor_) + "+" + std::to_string(offset_);
}

std::ostream& operator<<(std::ostream& os, const Alignment& alignment) {
  return os << alignment.ToString();
}
