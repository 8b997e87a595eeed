#include "ipu/compiler/machine_specific/lower_array_transforms.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/logging.h"
#include "base/math_helpers.h"
#include "ipu/compiler/machine_specific/lowering_util.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/broadcast_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// The most lanes one neighbour read moves.
constexpr int64_t kMaxStep = 4;

// The lane patterns a read's word carries: five bits. A step whose pattern needs more selects no
// lane the word can name (only halo lanes of an array 32 or more lanes wide), and is left out.
bool PatternFits(int64_t pattern) { return pattern <= 0x1f; }

// The base-2 logarithm of a power of two, rounded up otherwise; "v > 0" for anything below 1.
int CeilLog2(int64_t v) { return base::floor_log2(v) + (base::is_power_of_two(v) ? 0 : 1); }

// Whether the read producing `value` may write `output` in its place: true unless it merges a
// second source (its output shares that source's register) of another register file than `output`.
bool MergesInto(const Operand* value, const Operand* output) {
  const Instruction* producer = value->producer();
  if (producer == nullptr || producer->Opcode() != OPCODE_rdnxyi || producer->Inputs().size() < 3) return true;
  const Operand* merged = producer->Input(2);
  if (!merged->IsRegister() || !output->IsRegister()) return true;
  return merged->RegisterType() == output->RegisterType();
}

// The source a broadcast's reads start from. Each read that merges a second source writes that
// source's register; the first one merges the source itself, so a source that other instructions
// still read is copied first and the reads overwrite the copy.
Operand* MergeableSource(Instruction* broadcast) {
  Operand* source = broadcast->Input(0);
  for (const Instruction* consumer : source->consumers()) {
    if (consumer != broadcast) return CopyToScalar(broadcast, source);
  }
  return source;
}

}  // namespace

LowerArrayTransforms::LowerArrayTransforms(Program* program, const StencilProcessorDescription& description)
    : BaseTranslation(program), description_(description) {}

void LowerArrayTransforms::Translate() {
  auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    ++it;
    switch (inst->Opcode()) {
      case OPCODE_compact: LowerCompact(inst); break;
      case OPCODE_expand: LowerExpand(inst); break;
      case OPCODE_broadcast: LowerBroadcast(inst); break;
      case OPCODE_butterfly: LowerButterfly(inst); break;
      default: break;
    }
  }
}

Operand* LowerArrayTransforms::EmitNeighbourRead(Instruction* context, Operand* source, int64_t distance, int axis,
                                                 int64_t pattern, Operand* second) {
  if (distance == 0 && pattern == 0) return source;
  const int64_t lanes = axis == 0 ? description_.simd_width_ : description_.simd_height_;
  const int64_t halo = source->HasHalo() ? (axis == 0 ? description_.halo_width_ : description_.halo_height_) : 0;
  int64_t h = distance;
  // Far to the left (or top) the read goes the short way round the wrap.
  if (distance < -((lanes + halo) / 2)) h = distance + lanes + halo;
  auto read = [&](Operand* from, int64_t word) {
    Instruction* rd = CreateInstruction(context, OPCODE_rdnxyi);
    rd->set_modifiers(context->modifiers());
    rd->AddInput(from);
    rd->AddInput(CreateConstantOperand(OPERAND_CONSTANT_MemImm, word));
    return rd;
  };
  Operand* value = source;
  while (std::llabs(h) > kMaxStep) {
    const int64_t step = h > 0 ? kMaxStep : -kMaxStep;
    Instruction* rd = read(value, (step & 0xf) | (int64_t{axis} << 8));
    value = CreateSimilarRegisterOperand(source);
    rd->AddOutput(value);
    program_->InsertBefore(context, rd);
    h -= step;
  }
  const int64_t word = ((pattern & 0xf) << 4) | (int64_t{axis} << 8) | ((pattern << 5) & 0x200) | (h & 0xf);
  Instruction* rd = read(value, word);
  if (second != nullptr) {
    rd->AddInput(second);
  } else if (pattern != 0) {
    rd->AddInput(source);
  }
  Operand* result = CreateSimilarRegisterOperand(source);
  rd->AddOutput(result);
  program_->InsertBefore(context, rd);
  return result;
}

