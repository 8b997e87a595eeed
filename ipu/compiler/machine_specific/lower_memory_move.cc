/*
 * Gives accesses to a lane's RAM their numeric addresses in two passes. MakePatchable rewrites the
 * vector loads and stores first, so that a placeholder sits in the address itself or in the
 * instruction computing it. Translate later lays out Sheet registers from entry 0 and Spill
 * registers behind the sheet entries, swaps memory pseudo-instructions for hardware ones, and adds
 * the RAM address to the placeholder through PatchAddressInput. The ranges must be set before
 * GetMemoryAddress is used, and the slot-to-word map must follow each replacement. Accesses that
 * share one address instruction must agree on the address.
 */
#include "ipu/compiler/machine_specific/lower_memory_move.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/machine_specific/lowering_util.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/representation/program_properties_helper.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// The value type of register indices in the checks below.
using val_t = int64_t;

bool IsPlaceholder(const Operand* operand) { return operand->Type() == OPERAND_TYPE_PLACEHOLDER; }

// Shift, Sheet or Position registers: values whose address chains run through neighbour reads.
bool IsShiftClassAddress(const Operand* operand) {
  if (operand->IsPosition()) return true;
  // The register type is only asked of registers, so constants and placeholders leave here and end
  // the walk in MakeAddressPatchable.
  if (!operand->IsRegister()) return false;
  return operand->RegisterType() == OPERAND_REGISTER_Shift || operand->RegisterType() == OPERAND_REGISTER_Sheet;
}

// Operand layouts differ: loads with a mask take (previous value, mask, address, stride,
// registers), vstpm takes (mask, address, value, stride) and vldu starts with the address.
int AddressInput(int opcode) {
  switch (opcode) {
    case OPCODE_vlddm:
    case OPCODE_vldpm:
      return 2;
    case OPCODE_vstpm:
      return 1;
    case OPCODE_vldu:
      return 0;
    default:
      break;
  }
  LOG(FATAL) << "Unreachable code " << "No address input for opcode " << opcode;
  return -1;
}

// A replacement of `old_inst`: its context and modifiers, no operands yet.
Instruction* CreateReplacement(const Instruction* old_inst, int opcode) {
  Instruction* inst = CreateInstruction(old_inst, opcode);
  inst->set_modifiers(old_inst->modifiers());
  return inst;
}

// The replacement lists `output` as its own; the word stays its producer of record.
void KeepOutput(Instruction* inst, Operand* output) { inst->output_operands_.push_back(output); }

}  // namespace

// Sheet and spill entries split the private memory between them, so temp_ram_entries_ depends on
// sheet_ram_entries_ being initialized first. The mask has one bit per lane of a bank: 8 lanes
// give (1 << 8) - 1 = 255.
LowerMemoryMove::LowerMemoryMove(Program* program, const StencilProcessorDescription& description,
                                 const TranslatorOptions& options)
    : BaseTranslation(program),
      description_(description),
      options_(options),
      sheet_ram_entries_(GetAvailableSheetEntries(description, *program, options)),
      temp_ram_entries_(description.private_memory_entries_ - sheet_ram_entries_),
      lanes_per_sram_bank_(description.lanes_per_sram_bank_),
      all_lanes_mask_((int64_t{1} << description.lanes_per_sram_bank_) - 1) {}

LowerMemoryMove::~LowerMemoryMove() = default;

// ---------------------------------------------------------------------------------------------
// make_patchable

void LowerMemoryMove::MakePatchable() {
  // Collected up front because MakeAddressPatchable inserts adds and clones into the instruction
  // list being walked here.
  std::vector<Instruction*> accesses;
  for (Instruction* inst : program_->instructions()) {
    const int opcode = inst->Opcode();
    if (opcode == OPCODE_vlddm || opcode == OPCODE_vldpm || opcode == OPCODE_vstpm || opcode == OPCODE_vldu) {
      accesses.push_back(inst);
    }
  }
  // Program order matters: a chained load copies the address operand of the load before it, which
  // must already have its final, patchable form.
  for (Instruction* inst : accesses) MakeAddressPatchable(inst);
}

