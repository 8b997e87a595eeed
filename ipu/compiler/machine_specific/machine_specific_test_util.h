// Test helpers of the machine-specific lowerings: listings with the registers a pass made, and
// input rows cut to the registers a program names.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_MACHINE_SPECIFIC_TEST_UTIL_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_MACHINE_SPECIFIC_TEST_UTIL_H_

#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace translation {
namespace testing {

// The program's instructions, one a line, with the registers the pass made (index 512 and up)
// printed as NEW.
inline std::string Listing(const Program* program) {
  std::string text;
  for (const Instruction* inst : program->instructions()) text += inst->ToString() + ";\n";
  return std::regex_replace(text, std::regex("\\b([a-z]+)[0-9]{3,}\\b"), "NEW$1");
}

// The printed slots of a VLIW word, first slot first.
inline std::vector<std::string> SlotTexts(const Instruction* word) {
  std::vector<std::string> texts;
  for (const Instruction* slot : word->Slots()) texts.push_back(slot->ToString());
  return texts;
}

// The rows with only the registers `text` names.
inline std::vector<CoreInputRow> RowsFor(const std::string& text, std::vector<CoreInputRow> rows) {
  for (auto& row : rows) {
    for (auto it = row.registers.begin(); it != row.registers.end();) {
      it = std::regex_search(text, std::regex("\\b" + it->first + "\\b")) ? std::next(it) : row.registers.erase(it);
    }
  }
  return rows;
}

}  // namespace testing
}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_MACHINE_SPECIFIC_TEST_UTIL_H_
