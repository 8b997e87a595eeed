// Line-buffer sheet accesses in the form the hardware executes: the sheet generator's register
// words loaded by movs into the interlock's bank of sheet-generator registers, then one startio.
// After register allocation the start target (word 5) of every transfer is patched with the
// address of the registers or RAM entries that hold its data.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_LOWER_SHEET_ACCESSES_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_LOWER_SHEET_ACCESSES_H_

#include <string>
#include <vector>

#include "ipu/compiler/representation/sheet_generator_registers.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/hardware_setup.h"

class Instruction;
class Operand;
class Program;

namespace translation {

class LowerSheetAccesses : public BaseTranslation {
 public:
  LowerSheetAccesses(Program* program, const StencilProcessorDescription& description,
                     const TranslatorOptions& options);
  ~LowerSheetAccesses() override;

  // Phase "lower_sheet_accesses": every line-buffer access becomes its register-word movs and a
  // startio; the program carries "__option_use_shg_io" = 1 afterwards.
  void Translate() override;
  // Orders every register-word mov after the last stall of its interlock before it.
  void AddRegisterWriteDependencies();
  // Phase "patch_startio_targets": the start target of every startio from its final registers.
  void PatchStartioTargets();

  void LowerAccess(Instruction* access);
  void ComputeSheetGeneratorConfig(const Instruction* access, SheetGeneratorRegisters* registers) const;
  // One mov per word before the access; their outputs are appended to `words` in word order.
  void EmitRegisterWordMoves(Instruction* access, const SheetGeneratorRegisters& registers,
                             std::vector<Operand*>* words);
  // Merges a run-time symbol into the word source of `mov`.
  void OrSymbolIntoWord(Instruction* mov, Operand* symbol);
  // Merges `value`, cut to the width of the field at bit `shift` of the word, into word `word`.
  void OrShiftedIntoWord(Instruction* access, Operand* value, int word, int shift);
  // The symbol of the accessed buffer with `suffix`; for a run-time buffer choice a select tree of
  // the candidates' symbols.
  Operand* CreateBufferOperand(Instruction* access, const std::string& suffix);
  // The buffer coordinate of an upsampled access, computed before `position`. With `remainder`,
  // the phase within the divisor is written there.
  Operand* ComputeUpsampledCoordinate(Instruction* position, bool fractional, Operand* coordinate, int64_t divisor,
                                      Operand* scale, int64_t offset, Operand** remainder);

  void PatchStartioTarget(Instruction* startio);
  static void SetTransferTarget(SheetGeneratorRegisters* registers, const Operand* operand, const Program* program,
                                const StencilProcessorDescription& description, const TranslatorOptions& options);
  static void CheckContiguousOperands(const Instruction* instruction, const std::vector<Operand*>& operands,
                                      int first, int count, int stride);
  // The source of word `word` of a startio: the input of the mov that writes it.
  static Operand* GetRegisterWordSource(const Instruction* startio, int word);

 private:
  // Places `inst` before the access being lowered and returns its output 0.
  Operand* Emit(Instruction* position, Instruction* inst);

  const StencilProcessorDescription description_;
  const TranslatorOptions options_;
  // The register-word operands of the access being lowered.
  std::vector<Operand*> words_;
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_LOWER_SHEET_ACCESSES_H_
