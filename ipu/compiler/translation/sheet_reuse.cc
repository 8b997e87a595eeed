/*
 * Finds pairs of sheet accesses in an x loop whose offsets differ by one step and takes the later
 * load out of the loop body. Translate fills the repository, looks up each key's partner and
 * passes matching pairs to ReuseSheets within a register budget that spans the whole program.
 * ReuseSheets creates the start values in front of the loop, turns the consumer's registers into
 * loop outputs, feeds the endloop through a shift, and removes the old load last, because its
 * operands are read until then. Both keys are looked up in the repository, so Rebuild has to come
 * first.
 */
#include "ipu/compiler/translation/sheet_reuse.h"

#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// Operand positions on a loop instruction. In "loop.b16 handle1, sx, null, null <- null, st1, 64,
// 1" the start st1 is input 1, the step 1 is input 3 and the counter sx is output 1.
constexpr int kLoopInputStart = 1;
constexpr int kLoopInputStep = 3;
constexpr int kLoopOutputCounter = 1;

// Modulo whose result takes the sign of b, unlike C++'s %, which follows a: for a = -3 and b = 20,
// % gives -3 and this gives 17. A zero b returns a unchanged instead of dividing by zero.
int64_t FloorMod(int64_t a, int64_t b) {
  if (b == 0) return a;
  const int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

Operand* Constant(int64_t value) { return CreateConstantOperand(OPERAND_CONSTANT_Constant, value); }

// base * scale + offset before `position`; a constant without base.
Operand* Materialize(Instruction* position, Operand* base, int64_t scale, int64_t offset) {
  if (base == nullptr) return Constant(offset);
  return InsertScaleAndOffset(position, base, scale, offset, 16, false);
}

}  // namespace

SheetReuse::SheetReuse(const StencilProcessorDescription& description, Program* program)
    : BaseTranslation(program),
      stp_desc_(description),
      repository_(description, program),
      shift_optimization_(program, description) {}

SheetReuse::~SheetReuse() = default;

void SheetReuse::Translate() {
  repository_.Rebuild(include_stores_);
  int32_t sum = 0;
  // The keys are copied first so that the walk does not depend on the repository's container while
  // ReuseSheets rewrites the program.
  std::vector<AccessKey> keys;
  for (const auto& entry : repository_.sheets()) keys.push_back(entry.first);
  for (const AccessKey& key : keys) {
    const std::vector<Operand*>* sheets = repository_.FindSheets(key);
    if (key.block == nullptr || sheets == nullptr || sheets->empty() || sheets->front()->IsScalar()) continue;
    Instruction* loop = key.block;
    if (loop->Opcode() != OPCODE_loop) continue;
    const Operand* counter = loop->Output(kLoopOutputCounter);
    // Only a loop that counts in position 0, the x position, qualifies; a loop over y is skipped
    // here, before its step is looked at.
    if (!counter->IsPosition() || counter->Index() != 0) continue;
    if (!loop->Input(kLoopInputStep)->IsConstant()) {
      LOG(FATAL) << "Check failed: loop->Input(LOOP_INPUT_STEP)->IsConstant() ";
    }
    const int32_t step = static_cast<int32_t>(loop->Input(kLoopInputStep)->Read(program_->ConstantContext()));
    // With step 1, the access at offset 0 reads x in this iteration, and the access at offset -1
    // reads (x + 1) - 1 = x in the next. The partner of offset o is therefore the key at o - step
    // that is otherwise equal.
    AccessKey consumer_key = key;
    consumer_key.offset_x.offset -= step;
    const std::vector<Operand*>* consumer = repository_.FindSheets(consumer_key);
    if (consumer == nullptr) continue;
    const int32_t count = static_cast<int32_t>(consumer->size());
    // The budget counts registers, not pairs. A pair that would exceed it is skipped rather than
    // ending the search, so a smaller one later can still fit. With single-register pairs and a
    // limit of 16, the 17th keeps its load.
    if (sum + count > reuse_limit_) continue;
    ReuseSheets(key, consumer_key);
    sum += count;
  }
}

