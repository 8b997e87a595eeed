/*
 * Replaces each `assemble` in the program by instructions placed where it stood. The narrow
 * two-source form is tried first and gives one neighbour read; other forms move the sources so
 * that they line up lane by lane, then merge them through a chain of masked loads. In that chain
 * each load takes the previous one's result as its accumulator, and the last load takes over the
 * outputs of the `assemble`. Old operands are released only after the replacement.
 */
#include "ipu/compiler/machine_specific/lower_assemble.h"

#include <cstdlib>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/machine_specific/lowering_util.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/mem_imm_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// Of d and its value wrapped by `wrap`, the one of smaller magnitude (the wrapped one on a tie).
int64_t NearestWrapped(int64_t d, int64_t wrap) {
  // With a wrap of 20, -16 becomes 4 because going round is shorter, while -1 stays -1 because its
  // alternative is 19. Only one wrap is applied, and 0 stays 0.
  const int64_t wrapped = d < 0 ? d + wrap : d - wrap;
  return std::llabs(d) < std::llabs(wrapped) ? d : wrapped;
}

Operand* MoveInto(Instruction* position, Operand* value, int register_type) {
  return InsertMove(position, value, CreateRegisterOperand(register_type, -1), OPCODE_set);
}

}  // namespace

LowerAssemble::LowerAssemble(Program* program, const StencilProcessorDescription& description)
    : BaseTranslation(program), description_(description) {}

void LowerAssemble::Translate() {
  auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* assemble = *it;
    // Step on before lowering, since the lowering takes `assemble` out of the list. The new
    // instructions go in before the next element, so they are not visited.
    ++it;
    if (assemble->Opcode() != OPCODE_assemble) continue;
    CHECK(OPCODE_assemble == assemble->Opcode());
    if (!LowerTwoSources(assemble)) LowerGeneral(assemble);
  }
}

bool LowerAssemble::LowerTwoSources(Instruction* assemble) {
  // The offsets and splits must be constants; an offset held in a register fails a CHECK while it
  // is read.
  const int64_t c0 = ReadConstant(assemble->Input(0));
  const int64_t c1 = ReadConstant(assemble->Input(1));
  const int64_t c2 = ReadConstant(assemble->Input(2));
  // Nothing has been created yet, so returning false leaves `assemble` untouched for LowerGeneral.
  if (c0 != 0 || c2 != 0 || c1 != description_.simd_width_ || !IsNullConstant(assemble->Input(6)) ||
      !IsNullConstant(assemble->Input(7))) {
    return false;
  }
  Operand* left = MoveInto(assemble, assemble->Input(4), OPERAND_REGISTER_Shift);
  Operand* right = MoveInto(assemble, assemble->Input(5), OPERAND_REGISTER_Shift);
  // The right sheet read 4 lanes on, with lanes not selected by the x mask (bit 9) taken from
  // the left one.
  Instruction* read = CreateInstruction(assemble, OPCODE_rdnxyi);
  read->set_modifiers(assemble->modifiers());
  read->AddInput(right);
  read->AddInput(CreateConstantOperand(OPERAND_CONSTANT_MemImm, 516));
  read->AddInput(left);
  // Copied before the replacement, because the operands can be released only once `assemble` no
  // longer uses them.
  const std::vector<Operand*> inputs = assemble->Inputs();
  ReplaceInstruction(assemble, read, /*move_outputs=*/true);
  ReleaseOperands(inputs, program_);
  return true;
}

