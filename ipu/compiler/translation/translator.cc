/*
 * Rewrites a vISA program in place through small independent steps, and writes its text form to
 * numbered files between phases. The steps share no state except the program itself: its
 * instruction list, the producer and consumer links of its operands, the inferred bounds and the
 * I/O buffer records. Several of them decide by instruction positions, which go stale with each
 * insertion, so they renumber before they compare. Bounds must exist before clamps are removed,
 * and ReprocessVisaProgram infers them again before it derives the buffer records. The debug
 * switch affects only what is printed.
 */
#include "ipu/compiler/translation/translator.h"

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/constant_processor.h"
#include "ipu/compiler/translation/alignment_inference.h"
#include "ipu/compiler/translation/bounds_inference.h"
#include "ipu/compiler/translation/constant_folding.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/instruction_scheduler.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/lifetime_splitting.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/compiler/translation/visa_preprocessor.h"

namespace translation {
namespace {

std::atomic<bool> debug_output{false};

// Masks tested against Meta(). Each is a separate bit, so one instruction can carry several
// traits; CrackMegaOps tests the two lowest bits directly.
constexpr int32_t kSideEffectsTrait = 0x4;
constexpr int32_t kMemoryLikeTrait = 0x8;
constexpr int32_t kAccumulateTrait = 0x80;
constexpr int32_t kFloatingPointTrait = 0x20;

bool HasSideEffects(const Instruction* inst) { return (inst->Meta() & kSideEffectsTrait) != 0; }

// A snapshot of the list, so that a loop can insert instructions or remove the current one without
// disturbing its iteration. Instructions added during the loop are not visited.
std::vector<Instruction*> ListOf(const Program* program) {
  return {program->instructions().begin(), program->instructions().end()};
}

// x rem y truncating towards zero; x rem 0 is x and x rem -1 is 0.
int64_t TruncatingRemainder(int64_t x, int64_t y) {
  if (y == 0) return x;
  // Computed apart because the smallest int64_t % -1 overflows, which C++ leaves undefined.
  if (y == -1) return 0;
  return x % y;
}

// x / y truncating towards zero; a divisor 0 gives 0 and -1 negates.
int64_t TruncatingQuotient(int64_t x, int64_t y) {
  if (y == 0) return 0;
  if (y == -1) return -x;
  // Integer division drops the fraction, so -7 / 4 is -1 and not -2.
  return x / y;
}

// The alignment of one axis of an input record (see AlignInputBuffers).
int64_t InputAlignment(const InputOutputBuffer& record, const TranslatorOptions& options, int64_t support, int64_t reach,
                       int64_t min_offset, int64_t max_offset, int64_t scale) {
  // Forcing is tested first, so it wins even for an excluded record. A result of 1 means that the
  // offset is not rounded at all.
  if (options.force_input_alignment_) return support;
  if (!options.Validate() || record.excluded_) return 1;
  // The span of offsets is brought to the buffer's scale before it is compared. With a reach of 4
  // and a scale of 2, a span of 12 gives 6 and is wide, while a span of 9 gives 4 and is not.
  const bool wide = reach < TruncatingQuotient(max_offset - min_offset, scale);
  return wide || options.reuse_sheets_ || record.type_ == IO_ACCUMULATOR ? support : 1;
}

}  // namespace

// Relaxed order is enough because the flag publishes no other data; a thread needs only some whole
// value of it.
void SetDebugOutput(bool on) { debug_output.store(on, std::memory_order_relaxed); }

bool IsDebugOutputOn() { return debug_output.load(std::memory_order_relaxed); }

int64_t PhaseDumper::RealTimeNowUs() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // The cast comes before the multiplication, so the product is computed in 64 bits even where
  // tv_sec is narrower.
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

// The program is held by reference and must outlive the dumper, and each dump shows its state at
// that moment.
PhaseDumper::PhaseDumper(const Program& program, const TranslatorOptions& options, Clock clock)
    : program_(program), enabled_(!options.dump_path_.empty()), dump_path_(options.dump_path_), clock_(clock) {
  if (enabled_) last_time_us_ = clock_();
}

void PhaseDumper::DumpPhase(const std::string& phase_name) {
  if (!enabled_) return;
  const int64_t now = clock_();
  const int64_t elapsed_us = now - last_time_us_;
  // A second reading starts the next interval, so a clock supplied by a test is called twice for
  // each enabled dump, besides the one call in the constructor.
  last_time_us_ = clock_();
  VLOG(1) << elapsed_us / 1000 << " " << phase_name;

  // For example, program "a/b" at phase number 3 with phase name "x" is written to
  // a_b_0003_x.tmp.visa in the dump folder.
  std::string program_name = program_.name();
  std::replace(program_name.begin(), program_name.end(), '/', '_');
  char number[16];
  snprintf(number, sizeof(number), "%04d", phase_number_);
  const std::string path = dump_path_ + "/" + program_name + "_" + number + "_" + phase_name + ".tmp.visa";
  ++phase_number_;

  std::ofstream file(path, std::ios::out | std::ios::trunc);
  if (!file) return;
  file << program_.ToString(false, true);
}

// ---------------------------------------------------------------------------------------------
// Small steps of the vISA pipeline

void EliminateAlignmentChecks(Program* program) {
  // The alignment describes the dividend as a multiple of factor plus offset. If the divisor
  // divides the factor, the multiple drops out and the offset alone fixes the remainder. With
  // factor 8, offset 6 and divisor 4, the dividend becomes the constant 2. The rem itself stays,
  // and 2 rem 4 is still 2.
  AlignmentInference(program).Translate();
  // Bounds tell whether a dividend can be negative, where the residue class says nothing of a
  // truncating remainder.
  BoundsInference(program).Translate();
  for (Instruction* inst : ListOf(program)) {
    if (HasSideEffects(inst) || inst->Opcode() != OPCODE_rem || inst->Inputs().size() < 2 ||
        !inst->Input(1)->IsConstant()) {
      continue;
    }
    const int64_t divisor = inst->ReadConstantInput(1);
    const Alignment alignment = program->GetAlignment(inst->Input(0));
    // A divisor of 0 returns the factor unchanged, so such a rem is left alone unless the factor
    // is 0 too.
    if (TruncatingRemainder(alignment.factor(), divisor) != 0) continue;
    // With factor 8 and offset 6 the dividend could also be -2, and -2 rem 4 is -2 rather than 2.
    // A factor of 0 leaves only the offset, whose own sign is already right, so no bound is
    // needed.
    if (alignment.factor() != 0 && program->bounds()[inst->Input(0)->id()].min_ < 0) continue;
    ReplaceInput(inst, 0,
                 CreateConstantOperand(OPERAND_CONSTANT_Constant, TruncatingRemainder(alignment.offset(), divisor)));
  }
}

// A clamp is useless when the bounds of its first input already lie on the right side of the
// limit: min(x, 255) with x in 0 to 200 returns x. Touching the limit counts as redundant too,
// since the clamp then still changes nothing.
void RemoveRedundantClamps(Program* program) {
  CHECK(!program->bounds().empty());
  for (Instruction* inst : ListOf(program)) {
    const int opcode = inst->Opcode();
    if (HasSideEffects(inst) || (opcode != OPCODE_min && opcode != OPCODE_max) || inst->Inputs().size() < 2 ||
        !inst->Input(1)->IsConstant()) {
      continue;
    }
    const double limit = ReadAs(inst, inst->Input(1), Bounds(inst->ReadConstantInput(1))).min_;
    // The input is looked up afresh for each clamp. Once an inner clamp has been bypassed, an
    // outer one is judged by the bounds of the operand that it now reads.
    const Bounds bounds = ReadAs(inst, inst->Input(0), program->bounds()[inst->Input(0)->id()]);
    const bool redundant = opcode == OPCODE_min ? bounds.max_ <= limit : limit <= bounds.min_;
    if (!redundant) continue;
    if (IsDebugOutputOn()) printf("Removing clamp %s (bound %s)\n", inst->ToString().c_str(), bounds.ToString().c_str());
    ReplaceOperand(inst->Output(0), inst->Input(0));
  }
}

// Only the minimum offsets move, and only downwards, so a record's range can grow but still covers
// all it covered before. Records of other types are skipped.
void AlignInputBuffers(Program* program, const StencilProcessorDescription& description,
                       const TranslatorOptions& options) {
  for (size_t i = 0; i < program->io_buffers().size(); ++i) {
    InputOutputBuffer& record = program->GetIOBuffer(static_cast<int64_t>(i));
    if (record.type_ != IO_INPUT && record.type_ != IO_ACCUMULATOR) continue;
    const int64_t ax = InputAlignment(record, options, options.support_alignment_x_, description.max_shift_x_,
                                      record.min_offset_x_, record.max_offset_x_, record.scale_x_);
    const int64_t ay = InputAlignment(record, options, options.support_alignment_y_, description.max_shift_y_,
                                      record.min_offset_y_, record.max_offset_y_, record.scale_y_);
    record.min_offset_x_ = base::round_down_to_multiple(record.min_offset_x_, ax, 0);
    record.min_offset_y_ = base::round_down_to_multiple(record.min_offset_y_, ay, 0);
    if (record.type_ == IO_ACCUMULATOR) {
      // Rounding to the scale comes last, so a multiple of the scale is what holds at the end:
      // with alignment 4 and scale 3, an offset of 7 goes to 4 and then to 3.
      record.min_offset_x_ = base::round_down_to_multiple(record.min_offset_x_, record.scale_x_, 0);
      record.min_offset_y_ = base::round_down_to_multiple(record.min_offset_y_, record.scale_y_, 0);
    }
  }
}

// Works in two passes. The first decides for each whole buffer whether it can leave memory, and
// the second turns its loads and stores into movs on one register per cell. Deciding first matters
// because an access late in the program can disqualify a buffer whose earlier accesses would
// otherwise be rewritten already.
void PrepareLocalMemory(Program* program, const TranslatorOptions& options) {
  if (!options.register_map_local_memory_) {
    printf("Disabling register mapped local memory for %s\n", program->name().c_str());
    return;
  }
  auto is_local_access = [](const Instruction* inst) {
    return inst->Opcode() == OPCODE_load || inst->Opcode() == OPCODE_store;
  };
  // The records that stay in memory are settled before anything changes: a record with a run-time
  // address (a register cell could not follow it), a record kept out of register mapping, and a
  // record with a cell read before any store to it in program order.
  std::set<int64_t> excluded;
  std::set<std::pair<int64_t, int64_t>> stored;
  for (const Instruction* inst : program->instructions()) {
    if (!is_local_access(inst)) continue;
    const int64_t buffer = GetBufferIndex(inst);
    if (!inst->Input(1)->IsConstant() || program->GetIOBuffer(buffer).excluded_) {
      excluded.insert(buffer);
      continue;
    }
    const std::pair<int64_t, int64_t> cell(buffer, inst->ReadConstantInput(1));
    if (inst->Opcode() == OPCODE_store) {
      stored.insert(cell);
    } else if (stored.count(cell) == 0) {
      // One such cell keeps the whole buffer in memory: after a store to cell 0 and then a load of
      // cell 1, both cells stay there.
      excluded.insert(buffer);
    }
  }

  // The definitions are kept in program order, the initial value first; all of them name the same
  // register index.
  struct Cell {
    std::vector<Operand*> definitions;
    int64_t register_index = -1;
  };
  std::map<std::pair<int64_t, int64_t>, Cell> cells;
  bool created = false;
  for (Instruction* inst : ListOf(program)) {
    if (!is_local_access(inst)) continue;
    const int64_t buffer = GetBufferIndex(inst);
    if (excluded.count(buffer) != 0) continue;
    Cell& cell = cells[{buffer, inst->ReadConstantInput(1)}];
    Instruction* mov = CreateInstruction(inst, OPCODE_mov);
    mov->set_modifiers(inst->modifiers());
    if (inst->Opcode() == OPCODE_store) {
      // The first store to a cell allocates its register, and later stores reuse the index. The
      // mov at the front gives the register a definition ahead of all others, and the undef at the
      // back reads it, so the cell has a use at the program's end.
      if (cell.register_index < 0) {
        // The cell's first value and its last reader sit at the program's ends, outside every
        // block, whatever block the store is in: made without the store as context, they take the
        // block of the place they are inserted at.
        Operand* initial = CreateTempOperand(-1);
        Instruction* init = CreateInstruction(OPCODE_mov);
        init->set_modifiers(inst->modifiers());
        init->set_group_id(inst->group_id());
        init->AddOutput(initial)->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, 1234));
        program->InsertBefore(program->front(), init);
        Instruction* keep = CreateInstruction(OPCODE_undef);
        keep->set_modifiers(inst->modifiers());
        keep->set_group_id(inst->group_id());
        keep->AddInput(initial);
        program->InsertAfter(program->back(), keep);
        cell.register_index = initial->Index();
        cell.definitions.push_back(initial);
        created = true;
      }
      Operand* definition = CreateTempOperand(cell.register_index);
      mov->AddOutput(definition)->AddInput(inst->Input(2));
      cell.definitions.push_back(definition);
    } else {
      // The loaded operand moves to the mov as it is, so its readers need no change. It is
      // detached from the load first, because an operand has a single producer.
      Operand* loaded = inst->Output(0);
      RemoveOutput(inst, 0);
      // The list cannot be empty here: the first pass excluded each buffer that has a load without
      // an earlier store to the same cell.
      mov->AddOutput(loaded)->AddInput(cell.definitions.back());
    }
    program->InsertBefore(inst, mov);
    RemoveNonDataOutputs(inst);
    RemoveInstructionAndRelease(inst);
  }

  // The rewriting above inserted and removed instructions, so positions are renumbered before the
  // definitions of each cell are threaded through the blocks.
  UpdateInstructionPositions(program);
  for (auto& entry : cells) ThreadDefinitionsThroughBlocks(entry.second.definitions);
  // Without a new register no access was rewritten, so the cleanup passes and the record updates
  // are skipped.
  if (!created) return;
  LifetimeSplitting(program).Translate();
  ConstantFolding(program).Translate();
  DeadCodeElimination(program).Translate();
  UpdateInstructionPositions(program);
  for (size_t i = 0; i < program->io_buffers().size(); ++i) {
    InputOutputBuffer& record = program->GetIOBuffer(static_cast<int64_t>(i));
    if ((record.type_ != IO_LOCAL && record.type_ != IO_GROUP_LOCAL) || excluded.count(static_cast<int64_t>(i)) != 0) {
      continue;
    }
    // An empty plane range: the buffer needs no memory any more.
    record.min_z_ = 0;
    record.max_z_ = -1;
  }
}

