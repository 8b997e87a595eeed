// Sub-pixel rewrite of a vISA kernel: several threads cooperate on one pixel. Every use of a thread
// position is divided back down to its pixel, and every line-buffer access is rescaled so that it
// still reads or writes the buffer element of that pixel.
#ifndef IPU_COMPILER_TRANSLATION_SUB_PIXEL_H_
#define IPU_COMPILER_TRANSLATION_SUB_PIXEL_H_

#include <cstdint>

#include "ipu/compiler/translation/base_translation.h"

class Instruction;
class Program;

namespace translation {

// The program's subsample rate: the integer property "__translator_option_subsample_rate", 1 when
// absent. A value below 1 stops the compile.
int32_t GetSubsampleRate(const Program* program);
// Removes the subsample rate property when the program has it.
void ClearSubsampleRate(Program* program);

class SubPixel : public BaseTranslation {
 public:
  explicit SubPixel(Program* program);
  ~SubPixel() override;

  // Rewrites the program in place, renumbers its positions and verifies it.
  void Translate() override;

  // Threads per pixel along x and y; set by the caller before Translate.
  struct {
    int32_t x = 1;
    int32_t y = 1;
  } threads_per_pixel_;

 private:
  // Rescales the coordinate group starting at `grid_coord` of a line-buffer access by `factor`.
  void RescaleCoordinate(Instruction* inst, int grid_coord, int32_t factor);
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_SUB_PIXEL_H_
