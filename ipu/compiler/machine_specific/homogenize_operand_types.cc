/*
 * Rewrites a program in place so that predicates and 0/1 data meet only where an instruction reads
 * that kind, bridging mismatches with sne(x, 0) one way and sel(p, 1, 0) the other. Translate
 * makes two walks over the instruction list. The first settles what kind each result has, turning
 * comparison results and logic into predicate form; the second relies on those kinds to repair the
 * operands of selects, vector predicate logic and arithmetic. Helper instructions go directly
 * beside the instruction they serve, so program order keeps each value defined before its use.
 */
#include "ipu/compiler/machine_specific/homogenize_operand_types.h"

#include <utility>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

Operand* Const(int64_t value) { return CreateConstantOperand(OPERAND_CONSTANT_Constant, value); }

// sne(x, 0) into `predicate`, placed before `position`; returns the predicate.
Operand* ToPredicate(Instruction* position, Operand* x, Operand* predicate,
                     const InstructionModifiers* modifiers = nullptr) {
  Instruction* sne = CreateInstruction(position, OPCODE_sne);
  if (modifiers != nullptr) sne->set_modifiers(*modifiers);
  sne->AddInput(x);
  sne->AddInput(Const(0));
  sne->AddOutput(predicate);
  position->program()->InsertBefore(position, sne);
  return predicate;
}

// sel(p, 1, 0) into `data`, placed before `position`; returns the data register.
Operand* ToData(Instruction* position, Operand* p, Operand* data, const InstructionModifiers* modifiers = nullptr) {
  Instruction* sel = CreateInstruction(position, OPCODE_sel);
  if (modifiers != nullptr) sel->set_modifiers(*modifiers);
  sel->AddInput(p);
  sel->AddInput(Const(1));
  sel->AddInput(Const(0));
  sel->AddOutput(data);
  position->program()->InsertBefore(position, sel);
  return data;
}

// A scalar predicate register or a scalar predicate constant. Every constant reports itself
// scalar; the vector predicate constant is what a vector instruction reads.
bool IsScalarPredicate(const Operand* x) {
  if (!x->IsPredicate()) return false;
  if (x->IsConstant()) return x->ConstantType() == OPERAND_CONSTANT_ScalarPredicateConstant;
  return x->IsScalar();
}

// Whether input `index` of `inst` is read as a predicate: the choice of a select or saturation,
// both choices of a dsel, every input of the predicate logic.
bool ReadsPredicateAt(const Instruction* inst, int index) {
  switch (inst->Opcode()) {
    case OPCODE_sel:
    case OPCODE_satu:
      return index == 0;
    case OPCODE_dsel:
      return index <= 1;
    case OPCODE_pand:
    case OPCODE_por:
    case OPCODE_pnot:
      return true;
    default:
      return false;
  }
}

}  // namespace

HomogenizeOperandTypes::HomogenizeOperandTypes(Program* program) : BaseTranslation(program) {}

HomogenizeOperandTypes::~HomogenizeOperandTypes() = default;

// The walks cannot be merged or swapped: the first can change the kind of a register that
// instructions elsewhere read, and the second decides from the kinds it finds. In both, the
// iterator moves on before the instruction is converted, because ConvertLogic may replace it and
// the helpers are inserted right next to it.
void HomogenizeOperandTypes::Translate() {
  const Instruction::InstructionList& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    ++it;
    const int opcode = inst->Opcode();
    if (!inst->Outputs().empty() && (inst->Meta() & META_PREDICATE_OUTPUT) != 0 && inst->Output(0)->IsRegister() &&
        !inst->Output(0)->IsPredicate()) {
      ConvertDataPredicateResult(inst);
    }
    // Tested after the conversion above, so an instruction whose result has just become a
    // predicate takes this branch too; ConvertLogic leaves it alone unless it is and, or, not or
    // xor.
    if (!inst->Outputs().empty() && inst->Output(0)->IsPredicate()) {
      ConvertLogic(inst);
    } else if ((opcode == OPCODE_mov || opcode == OPCODE_set || opcode == OPCODE_copy) && !inst->Inputs().empty() &&
               inst->Input(0)->IsPredicate()) {
      ConvertMoveInput(inst, 0);
    }
  }
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    ++it;
    const int opcode = inst->Opcode();
    if (opcode == OPCODE_sel) {
      ConvertSelect(inst);
    } else if ((opcode == OPCODE_pand || opcode == OPCODE_por || opcode == OPCODE_pnot) && !inst->IsScalar()) {
      WidenPredicateLogic(inst);
    }
    // A select comes here as well after ConvertSelect, which handles its choice and first value;
    // this call turns predicates among its two values into data.
    if (dynamic_cast<ArithmeticInstruction*>(inst) != nullptr) ConvertArithmeticInputs(inst);
  }
}

