/*
 * Makes one thread cover a block of pixels, either by enlarging coordinate scales or by looping
 * the kernel body over the block. Translate picks the form with ChooseLoopForm, and in the loop
 * form it builds both loops before Rewrite, because the rewritten positions, offsets and slot
 * indices read loop_counters_. Rewrite edits the body in place and parks block-wide loads, spill
 * definitions and final writes in pre_loop_ and post_loop_. Translate links these outside the
 * loops only after the walk, so Rewrite does not process them again. Values cross the loop
 * boundary in spill operands, one per pixel of the block.
 */
#include "ipu/compiler/translation/super_pixel.h"

#include <utility>

#include "base/logging.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/representation/program_properties.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

constexpr char kSupersampleRateProperty[] = "__translator_option_supersample_rate";

Operand* Constant(int64_t value) { return CreateConstantOperand(OPERAND_CONSTANT_Constant, value); }

InstructionModifiers DefaultSigned() {
  InstructionModifiers modifiers;
  modifiers.Set(INSTRUCTION_MODIFIER_s);
  modifiers.UpdateWithDefaultWidth();
  return modifiers;
}

// `opcode` of (a, b) with `modifiers`, placed before `position`; its result is a new ScalarTemp
// when both inputs are scalar, else a new Temp.
Operand* InsertBinary(Instruction* position, int opcode, const InstructionModifiers& modifiers, Operand* a,
                      Operand* b) {
  Instruction* inst = CreateInstruction(opcode);
  inst->set_modifiers(modifiers);
  inst->AddInput(a)->AddInput(b);
  Operand* result = CreateTempOrScalarTemp(a->IsScalar() && b->IsScalar());
  inst->AddOutput(result);
  InsertBefore(position, inst);
  return result;
}

// Links `inst`, made in the context of `position`, before it in its block.
void LinkBefore(Instruction* position, Instruction* inst) {
  position->program()->InsertBefore(position, inst);
  inst->set_block_head(position->block_head());
}

bool IsTerminate(const Instruction* inst) { return inst != nullptr && inst->Opcode() == OPCODE_terminate; }

}  // namespace

int32_t GetSupersampleRate(const Program* program) {
  if (!program->properties().HasIntegerProperty(kSupersampleRateProperty)) return 1;
  const int32_t supersample_factor = program->properties().GetIntegerProperty(kSupersampleRateProperty);
  CHECK(supersample_factor > 0);
  return supersample_factor;
}

SuperPixel::SuperPixel(Program* program) : BaseTranslation(program) {}

SuperPixel::~SuperPixel() = default;

void SuperPixel::Translate() {
  VLOG(2) << "Super pixel for " << program_->name();
  CHECK(!program_->IsOptionSet(representation::kOptionTraversalLoops));
  CHECK(pixels_per_thread_.x >= 1 && pixels_per_thread_.y >= 1);
  CHECK(pixels_per_thread_.x >= 2 || pixels_per_thread_.y >= 2);
  if (!ChooseLoopForm()) {
    Rewrite(false);
  } else {
    // The call order fixes two things: loop_counters_[0] is the x counter and [1] the y counter,
    // and the y loop, created second, wraps the x loop. Swapping the calls would make SlotIndex
    // and ScaledPosition read the wrong counter.
    CreateLoop(pixels_per_thread_.x);
    CreateLoop(pixels_per_thread_.y);
    Rewrite(true);
    // Taken once, after both loops exist, so that all of pre_loop_ goes ahead of the outer loop
    // and keeps its own order.
    Instruction* first = program_->front();
    for (Instruction* inst : pre_loop_) {
      inst->set_block_head(nullptr);
      program_->InsertBefore(first, inst);
    }
    // Each write goes before the final terminate or after the current last instruction, so the
    // writes keep their list order either way.
    for (Instruction* inst : post_loop_) {
      inst->set_block_head(nullptr);
      LinkAtEnd(inst);
    }
    UpdateInstructionPositions(program_);
    // With split lifetimes, the counters and the spills need their definitions threaded through
    // the new blocks. Spills are passed as whole groups because SplitOutput defines the same index
    // both before and inside the loops.
    if (program_->has_split_lifetimes()) {
      for (Operand* counter : loop_counters_) ThreadDefinitionsThroughBlocks({counter});
      for (const auto& [index, group] : spill_groups_) {
        ThreadDefinitionsThroughBlocks(std::vector<Operand*>(group.begin(), group.end()));
      }
    }
  }
  VerifyProgram(program_, false);
}

