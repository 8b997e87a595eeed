/*
 * Rewrites lookups, loads, stores and diverged adds on I/O buffers as core memory accesses;
 * constant lookups, loads and stores whose buffer has no core memory become line buffer transfers.
 * An optional first step redirects block constant loads to shifted copies and adds the copying
 * code. Lookups into partitioned tables at neighbouring indices are then merged, and one walk over
 * the program lowers what these steps leave, including the loads and stores they added. A lowering
 * either returns an unplaced instruction, which the walk puts in the old one's place, or places
 * its code itself and returns null.
 */
#include "ipu/compiler/translation/lower_table_lookup.h"

#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/math_helpers.h"
#include "ipu/compiler/machine_specific/lowering_builders.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/translation/alignment_inference.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/operand_with_offset.h"
#include "ipu/compiler/translation/placed_builders.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/hal/common.h"
#include "ipu/hal/symbol_names.h"

namespace translation {

namespace {

using lowering::Const;
using lowering::S16;
using lowering::U16;

constexpr int64_t NOC_DATA_BLOCK_SIZE = 16;
constexpr int LOAD_INPUT_INDEX = 1;
constexpr int kRangeStart = 0;
// Lane offsets (x, y) of the partition tree's levels 1 to 4.
constexpr int64_t kLevelOffsets[5][2] = {{0, 0}, {0, 2}, {0, 4}, {0, 8}, {4, 0}};

Operand* MemImm(int64_t value) { return CreateConstantOperand(OPERAND_CONSTANT_MemImm, value); }

// The default modifiers: no modifier bit, width 16.
const InstructionModifiers& Plain() {
  static const InstructionModifiers m;
  return m;
}

// Must agree with the switch in Translate: an opcode added here without a case of its own there
// would fall into the default and be lowered as a diverged add.
bool IsLookupOpcode(int opcode) {
  return opcode == OPCODE_ldc || opcode == OPCODE_lut || opcode == OPCODE_load || opcode == OPCODE_store ||
         opcode == OPCODE_daadd || opcode == OPCODE_daaddfp;
}

// Address 0 is a valid place in memory, so only a negative address marks a buffer as not
// allocated; a size alone is not enough.
bool InRam(const InputOutputBuffer& buffer) { return buffer.core_memory_size_ > 0 && buffer.base_address_ >= 0; }

// The first instruction of a chain that ends in `last`, following input 0 back through producers
// of the same opcode that are placed.
Instruction* ChainStart(Instruction* last) {
  Instruction* first = last;
  // Input 0 carries the value handed on from the previous link, so the walk ends at the link whose
  // input 0 is a constant or comes from another kind of instruction.
  while (first->Input(0)->producer() != nullptr && first->Input(0)->producer()->Opcode() == last->Opcode()) {
    first = first->Input(0)->producer();
  }
  return first;
}

// Links `inst` before `position` with its unplaced producers; an instruction made in the context
// of a placed one (the chains' last) carries the program already but is not in its list yet.
void PlaceBefore(Instruction* position, Instruction* inst) {
  InsertBefore(position, inst);
  Program* program = position->program();
  if (!program->Contains(inst)) program->InsertBefore(position, inst);
}

}  // namespace

LowerTableLookup::LowerTableLookup(Program* program, const StencilProcessorDescription& description,
                                   const TranslatorOptions& options)
    : BaseTranslation(program), stp_desc_(description), shift_block_constants_(options.shift_block_constants_) {
  SetPageSize(options.constant_table_page_size_);
}

LowerTableLookup::~LowerTableLookup() = default;

// A power of two of at least 16 is also even, and LowerLdc needs that: it reads entries in pairs
// j, j + 1 with j even, and a pair must not straddle two pages.
void LowerTableLookup::SetPageSize(int64_t page_size) {
  CHECK(base::is_power_of_two(page_size));
  CHECK(page_size >= NOC_DATA_BLOCK_SIZE);
  page_size_ = page_size;
}

// The order matters. ShiftBlockConstants adds plain load and store instructions at the front that
// the walk below must still lower, and MergeLookups has to see the lut instructions before they
// are replaced.
void LowerTableLookup::Translate() {
  if (shift_block_constants_) ShiftBlockConstants();
  MergeLookups();
  for (Instruction* inst = program_->front(); inst != nullptr;) {
    // Taken before lowering because inst is unlinked and released at the end of the step; code
    // that a lowering places around inst is therefore not visited.
    Instruction* next = program_->Next(inst);
    if (!IsLookupOpcode(inst->Opcode())) {
      inst = next;
      continue;
    }
    // A mutable reference, since LowerLoad and LowerStore set a modifier on the buffer itself when
    // they emit a sheet transfer.
    InputOutputBuffer& buffer = program_->GetIOBuffer(inst->ReadConstantInput(0));
    Instruction* replacement = nullptr;
    switch (inst->Opcode()) {
      case OPCODE_ldc: replacement = LowerLdc(inst, buffer); break;
      case OPCODE_lut: replacement = LowerLut(inst, buffer); break;
      case OPCODE_load: replacement = LowerLoad(inst, buffer); break;
      case OPCODE_store: replacement = LowerStore(inst, buffer); break;
      default: replacement = LowerDivergedAdd(inst, buffer); break;
    }
    // Null means the lowering has already placed its code and moved the results. Otherwise the
    // outputs move over one at a time from index 0, as each move shortens the list.
    if (replacement != nullptr) {
      while (!inst->Outputs().empty()) MoveOutput(inst, 0, replacement, -1);
      CopyNonDataInputs(inst, replacement, false);
      PlaceBefore(inst, replacement);
    }
    RemoveInstructionAndRelease(inst);
    inst = next;
  }
}

// In core memory the lookup is a single ldu. Otherwise a whole page of the table is fetched once
// into scalar spill registers, and the entry is taken from the page by its constant distance k
// from the page start.
Instruction* LowerTableLookup::LowerLdc(Instruction* inst, const InputOutputBuffer& buffer) {
  Operand* index = inst->Input(1);
  if (InRam(buffer)) {
    Instruction* ldu = CreateInstruction(OPCODE_ldu);
    ldu->set_modifiers(inst->modifiers());
    ldu->AddInput(InsertScaleAndOffset(inst, index, 1, buffer.base_address_, 16, false));
    return ldu;
  }
  // Splits the index into base * scale + offset, so that only the constant part decides the page.
  // With a page of 64, min_z_ 0 and index b + 70, d is 70, page_start 64 and k 6: the page begins
  // at b + 64 and the entry is its output 6.
  const AffineForm form = GetAffineForm(index, program_);
  const int64_t d = form.offset - buffer.min_z_;
  const int64_t page_start = base::round_down_to_multiple(d, page_size_, 0);
  const int64_t k = d - page_start;
  // k is left out of the key, so lookups at b + 64 and b + 70 share one transfer. An index without
  // a base uses -1 in place of an operand id.
  const auto key = std::make_tuple(program_->GetIOBufferIndex(buffer),
                                   form.base != nullptr ? int64_t{form.base->id()} : int64_t{-1}, form.scale,
                                   page_start);
  // A reference into the map: assigning stall below also records the new page for later lookups.
  Instruction*& stall = page_cache_[key];
  if (stall == nullptr) {
    IoOperands operands;
    operands.operands[0] = program_->GetSymbolOperand(buffer.name_);
    operands.operands[1] = form.base != nullptr
                               ? InsertScaleAndOffset(inst, form.base, form.scale, page_start, 16, false)
                               : Const(page_start);
    operands.operands[2] = Const(0);
    operands.operands[10] = Const(page_size_);
    operands.operands[11] = Const(1);
    // One transfer serves the whole array, so its buffer and start position cannot differ by lane.
    for (int i = 0; i < 2; ++i) {
      Operand* operand = operands.operands[i];
      CHECK(operand->IsScalar()) << operand->ToString();
    }
    operands.output_count = static_cast<int32_t>(page_size_);
    operands.output_register_type = OPERAND_REGISTER_ScalarSpill;
    // Only the stall is kept, because the page's entries are its outputs, one register for each of
    // the page_size_ positions.
    stall = CreateIOInstructionWithStall(inst, OPCODE_ldvec, inst->modifiers(), operands).second;
  }
  // Clears the lowest bit to find the pair that holds entry k: k = 7 gives j = 6, and the entry is
  // then output 7 % 2 = 1 of the vldu.
  const int64_t j = k & ~int64_t{1};
  Operand* first = stall->Output(static_cast<int>(j));
  Instruction* vldu = nullptr;
  // A pair that was read before already has its vldu, found as the first consumer of the even
  // entry. This works only while nothing but a vldu reads the page's outputs, which the check
  // below enforces.
  if (!first->consumers().empty()) {
    vldu = *first->consumers().begin();
  } else {
    vldu = CreateInstruction(OPCODE_vldu);
    vldu->set_modifiers(inst->modifiers());
    vldu->AddInput(Const(0))
        ->AddInput(CreateConstantOperand(OPERAND_CONSTANT_InternalConstant, 1))
        ->AddInput(first)
        ->AddInput(stall->Output(static_cast<int>(j + 1)));
    vldu->AddOutput(CreateScalarTempOperand(-1))->AddOutput(CreateScalarTempOperand(-1));
    InsertBefore(inst, vldu);
  }
  CHECK(vldu->Opcode() == OPCODE_vldu);
  Instruction* mov = CreateInstruction(OPCODE_mov);
  mov->set_modifiers(inst->modifiers());
  mov->AddInput(vldu->Output(static_cast<int>(k % 2)));
  return mov;
}

// Picks among three forms: one access when all lanes share a scalar address, a chain over the lane
// group when addresses differ by lane, and a sheet transfer when the buffer is not in core memory.
Instruction* LowerTableLookup::LowerLoad(Instruction* inst, InputOutputBuffer& buffer) {
  Operand* index = inst->Input(LOAD_INPUT_INDEX);
  if (InRam(buffer)) {
    const bool shared = inst->HasModifier(INSTRUCTION_MODIFIER_shared);
    // Shared accesses count entries across the lanes of a bank, so the base grows by that factor:
    // base 8 with 4 lanes per bank becomes 32. Private accesses use the base as it is.
    const int64_t factor = shared ? stp_desc_.lanes_per_sram_bank_ : 1;
    // The buffer's memory holds its entries from its lowest index on (min_z_ .. max_z_).
    Operand* address =
        InsertScaleAndOffset(inst, index, 1, buffer.base_address_ * factor - buffer.min_z_, 16, false);
    // One bit for each lane of the bank: 4 lanes give 15.
    const int64_t all_lanes = (int64_t{1} << stp_desc_.lanes_per_sram_bank_) - 1;
    if (address->IsScalar()) {
      Instruction* load = CreateInstruction(shared ? OPCODE_lddm : OPCODE_ldp);
      load->set_modifiers(inst->modifiers());
      // lddm takes a previous value and a lane mask ahead of the address, whereas ldp takes the
      // address alone; the order of these AddInput calls is the operand order.
      if (shared) load->AddInput(Const(0))->AddInput(MemImm(all_lanes));
      load->AddInput(address);
      return load;
    }
    Instruction* last =
        CreateLaneGroupChain(stp_desc_, inst, shared ? OPCODE_lddm : OPCODE_ldpm, address, std::vector<Operand*>{});
    last->set_modifiers(Plain());
    Instruction* first = ChainStart(last);
    // What the load had to wait for must hold back the chain's first access, not just its last.
    // The last is returned unplaced, and Translate gives it the outputs.
    MoveNonDataInputs(inst, first == last ? last : first);
    return last;
  }
  CHECK(inst->Input(LOAD_INPUT_INDEX)->IsScalar()) << "Divergent input not supported for buffers in LBP "
                                                   << inst->ToString();
  IoOperands operands = SheetOperands(inst, buffer, index);
  operands.output_count = 1;
  operands.output_register_type = OPERAND_REGISTER_Spill;
  auto [ldsheet, stall] = CreateIOInstructionWithStall(inst, OPCODE_ldsheet, inst->modifiers(), operands);
  ldsheet->AddModifier(INSTRUCTION_MODIFIER_phys);
  // The buffer is marked like the instruction, so the loads and stores that use sheets leave the
  // same modifier on it.
  buffer.modifiers_.Set(INSTRUCTION_MODIFIER_phys);
  buffer.modifiers_.Update();
  Instruction* mmov = CreateInstruction(OPCODE_mmov);
  mmov->set_modifiers(inst->modifiers());
  // The sheet arrives in a spill register; the mmov returned here brings it into the load's own
  // output.
  mmov->AddInput(stall->Output(0));
  return mmov;
}

// Shared by the sheet load and store so that both address an entry alike. On a 16 by 16 array the
// factor is 256 / 4 = 64, so index 3 starts at x = 192, with an extent of 16 by 16.
IoOperands LowerTableLookup::SheetOperands(Instruction* inst, const InputOutputBuffer& buffer, Operand* index) {
  IoOperands operands;
  operands.operands[0] = program_->GetSymbolOperand(buffer.name_);
  // A table entry is a sheet of the line buffer: x = index * (lanes / 4).
  operands.operands[1] = EmitBefore(
      inst, OPCODE_mul, {index, Const(int64_t{stp_desc_.simd_width_} * stp_desc_.simd_height_ / 4)}, S16());
  operands.operands[2] = Const(0);
  operands.operands[10] = Const(stp_desc_.simd_width_);
  operands.operands[11] = Const(stp_desc_.simd_height_);
  return operands;
}

// Mirrors LowerLoad: one masked store for a scalar address, one store per lane of the bank for a
// divergent one, and a sheet transfer for a buffer outside core memory.
Instruction* LowerTableLookup::LowerStore(Instruction* inst, InputOutputBuffer& buffer) {
  Operand* index = inst->Input(1);
  Operand* value = inst->Input(2);
  if (InRam(buffer)) {
    Operand* address = InsertScaleAndOffset(inst, index, 1, buffer.base_address_ - buffer.min_z_, 16, false);
    if (address->IsScalar()) {
      Instruction* store = CreateInstruction(OPCODE_stpm);
      store->set_modifiers(inst->modifiers());
      store->AddInput(Const((int64_t{1} << stp_desc_.lanes_per_sram_bank_) - 1))->AddInput(address)->AddInput(value);
      return store;
    }
    Instruction* first = nullptr;
    Instruction* last = nullptr;
    for (int64_t i = 0; i < stp_desc_.lanes_per_sram_bank_; ++i) {
      Instruction* store = CreateInstruction(OPCODE_stpm);
      store->set_modifiers(Plain());
      // Store i writes for lane i of the bank only: with 4 lanes the masks are 1, 2, 4 and 8.
      store->AddInput(Const(int64_t{1} << i))->AddInput(address)->AddInput(value);
      // The last store stays unplaced, as it is the one returned for Translate to place.
      if (i + 1 < stp_desc_.lanes_per_sram_bank_) InsertBefore(inst, store);
      if (first == nullptr) first = store;
      last = store;
    }
    // With a single store, Translate copies these inputs to the replacement, so they need moving
    // only when the first store is a different one.
    if (first != last) MoveNonDataInputs(inst, first);
    return last;
  }
  IoOperands operands = SheetOperands(inst, buffer, index);
  // The transfer reads its data from a spill register, so the value is copied into one first.
  operands.extra_operands = {EmitBefore(inst, OPCODE_mmov, {value}, inst->modifiers(), CreateSpillOperand(-1))};
  // Made before the store, then moved after it.
  auto [stsheet, stall] = CreateIOInstructionWithStall(inst, OPCODE_stsheet, inst->modifiers(), operands);
  stsheet->AddModifier(INSTRUCTION_MODIFIER_phys);
  buffer.modifiers_.Set(INSTRUCTION_MODIFIER_phys);
  buffer.modifiers_.Update();
  // Both moves target the spot right after inst, so the stall goes first and ends up behind the
  // stsheet: inst, stsheet, stall.
  program_->MoveAfter(inst, stall);
  program_->MoveAfter(inst, stsheet);
  // The transfer waits for what the store waited for, and whatever waited for the store now waits
  // for the stall, that is, for the end of the transfer.
  MoveNonDataInputs(inst, stsheet);
  MoveNonDataOutputs(inst, stall);
  return nullptr;
}

// Lets the lanes of a bank take turns at load, add and store, since several may add to the same
// address. If lanes 0 and 1 both add 5 to an entry holding 10, lane 0 stores 15, then lane 1 loads
// 15 and stores 20.
Instruction* LowerTableLookup::LowerDivergedAdd(Instruction* inst, const InputOutputBuffer& buffer) {
  const InstructionModifiers modifiers = inst->modifiers();
  const int add_opcode = inst->Opcode() == OPCODE_daadd ? OPCODE_add : OPCODE_addfp;
  Operand* address = InsertScaleAndOffset(inst, inst->Input(1), 1,
                                          buffer.base_address_ * stp_desc_.lanes_per_sram_bank_, 16, false);
  Operand* value = inst->Input(2);
  // One register for every load of the chain.
  Operand* first_temp = CreateTempOperand(-1);
  const int64_t temp = first_temp->Index();
  Operand* previous = Const(0);
  Instruction* previous_store = nullptr;
  Instruction* first_load = nullptr;
  Instruction* last_add = nullptr;
  for (int64_t i = 0; i < stp_desc_.lanes_per_sram_bank_; ++i) {
    const bool last = i + 1 == stp_desc_.lanes_per_sram_bank_;
    Instruction* lddm = CreateInstruction(OPCODE_lddm);
    lddm->set_modifiers(modifiers);
    lddm->AddInput(previous)->AddInput(MemImm(int64_t{1} << i))->AddInput(address);
    // Reusing one register index and passing the previous load as input 0 gathers the loaded
    // values of successive turns in a single register.
    lddm->AddOutput(i == 0 ? first_temp : CreateTempOperand(temp));
    InsertBefore(inst, lddm);
    // Keeps lane i + 1 from loading before lane i has stored; without it an update to a shared
    // address could be lost.
    if (previous_store != nullptr) InsertDependencyAtSameLevel(OPERAND_DEPENDENCY_LocalMemory, previous_store, lddm);
    if (first_load == nullptr) first_load = lddm;
    Instruction* add = CreateInstruction(add_opcode);
    add->set_modifiers(modifiers);
    add->AddInput(lddm->Output(0))->AddInput(value);
    if (last) {
      // By the last turn the gathered register covers the whole bank, so the last add yields the
      // sum for each lane and can write the instruction's own output.
      MoveOutput(inst, 0, add, -1);
      last_add = add;
    } else {
      add->AddOutput(CreateTempOperand(-1));
    }
    InsertBefore(inst, add);
    Instruction* stdm = CreateInstruction(OPCODE_stdm);
    stdm->set_modifiers(modifiers);
    stdm->AddInput(MemImm(int64_t{1} << i))->AddInput(address)->AddInput(add->Output(0));
    InsertBefore(inst, stdm);
    previous = lddm->Output(0);
    previous_store = stdm;
  }
  (void)last_add;
  // The sequence as a whole takes over the ordering: the first load waits for earlier accesses,
  // and later ones wait for the last store.
  MoveNonDataInputs(inst, first_load);
  MoveNonDataOutputs(inst, previous_store);
  return nullptr;
}

// Emits a complete chained load at `position` and returns its register, unlike the chains in
// LowerLoad, whose last link is left for Translate to place.
Operand* LowerTableLookup::LaneGroupLoad(Instruction* position, Operand* address,
                                         const InstructionModifiers& modifiers) {
  // The chain's values differ by lane whatever the address: it runs in vector registers.
  if (!address->IsRegister() || address->IsScalar()) {
    address = EmitBefore(position, OPCODE_mov, {address}, U16(), CreateTempOperand(-1));
  }
  Instruction* last = CreateLaneGroupChain(stp_desc_, position, OPCODE_lddm, address, std::vector<Operand*>{});
  last->set_modifiers(modifiers);
  last->AddOutput(CreateTempOperand(-1));
  PlaceBefore(position, last);
  return last->Output(0);
}

// A table with g partition bits is spread over 2^g groups of lanes: the low g index bits name the
// partition and index >> g the entry within it. With g = 0 a lane finds the entry in its own bank;
// otherwise a partition tree fetches it from the right group.
Instruction* LowerTableLookup::LowerLut(Instruction* inst, const InputOutputBuffer& buffer) {
  if (inst->GetNumDataOutputs() > 1) return LowerMultiOutputLut(inst, buffer);
  const InstructionModifiers modifiers = inst->modifiers();
  const int g = buffer.partition_parameters_.partition_bits_;
  Operand* index = inst->Input(1);
  const int64_t base = buffer.base_address_ * stp_desc_.lanes_per_sram_bank_;
  Operand* result = nullptr;
  if (g == 0) {
    result = LaneGroupLoad(inst, InsertScaleAndOffset(inst, index, 1, base, 16, false), modifiers);
  } else {
    // Brings the low g bits to the top of the 16 bit word, so 16 bit wraparound drops the higher
    // index bits.
    Operand* shifted_index = EmitBefore(inst, OPCODE_shl, {index, Const(16 - g)}, U16());
    Operand* status = EmitBefore(inst, OPCODE_rdstat, {CreateConstantOperand(OPERAND_CONSTANT_SourceEncoded, 2)}, U16(),
                                 CreateTempOperand(-1));
    Operand* row_bits = EmitBefore(inst, OPCODE_and, {status, Const(14)}, U16());
    // The key is the distance, modulo 2^g, from the lane's own partition to the wanted one, in its
    // top g bits. With g = 2, index 7 gives 0xC000; row_bits 2, meaning partition 1, gives 0x4000;
    // the key is 0x8000, a distance of 2.
    Operand* key = EmitBefore(inst, OPCODE_sub,
                              {shifted_index, EmitBefore(inst, OPCODE_shl, {row_bits, Const(15 - g)}, U16())}, U16());
    // With 16 partitions the top bit selects a step in x, not y, so it comes from an xor, and the
    // borrow of the subtraction must not reach it. Index 0 with status 2 gives 0xF000 from the
    // subtraction; replacing the top bit by the xor's 0 leaves 0x7000, seven partitions in y.
    if (g == 4) {
      Operand* mixed = EmitBefore(inst, OPCODE_xor,
                                  {EmitBefore(inst, OPCODE_shl, {index, Const(12)}, U16()),
                                   EmitBefore(inst, OPCODE_shl, {status, Const(5)}, U16())},
                                  U16());
      Operand* top = EmitBefore(inst, OPCODE_and, {Const(0x8000), mixed}, U16());
      key = EmitBefore(inst, OPCODE_or, {top, EmitBefore(inst, OPCODE_and, {key, Const(0x7FFF)}, U16())}, U16());
    }
    Operand* address = EmitBefore(
        inst, OPCODE_add, {EmitBefore(inst, OPCODE_shr, {index, Const(g)}, U16()), Const(base)}, U16());
    result = PartitionTree(inst, g, key, address, modifiers);
  }
  // The tree's root (or the leaf) writes the lookup's own output.
  Instruction* root = result->producer();
  // Puts the lookup's output in place of the temporary result, so no extra copy is needed.
  MoveOutput(inst, 0, root, root->GetOutputIndex(result));
  return nullptr;
}

// Each level uses the key's top bit to choose between staying and going kLevelOffsets[level] lanes
// away, then passes the next bit down. Both sides are evaluated, so a tree of level g contains 2^g
// chained loads. For g = 2, key 0x8000 takes the 4 lane step at level 2 and none at level 1, which
// makes two partitions of 2 lanes.
Operand* LowerTableLookup::PartitionTree(Instruction* position, int level, Operand* key, Operand* address,
                                         const InstructionModifiers& modifiers) {
  if (level == 0) return LaneGroupLoad(position, address, modifiers);
  const int64_t x = kLevelOffsets[level][0];
  const int64_t y = kLevelOffsets[level][1];
  // A leaf ignores its key, so level 1 has none to prepare.
  Operand* next_key = level > 1 ? EmitBefore(position, OPCODE_shl, {key, Const(1)}, U16()) : nullptr;
  Operand* left = PartitionTree(position, level - 1, next_key, address, modifiers);
  // The far subtree runs on other lanes on behalf of the asking ones, so it needs their key and
  // address moved by the same offset.
  Operand* moved_key =
      level > 1 ? EmitBefore(position, OPCODE_shift, {next_key, Const(-x), Const(-y)}, U16(), CreateTempOperand(-1))
                : nullptr;
  Operand* moved_address =
      EmitBefore(position, OPCODE_shift, {address, Const(-x), Const(-y)}, U16(), CreateTempOperand(-1));
  Operand* far = PartitionTree(position, level - 1, moved_key, moved_address, modifiers);
  // The opposite shift brings the loaded value back to the lane that asked for it.
  Operand* right = EmitBefore(position, OPCODE_shift, {far, Const(x), Const(y)}, modifiers, CreateTempOperand(-1));
  // True when the key's top bit is clear. The comparison has to be unsigned, since 0x8000 is
  // negative as a signed 16 bit value.
  Operand* low = EmitBefore(position, OPCODE_slt, {key, Const(0x8000)}, U16());
  return EmitBefore(position, OPCODE_sel, {low, left, right}, modifiers, CreateTempOperand(-1));
}

// Reads one entry from each partition for a group made by MergeLookups. The group's index is a
// multiple of the partition count, so its entries share one address, index >> g, and differ only
// in the partition that holds them.
Instruction* LowerTableLookup::LowerMultiOutputLut(Instruction* inst, const InputOutputBuffer& buffer) {
  const int g = buffer.partition_parameters_.partition_bits_;
  const int64_t num_partitions = int64_t{1} << g;
  CHECK(num_partitions <= 8) << "Only up to 8 partitions supported.";
  const InstructionModifiers modifiers = inst->modifiers();
  Operand* index = inst->Input(1);
  Operand* address = EmitBefore(
      inst, OPCODE_add,
      {EmitBefore(inst, OPCODE_shr, {index, Const(g)}, U16()),
       Const(buffer.base_address_ * stp_desc_.lanes_per_sram_bank_)},
      U16());
  Operand* status = EmitBefore(inst, OPCODE_rdstat, {CreateConstantOperand(OPERAND_CONSTANT_SourceEncoded, 1)}, U16(),
                               CreateTempOperand(-1));
  Operand* row = EmitBefore(
      inst, OPCODE_add,
      {EmitBefore(inst, OPCODE_shr, {status, Const(base::floor_log2(stp_desc_.lane_group_height_))}, U16()),
       Const(0)},
      U16());
  OperandGroup group;
  for (int64_t j = 0; j < num_partitions; ++j) group.Add(CreateTempOperand(-1));
  group.register_type_ = OPERAND_REGISTER_Temp;
  for (int64_t j = 0; j < num_partitions; ++j) {
    // Round j reads from the lanes j partitions away and shifts the result back by the same
    // distance.
    Operand* a_j = EmitBefore(inst, OPCODE_shift, {address, Const(0), Const(-j * stp_desc_.lane_group_height_)},
                              U16(), CreateTempOperand(-1));
    Operand* loaded = LaneGroupLoad(inst, a_j, modifiers);
    Operand* v_j = EmitBefore(inst, OPCODE_shift, {loaded, Const(0), Const(j * stp_desc_.lane_group_height_)},
                              modifiers, CreateTempOperand(-1));
    // The value from j partitions away belongs to element (row + j) modulo the partition count:
    // with 4 partitions, row 3 and j = 2 it is element 1. This differs by lane, so the element is
    // chosen at run time.
    Operand* p_j = EmitBefore(
        inst, OPCODE_and, {EmitBefore(inst, OPCODE_add, {row, Const(j)}, U16()), Const(num_partitions - 1)}, U16());
    group.StoreInPlace(inst, modifiers, p_j, v_j);
  }
  // Each used output becomes a copy of its element, made before its first reader.
  int k = 0;
  std::vector<std::pair<Operand*, Operand*>> replacements;
  for (Operand* output : inst->Outputs()) {
    // Unused slots hold a null constant and still advance k, whereas dependency outputs do not;
    // that keeps k equal to the offset from the group's index.
    if (!output->IsData() && output->ConstantType() != OPERAND_CONSTANT_Null) continue;
    if (output->ConstantType() != OPERAND_CONSTANT_Null) replacements.push_back({output, group.operands_[k]});
    ++k;
  }
  for (auto& [output, element] : replacements) {
    Instruction* reader = GetFirstConsumerThroughBlocks(output);
    Instruction* position = reader != nullptr ? reader : inst;
    Operand* copy = EmitBefore(position, OPCODE_mmov, {element}, modifiers, CreateTempOperand(-1));
    ReplaceOperand(output, copy);
  }
  return nullptr;
}

// Joins lookups into the same table whose indices share a base and lie within one aligned run of
// 2^g entries. With g = 2, lookups at b, b + 1 and b + 3, b being a multiple of 4, become one lut
// with slots 0, 1 and 3 used. Only the latest group head is remembered, and the head must come
// before the others.
void LowerTableLookup::MergeLookups() {
  // IsAligned below relies on what this pass finds out about the index operands.
  AlignmentInference(program_).InferAlignments();
  Instruction* group = nullptr;
  OperandWithOffset group_at;
  for (Instruction* inst = program_->front(); inst != nullptr;) {
    Instruction* next = program_->Next(inst);
    if (inst->Opcode() != OPCODE_lut) {
      inst = next;
      continue;
    }
    const InputOutputBuffer& buffer = program_->GetIOBuffer(inst->ReadConstantInput(0));
    const int g = buffer.partition_parameters_.partition_bits_;
    // A table with one partition offers a single entry per access, so there is nothing to join.
    if (g == 0) {
      inst = next;
      continue;
    }
    const int64_t partitions = int64_t{1} << g;
    const OperandWithOffset at = GetOperandWithOffset(inst->Input(1));
    if (group != nullptr && AreOperandsEqual(program_, group->Input(0), inst->Input(0)) && group_at.base == at.base &&
        at.offset - group_at.offset >= 0 && at.offset - group_at.offset < partitions) {
      const int slot = static_cast<int>(at.offset - group_at.offset);
      SwapOutputs(group, slot, inst, 0);
      RemoveInstructionAndRelease(inst);
    } else if (at.IsAligned(partitions)) {
      for (int64_t i = 1; i < partitions; ++i) inst->AddOutput(CreateConstantOperand(OPERAND_CONSTANT_Null, 0));
      group = inst;
      group_at = at;
    }
    inst = next;
  }
}

// Redirects the existing loads first and adds the copying code afterwards; in the other order, the
// loads that fill the copies would be redirected to the copies as well.
void LowerTableLookup::ShiftBlockConstants() {
  for (Instruction* inst = program_->front(); inst != nullptr; inst = program_->Next(inst)) {
    if (inst->Opcode() != OPCODE_load) continue;
    const InputOutputBuffer& buffer = program_->GetIOBuffer(inst->ReadConstantInput(0));
    // A read of a shifted copy (only this step makes them) means the step ran before.
    const std::string suffix = representation::kShiftedBlockConstantsSuffix;
    // The suffix alone is not proof of a copy: a buffer with the unsuffixed name must exist too.
    const bool shifted_copy =
        base::ends_with(buffer.name_, suffix) && program_->HasIOBufferWithName(buffer.name_.substr(
                                                      0, buffer.name_.size() - suffix.size()));
    if (buffer.type_ != IO_BLOCK_CONSTANTS && !shifted_copy) continue;
    CHECK(!base::ends_with(buffer.name_, representation::kShiftedBlockConstantsSuffix));
    InputOutputBuffer* shifted_buffer = program_->GetShiftedBuffer(buffer);
    CHECK(shifted_buffer != nullptr);
    ReplaceInput(inst, 0, program_->GetSymbolOperand(shifted_buffer->name_));
  }
  // Taken before anything is added, so the copying code goes in front of the program's original
  // first instruction, in the order it is emitted.
  Instruction* first = program_->front();
  Instruction* traversal_y = FindTraversalLoop(program_, 1);
  std::vector<std::string> names;
  for (const InputOutputBuffer& buffer : program_->io_buffers()) {
    if (buffer.type_ == IO_BLOCK_CONSTANTS && !base::ends_with(buffer.name_, representation::kShiftedBlockConstantsSuffix)) {
      names.push_back(buffer.name_);
    }
  }
  for (const std::string& name : names) {
    // Names are collected beforehand and the buffer is copied here, so this loop holds no
    // reference into the program's buffer list while it asks for shifted buffers.
    const InputOutputBuffer buffer = *program_->GetIOBufferWithName(name);
    InputOutputBuffer* shifted_buffer = program_->GetShiftedBuffer(buffer);
    CHECK(shifted_buffer != nullptr);
    const std::string shifted_name = shifted_buffer->name_;
    Operand* start_x = program_->GetSymbolOperand(MakeRangeSymbolName(program_->name(), kRangeStart, 0));
    Operand* start_y = program_->GetSymbolOperand(MakeRangeSymbolName(program_->name(), kRangeStart, 1));
    // The mask gives the start's remainder only for an array width that is a power of two: start
    // 19 on a width of 16 shifts by 3. The same holds for the height.
    Operand* sx = EmitBefore(first, OPCODE_and, {start_x, Const(stp_desc_.simd_width_ - 1)}, S16());
    Operand* sy = EmitBefore(first, OPCODE_and, {start_y, Const(stp_desc_.simd_height_ - 1)}, S16());
    const base::Range planes = buffer.GetPlaneRange();
    // The plane range includes its last value.
    for (int64_t i = planes.first; i <= planes.last; ++i) {
      Operand* loaded =
          EmitBefore(first, OPCODE_load, {program_->GetSymbolOperand(name), Const(i)}, buffer.modifiers_,
                     CreateTempOperand(-1));
      Operand* moved = EmitBefore(first, OPCODE_shift, {loaded, sx, sy}, buffer.modifiers_, CreateTempOperand(-1));
      Instruction* store = EmitSinkBefore(
          first, OPCODE_store, {program_->GetSymbolOperand(shifted_name), Const(i), moved}, buffer.modifiers_);
      if (traversal_y != nullptr) {
        // Input 1 is the loop's start value. Making its producer wait for each store completes the
        // copies before the y traversal, and the loads inside it, can begin.
        Instruction* producer = traversal_y->Input(1)->producer();
        if (producer != nullptr) InsertGenericDependency(store, producer);
      }
    }
  }
}

}  // namespace translation
