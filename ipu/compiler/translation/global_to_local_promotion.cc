/*
 * Replaces a program's traffic through one named buffer by values or local buffers inside the
 * program. Translate looks the buffer up, turns away halo and unsupported dynamic indexing, and
 * gathers in program order the input and output instructions that name it. CheckOffsets judges
 * that list, one of the two promotion methods gives the reads a new source, and RemoveAccesses
 * then deletes the old instructions. These steps share accesses_ and buffer_index_, which
 * Translate sets, so none of them works on its own.
 */
#include "ipu/compiler/translation/global_to_local_promotion.h"

#include <map>
#include <tuple>
#include <utility>

#include "base/logging.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/compiler/translation/visa_preprocessor.h"
#include "ipu/hal/common.h"

namespace translation {
namespace {

int32_t ConstantOffset(const Instruction* inst, int grid_coord) {
  return static_cast<int32_t>(inst->ReadConstantInput(grid_coord + GRID_COORD_OFFSET));
}

// Links `inst`, made in the context of `position`, before it in its block.
void LinkBefore(Instruction* position, Instruction* inst) {
  position->program()->InsertBefore(position, inst);
  inst->set_block_head(position->block_head());
}

}  // namespace

GlobalToLocalPromotion::GlobalToLocalPromotion(Program* program, const std::string& name)
    : BaseTranslation(program), name_(name) {}

GlobalToLocalPromotion::~GlobalToLocalPromotion() = default;

// The value is compared last, once the operand is known to be a data constant. buffer_index_ must
// already be set: Translate does so before its first call.
bool GlobalToLocalPromotion::NamesBuffer(const Instruction* inst, int index) const {
  const Operand* operand = inst->Input(index);
  return operand->IsConstant() && operand->IsData() && inst->ReadConstantInput(index) == buffer_index_;
}

void GlobalToLocalPromotion::Translate() {
  const InputOutputBuffer* buffer = program_->GetIOBufferWithName(name_);
  CHECK(buffer);
  buffer_index_ = program_->GetIOBufferIndex(*buffer);
  // On both axes the span of offsets must stay below the scale. With scale 1, offsets 0..0 give 0
  // < 1 and go on, while -1..1 give 2 < 1 and stop here.
  if (!(buffer->max_offset_x_ - buffer->min_offset_x_ < buffer->scale_x_ &&
        buffer->max_offset_y_ - buffer->min_offset_y_ < buffer->scale_y_)) {
    VLOG(2) << "Cannot promote buffer due to halo: " << name_;
    return;
  }
  const bool dynamic = buffer->dynamic_indexing_;
  // Dynamic indexing needs the permission flag and also the freedom to drop the stores, because
  // the local-buffer path replaces outputs as well as inputs.
  if (dynamic && !(local_buffer_promotion_ && !keep_store_instructions_)) {
    VLOG(2) << "Cannot promote buffer due to dynamic indexing: " << name_;
    return;
  }
  // Gathering changes nothing in the program. The rewriting starts after CheckOffsets has
  // accepted, which is how a refused program stays as it was.
  accesses_.clear();
  for (Instruction* inst : program_->instructions()) {
    if ((inst->Opcode() == OPCODE_input || inst->Opcode() == OPCODE_output) && NamesBuffer(inst, GRID_BUFFER_ID)) {
      accesses_.push_back(inst);
    }
  }
  if (!CheckOffsets()) {
    VLOG(2) << "Cannot promote buffer due to x/y coordinate mismatch: " << name_;
    return;
  }
  if (dynamic) {
    CHECK(!keep_store_instructions_);
    PromoteToLocalBuffers();
  } else {
    PromoteToValues();
  }
  RemoveAccesses();
  PreprocessVisaProgram(program_);
}

// Collects the offsets of reads and writes in separate ranges per axis and accepts when the
// written range covers the read one. Writes at x 0 and 1 give 0..1, so a read at x 1 is covered; a
// read at y 1 beside a lone write at y 0 is not.
bool GlobalToLocalPromotion::CheckOffsets() const {
  base::Range read_offset_x, read_offset_y, write_offset_x, write_offset_y;
  bool divided = false;
  int64_t scale_x = 0;
  int64_t scale_y = 0;
  for (const Instruction* inst : accesses_) {
    if (!inst->Input(GRID_X_COORD + GRID_COORD_OFFSET)->IsConstant() ||
        !inst->Input(GRID_Y_COORD + GRID_COORD_OFFSET)->IsConstant()) {
      return false;
    }
    const int32_t x = ConstantOffset(inst, GRID_X_COORD);
    const int32_t y = ConstantOffset(inst, GRID_Y_COORD);
    const bool writes = (inst->Meta() & META_WRITES_MEMORY) != 0;
    (writes ? write_offset_x : read_offset_x).Union(base::Range(x, x));
    (writes ? write_offset_y : read_offset_y).Union(base::Range(y, y));
    divided |= inst->ReadConstantInput(GRID_X_COORD + GRID_COORD_DIVISOR) != 1 ||
               inst->ReadConstantInput(GRID_Y_COORD + GRID_COORD_DIVISOR) != 1;
    scale_x = inst->ReadConstantInput(GRID_X_COORD + GRID_COORD_SCALE);
    scale_y = inst->ReadConstantInput(GRID_Y_COORD + GRID_COORD_SCALE);
  }
  // A divisor other than 1 on any access limits each of the four ranges to a single offset.
  if (divided) {
    for (const base::Range* range : {&read_offset_x, &read_offset_y, &write_offset_x, &write_offset_y}) {
      if (range->GetLength() > 1) return false;
    }
  }
  // Without a write there is no value to hand on. This also catches an empty access list, before
  // the length checks below could fail on it.
  if (write_offset_x.IsEmpty()) return false;
  // The written offsets must fill the scale: one for scale 1, 0..1 for scale 2. A mismatch is
  // fatal, not a refusal.
  CHECK(write_offset_x.GetLength() == scale_x);
  CHECK(write_offset_y.GetLength() == scale_y);
  return write_offset_x.DoesInclude(read_offset_x) && write_offset_y.DoesInclude(read_offset_y);
}

// Walks the accesses in program order and remembers the latest value written per (x, y, plane). A
// second write to the same place replaces the entry, so later reads copy the newer value.
void GlobalToLocalPromotion::PromoteToValues() {
  std::map<std::tuple<int32_t, int32_t, int64_t>, Operand*> def_map;
  for (Instruction* inst : accesses_) {
    CHECK(inst->Input(GRID_Z_COORD)->IsConstant());
    const std::tuple<int32_t, int32_t, int64_t> offset(ConstantOffset(inst, GRID_X_COORD),
                                                       ConstantOffset(inst, GRID_Y_COORD),
                                                       inst->ReadConstantInput(GRID_Z_COORD));
    if (inst->Opcode() == OPCODE_output) {
      // Input 10 is the written value: it follows the buffer, two coordinate groups of four
      // operands and the plane.
      def_map[offset] = inst->Input(10);
      continue;
    }
    CHECK(inst->Opcode() == OPCODE_input);
    CHECK(def_map.find(offset) != def_map.end());
    Operand* value = def_map[offset];
    Operand* result = inst->Output(0);
    // The result is detached from the read first, so that the copy can become its producer and its
    // consumers need no change.
    RemoveOutput(inst, 0);
    InsertMove(inst, value, result, OPCODE_copy);
    ImportIntoEnclosingBlocks(value, result->producer());
  }
}

// Gives each written (x, y) offset a local buffer and keeps the plane as the index into it, which
// is why the plane need not be constant here. A read whose offset has not been written earlier in
// the list is fatal.
void GlobalToLocalPromotion::PromoteToLocalBuffers() {
  VLOG(2) << "Promote global to local buffer access: " << program_->name();
  std::map<std::pair<int32_t, int32_t>, std::string> buffer_name_map;
  for (Instruction* inst : accesses_) {
    const std::pair<int32_t, int32_t> offset(ConstantOffset(inst, GRID_X_COORD), ConstantOffset(inst, GRID_Y_COORD));
    Instruction* replacement = nullptr;
    if (inst->Opcode() == OPCODE_output) {
      auto found = buffer_name_map.find(offset);
      if (found == buffer_name_map.end()) {
        // The map's size before insertion is the suffix, so names follow the order of first
        // writes: for __mid, __mid.localized.0, then __mid.localized.1.
        const std::string local = name_ + ".localized." + std::to_string(buffer_name_map.size());
        found = buffer_name_map.emplace(offset, local).first;
      }
      replacement = CreateInstruction(inst, OPCODE_store);
      replacement->set_modifiers(inst->modifiers());
      replacement->AddInput(program_->GetSymbolOperand(found->second))
          ->AddInput(inst->Input(GRID_Z_COORD))
          ->AddInput(inst->Input(10));
    } else {
      CHECK(inst->Opcode() == OPCODE_input);
      CHECK(buffer_name_map.count(offset) > 0);
      replacement = CreateInstruction(inst, OPCODE_load);
      replacement->set_modifiers(inst->modifiers());
      replacement->AddInput(program_->GetSymbolOperand(buffer_name_map[offset]))->AddInput(inst->Input(GRID_Z_COORD));
      MoveOutput(inst, 0, replacement, -1);
    }
    LinkBefore(inst, replacement);
  }
}

// Collects first and deletes last, so the program's instruction list is not changed while it is
// being walked.
void GlobalToLocalPromotion::RemoveAccesses() {
  std::vector<Instruction*> removed;
  for (Instruction* inst : accesses_) {
    if (keep_store_instructions_ && inst->Opcode() == OPCODE_output) continue;
    removed.push_back(inst);
  }
  if (!keep_store_instructions_) {
    for (Instruction* inst : program_->instructions()) {
      if (inst->Opcode() != OPCODE_membar) continue;
      // Going from the last input down keeps the indices still to be visited valid after a
      // removal.
      for (int i = static_cast<int>(inst->Inputs().size()) - 1; i >= 0; --i) {
        if (!NamesBuffer(inst, i)) continue;
        Operand* input = inst->Input(i);
        RemoveInput(inst, i);
        ReleaseUnused(program_, {input});
      }
      // A barrier that named nothing but this buffer has nothing left to order. One on __mid and
      // __out stays, with __out alone.
      if (inst->Inputs().empty() && inst->Outputs().empty()) removed.push_back(inst);
    }
  }
  for (Instruction* inst : removed) RemoveInstructionAndRelease(inst, true);
  if (program_->HasSymbol(name_)) program_->RemoveSymbol(name_);
}

}  // namespace translation
