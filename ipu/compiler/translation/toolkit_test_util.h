// Fixtures of the toolkit tests: programs read from their text form, instructions found by their
// printed form, and the check that every producer and consumer link of a program is consistent.
#ifndef IPU_COMPILER_TRANSLATION_TOOLKIT_TEST_UTIL_H_
#define IPU_COMPILER_TRANSLATION_TOOLKIT_TEST_UTIL_H_

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/parser_util.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace toolkit_testing {

// A program read from `text` (after a "[name]\n!visa\n" header), freed with its operands.
class ParsedProgram {
 public:
  explicit ParsedProgram(const std::string& text) : program_(ParseProgramFromString("[p]\n!visa\n" + text)) {
    translation::testing::SetBlockHeads(program_);
  }
  ~ParsedProgram() { DeleteProgramAndOperands(program_); }
  Program* get() const { return program_; }
  Program* operator->() const { return program_; }

  // The n-th instruction (0-based) of the list.
  Instruction* At(int n) const {
    auto it = program_->instructions().begin();
    std::advance(it, n);
    return *it;
  }
  // The first instruction whose printed form starts with `prefix`.
  Instruction* Find(const std::string& prefix) const {
    for (Instruction* inst : program_->instructions()) {
      if (inst->ToString().compare(0, prefix.size(), prefix) == 0) return inst;
    }
    ADD_FAILURE() << "no instruction " << prefix << " in\n" << program_->ToString();
    return nullptr;
  }

 private:
  Program* program_;
};

// Two nested loops for lifetime splitting: t0 travels through both as a carried register, t11 is
// imported into the outer loop and never read. The unread import goes; then t0, examined at the
// same index, becomes a pure import of both loops, read inside the inner loop and after the outer.
inline constexpr char kNestedCarriedLoops[] = R"(mov.b16 t0 <- 5;
mov.b16 t11 <- 7;
mov.b16 st1 <- 0;
loop.b16 handle2, st2, null, null, null, t1 <- null, st1, 10, 1, t11, t0;
  mov.b16 st4 <- 0;
  loop.b16 handle3, st5, null, null, t2 <- null, st4, 4, 1, t1;
    add.b16 t3 <- t2, 1;
  endloop.b16 null, st6, null, null, t9 <- handle3, st5, 4, 1, t2;
endloop.b16 null, st3, null, null, null, t10 <- handle2, st2, 10, 1, t11, t9;
add.b16 t4 <- t10, 2;
)";

// Each input slot has exactly one consumer entry of its instruction, each produced output names
// its instruction as producer, and each consumer entry belongs to an instruction of the program
// that reads the operand.
inline void ExpectLinksConsistent(const Program* program) {
  std::set<const Operand*> operands;
  for (const Instruction* inst : program->instructions()) {
    for (const Operand* input : inst->Inputs()) {
      operands.insert(input);
      size_t slots = 0;
      for (const Operand* other : inst->Inputs()) slots += other == input ? 1 : 0;
      EXPECT_EQ(input->consumers().count(const_cast<Instruction*>(inst)), slots)
          << input->ToString() << " in " << inst->ToString();
    }
    for (const Operand* output : inst->Outputs()) {
      operands.insert(output);
      if (!output->IsConstant()) {
        EXPECT_EQ(output->producer(), inst) << output->ToString() << " of " << inst->ToString();
      }
    }
  }
  for (const Operand* operand : operands) {
    for (Instruction* consumer : operand->consumers()) {
      EXPECT_TRUE(program->Contains(consumer)) << operand->ToString();
      EXPECT_TRUE(consumer->HasInput(operand)) << operand->ToString() << " by " << consumer->ToString();
    }
  }
}

// Every operand that `instructions` read or write.
inline std::set<Operand*> OperandsOf(const std::vector<Instruction*>& instructions) {
  std::set<Operand*> operands;
  for (const Instruction* inst : instructions) {
    operands.insert(inst->Inputs().begin(), inst->Inputs().end());
    operands.insert(inst->Outputs().begin(), inst->Outputs().end());
  }
  return operands;
}

// Frees the `candidates` that no instruction of the program refers to any more and that nothing
// uses: operands an edit left alive on purpose (instruction removal releases nothing), which the
// test owns once it is done with them. Every candidate must still be allocated.
inline void FreeOrphans(const Program* program, const std::set<Operand*>& candidates) {
  const std::vector<Instruction*> remaining(program->instructions().begin(), program->instructions().end());
  const std::set<Operand*> referenced = OperandsOf(remaining);
  for (Operand* operand : candidates) {
    if (referenced.count(operand) == 0 && operand->IsUnused()) delete operand;
  }
}

// The number of instructions of `opcode` in the program.
inline int CountOpcode(const Program* program, int opcode) {
  int count = 0;
  for (const Instruction* inst : program->instructions()) count += inst->Opcode() == opcode ? 1 : 0;
  return count;
}

}  // namespace toolkit_testing

#endif  // IPU_COMPILER_TRANSLATION_TOOLKIT_TEST_UTIL_H_
