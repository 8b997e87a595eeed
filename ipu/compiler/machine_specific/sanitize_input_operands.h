// Materialises the symbol operands that the 32-bit I/O emulation cannot split: the predicate of a
// 32-bit `sel` and the stored value of a 32-bit `output`.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_SANITIZE_INPUT_OPERANDS_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_SANITIZE_INPUT_OPERANDS_H_

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/translator_options.h"

namespace translation {

class SanitizeInputOperands : public BaseTranslation {
 public:
  SanitizeInputOperands(Program* program, const TranslatorOptions& options);
  ~SanitizeInputOperands() override;

  // Changes nothing unless the option `emulate_32bit` is set.
  void Translate() override;

 private:
  void SanitizeInstruction(Instruction* inst);

  const TranslatorOptions& options_;
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_SANITIZE_INPUT_OPERANDS_H_
