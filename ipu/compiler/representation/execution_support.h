// Helpers shared by the execution bodies of the instruction families and opcodes.
#ifndef IPU_COMPILER_REPRESENTATION_EXECUTION_SUPPORT_H_
#define IPU_COMPILER_REPRESENTATION_EXECUTION_SUPPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "ipu/compiler/representation/processor.h"

class InputOutputBuffer;
class Instruction;
class Operand;
class Program;

namespace execution {

// The program an instruction executes in: the processor's program, else the instruction's own.
Program* ExecutingProgram(const ExecutionContext& context, const Instruction* instruction);

// The I/O buffer record at `index` of the executing program ("buffer_index < buffers.size()").
const InputOutputBuffer& BufferRecord(const ExecutionContext& context, const Instruction* instruction, int64_t index);

// The operands of `operands` from position `first` on.
std::vector<Operand*> Tail(const std::vector<Operand*>& operands, size_t first);

// The lane coordinate of a context, with "all lanes" read as 0.
inline int64_t LaneCoordinate(int32_t coordinate) {
  return coordinate == ExecutionContext::kAllLanes ? 0 : coordinate;
}

// Reports an invalid program to the context's processor; the caller produces no value.
void Invalid(const ExecutionContext& context, const std::string& message);
inline bool Declined(const ExecutionContext& context) { return context.processor_->invalid_program(); }

// Reads every lane of a vector operand (with the halo for shift-class operands), or the single value
// of a scalar one read at lane (0, 0).
Array2d<int64_t> ReadAllLanes(const ExecutionContext& context, const Operand* op);

}  // namespace execution

#endif  // IPU_COMPILER_REPRESENTATION_EXECUTION_SUPPORT_H_
