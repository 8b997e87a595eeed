#include "ipu/compiler/translation/sheet_preload.h"

#include <map>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/instruction_cluster.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/operand_with_offset.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

constexpr char kProxyName[] = "z_input_proxy";

// The stall that waits for a sheet access: the first consumer of its interlock.
Instruction* StallOf(const Instruction* access) {
  if (access->Outputs().empty() || access->Output(0)->consumers_.empty()) return nullptr;
  Instruction* stall = access->Output(0)->consumers_.front();
  return stall->Opcode() == OPCODE_stall ? stall : nullptr;
}

int CountDataOutputs(const Instruction* instruction) {
  int count = 0;
  for (const Operand* output : instruction->Outputs()) count += output->IsData() ? 1 : 0;
  return count;
}

// Every output of the stall (each must be data) is read only by mmov and shift instructions.
bool FeedsOnlyMovesAndShifts(const Instruction* stall) {
  for (const Operand* output : stall->Outputs()) {
    CHECK(output->IsData());
    for (const Instruction* consumer : output->consumers_) {
      if (consumer->Opcode() != OPCODE_mmov && consumer->Opcode() != OPCODE_shift) return false;
    }
  }
  return true;
}

InstructionModifiers Signed16() {
  InstructionModifiers modifiers;
  modifiers.Set(INSTRUCTION_MODIFIER_s);
  modifiers.Set(INSTRUCTION_MODIFIER_b16);
  return modifiers;
}

}  // namespace

void SheetPreload::Translate() {
  std::vector<Instruction*> loads;
  for (Instruction* inst : program_->instructions()) {
    if (inst->Opcode() != OPCODE_ldsheet) continue;
    Instruction* loop = inst->block_head();
    if (loop == nullptr || loop->Opcode() != OPCODE_loop || !HasKnownLoopBounds(loop)) continue;
    Instruction* stall = StallOf(inst);
    if (stall == nullptr || !CanPreload(inst)) continue;
    if (!FeedsOnlyMovesAndShifts(stall)) continue;
    loads.push_back(inst);
  }
  for (Instruction* ldsheet : loads) PreloadSheet(ldsheet->block_head(), ldsheet);
  VerifyProgram(program_, false);
}

bool SheetPreload::CanPreload(Instruction* ldsheet) {
  Instruction* loop = ldsheet->block_head();
  Operand* plane = ldsheet->Input(3);
  Instruction* stall = StallOf(ldsheet);
  const auto& table = program_->bounds();
  const auto it = table.find(plane->id());
  if (it == table.end() || stall == nullptr) return false;
  const double range = it->second.Range();
  const double sheets = CountDataOutputs(stall);
  if (range * sheets > static_cast<double>(max_iterations_)) return false;
  if (GetOperandWithOffset(plane).base != loop->Output(1)) return false;
  for (int i = 0; i < static_cast<int>(ldsheet->Inputs().size()); ++i) {
    if (i != 3 && DependsOnInstruction(loop, ldsheet->Input(i))) return false;
  }
  return true;
}

void SheetPreload::PreloadSheet(Instruction* loop, Instruction* ldsheet) {
  CHECK(ldsheet->Opcode() == OPCODE_ldsheet);
  Operand* plane = ldsheet->Input(3);
  const Bounds bounds = program_->bounds().at(plane->id());
  const int64_t min = static_cast<int64_t>(bounds.min_);
  const int64_t max = static_cast<int64_t>(bounds.max_);
  Instruction* stall = StallOf(ldsheet);
  const int sheets = CountDataOutputs(stall);

  // 1-2. The cluster of the stall and its in-loop producers, with the plane as a proxy.
  InstructionCluster cluster(loop->block_head(), program_, loop->block_head());
  Operand* proxy = new SymbolOperand(kProxyName);
  ReplaceInput(ldsheet, 3, proxy);
  cluster.AddWithProducers(loop, stall);

  // 3. One copy per plane before the loop.
  std::vector<Instruction*> copy_stalls;
  std::vector<Instruction*> copy_loads;
  for (int64_t z = min; z <= max; ++z) {
    std::map<Operand*, Operand*> map = {{proxy, CreateConstantOperand(OPERAND_CONSTANT_Constant, z)}};
    SeedPureImports(&map, loop);
    ClusterCloner cloner(cluster, map);
    std::vector<Instruction*> copies = cloner.Clone();
    for (Instruction* copy : copies) {
      program_->InsertBefore(loop, copy);
      if (copy->Opcode() == OPCODE_ldsheet) copy_loads.push_back(copy);
    }
    copy_stalls.push_back(copies.back());
  }

  // 4. Inside the loop each sheet is selected from the plane's copy.
  const InstructionModifiers signed16 = Signed16();
  Instruction* offset = CreateInstructionWithInputs(
      OPCODE_sub, signed16, {plane, CreateConstantOperand(OPERAND_CONSTANT_Constant, min)});
  InsertBefore(ldsheet, offset);
  Instruction* index = CreateInstructionWithInputs(
      OPCODE_mad, signed16,
      {offset->Output(0), CreateConstantOperand(OPERAND_CONSTANT_Constant, sheets),
       CreateConstantOperand(OPERAND_CONSTANT_Constant, 0)});
  InsertBefore(ldsheet, index);
  for (int i = 0; i < static_cast<int>(stall->Outputs().size()); ++i) {
    Operand* output = stall->Output(i);
    CHECK(output->IsData());
    Operand* fresh = CreateRegisterForMemoryOperand(output);
    ReplaceOperand(output, fresh);
    OperandGroup group(sheets);
    for (Instruction* copy : copy_stalls) group.Add(copy->Output(i));
    Instruction* vldpm = group.LoadFromZero(ldsheet, ldsheet->modifiers(), index->Output(0));
    SetOutput(vldpm, 0, fresh);
    InsertBefore(ldsheet, vldpm);
  }

  // 8 (done here, while the load still holds it). The proxy goes: released, it is deleted.
  ReplaceInput(ldsheet, 3, CreateConstantOperand(OPERAND_CONSTANT_Null, 0));

  // 5. The in-loop stall goes with the load it leaves unread.
  RemoveInstructionAndRelease(stall, true);

  // 6. The preloaded sheets are declared together and imported into the loop.
  Instruction* declvec = CreateInstruction(loop, OPCODE_declvec);
  for (Instruction* copy : copy_stalls) {
    for (Operand* output : copy->Outputs()) declvec->AddInput(output);
  }
  program_->InsertBefore(loop, declvec);
  for (Instruction* copy : copy_stalls) {
    for (Operand* output : copy->Outputs()) AddBlockImport(loop, output);
  }

  // 7. The copies wait for what the loop waits for.
  for (Instruction* copy : copy_loads) CopyNonDataInputs(loop, copy, false);
}

}  // namespace translation