void LowerAssemble::LowerGeneral(Instruction* assemble) {
  const int64_t c0 = ReadConstant(assemble->Input(0));
  const int64_t c1 = ReadConstant(assemble->Input(1));
  const int64_t c2 = ReadConstant(assemble->Input(2));
  const int64_t c3 = ReadConstant(assemble->Input(3));
  const int64_t wrap_x = description_.simd_width_ + description_.halo_width_;
  const int64_t wrap_y = description_.simd_height_ + description_.halo_height_;
  std::vector<Operand*> sources;
  for (int k = 0; k < 4; ++k) {
    Operand* v = assemble->Input(4 + k);
    // Odd k are the sources right of the x split and k >= 2 those below the y split, so their
    // displacement is counted from the split. For 0, 1, 0, 1 the displacements are (0, 0), (-1,
    // 0), (0, -1) and (-1, -1).
    const int64_t dx = NearestWrapped(c0 - ((k % 2) == 1 ? c1 : 0), wrap_x);
    const int64_t dy = NearestWrapped(c2 - (k >= 2 ? c3 : 0), wrap_y);
    // A constant has the same value in every lane, so it is never shifted, only moved into a sheet
    // below. A null source is passed on as it is, which keeps four entries in source order.
    if ((dx != 0 || dy != 0) && v->IsRegister()) {
      // The shift reads neighbouring lanes, so a register without a halo is first copied into one
      // of the Shift type.
      if (!v->HasHalo()) v = MoveInto(assemble, v, OPERAND_REGISTER_Shift);
      Instruction* shift = CreateInstruction(assemble, OPCODE_shift);
      shift->set_modifiers(assemble->modifiers());
      shift->AddInput(v);
      shift->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, dx));
      shift->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, dy));
      v = CreateRegisterOperand(OPERAND_REGISTER_Sheet, -1);
      shift->AddOutput(v);
      program_->InsertBefore(assemble, shift);
    } else if (!IsNullConstant(v)) {
      v = MoveInto(assemble, v, OPERAND_REGISTER_Sheet);
    }
    sources.push_back(v);
  }

  // The quadrant word holds each split's distance from its offset in 5 bits: a distance outside
  // 0..31 would wrap into another quadrant.
  const int64_t x_extent = c1 - c0;
  const int64_t y_extent = c3 - c2;
  // An offset of 6 with a split of 2 gives -4 and stops here, as does a split 32 lanes past its
  // offset.
  CHECK(x_extent >= 0 && x_extent <= 31 && y_extent >= 0 && y_extent <= 31)
      << "Quadrant split outside the 5-bit field in " << assemble->ToString();
  const int32_t limits = EncodeMemImmOffset(c0, c2, c1, c3);
  Instruction* quadrant = CreateInstruction(assemble, OPCODE_quadrant);
  quadrant->AddInput(CreateConstantOperand(OPERAND_CONSTANT_MemImm, limits));
  quadrant->AddInput(new PatchOperand());
  quadrant->AddOutput(CreateRegisterOperand(OPERAND_REGISTER_Shift, -1));
  program_->InsertBefore(assemble, quadrant);
  // Read back from the encoded word so that the masks agree with what `quadrant` receives: for 0,
  // 1, 0, 1 the word is 33, giving n = 1 and o = 1.
  const int64_t n = limits & 31;
  const int64_t o = (limits >> 5) & 31;

  const int64_t group_width = description_.lane_group_width_;
  const int64_t group_height = description_.lane_group_height_;
  Instruction* load = nullptr;
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      int64_t mask = 0;
      for (int64_t k = 0; k < group_height; ++k) {
        for (int64_t l = 0; l < group_width; ++l) {
          // Only the remainders matter, as a mask describes a single lane group. The four masks
          // are disjoint and together cover the group: with n = o = 1 on a 4 x 2 group they are 1,
          // 14, 16 and 224, which add up to 255.
          const bool upper = k < o % group_height;
          const bool left = l < n % group_width;
          if (upper == (i == 0) && left == (j == 0)) mask |= int64_t{1} << (k * group_width + l);
        }
      }
      // A split on a group boundary leaves quadrants empty: n = 16 with a group width of 4 has no
      // left lanes, so no load is made for j = 0.
      if (mask == 0) continue;
      Operand* accumulator = nullptr;
      // The previous load is given a fresh register and placed only now that another one is known
      // to follow. The last load therefore stays unplaced and without an output, ready to take
      // those of `assemble`.
      if (load != nullptr) {
        accumulator = CreateRegisterOperand(OPERAND_REGISTER_Shift, -1);
        load->AddOutput(accumulator);
        program_->InsertBefore(assemble, load);
      } else {
        accumulator = CreateConstantOperand(OPERAND_CONSTANT_Zero, 0);
      }
      load = CreateInstruction(assemble, OPCODE_vldpm);
      load->set_modifiers(assemble->modifiers());
      load->AddInput(accumulator);
      load->AddInput(CreateConstantOperand(OPERAND_CONSTANT_MemImm, mask));
      load->AddInput(quadrant->Output(0));
      load->AddInput(CreateConstantOperand(OPERAND_CONSTANT_InternalConstant, 1));
      for (Operand* source : sources) load->AddInput(source);
    }
  }
  // The lower right quadrant always holds the group's last lane, because both remainders are below
  // the group's size, so at least one load exists.
  CHECK(load != nullptr);
  const std::vector<Operand*> inputs = assemble->Inputs();
  ReplaceInstruction(assemble, load, /*move_outputs=*/true);
  ReleaseOperands(inputs, program_);
}

}  // namespace translation
