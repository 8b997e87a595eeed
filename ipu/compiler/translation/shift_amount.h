// How far a kernel is shifted when two kernels are fused or a kernel is normalised: x and y in
// execution pixels, and a left and top that every shift built so far leaves at 0. The same text
// form serves the rectangles of the sheet repository.
#ifndef IPU_COMPILER_TRANSLATION_SHIFT_AMOUNT_H_
#define IPU_COMPILER_TRANSLATION_SHIFT_AMOUNT_H_

#include <cstdint>
#include <ostream>
#include <string>

namespace translation {

struct ShiftAmount {
  int32_t left = 0;
  int32_t top = 0;
  int32_t x = 0;
  int32_t y = 0;

  // The larger x and the larger y of both; this shift's left and top must be 0.
  void Merge(const ShiftAmount& other);
  // "(" x "x" y ")", then "[" left "," top "]" when either is not 0.
  std::string ToString() const;
};

std::ostream& operator<<(std::ostream& os, const ShiftAmount& shift);

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_SHIFT_AMOUNT_H_