// Pulls an operation below the select that chooses between two copies of it, so one copy is left.
// Each success removes b and adds nothing but selects, so the work list runs out. New selects are
// queued as well, which lets the rewrite climb through a whole expression tree.
void HoistSelects(Program* program) {
  std::vector<Instruction*> work;
  for (Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_sel) work.push_back(inst);
  }
  constexpr uint32_t kModifierMask = (1u << INSTRUCTION_MODIFIER_LAST) - 1;
  // Consumers hold one entry per input slot, so an operand that the select reads twice fails this
  // test. The sole use is required because a changes its meaning in place and b is deleted;
  // another reader would get a wrong value or lose its producer.
  auto sole_use = [](const Instruction* producer, const Instruction* user) {
    return producer->Outputs().size() == 1 && producer->Output(0)->consumers().size() == 1 &&
           *producer->Output(0)->consumers().begin() == user;
  };
  while (!work.empty()) {
    Instruction* select = work.back();
    work.pop_back();
    if (select->Inputs().size() < 3) continue;
    Instruction* a = select->Input(1)->producer();
    Instruction* b = select->Input(2)->producer();
    if (a == nullptr || b == nullptr || a == b || !sole_use(a, select) || !sole_use(b, select)) continue;
    // The limit of two inputs also keeps three-input selects from being hoisted through.
    if (a->Inputs().size() > 2 || b->Inputs().size() != a->Inputs().size() || a->Opcode() != b->Opcode()) continue;
    const uint32_t bits = select->modifiers().bits() & kModifierMask;
    if ((a->modifiers().bits() & kModifierMask) != bits || (b->modifiers().bits() & kModifierMask) != bits) continue;
    if ((a->Meta() & kMemoryLikeTrait) != 0) continue;

    if (IsDebugOutputOn()) {
      printf("Hoisting %s: %s %s\n", select->ToString().c_str(), a->ToString().c_str(), b->ToString().c_str());
    }
    // The select's output operand becomes the output of a, so the readers of the select now read a
    // without being touched.
    Operand* result = select->Output(0);
    RemoveOutput(select, 0);
    SetOutput(a, 0, result);
    Operand* predicate = select->Input(0);
    for (int i = 0; i < static_cast<int>(a->Inputs().size()); ++i) {
      Operand* from_a = a->Input(i);
      Operand* from_b = b->Input(i);
      // Inputs are compared by printed form, so two separate constant operands with the same text
      // count as equal. Thus sel(p, add(x, 1), add(y, 1)) becomes add(sel(p, x, y), 1) with one
      // new select.
      if (from_a->ToString() == from_b->ToString()) continue;
      Instruction* inner = CreateInstruction(a, OPCODE_sel);
      inner->set_modifiers(select->modifiers());
      inner->AddOutput(CreateTempOrScalarTemp(result->IsScalar()));
      inner->AddInput(predicate)->AddInput(from_a)->AddInput(from_b);
      ReplaceInput(a, i, inner->Output(0));
      program->InsertBefore(a, inner);
      work.push_back(inner);
      if (IsDebugOutputOn()) printf("Adding select %s\n", inner->ToString().c_str());
    }
    if (IsDebugOutputOn()) {
      printf("Removing instruction %s\n", select->ToString().c_str());
      printf("New instruction %s\n", a->ToString().c_str());
    }
    RemoveInstructionAndRelease(select);
    RemoveInstructionAndRelease(b);
  }
}

