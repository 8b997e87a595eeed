/*
 * Rewrites sheet loads from mirror-padded buffers as four loads of image regions. Along x and y
 * the sheet is split into the piece inside the image and the piece beyond the crossed edge; their
 * coordinates are emitted as instructions because the image bounds are symbols, not known numbers.
 * EmulatePaddedLoads drives the walk and EmitPaddingParts, shared with the repeat pass, builds the
 * loads.
 */
#include "ipu/compiler/machine_specific/emulate_mirror_padding.h"

#include "base/logging.h"
#include "ipu/compiler/machine_specific/emulate_repeat_image_padding.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/instruction_builder.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/hal/ipu_types.h"

namespace translation {
namespace {

Operand* Constant(int64_t value) { return CreateConstantOperand(OPERAND_CONSTANT_Constant, value); }

// Signed, because coordinates before the image can be negative. The result stays outside the
// program until EmitPaddingParts inserts it.
Operand* Op(int opcode, Operand* a, Operand* b = nullptr, Operand* c = nullptr) {
  return BuildInstruction(opcode, SignedB16Modifiers(), a, b, c)->Output(0);
}

}  // namespace

EmulateMirrorPadding::EmulateMirrorPadding(Program* program, const StencilProcessorDescription& description)
    : BaseTranslation(program), description_(description) {}

bool EmulateMirrorPadding::IsMirrorPaddingLoad(const Instruction* inst) const {
  if (inst->Opcode() != OPCODE_ldsheet) return false;
  const PaddingParameter padding = program_->GetBufferPadding(GetAccessedBuffer(inst)->name_);
  return padding.method == PADDING_MIRROR_IMAGE || padding.method == PADDING_MIRROR_INTERIOR;
}

void EmulateMirrorPadding::Translate() {
  EmulatePaddedLoads(
      program_, [this](const Instruction* inst) { return IsMirrorPaddingLoad(inst); },
      [this](Instruction* inst, Instruction* stall) { EmulateMirrorPaddingLoad(inst, stall); });
}

void EmulateMirrorPadding::EmulateMirrorPaddingLoad(Instruction* inst, Instruction* stall) {
  const bool interior = program_->GetBufferPadding(GetAccessedBuffer(inst)->name_).method == PADDING_MIRROR_INTERIOR;
  // These three are reused by all four part loads, input 5 as their inputs 5 to 7.
  ScalarOperand(inst->Input(0));
  ScalarOperand(inst->Input(3));
  ScalarOperand(inst->Input(5));
  PaddingDimension dimensions[2];
  for (int d = 0; d < 2; ++d) {
    Operand* x = ScalarOperand(inst->Input(1 + d));
    Operand* size = ScalarOperand(inst->Input(LDSHEET_INPUT_WIDTH + d));
    Operand* low = ImageBound(inst, d, false);
    Operand* high = ImageBound(inst, d, true);
    Operand* end = Op(OPCODE_add, x, size);
    Operand* before = Op(OPCODE_slt, x, low);
    Operand* inside_start = Op(OPCODE_max, low, x);
    Operand* inside = Op(OPCODE_sub, Op(OPCODE_min, end, high), inside_start);
    // With bounds 0 and 100 and size 16, x = -3 gives inside 13 and outside 3; x = -20 gives
    // inside -4, raised to 0 here so that outside is the full 16.
    Operand* covered = Op(OPCODE_max, Constant(0), inside);
    Operand* outside = Op(OPCODE_sub, size, covered);
    PaddingPartCoordinates& first = dimensions[d].part[0];
    first.start = inside_start;
    first.extent = inside;
    // The shift is minus the pixels that precede the part in the sheet: -3 for x = -3, where the
    // reflected piece comes first.
    first.shift = Op(OPCODE_sel, before, Op(OPCODE_sub, Constant(0), outside), Constant(0));
    first.predicate = Op(OPCODE_slt, Constant(0), inside);
    // Twice the crossed edge minus the far end of the reflected piece.
    Operand* reflected = Op(OPCODE_sub, Op(OPCODE_shl, Op(OPCODE_sel, before, low, high), Constant(1)),
                            Op(OPCODE_sel, before, Op(OPCODE_min, end, low), end));
    // Leaving out the edge pixel moves the piece one further into the image: from 0 to 1 for x =
    // -3, from 94 to 93 for x = 90.
    if (interior) reflected = Op(OPCODE_add, reflected, Op(OPCODE_sel, before, Constant(1), Constant(-1)));
    PaddingPartCoordinates& second = dimensions[d].part[1];
    second.start = reflected;
    second.extent = outside;
    second.shift = Op(OPCODE_sel, before, Constant(0), Op(OPCODE_sub, Constant(0), covered));
    // Off when the whole sheet lies inside, since inside then equals size.
    second.predicate = Op(OPCODE_slt, inside, size);
  }
  EmitPaddingParts(inst, stall, dimensions, true);
}

}  // namespace translation
