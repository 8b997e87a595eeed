// Table lookup lowering: the instructions that read or write a program buffer by index (`ldc`,
// `lut`, `load`, `store`, `daadd`, `daaddfp`) become the hardware accesses of where the buffer lives:
// loads and stores of the lanes' RAM, sheet transfers of a line buffer, or pages of a constant table
// loaded into scalar spill registers.
#ifndef IPU_COMPILER_TRANSLATION_LOWER_TABLE_LOOKUP_H_
#define IPU_COMPILER_TRANSLATION_LOWER_TABLE_LOOKUP_H_

#include <cstdint>
#include <map>
#include <tuple>

#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/hardware_setup.h"

namespace translation {

class LowerTableLookup : public BaseTranslation {
 public:
  // Takes the page size and the block-constant shifting from the options; a page size the pass
  // refuses stops the compile here, before the pass runs.
  LowerTableLookup(Program* program, const StencilProcessorDescription& description,
                   const TranslatorOptions& options);
  ~LowerTableLookup() override;

  void Translate() override;

  // A power of two of at least the NoC data block size (16).
  void SetPageSize(int64_t page_size);
  // Reads of block constants go to their ".shifted" copies, which the program's start fills with
  // the planes shifted to the traversal's start position.
  void ShiftBlockConstants();
  // Consecutive lookups of one partitioned table at offsets of one aligned group become one lookup
  // with an output per partition.
  void MergeLookups();

 private:
  // Each returns the instruction that takes the lowered one's outputs, unplaced (null: nothing
  // takes them).
  Instruction* LowerLdc(Instruction* inst, const InputOutputBuffer& buffer);
  Instruction* LowerLoad(Instruction* inst, InputOutputBuffer& buffer);
  Instruction* LowerStore(Instruction* inst, InputOutputBuffer& buffer);
  // The operands of a sheet transfer of table entry `index` of a line-buffer table.
  IoOperands SheetOperands(Instruction* inst, const InputOutputBuffer& buffer, Operand* index);
  Instruction* LowerDivergedAdd(Instruction* inst, const InputOutputBuffer& buffer);
  Instruction* LowerLut(Instruction* inst, const InputOutputBuffer& buffer);
  Instruction* LowerMultiOutputLut(Instruction* inst, const InputOutputBuffer& buffer);
  // The lane-group chain of lddm from `address`, placed before `position`; returns its result.
  Operand* LaneGroupLoad(Instruction* position, Operand* address, const InstructionModifiers& modifiers);
  // T(level, key, address) of the partition tree.
  Operand* PartitionTree(Instruction* position, int level, Operand* key, Operand* address,
                         const InstructionModifiers& modifiers);

  StencilProcessorDescription stp_desc_;
  int64_t page_size_ = 16;
  bool shift_block_constants_ = false;
  // (buffer index, base operand id or -1, scale, page start) -> the stall that ends the page load.
  // Keyed by ids so that the emitted order never depends on addresses.
  std::map<std::tuple<int64_t, int64_t, int64_t, int64_t>, Instruction*> page_cache_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_LOWER_TABLE_LOOKUP_H_
