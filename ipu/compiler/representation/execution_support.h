// Helpers shared by the execution bodies of the instruction families and opcodes.
#ifndef IPU_COMPILER_REPRESENTATION_EXECUTION_SUPPORT_H_
#define IPU_COMPILER_REPRESENTATION_EXECUTION_SUPPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/processor.h"

class ArithmeticInstruction;
class InputOutputBuffer;
class Instruction;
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

// Runs `body(x, y)` at lanes x < columns (outer) and y < rows (inner), as the processor executes
// an instruction lane by lane: no further lane once it has stalled or found the program invalid.
template <typename Body>
inline void ForEachLane(const Processor* processor, int32_t columns, int32_t rows, Body body) {
  for (int32_t x = 0; x < columns; ++x) {
    for (int32_t y = 0; y < rows; ++y) {
      if (processor->stalled() || processor->invalid_program()) return;
      body(x, y);
    }
  }
}

// The inputs of an arithmetic lane loop: the data operands among an instruction's first `count`
// inputs and its carry-in (a trailing predicate input), resolved for all lanes.
struct ArithmeticSources {
  size_t count = 0;
  bool data[6] = {};
  LaneSource value[6];
  bool has_carry = false;
  bool inverted_carry = false;
  LaneSource carry;

  int64_t Value(size_t i, int32_t x, int32_t y) const { return data[i] ? value[i].Read(x, y) : 0; }
  int64_t Carry(int32_t x, int32_t y) const {
    if (!has_carry) return 0;
    const int64_t bit = carry.Read(x, y) & 1;
    return inverted_carry ? bit ^ 1 : bit;
  }
};

// One plain arithmetic instruction (not a packed pair or wide) at the lanes of a lane loop, its
// operands resolved once: Lane executes lane (x, y) as ArithmeticInstruction::Execute does there.
class ArithmeticLanes {
 public:
  // False when an operand cannot be resolved for lanes x < columns, y < rows.
  bool Resolve(ArithmeticInstruction* instruction, Processor* processor, int32_t columns, int32_t rows);
  void Lane(int32_t x, int32_t y) const;

 private:
  ArithmeticInstruction* instruction_ = nullptr;
  Processor* processor_ = nullptr;
  ArithmeticSources in_;
  bool has_result_ = false;
  bool has_flag_ = false;
  LaneTarget result_;
  LaneTarget flag_;
};

// Reads every lane of a vector operand (with the halo for shift-class operands), or the single value
// of a scalar one read at lane (0, 0).
Array2d<int64_t> ReadAllLanes(const ExecutionContext& context, const Operand* op);

}  // namespace execution

#endif  // IPU_COMPILER_REPRESENTATION_EXECUTION_SUPPORT_H_