void ReorderIo(Program* program, const StencilProcessorDescription& description, const TranslatorOptions& options) {
  const int64_t width = description.simd_width_;
  const int64_t height = description.simd_height_;
  if (width >= 2 && height >= 2) return;
  UpdateInstructionPositions(program);
  std::vector<Instruction*> inputs;
  for (Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_input) inputs.push_back(inst);
  }
  // Inputs are grouped by buffer, then by sheet row and column. With a height of 16, a y offset of
  // 17 falls in group 1, while -3 and 5 share group 0 because the quotient truncates. The position
  // comes last: it keeps program order within a group and breaks ties, which std::sort would leave
  // in unspecified order.
  auto key = [&](const Instruction* inst) {
    const int64_t buffer = GetBufferIndex(inst);
    int64_t y = 0;
    int64_t x = 0;
    if (!program->GetIOBuffer(buffer).modifiers_.floating_point_) {
      y = TruncatingQuotient(inst->ReadConstantInput(7), height);
      x = TruncatingQuotient(inst->ReadConstantInput(3), width);
    }
    return std::make_tuple(buffer, y, x, inst->position());
  };
  std::sort(inputs.begin(), inputs.end(), [&](const Instruction* l, const Instruction* r) { return key(l) < key(r); });
  // Moving all inputs to the end fixes their order but places them behind their readers. The list
  // is not in a valid order again until ScheduleProgram has run.
  for (Instruction* inst : inputs) {
    program->Remove(inst);
    program->Append(inst);
  }
  ScheduleProgram(description, options, program);
}