std::pair<int64_t, int64_t> SheetReuse::GetCarriedShift(const Instruction* producer_ldsheet,
                                                        const Instruction* consumer_ldsheet) const {
  // Inputs 12 and 13 of an ldsheet hold its own shifts. Producer shift 2 and consumer shift 5 on a
  // sheet of 20 lanes with halo give -3, which wraps to 17.
  const int64_t a = producer_ldsheet == nullptr ? 0 : ReadConstant(producer_ldsheet->Input(12));
  const int64_t b = producer_ldsheet == nullptr ? 0 : ReadConstant(producer_ldsheet->Input(13));
  const int64_t c = ReadConstant(consumer_ldsheet->Input(12));
  const int64_t d = ReadConstant(consumer_ldsheet->Input(13));
  return {FloorMod(a - c, stp_desc_.simd_width_ + stp_desc_.halo_width_),
          FloorMod(b - d, stp_desc_.simd_height_ + stp_desc_.halo_height_)};
}

void SheetReuse::ReuseSheets(const AccessKey& producer_key, const AccessKey& consumer_key) {
  const std::vector<Operand*>* producer_sheet = repository_.FindSheets(producer_key);
  if (producer_sheet == nullptr) LOG(FATAL) << "Check failed: producer_sheet != nullptr ";
  const std::vector<Operand*>* consumer_sheet = repository_.FindSheets(consumer_key);
  if (consumer_sheet == nullptr) LOG(FATAL) << "Check failed: consumer_sheet != nullptr ";
  // Producer and consumer registers are paired by index from here on, so the two lists must be
  // equally long.
  if (producer_sheet->size() != consumer_sheet->size()) {
    LOG(FATAL) << "Check failed: producer_sheet->operands.size() == consumer_sheet->operands.size() ";
  }
  // Copies: the rewrite below changes what the repository's entries hold.
  const std::vector<Operand*> producers = *producer_sheet;
  const std::vector<Operand*> consumers = *consumer_sheet;
  const int type = consumers.front()->RegisterType();
  Instruction* loop = consumer_key.block;
  Instruction* endloop = GetBlockEnd(loop);
  Operand* counter = loop->Output(kLoopOutputCounter);
  if (!counter->IsPosition()) LOG(FATAL) << "Check failed: loop->Output(LOOP_OUTPUT_COUNTER)->IsPosition() ";
  // The load in front of the loop puts the loop's start in place of the counter, which is only
  // possible if the consumer's x is based on that counter.
  if (consumer_key.offset_x.base != counter) {
    LOG(FATAL) << "Check failed: consumer_key.offset_x.base == loop->Output(LOOP_OUTPUT_COUNTER) ";
  }
  Instruction* consumer_stall = consumers.front()->producer();
  CHECK(consumer_stall != nullptr && consumer_stall->Opcode() == OPCODE_stall)
      << "The consumer sheet " << consumers.front()->ToString() << " is not loaded";
  Instruction* consumer_ldsheet = consumer_stall->Input(0)->producer();
  CHECK(consumer_ldsheet != nullptr && consumer_ldsheet->Opcode() == OPCODE_ldsheet)
      << "The consumer stall " << consumer_stall->ToString() << " waits for no ldsheet";

  // The values the loop starts with.
  Instruction* producer_source = producers.front()->producer();
  // A producer that comes out of a stall was loaded by an ldsheet, which can serve as the pattern
  // for the load before the loop. Others, such as a stored sheet, have no such load.
  const bool loaded = producer_source != nullptr && producer_source->Opcode() == OPCODE_stall;
  Instruction* producer_ldsheet = nullptr;
  std::vector<Operand*> initial;
  if (!loaded) {
    // Without a load to copy, a def gives the loop one start register for each consumer.
    Instruction* def = CreateInstruction(OPCODE_def, loop);
    def->set_modifiers(consumer_stall->modifiers());
    for (size_t i = 0; i < consumers.size(); ++i) {
      Operand* reg = CreateRegisterOperand(type, -1);
      def->AddOutput(reg);
      initial.push_back(reg);
    }
    program_->InsertBefore(loop, def);
  } else {
    producer_ldsheet = producer_source->Input(0)->producer();
    if (producer_ldsheet == nullptr || producer_ldsheet->Opcode() != OPCODE_ldsheet) {
      LOG(FATAL) << "Check failed: producer_ldsheet->Opcode() == OPCODE_ldsheet ";
    }
    // The producer's load now stands in for the consumer's as well, so its input 10 is raised to
    // the larger of the two: 16 against 20 becomes 20. This comes before inputs 8 to 11 are copied
    // below, so the new load gets the raised value too.
    if (ReadConstant(producer_ldsheet->Input(10)) < ReadConstant(consumer_ldsheet->Input(10))) {
      ReplaceInput(producer_ldsheet, 10, Constant(ReadConstant(consumer_ldsheet->Input(10))));
    }
    CHECK(consumer_key.index >= 0 && static_cast<size_t>(consumer_key.index) < program_->io_buffers().size())
        << "Buffer index " << consumer_key.index << " out of range";
    const InputOutputBuffer buffer = program_->io_buffers()[consumer_key.index];
    IoOperands operands;
    operands.operands[0] = program_->GetSymbolOperand(buffer.name_);
    // The x the consumer would read in the first iteration: start 0 and offset -1 give -1.
    operands.operands[1] = InsertScaleAndOffset(loop, loop->Input(kLoopInputStart), 1, consumer_key.offset_x.offset,
                                                16, false);
    operands.operands[2] = Materialize(loop, consumer_key.offset_y.base, 1, consumer_key.offset_y.offset);
    operands.operands[3] =
        Materialize(loop, consumer_key.plane.base, consumer_key.plane.scale, consumer_key.plane.offset);
    for (int i = 8; i < 12; ++i) operands.operands[i] = producer_ldsheet->Input(i);
    // The first iteration reads this sheet directly, without passing through the shift at the
    // endloop, so it needs the consumer's own shifts and not the producer's.
    operands.operands[12] = consumer_ldsheet->Input(12);
    operands.operands[13] = consumer_ldsheet->Input(13);
    for (int i : {0, 1, 2, 3, 8, 9, 10, 11, 12, 13}) {
      if (!operands.operands[i]->IsScalar()) LOG(FATAL) << "Check failed: operand->IsScalar() ";
    }
    operands.output_count = static_cast<int32_t>(consumers.size());
    operands.output_register_type = type;
    const std::pair<Instruction*, Instruction*> prologue =
        CreateIOInstructionWithStall(loop, OPCODE_ldsheet, producer_ldsheet->modifiers(), operands);
    for (Operand* output : prologue.second->Outputs()) {
      if (output->IsData()) initial.push_back(output);
    }
    CopyNonDataInputs(loop, prologue.first, false);
  }

  // The consumer's registers become the values the loop carries.
  RemoveNonDataOutputs(consumer_stall);
  // The registers are detached from the stall so that the loop can define them instead. Since they
  // stay the same registers, their readers in the body need no change.
  for (Operand* reg : consumers) reg->set_producer(nullptr);
  consumer_stall->output_operands_.clear();
  for (size_t i = 0; i < consumers.size(); ++i) AddBlockOperandPair(loop, initial[i], consumers[i]);

  // Each iteration hands its producer sheets, shifted, to the next.
  const std::pair<int64_t, int64_t> carried = GetCarriedShift(producer_ldsheet, consumer_ldsheet);
  for (size_t i = 0; i < producers.size(); ++i) {
    Operand* sheet = producers[i];
    // Taken before sheet may be replaced by its copy in a shift register, so the shift gets the
    // modifiers of the original producer.
    Instruction* sheet_producer = sheet->producer();
    if (!sheet->IsShiftClass()) sheet = InsertMove(endloop, sheet, CreateShiftOperand(-1), OPCODE_set);
    Instruction* shift = CreateInstruction(OPCODE_shift, endloop);
    if (sheet_producer != nullptr) shift->set_modifiers(sheet_producer->modifiers());
    Operand* next = CreateRegisterOperand(type, -1);
    // The amounts are passed negated: a carried shift of (17, 1) becomes inputs -17 and -1.
    shift->AddInput(sheet)->AddInput(Constant(-carried.first))->AddInput(Constant(-carried.second))->AddOutput(next);
    program_->InsertBefore(endloop, shift);
    // The shift must wait until the body has read the value carried into this iteration. An
    // instruction listed more than once as a reader gets a single dependency.
    std::vector<Instruction*> readers;
    for (Instruction* reader : consumers[i]->consumers()) {
      bool seen = false;
      for (Instruction* other : readers) seen = seen || other == reader;
      if (!seen && !reader->IsBlockStart() && !reader->IsBlockEnd()) readers.push_back(reader);
    }
    for (Instruction* reader : readers) InsertGenericDependency(reader, shift);
    if (chain_shifts_ && !loaded) shift_optimization_.ChainShifts(sheet);
    // Pairs are added in the same order as on the loop, so each handed-on value lines up with the
    // loop output it feeds.
    AddBlockOperandPair(endloop, next, CreateRegisterOperand(type, -1));
  }

  // The stall reads the ldsheet's results, so it goes first; the load is then without that reader
  // and can be removed along with producers that have become dead.
  RemoveInstruction(consumer_stall);
  consumer_stall = nullptr;
  RemoveWithDeadProducers(program_, consumer_ldsheet);
}

}  // namespace translation
