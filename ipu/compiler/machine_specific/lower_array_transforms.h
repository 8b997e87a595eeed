// Lowers the array-wide lane movements `broadcast`, `butterfly`, `compact` and `expand` to
// neighbour reads (`rdnxyi`) whose memory-immediate word also carries a lane pattern and may name a
// second source.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_LOWER_ARRAY_TRANSFORMS_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_LOWER_ARRAY_TRANSFORMS_H_

#include <cstdint>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/hal/hardware_setup.h"

class Instruction;
class Operand;
class Program;

namespace translation {

// Input slots of `butterfly` (slot 0 is the source).
enum ButterflyInput {
  BUTTERFLY_INPUT_RADIX = 1,
  BUTTERFLY_INPUT_DIMENSION = 2,
  BUTTERFLY_INPUT_INVERT = 3,
};

class LowerArrayTransforms : public BaseTranslation {
 public:
  LowerArrayTransforms(Program* program, const StencilProcessorDescription& description);

  void Translate() override;

  // Emits before `context` the reads that move `source` by `distance` lanes along `axis` (0 x,
  // 1 y), the last one taking `pattern` and a second source: `second` when given, else `source`
  // itself when the pattern is not 0. Returns the value read, or `source` when nothing moves.
  Operand* EmitNeighbourRead(Instruction* context, Operand* source, int64_t distance, int axis, int64_t pattern,
                             Operand* second);

 private:
  void LowerCompact(Instruction* compact);
  void LowerExpand(Instruction* expand);
  void LowerBroadcast(Instruction* broadcast);
  void LowerButterfly(Instruction* butterfly);
  // Whether the broadcast's only consumer is a `compact` that takes back exactly its scopes.
  bool CancelsWithCompact(const Instruction* broadcast) const;
  // A scalar broadcast that SpreadsToVectorLanes: lane (x, y) read into lane (0, 0), spread over
  // the array, and the readers of the scalar read that vector.
  void SpreadToVectorLanes(Instruction* broadcast);
  // Hands the result `value` of `inst` to its output (through a copy when `through_copy`, else by
  // giving the output to the producer of `value`) and removes `inst`.
  void Finish(Instruction* inst, Operand* value, bool through_copy);

  const StencilProcessorDescription description_;
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_LOWER_ARRAY_TRANSFORMS_H_
