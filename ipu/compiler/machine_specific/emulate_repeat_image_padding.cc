/*
 * Splits a sheet load that may reach past the image into four predicated loads, two parts along x
 * times two along y, and holds the walk, checks and emission that the mirror pass also uses.
 * EmulatePaddedLoads finds the loads, a callback of the pass works out both parts of each
 * dimension as unplaced instructions, and EmitPaddingParts places them, builds the loads and
 * deletes the original. The repeat callback wraps the start into the image and lets the second
 * part continue from the low edge.
 */
#include "ipu/compiler/machine_specific/emulate_repeat_image_padding.h"

#include <functional>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/instruction_builder.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/hal/ipu_types.h"

namespace translation {
namespace {

Operand* Constant(int64_t value) { return CreateConstantOperand(OPERAND_CONSTANT_Constant, value); }

Operand* PredicateConstant(int64_t value) {
  return CreateConstantOperand(OPERAND_CONSTANT_ScalarPredicateConstant, value);
}

// A signed 16-bit `opcode` of the inputs (not yet placed); its result.
Operand* Op(int opcode, Operand* a, Operand* b = nullptr, Operand* c = nullptr) {
  return BuildInstruction(opcode, SignedB16Modifiers(), a, b, c)->Output(0);
}

}  // namespace

Operand* ScalarOperand(Operand* operand) {
  CHECK(operand->IsScalar()) << operand->ToString();
  return operand;
}

Operand* ImageBound(Instruction* inst, int dimension, bool high) {
  static const char* const kWords[2][2] = {{"left", "right"}, {"top", "bottom"}};
  return ScalarOperand(
      inst->program()->GetSymbolOperand(GetAccessedBuffer(inst)->name_, kWords[dimension][high ? 1 : 0], true));
}

// A load that breaks one of these conditions stops the compiler rather than being skipped. The
// shifts must be 0 because the passes work out the placement of the parts from the start of the
// sheet.
Instruction* CheckPaddedLoad(Instruction* inst) {
  Instruction* stall = GetFirstOutputConsumer(inst);
  if (stall == nullptr || stall->Opcode() != OPCODE_stall) {
    LOG(FATAL) << "Check failed: stall->Opcode() == OPCODE_stall " << inst->ToString();
  }
  CHECK(inst->IsConstantInt(LDSHEET_INPUT_SKIP_X, 0));
  CHECK(inst->IsConstantInt(LDSHEET_INPUT_SKIP_Y, 0));
  CHECK(inst->IsConstantInt(LDSHEET_INPUT_SHIFT_X, 0));
  CHECK(inst->IsConstantInt(LDSHEET_INPUT_SHIFT_Y, 0));
  return stall;
}

void EmitPaddingParts(Instruction* inst, Instruction* stall, const PaddingDimension dimensions[2], bool mirror) {
  // Output 0 is the one the stall consumes; the sheets follow from output 1.
  const int sheets = static_cast<int>(inst->Outputs().size()) - 1;
  Instruction* previous = nullptr;
  // (second x, second y), (second x, first y), (first x, second y), (first x, first y).
  for (const int part_x : {1, 0}) {
    for (const int part_y : {1, 0}) {
      const PaddingPartCoordinates& x = dimensions[0].part[part_x];
      const PaddingPartCoordinates& y = dimensions[1].part[part_y];
      // A part is loaded only if it is enabled along both dimensions. When just the left edge is
      // crossed, the two parts with the second y are off and the two with the first y are on.
      Operand* predicate = BuildInstruction(OPCODE_pand, SignedB16Modifiers(), x.predicate, y.predicate)->Output(0);
      for (Operand* operand : {predicate, x.start, y.start, x.extent, y.extent, x.shift, y.shift}) {
        // Constants and symbols have no producer and need no placing. Computed operands must be
        // defined ahead of the part loads that read them.
        if (operand->producer() != nullptr) InsertProducerBefore(inst, operand);
      }
      IoOperands operands;
      operands.operands[0] = inst->Input(0);
      operands.operands[1] = x.start;
      operands.operands[2] = y.start;
      operands.operands[3] = inst->Input(3);
      operands.operands[4] = predicate;
      for (int i = 5; i <= 7; ++i) operands.operands[i] = mirror ? inst->Input(5) : PredicateConstant(0);
      operands.operands[8] = Constant(0);
      operands.operands[9] = Constant(0);
      operands.operands[10] = x.extent;
      operands.operands[11] = y.extent;
      operands.operands[12] = x.shift;
      operands.operands[13] = y.shift;
      operands.output_count = sheets;
      operands.output_register_type = inst->Output(1)->RegisterType();
      auto [load, part_stall] = CreateIOInstructionWithStall(inst, OPCODE_ldsheet, inst->modifiers(), operands);
      // Only a second part is a reflection, so each axis flips on its own; the corner part, second
      // along both, gets both flips.
      if (mirror && part_x == 1) load->AddModifier(INSTRUCTION_MODIFIER_flip_x);
      if (mirror && part_y == 1) load->AddModifier(INSTRUCTION_MODIFIER_flip_y);
      CopyNonDataInputs(inst, load, false);
      if (previous != nullptr) {
        // The sheets of the part before go in after the copied inputs, so each load builds on what
        // the earlier ones filled in. The first load has nothing to build on.
        for (int k = 0; k < sheets; ++k) load->AddInput(previous->Output(k));
      }
      previous = part_stall;
    }
  }
  // The last stall holds the result of the whole chain. The exchange has to come before the
  // removals, while the old stall still owns the outputs that later code reads.
  for (int k = 0; k < sheets; ++k) SwapOutputs(stall, k, previous, k);
  // The stall first (what it read is still the load's), then the load with its dead producers; the
  // operands only they used are freed.
  RemoveInstructionAndRelease(stall);
  RemoveInstructionAndRelease(inst, true);
}

EmulateRepeatImagePadding::EmulateRepeatImagePadding(Program* program, const StencilProcessorDescription& description)
    : BaseTranslation(program), description_(description) {}

bool EmulateRepeatImagePadding::IsRepeatPaddingLoad(const Instruction* inst) const {
  if (inst->Opcode() != OPCODE_ldsheet) return false;
  const PaddingParameter padding = program_->GetBufferPadding(GetAccessedBuffer(inst)->name_);
  // A period of 0 stands for the image size; a periodic buffer with an explicit period is left
  // alone by this pass.
  return padding.method == PADDING_PERIODIC && padding.value_or_period == 0;
}

void EmulatePaddedLoads(Program* program, const std::function<bool(const Instruction*)>& qualifies,
                        const std::function<void(Instruction*, Instruction*)>& emulate) {
  auto& list = program->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    ++it;
    if (!qualifies(inst)) continue;
    Instruction* stall = CheckPaddedLoad(inst);
    // The callback removes both the load and its stall from the list, so the iterator must already
    // be past them. A stall that directly follows the load would otherwise leave it on a removed
    // element.
    if (it != list.end() && *it == stall) ++it;
    emulate(inst, stall);
  }
}

