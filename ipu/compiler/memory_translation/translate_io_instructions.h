// The translation of vISA input and output into stencil-processor transfers (phase "translate_io").
// With line-buffer I/O an input becomes a sheet load (ldsheet and its stall, shared by every input
// of the same sheet in a block, through the sheet repository when it is active) and shifts that
// bring the sheet to the input's offset from the nearest copy made so far; an output becomes its
// part of a sheet store. Without line-buffer I/O, inputs load and outputs store the core-memory
// slots that core memory mapping gave the buffers.
#ifndef IPU_COMPILER_MEMORY_TRANSLATION_TRANSLATE_IO_INSTRUCTIONS_H_
#define IPU_COMPILER_MEMORY_TRANSLATION_TRANSLATE_IO_INSTRUCTIONS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/operand_with_offset.h"
#include "ipu/compiler/translation/sheet_repository.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/hardware_setup.h"

class Program;

namespace translation {

// -1, 0 or 1. Two constants (a symbol by the value its program gives its name) compare by value;
// anything else by operand id, a missing operand counting as -1, so the order is the same in every
// run.
int CompareSheetOffsets(Program* program, const Operand* a, const Operand* b);

// One sheet that accesses share.
struct SheetId {
  Program* program = nullptr;
  const InputOutputBuffer* buffer = nullptr;
  AffineForm plane;
  // The constant index of the sheet in the buffer's scale group; null when both scales are 1.
  Operand* sheet_offset = nullptr;
  int32_t x = 0;
  int32_t y = 0;
  Instruction* block = nullptr;
  bool vector_plane = false;

  // The same id without sheet offset and with a scalar plane.
  SheetId Base() const;
  // Buffer (by its place in the program's list), vector plane, x, y, block (by instruction id, the
  // top level first), then the sheet offsets when the planes are equal, else the planes. Both ids
  // must belong to one program.
  bool operator<(const SheetId& other) const;
};

// The copies of one sheet that exist: entry i holds the sheet shifted so that it shows the data of
// offset (x, y); the first entry is the loaded sheet itself.
class RegisterState {
 public:
  struct Entry {
    int32_t x = 0;
    int32_t y = 0;
    Operand* reg = nullptr;
    int32_t source = -1;
  };

  RegisterState(int32_t x, int32_t y, Operand* reg) { entries_.push_back({x, y, reg, -1}); }

  // Among the newest 16 entries, newest first, the one nearest to (x, y), where a step in y costs
  // four steps in x; the first found wins ties. Every examined entry must live in a block that
  // encloses `position`.
  int32_t FindNearest(const Instruction* position, int32_t x, int32_t y) const;
  // Appends the entry's register shifted by (dx, dy): a shift inserted before `position`.
  int32_t AddShifted(Instruction* position, int32_t entry, int32_t dx, int32_t dy);

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The register that shows the data of offset (x, y): from the nearest copy, y steps first, each
// shift at most `max_shift_x`/`max_shift_y` long.
Operand* ShiftToOffset(RegisterState* state, Instruction* position, int32_t x, int32_t y, int32_t max_shift_x,
                       int32_t max_shift_y);

class TranslateInputOutputInstructions : public BaseTranslation {
 public:
  TranslateInputOutputInstructions(Program* program, const StencilProcessorDescription& description,
                                   const TranslatorOptions& options);
  ~TranslateInputOutputInstructions() override;

  // A sheet load moves the whole scale group of a buffer scaled by whole numbers. A group of more
  // than a quarter of the stencil processor's sheet entries is loaded one sheet (one sample of every
  // cell) at a time (the buffer's single_sample_sheets_, which the dynamic input emulation may have
  // set already); such a buffer read at a plane chosen per lane, or at a run-time plane whose
  // encoding (plane x group + sample, taken apart by shifts and masks) does not fit, or written by
  // the program, is fatal, or with a refusal set (below) ends the pass before it changes the program.
  void Translate() override;
  void set_refusal(std::string* refusal) { refusal_ = refusal; }
  // Whether the pass ended with a refusal (the reason is in the refusal string).
  bool refused() const { return refused_; }

  // The identity of the sheet that `access` (an input or output) reads or writes.
  SheetId MakeSheetId(Instruction* access);

 private:
  void TranslateInput(Instruction* input);
  RegisterState* LoadSheet(Instruction* input, const SheetId& id);
  // The stall of a new sheet load of `id` before `position`.
  Instruction* CreateSheetLoad(Instruction* position, const SheetId& id);
  // A fresh shift register loaded from core memory at `address` before `position`.
  Operand* LoadFromMemory(Instruction* position, Operand* address);
  // The core-memory slot of `id`, computed before `position`.
  Operand* ComputeSheetAddress(Instruction* position, const SheetId& id, bool with_base);
  // Hands the dependencies of `access` to the loads that serve it.
  void ConnectLoads(Instruction* access, const std::vector<Instruction*>& stalls);
  void TranslateOutput(Instruction* output);
  Instruction* GetOrCreateSheetStore(Instruction* output, const SheetId& id, Operand* data);

  // The buffer record that input 0 of `access` names.
  InputOutputBuffer& BufferOf(Instruction* access);
  // The scalar position `index` as it reaches `position`.
  Operand* PositionAt(Instruction* position, int index);
  Operand* SharedConstant(int64_t value);

  StencilProcessorDescription stp_desc_;
  TranslatorOptions options_;
  std::string* refusal_ = nullptr;
  bool refused_ = false;
  std::map<SheetId, std::vector<Instruction*>> sheet_load_instructions_;
  std::map<SheetId, std::vector<Operand*>> sheets_by_id_;
  std::map<SheetId, RegisterState> register_states_;
  std::map<SheetId, Instruction*> sheet_stores_;
  std::unique_ptr<SheetRepository> sheet_repository_;
  // The constants that name sheet offsets; no instruction holds them.
  std::map<int64_t, std::unique_ptr<Operand>> constants_;
};

}  // namespace translation

#endif  // IPU_COMPILER_MEMORY_TRANSLATION_TRANSLATE_IO_INSTRUCTIONS_H_
