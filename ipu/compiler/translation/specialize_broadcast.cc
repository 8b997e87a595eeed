/*
 * Replaces broadcasts with forms the scalar unit can execute. Translate infers alignments and
 * walks the program once: a broadcast of a scalar becomes a mov, one of an input read becomes a
 * block load whose element a vldu selects, and one that takes a scalar from a computed vector can
 * only be refused. Block loads are shared through blocks_, keyed by buffer, origin, plane and
 * enclosing block. After the walk each shared load is tried for a single wider load ahead of its
 * loop. A recorded refusal ends the pass at once, before that last step and with earlier rewrites
 * left in place.
 */
#include "ipu/compiler/translation/specialize_broadcast.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction_builder.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/alignment_inference.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/broadcast_util.h"
#include "ipu/compiler/translation/instruction_cluster.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/operand_with_offset.h"
#include "ipu/compiler/translation/shift_insertion.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/hal/int_math.h"

// Lets a failed check print an instruction by passing the pointer on to the message's stream.
base_logging::LogMessage& operator<<(base_logging::LogMessage& message, const Instruction* instruction) {
  message.stream() << instruction;
  return message;
}

namespace translation {

using ipu_hal_math::FloorDiv;
using ipu_hal_math::FloorMod;

namespace {

// `ldsheet` inputs: the block's width and height.
constexpr int kLdsheetInputWidth = 10;
constexpr int kLdsheetInputHeight = 11;
// The elements of one data block, and the width a preloaded block load reads.
constexpr int64_t kBlockElements = NOC_DATA_BLOCK_WIDTH * NOC_DATA_BLOCK_HEIGHT;

Operand* Constant(int64_t value) { return CreateConstantOperand(OPERAND_CONSTANT_Constant, value); }

// A signed 16-bit instruction of `opcode` over `a` and `b` placed before `position`; its result.
Operand* Insert(Instruction* position, int opcode, Operand* a, Operand* b) {
  Instruction* inst = CreateInstructionWithInputs(opcode, SignedB16Modifiers(), {a, b});
  InsertBefore(position, inst);
  return inst->Output(0);
}

// The same as an instruction, for the scalar positions of a block load.
Instruction* InsertAdd(Instruction* position, Operand* a, Operand* b) {
  Instruction* inst = CreateInstructionWithInputs(OPCODE_add, SignedB16Modifiers(), {a, b});
  InsertBefore(position, inst);
  return inst;
}

// Stops with "Check failed: <text> " and the instruction when `condition` does not hold; for
// checks whose text names fields the way the rest of the compiler reads them.
void CheckWithText(bool condition, const char* text, const Instruction* inst, int line) {
  // The caller passes its own line number, so the failure is reported at the check and not inside
  // this helper.
  if (!condition) {
    base_logging::LogMessageFatal(__FILE__, line).stream() << "Check failed: " << text << " " << inst;
  }
}

// The operand must be scalar ("operand->IsScalar()").
Operand* RequireScalar(Operand* operand) {
  CHECK(operand->IsScalar());
  return operand;
}

// base + (offset - minimum) before `position`; a constant without a base.
Operand* BasePlusOffset(Instruction* position, const OperandWithOffset& offset, int64_t minimum) {
  // Block loads address the buffer from its minimum offset, so that is subtracted here: a constant
  // offset of 8 with a minimum of -4 gives 12.
  if (offset.base == nullptr) return Constant(offset.offset - minimum);
  return InsertScaleAndOffset(position, offset.base, 1, offset.offset - minimum, 16, false);
}

bool IsMultiple(const Operand* scope, int64_t size) {
  // A scope known only at run time counts as no multiple, and the zero test guards the remainder.
  // A scope of 0 does count as a multiple.
  return scope->IsConstant() && size != 0 && ReadConstant(scope) % size == 0;
}

}  // namespace

Operand* GetScalarOutput(Instruction* instruction) {
  CHECK(instruction->IsScalar()) << instruction;
  return instruction->Output(0);
}

SpecializeBroadcast::SpecializeBroadcast(Program* program, const StencilProcessorDescription& description)
    : BaseTranslation(program), stp_desc_(description) {}

SpecializeBroadcast::~SpecializeBroadcast() = default;

void SpecializeBroadcast::Translate() {
  AlignmentInference(program_).InferAlignments();
  for (Instruction* next = program_->instructions().empty() ? nullptr : program_->front(); next != nullptr;) {
    Instruction* inst = next;
    // The successor is fetched first because the broadcast may be gone after its rewrite. New code
    // is placed before the broadcast, so the walk does not come across it.
    next = program_->Next(inst);
    if (inst->Opcode() != OPCODE_broadcast) continue;
    Operand* value = inst->Input(0);
    if (value->IsScalar()) {
      Instruction* mov = CreateInstruction(inst, OPCODE_mov);
      mov->AddInput(value);
      mov->set_modifiers(inst->modifiers());
      // The broadcast's position and scope operands (one operand may stand in several slots).
      const std::set<Operand*> inputs(inst->Inputs().begin(), inst->Inputs().end());
      // The operands were gathered beforehand, since the broadcast cannot be asked for them once
      // it is replaced. The set holds each operand once, so none is offered for deletion twice.
      ReplaceInstruction(inst, mov, true);
      for (Operand* input : inputs) input->DeleteIfUnused(program_);
    } else if (value->producer() != nullptr && value->producer()->Opcode() == OPCODE_input) {
      SpecializeInputBroadcast(inst);
      // The refusal flag is the only sign that the rewrite gave up, as the method also returns
      // normally when it leaves a broadcast alone.
      if (refused_) return;
    } else if (inst->Output(0)->IsScalar() && !SpreadsToVectorLanes(inst, stp_desc_)) {
      // Without a place to record the reason this returns false, and the broadcast stays in the
      // program as it is.
      if (RefuseComputedBroadcast(inst)) return;
    }
  }
  // Preloading rewrites only its own load's loop; the map's entries stay valid.
  for (const auto& [key, block] : blocks_) PreloadBlockBeforeLoop(block.first);
}

// Returns true when the reason was recorded, and the caller must then stop. With no refusal_ to
// write to it returns false, and the caller runs on into the CHECK for the same condition.
bool SpecializeBroadcast::Refuse(const Instruction* input, const std::string& why) {
  if (refusal_ == nullptr) return false;
  const InputOutputBuffer* buffer = GetAccessedBuffer(input);
  std::ostringstream reason;
  reason << "program " << program_->name() << " broadcasts a value of buffer "
         << (buffer != nullptr ? buffer->name_ : "?") << " " << why;
  *refusal_ = reason.str();
  refused_ = true;
  return true;
}

// Follows the same contract as Refuse, and chooses the wording from the lane: run-time, outside
// the array, or inside it but read by something that needs a scalar.
bool SpecializeBroadcast::RefuseComputedBroadcast(const Instruction* broadcast) {
  if (refusal_ == nullptr) return false;
  const Operand* x = broadcast->Input(BROADCAST_INPUT_X);
  const Operand* y = broadcast->Input(BROADCAST_INPUT_Y);
  std::ostringstream reason;
  reason << "program " << program_->name() << " broadcasts lane (" << x << ", " << y
         << ") of a vector it computes to a scalar ";
  if (!x->IsConstant() || !y->IsConstant()) {
    reason << "at a lane chosen at run time";
  } else {
    const int64_t lane_x = ReadConstant(x);
    const int64_t lane_y = ReadConstant(y);
    // Lanes count from 0, so in an array 16 wide lane 15 is inside and lane 16 is outside.
    if (lane_x < 0 || lane_x >= stp_desc_.simd_width_ || lane_y < 0 || lane_y >= stp_desc_.simd_height_) {
      reason << "at a lane outside the " << stp_desc_.simd_width_ << " x " << stp_desc_.simd_height_ << " array";
    } else {
      reason << "that scalar instructions or memory accesses read";
    }
  }
  reason << ": the scalar unit reads no lane, and the vector (" << broadcast->Input(0)
         << ") is not a computation of loads it could repeat";
  *refusal_ = reason.str();
  refused_ = true;
  return true;
}

// Turns the read into a block load and a selection from it. The lane plus the read's offset gives
// the element's origin; its rounded part finds or creates the load, and its remainder becomes the
// index of the vldu.
void SpecializeBroadcast::SpecializeInputBroadcast(Instruction* broadcast) {
  Instruction* input_inst = broadcast->Input(0)->producer();
  const InputOutputBuffer* buffer = GetAccessedBuffer(input_inst);
  CHECK(buffer != nullptr) << input_inst;
  // A vector result is rewritten only when both scopes are constant multiples of the array size,
  // so with a width of 16 a scope of 32 passes and 8 does not. A scalar result goes on whatever
  // the scopes are.
  if ((!IsMultiple(broadcast->Input(BROADCAST_INPUT_SCOPE_X), stp_desc_.simd_width_) ||
       !IsMultiple(broadcast->Input(BROADCAST_INPUT_SCOPE_Y), stp_desc_.simd_height_)) &&
      !broadcast->Output(0)->IsScalar()) {
    return;
  }
  if (!input_inst->IsConstantInt(GRID_X_COORD + GRID_COORD_SCALE, 1) ||
      !input_inst->IsConstantInt(GRID_Y_COORD + GRID_COORD_SCALE, 1)) {
    if (Refuse(input_inst, "read at a scale other than 1: a block load reads an unscaled buffer")) return;
  }
  CHECK(input_inst->IsConstantInt(GRID_X_COORD + GRID_COORD_SCALE, 1));
  CHECK(input_inst->IsConstantInt(GRID_Y_COORD + GRID_COORD_SCALE, 1));
  Operand* x_offset = input_inst->Input(GRID_X_COORD + GRID_COORD_OFFSET);
  Operand* y_offset = input_inst->Input(GRID_Y_COORD + GRID_COORD_OFFSET);
  // The sums are built as instructions so that GetOperandWithOffset can split them into a run-time
  // base and a constant offset.
  Operand* x = Insert(broadcast, OPCODE_add, broadcast->Input(BROADCAST_INPUT_X), x_offset);
  Operand* y = Insert(broadcast, OPCODE_add, broadcast->Input(BROADCAST_INPUT_Y), y_offset);

  AccessKey block_key;
  block_key.index = static_cast<int32_t>(input_inst->Input(GRID_BUFFER_ID)->Read(program_->ConstantContext()));
  block_key.offset_x = GetOperandWithOffset(x);
  block_key.offset_y = GetOperandWithOffset(y);
  block_key.plane = GetAffineForm(input_inst->Input(GRID_Z_COORD), program_);
  // The enclosing block is part of the key, so a load is reused only by broadcasts of the same
  // block. The walk runs front to back, which puts the load ahead of those later readers.
  block_key.block = broadcast->block_head();
  // The unrounded offsets are kept apart, because the key is rounded down below and the index
  // still needs what rounding takes away.
  const int64_t block_x = block_key.offset_x.offset;
  const int64_t block_y = block_key.offset_y.offset;
  Operand* divisor_x_operand = input_inst->Input(GRID_X_COORD + GRID_COORD_DIVISOR);
  Operand* divisor_y_operand = input_inst->Input(GRID_Y_COORD + GRID_COORD_DIVISOR);

  // A run-time part of the block's origin must keep it on a block corner, and the buffer unscaled.
  const auto refuse_offset = [&](const char* axis, const OperandWithOffset& offset, int64_t block, int divisor) {
    // With a block width of 4 a base known to be a multiple of 8 is accepted and one known to be a
    // multiple of 6 is not. The lambda returns false both when the base is fine and when no
    // refusal can be recorded; in the second case the checks after the call stop the compiler.
    const int64_t factor = program_->GetAlignment(offset.base).factor();
    if (factor % block == 0 && input_inst->IsConstantInt(divisor, 1)) return false;
    std::ostringstream why;
    if (factor % block != 0) {
      // Open: also refused when offset and lane are multiples of the block (the sum's alignment is not inferred).
      why << "at a run-time " << axis << " offset known only to be a multiple of " << factor
          << ": a block load needs a multiple of " << block;
    } else {
      why << "at a run-time " << axis << " offset of a divided buffer: a block load needs divisor 1";
    }
    return Refuse(input_inst, why.str());
  };
  if (block_key.offset_x.base != nullptr) {
    if (refuse_offset("x", block_key.offset_x, NOC_DATA_BLOCK_WIDTH, GRID_X_COORD + GRID_COORD_DIVISOR)) return;
    CheckWithText(program_->GetAlignment(block_key.offset_x.base).factor() % NOC_DATA_BLOCK_WIDTH == 0,
                  "program_->GetAlignment(block_key.offset_x.base).factor % NOC_DATA_BLOCK_WIDTH == 0", broadcast,
                  __LINE__);
    CHECK(input_inst->IsConstantInt(GRID_X_COORD + GRID_COORD_DIVISOR, 1));
  }
  if (block_key.offset_y.base != nullptr) {
    if (refuse_offset("y", block_key.offset_y, NOC_DATA_BLOCK_HEIGHT, GRID_Y_COORD + GRID_COORD_DIVISOR)) return;
    CheckWithText(program_->GetAlignment(block_key.offset_y.base).factor() % NOC_DATA_BLOCK_HEIGHT == 0,
                  "program_->GetAlignment(block_key.offset_y.base).factor % NOC_DATA_BLOCK_HEIGHT == 0", broadcast,
                  __LINE__);
    CHECK(input_inst->IsConstantInt(GRID_Y_COORD + GRID_COORD_DIVISOR, 1));
  }
  const bool whole_blocks = input_inst->IsConstantInt(GRID_X_COORD + GRID_COORD_DIVISOR, 1) &&
                            input_inst->IsConstantInt(GRID_Y_COORD + GRID_COORD_DIVISOR, 1);
  // Rounding to the block corner is what lets neighbours share a load: x offsets 5 and 6 both
  // become 4. FloorDiv rounds down for negative offsets too, so -3 becomes -4. A divided buffer
  // keeps its offsets unrounded in the key.
  if (whole_blocks) {
    block_key.offset_x.offset = FloorDiv(block_x, NOC_DATA_BLOCK_WIDTH) * NOC_DATA_BLOCK_WIDTH;
    block_key.offset_y.offset = FloorDiv(block_y, NOC_DATA_BLOCK_HEIGHT) * NOC_DATA_BLOCK_HEIGHT;
  }

  auto found = blocks_.find(block_key);
  if (found == blocks_.end()) {
    Operand* base_x = BasePlusOffset(broadcast, block_key.offset_x, static_cast<int32_t>(buffer->min_offset_x_));
    Operand* base_y = BasePlusOffset(broadcast, block_key.offset_y, static_cast<int32_t>(buffer->min_offset_y_));
    Instruction* position_x = InsertAdd(broadcast, program_->GetScalarPositionOperand(0), base_x);
    Instruction* position_y = InsertAdd(broadcast, program_->GetScalarPositionOperand(1), base_y);
    // An undivided read fetches a whole block of 4 x 4, giving 16 outputs, and a divided one a
    // single element. The output count has to agree with the width and height inputs.
    const int64_t width = whole_blocks ? NOC_DATA_BLOCK_WIDTH : 1;
    const int64_t height = whole_blocks ? NOC_DATA_BLOCK_HEIGHT : 1;
    IoOperands operands;
    operands.operands[0] = RequireScalar(input_inst->Input(GRID_BUFFER_ID));
    operands.operands[1] = GetScalarOutput(position_x);
    operands.operands[2] = GetScalarOutput(position_y);
    operands.operands[3] = RequireScalar(input_inst->Input(GRID_Z_COORD));
    operands.operands[kLdsheetInputWidth] = Constant(width);
    operands.operands[kLdsheetInputHeight] = Constant(height);
    operands.output_count = static_cast<int32_t>(width * height);
    operands.output_register_type = OPERAND_REGISTER_ScalarSpill;
    const std::pair<Instruction*, Instruction*> load =
        CreateIOInstructionWithStall(broadcast, OPCODE_ldsheet, input_inst->modifiers(), operands);
    // Inputs that carry no data, such as ordering, are taken from both the broadcast and the read,
    // because the new load stands in for the two of them.
    CopyNonDataInputs(broadcast, load.first, false);
    CopyNonDataInputs(input_inst, load.first, false);
    MoveNonDataOutputs(broadcast, load.first);
    // The load sits at the broadcast, which may be in loops nested inside the read's block: what
    // the read took from there (a run-time plane, its orders) enters each loop in between.
    const std::vector<Operand*> load_inputs = load.first->Inputs();
    // The walk uses a copy of the input list, so it does not depend on what importing does to the
    // load's own inputs.
    for (Operand* operand : load_inputs) ImportIntoEnclosingBlocks(operand, load.first);
    // Load and stall are stored together: later broadcasts select from the stall's outputs, and
    // the preload step starts from the load in the key's value.
    found = blocks_.emplace(block_key, load).first;
  }
  Instruction* stall = found->second.second;

  Operand* index = nullptr;
  // Elements are numbered row by row within the block. Offsets 6 and 5 leave remainders 2 and 1,
  // so the index is 2 + 4 * 1 = 6, and an x offset of -3 leaves 1.
  if (whole_blocks) {
    index = Constant((block_x - NOC_DATA_BLOCK_WIDTH * FloorDiv(block_x, NOC_DATA_BLOCK_WIDTH)) +
                     NOC_DATA_BLOCK_WIDTH * (block_y - NOC_DATA_BLOCK_HEIGHT * FloorDiv(block_y, NOC_DATA_BLOCK_HEIGHT)));
  } else {
    const int64_t block_offset =
        FloorMod(block_x, NOC_DATA_BLOCK_WIDTH) + NOC_DATA_BLOCK_WIDTH * FloorMod(block_y, NOC_DATA_BLOCK_HEIGHT);
    if (block_offset != 0) {
      std::ostringstream why;
      why << "of a divided buffer at offsets " << block_x << ", " << block_y
          << ": a single-element block load needs offsets that are multiples of " << NOC_DATA_BLOCK_WIDTH;
      if (Refuse(input_inst, why.str())) return;
    }
    CHECK_EQ(block_offset, 0) << broadcast;
    // A run-time divisor is read as 0 here so that the checks below reject it together with zero
    // and negative ones.
    const int64_t divisor_x = divisor_x_operand->IsConstant() ? ReadConstant(divisor_x_operand) : 0;
    const int64_t divisor_y = divisor_y_operand->IsConstant() ? ReadConstant(divisor_y_operand) : 0;
    CHECK_GT(divisor_x, 0) << input_inst;
    CHECK_GT(divisor_y, 0) << input_inst;
    // The index is computed at run time from the divided coordinates. If position plus offset is
    // 14 in x and 10 in y with both divisors 2, the quotients are 7 and 5; the column is 7 & 3 =
    // 3, the row part is 20 & 12 = 4, and the index is 7. The masks rely on the block sizes being
    // powers of two.
    Operand* column = Insert(broadcast, OPCODE_add, program_->GetScalarPositionOperand(0), x_offset);
    column = Insert(broadcast, OPCODE_div, column, Constant(divisor_x));
    column = Insert(broadcast, OPCODE_and, column, Constant(NOC_DATA_BLOCK_WIDTH - 1));
    Operand* row = Insert(broadcast, OPCODE_add, program_->GetScalarPositionOperand(1), y_offset);
    row = Insert(broadcast, OPCODE_div, row, Constant(divisor_y));
    row = Insert(broadcast, OPCODE_mul, row, Constant(NOC_DATA_BLOCK_WIDTH));
    row = Insert(broadcast, OPCODE_and, row, Constant(kBlockElements - NOC_DATA_BLOCK_WIDTH));
    index = Insert(broadcast, OPCODE_add, column, row);
  }

  Instruction* vldu = CreateVldu(broadcast->modifiers(), index, CreateConstantOperand(OPERAND_CONSTANT_InternalConstant, 1));
  // The elements are appended in the stall's output order, which is the order the index counts in.
  for (Operand* element : stall->Outputs()) vldu->AddInput(element);
  // Readers are switched to the new result before the broadcast is removed, so that it is dead by
  // then. Removing it also takes producers that nothing else reads, which can include the original
  // input read.
  ReplaceOperand(broadcast->Output(0), vldu->Output(0));
  InsertBefore(broadcast, vldu);
  RemoveWithDeadProducers(program_, broadcast);
}

// Decides whether the block loads of all iterations can be replaced by one load before the loop.
// It needs constant bounds, an x that is linear in the counter, other inputs that do not vary with
// the loop, and no readers of the block but vldus.
bool SpecializeBroadcast::CanPreload(Instruction* loop, Instruction* load, Instruction* stall) const {
  if (loop == nullptr || loop->Opcode() != OPCODE_loop || !HasConstantLoopBounds(loop)) return false;
  const ConstantLoopBounds bounds = GetConstantLoopBounds(loop);
  // A zero step would divide by zero in the iteration count.
  if (bounds.step == 0) return false;
  // A quotient of opposite-signed operands rounds away from zero.
  const int64_t iterations = FloorDiv(int64_t{bounds.end} - bounds.start, bounds.step);
  if (iterations > kMaxPreloadIterations) return false;
  Operand* counter = loop->Output(1);
  LinearValueBounds x_bounds;
  x_bounds.target = counter;
  // This yields the factor by which the load's x input follows the counter; an x that cannot be
  // put in that form rules the preload out.
  if (!ComputeValueBounds(&x_bounds, load->Input(1))) return false;
  // The preload is one row of at most 4 blocks (16 pixels) from the first iteration's: every
  // iteration's block must lie in it, whole blocks further along x.
  const int64_t move = int64_t{x_bounds.scale} * bounds.step;
  // With blocks 4 wide the last iteration may start at most 12 pixels after the first. A move of 4
  // fits 4 iterations (12) but not 5 (16), and a move of 8 fits 2 iterations but not 3. Zero or
  // backward moves are rejected.
  if (iterations < 1 || move <= 0 || move % NOC_DATA_BLOCK_WIDTH != 0 ||
      move * (iterations - 1) > kBlockElements - NOC_DATA_BLOCK_WIDTH) {
    return false;
  }
  for (size_t i = 0; i < load->Inputs().size(); ++i) {
    // Input 1 is the x position, already covered by the linear test above. The remaining inputs
    // must have the same value before the loop as inside it, or the copied load would read another
    // place.
    if (i == 1) continue;
    Operand* input = load->Input(static_cast<int>(i));
    if (loop->HasInput(input)) continue;
    if (input->IsPosition() && input != counter) continue;
    Instruction* producer = input->producer();
    if (producer == nullptr) continue;
    // Values produced by the loop instruction itself, the counter among them, are turned down
    // here, since they may change between iterations.
    if (producer != loop && IsLoopInvariant(producer, true)) continue;
    return false;
  }
  for (Operand* output : stall->Outputs()) {
    for (Instruction* consumer : output->consumers()) {
      // Only vldus are rebuilt with a new index later on; any other reader would be left holding
      // elements of a block that no longer exists.
      if (consumer->Opcode() != OPCODE_vldu) return false;
    }
  }
  return true;
}

void SpecializeBroadcast::PreloadBlockBeforeLoop(Instruction* load) {
  Instruction* loop = load->block_head();
  Instruction* stall = GetConsumingStall(load);
  // The load may sit outside a loop or fail one of the conditions; it then stays where it is,
  // which is still correct.
  if (stall == nullptr || !CanPreload(loop, load, stall)) return;
  const ConstantLoopBounds bounds = GetConstantLoopBounds(loop);
  const int64_t iterations = FloorDiv(int64_t{bounds.end} - bounds.start, bounds.step);
  // The blocks from the first iteration's to the last's, every pixel of them in an element (16 per
  // block, block after block): a narrower load than 16 when the iterations end sooner.
  Operand* counter = loop->Output(1);
  LinearValueBounds x_bounds;
  x_bounds.target = counter;
  // CanPreload has already succeeded with the same target and input, so this repeats the
  // computation for its result.
  CHECK(ComputeValueBounds(&x_bounds, load->Input(1)));
  const int64_t move = int64_t{x_bounds.scale} * bounds.step;
  // With a move of 4 and 3 iterations the width is 4 * 2 + 4 = 12, which is 3 blocks and 48
  // elements. The limit in CanPreload keeps the width at 16 or less, hence at most 64 elements.
  const int64_t width = move * (iterations - 1) + NOC_DATA_BLOCK_WIDTH;
  const int64_t elements = width / NOC_DATA_BLOCK_WIDTH * kBlockElements;

  // The load and what computes its inputs inside the loop, copied before the loop for the first
  // iteration: the counter reads its start, imported values the values outside.
  InstructionCluster cluster(loop, program_, loop->block_head());
  // The producers come along because the copy before the loop cannot read values computed inside
  // it.
  cluster.AddWithProducers(loop, load);
  std::map<Operand*, Operand*> map;
  map[loop->Output(1)] = loop->Input(1);
  for (int i = GetBlockImportIndex(loop); i < static_cast<int>(loop->Outputs().size()); ++i) {
    if (i < static_cast<int>(loop->Inputs().size())) map.emplace(loop->Output(i), loop->Input(i));
  }
  // Other values from outside map to themselves. As emplace does not overwrite, the counter and
  // import entries made above take precedence.
  for (const auto& live_in : cluster.LiveIns()) map.emplace(live_in.first, live_in.first);
  ClusterCloner cloner(cluster, map);
  std::vector<Instruction*> copies = cloner.Clone();
  // The copies belong to the program and the loop's block already: placed directly.
  for (Instruction* copy : copies) program_->InsertBefore(loop, copy);
  // The load depends on the rest of the cluster, so its copy is taken to be the last one.
  Instruction* preload = copies.back();
  ReplaceInput(preload, kLdsheetInputWidth, Constant(width));

  Instruction* preload_stall = CreateInstruction(loop, OPCODE_stall);
  preload_stall->set_modifiers(load->modifiers());
  while (!preload->Outputs().empty()) preload->RemoveOutput(preload->Output(0));
  // The copied outputs were sized for one block, so they are dropped and rebuilt: the interlock
  // first, then one loaded operand per element.
  Operand* interlock = CreateInterlockOperand(-1);
  preload->AddOutput(interlock);
  preload_stall->AddInput(interlock);
  std::vector<Operand*> elements_out;
  for (int64_t k = 0; k < elements; ++k) {
    // Three lists grow in step here, the load's outputs, the stall's inputs and the stall's
    // outputs, so that element k is the same pixel in each of them.
    Operand* loaded = CreateScalarSpillOperand(-1);
    preload->AddOutput(loaded);
    preload_stall->AddInput(loaded);
    Operand* element = CreateScalarSpillOperand(-1);
    preload_stall->AddOutput(element);
    elements_out.push_back(element);
  }
  program_->InsertBefore(loop, preload_stall);
  // The elements are now defined outside the loop and read inside it, so the loop has to import
  // them.
  for (Operand* element : elements_out) AddBlockImport(loop, element);

  // Every selection of the old block reads the preloaded elements of its iteration.
  std::vector<Instruction*> selections;
  for (Operand* output : stall->Outputs()) {
    for (Instruction* consumer : output->consumers()) {
      // One vldu reads many outputs of the same stall, so it turns up repeatedly and is kept once.
      // Collecting first also keeps the rewrite below from changing the consumer lists during the
      // walk.
      if (std::find(selections.begin(), selections.end(), consumer) == selections.end()) selections.push_back(consumer);
    }
  }
  // An iteration's block lies (x - first x) / 4 blocks into the preload, x - first x = scale
  // (counter - start): its elements from 4 scale (counter - start) on.
  const int64_t per_count = kBlockElements / NOC_DATA_BLOCK_WIDTH * x_bounds.scale;
  for (Instruction* old_vldu : selections) {
    // With scale 4 and start 1, per_count is 16. At counter 3 the first element is 48 - 16 = 32,
    // the third block, and an old index of 5 becomes 37.
    Operand* first = Insert(old_vldu, OPCODE_mul, counter, Constant(per_count));
    if (bounds.start != 0) first = Insert(old_vldu, OPCODE_sub, first, Constant(per_count * bounds.start));
    Operand* index = Insert(old_vldu, OPCODE_add, first, old_vldu->Input(0));
    Instruction* vldu =
        CreateVldu(old_vldu->modifiers(), index, CreateConstantOperand(OPERAND_CONSTANT_InternalConstant, 1));
    while (!vldu->Outputs().empty()) vldu->RemoveOutput(vldu->Output(0));
    for (Operand* element : elements_out) vldu->AddInput(element);
    InsertBefore(old_vldu, vldu);
    MoveNonDataInputs(old_vldu, vldu);
    // The new vldu's own output was dropped, and the old output operand moves over in its place,
    // so its readers need no change.
    MoveOutput(old_vldu, 0, vldu, -1);
    RemoveWithDeadProducers(program_, old_vldu);
  }
  // The stall is the load's only reader: the load goes with it unless its side effects keep it.
  const bool load_stays = load->HasSideEffects();
  // The side-effect flag is read beforehand because removing the stall can delete the load as a
  // dead producer. A load with side effects survives that and is removed explicitly.
  RemoveWithDeadProducers(program_, stall);
  if (load_stays) RemoveWithDeadProducers(program_, load);
}

}  // namespace translation
