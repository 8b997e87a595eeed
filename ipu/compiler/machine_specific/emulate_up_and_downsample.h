// Sheet transfers of subsampled buffers: stores are compacted to the buffer's raw layout and, when
// the option asks for it, loads are read raw and expanded.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_UP_AND_DOWNSAMPLE_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_UP_AND_DOWNSAMPLE_H_

#include <cstdint>
#include <map>
#include <utility>

#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/hardware_setup.h"

class Instruction;
class Operand;
class Program;

namespace translation {

// Inputs of the sheet transfers read here and by the padding emulation.
enum SheetTransferInput {
  STSHEET_INPUT_WIDTH = 10,
  STSHEET_INPUT_HEIGHT = 11,
  STSHEET_INPUT_DATA = 14,
  LDSHEET_INPUT_SKIP_X = 8,
  LDSHEET_INPUT_SKIP_Y = 9,
  LDSHEET_INPUT_WIDTH = 10,
  LDSHEET_INPUT_HEIGHT = 11,
  LDSHEET_INPUT_SHIFT_X = 12,
  LDSHEET_INPUT_SHIFT_Y = 13,
};

class EmulateUpAndDownsample : public BaseTranslation {
 public:
  EmulateUpAndDownsample(Program* program, const StencilProcessorDescription& description,
                         const TranslatorOptions& options);

  void Translate() override;

 private:
  void EmulateDownsample(Instruction* inst);
  void EmulateUpsample(Instruction* inst);
  // Expands (by `ex` x `ey`) the sheets `stall` hands over from `load`, after it, once for all the
  // loads it serves.
  void ExpandStallOutputs(Instruction* load, Instruction* stall, int64_t ex, int64_t ey);

  const StencilProcessorDescription description_;
  const TranslatorOptions options_;
  const bool emulate_upsample_;
  // The stalls expanded so far, with the shifts (x, y) their expansion applies.
  std::map<const Instruction*, std::pair<Operand*, Operand*>> expanded_stalls_;
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_UP_AND_DOWNSAMPLE_H_