void LowerMemoryMove::MakeAddressPatchable(Instruction* instruction) {
  const int opcode = instruction->Opcode();
  // 1. A chained vector load shares the address of the load it continues.
  if ((opcode == OPCODE_vlddm || opcode == OPCODE_vldpm) && instruction->Input(0)->producer() != nullptr) {
    // Input 0 is the result being continued, and its producer is taken to be a load with the
    // address at input 2 as well. Sharing the operand avoids a second add for the same address.
    ReplaceInput(instruction, 2, instruction->Input(0)->producer()->Input(2));
    return;
  }
  // 2. Placeholders and constants.
  int a = AddressInput(opcode);
  Operand* op = instruction->Input(a);
  if (IsPlaceholder(op)) return;
  if (op->IsConstant()) {
    // The constant is kept as the placeholder's value and added to the RAM address later: address
    // 1 becomes patch1, which over sheet3 ends as 1 + 3 = 4.
    ReplaceInput(instruction, a, new PatchOperand(ReadConstant(op)));
    return;
  }
  // 3. An address instruction with a constant in its patch input.
  Instruction* address_inst = op->producer();
  CHECK(address_inst);
  const int b = GetPatchInputIndex(address_inst);
  if (b >= 0) {
    Operand* patch = address_inst->Input(b);
    // Changing the constant in place is only right when this access is the sole consumer, because
    // the RAM address added later would otherwise shift the value that other users read. A shared
    // result gets its own add in step 5.
    if (patch->IsConstant() && op->consumers().size() == 1) {
      ReplaceInput(address_inst, b, new PatchOperand(patch->Read(program_->ConstantContext())));
      return;
    }
    // An existing placeholder is reused even when the address has other consumers.
    // PatchAddressInput later stops if two of them need different addresses.
    if (IsPlaceholder(patch)) return;
  }
  // 4. Through neighbour reads and copies, made private to this access.
  Instruction* user = instruction;
  // Climbs from the access towards the source of the address until the operand is no longer of the
  // shift class, so that the add goes in ahead of the neighbour reads and copies. From the second
  // round on the user is a copy or shift, whose source is input 0.
  while (IsShiftClassAddress(user->Input(a))) {
    Operand* current = user->Input(a);
    Instruction* producer = current->producer();
    if (producer == nullptr || !(IsShiftInstruction(producer) || IsCopyInstruction(producer))) {
      LOG(FATAL) << "Check failed: IsShiftInstruction(producer) || IsCopyInstruction(producer) "
                 << "Address operand " << current->ToString() << ", producer "
                 << (producer == nullptr ? std::string("null") : producer->ToString());
    }
    // A value with further consumers is cloned for this access, so that the placeholder added
    // upstream does not change the address the others see.
    if (current->consumers().size() > 1) {
      Instruction* clone = CloneInstruction(producer);
      program_->InsertBefore(user, clone);
      ReplaceInput(user, a, clone->Output(0));
      producer = clone;
    }
    user = producer;
    a = 0;
  }
  // 5. The address plus a placeholder of 0.
  Operand* address = user->Input(a);
  Instruction* add = CreateInstruction(user, OPCODE_add);
  // The add takes the modifiers of the instruction that made the address. An address without a
  // producer offers none, so those of the user serve instead.
  add->set_modifiers(address->producer() != nullptr ? address->producer()->modifiers() : user->modifiers());
  add->AddInput(address);
  add->AddInput(new PatchOperand(0));
  // The sum stays in the same kind of operand as the address: a register keeps its register type,
  // and anything else becomes a temp that is scalar exactly when the address is. With placeholder
  // 0 the value is unchanged until the RAM address is added.
  add->AddOutput(address->IsRegister() ? CreateRegisterOperand(address->RegisterType(), -1)
                                       : CreateTempOrScalarTemp(address->IsScalar()));
  program_->InsertBefore(user, add);
  ReplaceInput(user, a, add->Output(0));
}

// ---------------------------------------------------------------------------------------------
// lower_memory_move

