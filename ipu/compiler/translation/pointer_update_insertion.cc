/*
 * Adds the instructions and flags that move a line buffer's pointers, consume for the read side
 * and commit for the write side, where the program does not have them yet. Translate analyses the
 * traversal loops, records the updates already present and then handles each buffer: per x step
 * and, with the traversal loops option, per row and at the end. An x update is either a flag on
 * the access itself or a separate instruction with a stall. That choice is recorded by buffer name
 * and read by the row updates, so x updates come first. Dependencies are added last, over the
 * finished order.
 */
#include "ipu/compiler/translation/pointer_update_insertion.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction_builder.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program_properties.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/hal/common.h"
#include "ipu/hal/symbol_names.h"

namespace translation {
namespace {

// Input positions shared by sheet accesses, consume and commit. CreatePointerUpdate appends its
// inputs in this order, so the two must change together. The height is read from ldsheet alone.
constexpr int kInputY = 2;
constexpr int kInputEnable = 4;
constexpr int kInputUpdateX = 5;
constexpr int kInputUpdateY = 6;
constexpr int kInputFinal = 7;
constexpr int kInputHeight = 11;
constexpr int kLoopInputStep = 3;
constexpr int kLoopOutputCounter = 1;
constexpr int16_t kUpdateWidth = 16;

constexpr char kImplicitInputList[] = "__implicit_update_input_buffer_list";
constexpr char kImplicitOutputList[] = "__implicit_update_output_buffer_list";

// Both bounds are inclusive, so a region of one pixel has equal bounds and 0 to 15 is 16 wide.
bool IsValidRegion(const BufferAccessRegion& region) {
  return region.x_high >= region.x_low && region.y_high >= region.y_low;
}

base::ImageRegion ToImageRegion(const BufferAccessRegion& region) {
  return base::ImageRegion(region.x_low, region.x_high, region.y_low, region.y_high);
}

const BufferAccessRegion& SideRegion(const InputOutputBuffer& buffer, bool read_side) {
  return read_side ? buffer.in_access_ : buffer.out_access_;
}

// Input `index` counts as set unless it is the constant 0.
bool IsFlagSet(const Instruction* inst, int index) {
  // An access too short to have the input does not request the update.
  if (static_cast<int>(inst->Inputs().size()) <= index) return false;
  const Operand* input = inst->Input(index);
  // A flag computed at run time may turn out true, so it has to count as set.
  if (!input->IsConstant()) return true;
  return inst->ReadConstantInput(index) != 0;
}

// Input `index` is the constant 1; a predicate constant counts by its truth (the text form's "spt"
// holds all ones).
bool IsConstantOne(const Instruction* inst, int index) {
  const Operand* input = inst->Input(index);
  if (!input->IsConstant() || !input->IsData()) return false;
  const int type = input->ConstantType();
  if (type == OPERAND_CONSTANT_ScalarPredicateConstant || type == OPERAND_CONSTANT_PredicateConstant) {
    return inst->ReadConstantInput(index) != 0;
  }
  return inst->IsConstantInt(index, 1);
}

Operand* ScalarPredicate(Program* program, int64_t value) {
  return program->GetScalarPredicateConstantOperand(value);
}

}  // namespace

PointerUpdateInsertion::PointerUpdateInsertion(Program* program, const StencilProcessorDescription& description,
                                               const TranslatorOptions& options)
    : BaseTranslation(program), description_(description), options_(options) {}

PointerUpdateInsertion::~PointerUpdateInsertion() = default;

bool PointerUpdateInsertion::IsPointerUpdate(const Instruction* inst) {
  if (inst->Opcode() == OPCODE_consume || inst->Opcode() == OPCODE_commit) return true;
  // The size test keeps accesses without an update input from being read past their end.
  if (!inst->IsLineBufferAccess() || static_cast<int>(inst->Inputs().size()) <= kInputUpdateX) return false;
  return IsFlagSet(inst, kInputUpdateX);
}

void PointerUpdateInsertion::Translate() {
  Prepare();
  CollectUpdateFlags();

  const int64_t num_buffers = static_cast<int64_t>(program_->io_buffers().size());
  for (int64_t i = 0; i < num_buffers; ++i) {
    // The read side of an accumulator takes its own path, because its position and x depend on the
    // writes to the same buffer. Its write side is handled like that of other buffers.
    if (program_->GetIOBuffer(i).type_ == IO_ACCUMULATOR) {
      InsertAccumulatorUpdate(i);
    } else {
      InsertBufferUpdates(i, true);
    }
    InsertBufferUpdates(i, false);
  }

  if (program_->IsOptionSet("__option_traversal_loops")) {
    // Row and final updates are placed at the ends of these loops, so the option cannot be
    // honoured without both.
    CHECK(loop_x_);
    CHECK(loop_y_);
    for (int64_t i = 0; i < num_buffers; ++i) {
      const InputOutputBuffer& buffer = program_->GetIOBuffer(i);
      if (buffer.type_ == IO_INPUT) {
        InsertRowUpdate(i, true);
      } else if (buffer.type_ == IO_OUTPUT) {
        InsertRowUpdate(i, false);
      } else if (buffer.type_ == IO_ACCUMULATOR) {
        // The side whose rows are passed first is updated first: with reads up to row -1 and
        // writes from row 0 the consume precedes the commit. Both go before the same loop end, so
        // call order is program order. An invalid region on either side puts the write first.
        const bool read_first = IsValidRegion(buffer.in_access_) && IsValidRegion(buffer.out_access_) &&
                                buffer.in_access_.y_high < buffer.out_access_.y_low;
        InsertRowUpdate(i, read_first);
        InsertRowUpdate(i, !read_first);
      }
      const int32_t type = program_->GetIOBuffer(i).type_;
      if (type == IO_ACCUMULATOR) {
        InsertFinalUpdate(i, false);
        InsertFinalUpdate(i, true);
      } else if (type == IO_OUTPUT) {
        InsertFinalUpdate(i, false);
      } else if (type == IO_INPUT) {
        InsertFinalUpdate(i, true);
      }
    }
  }

  // Positions are refreshed once the last update is in place, before dependencies are inserted
  // between the accesses.
  UpdateInstructionPositions(program_);
  OrderBufferAccesses();

  program_->SetIntegerProperty(representation::kOptionConsumeAndCommit, 1);
  program_->properties().SetStringProperty(kImplicitInputList, implicit_inputs_);
  program_->properties().SetStringProperty(kImplicitOutputList, implicit_outputs_);
}

void PointerUpdateInsertion::Prepare() {
  // The loops are checked before the analysis, which needs the y loop around the x loop.
  loop_x_ = FindTraversalLoop(program_, 0);
  loop_y_ = FindTraversalLoop(program_, 1);
  // A program without an x loop is accepted here and leaves the loop members unset; the steps that
  // need them check for themselves.
  if (loop_x_ != nullptr) {
    CHECK(loop_y_);
    loop_x_end_ = GetBlockEnd(loop_x_);
    loop_y_end_ = GetBlockEnd(loop_y_);
  }
  loop_info_ = analysis::TraversalLoopInfo::Create(program_);
}

// Records, per buffer and side, which kinds of update the program already performs. The insert
// methods return early on these flags, so running into an existing update does not create a second
// one. Flags are joined over all accesses of the side: one access that updates x is enough.
void PointerUpdateInsertion::CollectUpdateFlags() {
  const auto collect = [](const std::vector<Instruction*>& accesses, BufferUpdateState* state) {
    for (const Instruction* inst : accesses) {
      // The flag positions read below hold for these four opcodes, so another kind of access must
      // not get this far.
      CHECK(inst->Opcode() == OPCODE_commit || inst->Opcode() == OPCODE_consume || inst->Opcode() == OPCODE_stsheet ||
            inst->Opcode() == OPCODE_ldsheet);
      state->update_x |= IsFlagSet(inst, kInputUpdateX);
      state->update_y |= IsFlagSet(inst, kInputUpdateY);
      state->update_final |= IsFlagSet(inst, kInputFinal);
    }
  };
  const int64_t num_buffers = static_cast<int64_t>(program_->io_buffers().size());
  for (int64_t i = 0; i < num_buffers; ++i) {
    const int32_t type = program_->GetIOBuffer(i).type_;
    BufferUpdateState& read = states_[i][true];
    BufferUpdateState& write = states_[i][false];
    if (type == IO_INPUT || type == IO_ACCUMULATOR) collect(loop_info_->GetBufferAccessInfo(i, true).accesses, &read);
    if (type == IO_OUTPUT || type == IO_ACCUMULATOR) {
      collect(loop_info_->GetBufferAccessInfo(i, false).accesses, &write);
    }
  }
}

// The implicit form is chosen for the whole side or not at all: one access that does not qualify
// gives every updated access of the side a separate instruction.
void PointerUpdateInsertion::InsertBufferUpdates(int64_t buffer_index, bool read_side) {
  if (states_[buffer_index][read_side].update_x) return;
  if (loop_info_->GetBufferAccessInfo(buffer_index, read_side).sheet_accesses.empty()) return;
  const std::map<int32_t, Instruction*> entries = loop_info_->GetAccessesByIteration(buffer_index, read_side);
  const int32_t min_iteration = loop_info_->GetMinIteration(buffer_index, read_side);
  InputOutputBuffer* buffer = &program_->GetIOBuffer(buffer_index);
  const bool implicit = CanUpdateImplicitly(*buffer, entries, read_side);
  if (implicit) {
    if (read_side) {
      VLOG(2) << "Do implicit update for input buffer " << buffer->name_;
      // The name is recorded before the updates are made, since GetUpdateY looks it up for the row
      // update later.
      implicit_inputs_.push_back(buffer->name_);
    } else {
      VLOG(2) << "Do implicit update for output buffer " << buffer->name_;
      implicit_outputs_.push_back(buffer->name_);
    }
  }
  for (const auto& [iteration, access] : entries) {
    // Kernel accesses of different iterations run together in the loop body, so only the one of
    // the smallest iteration moves the pointer. An access outside the kernel gets an update of its
    // own.
    if (iteration == min_iteration || !loop_info_->IsKernelInstruction(access)) {
      InsertAccessUpdate(buffer, access, iteration, implicit);
    }
  }
}

// Climbs from the access through the enclosing blocks and stops below the first loop whose counter
// is a position. The result is the access itself when no other block lies between.
Instruction* PointerUpdateInsertion::OutermostBlockInsideTraversalLoop(Instruction* access) {
  Instruction* outer = access;
  for (Instruction* head = access->block_head(); head != nullptr; head = head->block_head()) {
    // The number of outputs is tested first, as a loop without a counter output has nothing to ask
    // about.
    if (head->Opcode() == OPCODE_loop && head->Outputs().size() > kLoopOutputCounter &&
        head->Output(kLoopOutputCounter)->IsPosition()) {
      break;
    }
    outer = head;
  }
  return outer;
}

bool PointerUpdateInsertion::CanUpdateImplicitly(const InputOutputBuffer& buffer,
                                                 const std::map<int32_t, Instruction*>& entries, bool read_side) {
  PipelineStage* stage =
      program_->pipeline() != nullptr ? program_->pipeline()->FindStageByProgram(program_) : nullptr;
  // These limits come from the pipeline around the program, so they apply to reads only and are
  // skipped when the program is in no pipeline stage.
  if (read_side && stage != nullptr) {
    PipelineBuffer* pipeline_buffer = stage->FindInputBufferByName(buffer.name_);
    CHECK(pipeline_buffer != nullptr);
    // A buffer with several readers, one read by its own writer, or one with mirrored padding
    // needs explicit updates.
    if (pipeline_buffer->readers().size() > 1) return false;
    if (pipeline_buffer->IsReadByWriter()) return false;
    const int method = pipeline_buffer->padding().method;
    if (method == PADDING_MIRROR_IMAGE || method == PADDING_MIRROR_INTERIOR) return false;
  }
  for (const auto& entry : entries) {
    Instruction* access = entry.second;
    if (!CanUpdateAccessImplicitly(access, OutermostBlockInsideTraversalLoop(access))) return false;
  }
  return true;
}

// Decides for a single access; each test below can only rule the implicit form out, and the final
// ones compare the access with the region of its whole side.
bool PointerUpdateInsertion::CanUpdateAccessImplicitly(Instruction* access, Instruction* outer) {
  const InputOutputBuffer* buffer = GetAccessedBuffer(access);
  const bool load = access->Opcode() == OPCODE_ldsheet;
  const BufferAccessRegion& region = SideRegion(*buffer, load);
  // An access inside an inner block may run several times per x step, so a flag on it could move
  // the pointer more than once.
  if (buffer->late_bound_extent_ || outer != access) return false;
  if (load && buffer->divisor_x_ >= 2 && buffer->type_ != IO_OUTPUT) return false;

  const bool has_padding_pixels = program_->GetBufferPadding(buffer->name_).has_padding_pixels();
  Operand* step = loop_x_ != nullptr ? loop_x_->Input(kLoopInputStep) : nullptr;
  // Without a constant step and a valid region the width cannot be compared, so a load qualifies
  // only if its x offset has a single value.
  if (step == nullptr || !IsValidRegion(region) || !step->IsConstant()) {
    if (load && buffer->min_offset_x_ != buffer->max_offset_x_) return false;
  } else if (step->Read(program_->ConstantContext()) < region.x_high - region.x_low + 1) {
    return false;
  }

  const base::ImageRegion own = loop_info_->GetIterationInfo(access);
  if (IsValidRegion(region) && own.IsValid()) {
    // The access must reach the right and bottom edges of the side's region, otherwise another
    // access still needs pixels beyond it. Loads must also be free of padding pixels.
    const bool edges_equal = own.right == region.x_high && own.bottom == region.y_high;
    if (load && edges_equal) return !has_padding_pixels;
    return edges_equal;
  }
  // With no region to compare, stores qualify, and loads do so without padding pixels.
  return !load || !has_padding_pixels;
}

Operand* PointerUpdateInsertion::Materialize(Instruction* position, const OperandWithOffset& value) {
  // A value without a base is a plain constant and needs no instruction. Otherwise the scale and
  // add are emitted before `position`.
  if (value.base == nullptr) return program_->GetConstantOperand(value.offset);
  return InsertScaleAndOffset(position, value.base, 1, value.offset, kUpdateWidth, false);
}

// The implicit form sets the access's own x flag, while the explicit one computes the coordinates
// and builds a consume or commit. Either way an update that loads is gated afterwards.
void PointerUpdateInsertion::InsertAccessUpdate(InputOutputBuffer* buffer, Instruction* access, int32_t iteration,
                                                bool implicit) {
  Instruction* update = access;
  if (implicit) {
    ReplaceInput(access, kInputUpdateX, ScalarPredicate(program_, 1));
  } else {
    const bool load = access->Opcode() == OPCODE_ldsheet;
    // The pointer moves to where the next iteration starts, hence iteration + 1 plus the left edge
    // of the region: an address of 16 with a left edge of -1 gives 15.
    OperandWithOffset x = loop_info_->GetAddressX(access, iteration + 1);
    x.offset += static_cast<int32_t>(SideRegion(*buffer, load).x_low);
    const OperandWithOffset y = GetUpdateY(*buffer, load);
    Instruction* position = FindUpdatePosition(access);
    Operand* enable = access->Input(kInputEnable);
    // An enable computed in another block than the update's may not be visible there, so the
    // update runs unconditionally instead.
    if (enable->producer() != nullptr && enable->producer()->block_head() != position->block_head()) {
      enable = ScalarPredicate(program_, 1);
    }
    Operand* x_operand = Materialize(position, x);
    Operand* y_operand = Materialize(position, y);
    update = CreatePointerUpdate(buffer, position, load, x_operand, y_operand, enable, 1, 0, 0);
  }
  if (update->IsLoad()) GateLoadUpdate(update);
}

bool PointerUpdateInsertion::IsImplicit(const InputOutputBuffer& buffer, bool read_side) const {
  const std::vector<std::string>& names = read_side ? implicit_inputs_ : implicit_outputs_;
  return std::find(names.begin(), names.end(), buffer.name_) != names.end();
}

OperandWithOffset PointerUpdateInsertion::GetUpdateY(const InputOutputBuffer& buffer, bool read_side) {
  // An explicit read update names the first row the next y step still needs, so the rows above it
  // can go. For a region from -1 to 1 that is the address for 1, less 1.
  if (read_side && !IsImplicit(buffer, true)) {
    OperandWithOffset y = loop_info_->GetAddressY(1);
    y.offset += buffer.in_access_.y_low;
    return y;
  }
  OperandWithOffset y = loop_info_->GetAddressY(0);
  // Writes and implicit reads name the row just past the region instead: with a bottom edge of 1
  // the offset added to the current address is 2.
  y.offset += SideRegion(buffer, read_side).y_high + 1;
  return y;
}

// Finds the instruction before which the update of an access goes, so that the access has finished
// by then.
Instruction* PointerUpdateInsertion::FindUpdatePosition(Instruction* access) {
  // The instruction after `inst`; a program that ends there gets a def to hold the place.
  const auto after = [this](Instruction* inst) {
    Instruction* next = program_->Next(inst);
    if (next != nullptr) return next;
    Instruction* def = CreateInstruction(OPCODE_def);
    program_->InsertAfter(inst, def);
    return def;
  };
  if (access->IsLoad() && GetAccessedBuffer(access)->type_ == IO_ACCUMULATOR) {
    // Reads of an accumulator are released at the end of the x loop body.
    CHECK(loop_x_);
    return loop_x_end_;
  }
  Instruction* position = OutermostBlockInsideTraversalLoop(access);
  if (position != access) {
    CHECK(position->IsBlockStart());
    // An access in an inner block is followed by the update after that whole block, not inside it.
    return after(GetBlockEnd(position));
  }
  Instruction* stall = GetFirstOutputConsumer(access);
  CHECK(stall != nullptr) << access->ToString();
  // The stall waits for the access, so the update goes right behind it.
  if (stall->Opcode() == OPCODE_stall) return after(stall);
  // A result that goes to a block start or end has its stall elsewhere, and the update is placed
  // before that boundary.
  CHECK(stall->IsBlockStart() || stall->IsBlockEnd());
  return stall;
}

Operand* PointerUpdateInsertion::SymbolOperand(const std::string& name) { return program_->GetSymbolOperand(name); }

// Limits a coordinate to the buffer's edge less the padding amount: with an edge of 640 and an
// amount of 2, an x of 700 becomes 638. The instructions are left unplaced and enter the program
// together with the update that reads the result.
Operand* PointerUpdateInsertion::ClampToPadding(const InputOutputBuffer& buffer, Instruction* position,
                                                Operand* operand, bool axis_x) {
  (void)position;
  const PaddingParameter padding_parameter = program_->GetBufferPadding(buffer.name_);
  CHECK(padding_parameter.has_padding_pixels());
  const char* edge = axis_x ? "right" : "bottom";
  Operand* amount = nullptr;
  // Methods up to PADDING_SYMMETRIC take the amount from the padding parameter; for the others it
  // is a symbol.
  if (padding_parameter.method <= PADDING_SYMMETRIC) {
    amount = program_->GetConstantOperand(padding_parameter.value_or_period);
  } else {
    amount = SymbolOperand(MakePaddingSymbolName(program_->name(), buffer.name_, edge));
  }
  Instruction* limit =
      CreateSub(SignedB16Modifiers(), SymbolOperand(MakeInputSymbolName(program_->name(), buffer.name_, edge)), amount);
  Instruction* clamped = CreateMin(SignedB16Modifiers(), operand, limit->Output(0));
  return clamped->Output(0);
}

// Chooses the enable, x and y flags of an update. A buffer with a late bound extent may have all
// but its final updates gated by how far the traversal has come; in the other cases the requested
// flags become constants.
PointerUpdateInsertion::UpdateFlags PointerUpdateInsertion::ComputeUpdateFlags(const InputOutputBuffer& buffer,
                                                                               Instruction* position,
                                                                               Operand** enable, int update_x,
                                                                               int update_y, int final_update) {
  if (final_update == 0 && buffer.late_bound_extent_) {
    Operand* gate = nullptr;
    // The gate opens when the next step reaches the right edge. With a SIMD width of 16 and an
    // edge of 100, x = 80 gives 96 and stays closed, while x = 96 gives 112 and opens. A row
    // update has left the x loop and skips this test.
    if (update_y == 0 && buffer.divisor_x_ > description_.simd_width_) {
      Instruction* x_end = CreateAdd(SignedB16Modifiers(), program_->GetScalarPositionOperand(0),
                                     program_->GetConstantOperand(description_.simd_width_));
      gate = CreateSle(SignedB16Modifiers(),
                       SymbolOperand(MakeOutputSymbolName(program_->name(), buffer.name_, "right")),
                       x_end->Output(0))
                 ->Output(0);
    }
    if (buffer.divisor_y_ > description_.simd_height_) {
      Instruction* y_end = CreateAdd(SignedB16Modifiers(), program_->GetScalarPositionOperand(1),
                                     program_->GetConstantOperand(description_.simd_height_));
      Operand* g = CreateSle(SignedB16Modifiers(),
                             SymbolOperand(MakeOutputSymbolName(program_->name(), buffer.name_, "bottom")),
                             y_end->Output(0))
                       ->Output(0);
      // When both axes are tested, both have to be at their end.
      gate = gate != nullptr ? CreatePand(gate, g)->Output(0) : g;
    }
    // The flags share this one operand, so its producers are placed before the update reads it.
    if (gate != nullptr) InsertProducerBefore(position, gate);
    CHECK(update_x);
    // The gate takes the place of the incoming enable, so that enable must be a constant true; a
    // computed condition would be lost.
    CHECK((*enable)->IsConstant());
    CHECK((*enable)->Read(program_->ConstantContext()));
    if (gate != nullptr) return {gate, gate, update_y != 0 ? gate : ScalarPredicate(program_, 0)};
    // Neither bound applies: the update is not gated at all.
    *enable = ScalarPredicate(program_, 1);
  }
  return {*enable, ScalarPredicate(program_, update_x), ScalarPredicate(program_, update_y)};
}

// Serves the three kinds of update: x alone, x with y for a row, and all three for the final one.
// The return value is the update itself, not its stall.
Instruction* PointerUpdateInsertion::CreatePointerUpdate(InputOutputBuffer* buffer, Instruction* position,
                                                         bool consume, Operand* x, Operand* y, Operand* enable,
                                                         int update_x, int update_y, int final_update) {
  bool clamp_x = false;
  bool clamp_y = false;
  if (update_x >= 1 && update_y == 0 && final_update == 0) {
    // Only reads are clamped. An x update clamps both coordinates, a row update just y, and a
    // final update neither.
    clamp_x = clamp_y = consume;
  } else if (update_y >= 1 && final_update == 0) {
    CHECK(update_x > 0);
    clamp_y = consume;
  }
  if ((clamp_x || clamp_y) && program_->GetBufferPadding(buffer->name_).has_padding_pixels()) {
    if (clamp_x) x = ClampToPadding(*buffer, position, x, true);
    if (clamp_y) y = ClampToPadding(*buffer, position, y, false);
  }

  // Built without context, so that InsertBefore places it with its unplaced producers in the
  // position's block and group.
  Instruction* update = CreateInstruction(consume ? OPCODE_consume : OPCODE_commit);
  update->set_group_id(position->group_id());
  update->set_modifiers(UnsignedB16Modifiers());
  // Computed before the inputs are added, since the call can emit gate instructions at `position`
  // and replace the enable.
  const UpdateFlags flags = ComputeUpdateFlags(*buffer, position, &enable, update_x, update_y, final_update);
  update->AddInput(SymbolOperand(buffer->name_));
  update->AddInput(x);
  update->AddInput(y);
  update->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Null, 0));
  update->AddInput(flags.enable);
  update->AddInput(flags.update_x);
  update->AddInput(flags.update_y);
  update->AddInput(CreateConstantOperand(OPERAND_CONSTANT_ScalarPredicateConstant, final_update));
  // One axis is enough, but both its scale and divisor must differ from 1: 3 with 2 qualifies, 1
  // with 2 does not.
  if ((buffer->scale_x_ != 1 && buffer->divisor_x_ != 1) || (buffer->scale_y_ != 1 && buffer->divisor_y_ != 1)) {
    update->AddModifier(INSTRUCTION_MODIFIER_raw);
  }
  InsertBefore(position, update);
  // The stall goes to the same position after the update and therefore directly follows it.
  Instruction* stall = AppendStall(update);
  stall->set_modifiers(UnsignedB16Modifiers());
  InsertBefore(position, stall);
  return update;
}

