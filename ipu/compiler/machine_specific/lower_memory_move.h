// Accesses to the lanes' RAM (sheets and spill slots) and to the sheet-generator registers with
// their final, numeric addresses. Before register allocation every vector memory address is made
// to end in a placeholder; after it, the memory pseudo-instructions in the VLIW words become
// hardware memory instructions and the placeholders take the addresses.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_LOWER_MEMORY_MOVE_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_LOWER_MEMORY_MOVE_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/hardware_setup.h"

class Instruction;
class Operand;
class Program;

namespace translation {

class LowerMemoryMove : public BaseTranslation {
 public:
  LowerMemoryMove(Program* program, const StencilProcessorDescription& description, const TranslatorOptions& options);
  ~LowerMemoryMove() override;

  // Phase "make_patchable".
  void MakePatchable();
  void MakeAddressPatchable(Instruction* instruction);

  // Phase "lower_memory_move" (a pISA program in VLIW words with final registers).
  void Translate() override;

  void InitializeMemoryRanges();
  // The RAM address of a register: the low end of its type's range plus its index.
  int64_t GetMemoryAddress(const Operand* operand) const;
  void PatchAddressInput(Instruction* instruction, int index, int64_t address);
  // Input `index` (a placeholder) becomes a constant of `constant_type` holding value + the
  // placeholder's value.
  void ReplacePlaceholder(Instruction* instruction, int index, int64_t value, int constant_type);
  // The instruction that computes an address operand, looking through copies and neighbour reads.
  Instruction* FindAddressInstruction(const Operand* operand) const;
  // The input of an address instruction that may hold the placeholder, or -1.
  static int GetPatchInputIndex(const Instruction* address_inst);

  // The replacements of the memory pseudo-instructions.
  Instruction* LowerVectorLoad(Instruction* vld);
  Instruction* LowerVectorStore(Instruction* vst);
  Instruction* LowerUnalignedLoad(Instruction* vldu);
  Instruction* LowerMemoryStore(Instruction* mmov);
  Instruction* LowerMemoryLoad(Instruction* mmov);
  Instruction* LowerSheetGeneratorWrite(Instruction* mov);

  void set_transaction_register_base(int64_t base) { transaction_register_base_ = base; }
  int64_t sheet_ram_entries() const { return sheet_ram_entries_; }

 private:
  // Copies the old instruction's address, outputs and modifiers into `new_inst`, checks that the
  // registers from input `first` on are spaced by the stride of input `stride_input`, and patches
  // the address.
  void RangedAccess(Instruction* old_inst, Instruction* new_inst, int address_input, int stride_input, int first);

  const StencilProcessorDescription description_;
  const TranslatorOptions options_;
  int64_t sheet_ram_entries_ = 0;
  int64_t temp_ram_entries_ = 0;
  int64_t lanes_per_sram_bank_ = 0;
  int64_t all_lanes_mask_ = 0;
  int64_t transaction_register_base_ = 0;
  // Register type -> [low, high].
  std::map<int, std::pair<int64_t, int64_t>> memory_ranges_;
  std::map<const Instruction*, int64_t> patched_instructions_;
  // The memory instruction whose address each address instruction received, for the refusal.
  std::map<const Instruction*, std::string> patched_by_;
  // The memory pseudo-instruction being lowered.
  const Instruction* current_ = nullptr;
  // The VLIW word of each slot, while Translate runs.
  std::map<const Instruction*, Instruction*> word_of_;
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_LOWER_MEMORY_MOVE_H_
