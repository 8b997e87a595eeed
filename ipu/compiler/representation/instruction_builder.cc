/*
 * Makes instructions with their inputs, modifiers and new output registers, and replaces constant
 * instruction trees by their value. The builders get an instruction from the opcode factory
 * through MakeWithInputs, then read its metadata and let AddOutputOperands pick the output kind.
 * Inputs go in before outputs, because InputsAllowShiftOutput is asked of the instruction once its
 * inputs are attached. Folding runs from an operand back to its producer: the inputs fold first,
 * then the producer itself executes and writes a new Constant operand.
 */
#include "ipu/compiler/representation/instruction_builder.h"

#include <set>

#include "base/logging.h"
#include "ipu/compiler/representation/processor.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/translator_util.h"

namespace {

// The register kind of a new output.
int OutputRegisterType(int requested, bool scalar, bool shift_allowed) {
  if (requested == OPERAND_REGISTER_Predicate) {
    return scalar ? OPERAND_REGISTER_ScalarPredicate : OPERAND_REGISTER_Predicate;
  }
  // Scalar wins over shift: a Temp request with both flags set gives ScalarTemp, and shift_allowed
  // counts for vector outputs alone.
  if (requested == OPERAND_REGISTER_Temp) {
    if (scalar) return OPERAND_REGISTER_ScalarTemp;
    return shift_allowed ? OPERAND_REGISTER_Shift : OPERAND_REGISTER_Temp;
  }
  return requested;
}

// Whether the outputs are scalar, from the inputs given.
bool InputsAreScalar(const Operand* in0, const Operand* in1, const Operand* in2, const Operand* in3) {
  if ((in0 != nullptr && !in0->IsScalar()) || (in1 != nullptr && !in1->IsScalar())) return false;
  if (in2 != nullptr) return in2->IsScalar() && (in3 == nullptr || in3->IsScalar());
  if (in3 != nullptr) return in3->IsScalar();
  // With no input given at all the answer is true, so an instruction built without inputs gets
  // scalar outputs.
  return true;
}

// Null inputs leave no gap: with in1 null and in2 given, in2 becomes input 1, so callers can't use
// null to hold a position. With first_required, in0 is passed to AddInput even when it is null.
Instruction* MakeWithInputs(int opcode, const InstructionModifiers& modifiers, Operand* in0, Operand* in1,
                            Operand* in2, Operand* in3, bool first_required) {
  Instruction* inst = translation::CreateInstruction(opcode);
  CHECK(inst != nullptr);
  inst->set_modifiers(modifiers);
  if (first_required || in0 != nullptr) inst->AddInput(in0);
  for (Operand* input : {in1, in2, in3}) {
    if (input != nullptr) inst->AddInput(input);
  }
  return inst;
}

// The register kind of the Create builders.
int CreateRegisterType(int opcode) {
  switch (opcode) {
    case OPCODE_seq:
    case OPCODE_sne:
    case OPCODE_slt:
    case OPCODE_sle:
    case OPCODE_pand:
    case OPCODE_por:
    case OPCODE_pnot:
    case OPCODE_sltw:
    case OPCODE_slew:
      return OPERAND_REGISTER_Predicate;
    default:
      return OPERAND_REGISTER_Temp;
  }
}

Operand* FoldVisiting(const Instruction* context, Operand* op, std::set<const Instruction*>* visited);

}  // namespace


void AddOutputOperands(Instruction* inst, int register_type, bool scalar, bool shift_allowed, bool second) {
  const int type = OutputRegisterType(register_type, scalar, shift_allowed);
  inst->AddOutput(translation::CreateRegisterOperand(type, -1));
  if (second) inst->AddOutput(translation::CreateRegisterOperand(type, -1));
}

Instruction* BuildInstruction(int opcode, const InstructionModifiers& modifiers, Operand* in0, Operand* in1,
                              Operand* in2, Operand* in3) {
  Instruction* inst = MakeWithInputs(opcode, modifiers, in0, in1, in2, in3, false);
  const int32_t meta = inst->Meta();
  // A predicate opcode gets one output here even when it is wide: sltw has a single Predicate,
  // while CreateSltw, which goes through BuildInstructionWithType, has two.
  const bool predicate = (meta & META_PREDICATE_OUTPUT) != 0;
  AddOutputOperands(inst, predicate ? OPERAND_REGISTER_Predicate : OPERAND_REGISTER_Temp,
                    InputsAreScalar(in0, in1, in2, in3), inst->InputsAllowShiftOutput(),
                    (meta & META_WIDE) != 0 && !predicate);
  return inst;
}

Instruction* BuildVectorInstruction(int register_type, int opcode, const InstructionModifiers& modifiers, Operand* in0,
                                    Operand* in1, Operand* in2, Operand* in3) {
  Instruction* inst = MakeWithInputs(opcode, modifiers, in0, in1, in2, in3, false);
  const int32_t meta = inst->Meta();
  AddOutputOperands(inst, register_type, false, false,
                    (meta & META_WIDE) != 0 && (meta & META_PREDICATE_OUTPUT) == 0);
  return inst;
}