// Makes a load's update take effect only once its row has reached the update bound of the buffer.
// The comparison is combined with an enable that is computed at run time.
void PointerUpdateInsertion::GateLoadUpdate(Instruction* inst) {
  CHECK(IsPointerUpdate(inst)) << inst->ToString();
  CHECK(inst->IsLoad()) << inst->ToString();
  Operand* y = nullptr;
  int enable_index = 0;
  if (inst->Opcode() == OPCODE_consume) {
    y = inst->Input(kInputY);
    enable_index = kInputEnable;
  } else if (inst->Opcode() == OPCODE_ldsheet) {
    // An ldsheet carries the update itself, so the test uses the row after its last one: y = 4
    // with a height of 3 compares 7 with the bound.
    y = CreateAdd(SignedB16Modifiers(), inst->Input(kInputY), inst->Input(kInputHeight))->Output(0);
    enable_index = kInputUpdateX;
  } else {
    LOG(FATAL) << "Invalid update instruction opcode: " << inst->ToString();
  }
  const InputOutputBuffer* buffer = GetAccessedBuffer(inst);
  Operand* bound = SymbolOperand(MakeUpdateBoundSymbolName(program_->name(), buffer->name_, "top"));
  // The condition is bound <= y, so a bound of 4 admits rows 4 and up.
  Operand* p = CreateSle(SignedB16Modifiers(), bound, y)->Output(0);
  if (inst->Input(enable_index)->IsConstant()) {
    // A constant true adds nothing to the condition and is dropped; a constant false would mean an
    // update that never happens and is refused.
    CHECK(inst->ReadConstantInput(enable_index) != 0) << inst->ToString();
  } else {
    p = CreatePand(inst->Input(enable_index), p)->Output(0);
  }
  InsertProducerBefore(inst, p);
  // The flag after the enable follows the same gate when it is a constant 1: update x for a
  // consume, update y for an ldsheet. One that is 0 or computed is left alone.
  const bool gate_next = IsConstantOne(inst, enable_index + 1);
  ReplaceInput(inst, enable_index, p);
  if (gate_next) ReplaceInput(inst, enable_index + 1, p);
}

