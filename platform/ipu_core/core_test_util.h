// Test support of the stencil core: a small core, operands and instructions owned by the fixture,
// and lane reads.
#ifndef PLATFORM_IPU_CORE_CORE_TEST_UTIL_H_
#define PLATFORM_IPU_CORE_CORE_TEST_UTIL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/translator_util.h"
#include "platform/ipu_core/stencil_core.h"

namespace platform {
namespace testing_support {

// 4 by 2 lanes with a halo of 2 columns and 2 rows.
inline StencilCoreConfig SmallConfig(int32_t isa_version = 0) {
  StencilCoreConfig config;
  config.id = 3;
  config.width = 4;
  config.height = 2;
  config.halo_width = 2;
  config.halo_height = 2;
  config.isa_version = isa_version;
  config.registers = 64;
  config.local_memory_words = 1024;
  config.data_memory_words = 256;
  config.scalar_memory_words = 256;
  return config;
}

class CoreTest : public ::testing::Test {
 protected:
  explicit CoreTest(const StencilCoreConfig& config = SmallConfig()) : core_(config) {}
  ~CoreTest() override {
    // Instructions first (the program owns those it lists), operands last.
    program_.reset();
    loose_instructions_.clear();
    operands_.clear();
  }

  template <typename Kind>
  Kind* Own(Kind* operand) {
    operands_.emplace_back(operand);
    return operand;
  }

  Operand* C(int64_t value) { return Own(new ConstantOperand(value)); }
  Operand* PT(bool value) { return Own(new PredicateConstantOperand(value ? 1 : 0)); }
  Operand* T(int64_t index) { return Own(new TempOperand(index)); }
  Operand* S(int64_t index) { return Own(new ShiftOperand(index)); }
  Operand* P(int64_t index) { return Own(new PredicateOperand(index)); }
  Operand* ST(int64_t index) { return Own(new ScalarTempOperand(index)); }
  Operand* SP(int64_t index) { return Own(new ScalarPredicateOperand(index)); }
  Operand* IL(int64_t index) { return Own(new InterlockOperand(index)); }
  Operand* V(int64_t index) { return Own(new VoteOperand(index)); }
  Operand* Pos(int64_t index) { return Own(new PositionOperand(index)); }
  Operand* SPos(int64_t index) { return Own(new ScalarPositionOperand(index)); }
  Operand* Str(const std::string& text) { return Own(new StringOperand(text)); }
  Operand* Dep() { return Own(new GenericDependency(next_dependency_++)); }

  // A new instruction with the modifier bits, inputs and outputs given; owned by the fixture until
  // it is appended to the program. Data "outputs" of a store become its inputs, as the class wants.
  Instruction* Make(int opcode, const std::vector<int>& modifiers, const std::vector<Operand*>& outputs,
                    const std::vector<Operand*>& inputs) {
    Instruction* instruction = translation::CreateInstruction(opcode);
    instruction->set_program(program_.get());
    for (int modifier : modifiers) instruction->AddModifier(modifier);
    for (Operand* input : inputs) instruction->AddInput(input);
    for (Operand* output : outputs) instruction->AddOutput(output);
    loose_instructions_.emplace_back(instruction);
    return instruction;
  }

  // Appends an instruction made by Make to the program, which then owns it.
  Instruction* Append(Instruction* instruction) {
    for (auto& loose : loose_instructions_) {
      if (loose.get() == instruction) loose.release();
    }
    program_->Append(instruction);
    return instruction;
  }

  // Adds a buffer record to the program and returns its index.
  int64_t AddBuffer(const std::string& name, int32_t type, int64_t buffer_id, int64_t min_z = 0, int64_t max_z = 0) {
    program_->AddIOBuffer(InputOutputBuffer(name, type, InstructionModifiers(), buffer_id, 1, 1, 1, 1, 0, 0, min_z, max_z));
    return static_cast<int64_t>(program_->io_buffers().size()) - 1;
  }

  // Sets register `index` of a vector type at every lane of the array and its halo.
  template <typename ValueOf>
  void SetLanes(int register_type, uint32_t index, ValueOf value_of) {
    const StencilCoreConfig& config = core_.config();
    for (int32_t y = 0; y < config.height + config.halo_height; ++y) {
      for (int32_t x = 0; x < config.width + config.halo_width; ++x) {
        core_.Registers(register_type).Set(index, static_cast<uint32_t>(x), static_cast<uint32_t>(y), value_of(x, y));
      }
    }
  }

  ExecutionContext Lane(int32_t x, int32_t y) { return ExecutionContext{&core_, x, y}; }
  int64_t At(const Operand* op, int32_t x = 0, int32_t y = 0) { return op->Read(Lane(x, y)); }
  void Execute(Instruction* instruction) {
    core_.SetProgram(program_.get());
    core_.ExecuteInstruction(instruction);
  }

  StencilCore core_;
  std::unique_ptr<Program> program_ = std::make_unique<Program>("kernel");

 private:
  std::vector<std::unique_ptr<Operand>> operands_;
  std::vector<std::unique_ptr<Instruction>> loose_instructions_;
  int64_t next_dependency_ = 1;
};

// Short names of the modifier bits.
constexpr int kSat = INSTRUCTION_MODIFIER_sat;
constexpr int kS = INSTRUCTION_MODIFIER_s;
constexpr int kPk = INSTRUCTION_MODIFIER_pk;
constexpr int kOv = INSTRUCTION_MODIFIER_ov;
constexpr int kB8 = INSTRUCTION_MODIFIER_b8;
constexpr int kB16 = INSTRUCTION_MODIFIER_b16;
constexpr int kB32 = INSTRUCTION_MODIFIER_b32;
constexpr int kB64 = INSTRUCTION_MODIFIER_b64;
constexpr int kF2 = INSTRUCTION_MODIFIER_f2;
constexpr int kF4 = INSTRUCTION_MODIFIER_f4;
constexpr int kF8 = INSTRUCTION_MODIFIER_f8;
constexpr int kRtn = INSTRUCTION_MODIFIER_rtn;
constexpr int kFp = INSTRUCTION_MODIFIER_fp;
constexpr int kNh = INSTRUCTION_MODIFIER_nh;
constexpr int kShared = INSTRUCTION_MODIFIER_shared;

}  // namespace testing_support
}  // namespace platform

#endif  // PLATFORM_IPU_CORE_CORE_TEST_UTIL_H_