void LowerMemoryMove::InitializeMemoryRanges() {
  // A type that never occurs reads as 0 through operator[], the same as a type whose highest index
  // is 0. Each range therefore covers at least one entry.
  std::map<int, int64_t> largest;
  for (Instruction* inst : program_->instructions()) {
    for (const std::vector<Operand*>* operands : {&inst->Inputs(), &inst->Outputs()}) {
      for (const Operand* operand : *operands) {
        if (!operand->IsRegister()) continue;
        int64_t& value = largest[operand->RegisterType()];
        value = std::max(value, operand->Index());
      }
    }
  }
  const int64_t sheet_high = largest[OPERAND_REGISTER_Sheet];
  {
    const int64_t length = sheet_high + 1;
    CHECK_GE(length, 0);
    const int64_t base = length;
    // The base is the first entry behind the sheets, so equality still fits: sheet7 as the highest
    // needs 8 entries, and 8 sheet entries are enough.
    CHECK_LE(base, sheet_ram_entries_);
  }
  memory_ranges_[OPERAND_REGISTER_Sheet] = {0, sheet_high};
  // Spills start right behind all sheet entries, not behind the highest sheet in use: with 100
  // sheet entries and spill7 the range is [100, 107].
  const int64_t spill_high = sheet_ram_entries_ + largest[OPERAND_REGISTER_Spill];
  {
    const int64_t length = spill_high - sheet_ram_entries_ + 1;
    CHECK_GE(length, 0);
    const int64_t base = sheet_ram_entries_ + length;
    // The right side equals the size of the private memory, so this check stops a program whose
    // spills run past its end.
    CHECK_LE(base, sheet_ram_entries_ + temp_ram_entries_);
  }
  memory_ranges_[OPERAND_REGISTER_Spill] = {sheet_ram_entries_, spill_high};
}

int64_t LowerMemoryMove::GetMemoryAddress(const Operand* operand) const {
  auto found = memory_ranges_.find(operand->RegisterType());
  // Types without a range count from 0, which leaves scalar spills at their own index: sspill9 is
  // at 9, while spill5 behind 100 sheet entries is at 105. Before InitializeMemoryRanges has run
  // this would hold for every type.
  const int64_t low = found == memory_ranges_.end() ? 0 : found->second.first;
  return low + operand->Index();
}

// The placeholder has to sit where it is simply added to the result: the second input of an add,
// the addend of a mad or madnn, or the source of a copy. The answer -1 makes MakeAddressPatchable
// insert an add and makes PatchAddressInput stop.
int LowerMemoryMove::GetPatchInputIndex(const Instruction* address_inst) {
  CHECK(address_inst);
  switch (address_inst->Opcode()) {
    case OPCODE_add:
    case OPCODE_quadrant:
      return 1;
    case OPCODE_mad:
    case OPCODE_madnn:
      return 2;
    default:
      break;
  }
  return IsCopyInstruction(address_inst) ? 0 : -1;
}

// Returns null when nothing produces the operand. Otherwise the result is the first producer that
// is neither copy nor shift, or the last copy or shift of the chain if its own source has no
// producer.
Instruction* LowerMemoryMove::FindAddressInstruction(const Operand* operand) const {
  Instruction* inst = nullptr;
  while (true) {
    Instruction* producer = operand->producer();
    if (producer == nullptr) return inst;
    // Once instructions are packed, the producer of an operand can be a whole word or a bundle, so
    // the single instruction that writes this operand has to be looked up inside it.
    if (producer->Opcode() == OPCODE_VLIW) {
      producer = FindProducingSlotInstruction(operand);
    } else if (producer->Opcode() == OPCODE_BUNDLED || producer->Opcode() == OPCODE_FUSED) {
      producer = FindBundledProducer(producer, operand);
    }
    inst = producer;
    if (inst == nullptr || !(IsCopyInstruction(inst) || IsShiftInstruction(inst))) return inst;
    // A copy whose source has no producer may hold the placeholder itself, as in a mov of patch0,
    // and GetPatchInputIndex then names its input 0.
    if (inst->Input(0)->producer() == nullptr) return inst;
    operand = inst->Input(0);
  }
}