// A comparison or predicate logic written into a data register computes into a new predicate; the
// readers that take a predicate read it, the others read its 0/1 value, sel(p, 1, 0) into the old
// register right after the instruction.
void HomogenizeOperandTypes::ConvertDataPredicateResult(Instruction* inst) {
  Operand* predicate = CreatePredicateOrScalarPredicate(inst->Output(0)->IsScalar());
  Operand* data = SwapOutput(inst, 0, predicate);
  std::vector<std::pair<Instruction*, int>> predicate_reads;
  bool data_reads = false;
  // Reads are sorted per input, not per consumer, since one instruction can use the register both
  // ways: in sel(t, t, 0) input 0 takes the predicate and input 1 keeps the data. Rewiring waits
  // until this loop over the consumers has ended.
  for (Instruction* consumer : data->consumers()) {
    for (int i = 0; i < static_cast<int>(consumer->Inputs().size()); ++i) {
      if (consumer->Input(i) != data) continue;
      if (ReadsPredicateAt(consumer, i)) {
        predicate_reads.emplace_back(consumer, i);
      } else {
        data_reads = true;
      }
    }
  }
  if (!data_reads && predicate_reads.empty()) {
    data->DeleteIfUnused(program_);
    return;
  }
  // The sel writes the old register, so data readers need no change, and it copies the modifiers
  // of the instruction whose result it stands for.
  if (data_reads) {
    Instruction* sel = CreateInstruction(inst, OPCODE_sel);
    sel->set_modifiers(inst->modifiers());
    sel->AddInput(predicate);
    sel->AddInput(Const(1));
    sel->AddInput(Const(0));
    sel->AddOutput(data);
    program_->InsertAfter(inst, sel);
  }
  for (const auto& [consumer, index] : predicate_reads) {
    // The input is compared again because a consumer listed twice would have its reads recorded
    // twice; the second entry then finds the predicate already in place.
    if (consumer->Input(index) == data) ReplaceInput(consumer, index, predicate);
  }
}

// Builds the predicate counterpart of and, or or not and puts it in place of the instruction. For
// example, and p1 <- t2, p3 becomes sne p4 <- t2, 0 followed by pand p1 <- p4, p3. An xor with a
// predicate result stops the compiler; other opcodes pass through untouched.
void HomogenizeOperandTypes::ConvertLogic(Instruction* inst) {
  int opcode = OPCODE_NONE;
  switch (inst->Opcode()) {
    case OPCODE_and:
      opcode = OPCODE_pand;
      break;
    case OPCODE_or:
      opcode = OPCODE_por;
      break;
    case OPCODE_not:
      opcode = OPCODE_pnot;
      break;
    case OPCODE_xor:
      LOG(FATAL) << "Unimplemented code " << inst->ToString();
      return;
    default:
      return;
  }
  Instruction* logic = CreateInstruction(inst, opcode);
  const bool scalar = inst->Output(0)->IsScalar();
  for (Operand* input : std::vector<Operand*>(inst->Inputs())) {
    // Only data registers are converted; constants and predicates are handed over as they are. The
    // new predicate is scalar or vector to match the result, not the input.
    if (input->IsRegister() && !input->IsPredicate()) {
      input = ToPredicate(inst, input, CreatePredicateOrScalarPredicate(scalar));
    }
    logic->AddInput(input);
  }
  ReplaceInstruction(inst, logic, true);
}

