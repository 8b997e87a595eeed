#include "ipu/compiler/translation/resolve_vliw_symbols.h"

#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// Every entry of `list` that holds `from` holds `to` afterwards.
void ReplaceAll(std::vector<Operand*>* list, const Operand* from, Operand* to) {
  for (Operand*& entry : *list) {
    if (entry == from) entry = to;
  }
}

// The members of a bundled slot keep their own view of the slot's inputs.
void ReplaceInMembers(Instruction* slot, const Operand* from, Operand* to) {
  for (Instruction* member : slot->Slots()) {
    ReplaceAll(&member->input_operands_, from, to);
    ReplaceInMembers(member, from, to);
  }
}

void ResolveSlot(Program* program, Instruction* word, Instruction* slot) {
  for (size_t i = 0; i < slot->input_operands_.size(); ++i) {
    Operand* input = slot->input_operands_[i];
    if (!input->IsSymbol()) continue;
    CHECK(input->IsConstant()) << "Unresolved symbol " << input;
    const int64_t value = program->LookupSymbol(static_cast<SymbolOperand*>(input)->name());
    Operand* constant = CreateConstantOperand(OPERAND_CONSTANT_Constant, value);
    slot->input_operands_[i] = constant;
    ReplaceInMembers(slot, input, constant);
    // The word consumes what its slots read; move one use of the symbol over to the constant.
    Instruction* consumer = input->consumers_.count(word) != 0 ? word : slot;
    if (consumer == word) {
      for (Operand*& entry : word->input_operands_) {
        if (entry == input) {
          entry = constant;
          break;
        }
      }
    }
    if (input->consumers_.RemoveFirst(consumer)) constant->consumers_.push_back(consumer);
    input->DeleteIfUnused(program);
  }
}

}  // namespace

void ResolveVliwSymbols(Program* program) {
  for (Instruction* inst : program->instructions()) {
    CHECK(inst->Opcode() == OPCODE_VLIW);
    for (Instruction* slot : inst->Slots()) ResolveSlot(program, inst, slot);
  }
}

}  // namespace translation
