// Loop utilities of the IR toolkit.
#ifndef IPU_COMPILER_TRANSLATION_LOOP_UTIL_H_
#define IPU_COMPILER_TRANSLATION_LOOP_UTIL_H_

#include <cstdint>

#include "ipu/compiler/representation/bounds.h"
#include "ipu/compiler/representation/operand.h"

namespace translation {

// A value as target * scale + offset.
struct LinearValueBounds {
  // The operand the value is expressed in (usually a loop's counter).
  const Operand* target = nullptr;
  int32_t scale = 1;
  Bounds offset = Bounds(0, 0);
};

// Whether `operand` can be expressed through the state's target by sums, differences, products
// and left shifts by constants, and multiply-adds with a constant factor; the state then holds
// the scale and the offset gathered. Entries come from the producers' program bounds. A false
// answer leaves the state unchanged.
bool ComputeValueBounds(LinearValueBounds* state, const Operand* operand);

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_LOOP_UTIL_H_
