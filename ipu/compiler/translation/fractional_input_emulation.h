// Inputs of scaled buffers: lane x reads buffer column floor((x * scale + offset) / divisor), so
// neighbouring lanes read columns that are not a fixed distance apart. The area one vector of lanes
// can touch is loaded into sheet registers once per buffer, plane and block; a grid of window copies,
// one per displacement a lane can need, is built from them; and each input selects its lane's value
// from the grid with a chain of vldpm selections indexed by the displacement the lane computes.
#ifndef IPU_COMPILER_TRANSLATION_FRACTIONAL_INPUT_EMULATION_H_
#define IPU_COMPILER_TRANSLATION_FRACTIONAL_INPUT_EMULATION_H_

#include <cstdint>
#include <map>
#include <vector>

#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/sheet_repository.h"
#include "ipu/hal/hardware_setup.h"

class Instruction;
class InputOutputBuffer;
class Operand;

namespace translation {

class FractionalInputEmulation : public BaseTranslation {
 public:
  FractionalInputEmulation(Program* program, const StencilProcessorDescription& description);
  ~FractionalInputEmulation() override;

  void Translate() override;

  // Along one axis with `simd` lanes, a scale range [range_min, range_max], a divisor and the
  // buffer's offset range: the buffer offset the grid starts at, and the grid's number of entries.
  static int64_t BaseOffset(int64_t simd, int64_t range_min, int64_t divisor, int64_t min_offset);
  static int64_t GridSize(int64_t simd, int64_t range_min, int64_t range_max, int64_t divisor, int64_t min_offset,
                          int64_t max_offset);

 private:
  // The loads and the grid shared by the inputs of one buffer, plane and block.
  struct SheetRecord {
    std::vector<Operand*> sheets;
    std::vector<Instruction*> stalls;
    std::vector<Operand*> grid;
    int64_t nx = 0;
    int64_t ny = 0;
  };
  // The window of the grid construction: shifted copies of the loaded sheets.
  struct Window {
    std::vector<Operand*> registers;
    int64_t shift[2] = {0, 0};
  };

  void Emulate(Instruction* inst);
  void LoadTiles(Instruction* inst, const InputOutputBuffer& buffer, SheetRecord* record);
  void BuildGrid(Instruction* inst, const InputOutputBuffer& buffer, SheetRecord* record);
  void ShiftWindow(Instruction* inst, Window* window, int axis, int64_t amount);
  // The lane's displacement along the axis from the grid's base offset, in divided units.
  Operand* DisplacementIndex(Instruction* inst, int axis, Operand* scale, int64_t divisor, int64_t base_offset);

  const StencilProcessorDescription description_;
  std::map<AccessKey, SheetRecord> sheet_cache_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_FRACTIONAL_INPUT_EMULATION_H_