bool SuperPixel::ChooseLoopForm() const {
  for (const Instruction* inst : program_->instructions()) {
    if (inst->Opcode() != OPCODE_input && inst->Opcode() != OPCODE_output) continue;
    for (const int grid_coord : {GRID_X_COORD, GRID_Y_COORD}) {
      const int64_t scale = inst->ReadConstantInput(grid_coord + GRID_COORD_SCALE);
      const int64_t div = inst->ReadConstantInput(grid_coord + GRID_COORD_DIVISOR);
      CHECK(scale > 0 && div > 0);
      if (div >= 2) {
        const Operand* offset = inst->Input(grid_coord + GRID_COORD_OFFSET);
        // A divided coordinate is accepted only with scale 1 and a constant zero offset.
        CHECK(scale == 1 && offset->IsConstant() && ReadConstant(offset) == 0);
        return false;
      }
    }
  }
  return true;
}

void SuperPixel::LinkAtEnd(Instruction* inst) {
  Instruction* last = program_->back();
  if (IsTerminate(last)) {
    program_->InsertBefore(last, inst);
  } else {
    program_->InsertAfter(last, inst);
  }
}

void SuperPixel::CreateLoop(int32_t end) {
  // Collected before the loop is created, so the new loop and endloop are not in their own body.
  // Instructions that already have a block head keep it, which leaves the x loop's body in place
  // when the y loop is added.
  std::vector<Instruction*> body;
  for (Instruction* inst : program_->instructions()) {
    if (inst->block_head() == nullptr && !IsTerminate(inst)) body.push_back(inst);
  }
  Instruction* first = program_->front();
  Instruction* loop = translation::CreateLoop(first, Constant(0), Constant(end), Constant(1), DefaultSigned());
  // The new pair starts out adjacent and empty at the front; moving the endloop to the end makes
  // it enclose the program, with a final terminate left outside.
  Instruction* endloop = program_->Next(loop);
  CHECK(endloop->Opcode() == OPCODE_endloop);
  Instruction* last = program_->back();
  if (IsTerminate(last)) {
    program_->MoveBefore(last, endloop);
  } else {
    program_->MoveAfter(last, endloop);
  }
  for (Instruction* inst : body) inst->set_block_head(loop);
  loop_counters_.push_back(loop->Output(1));
}

// Registers the operand under its index so that later definitions of the same spill can join its
// group.
Operand* SuperPixel::NewSpill() {
  Operand* spill = CreateSpillOperand(-1);
  spill_groups_[spill->Index()].push_back(spill);
  return spill;
}

Operand* SuperPixel::ScaledPosition(Instruction* position_inst, Operand* position, int axis, bool loop_form) {
  const int32_t factor = axis == 0 ? pixels_per_thread_.x : pixels_per_thread_.y;
  // A factor of 1 needs no counter either, as that axis's loop only counts 0.
  if (factor == 1) return position;
  const std::pair<bool, int> key(position->IsScalar(), axis);
  auto found = position_cache_.find(key);
  if (found != position_cache_.end()) return found->second;
  // In the loop form, position 3 with factor 2 and counter 1 becomes 3 * 2 + 1 = 7. The plain form
  // adds 0 and yields the first pixel of the block, 6.
  Operand* addend = loop_form ? loop_counters_[static_cast<size_t>(axis)] : Constant(0);
  Operand* product = InsertBinary(position_inst, OPCODE_mul, DefaultSigned(), position, Constant(factor));
  Operand* sum = InsertBinary(position_inst, OPCODE_add, product->producer()->modifiers(), product, addend);
  position_cache_[key] = sum;
  return sum;
}

// The numbering is row by row and must match the nested y and x loops that build the slots: in a
// block 2 wide, y = 1 and x = 0 select slot 2.
Operand* SuperPixel::SlotIndex(Instruction* inst) {
  Operand* product = InsertBinary(inst, OPCODE_mul, DefaultSigned(), loop_counters_[1], Constant(pixels_per_thread_.x));
  return InsertBinary(inst, OPCODE_add, product->producer()->modifiers(), product, loop_counters_[0]);
}

