// Sheet preload: a sheet load inside a short loop whose plane follows the loop counter loads every
// plane's sheets once before the loop; inside the loop a vldpm picks the current plane's sheet from
// those registers, and the in-loop load and its stall disappear.
#ifndef IPU_COMPILER_TRANSLATION_SHEET_PRELOAD_H_
#define IPU_COMPILER_TRANSLATION_SHEET_PRELOAD_H_

#include <cstdint>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"

namespace translation {

class SheetPreload : public BaseTranslation {
 public:
  // `max_iterations` is the option "preload_max_loop_iterations".
  SheetPreload(Program* program, int32_t max_iterations) : BaseTranslation(program), max_iterations_(max_iterations) {}

  void Translate() override;

  // The plane's value range times the stall's sheets fits the limit, the plane is the loop counter
  // plus a constant, and nothing else the load reads changes in the loop.
  bool CanPreload(Instruction* ldsheet);
  // Loads every plane of the range before `loop` and selects the current one inside it.
  void PreloadSheet(Instruction* loop, Instruction* ldsheet);

 private:
  int32_t max_iterations_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_SHEET_PRELOAD_H_