// Reads and writes of an accumulator share one buffer, so a single consume is placed with regard
// to both: it must not pass pixels that either side still uses.
void PointerUpdateInsertion::InsertAccumulatorUpdate(int64_t buffer_index) {
  if (states_[buffer_index][true].update_x) return;
  InputOutputBuffer* buffer = &program_->GetIOBuffer(buffer_index);
  const int32_t min_input_iteration = loop_info_->GetMinIteration(buffer_index, true);
  const int32_t min_output_iteration = loop_info_->GetMinIteration(buffer_index, false);
  VLOG(2) << "Inserting pointer updates for accumulator buffer " << buffer->name_;
  VLOG(2) << "  min input iter " << min_input_iteration << ", min output iter " << min_output_iteration;
  // Without a valid read region there is nothing to release, but a valid read region requires a
  // valid write region too.
  if (!IsValidRegion(buffer->in_access_)) return;
  const base::ImageRegion input_access_region = ToImageRegion(buffer->in_access_);
  const base::ImageRegion output_access_region = ToImageRegion(buffer->out_access_);
  CHECK(output_access_region.IsValid()) << buffer->name_;
  VLOG(2) << "  input region " << input_access_region << ", output region " << output_access_region;
  CHECK(loop_x_);

  const int32_t stride_x = program_->GetTraversalStride().first;
  // The left edge as of the iteration after the earliest one: an edge of -1, a stride of 16 and
  // iteration 0 give 15.
  const int32_t input_offset = static_cast<int32_t>(input_access_region.left + stride_x * (min_input_iteration + 1));
  const int32_t output_offset =
      static_cast<int32_t>(output_access_region.left + stride_x * (min_output_iteration + 1));
  VLOG(2) << "  stride x " << stride_x << ", input offset " << input_offset << ", output offset " << output_offset;

  OperandWithOffset x = GetOperandWithOffset(loop_x_->Output(kLoopOutputCounter));
  // The side that lags behind decides: offsets of 15 for reads and 32 for writes leave 15.
  x.offset += std::min(input_offset, output_offset);
  const OperandWithOffset y = GetUpdateY(*buffer, true);

  const std::map<int32_t, Instruction*> writes = loop_info_->GetAccessesByIteration(buffer_index, false);
  const auto it = writes.find(min_output_iteration);
  CHECK(it != writes.end()) << buffer->name_;
  Instruction* write = it->second;
  Instruction* stall = GetFirstOutputConsumer(write);
  CHECK(stall != nullptr) << write->ToString();
  Instruction* position = nullptr;
  // The write is waited for inside the loop body, so the end of the body is late enough.
  if (stall->Opcode() == OPCODE_stall) {
    position = loop_x_end_;
  } else {
    CHECK(stall->IsBlockEnd());
    stall = GetConsumingStall(write);
    position = program_->Next(stall);
    CHECK(position != nullptr) << stall->ToString();
    // Here the write's result leaves through a block end, and the update follows the stall that
    // finally consumes it. x is taken one stride back: with a stride of 16 an offset of 15 becomes
    // -1.
    x.offset -= stride_x;
  }
  Instruction* update = CreatePointerUpdate(buffer, position, true, Materialize(position, x), Materialize(position, y),
                                            ScalarPredicate(program_, 1), 1, 0, 0);
  GateLoadUpdate(update);
  // Ties the update to the stall, so that it cannot be moved ahead of the write's completion.
  InsertGenericDependency(stall, update);
}

