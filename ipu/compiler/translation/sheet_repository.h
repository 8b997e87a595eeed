// The per-program cache of sheet loads. Accesses to a program buffer are named by an AccessKey; the
// repository knows each buffer's sheet grid, creates ldsheet/stall pairs and assemble instructions on
// demand, and takes in existing ldsheet and stsheet instructions so that equal accesses share one
// load and a load after a store of the same sheet takes the stored registers.
#ifndef IPU_COMPILER_TRANSLATION_SHEET_REPOSITORY_H_
#define IPU_COMPILER_TRANSLATION_SHEET_REPOSITORY_H_

#include <array>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/translation/operand_with_offset.h"
#include "ipu/hal/hardware_setup.h"

class Program;

namespace translation {

// One access to a program buffer: the buffer's index, the x and y offsets, the plane and the block
// the access sits in.
struct AccessKey {
  int32_t index = 0;
  OperandWithOffset offset_x;
  OperandWithOffset offset_y;
  AffineForm plane;
  Instruction* block = nullptr;

  // Index, then y before x (by base operand id, a missing base counting as -1, then offset), then
  // the plane, then the block's position (-1 for the top level).
  bool operator<(const AccessKey& other) const;
  // "[index:x base+ox,y base+oy,idx plane]".
  std::string ToString() const;
};

// The log form: "index[base+ox][base+oy][plane]".
std::ostream& operator<<(std::ostream& os, const AccessKey& key);

// The key of a vISA input: buffer index (input 0), x offset (input 3), y offset (input 7) and
// plane (input 9), with the offsets made relative to the buffer's minimum offsets.
class SheetRepository;
AccessKey MakeAccessKey(const SheetRepository& repository, Instruction* input);

// The sheet geometry of one program buffer, in lanes.
struct LinebufferSheetInfo {
  int32_t reserved0 = 0;
  int32_t reserved1 = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t step_x = 1;
  int32_t step_y = 1;
  int32_t limit_x = 0;
  int32_t limit_y = 0;
  int32_t phase_x = 0;
  int32_t phase_y = 0;
};

// A half-open rectangle (x0, y0, x1, y1) inside a sheet.
using SheetRectangle = std::array<int32_t, 4>;
// "(x1xy1)" followed by "[x0,y0]" when either start is not zero: the text of a ShiftAmount.
std::string RectangleToString(const SheetRectangle& rectangle);

class SheetRepository {
 public:
  SheetRepository(const StencilProcessorDescription& description, Program* program);
  virtual ~SheetRepository();

  // Sizes the sheet table to the program's buffers and recomputes every entry.
  void InitializeBuffers();
  // The operands an access of `key` reads, one per sheet of the buffer's scale group; assembled
  // before `position` on the first request.
  std::vector<Operand*> GetSheets(Instruction* position, const AccessKey& key);
  std::vector<Operand*> AssembleSheets(Instruction* position, const AccessKey& key);
  // The sheets of `key` restricted to `rectangle`, loaded before `position` unless already known;
  // null for an empty rectangle.
  const std::vector<Operand*>* LoadSheets(Instruction* position, const AccessKey& key,
                                          const SheetRectangle& rectangle);
  const std::vector<Operand*>* FindSheets(const AccessKey& key) const;
  void RecordSheetLoad(Instruction* ldsheet);
  void RecordSheetStore(Instruction* stsheet);
  // Forgets everything and takes in the program's ldsheets (and stsheets with `include_stores`).
  void Rebuild(bool include_stores);
  // The stalls that produce `operands`, through assembles, depth first.
  std::vector<Instruction*> GetStalls(const std::vector<Operand*>& operands) const;

  Program* program() const { return program_; }
  const LinebufferSheetInfo& sheet_info(int32_t index) const;
  const std::vector<LinebufferSheetInfo>& sheet_table() const { return sheet_table_; }
  // The sheets of every load and recorded store, in key order.
  const std::map<AccessKey, std::vector<Operand*>>& sheets() const { return sheets_; }

 private:
  AccessKey KeyOfTransfer(Instruction* transfer) const;
  const InputOutputBuffer& Buffer(int32_t index) const;

  StencilProcessorDescription stp_desc_;
  Program* program_;
  std::vector<LinebufferSheetInfo> sheet_table_;
  std::map<AccessKey, std::vector<Operand*>> sheets_;
  std::map<AccessKey, std::vector<Operand*>> assembled_sheets_;
  bool assemble_x_ = true;
  bool assemble_y_ = false;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_SHEET_REPOSITORY_H_