void LowerArrayTransforms::LowerCompact(Instruction* compact) {
  const Operand* factor_x = compact->Input(1);
  const Operand* factor_y = compact->Input(2);
  CHECK(factor_x->IsConstant()) << compact;
  CHECK(factor_y->IsConstant()) << compact;
  Operand* value = compact->Input(0);
  for (int axis = 0; axis < 2; ++axis) {
    const int64_t factor = ReadConstant(axis == 0 ? factor_x : factor_y);
    const int64_t lanes = axis == 0 ? description_.simd_width_ : description_.simd_height_;
    if (!value->HasHalo() && factor >= lanes) continue;
    // A factor of 0 or less leaves no lane to gather from.
    const int64_t kept = factor > 0 ? lanes / factor : 0;
    const int steps = CeilLog2(kept) + (value->HasHalo() ? 1 : 0);
    for (int i = 0; i < steps && PatternFits(int64_t{1} << i); ++i) {
      value = EmitNeighbourRead(compact, value, (factor - 1) << i, axis, int64_t{1} << i, nullptr);
    }
  }
  Finish(compact, value, /*through_copy=*/true);
}

void LowerArrayTransforms::LowerExpand(Instruction* expand) {
  const Operand* scale_x_operand = expand->Input(1);
  const Operand* scale_y_operand = expand->Input(2);
  CHECK(scale_x_operand->IsConstant()) << expand;
  CHECK(scale_y_operand->IsConstant()) << expand;
  const int64_t scale_x = ReadConstant(scale_x_operand);
  const int64_t scale_y = ReadConstant(scale_y_operand);
  CHECK(base::is_power_of_two(scale_x)) << "Invalid X " << expand;
  CHECK(base::is_power_of_two(scale_y)) << "Invalid Y " << expand;
  Operand* source = expand->Input(0);
  Operand* value = source;
  for (int axis = 0; axis < 2; ++axis) {
    const int64_t lanes = axis == 0 ? description_.simd_width_ : description_.simd_height_;
    const int64_t m = std::min(lanes, axis == 0 ? scale_x : scale_y);
    const int log_m = base::floor_log2(m);
    if (m == 1) continue;
    const int64_t spread = 2 * lanes / m;
    const int n = base::floor_log2(spread - 1) + (value->HasHalo() ? 1 : 0);
    for (int j = n - 1; j >= 0; --j) {
      if (!PatternFits(m << j)) continue;
      value = EmitNeighbourRead(expand, value, -((m - 1) << j), axis, m << j, nullptr);
    }
    for (int i = 0; i < log_m; ++i) {
      value = EmitNeighbourRead(expand, value, -(int64_t{1} << i), axis, int64_t{1} << i, nullptr);
    }
  }
  // Both scales 1: a copy, so that other readers of the source keep it.
  Finish(expand, value, /*through_copy=*/value == source);
}

bool LowerArrayTransforms::CancelsWithCompact(const Instruction* broadcast) const {
  const Operand* output = broadcast->Output(0);
  if (output->consumers().size() != 1) return false;
  const Instruction* consumer = *output->consumers().begin();
  if (consumer->Opcode() != OPCODE_compact || consumer->Input(0) != output) return false;
  if (!consumer->Input(1)->IsConstant() || !consumer->Input(2)->IsConstant()) return false;
  const int64_t scope_x = ReadConstant(broadcast->Input(BROADCAST_INPUT_SCOPE_X));
  const int64_t scope_y = ReadConstant(broadcast->Input(BROADCAST_INPUT_SCOPE_Y));
  return ReadConstant(consumer->Input(1)) == std::min<int64_t>(scope_x, description_.simd_width_) &&
         ReadConstant(consumer->Input(2)) == std::min<int64_t>(scope_y, description_.simd_height_);
}

void LowerArrayTransforms::SpreadToVectorLanes(Instruction* broadcast) {
  // Lane (x, y) is first read into lane (0, 0), whose value then spreads over the whole array.
  Operand* value = MergeableSource(broadcast);
  const int64_t lane[2] = {ReadConstant(broadcast->Input(BROADCAST_INPUT_X)),
                           ReadConstant(broadcast->Input(BROADCAST_INPUT_Y))};
  for (int axis = 0; axis < 2; ++axis) value = EmitNeighbourRead(broadcast, value, lane[axis], axis, 0, nullptr);
  for (int axis = 0; axis < 2; ++axis) {
    const int steps = base::floor_log2(axis == 0 ? description_.simd_width_ : description_.simd_height_);
    for (int i = 0; i < steps; ++i) {
      value = EmitNeighbourRead(broadcast, value, -(int64_t{1} << i), axis, int64_t{1} << i, nullptr);
    }
  }
  Operand* output = broadcast->Output(0);
  const std::vector<Operand*> inputs = broadcast->Inputs();
  RemoveOutput(broadcast, 0);
  RemoveInstruction(broadcast, /*remove_dead_producers=*/false);
  ReplaceOperand(output, value);
  ReleaseOperands(inputs, program_);
}