// Moves the pointer to the next row at the end of the y loop body. Sides without sheet accesses,
// or with a y update of their own, are skipped.
void PointerUpdateInsertion::InsertRowUpdate(int64_t buffer_index, bool read_side) {
  if (loop_info_->GetBufferAccessInfo(buffer_index, read_side).sheet_accesses.empty()) return;
  if (states_[buffer_index][read_side].update_y) return;
  InputOutputBuffer* buffer = &program_->GetIOBuffer(buffer_index);
  Instruction* position = loop_y_end_;
  Operand* y = Materialize(position, GetUpdateY(*buffer, read_side));
  // A row update starts the next row, so x is zero and both the x and y flags are set.
  Instruction* update = CreatePointerUpdate(buffer, position, read_side, CreateConstantOperand(OPERAND_CONSTANT_Zero, 0),
                                            y, ScalarPredicate(program_, 1), 1, 1, 0);
  if (read_side) GateLoadUpdate(update);
}

// Places the update that closes one side of a buffer after the traversal. Its coordinates are
// plain zeros, and the final flag is set along with x and y.
void PointerUpdateInsertion::InsertFinalUpdate(int64_t buffer_index, bool read_side) {
  if (loop_info_->GetBufferAccessInfo(buffer_index, read_side).sheet_accesses.empty()) return;
  if (states_[buffer_index][read_side].update_final) return;
  InputOutputBuffer* buffer = &program_->GetIOBuffer(buffer_index);
  Instruction* position = program_->back();
  // The first call finds the loop end as the last instruction and adds a def behind it. Later
  // calls find that def at the back and insert before it, so the final updates keep their call
  // order.
  if (position == loop_y_end_) {
    Instruction* def = CreateInstruction(OPCODE_def, loop_y_);
    program_->InsertAfter(position, def);
    position = def;
  }
  // The position has to be outside the y loop, in the block that contains it, or the update would
  // run once per row.
  CHECK(loop_y_->block_head() == position->block_head());
  CreatePointerUpdate(buffer, position, read_side, program_->GetConstantOperand(0), program_->GetConstantOperand(0),
                      ScalarPredicate(program_, 1), 1, 1, 1);
}

