// Test support of the back-end passes: the packing phases, and which registers a program names, for the equivalence runs
// that compare only registers both programs have.
#ifndef IPU_COMPILER_BACK_END_BACKEND_TEST_UTIL_H_
#define IPU_COMPILER_BACK_END_BACKEND_TEST_UTIL_H_

#include <regex>
#include <string>
#include <vector>

#include "ipu/compiler/back_end/instruction_bundling.h"
#include "ipu/compiler/back_end/vliw_scheduler.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace translation {
namespace backend_testing {

// Whether the program text `text` names register `name` (st2 is not named by st20).
inline bool NamesRegister(const std::string& text, const std::string& name) {
  return std::regex_search(text, std::regex("(^|[^a-z0-9])" + name + "([^0-9]|$)"));
}

// Equivalence options whose result registers are those of `names` that `program` names.
inline testing::EquivalenceOptions ResultRegisters(const Program* program, const std::vector<std::string>& names) {
  testing::EquivalenceOptions eq;
  const std::string text = program->ToString();
  for (const std::string& name : names) {
    if (NamesRegister(text, name)) eq.result_registers.push_back(name);
  }
  return eq;
}

// The back-end phases "fuse_instructions", "instruction_bundling" and "vliwify"; the program of
// words then reads back as a physical program.
inline void PackProgram(Program* program, const TranslatorOptions& options) {
  const StencilProcessorDescription description = testing::DefaultStencilProcessorDescription();
  testing::RunPass<InstructionFusion>(program);
  testing::RunPass<InstructionBundling>(program, description, options);
  VliwifyProgram(description, options, program);
  program->set_type(1);
}

}  // namespace backend_testing
}  // namespace translation

#endif  // IPU_COMPILER_BACK_END_BACKEND_TEST_UTIL_H_
