// Test helpers of the IR: exact fatal-message expectations and the clean-up of the operands a test
// makes.
#ifndef IPU_COMPILER_REPRESENTATION_IR_TEST_UTIL_H_
#define IPU_COMPILER_REPRESENTATION_IR_TEST_UTIL_H_

#include <set>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"

// Set when the tests are built with the address sanitizer (the project's sanitizer build adds the
// undefined-behaviour checks to it).
#if defined(__SANITIZE_ADDRESS__)
#define IR_TESTING_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IR_TESTING_SANITIZED 1
#endif
#endif

namespace ir_testing {

// Takes `instructions` out of the use-def graph as a pass does when it removes them, and offers
// every operand they held to `DeleteIfUnused` of `program` (registered operands leave its
// registries). Every operand they hold must live on the heap.
inline void ReleaseOperands(Program* program, const std::vector<Instruction*>& instructions) {
  std::vector<Operand*> operands;
  std::set<Operand*> seen;
  for (Instruction* inst : instructions) {
    for (const std::vector<Operand*>* list : {&inst->Inputs(), &inst->Outputs()}) {
      for (Operand* operand : *list) {
        if (seen.insert(operand).second) operands.push_back(operand);
      }
    }
  }
  for (Instruction* inst : instructions) {
    inst->DisconnectOperands();
    inst->output_operands_.clear();
  }
  for (Operand* operand : operands) operand->DeleteIfUnused(program);
}

// A program that frees, when it goes, the operands a test made for it. A program does not own its
// operands: its registries keep pointers only and its destructor deletes its instructions without
// detaching them, so the operands live until their last use lets them go. A test that is done with
// its program has no use for them any more: this one releases the operands of the instructions in
// its list (which must all live on the heap) and destroys what its registries still hold. Operands
// a test took out of the registries are the test's to free.
class TestProgram : public Program {
 public:
  using Program::Program;
  ~TestProgram() {
    ReleaseOperands(this, std::vector<Instruction*>(instructions().begin(), instructions().end()));
#define ISA_VALUE_OPERAND(Kind, ...) DeleteAll(Registry<Kind##Operand>());
#define ISA_DEPENDENCY(Kind, SubType, Prefix) DeleteAll(Registry<Kind>());
#include "ipu/compiler/representation/isa.def"
  }

 private:
  template <typename T>
  static void DeleteAll(OperandRegistry<T>& registry) {
    std::vector<T*> operands;
    for (const auto& entry : registry.operands()) operands.push_back(entry.second);
    registry.Clear();
    for (T* operand : operands) delete operand;
  }
};

// `text` escaped for a death-test regular expression, without anchors.
inline std::string Escaped(const std::string& text) {
  const std::string exact = base_testing::ExactRegex(text);
  return exact.substr(1, exact.size() - 2);
}

// The output of a process that dies with a fatal message `text` logged from source file `file`
// (base name), at any line; only start-up lines may come before it.
inline std::string FatalRegex(const std::string& file, const std::string& text) {
  const std::string line = Escaped(file + ":") + "[0-9]+" + Escaped(" " + text + "\n");
  return "(^|\n)" + Escaped("[android 7 native] ") + line + Escaped("native : ") + line +
         Escaped("[android 7 native] terminating.\n") + "$";
}

// Installs the Android log capture and the death-test style these tests rely on.
class FatalTextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    base_testing::InstallAndroidLogCapture();
  }
};

}  // namespace ir_testing

#define EXPECT_FATAL(statement, file, text) \
  EXPECT_EXIT(statement, ::testing::KilledBySignal(SIGABRT), ::ir_testing::FatalRegex(file, text))

#endif  // IPU_COMPILER_REPRESENTATION_IR_TEST_UTIL_H_
