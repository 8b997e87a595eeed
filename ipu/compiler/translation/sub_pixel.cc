/*
 * Divides thread positions so that threads sharing a pixel compute with that pixel's coordinates,
 * and adjusts line-buffer accesses through scale, offset and divisor instead. Translate walks the
 * instruction list once: an access goes to RescaleCoordinate for x and then y, and any other
 * instruction gets its position inputs replaced by shared quotients. The rate helpers stand apart,
 * since Translate reads threads_per_pixel_ and not the property.
 */
#include "ipu/compiler/translation/sub_pixel.h"

#include <iterator>
#include <map>

#include "base/logging.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/representation/program_properties.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

constexpr char kSubsampleRateProperty[] = "__translator_option_subsample_rate";

Operand* Constant(int64_t value) { return CreateConstantOperand(OPERAND_CONSTANT_Constant, value); }

// A signed 16-bit `opcode` of (a, b) placed before `position`; its result is a new register of a's
// scalar or vector kind.
Operand* InsertSigned16(Instruction* position, int opcode, Operand* a, Operand* b) {
  Instruction* inst = CreateInstruction(opcode);
  inst->AddModifier(INSTRUCTION_MODIFIER_s);
  inst->AddModifier(INSTRUCTION_MODIFIER_b16);
  inst->AddInput(a)->AddInput(b);
  Operand* result = CreateTempOrScalarTemp(a->IsScalar());
  inst->AddOutput(result);
  InsertBefore(position, inst);
  return result;
}

}  // namespace

int32_t GetSubsampleRate(const Program* program) {
  if (!program->properties().HasIntegerProperty(kSubsampleRateProperty)) return 1;
  const int32_t subsample_factor = program->properties().GetIntegerProperty(kSubsampleRateProperty);
  CHECK(subsample_factor > 0) << "subsample_rate can only be positve!";
  return subsample_factor;
}

void ClearSubsampleRate(Program* program) {
  if (program->properties().HasIntegerProperty(kSubsampleRateProperty)) {
    program->properties().RemoveIntegerProperty(kSubsampleRateProperty);
  }
}

SubPixel::SubPixel(Program* program) : BaseTranslation(program) {}

SubPixel::~SubPixel() = default;

void SubPixel::Translate() {
  VLOG(2) << "Sub-pixel for " << program_->name();
  CHECK(!program_->IsOptionSet(representation::kOptionTraversalLoops));
  CHECK(threads_per_pixel_.x >= 1 && threads_per_pixel_.y >= 1);
  // One axis may stay at 1, but not both.
  CHECK(threads_per_pixel_.x >= 2 || threads_per_pixel_.y >= 2);
  const int32_t factors[2] = {threads_per_pixel_.x, threads_per_pixel_.y};
  // The divided position of each scalar and each vector position index, made on its first use.
  std::map<int64_t, Operand*> scalar_positions;
  std::map<int64_t, Operand*> vector_positions;
  auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    ++it;
    // An access keeps its raw position operands; dividing them too would apply the factor twice.
    if (IsHighLevelLineBufferAccess(inst)) {
      RescaleCoordinate(inst, GRID_X_COORD, threads_per_pixel_.x);
      RescaleCoordinate(inst, GRID_Y_COORD, threads_per_pixel_.y);
      continue;
    }
    for (int i = 0; i < static_cast<int>(inst->Inputs().size()); ++i) {
      Operand* input = inst->Input(i);
      if (!input->IsPosition()) continue;
      const bool scalar = input->IsScalar();
      const int64_t index = input->Index();
      // Other vector positions pass through untouched, while a scalar index other than 0 or 1
      // stops at the check below.
      if (!scalar && index != 0 && index != 1 && index != 3 && index != 4) continue;
      // Vector index 4 gives pos 1, so it is divided by the y factor.
      const int64_t pos = (scalar || index <= 1) ? index : index - 3;
      CHECK(pos >= 0 && pos <= 1);
      std::map<int64_t, Operand*>& cache = scalar ? scalar_positions : vector_positions;
      auto found = cache.find(index);
      if (found == cache.end()) {
        // The div lands before `inst`, behind the iterator, so the walk does not divide its raw
        // position input again. A factor of 1 still gets a div.
        found = cache.emplace(index, InsertSigned16(inst, OPCODE_div, input, Constant(factors[pos]))).first;
      }
      ReplaceInput(inst, i, found->second);
    }
  }
  UpdateInstructionPositions(program_);
  VerifyProgram(program_, false);
}

// In each branch the new scale over the new divisor equals scale / (factor * divisor), while
// offset over divisor keeps its ratio.
void SubPixel::RescaleCoordinate(Instruction* inst, int grid_coord, int32_t factor) {
  if (factor == 1) return;
  const int64_t scale = inst->ReadConstantInput(grid_coord + GRID_COORD_SCALE);
  const int64_t divisor = inst->ReadConstantInput(grid_coord + GRID_COORD_DIVISOR);
  Operand* offset = inst->Input(grid_coord + GRID_COORD_OFFSET);
  int64_t new_scale = scale;
  int64_t multiplier = 1;
  if (scale < factor) {
    // A scale of 0 is one the factor is not a multiple of.
    if (scale != 0 && factor % scale == 0) {
      // Factor 4 with scale 2 gives scale 1 and multiplier 2, so a divisor of 3 becomes 6.
      new_scale = 1;
      multiplier = factor / scale;
    } else {
      // Factor 4 with scale 3 keeps the scale and multiplies offset and divisor by 4.
      multiplier = factor;
    }
  } else {
    // Scale 4 with factor 2 becomes 2; scale 3 with factor 2 stops here.
    CHECK(scale % factor == 0);
    new_scale = scale / factor;
  }
  ReplaceInput(inst, grid_coord + GRID_COORD_SCALE, Constant(new_scale));
  if (multiplier != 1) {
    ReplaceInput(inst, grid_coord + GRID_COORD_OFFSET, InsertSigned16(inst, OPCODE_mul, offset, Constant(multiplier)));
    ReplaceInput(inst, grid_coord + GRID_COORD_DIVISOR, Constant(divisor * multiplier));
  }
}

}  // namespace translation
