// Instructions that read or write the lanes' RAM directly (memory-to-memory moves, masked vector
// loads into a memory operand, neighbour reads of memory operands) are split so that RAM is reached
// only through register-to-memory and memory-to-register moves.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_LOWER_MEMORY_COPY_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_LOWER_MEMORY_COPY_H_

#include "ipu/compiler/translation/base_translation.h"

class Instruction;
class Program;

namespace translation {

class LowerMemoryCopy : public BaseTranslation {
 public:
  explicit LowerMemoryCopy(Program* program);
  ~LowerMemoryCopy() override;

  void Translate() override;

  // Input `index` of the instruction is read into a fresh register by an mmov placed before it.
  void LoadMemoryInput(Instruction* instruction, int index);
  // Output 0 of the instruction becomes a fresh register that an mmov after it stores.
  void StoreMemoryOutput(Instruction* instruction);
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_LOWER_MEMORY_COPY_H_
