/*
 * Builds Program objects from program text and hands them to a Pipeline. Parse takes the lock,
 * resets the shared ReaderState and runs the scanner and parser; the functions in between act on
 * that state. For a statement, PushOpcode stacks an instruction, operands gather in a list that
 * StartInputs turns into outputs, ConnectTopInstruction attaches them, and FinishVisaStatement or
 * FinishVliwWord appends the result to the program. Bad input is checked before the representation
 * classes see it and is recorded as text, and that text being empty is what counts as success.
 */
#include "ipu/compiler/representation/isa_reader.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/bundled_instruction.h"
#include "ipu/compiler/representation/fused_instruction.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/representation/text_helpers.h"
#include "ipu/compiler/representation/very_large_instruction_word.h"
#include "ipu/compiler/translation/translator_util.h"

namespace isa_reader {
namespace {

// Each error message is cut to this many characters (the terminating zero included).
constexpr size_t kMaxErrorLength = 1024;

// The reader's process-wide state. One parse at a time holds `mutex` for its whole length; the
// error text is read under the same lock.
struct ReaderState {
  std::mutex mutex;
  // Messages of the current or latest parse, appended one after another. Being non-empty is the
  // failure flag that EndProgram and Parse test.
  std::string error;
  // Counted from 1; used in error messages and as the group id of new instructions.
  int line = 1;
  // Where finished programs go. Set only while Parse runs, and not owned.
  Pipeline* pipeline = nullptr;
  // The program being read; the reader owns it until its end is reduced.
  Program* program = nullptr;
  // Operands read since the last StartInputs or ConnectTopInstruction. They count as inputs unless
  // StartInputs moves them to `outputs`.
  std::vector<Operand*> operands;
  std::vector<Operand*> outputs;
  // Instructions of the open statement or word that the program does not hold yet. MakePair
  // replaces the top two by one.
  std::vector<Instruction*> stack;
  // Strings gathered by AddPropertyString until SetStringProperty takes them.
  std::vector<std::string> strings;
  // Modifiers read while the stack is empty, kept until a buffer directive takes them.
  InstructionModifiers buffer_modifiers;
  // Operands made for the statement being read that no registry keeps (null, zero, patch,
  // internal constants, strings): a failed parse frees them.
  std::vector<Operand*> fresh;
};

// Allocated once and never destroyed, so it stays usable while other static objects are torn down.
ReaderState& State() {
  static ReaderState* const state = new ReaderState();
  return *state;
}

// Returns false so that a check can record its message and leave in one statement.
bool Fail(const std::string& message) {
  ReportError(message.c_str());
  return false;
}

// Lists a new operand for cleanup and passes it through with its own type.
template <typename T>
T* Fresh(T* operand) {
  State().fresh.push_back(operand);
  return operand;
}

// Calling this outside a program is a programming error, not bad input, hence the CHECK instead of
// Fail.
Program* CurrentProgram() {
  Program* program = State().program;
  CHECK(program != nullptr) << "No program is being read";
  return program;
}

// Destroys the program being read with everything the statement in progress made.
void DiscardProgram() {
  ReaderState& state = State();
  // The lists can overlap: a null operand sits in `fresh` from its creation and also in `operands`
  // once appended. The program itself may be null when only leftovers remain.
  std::vector<Operand*> loose = state.fresh;
  loose.insert(loose.end(), state.operands.begin(), state.operands.end());
  loose.insert(loose.end(), state.outputs.begin(), state.outputs.end());
  DeleteProgramAndOperands(state.program, state.stack, loose);
  state.program = nullptr;
  state.stack.clear();
  state.fresh.clear();
  state.operands.clear();
  state.outputs.clear();
  state.strings.clear();
  state.buffer_modifiers = InstructionModifiers();
}

// The check of Update: at most one size and one precision modifier. Empty when they agree.
std::string ModifierConflict(const InstructionModifiers& modifiers) {
  // Update enforces the same rule with a CHECK, which would end the process on bad input; this
  // version returns the text so it can become a parse error. Bits b8 and b32 together give
  // "Multiple size modifiers specified for .b8.b32". The two rules must stay alike.
  const int sizes[] = {INSTRUCTION_MODIFIER_b8, INSTRUCTION_MODIFIER_b16, INSTRUCTION_MODIFIER_b32,
                       INSTRUCTION_MODIFIER_b64};
  const int precisions[] = {INSTRUCTION_MODIFIER_f1, INSTRUCTION_MODIFIER_f2,  INSTRUCTION_MODIFIER_f4,
                            INSTRUCTION_MODIFIER_f8, INSTRUCTION_MODIFIER_f12, INSTRUCTION_MODIFIER_f16};
  int size_count = 0;
  for (int bit : sizes) size_count += modifiers.Has(bit) ? 1 : 0;
  if (size_count > 1) return "Multiple size modifiers specified for " + modifiers.ToString();
  int precision_count = 0;
  for (int bit : precisions) precision_count += modifiers.Has(bit) ? 1 : 0;
  if (precision_count > 1) return "Multiple precision modifiers specified for " + modifiers.ToString();
  return "";
}

// Asks for the bits rather than width(), which reports 16 even when no size was written.
bool HasWidthModifier(const InstructionModifiers& modifiers) {
  return modifiers.Has(INSTRUCTION_MODIFIER_b8) || modifiers.Has(INSTRUCTION_MODIFIER_b16) ||
         modifiers.Has(INSTRUCTION_MODIFIER_b32) || modifiers.Has(INSTRUCTION_MODIFIER_b64);
}

// Whether `modifier` can be added to `inst` and, for a pair, to its members.
bool CheckModifier(const Instruction* inst, int modifier) {
  // The trial is made on a copy and without Update, so a refused modifier leaves the instruction
  // as it was and cannot trip the CHECK in Update.
  InstructionModifiers modifiers = inst->modifiers();
  modifiers.Set(modifier);
  const std::string conflict = ModifierConflict(modifiers);
  if (!conflict.empty()) return Fail(conflict);
  // Members are tested too, since one of them may already carry a size or precision that clashes
  // with the new modifier.
  for (const Instruction* member : inst->Slots()) {
    if (!CheckModifier(member, modifier)) return false;
  }
  return true;
}

// The checks of the symbol table's declaration of `info`.
bool CheckSymbolDeclaration(const SymbolInfo& info) {
  const Program* program = CurrentProgram();
  const ProgramSymbolTable& table = program->symbol_table();
  if (!table.HasSymbol(info.name)) {
    // A new name is normally free to take; only a symbol stored in a buffer comes too late once
    // that phase is done.
    if (info.store_in_buffer && program->IsPhaseDone(representation::kPhaseParameterBufferAllocation)) {
      return Fail("Cannot add a symbol in buffer after parameter buffer allocation");
    }
    return true;
  }
  // Declaring a name again is allowed as long as kind, value and buffer storage all agree with the
  // first declaration.
  const SymbolInfo& old_symbol = table.GetSymbolInfo(info.name);
  if (old_symbol.kind != info.kind) return Fail("Conflicting symbol kind for " + info.name);
  if (old_symbol.value != info.value) return Fail("Conflicting symbol value for " + info.name);
  if (old_symbol.store_in_buffer != info.store_in_buffer) {
    return Fail("Conflicting symbol property(store_in_buffer) for " + info.name);
  }
  return true;
}

// External types and partitions go to undeclared names and to buffer and external symbols.
bool CheckTypedKind(const std::string& name, const char* what) {
  const ProgramSymbolTable& table = CurrentProgram()->symbol_table();
  if (!table.HasSymbol(name)) return true;
  const int32_t kind = table.GetSymbolInfo(name).kind;
  if (kind == SYMBOL_BUFFER || kind == SYMBOL_EXTERNAL) return true;
  return Fail(std::string("A label cannot have ") + what + ": " + name);
}

// Zero is refused too, as it is none of the four values.
bool IsPowerOfTwoUpTo8(uint64_t value) { return value == 1 || value == 2 || value == 4 || value == 8; }

bool FitsInt32(int64_t value) {
  return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// A number the printer writes as an unsigned 32-bit value, taken back as the signed field it came
// from; false when it is neither.
bool ToField32(int64_t value, int32_t* field) {
  // The accepted range runs from the smallest signed to the largest unsigned 32-bit value. Both -1
  // and 4294967295 end up as -1, while 4294967296 is refused.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<uint32_t>::max()) {
    return Fail("Value out of range: " + std::to_string(value));
  }
  *field = static_cast<int32_t>(static_cast<uint32_t>(value));
  return true;
}

// What StoreInstruction::AddOutput does with `op`: a data operand other than the result of an
// accumulating add is an input of the store.
bool OutputTakenAsInput(const Instruction* inst, const Operand* op) {
  if (dynamic_cast<const StoreInstruction*>(inst) == nullptr || !op->IsData()) return false;
  const bool has_result = inst->Opcode() == OPCODE_daadd || inst->Opcode() == OPCODE_daaddfp;
  // For daadd and daaddfp the first data operand becomes the result, as no output exists yet; a
  // second one is an input. The answer thus depends on the outputs added so far, so ask right
  // before each AddOutput.
  return !(has_result && inst->Outputs().empty());
}

// Gets `op` ready to be an input of `inst`, or records why it cannot be.
bool PrepareInput(Instruction* inst, Operand* op) {
  // A statement may name its output among its inputs.
  if (op->producer_ == inst) op->producer_ = nullptr;
  // Data operands may repeat, as in adding a register to itself. Other operands may not, except on
  // instructions that start or end a block.
  if (!op->IsData() && !inst->IsBlockStart() && !inst->IsBlockEnd() && inst->HasInput(op)) {
    return Fail("Operand " + op->ToString() + " is an input twice");
  }
  if (const auto* bundle = dynamic_cast<const BundledInstruction*>(inst)) {
    // Asking the bundle first turns a refusal into a parse error.
    if (!bundle->CanAddInput(op)) return Fail("No output to bypass");
  }
  return true;
}

std::map<std::string, int>* BuildOpcodeTable() {
  auto* table = new std::map<std::string, int>();
  // Starts after OPCODE_VLIW, so "NONE", "Fused", "Bundled" and "VLIW" are not accepted as
  // mnemonics.
  for (int opcode = OPCODE_VLIW + 1; opcode < OPCODE_LAST; ++opcode) (*table)[OpcodeName(opcode)] = opcode;
  return table;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Literal conversions

int64_t HalfBits(const std::string& text) {
  // Gives the 16-bit half-precision pattern of a decimal literal, going through single precision,
  // whose fields are then repacked.
  const float single = static_cast<float>(std::strtod(text.c_str(), nullptr));
  uint32_t bits;
  std::memcpy(&bits, &single, sizeof(bits));
  // Moves the sign from bit 31 to bit 15.
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const uint32_t exponent = (bits >> 23) & 0xffu;
  const uint32_t mantissa = bits & 0x7fffffu;
  // An all-ones exponent is infinity or NaN: infinity gives 0x7c00 and NaN gives 0x7fff, each with
  // its sign.
  if (exponent == 255) return sign | 0x7c00u | (mantissa != 0 ? 0x3ffu : 0u);
  // The exponent bias drops from 127 to 15, a difference of 112, and the mantissa from 23 bits to
  // 10. For 1.5 the exponent 127 becomes 15 and the mantissa 0x400000 becomes 0x200, giving
  // 0x3e00. The 13 low bits are cut off, not rounded.
  if (exponent >= 113 && exponent <= 142) return sign | ((exponent - 112) << 10) | (mantissa >> 13);
  // Magnitudes below 2^-14 become a zero that keeps its sign; no subnormal half is produced.
  if (exponent <= 112) return sign;
  // What is left is 2^16 or more, beyond the largest half value, and becomes infinity.
  return sign | 0x7c00u;
}

// The pattern is widened from an unsigned value, so it is never negative: "-1.0" gives 0xbf800000,
// which is 3212836864.
int64_t SingleBits(const std::string& text) {
  const float single = std::strtof(text.c_str(), nullptr);
  uint32_t bits;
  std::memcpy(&bits, &single, sizeof(bits));
  return bits;
}

uint64_t IntegerMagnitude(const std::string& text) {
  // Only a lowercase "0x" followed by at least one character selects base 16.
  const bool hex = text.size() > 2 && text[0] == '0' && text[1] == 'x';
  const uint64_t base = hex ? 16 : 10;
  uint64_t value = 0;
  for (size_t i = hex ? 2 : 0; i < text.size(); ++i) {
    const char c = text[i];
    uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      // Reading ends at the first character that is not a digit of the base; with no digits at all
      // the value is 0.
      break;
    }
    // Tested before multiplying, because a wrapped product could look valid. In base 10,
    // 1844674407370955161 followed by 5 is exactly the largest 64-bit value and passes; followed
    // by 6 it is over the limit and the result saturates.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / base) return std::numeric_limits<uint64_t>::max();
    value = value * base + digit;
  }
  return value;
}

// Applies the sign and clamps to the signed 64-bit range instead of wrapping.
int64_t SignedValue(uint64_t magnitude, int sign) {
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (sign >= 0) return static_cast<int64_t>(std::min(magnitude, kLimit));
  // Handled before the cast and negation, which could not represent it. A magnitude of 2^63 lands
  // exactly on the minimum, and larger ones are clamped there.
  if (magnitude > kLimit) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(magnitude);
}

// The table is built on the first call and kept. OPCODE_NONE can stand for "unknown" because the
// table holds no entry with that value.
int OpcodeOfMnemonic(const std::string& mnemonic) {
  static const std::map<std::string, int>* const table = BuildOpcodeTable();
  auto it = table->find(mnemonic);
  return it == table->end() ? OPCODE_NONE : it->second;
}

// Returns -1 for an unknown name. Callers must test for it, since ApplyModifier passes its number
// on to Set, which aborts outside the valid range.
int ModifierOfName(const std::string& name) {
  for (int modifier = 0; modifier < INSTRUCTION_MODIFIER_LAST; ++modifier) {
    if (name == InstructionModifierName(modifier)) return modifier;
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Scanner support

int LineNumber() { return State().line; }

// Must see each piece of text once, or the line numbers in errors and group ids drift.
void CountNewlines(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '\n') ++State().line;
  }
}

// Takes no lock: it runs inside Parse, which already holds the mutex, and locking again on the
// same thread would hang. Messages are appended, so the first failure stays in front.
void ReportError(const char* message) {
  char formatted[kMaxErrorLength];
  snprintf(formatted, sizeof(formatted), "Line %d: %s", State().line, message);
  State().error += formatted;
}

// ---------------------------------------------------------------------------------------------
// Programs

void BeginProgram(const std::string& name) {
  ReaderState& state = State();
  // A program still open here never reached EndProgram, so it is destroyed before its pointer is
  // overwritten.
  if (state.program != nullptr) DiscardProgram();
  state.program = new Program();
  state.program->set_name(name);
}

void SetProgramType(int type) { CurrentProgram()->set_type(type); }

// Returns true even when the program is thrown away: the error is already recorded, and Parse
// reports the failure from that text.
bool EndProgram() {
  ReaderState& state = State();
  Program* program = CurrentProgram();
  if (!state.error.empty()) {
    // The text already failed (an unknown character): what is read after it is not handed out.
    DiscardProgram();
    return true;
  }
  program->ReleaseOperandRegistries();
  // From here the program belongs with the pipeline. It stays there even if a later program in the
  // same text fails and Parse returns false.
  state.pipeline->CreateComputeStage(program);
  // Cleared so that a later DiscardProgram cannot destroy the program just handed over.
  state.program = nullptr;
  return true;
}

bool AddLabel(const std::string& key) {
  Program* program = CurrentProgram();
  // The last character of the key is not part of the name: a key "loop:" declares "loop".
  const std::string name = key.substr(0, key.size() - 1);
  // The label's value is its position, so repeating a name at another position is reported as a
  // conflicting value.
  if (!CheckSymbolDeclaration(SymbolInfo(name, SYMBOL_LABEL, program->NextLabelPosition(), false))) return false;
  program->AddLabel(name);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Statements

bool PushOpcode(int64_t opcode) {
  Instruction* inst = translation::CreateInstruction(static_cast<int>(opcode));
  if (inst == nullptr) return Fail("Unknown opcode " + std::to_string(opcode));
  inst->set_program(CurrentProgram());
  // The source line serves as the group id, so instructions that start on the same line share it.
  inst->set_group_id(LineNumber());
  State().stack.push_back(inst);
  return true;
}

bool ApplyModifier(int64_t modifier) {
  ReaderState& state = State();
  const int bit = static_cast<int>(modifier);
  // With no instruction open, the modifier belongs to a buffer directive. Conflicts among these
  // bits are looked for only when TakeBufferModifiers collects them.
  if (state.stack.empty()) {
    state.buffer_modifiers.Set(bit);
    return true;
  }
  Instruction* top = state.stack.back();
  // Has to come before AddModifier, which re-derives the fields and would abort on two sizes or
  // two precisions.
  if (!CheckModifier(top, bit)) return false;
  top->AddModifier(bit);
  return true;
}

// Replaces the two topmost instructions by one pair, so later modifiers and operands go to the
// pair. With fewer than two it fails before popping, which leaves the stack intact for cleanup.
bool MakePair(bool fused) {
  ReaderState& state = State();
  if (state.stack.size() < 2) return Fail("instruction_stack_.size() >= 2");
  // The stack gives back the last one read first, so the top is the second member.
  Instruction* second = state.stack.back();
  state.stack.pop_back();
  Instruction* first = state.stack.back();
  state.stack.pop_back();
  if (fused) {
    // Made from members without operands, the fused pair stays open for the statement's operands.
    state.stack.push_back(new FusedInstruction(first, second));
  } else {
    auto* bundle = new BundledInstruction(first, second);
    bundle->Finalize();
    state.stack.push_back(bundle);
  }
  return true;
}

// Marks the point where a statement's outputs end: everything gathered so far becomes an output,
// and what follows is an input.
void StartInputs() {
  ReaderState& state = State();
  state.outputs.insert(state.outputs.end(), state.operands.begin(), state.operands.end());
  state.operands.clear();
}

// Attaches the gathered operands to the instruction on top of the stack, outputs before inputs,
// then gives it a default size if none was written. Each operand is checked just before it is
// added, because the checks look at what the instruction already holds.
bool ConnectTopInstruction() {
  ReaderState& state = State();
  if (state.stack.empty()) return Fail("instruction_stack_.size() >= 1");
  Instruction* inst = state.stack.back();
  // Should connecting fail, every operand is still found: registered ones in the registries, the
  // others in the statement's fresh list or with the instruction.
  std::vector<Operand*> outputs;
  // Swapping empties the shared lists, so the next instruction of the same word starts without
  // operands.
  outputs.swap(state.outputs);
  std::vector<Operand*> inputs;
  inputs.swap(state.operands);
  for (Operand* op : outputs) {
    if (OutputTakenAsInput(inst, op)) {
      // AddOutput will file this operand as an input, so it has to pass the input checks even
      // though it was written as an output.
      if (!PrepareInput(inst, op)) return false;
    } else if (op->IsSymbol() && op->consumers_.empty()) {
      return Fail("Symbol " + op->ToString() + " cannot be an output");
    }
    inst->AddOutput(op);
  }
  for (Operand* op : inputs) {
    if (!PrepareInput(inst, op)) return false;
    inst->AddInput(op);
  }
  // A store reads its address and value from the data inputs in front of the others; printing and
  // running it rely on that.
  if (dynamic_cast<const StoreInstruction*>(inst) != nullptr) {
    // Once a non-data input has been seen, a further data input is an error. The order data, data,
    // dependency passes; data, dependency, data does not.
    bool saw_non_data = false;
    for (const Operand* op : inst->Inputs()) {
      if (op->IsData() && saw_non_data) return Fail("Data input " + op->ToString() + " after a non-data input");
      saw_non_data |= !op->IsData();
    }
  }
  // Sets an actual b16 bit, so the default shows up in print. The check also covers the members of
  // a pair: one already marked b32 makes the added b16 a conflict, reported as an error.
  if (!HasWidthModifier(inst->modifiers())) {
    if (!CheckModifier(inst, INSTRUCTION_MODIFIER_b16)) return false;
    inst->AddModifier(INSTRUCTION_MODIFIER_b16);
  }
  return true;
}

bool FinishVisaStatement() {
  ReaderState& state = State();
  // A plain statement must come down to one instruction; a pair counts as one because MakePair has
  // merged its members.
  if (state.stack.size() != 1) return Fail("instruction_stack_.size() == 1");
  CurrentProgram()->Append(state.stack.back());
  state.stack.clear();
  // The appended instruction now holds these operands, so they leave the cleanup list; otherwise a
  // later failure would free them a second time.
  state.fresh.clear();
  return true;
}

bool FinishVliwWord() {
  ReaderState& state = State();
  Program* program = CurrentProgram();
  auto* word = new VeryLargeInstructionWord();
  word->set_program(program);
  // Appended first, so that the slots take the word's position.
  program->Append(word);
  // Slots keep the order in which their instructions were read, as the stack is walked from the
  // bottom.
  for (Instruction* slot : state.stack) word->AddSlot(slot);
  state.stack.clear();
  state.fresh.clear();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Operands

Operand* MakeRegister(const RegisterLiteral& literal) {
  Program* program = CurrentProgram();
  const int64_t index = literal.index;
  switch (literal.kind) {
    case OPERAND_REGISTER_Temp: return program->GetTempOperand(index);
    case OPERAND_REGISTER_Shift: return program->GetShiftOperand(index);
    case OPERAND_REGISTER_Predicate: return program->GetPredicateOperand(index);
    case OPERAND_REGISTER_ScalarTemp: return program->GetScalarTempOperand(index);
    case OPERAND_REGISTER_ScalarPredicate: return program->GetScalarPredicateOperand(index);
    case OPERAND_REGISTER_Broadcast: return program->GetBroadcastOperand(index);
    case OPERAND_REGISTER_Bypass: return program->GetBypassOperand(index);
    case OPERAND_REGISTER_PredicateBypass: return program->GetPredicateBypassOperand(index);
    case OPERAND_REGISTER_Interlock: return program->GetInterlockOperand(index);
    case OPERAND_REGISTER_Spill: return program->GetSpillOperand(index);
    case OPERAND_REGISTER_ScalarSpill: return program->GetScalarSpillOperand(index);
    case OPERAND_REGISTER_ScalarConst: return program->GetScalarConstOperand(index);
    case OPERAND_REGISTER_Sheet: return program->GetSheetOperand(index);
    case OPERAND_REGISTER_SheetGenerator: return program->GetSheetGeneratorOperand(index);
    case OPERAND_REGISTER_Handle: return program->GetHandleOperand(index);
    case OPERAND_REGISTER_Vote: return program->GetVoteOperand(index);
  }
  LOG(FATAL) << "Unreachable code ";
  return nullptr;
}

// Works like MakeRegister, with `kind` read as a dependency type and `index` as the dependency
// number.
Operand* MakeDependency(const RegisterLiteral& literal) {
  Program* program = CurrentProgram();
  const int64_t number = literal.index;
  switch (literal.kind) {
    case OPERAND_DEPENDENCY_Generic: return program->GetGenericDependency(number);
    case OPERAND_DEPENDENCY_Null: return program->GetNullDependency(number);
    case OPERAND_DEPENDENCY_LocalMemory: return program->GetLocalMemoryDependency(number);
    case OPERAND_DEPENDENCY_GlobalMemory: return program->GetGlobalMemoryDependency(number);
    case OPERAND_DEPENDENCY_Resource: return program->GetResourceDependency(number);
  }
  LOG(FATAL) << "Unreachable code ";
  return nullptr;
}

// The program supplies this operand and keeps it, unlike those made through Fresh below.
Operand* MakeConstant(int64_t value) { return CurrentProgram()->GetConstantOperand(value); }
Operand* MakePredicateConstant(int64_t value) { return CurrentProgram()->GetPredicateConstantOperand(value); }
Operand* MakeScalarPredicateConstant(int64_t value) {
  return CurrentProgram()->GetScalarPredicateConstantOperand(value);
}
Operand* MakeMemImm(int64_t value) { return CurrentProgram()->GetMemImmOperand(value); }
Operand* MakeSourceEncoded(int64_t value) { return CurrentProgram()->GetSourceEncodedOperand(value); }
// Every call makes a new operand, even for equal ones, and Fresh keeps it reachable until the
// statement is finished.
Operand* MakeNull() { return Fresh(new NullOperand(0)); }
Operand* MakePredicateNull() { return Fresh(new PredicateNullOperand(0)); }
Operand* MakeZero() { return Fresh(new ZeroOperand(0)); }
Operand* MakePatch(int64_t value) { return Fresh(new PatchOperand(value)); }
Operand* MakeInternalConstant(int64_t value) { return Fresh(new InternalConstantOperand(value)); }
Operand* MakePosition(int64_t index) { return CurrentProgram()->GetPositionOperand(index); }
Operand* MakeScalarPosition(int64_t index) { return CurrentProgram()->GetIndexedScalarPositionOperand(index); }
Operand* MakeSymbol(const std::string& name) { return CurrentProgram()->GetSymbolOperand(name); }
// The text arrives in its quoted form and is unquoted before it is stored.
Operand* MakeString(const std::string& quoted_body) { return Fresh(new StringOperand(UnquoteText(quoted_body))); }

void AppendOperand(Operand* operand) { State().operands.push_back(operand); }

// Adds four operands in a fixed order: base, multiplier, addend, divisor. Absent parts get neutral
// constants, so a base with only an addend of 16 becomes base, 1, 16, 1. The count stays four
// whatever was written, which keeps later operands at fixed places.
void AppendAddress(const AddressValue& address) {
  Program* program = CurrentProgram();
  std::vector<Operand*>& operands = State().operands;
  operands.push_back(address.base);
  operands.push_back(address.multiplier != nullptr ? address.multiplier : program->GetConstantOperand(1));
  operands.push_back(address.addend != nullptr ? address.addend : program->GetConstantOperand(0));
  operands.push_back(address.divisor != nullptr ? address.divisor : program->GetConstantOperand(1));
}

// ---------------------------------------------------------------------------------------------
// Directives

bool SetSymbol(const std::string& name, int64_t value) {
  MakeSymbol(name);
  // Setting a symbol twice to the same value passes; a different value, or a name already used as
  // a label or buffer, is an error.
  if (!CheckSymbolDeclaration(SymbolInfo(name, SYMBOL_EXTERNAL, value, false))) return false;
  CurrentProgram()->AddSymbol(name, value, false);
  return true;
}

bool SetLateBoundSymbol(const std::string& name, int64_t value, const std::string& buffer, int64_t index) {
  Program* program = CurrentProgram();
  MakeSymbol(name);
  if (!CheckSymbolDeclaration(SymbolInfo(name, SYMBOL_EXTERNAL, value, true))) return false;
  // Without a buffer the index has to be the invalid marker, so that a stray index is not silently
  // dropped.
  if (buffer == SymbolInfo::kNoBuffer) {
    if (index != SymbolInfo::kInvalidBufferIndex) return Fail("SymbolInfo::kInvalidBufferIndex == buffer_index");
  } else {
    // The buffer must have been declared earlier in the text. The range test on the index protects
    // the narrowing cast below.
    if (!program->HasIOBufferWithName(buffer)) return Fail("Unknown buffer " + buffer + " for symbol " + name);
    if (!FitsInt32(index)) return Fail("Buffer index out of range for symbol " + name);
  }
  program->AddLateBoundSymbolInBuffer(name, value, buffer, static_cast<int32_t>(index));
  return true;
}

// Maps a data kind and bit width to one symbol type. Unsigned with width 1 or 8 gives UINT8, while
// float with width 8 matches nothing and is reported as an unknown width.
bool SetExternalType(const std::string& name, int64_t data_kind, uint64_t width) {
  int32_t type = SYMBOL_EXTERNAL_TYPE_NONE;
  switch (data_kind) {
    case 0:  // INT
      type = width == 8 ? SYMBOL_EXTERNAL_TYPE_INT8
             : width == 16 ? SYMBOL_EXTERNAL_TYPE_INT16
             : width == 32 ? SYMBOL_EXTERNAL_TYPE_INT32
                           : SYMBOL_EXTERNAL_TYPE_NONE;
      break;
    case 1:  // UINT
      type = (width == 1 || width == 8) ? SYMBOL_EXTERNAL_TYPE_UINT8
             : width == 16              ? SYMBOL_EXTERNAL_TYPE_UINT16
             : width == 32              ? SYMBOL_EXTERNAL_TYPE_UINT32
                                        : SYMBOL_EXTERNAL_TYPE_NONE;
      break;
    case 2:  // FLOAT
      type = width == 16 ? SYMBOL_EXTERNAL_TYPE_FLOAT16
             : width == 32 ? SYMBOL_EXTERNAL_TYPE_FLOAT32
                           : SYMBOL_EXTERNAL_TYPE_NONE;
      break;
    default:
      return Fail("Unknown data type: " + std::to_string(data_kind));
  }
  if (type == SYMBOL_EXTERNAL_TYPE_NONE) return Fail("Unknown bit width: " + std::to_string(width));
  Program* program = CurrentProgram();
  MakeSymbol(name);
  if (!CheckTypedKind(name, "an external type")) return false;
  // A name gets one external type at most; a repeat is refused even if it is the same type.
  if (program->symbol_table().external_types().count(name) != 0) return Fail("Second external type for " + name);
  program->SetSymbolExternalType(name, type);
  return true;
}

bool SetPartition(const std::string& name, uint64_t partitions, uint64_t granularity) {
  if (!IsPowerOfTwoUpTo8(partitions)) return Fail("number of partitions must be 1, 2, 4, or 8");
  if (!IsPowerOfTwoUpTo8(granularity)) return Fail("granularity must be 1, 2, 4, or 8");
  Program* program = CurrentProgram();
  MakeSymbol(name);
  if (!CheckTypedKind(name, "a partition")) return false;
  if (program->symbol_table().partitions().count(name) != 0) return Fail("Second partition for " + name);
  // Both numbers were limited to 1, 2, 4 or 8 above, so the casts lose nothing.
  program->SetSymbolPartition(name, static_cast<int32_t>(partitions), static_cast<int32_t>(granularity));
  return true;
}

bool SetIntegerProperty(const std::string& name, int64_t value) {
  MakeSymbol(name);
  CurrentProgram()->SetIntegerProperty(name, static_cast<int32_t>(value));
  return true;
}

void AddPropertyString(const std::string& quoted_body) { State().strings.push_back(UnquoteText(quoted_body)); }

// Takes the strings gathered so far, trims white space and drops those left empty: " a " and "  "
// store just "a".
bool SetStringProperty(const std::string& name) {
  ReaderState& state = State();
  MakeSymbol(name);
  std::vector<std::string> values;
  for (const std::string& text : state.strings) {
    std::string value = TrimString(text, " \t\n\r");
    if (!value.empty()) values.push_back(value);
  }
  // Emptied so that the next property does not inherit these strings.
  state.strings.clear();
  CurrentProgram()->properties().SetStringProperty(name, values);
  return true;
}

bool SetPositionalDirective(const std::string& name, int64_t value) {
  MakeSymbol(name);
  // Just one positional property is known; any other name fails.
  if (name != representation::kStartCodeOverlay) return Fail("unsupported positional_property: " + name);
  CurrentProgram()->SetPositionalProperty(name, static_cast<int32_t>(value));
  return true;
}

bool AddSymbolBound(const std::string& name, double low, double high) {
  Program* program = CurrentProgram();
  MakeSymbol(name);
  if (program->symbol_bounds().count(name) != 0) return Fail("symbol_bounds_.count(symbol_name) == 0");
  // Written as a negation so that NaN is refused too: every comparison with NaN is false, and low
  // > high would let it pass.
  if (!(low <= high)) return Fail("Symbol bound of " + name + " has its low end above its high end");
  program->symbol_bounds()[name] = Bounds(low, high);
  return true;
}

bool SetBufferImageRegion(const std::string& name, int64_t left, int64_t right, int64_t top, int64_t bottom) {
  MakeSymbol(name);
  const base::ImageRegion image_region(left, right, top, bottom);
  // An invalid region is rejected with all four numbers in the message, before it reaches the
  // program.
  if (!image_region.IsValid()) {
    return Fail("Check failed: image_region.IsValid() Found invalid manual image region override specified for " +
                name + " " + std::to_string(left) + ", " + std::to_string(right) + ", " + std::to_string(top) +
                ", " + std::to_string(bottom));
  }
  CurrentProgram()->SetManualBufferImageRegion(name, image_region);
  return true;
}

namespace {

// Takes the modifiers gathered for a ".buffer" directive (and clears them).
bool TakeBufferModifiers(InstructionModifiers* modifiers) {
  ReaderState& state = State();
  *modifiers = state.buffer_modifiers;
  // Cleared before the conflict check, so that even a failed directive leaves no modifiers for the
  // next one.
  state.buffer_modifiers = InstructionModifiers();
  const std::string conflict = ModifierConflict(*modifiers);
  if (!conflict.empty()) return Fail(conflict);
  // ApplyModifier set only bits, so the derived fields are computed here, after the conflict check
  // has ruled out an abort. With no size bit the width becomes 16.
  modifiers->Update();
  return true;
}

// The checks of the record's constructor and Init, and of declaring its buffer symbol.
bool CheckBufferRecord(const std::string& name, int64_t scale_x, int64_t divisor_x, int64_t scale_y,
                       int64_t divisor_y, const int64_t offsets[3][2]) {
  const Program* program = CurrentProgram();
  for (int64_t value : {scale_x, divisor_x, scale_y, divisor_y}) {
    // Zero is refused for the scales as well as for the divisors.
    if (!FitsInt32(value) || value == 0) return Fail("Invalid scale or divisor of buffer " + name);
  }
  for (int i = 0; i < 3; ++i) {
    if (!FitsInt32(offsets[i][0]) || !FitsInt32(offsets[i][1])) return Fail("Range out of bounds in buffer " + name);
  }
  if (offsets[0][0] > offsets[0][1]) return Fail("min_offset_x <= max_offset_x");
  if (offsets[1][0] > offsets[1][1]) return Fail("min_offset_y <= max_offset_y");
  // The z range may be empty but no shorter: 0 to -1 counts 0 and passes, 0 to -2 counts -1 and
  // fails. The values fit 32 bits, so this 64-bit sum cannot overflow.
  if (offsets[2][1] - offsets[2][0] + 1 < 0) return Fail("max_z - min_z + 1 >= 0");
  // A buffer symbol's value is its place in the buffer list, which is the current size for the one
  // about to be added. A name already declared with another value or kind is refused.
  const int64_t index = static_cast<int64_t>(program->io_buffers().size());
  return CheckSymbolDeclaration(SymbolInfo(name, SYMBOL_BUFFER, index, false));
}

}  // namespace

// Checks every number of the directive before building the record. The modifiers must have been
// read before this call, as they are taken from the shared state.
bool AddBuffer(const std::string& name, int64_t kind, const BufferNumbers& numbers) {
  MakeSymbol(name);
  InstructionModifiers modifiers;
  if (!TakeBufferModifiers(&modifiers)) return false;
  const int64_t offsets[3][2] = {{numbers.ranges[0][0], numbers.ranges[0][1]},
                                 {numbers.ranges[1][0], numbers.ranges[1][1]},
                                 {numbers.ranges[2][0], numbers.ranges[2][1]}};
  if (!CheckBufferRecord(name, numbers.scale_x, numbers.divisor_x, numbers.scale_y, numbers.divisor_y, offsets)) {
    return false;
  }
  int32_t write_offsets[2][2];
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      // Write offsets may have been printed unsigned, so 4294967295 comes back as -1; the range 0
      // to 4294967295 is thus the empty range 0 to -1.
      if (!ToField32(numbers.ranges[3 + i][j], &write_offsets[i][j])) return false;
    }
    // An empty range is first, first - 1; anything shorter is not a range.
    if (static_cast<int64_t>(write_offsets[i][1]) < static_cast<int64_t>(write_offsets[i][0]) - 1) {
      return Fail("Invalid write offset range in buffer " + name);
    }
  }
  if (!FitsInt32(numbers.element_width)) return Fail("Invalid element width of buffer " + name);
  // The constructor takes both scales and then both divisors, whereas CheckBufferRecord takes
  // scale and divisor by axis. Mixing up the two orders would still compile.
  const InputOutputBuffer record(name, static_cast<int32_t>(kind), modifiers, numbers.id, numbers.scale_x,
                                 numbers.scale_y, numbers.divisor_x, numbers.divisor_y, offsets[0][0], offsets[0][1],
                                 offsets[1][0], offsets[1][1], offsets[2][0], offsets[2][1], write_offsets[0][0],
                                 write_offsets[0][1], write_offsets[1][0], write_offsets[1][1], numbers.base_address,
                                 numbers.count, static_cast<int32_t>(numbers.element_width));
  CurrentProgram()->AddIOBuffer(record);
  return true;
}

// Declares a lookup table buffer, which has only a z range: scales and divisors are 1, the x and y
// offsets are 0, and both write ranges are the empty 0 to -1.
bool AddLutBuffer(const std::string& name, int64_t kind, int64_t id, int64_t min_z, int64_t max_z, uint64_t partitions,
                  uint64_t granularity, int64_t base_address, int64_t count, int64_t element_width) {
  MakeSymbol(name);
  InstructionModifiers modifiers;
  if (!TakeBufferModifiers(&modifiers)) return false;
  if (kind != IO_LUT) return Fail("Check failed: type_ == IO_LUT ");
  if (!IsPowerOfTwoUpTo8(partitions)) return Fail("number of partitions must be 1, 2, 4, or 8");
  if (!IsPowerOfTwoUpTo8(granularity)) return Fail("granularity must be 1, 2, 4, or 8");
  const int64_t offsets[3][2] = {{0, 0}, {0, 0}, {min_z, max_z}};
  if (!CheckBufferRecord(name, 1, 1, 1, 1, offsets)) return false;
  if (!FitsInt32(element_width)) return Fail("Invalid element width of buffer " + name);
  InputOutputBuffer record(name, static_cast<int32_t>(kind), modifiers, id, 1, 1, 1, 1, 0, 0, 0, 0, min_z, max_z, 0, -1,
                           0, -1, base_address, count, static_cast<int32_t>(element_width));
  // The partition goes into the record before the record is added to the program.
  record.SetLutPartition(static_cast<int32_t>(partitions), static_cast<int32_t>(granularity));
  CurrentProgram()->AddIOBuffer(record);
  return true;
}

bool AddBufferMapping(const std::string& name, const MappingNumbers& numbers) {
  Program* program = CurrentProgram();
  // A line buffer is mapped once; a second mapping for the same name is an error even if it is
  // identical.
  if (program->IsLineBufferMapped(name)) return Fail("!IsLineBufferMapped(line_buffer_mapping.line_buffer_name)");
  int32_t region[5];
  for (int i = 0; i < 5; ++i) {
    if (!ToField32(numbers.region[i], &region[i])) return false;
  }
  if (region[3] < 0 || region[3] > 31) return Fail("Invalid slice_id_width of the mapping of " + name);
  int32_t params[5];
  // All five are converted whatever the kind, so an out-of-range number fails even where the kind
  // does not use it.
  for (int i = 0; i < 5; ++i) {
    if (!ToField32(numbers.params[i], &params[i])) return false;
  }
  LineBufferMapping mapping;
  mapping.line_buffer_name = name;
  mapping.address.pool_id = region[0];
  mapping.address.lb_id = region[1];
  mapping.address.ptr_id = region[2];
  mapping.address.slice_id_width = region[3];
  mapping.address.slice_id_lsb = region[4];
  if (!ToField32(numbers.base_address, &mapping.base_address)) return false;
  // The kind decides how many parameters count: two for full width, five for sliding, one for
  // constant and none for unknown.
  switch (numbers.kind) {
    case MAPPING_UNKNOWN:
      // Printed as an unsigned number, "no address" reads back as -1.
      if (mapping.base_address != -1) return Fail("A MAPPING_UNKNOWN mapping has no base address: " + name);
      break;
    case MAPPING_FULLWIDTH:
      mapping.mapping = LineBufferSize::FullWidth(params[0], params[1]);
      break;
    case MAPPING_SLIDING:
      mapping.mapping = LineBufferSize::Sliding(params[0], params[1], params[2], params[3], params[4]);
      break;
    case MAPPING_CONSTANT:
      mapping.mapping = LineBufferSize::Constant(params[0]);
      break;
    default:
      return Fail("Unknown mapping kind");
  }
  program->AddLineBufferMapping(mapping);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Entry points

bool Parse(const std::string& program_string, Pipeline* pipeline, std::string* error) {
  CHECK(pipeline);
  ReaderState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.error.clear();
  state.pipeline = pipeline;
  state.line = 1;
  // The scanner gets a pointer into the caller's string, which must stay unchanged until EndScan.
  BeginScan(program_string.data(), program_string.size());
  const int result = RunParser();
  EndScan();
  // A parser failure that recorded no message gets a general one, because an empty text would
  // count as success.
  if (result != 0 && state.error.empty()) ReportError("syntax error");
  // Decided by the text and not by `result`, since an error can be recorded without stopping the
  // parser.
  const bool ok = state.error.empty();
  // Whatever the parse did not finish goes; nothing half-built is left to the next parse.
  if (state.program != nullptr || !state.stack.empty() || !state.fresh.empty()) DiscardProgram();
  // Cleared here as well, because DiscardProgram is skipped when no program, instruction or fresh
  // operand is left over.
  state.operands.clear();
  state.outputs.clear();
  state.strings.clear();
  state.buffer_modifiers = InstructionModifiers();
  state.pipeline = nullptr;
  // Operands are indexed only after a clean parse, when every program read has been handed over.
  if (ok) pipeline->IndexOperands();
  if (error != nullptr) *error = state.error;
  return ok;
}

// Waits for a running parse and then returns a copy. It must not be called from within a parse,
// whose thread already holds the mutex.
std::string LastError() {
  ReaderState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.error;
}

// Takes no lock, so it can be used while Parse holds it. Null whenever no program is open.
Program* ReadingProgram() { return State().program; }

}  // namespace isa_reader
