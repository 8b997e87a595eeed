/*
 * Splits a program with one wide-offset input into two programs. GenerateCoordinateKernel is the
 * entry point: it finds the input with RequireDmaGather, prepares the program (subsampling,
 * folding, fresh bounds) and takes a kernel number. With that number GetGatherInfo fills in names
 * and sizes, CreateCoordinateProgram turns a copy of the program into one that outputs
 * coordinates, and RemoveGatherOffsets edits the source in place. The copy has to be made before
 * the edit, which deletes the offset computation the copy needs.
 */
#include "ipu/compiler/translation/coordinate_kernel_generation.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <set>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/instruction_builder.h"
#include "ipu/compiler/representation/parser_util.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/bounds_inference.h"
#include "ipu/compiler/translation/constant_folding.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/dependency_analysis.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/sub_pixel.h"
#include "ipu/compiler/translation/super_pixel.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/compiler/translation/visa_preprocessor.h"

namespace translation {

namespace {

std::atomic<int32_t> next_kernel_id{1000};

// The x or y range of an offset's bounds as a 32-bit integer (truncated towards zero), saturated at
// the 32-bit maximum: an offset without known bounds (an infinite range) always counts as wide.
int32_t OffsetRange(const Program* program, const Operand* offset) {
  const auto it = program->bounds().find(offset->id());
  const double range = it == program->bounds().end() ? Bounds::Unbounded().Range() : it->second.Range();
  // Written as a negated less-than so that a NaN range also saturates; converting NaN or a value
  // beyond 32 bits to int32_t would be undefined behaviour.
  if (!(range < static_cast<double>(std::numeric_limits<int32_t>::max()))) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(range);
}

void CheckSameProgram(const CoordinateKernelGenerator& generator, const Instruction* gather_inst) {
  if (gather_inst->program() != generator.program_) {
    LOG(FATAL) << "Check failed: gather_inst->get_program() == program_ "
               << "gather_inst must be in the same program as program_!";
  }
}

// numerator * factor / divisor in 64 bits, truncating, stored as 32 bits.
int32_t ScaledExtent(int64_t extent, int64_t scale, int64_t divisor) {
  // The product is formed before the division so that fractions survive: 16 lanes at scale 2 and
  // divisor 4 give 32 / 4 = 8, while 2 / 4 first would give 0.
  CHECK(divisor != 0) << "Gather access with divisor 0";
  return static_cast<int32_t>(extent * scale / divisor);
}

}  // namespace

int32_t NextCoordinateKernelId() { return next_kernel_id.load(); }

// Compares each offset's range with its limit; one wide axis is enough. An input whose base
// coordinates are not plain x and y stops the process even when its offsets are narrow, because
// that check comes before the ranges are looked at.
bool RequireDmaGather(const CoordinateKernelGenerator& generator, const Instruction* inst, int32_t x_limit,
                      int32_t y_limit) {
  (void)generator;
  if (inst == nullptr || inst->Opcode() != OPCODE_input) return false;
  const Operand* base_x = inst->Input(GRID_X_COORD);
  const Operand* base_y = inst->Input(GRID_Y_COORD);
  CHECK(base_x->IsPosition() && base_y->IsPosition() && base_x->Index() == isa::kPositionX &&
        base_y->Index() == isa::kPositionY)
      << "One input inst like [x+st0][y+st1][st2] is supported!";
  const Operand* offset_x = inst->Input(GRID_X_COORD + GRID_COORD_OFFSET);
  const Operand* offset_y = inst->Input(GRID_Y_COORD + GRID_COORD_OFFSET);
  const Operand* z = inst->Input(GRID_Z_COORD);
  // Answers false whatever the range: the coordinate program computes one coordinate per sheet,
  // and an offset that differs between lanes does not fit that.
  if (!offset_x->IsScalar() || !offset_y->IsScalar() || !z->IsScalar()) {
    VLOG(1) << "Non-scalar offset (x,y,z) registers are not supported yet!";
    return false;
  }
  const Program* program = inst->program();
  const int32_t w = OffsetRange(program, offset_x);
  const int32_t h = OffsetRange(program, offset_y);
  // The limit itself still passes: with the default 128, offsets -64..64 span 128 and stay an
  // ordinary read, while -64..65 span 129 and need a gather.
  if (w > x_limit || h > y_limit) {
    VLOG(2) << *inst << " w(" << w << ") h(" << h << ")";
    return true;
  }
  return false;
}

std::string GetCoordinatesBufferName(const InputOutputBuffer& buffer, int32_t id) {
  return buffer.name_ + ".coordinates" + std::to_string(id);
}

// Leaves coord_program null for the caller to fill in. The same id must go to
// CreateCoordinateProgram, or the buffer name in this record would not match the one the program
// writes.
CoordinateKernel GetGatherInfo(const CoordinateKernelGenerator& generator, const Instruction* gather_inst,
                               int32_t id) {
  const InputOutputBuffer* buffer = GetAccessedBuffer(gather_inst);
  CHECK(buffer != nullptr) << "No buffer record for the gather access " << *gather_inst;
  CoordinateKernel info;
  info.id = id;
  info.coordinates_buffer_name = GetCoordinatesBufferName(*buffer, id);
  info.gathered_buffer_name = buffer->name_;
  info.gathered_width =
      ScaledExtent(generator.stp_desc_.simd_width_, gather_inst->ReadConstantInput(GRID_X_COORD + GRID_COORD_SCALE),
                   gather_inst->ReadConstantInput(GRID_X_COORD + GRID_COORD_DIVISOR));
  info.gathered_height =
      ScaledExtent(generator.stp_desc_.simd_height_, gather_inst->ReadConstantInput(GRID_Y_COORD + GRID_COORD_SCALE),
                   gather_inst->ReadConstantInput(GRID_Y_COORD + GRID_COORD_DIVISOR));
  return info;
}

Program* CreateCoordinateProgram(const CoordinateKernelGenerator& generator, Instruction* gather_inst, int32_t id) {
  (void)id;
  CHECK(gather_inst != nullptr);
  CHECK(RequireDmaGather(generator, gather_inst));
  CheckSameProgram(generator, gather_inst);
  Program* source = generator.program_;

  // The copy goes through the text form.
  const std::string program_string = source->ToString();
  Pipeline pipeline;
  CHECK(ParsePipelineFromString(program_string, &pipeline))
      << "Error parsing program: " << program_string << GetPipelineParseError();
  CHECK_EQ(1u, pipeline.stages().size());
  CHECK(!pipeline.stages()[0]->IsDmaStage());
  // A stage does not own its program: it leaves the temporary pipeline with us.
  Program* coord_program = pipeline.stages()[0]->program();
  CHECK(coord_program != nullptr);
  coord_program->set_name(source->name() + ".coordinates");

  UpdateInstructionPositions(coord_program);
  const auto gather_position = std::distance(
      source->instructions().begin(),
      std::find(source->instructions().begin(), source->instructions().end(), gather_inst));
  // The copy has instruction objects of its own, so the gather is found by its index in the list.
  // This relies on printing and parsing keeping each instruction in its place.
  Instruction* copy_gather = *std::next(coord_program->instructions().begin(), gather_position);

  Program* p = coord_program;
  const auto constant = [p](int64_t value) -> Operand* { return p->GetConstantOperand(value); };
  // Signed arithmetic is needed since a negative offset can put a coordinate below zero: at x = 0
  // with scale 2, offset -64 and divisor 4 the result is -16.
  const InstructionModifiers s16 = SignedB16Modifiers();
  const int64_t height = generator.stp_desc_.simd_height_;
  std::vector<Instruction*> built;
  // New instructions are collected and not yet inserted, so the sweep over the copy further down
  // does not see them; the gather does not depend on them, and they would be marked for removal.
  const auto build = [&built](Instruction* inst) {
    built.push_back(inst);
    return inst->Output(0);
  };
  // Builds (position * scale + offset) / divisor from the scalar position, giving one value for
  // the whole sheet. At x = 48 with scale 2, offset -64 and divisor 4 that is (96 - 64) / 4 = 8.
  const auto coordinate = [&](int position, int grid) {
    Operand* scaled = build(CreateInstructionWithInputs(OPCODE_mul, s16,
                                                        {p->GetScalarPositionOperand(position),
                                                         copy_gather->Input(grid + GRID_COORD_SCALE)}));
    Operand* moved =
        build(CreateInstructionWithInputs(OPCODE_add, s16, {scaled, copy_gather->Input(grid + GRID_COORD_OFFSET)}));
    return build(
        CreateInstructionWithInputs(OPCODE_div, s16, {moved, copy_gather->Input(grid + GRID_COORD_DIVISOR)}));
  };
  Operand* x = coordinate(isa::kPositionX, GRID_X_COORD);
  Operand* y = coordinate(isa::kPositionY, GRID_Y_COORD);
  Operand* row = p->GetPositionOperand(isa::kPositionY);
  // Each mask tests a single bit of the row, so height / 4 and height / 2 have to be powers of
  // two. With 16 rows the masks are 4 and 8: row 1 sets neither predicate and takes x, row 5 sets
  // q1 and takes y, row 9 sets q2 and takes z, row 13 sets both and takes 1.
  Operand* quarter = build(CreateInstructionWithInputs(OPCODE_and, s16, {row, constant(height / 4)}));
  Operand* q1 = build(CreateInstructionWithInputs(OPCODE_sne, DefaultModifiers(), {quarter, constant(0)}));
  Operand* half = build(CreateInstructionWithInputs(OPCODE_and, s16, {row, constant(height / 2)}));
  Operand* q2 = build(CreateInstructionWithInputs(OPCODE_sne, DefaultModifiers(), {half, constant(0)}));
  Operand* z_or_one =
      build(CreateInstructionWithInputs(OPCODE_sel, s16, {q1, constant(1), copy_gather->Input(GRID_Z_COORD)}));
  Operand* x_or_y = build(CreateInstructionWithInputs(OPCODE_sel, s16, {q1, y, x}));
  Operand* value = build(CreateInstructionWithInputs(OPCODE_sel, s16, {q2, z_or_one, x_or_y}));
  const InputOutputBuffer* gathered = GetAccessedBuffer(gather_inst);
  CHECK(gathered != nullptr) << "No buffer record for the gather access " << *gather_inst;
  Instruction* output = CreateInstruction(OPCODE_output);
  output->set_modifiers(UnsignedB16Modifiers());
  // With 16 rows, the sheet at (48, 32) writes column 48 / 16 = 3 and rows 32 / 4 = 8 to 47 / 4 =
  // 11, four rows of lanes to each.
  for (Operand* input :
       std::vector<Operand*>{p->GetSymbolOperand(GetCoordinatesBufferName(*gathered, id)),
                             p->GetPositionOperand(isa::kPositionX), constant(1), constant(0), constant(height),
                             p->GetPositionOperand(isa::kPositionY), constant(1), constant(0), constant(height / 4),
                             constant(0), value}) {
    output->AddInput(input);
  }
  built.push_back(output);

  // Keep what the gather depends on and the terminates; everything else goes, the gather included.
  DependencyAnalysis dependencies(coord_program);
  std::vector<Instruction*> removed;
  for (Instruction* inst : coord_program->instructions()) {
    // Applies to the whole program, so a loop that has nothing to do with the gather is refused
    // too.
    CHECK(inst->Opcode() != OPCODE_loop && inst->Opcode() != OPCODE_endloop) << "Cannot handle loops for now";
    if (inst->Opcode() == OPCODE_terminate) continue;
    if (inst != copy_gather && dependencies.DependsOn(copy_gather, inst)) continue;
    removed.push_back(inst);
  }
  Program::InstructionList list(built.begin(), built.end());
  // Has to come before the removals: copy_gather is the insertion point and is itself in the
  // removed list. Placed there, the new code follows the offset computation it reads.
  coord_program->InsertBefore(copy_gather, list);
  for (Instruction* inst : removed) RemoveInstructionAndRelease(inst);
  UpdateInstructionPositions(coord_program);
  PreprocessVisaProgram(coord_program);
  return coord_program;
}

void RemoveGatherOffsets(const CoordinateKernelGenerator& generator, Instruction* gather_inst) {
  CheckSameProgram(generator, gather_inst);
  Program* program = generator.program_;
  for (int index : {GRID_X_COORD + GRID_COORD_OFFSET, GRID_Y_COORD + GRID_COORD_OFFSET, int{GRID_Z_COORD}}) {
    ReplaceInput(gather_inst, index, program->GetConstantOperand(0));
  }
  // With its last user gone, the offset computation is dead and is dropped here; the coordinate
  // program must already hold its copy.
  DeadCodeElimination(program).Translate();
  const int32_t rate = GetSupersampleRate(program);
  if (rate != 1) {
    SuperPixel super_pixel(program);
    super_pixel.pixels_per_thread_.x = rate;
    super_pixel.pixels_per_thread_.y = rate;
    super_pixel.Translate();
  }
  PreprocessVisaProgram(program);
}

CoordinateKernel GenerateCoordinateKernel(const CoordinateKernelGenerator& generator) {
  Program* program = generator.program_;
  std::vector<Instruction*> gathers;
  // Nothing is changed during this scan, so a program without a gather comes back as it was and
  // uses up no kernel number.
  for (Instruction* inst : program->instructions()) {
    if (!RequireDmaGather(generator, inst)) continue;
    CHECK(inst->block_head() == nullptr) << "gather inst inside of a loop/if block is not supported yet!";
    gathers.push_back(inst);
  }
  if (gathers.empty()) return CoordinateKernel();
  CHECK(gathers.size() == 1) << "Multiple gather instructions are not supported yet!";
  // This pointer is used again after the passes below, so they have to keep the instruction object
  // and rewrite it in place.
  Instruction* gather = gathers.front();

  const int32_t subsample = GetSubsampleRate(program);
  if (subsample > 1) {
    SubPixel sub_pixel(program);
    sub_pixel.threads_per_pixel_.x = subsample;
    sub_pixel.threads_per_pixel_.y = subsample;
    sub_pixel.Translate();
  }
  // Folding comes first so that ranges are taken from the simplified offsets.
  // CreateCoordinateProgram calls RequireDmaGather again and reads these bounds.
  ConstantFolding(program).Translate();
  BoundsInference(program).InferBounds();
  UpdateInstructionPositions(program);
  ClearSubsampleRate(program);

  const int32_t id = next_kernel_id.fetch_add(1);
  CoordinateKernel result = GetGatherInfo(generator, gather, id);
  result.coord_program = CreateCoordinateProgram(generator, gather, id);
  RemoveGatherOffsets(generator, gather);
  return result;
}

}  // namespace translation