// Lanes that share a memory bank may address the same cell, so a single load, add and store for
// all of them could lose updates. Each lane therefore gets its own sequence, whose store writes
// under that lane's mask, and the sequences run one after another.
void TranslateAtomics(Program* program, const StencilProcessorDescription& description) {
  const int lanes = description.lanes_per_sram_bank_;
  for (Instruction* inst : ListOf(program)) {
    const int opcode = inst->Opcode();
    if ((inst->Meta() & kAccumulateTrait) == 0 || opcode == OPCODE_daadd || opcode == OPCODE_daaddfp) continue;
    const InputOutputBuffer& record = program->GetIOBuffer(GetBufferIndex(inst));
    Operand* plane = inst->Input(9);
    Operand* value = inst->Input(10);
    Instruction* address = CreateInstruction(inst, OPCODE_add);
    address->set_modifiers(inst->modifiers());
    address->AddOutput(CreateTempOperand(-1));
    address->AddInput(plane)->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, record.base_address_));
    program->InsertBefore(inst, address);
    Operand* addr = address->Output(0);
    const bool scalar_plane = plane->IsScalar();
    // A scalar plane gives one address for the whole bank, so one sequence is enough.
    const int count = scalar_plane ? 1 : lanes;
    const bool floating_point = (inst->Meta() & kFloatingPointTrait) != 0;
    const int arithmetic = AtomicToArithmeticOpcode(opcode);
    if (arithmetic != OPCODE_add && arithmetic != OPCODE_addfp) CHECK(false);
    Instruction* previous_store = nullptr;
    for (int i = 0; i < count; ++i) {
      Instruction* load = CreateInstruction(inst, OPCODE_ldp);
      load->set_modifiers(inst->modifiers());
      load->AddOutput(CreateTempOperand(-1));
      load->AddInput(addr);
      program->InsertBefore(inst, load);
      // This dependency makes each load see the store of the lane before it; without it the
      // scheduler could move the load ahead and drop an addition.
      if (previous_store != nullptr) InsertGenericDependency(previous_store, load);
      Instruction* sum = CreateInstruction(inst, arithmetic);
      sum->set_modifiers(inst->modifiers());
      sum->AddOutput(CreateTempOperand(-1));
      sum->AddInput(load->Output(0))->AddInput(value);
      program->InsertBefore(inst, sum);
      // With 8 lanes, a scalar plane gives the mask 255, and otherwise lane 3 gives 8. The 64-bit
      // literal keeps the shift from overflowing an int.
      const int64_t mask = scalar_plane ? (int64_t{1} << lanes) - 1 : int64_t{1} << i;
      Instruction* store = CreateInstruction(inst, OPCODE_stpm);
      store->set_modifiers(inst->modifiers());
      store->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, mask))->AddInput(addr)->AddInput(sum->Output(0));
      program->InsertBefore(inst, store);
      if (floating_point) {
        store->AddModifier(INSTRUCTION_MODIFIER_fp);
        load->AddModifier(INSTRUCTION_MODIFIER_fp);
      }
      // What had to precede the atomic now precedes the first load, and what had to follow it now
      // follows the last store. With a single sequence, both moves happen in the same round.
      if (i == 0) MoveNonDataInputs(inst, load);
      if (i == count - 1) MoveNonDataOutputs(inst, store);
      previous_store = store;
    }
    RemoveInstructionAndRelease(inst);
  }
}