void LowerMemoryMove::ReplacePlaceholder(Instruction* instruction, int index, int64_t value, int constant_type) {
  Operand* placeholder = instruction->Input(index);
  CHECK(placeholder->Type() == OPERAND_TYPE_PLACEHOLDER);
  // The placeholder's own value is an offset that must survive: patch2 with address 824 becomes
  // 826.
  Operand* constant = CreateConstantOperand(constant_type, value + placeholder->Index());
  // An instruction already in a word is changed through that word. A replacement still being built
  // is not in the map yet and takes the plain path.
  auto word = word_of_.find(instruction);
  if (word != word_of_.end()) {
    SetWordSlotInput(word->second, instruction, index, constant);
  } else {
    ReplaceInput(instruction, index, constant);
  }
}

// Handles two cases. A placeholder that is the address input itself becomes an immediate of the
// memory instruction; an address computed at run time has the placeholder filled in further up, so
// add st3, patch0 for spill3 behind 100 sheet entries becomes add st3, 103.
void LowerMemoryMove::PatchAddressInput(Instruction* instruction, int index, int64_t address) {
  if (IsPlaceholder(instruction->Input(index))) {
    ReplacePlaceholder(instruction, index, address, OPERAND_CONSTANT_MemImm);
    return;
  }
  // Every memory instruction patched through one address instruction must want one address.
  auto check_same = [&](const Instruction* address_inst) {
    const int64_t patched = patched_instructions_[address_inst];
    if (address != patched) {
      LOG(FATAL) << "Check failed: address == patched_instructions_[address_inst] (" << address << " vs. " << patched
                 << ") " << (current_ != nullptr ? current_ : instruction)->ToString() << " needs address " << address
                 << " from " << address_inst->ToString() << ", which already holds address " << patched << " for "
                 << patched_by_[address_inst];
    }
  };
  Instruction* address_inst = FindAddressInstruction(instruction->Input(index));
  // This comes before the search below, because a patched instruction no longer has a placeholder
  // for that search to find.
  if (patched_instructions_.count(address_inst) != 0) {
    check_same(address_inst);
    return;
  }
  int patch_input = GetPatchInputIndex(address_inst);
  CHECK_GE(patch_input, 0) << address_inst->ToString();
  // If the patch input is itself computed, the placeholder lies further up. The walk ends at a
  // placeholder, or at the check when an instruction has no patch input.
  while (!IsPlaceholder(address_inst->Input(patch_input))) {
    address_inst = FindAddressInstruction(address_inst->Input(patch_input));
    patch_input = GetPatchInputIndex(address_inst);
    CHECK_GE(patch_input, 0) << address_inst->ToString();
  }
  if (patched_instructions_.count(address_inst) != 0) {
    check_same(address_inst);
    return;
  }
  patched_instructions_[address_inst] = address;
  // Kept as text because the pseudo-instruction is about to be replaced in its word, while a later
  // conflict still has to name it.
  patched_by_[address_inst] = (current_ != nullptr ? current_ : instruction)->ToString();
  ReplacePlaceholder(address_inst, patch_input, address, OPERAND_CONSTANT_Constant);
}

void LowerMemoryMove::RangedAccess(Instruction* old_inst, Instruction* new_inst, int address_input, int stride_input,
                                   int first) {
  new_inst->AddInput(old_inst->Input(address_input));
  // The masked forms already hold the previous value and the mask, so the position of the address
  // varies and is taken after appending.
  const int appended = static_cast<int>(new_inst->Inputs().size()) - 1;
  for (Operand* output : old_inst->Outputs()) KeepOutput(new_inst, output);
  new_inst->set_modifiers(old_inst->modifiers());
  const int64_t stride = ReadConstant(old_inst->Input(stride_input));
  const Operand* base = old_inst->Input(first);
  const int input_virtual_base = first;
  for (int i = first + 1; i < static_cast<int>(old_inst->Inputs().size()); ++i) {
    const Operand* input = old_inst->Input(i);
    // Null slots are skipped but still count as a step: sheet3, null, sheet7 with stride 2 passes
    // because 3 + 2 * 2 = 7.
    if (!input->IsData() || IsNullConstant(input)) continue;
    CHECK(input->RegisterType() == base->RegisterType());
    // Open: a broadcast 16 or more rows below its reads' last row stops here (the group packs past null slots).
    CHECK(input->Index() == (val_t)(base->Index() + (i - input_virtual_base) * stride));
  }
  int64_t address = GetMemoryAddress(base);
  // The address of vlddm counts single lanes rather than entries: spill3 at entry 103 with 8 lanes
  // gives 824. The placeholder's value is added afterwards and is not scaled.
  if (old_inst->Opcode() == OPCODE_vlddm) address *= lanes_per_sram_bank_;
  PatchAddressInput(new_inst, appended, address);
}