// Feeds the move from a 0/1 register written just before it. That register is scalar when the
// predicate is, whatever the width of the move's own result.
void HomogenizeOperandTypes::ConvertMoveInput(Instruction* inst, int input_index) {
  Operand* p = inst->Input(input_index);
  CHECK(inst->Input(input_index)->IsPredicate());
  ReplaceInput(inst, input_index, ToData(inst, p, CreateTempOrScalarTemp(p->IsScalar())));
}

// Works in order: first the choice becomes a predicate, then, for a vector select only, a scalar
// choice is widened and a scalar register in input 1 is copied to a vector one. A scalar select is
// finished after the first step.
void HomogenizeOperandTypes::ConvertSelect(Instruction* inst) {
  if (!inst->Input(0)->IsPredicate()) {
    ReplaceInput(inst, 0, ToPredicate(inst, inst->Input(0), CreatePredicateOrScalarPredicate(inst->IsScalar())));
  }
  if (inst->IsScalar()) return;
  if (IsScalarPredicate(inst->Input(0))) ReplaceInput(inst, 0, ScalarPredicateToPredicate(inst, inst->Input(0)));
  Operand* pred = inst->Input(0);
  CHECK(!inst->IsScalar()) << "ConvertSelectInput expects a non-Scalar selInstruction!";
  // Guards the widening above: a choice that is still scalar here aborts compilation.
  if (IsScalarPredicate(pred)) {
    LOG(FATAL) << "Check failed: !pred->IsScalar() ConvertSelectInput expects a non-Scalar predicate!";
  }
  Operand* input = inst->Input(1);
  // Constants report themselves scalar too, so they are excluded by name and stay immediate
  // operands instead of costing a mov.
  if (input->IsScalar() && !input->IsConstant()) {
    Instruction* mov = CreateInstruction(inst, OPCODE_mov);
    mov->set_modifiers(inst->modifiers());
    mov->AddInput(input);
    mov->AddOutput(CreateTempOperand(-1));
    program_->InsertBefore(inst, mov);
    ReplaceInput(inst, 1, mov->Output(0));
  }
}

void HomogenizeOperandTypes::WidenPredicateLogic(Instruction* inst) {
  for (int i = 0; i < static_cast<int>(inst->Inputs().size()); ++i) {
    if (IsScalarPredicate(inst->Input(i))) ReplaceInput(inst, i, ScalarPredicateToPredicate(inst, inst->Input(i)));
  }
}

// Replaces predicates read as numbers by their 0/1 value: add t1 <- p0, 5 becomes sel t2 <- p0, 1,
// 0 and add t1 <- t2, 5, giving 6 where p0 holds and 5 elsewhere. The opcodes listed first are
// skipped; moves with a data result had their input converted in the first walk, and predicate
// logic must keep its predicates.
void HomogenizeOperandTypes::ConvertArithmeticInputs(Instruction* inst) {
  switch (inst->Opcode()) {
    case OPCODE_mov:
    case OPCODE_pand:
    case OPCODE_por:
    case OPCODE_pnot:
    case OPCODE_def:
    case OPCODE_undef:
    case OPCODE_set:
    case OPCODE_copy:
      return;
    default:
      break;
  }
  const bool scalar = inst->IsScalar();
  for (int i = 0; i < static_cast<int>(inst->Inputs().size()); ++i) {
    // The choice inputs of sel and dsel are meant to be predicates, matching ReadsPredicateAt, so
    // only the values after them are converted.
    if (inst->Opcode() == OPCODE_sel && i == 0) continue;
    if (inst->Opcode() == OPCODE_dsel && i <= 1) continue;
    Operand* input = inst->Input(i);
    if (!input->IsData() || !input->IsPredicate()) continue;
    // A scalar predicate gives a scalar 0/1 (a vector select would read a scalar predicate, which
    // the pass removes everywhere else).
    ReplaceInput(inst, i, ToData(inst, input, CreateTempOrScalarTemp(scalar || input->IsScalar()), &inst->modifiers()));
  }
}

}  // namespace translation