void LowerArrayTransforms::LowerBroadcast(Instruction* broadcast) {
  if (SpreadsToVectorLanes(broadcast, description_)) {
    SpreadToVectorLanes(broadcast);
    return;
  }
  CHECK(broadcast->IsConstantInt(BROADCAST_INPUT_X, 0)) << broadcast;
  CHECK(broadcast->IsConstantInt(BROADCAST_INPUT_Y, 0)) << broadcast;
  CHECK(broadcast->Input(BROADCAST_INPUT_SCOPE_X)->IsConstant()) << broadcast;
  CHECK(broadcast->Input(BROADCAST_INPUT_SCOPE_Y)->IsConstant()) << broadcast;
  if (CancelsWithCompact(broadcast)) {
    // The compact takes back the lanes the broadcast spread: it reads the source itself.
    ReplaceOperand(broadcast->Output(0), broadcast->Input(0));
    // The output, now read by nobody, goes with the broadcast.
    std::vector<Operand*> released = broadcast->Inputs();
    released.push_back(broadcast->Output(0));
    RemoveInstruction(broadcast, /*remove_dead_producers=*/true);
    ReleaseOperands(released, program_);
    return;
  }
  Operand* value = MergeableSource(broadcast);
  for (int axis = 0; axis < 2; ++axis) {
    const int64_t scope = ReadConstant(broadcast->Input(axis == 0 ? BROADCAST_INPUT_SCOPE_X : BROADCAST_INPUT_SCOPE_Y));
    const int steps = base::floor_log2(scope);
    for (int i = 0; i < steps; ++i) {
      value = EmitNeighbourRead(broadcast, value, -(int64_t{1} << i), axis, int64_t{1} << i, nullptr);
    }
  }
  Finish(broadcast, value, /*through_copy=*/true);
}

void LowerArrayTransforms::LowerButterfly(Instruction* butterfly) {
  CHECK(butterfly->Input(BUTTERFLY_INPUT_RADIX)->IsConstant()) << butterfly;
  CHECK(butterfly->Input(BUTTERFLY_INPUT_INVERT)->IsConstant()) << butterfly;
  CHECK(butterfly->Input(BUTTERFLY_INPUT_DIMENSION)->IsConstant()) << butterfly;
  const int64_t radix = ReadConstant(butterfly->Input(BUTTERFLY_INPUT_RADIX));
  const int axis = ReadConstant(butterfly->Input(BUTTERFLY_INPUT_DIMENSION)) == 0 ? 0 : 1;
  const bool invert = ReadConstant(butterfly->Input(BUTTERFLY_INPUT_INVERT)) != 0;
  const int64_t d = int64_t{1} << radix;
  Operand* source = butterfly->Input(0);
  Operand* second = source;
  if (invert) {
    Instruction* negate = CreateInstruction(butterfly, OPCODE_sub);
    negate->set_modifiers(butterfly->modifiers());
    negate->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Zero, 0));
    negate->AddInput(source);
    second = CreateSimilarRegisterOperand(source);
    negate->AddOutput(second);
    program_->InsertBefore(butterfly, negate);
  }
  Operand* across = EmitNeighbourRead(butterfly, source, d, axis, 0, nullptr);
  Operand* value = EmitNeighbourRead(butterfly, second, -d, axis, d, across);
  Finish(butterfly, value, /*through_copy=*/false);
}

void LowerArrayTransforms::Finish(Instruction* inst, Operand* value, bool through_copy) {
  Operand* output = inst->Output(0);
  // A read that merges a second source writes the register that source is in: an output of another
  // register file (a temporary taking the expansion of a shift register) cannot be that register,
  // and is written by a copy instead.
  through_copy = through_copy || !MergesInto(value, output);
  Operand* result = through_copy ? CopyToScalar(inst, value) : value;
  Instruction* producer = result->producer();
  if (producer == nullptr) {
    // A Null operand: its readers read Null.
    ReplaceOperand(output, result);
  } else {
    RemoveOutput(inst, 0);
    SetOutput(producer, producer->GetOutputIndex(result), output);
  }
  const std::vector<Operand*> inputs = inst->Inputs();
  RemoveInstruction(inst, /*remove_dead_producers=*/true);
  ReleaseOperands(inputs, program_);
}

}  // namespace translation
