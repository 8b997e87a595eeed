// What is known about an integer value as a residue: value = factor * k + offset for some k.
// A factor of 0 means the value is exactly `offset`.
#ifndef IPU_COMPILER_REPRESENTATION_ALIGNMENT_H_
#define IPU_COMPILER_REPRESENTATION_ALIGNMENT_H_

#include <cstdint>
#include <ostream>
#include <string>

class Alignment {
 public:
  Alignment() = default;
  // A negative factor is fatal ("factor >= 0"). A non-zero factor reduces the offset into
  // [0, factor) with floor semantics.
  Alignment(int64_t factor, int64_t offset);

  int64_t factor() const { return factor_; }
  int64_t offset() const { return offset_; }
  // "*", the factor, "+", the offset.
  std::string ToString() const;

  bool operator==(const Alignment& other) const {
    return factor_ == other.factor_ && offset_ == other.offset_;
  }
  bool operator!=(const Alignment& other) const { return !(*this == other); }

 private:
  int64_t factor_ = 1;
  int64_t offset_ = 0;
};

std::ostream& operator<<(std::ostream& os, const Alignment& alignment);

#endif  // IPU_COMPILER_REPRESENTATION_ALIGNMENT_H_