void SuperPixel::Rewrite(bool loop_form) {
  position_cache_.clear();
  auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    // Advance first, because SplitInput and SplitOutput remove `inst` from the list.
    ++it;
    if (inst->Opcode() == OPCODE_output && loop_form) {
      SplitOutput(inst);
      continue;
    }
    if (IsHighLevelLineBufferAccess(inst)) {
      const InputOutputBuffer* buffer = GetAccessedBuffer(inst);
      // The offsets span less than one scale step on both axes, so the input needs no halo.
      // Offsets 0..0 with scale 1 pass (0 < 1) and the input is loaded ahead of the loops; offsets
      // -1..1 fail (2 < 1), so the access stays in the body and is rewritten there.
      if (loop_form && buffer->max_offset_x_ - buffer->min_offset_x_ < buffer->scale_x_ &&
          buffer->max_offset_y_ - buffer->min_offset_y_ < buffer->scale_y_) {
        // Outputs in the loop form were already taken by the branch above.
        CHECK(inst->Opcode() == OPCODE_input);
        SplitInput(inst);
      } else {
        RewriteCoordinate(inst, GRID_X_COORD, pixels_per_thread_.x, 0, loop_form);
        RewriteCoordinate(inst, GRID_Y_COORD, pixels_per_thread_.y, 1, loop_form);
      }
      continue;
    }
    for (int i = 0; i < static_cast<int>(inst->Inputs().size()); ++i) {
      Operand* input = inst->Input(i);
      // Only position indices 0 and 1 are scaled; other positions keep their operand.
      if (!input->IsPosition() || (input->Index() != 0 && input->Index() != 1)) continue;
      ReplaceInput(inst, i, ScaledPosition(inst, input, static_cast<int>(input->Index()), loop_form));
    }
  }
}

// The position operand stays as it is; the factor goes into the scale, and in the loop form the
// counter goes into the offset.
void SuperPixel::RewriteCoordinate(Instruction* inst, int grid_coord, int32_t factor, int axis, bool loop_form) {
  if (factor == 1) return;
  const int64_t scale = inst->ReadConstantInput(grid_coord + GRID_COORD_SCALE);
  const int64_t divisor = inst->ReadConstantInput(grid_coord + GRID_COORD_DIVISOR);
  Operand* offset = inst->Input(grid_coord + GRID_COORD_OFFSET);
  const int64_t d = factor * scale;
  if (!loop_form) {
    // The fraction is reduced only for a constant zero offset, since any other offset would have
    // to be divided along with the scale. Factor 4, scale 1, divisor 2 gives scale 2, divisor 1;
    // factor 2 with divisor 4 gives scale 1, divisor 2; factor 2 with divisor 3 only raises the
    // scale to 2.
    const bool zero_offset = offset->IsConstant() && ReadConstant(offset) == 0;
    if (zero_offset && d % divisor == 0) {
      ReplaceInput(inst, grid_coord + GRID_COORD_SCALE, Constant(d / divisor));
      ReplaceInput(inst, grid_coord + GRID_COORD_DIVISOR, Constant(1));
    } else if (zero_offset && divisor % d == 0) {
      ReplaceInput(inst, grid_coord + GRID_COORD_SCALE, Constant(1));
      ReplaceInput(inst, grid_coord + GRID_COORD_DIVISOR, Constant(divisor / d));
    } else {
      ReplaceInput(inst, grid_coord + GRID_COORD_SCALE, Constant(d));
    }
    return;
  }
  // With scale 1, factor 2 and offset 0, position 3 at counter 1 addresses 3 * 2 + 1 = 7.
  ReplaceInput(inst, grid_coord + GRID_COORD_SCALE, Constant(d));
  Operand* counter = loop_counters_[static_cast<size_t>(axis)];
  ReplaceInput(inst, grid_coord + GRID_COORD_OFFSET,
               InsertBinary(inst, OPCODE_add, counter->producer()->modifiers(), counter, offset));
  CHECK(inst->ReadConstantInput(grid_coord + GRID_COORD_DIVISOR) == 1);
}