Instruction* LowerMemoryMove::LowerVectorLoad(Instruction* vld) {
  const Operand* mask = vld->Input(1);
  // Bits above the lane count are ignored, so any constant mask with all lane bits set selects the
  // unmasked form. That form drops input 0, since no lane is left out of the load.
  const bool all_lanes = mask->IsConstant() && (ReadConstant(mask) & all_lanes_mask_) == all_lanes_mask_;
  const bool paired = vld->Opcode() == OPCODE_vldpm;
  if (!paired) CHECK(OPCODE_vlddm == vld->Opcode());
  Instruction* inst = nullptr;
  if (all_lanes) {
    inst = CreateReplacement(vld, paired ? OPCODE_ldp : OPCODE_ldd);
  } else {
    inst = CreateReplacement(vld, paired ? OPCODE_ldpm : OPCODE_lddm);
    inst->AddInput(vld->Input(0));
    inst->AddInput(CreateConstantOperand(OPERAND_CONSTANT_MemImm, vld->ReadConstantInput(1)));
  }
  RangedAccess(vld, inst, 2, 3, 4);
  return inst;
}

Instruction* LowerMemoryMove::LowerVectorStore(Instruction* vst) {
  const Operand* mask = vst->Input(0);
  const bool all_lanes = mask->IsConstant() && (ReadConstant(mask) & all_lanes_mask_) == all_lanes_mask_;
  Instruction* inst = nullptr;
  if (!all_lanes) {
    inst = CreateReplacement(vst, OPCODE_stpm);
    inst->AddInput(CreateConstantOperand(OPERAND_CONSTANT_MemImm, vst->ReadConstantInput(0)));
  } else {
    inst = CreateReplacement(vst, vst->Input(1)->IsConstant() ? OPCODE_stia : OPCODE_stp);
  }
  inst->AddInput(vst->Input(1));
  const int appended = static_cast<int>(inst->Inputs().size()) - 1;
  inst->AddInput(vst->Input(2));
  const int64_t stride = ReadConstant(vst->Input(3));
  for (size_t i = 1; i < vst->Outputs().size(); ++i) {
    const Operand* output = vst->Output(static_cast<int>(i));
    const Operand* prev = vst->Output(static_cast<int>(i - 1));
    if (!output->IsData()) continue;
    CHECK(output->RegisterType() == prev->RegisterType());
    // Each output is compared with the one before it, so a single wrong step stops the lowering
    // even if later registers fit the stride again. Only the address of output 0 goes into the
    // instruction.
    CHECK(output->Index() == prev->Index() + stride);
  }
  PatchAddressInput(inst, appended, GetMemoryAddress(vst->Output(0)));
  return inst;
}

Instruction* LowerMemoryMove::LowerUnalignedLoad(Instruction* vldu) {
  // The number of data outputs decides the form: one gives ldu, any other number ldw. There is no
  // mask, so the address is the first input of both.
  Instruction* inst = CreateReplacement(vldu, vldu->GetNumDataOutputs() == 1 ? OPCODE_ldu : OPCODE_ldw);
  RangedAccess(vldu, inst, 0, 1, 2);
  return inst;
}