void EmulateRepeatImagePadding::Translate() {
  EmulatePaddedLoads(
      program_, [this](const Instruction* inst) { return IsRepeatPaddingLoad(inst); },
      [this](Instruction* inst, Instruction* stall) { EmulateRepeatPaddingLoad(inst, stall); });
}

// With bounds 10 and 110, x = 115 has offset 105, whole 100 and result 15; x = 7 has offset -3,
// whole -100 and result 107. The bounds must differ, since their distance is the divisor.
Operand* EmulateRepeatImagePadding::WrapCoordinate(Operand* x, Operand* low, Operand* high) {
  // The quotient rounds towards minus infinity for the positive period, so the remainder lies in
  // [0, period) on both sides of the image.
  Operand* offset = Op(OPCODE_sub, x, low);
  Operand* period = Op(OPCODE_sub, high, low);
  Operand* whole = Op(OPCODE_mul, Op(OPCODE_div, offset, period), period);
  return Op(OPCODE_add, Op(OPCODE_sub, offset, whole), low);
}

// The cached predicate is found by dimension alone, whatever the extent, so it is valid for one
// load only and has to be cleared before the next.
Operand* EmulateRepeatImagePadding::GetPartPredicate(int dimension, Operand* extent) {
  if (part_predicates_[dimension] == nullptr) part_predicates_[dimension] = Op(OPCODE_slt, Constant(0), extent);
  return part_predicates_[dimension];
}

void EmulateRepeatImagePadding::EmulateRepeatPaddingLoad(Instruction* inst, Instruction* stall) {
  part_predicates_[0] = part_predicates_[1] = nullptr;
  ScalarOperand(inst->Input(0));
  ScalarOperand(inst->Input(3));
  PaddingDimension dimensions[2];
  for (int d = 0; d < 2; ++d) {
    Operand* x = ScalarOperand(inst->Input(1 + d));
    Operand* size = ScalarOperand(inst->Input(LDSHEET_INPUT_WIDTH + d));
    inst->ReadConstantInput(LDSHEET_INPUT_WIDTH + d);
    Operand* low = ImageBound(inst, d, false);
    Operand* high = ImageBound(inst, d, true);
    Operand* wrapped = WrapCoordinate(x, low, high);
    // The first part runs up to the high edge or to the end of the sheet, whichever comes first.
    // With bounds 0 and 100, x = -3 and size 16, it starts at 97 with extent 3, and the second
    // part loads 13 pixels from 0 with shift -3.
    Operand* first_extent = Op(OPCODE_min, size, Op(OPCODE_sub, high, wrapped));
    PaddingPartCoordinates& first = dimensions[d].part[0];
    first.start = wrapped;
    first.extent = first_extent;
    first.shift = Constant(0);
    // The wrapped start lies below the high edge, so this part has pixels to load wherever x is
    // and needs no test.
    first.predicate = PredicateConstant(1);
    PaddingPartCoordinates& second = dimensions[d].part[1];
    second.start = low;
    second.extent = Op(OPCODE_sub, size, first_extent);
    second.shift = Op(OPCODE_sub, inst->Input(LDSHEET_INPUT_SHIFT_X + d), first_extent);
    // A sheet that ends within the image leaves an extent of 0 here, which disables the part.
    second.predicate = GetPartPredicate(d, second.extent);
  }
  EmitPaddingParts(inst, stall, dimensions, false);
}

}  // namespace translation