Instruction* BuildInstructionWithType(int register_type, int opcode, const InstructionModifiers& modifiers,
                                      Operand* in0, Operand* in1, Operand* in2, Operand* in3) {
  Instruction* inst = MakeWithInputs(opcode, modifiers, in0, in1, in2, in3, true);
  const int32_t meta = inst->Meta();
  bool scalar = InputsAreScalar(in0, in1, in2, in3);
  // A memory access fills a value per lane even from scalar addresses, so load with two scalar
  // inputs gets a Temp. An access opcode marked META_SCALAR, such as ldu, keeps its ScalarTemp.
  if ((meta & META_SCALAR) == 0 && (meta & META_ACCESS) != 0) scalar = false;
  AddOutputOperands(inst, register_type, scalar, inst->InputsAllowShiftOutput(), (meta & META_WIDE) != 0);
  return inst;
}

// The header includes the same .def list with macros that declare these functions, so a change to
// a signature here has to be made there too.
#define IR_BUILDER_GIVEN(Name, mnemonic)                                                                       \
  Instruction* Create##Name(const InstructionModifiers& modifiers, Operand* in0, Operand* in1, Operand* in2, \
                            Operand* in3) {                                                                   \
    return BuildInstructionWithType(CreateRegisterType(OPCODE_##mnemonic), OPCODE_##mnemonic, modifiers, in0, \
                                    in1, in2, in3);                                                           \
  }
#define IR_BUILDER_DEFAULT(Name, mnemonic)                                                       \
  Instruction* Create##Name(Operand* in0, Operand* in1, Operand* in2, Operand* in3) {           \
    return BuildInstructionWithType(CreateRegisterType(OPCODE_##mnemonic), OPCODE_##mnemonic,    \
                                    DefaultModifiers(), in0, in1, in2, in3);                     \
  }
#define IR_BUILDER_BOTH(Name, mnemonic) IR_BUILDER_GIVEN(Name, mnemonic) IR_BUILDER_DEFAULT(Name, mnemonic)
#include "ipu/compiler/representation/instruction_builder.def"
#undef IR_BUILDER_GIVEN
#undef IR_BUILDER_DEFAULT
#undef IR_BUILDER_BOTH

namespace {

Operand* FoldVisiting(const Instruction* context, Operand* op, std::set<const Instruction*>* visited) {
  if (op->IsConstant()) return op;
  Instruction* producer = op->producer();
  // Only free-standing instruction trees are folded.
  if (producer == nullptr || producer->program() != nullptr) return op;
  if (!visited->insert(producer).second) return op;
  if (producer->Outputs().size() != 1) return op;
  // Folded inputs are put into the producer at once. They stay replaced even when another input
  // turns out not to be constant and op itself is returned unfolded.
  for (size_t i = 0; i < producer->Inputs().size(); ++i) {
    Operand* input = producer->Inputs()[i];
    Operand* folded = FoldConstantOperand(context, input);
    if (folded != input) translation::ReplaceInput(producer, static_cast<int>(i), folded);
  }
  for (const Operand* input : producer->Inputs()) {
    if (!input->IsConstant()) return op;
  }
  // The initial 0 is a placeholder that Execute overwrites below.
  auto* constant = static_cast<SimpleOperand*>(translation::CreateConstantOperand(OPERAND_CONSTANT_Constant, 0));
  translation::ReplaceOperand(op, constant);
  // The output slot must point at the constant before Execute runs, since the producer writes its
  // result through that slot.
  producer->output_operands_[0] = constant;
  constant->set_producer(producer);
  op->set_producer(nullptr);
  // The old operand may be deleted here, so callers must go on with the returned operand and not
  // with op.
  op->DeleteIfUnused(nullptr);
  Program* program = context != nullptr ? context->program() : nullptr;
  ExecutionContext evaluation;
  if (program != nullptr) {
    evaluation = program->ConstantContext();
  } else {
    // Without a program there is no constant context to take, so the lane coordinates are set to
    // -1.
    evaluation.x = -1;
    evaluation.y = -1;
  }
  // The constant is writable just while its producer runs. For (2 + 3) * 4 the add has already
  // been folded to 5, and the mul now writes 20.
  constant->set_writable(true);
  producer->Execute(evaluation);
  constant->set_writable(false);
  return constant;
}

}  // namespace

Operand* FoldConstantOperand(const Instruction* context, Operand* op) {
  std::set<const Instruction*> visited;
  return FoldVisiting(context, op, &visited);
}

void PrintOperandRegisterType(std::ostream& os, int register_type) {
  static const char* const kNames[] = {"NONE",    "Temp",       "Shift",          "Predicate",  "ScalarTemp",
                                       "ScalarPredicate", "Broadcast", "Bypass", "PredicateBypass",
                                       "Interlock", "Spill",    "ScalarSpill",    "ScalarConst", "Sheet",
                                       "SheetGenerator", "Handle", "Vote",       "LAST"};
  // The names are indexed by the register type, so their order must follow its values; the bound
  // keeps the index within the 18 entries, 0 to 17.
  if (register_type < 0 || register_type > OPERAND_REGISTER_LAST) return;
  os << "OPERAND_REGISTER_" << kNames[register_type];
}

int32_t StartIoTrailingInputIndex(const SheetGeneratorRegisters& registers) {
  return 7 + registers.NumWords();
}