Instruction* LowerMemoryMove::LowerMemoryStore(Instruction* mmov) {
  Operand* source = mmov->Input(0);
  const int64_t address = GetMemoryAddress(mmov->Output(0));
  Instruction* inst = nullptr;
  if (mmov->IsScalar()) {
    inst = CreateReplacement(mmov, OPCODE_stu);
    inst->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, address));
  } else {
    // IsPlainConstant guards the read of the value. A constant 0 is grouped with vector sources
    // and gets stia, while a scalar register gets stp.
    const bool zero = IsPlainConstant(source) && ReadConstant(source) == 0;
    inst = CreateReplacement(mmov, (!source->IsScalar() || zero) ? OPCODE_stia : OPCODE_stp);
    inst->AddInput(CreateConstantOperand(OPERAND_CONSTANT_MemImm, address));
  }
  inst->AddInput(source);
  return inst;
}

Instruction* LowerMemoryMove::LowerMemoryLoad(Instruction* mmov) {
  Instruction* inst = CreateReplacement(mmov, mmov->IsScalar() ? OPCODE_ldu : OPCODE_ldp);
  inst->AddInput(CreateConstantOperand(OPERAND_CONSTANT_MemImm, GetMemoryAddress(mmov->Input(0))));
  KeepOutput(inst, mmov->Output(0));
  return inst;
}

Instruction* LowerMemoryMove::LowerSheetGeneratorWrite(Instruction* mov) {
  Instruction* inst = CreateReplacement(mov, OPCODE_stu);
  // The register index is an offset from the transaction register base, so
  // set_transaction_register_base has to run before Translate: shg21 with base 2048 is written at
  // 2069.
  inst->AddInput(CreateConstantOperand(OPERAND_CONSTANT_MemImm, mov->Output(0)->Index() + transaction_register_base_));
  inst->AddInput(mov->Input(0));
  return inst;
}

void LowerMemoryMove::Translate() {
  CHECK(program_->Type() == PROGRAM_PISA);
  // The ranges are taken from the registers as they stand now, before any pseudo-instruction that
  // names them is replaced.
  InitializeMemoryRanges();
  word_of_.clear();
  for (Instruction* word : program_->instructions()) {
    for (Instruction* slot : word->Slots()) word_of_[slot] = word;
  }
  for (Instruction* word : program_->instructions()) {
    // A copy, because ReplaceWordSlot changes the word's slots during this loop.
    const std::vector<Instruction*> slots = word->Slots();
    for (Instruction* slot : slots) {
      Instruction* replacement = nullptr;
      // Messages name the pseudo-instruction with its registers instead of the half-built
      // replacement.
      current_ = slot;
      const int opcode = slot->Opcode();
      if (opcode == OPCODE_mov && !slot->Outputs().empty() && slot->Output(0)->IsRegister() &&
          slot->Output(0)->RegisterType() == OPERAND_REGISTER_SheetGenerator) {
        replacement = LowerSheetGeneratorWrite(slot);
      } else if (opcode == OPCODE_vlddm || opcode == OPCODE_vldpm) {
        replacement = LowerVectorLoad(slot);
      } else if (opcode == OPCODE_vstpm) {
        replacement = LowerVectorStore(slot);
      } else if (opcode == OPCODE_vldu) {
        replacement = LowerUnalignedLoad(slot);
      } else if (opcode == OPCODE_mmov && IsSramOperand(slot->Output(0))) {
        replacement = LowerMemoryStore(slot);
      } else if (opcode == OPCODE_mmov && IsSramOperand(slot->Input(0))) {
        replacement = LowerMemoryLoad(slot);
      }
      current_ = nullptr;
      if (replacement == nullptr) continue;
      word_of_.erase(slot);
      // Copied before the swap, because the operands must be released after the old slot has left
      // the word.
      const std::vector<Operand*> old_outputs = slot->Outputs();
      ReplaceWordSlot(word, slot, replacement);
      // Stores leave the memory operands they wrote without producer.
      ReleaseOperands(old_outputs, program_);
      // The new slot must be found here too, so that a later patch of one of its inputs goes
      // through the word.
      word_of_[replacement] = word;
    }
  }
  word_of_.clear();
}

}  // namespace translation