// Appends ten inputs, indices 0 to 9, in the order of the GRID_ constants. For an output the value
// to write must follow as input 10.
void SuperPixel::AddPixelGrid(Instruction* access, Instruction* target, int32_t x, int32_t y) const {
  const int64_t scale_x = access->ReadConstantInput(GRID_X_COORD + GRID_COORD_SCALE);
  const int64_t scale_y = access->ReadConstantInput(GRID_Y_COORD + GRID_COORD_SCALE);
  target->AddInput(access->Input(GRID_BUFFER_ID))
      ->AddInput(access->Input(GRID_X_COORD))
      ->AddInput(Constant(scale_x * pixels_per_thread_.x))
      ->AddInput(Constant(x))
      ->AddInput(access->Input(GRID_X_COORD + GRID_COORD_DIVISOR))
      ->AddInput(access->Input(GRID_Y_COORD))
      ->AddInput(Constant(scale_y * pixels_per_thread_.y))
      ->AddInput(Constant(y))
      ->AddInput(access->Input(GRID_Y_COORD + GRID_COORD_DIVISOR))
      ->AddInput(access->Input(GRID_Z_COORD));
}

// Replaces one load per iteration by a load per pixel before the loops and a select in the body. A
// 2 by 2 block gives four loads into four spills, and each iteration picks one of them by
// SlotIndex.
void SuperPixel::SplitInput(Instruction* inst) {
  std::vector<Operand*> slots;
  for (int32_t y = 0; y < pixels_per_thread_.y; ++y) {
    for (int32_t x = 0; x < pixels_per_thread_.x; ++x) {
      Instruction* load = CreateInstruction(inst, OPCODE_input);
      load->set_modifiers(inst->modifiers());
      Operand* spill = NewSpill();
      load->AddOutput(spill);
      AddPixelGrid(inst, load, x, y);
      pre_loop_.push_back(load);
      slots.push_back(spill);
    }
  }
  Instruction* select = CreateInstruction(inst, OPCODE_vldpm);
  select->set_modifiers(inst->modifiers());
  select->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Null, 0))
      ->AddInput(Constant(255))
      ->AddInput(SlotIndex(inst))
      ->AddInput(CreateConstantOperand(OPERAND_CONSTANT_InternalConstant, 1));
  // The slots go in as they were loaded, row by row, because the select addresses them by that
  // number.
  for (Operand* slot : slots) select->AddInput(slot);
  LinkBefore(inst, select);
  // The select takes over the original result operand, so its users need no change. The old input
  // goes last, since its modifiers and grid inputs are read until here.
  MoveOutput(inst, 0, select, -1);
  RemoveInstructionAndRelease(inst);
}

// Collects the block's results in spills inside the loops and writes them all afterwards. Each
// iteration stores its value into the slot given by SlotIndex.
void SuperPixel::SplitOutput(Instruction* inst) {
  CHECK(inst->Opcode() == OPCODE_output);
  const int32_t slots = pixels_per_thread_.x * pixels_per_thread_.y;
  // The store reads every slot as well as defining it, so the spills need a definition before the
  // first iteration; this def supplies it.
  Instruction* def = CreateInstruction(inst, OPCODE_def);
  def->set_modifiers(inst->modifiers());
  for (int32_t i = 0; i < slots; ++i) def->AddOutput(NewSpill());
  pre_loop_.push_back(def);

  Instruction* store = CreateInstruction(inst, OPCODE_vstpm);
  store->set_modifiers(inst->modifiers());
  store->AddInput(Constant(255))
      ->AddInput(SlotIndex(inst))
      ->AddInput(inst->Input(10))
      ->AddInput(CreateConstantOperand(OPERAND_CONSTANT_InternalConstant, 1));
  for (int32_t i = 0; i < slots; ++i) {
    Operand* previous = def->Output(i);
    store->AddInput(previous);
    // Reusing the index makes this a second definition of the same spill, so slots filled by
    // earlier iterations carry over to the next one.
    Operand* next = CreateSpillOperand(previous->Index());
    spill_groups_[next->Index()].push_back(next);
    store->AddOutput(next);
  }
  LinkBefore(inst, store);

  for (int32_t y = 0; y < pixels_per_thread_.y; ++y) {
    for (int32_t x = 0; x < pixels_per_thread_.x; ++x) {
      Instruction* write = CreateInstruction(inst, OPCODE_output);
      write->set_modifiers(inst->modifiers());
      AddPixelGrid(inst, write, x, y);
      // Takes the slot by the same row-by-row number as SlotIndex: in a 2 by 2 block, pixel (1, 1)
      // reads store output 3.
      write->AddInput(store->Output(y * pixels_per_thread_.x + x));
      post_loop_.push_back(write);
    }
  }
  RemoveInstructionAndRelease(inst);
}

}  // namespace translation