// Keeps accesses from crossing a pointer update of the same buffer. For the order A, B, update U,
// C, D, update V it makes U depend on A and B, C and D on U, and V on U, C and D.
void PointerUpdateInsertion::OrderBufferAccesses() {
  std::map<int64_t, std::vector<Instruction*>> accesses;
  for (Instruction* inst : program_->instructions()) {
    if (!inst->IsLineBufferAccess()) continue;
    // An instruction that touches several buffers is entered in the list of each.
    for (int64_t index : GetAccessedBuffers(inst)) accesses[index].push_back(inst);
  }
  for (const auto& [index, list] : accesses) {
    (void)index;
    bool has_last = false;
    size_t last = 0;
    for (size_t k = 0; k < list.size(); ++k) {
      if (IsPointerUpdate(list[k])) {
        // Starting at the previous update is enough, since whatever came before it is already
        // ordered through it.
        for (size_t j = has_last ? last : 0; j < k; ++j) {
          InsertDependency(OPERAND_DEPENDENCY_GlobalMemory, list[j], list[k]);
        }
        has_last = true;
        last = k;
      } else if (has_last) {
        // An access that is no update waits for the latest one alone; accesses between two updates
        // stay free to be reordered among themselves as far as this step goes.
        InsertDependency(OPERAND_DEPENDENCY_GlobalMemory, list[last], list[k]);
      }
    }
  }
}

}  // namespace translation
