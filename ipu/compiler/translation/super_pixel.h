// Super-pixel rewrite of a vISA kernel: every thread computes a block of pixels instead of one.
// With a divided access in the program the coordinates are simply rescaled (the plain form);
// otherwise the kernel body runs in a loop nest over the block (the loop form), with the inputs that
// need no halo loaded for the whole block before the loops and the results written after them.
#ifndef IPU_COMPILER_TRANSLATION_SUPER_PIXEL_H_
#define IPU_COMPILER_TRANSLATION_SUPER_PIXEL_H_

#include <cstdint>
#include <list>
#include <map>
#include <utility>
#include <vector>

#include "ipu/compiler/translation/base_translation.h"

class Instruction;
class Operand;
class Program;

namespace translation {

// The program's supersample rate: the integer property "__translator_option_supersample_rate", 1
// when absent. A value below 1 stops the compile.
int32_t GetSupersampleRate(const Program* program);

class SuperPixel : public BaseTranslation {
 public:
  explicit SuperPixel(Program* program);
  ~SuperPixel() override;

  // Rewrites the program in place and verifies it.
  void Translate() override;

  // Pixels per thread along x and y; set by the caller before Translate.
  struct {
    int32_t x = 1;
    int32_t y = 1;
  } pixels_per_thread_;

 private:
  // Whether every coordinate of every input and output has divisor 1 (checking the accesses on the
  // way); false at the first other divisor.
  bool ChooseLoopForm() const;
  // Creates the loop over one axis around every top-level instruction but the final terminate.
  void CreateLoop(int32_t end);
  void Rewrite(bool loop_form);
  void RewriteCoordinate(Instruction* inst, int grid_coord, int32_t factor, int axis, bool loop_form);
  void SplitInput(Instruction* inst);
  void SplitOutput(Instruction* inst);
  // The grid inputs of `access` for pixel (x, y) of the block, appended to `target`: buffer, x
  // position, scale times the factor, offset x, divisor, the same for y, and the plane.
  void AddPixelGrid(Instruction* access, Instruction* target, int32_t x, int32_t y) const;
  // p * factor + addend of position `position` along `axis`, inserted before `position_inst`.
  Operand* ScaledPosition(Instruction* position_inst, Operand* position, int axis, bool loop_form);
  // y_counter * pixels_per_thread_.x + x_counter, inserted before `inst`.
  Operand* SlotIndex(Instruction* inst);
  Operand* NewSpill();
  // Links `inst` at the top level before the program's last instruction when that is a terminate,
  // else after it.
  void LinkAtEnd(Instruction* inst);

  std::list<Instruction*> post_loop_;
  std::list<Instruction*> pre_loop_;
  std::vector<Operand*> loop_counters_;
  std::map<int64_t, std::list<Operand*>> spill_groups_;
  // The replacement of the positions of each axis, scalar and vector apart, made on first need.
  std::map<std::pair<bool, int>, Operand*> position_cache_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_SUPER_PIXEL_H_
