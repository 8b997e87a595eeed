// Test support of the back-end passes: which registers a program names, for the equivalence runs
// that compare only registers both programs have.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_BACKEND_TEST_UTIL_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_BACKEND_TEST_UTIL_H_

#include <regex>
#include <string>
#include <vector>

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

}  // namespace backend_testing
}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_BACKEND_TEST_UTIL_H_
