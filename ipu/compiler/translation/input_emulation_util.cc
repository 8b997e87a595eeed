/*
 * Small steps for rewrites that replace one instruction: finding its data result, insisting on a
 * scalar operand, and dropping the instruction together with operands that nothing else uses.
 */
#include "ipu/compiler/translation/input_emulation_util.h"

#include <set>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

// Outputs that are not data are skipped, so the index need not be 0.
int DataOutputIndex(const Instruction* inst) {
  for (size_t i = 0; i < inst->Outputs().size(); ++i) {
    if (inst->Output(static_cast<int>(i))->IsData()) return static_cast<int>(i);
  }
  LOG(FATAL) << "Check failed: data output " << inst->ToString();
  return -1;
}

Operand* RequireScalar(Operand* operand) {
  CHECK(operand->IsScalar()) << operand->ToString();
  return operand;
}

void RemoveRewritten(Program* program, Instruction* inst) {
  // The operands and the pinned state are taken before the removal, because afterwards the
  // instruction may no longer list what has to be released.
  std::vector<Operand*> operands = inst->Inputs();
  operands.insert(operands.end(), inst->Outputs().begin(), inst->Outputs().end());
  const bool kept = inst->IsPinned();
  RemoveInstruction(inst);
  if (kept) return;  // the pinned instruction still lists them
  // An operand may stand in several slots: release each once.
  const std::set<Operand*> distinct(operands.begin(), operands.end());
  for (Operand* operand : distinct) {
    if (operand->IsUnused()) operand->DeleteIfUnused(program);
  }
}

}  // namespace translation