// Replaces each operation of three or more data inputs by a chain of two-input steps: op(a, b, c)
// becomes t = op(a, b) and then op(t, c). Each step is placed right after the producer of its
// newest input where there is one, so partial results form as early as their inputs allow.
void CrackMegaOps(Program* program) {
  UpdateInstructionPositions(program);
  auto data_inputs = [](const Instruction* inst) {
    std::vector<Operand*> inputs;
    for (Operand* input : inst->Inputs()) {
      if (input->IsData()) inputs.push_back(input);
    }
    return inputs;
  };
  std::vector<Instruction*> mega;
  for (Instruction* inst : program->instructions()) {
    if ((inst->Meta() & 0x3) == 0x3 && data_inputs(inst).size() > 2) mega.push_back(inst);
  }
  // Replaces the data inputs of `op` by `inputs` (its dependency inputs stay first).
  auto set_data_inputs = [](Instruction* op, const std::vector<Operand*>& inputs) {
    // Runs from the last input to the first, so a removal does not shift the indices still to be
    // visited.
    for (int i = static_cast<int>(op->Inputs().size()) - 1; i >= 0; --i) {
      if (op->Input(i)->IsData()) RemoveInput(op, i);
    }
    for (Operand* input : inputs) op->AddInput(input);
  };
  while (!mega.empty()) {
    Instruction* op = mega.back();
    mega.pop_back();
    UpdateInstructionPositions(program);
    std::vector<Operand*> inputs = data_inputs(op);
    // Produced inputs come first, in the order of their producers, and inputs without a producer
    // come last. The placement of the steps relies on this order, and constants gather at the end,
    // where the folding looks for them.
    std::stable_sort(inputs.begin(), inputs.end(), [](const Operand* l, const Operand* r) {
      const Instruction* pl = l->producer();
      const Instruction* pr = r->producer();
      if (pl == nullptr || pr == nullptr) return pl != nullptr && pr == nullptr;
      return pl->position() < pr->position();
    });
    Operand* result = op->Output(0);
    // Where a chain step without a producer to follow goes: before the earliest reader.
    Instruction* first_reader = nullptr;
    for (Instruction* reader : result->consumers()) {
      if (first_reader == nullptr || reader->position() < first_reader->position()) first_reader = reader;
    }
    if (first_reader == nullptr) {
      auto it = std::find(program->instructions().begin(), program->instructions().end(), op);
      if (++it != program->instructions().end()) first_reader = *it;
    }
    set_data_inputs(op, inputs);
    if (IsDebugOutputOn()) printf("Fusing constant inputs to mega op: %s\n", op->ToString().c_str());
    // Folds the last two inputs while at least three remain: add of x, 3, 4, 5 becomes x, 3, 9 and
    // then x, 12. Two inputs are always left, so the chain below has at least one step.
    while (inputs.size() >= 3 && inputs[inputs.size() - 1]->IsConstant() && inputs[inputs.size() - 2]->IsConstant()) {
      Instruction* fold = CreateInstruction(op, op->Opcode());
      fold->set_modifiers(op->modifiers());
      fold->AddInput(inputs[inputs.size() - 2])->AddInput(inputs[inputs.size() - 1]);
      // The evaluator gets a complete instruction, output included, though this one never enters
      // the program. That is why it is unlinked from its operands and deleted by hand below;
      // otherwise they would keep a deleted consumer.
      fold->AddOutput(CreateConstantOperand(OPERAND_CONSTANT_Constant, 0));
      const std::optional<int64_t> folded = EvaluateConstantInstruction(program, fold);
      Operand* constant = fold->Output(0);
      RemoveOutput(fold, 0);
      delete constant;
      for (int i = static_cast<int>(fold->Inputs().size()) - 1; i >= 0; --i) RemoveInput(fold, i);
      delete fold;
      if (!folded.has_value()) break;
      const std::vector<Operand*> folded_away = {inputs[inputs.size() - 2], inputs[inputs.size() - 1]};
      inputs.pop_back();
      inputs.back() = CreateConstantOperand(OPERAND_CONSTANT_Constant, *folded);
      set_data_inputs(op, inputs);
      // Released only now, because op was still reading the old constants until its inputs were
      // set again.
      ReleaseUnused(program, folded_away);
      if (IsDebugOutputOn()) printf("After fusing constant inputs: %s\n", op->ToString().c_str());
    }
    // Frees the result for the last step, which then produces the same operand that the readers
    // already use.
    RemoveOutput(op, 0);
    Operand* acc = inputs[0];
    Instruction* previous = nullptr;
    int32_t previous_anchor = -1;
    for (size_t i = 1; i < inputs.size(); ++i) {
      Instruction* step = CreateInstruction(op, op->Opcode());
      step->set_modifiers(op->modifiers());
      step->AddInput(acc)->AddInput(inputs[i]);
      step->AddOutput(i + 1 == inputs.size() ? result : CreateRegisterOperand(result->RegisterType(), -1));
      Instruction* producer = inputs[i]->producer();
      // Sorting makes the anchors rise, so a step placed after a later producer also follows the
      // step before it. If two inputs share a producer, the position is not greater, and the new
      // step goes behind the previous one instead.
      if (producer != nullptr && producer->position() > previous_anchor) {
        program->InsertAfter(producer, step);
        previous_anchor = producer->position();
      } else if (producer != nullptr) {
        // A step never goes before the step whose result it reads.
        program->InsertAfter(previous, step);
      } else if (first_reader != nullptr) {
        program->InsertBefore(first_reader, step);
      } else {
        program->Append(step);
      }
      acc = step->Output(0);
      previous = step;
    }
    // The last step takes over the dependencies of op in both directions. There is always such a
    // step, since at least two inputs remain.
    MoveNonDataInputs(op, previous);
    MoveNonDataOutputs(op, previous);
    RemoveInstructionAndRelease(op);
  }
}

void ReprocessVisaProgram(Program* program, const StencilProcessorDescription& description,
                          const TranslatorOptions& options) {
  // Bounds are looked up by operand id, and operands created by a transformation were unknown to
  // the previous inference, so it runs again before the records are derived.
  BoundsInference(program).Translate();
  DeriveIOBuffers(program, description, options);
}

}  // namespace translation
