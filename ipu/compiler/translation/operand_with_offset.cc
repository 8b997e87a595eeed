/*
 * Breaks an operand down into a base plus what is added to it, by walking back through the
 * instructions that produce it. The three forms differ in reach: base plus constant, base times
 * scale plus constant, and base plus constant plus named symbols. A walk that meets something it
 * cannot express makes that operand the base, so the form still describes the value. A null base
 * means that only the constant, and in the third form the symbols, remain. The comparison
 * operators order by base first, which keeps forms on one base together when sorted.
 */
#include "ipu/compiler/translation/operand_with_offset.h"

#include <sstream>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/instruction_builder.h"
#include "ipu/compiler/representation/lane_math.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

Program* ProgramOf(const Operand* operand) {
  // An operand with neither a defining instruction nor a use leads to no program, so callers have
  // to handle null.
  const Instruction* inst = operand->DefiningOrFirstUse();
  return inst == nullptr ? nullptr : inst->program();
}

std::string TextOf(const Operand* operand) { return operand == nullptr ? std::string() : operand->ToString(); }

// -1, 0 or 1 for the order of two bases: the same base is equal; different bases go by their
// printed forms, and bases that print alike by operand id (so that the order stays strict).
int CompareBases(const Operand* a, const Operand* b) {
  if (a == b) return 0;
  // A null base has empty text and sorts ahead of bases with a printed form. The order is textual,
  // not numeric: t10 comes before t9.
  const int by_text = TextOf(a).compare(TextOf(b));
  if (by_text != 0) return by_text < 0 ? -1 : 1;
  const int32_t id_a = a == nullptr ? -1 : a->id();
  const int32_t id_b = b == nullptr ? -1 : b->id();
  if (id_a != id_b) return id_a < id_b ? -1 : 1;
  // Only distinct operands with equal text and equal id get here; the order then rests on their
  // addresses and may differ between runs.
  return a < b ? -1 : 1;
}

// The remainder of a Euclidean division (never negative), the remainder the IR's rem computes.
int64_t EuclideanRemainder(int64_t a, int64_t d) {
  const int64_t magnitude = d < 0 ? lane_math::Neg(d) : d;
  return lane_math::FloorMod(a, magnitude);
}

// 2 to the power `amount` as a 32-bit integer; false for amounts that do not give a power of two
// in 32 bits.
bool PowerOfTwo32(int64_t amount, int64_t* power) {
  // The limit is 30 because 2 to the power 31 no longer fits a signed 32-bit integer.
  if (amount < 0 || amount > 30) return false;
  *power = int64_t{1} << amount;
  return true;
}

AffineForm Trivial(Operand* operand) { return {operand, 1, 0}; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Base and constant offset

OperandWithOffset GetOperandWithOffset(Operand* operand) {
  if (operand == nullptr) return {nullptr, 0};
  if (operand->IsConstant()) return {nullptr, ReadConstant(operand)};
  Instruction* producer = operand->producer();
  if (producer == nullptr) return {operand, 0};
  const int opcode = producer->Opcode();
  // The walk ends at a mov: its source becomes the base as it stands, without a look at what
  // produced it.
  if (opcode == OPCODE_mov) return {producer->Input(0), 0};
  if ((opcode == OPCODE_add || opcode == OPCODE_sub) && producer->Inputs().size() >= 2 &&
      producer->Input(1)->IsConstant()) {
    // Constants add up along the chain: for t2 = t1 + 5 and t3 = t2 - 2, t3 gives base t1 and
    // offset 3. Only a constant second input is followed, so 5 + t1 stays its own base.
    OperandWithOffset result = GetOperandWithOffset(producer->Input(0));
    const int64_t c = ReadConstant(producer->Input(1));
    result.offset = opcode == OPCODE_add ? lane_math::Add(result.offset, c) : lane_math::Sub(result.offset, c);
    return result;
  }
  return {operand, 0};
}

Operand* OperandWithOffset::Materialize(const InstructionModifiers& modifiers, Instruction* position) const {
  // Just the last case below creates an instruction; a pure constant or a zero offset needs none,
  // and position is then not used.
  if (base == nullptr) return CreateConstantOperand(OPERAND_CONSTANT_Constant, offset);
  if (offset == 0) return base;
  Instruction* add =
      CreateInstructionWithInputs(OPCODE_add, modifiers, {base, CreateConstantOperand(OPERAND_CONSTANT_Constant, offset)});
  InsertBefore(position, add);
  return add->Output(0);
}

bool OperandWithOffset::IsAligned(int64_t alignment) const {
  CHECK_GT(alignment, 0);
  if (base == nullptr) return offset % alignment == 0;
  Program* program = ProgramOf(base);
  CHECK(program != nullptr) << "No program for " << base->ToString();
  const Alignment& entry = program->GetAlignment(base);
  // Both parts must divide. With factor 8, entry offset 2 and own offset 6, alignment 4 holds as 8
  // and 2 + 6 are multiples of 4; an own offset of 5 gives 7 and fails.
  return entry.factor() % alignment == 0 && lane_math::Add(entry.offset(), offset) % alignment == 0;
}

bool OperandWithOffset::operator<(const OperandWithOffset& other) const {
  const int by_base = CompareBases(base, other.base);
  if (by_base != 0) return by_base < 0;
  return offset < other.offset;
}

// ---------------------------------------------------------------------------------------------
// Affine forms

bool AffineForm::operator<(const AffineForm& other) const {
  const int by_base = CompareBases(base, other.base);
  if (by_base != 0) return by_base < 0;
  if (scale != other.scale) return scale < other.scale;
  return offset < other.offset;
}

std::ostream& operator<<(std::ostream& os, const AffineForm& form) {
  // Prints t1*4+8, drops a scale of 1 as in t1+8, and shows a negative offset as t1+-3. A null
  // base leaves just the offset.
  if (form.base != nullptr) {
    os << form.base->ToString();
    if (form.scale != 1) os << "*" << form.scale;
    os << "+";
  }
  return os << form.offset;
}

AffineForm GetAffineForm(Operand* operand) {
  if (operand == nullptr) return {nullptr, 0, 0};
  Program* program = ProgramOf(operand);
  // Constants are read in the program's context, so an operand that leads to no program cannot be
  // handled by this overload.
  CHECK(program != nullptr) << "No program for " << operand->ToString();
  return GetAffineForm(operand, program);
}

AffineForm GetAffineForm(Operand* operand, Program* program) {
  if (operand == nullptr) return {nullptr, 0, 0};
  if (operand->IsConstant()) return {nullptr, 0, operand->Read(program->ConstantContext())};
  Instruction* producer = operand->producer();
  if (producer == nullptr || producer->Inputs().empty()) return Trivial(operand);

  std::vector<int64_t> c;
  for (size_t i = 1; i < producer->Inputs().size(); ++i) {
    Operand* input = producer->Input(static_cast<int>(i));
    // Every input after the first must be constant. A variable there, as in t1 + t2, makes the
    // operand its own base with scale 1 and offset 0.
    if (!input->IsConstant()) return Trivial(operand);
    // The cast gives the constant its signed 32-bit meaning: 4294967295 counts as -1.
    c.push_back(static_cast<int32_t>(input->Read(program->ConstantContext())));
  }
  const int opcode = producer->Opcode();
  switch (opcode) {
    case OPCODE_add: case OPCODE_sub: case OPCODE_mul: case OPCODE_mad: case OPCODE_madnn:
    case OPCODE_shl: case OPCODE_div: case OPCODE_shr: case OPCODE_rem:
      break;
    default:
      // A mov ends up here too, so affine forms do not look through moves.
      return Trivial(operand);
  }
  const bool two_constants = opcode == OPCODE_mad || opcode == OPCODE_madnn;
  // Guards the reads of c[0] and, for mad and madnn, c[1] below.
  if (c.size() < (two_constants ? 2u : 1u)) return Trivial(operand);

  Operand* input0 = producer->Input(0);
  Program* input_program = ProgramOf(input0);
  const AffineForm f = GetAffineForm(input0, input_program != nullptr ? input_program : program);
  using lane_math::Add;
  using lane_math::Mul;
  using lane_math::Sub;

  // Exact division of both parts by d, or the trivial form.
  const auto divide = [&](int64_t d) -> AffineForm {
    // Demanding exact division makes rounding irrelevant: 4*x+8 divided by 4 is x+2, while 4*x+6
    // stays trivial because 6 leaves a remainder.
    if (d == 0 || f.scale % d != 0 || f.offset % d != 0) return Trivial(operand);
    const auto quotient = [](int64_t a, int64_t b) { return b == -1 ? lane_math::Neg(a) : a / b; };
    return {f.base, quotient(f.scale, d), quotient(f.offset, d)};
  };
  int64_t power = 0;
  switch (opcode) {
    case OPCODE_add:
      return {f.base, f.scale, Add(f.offset, c[0])};
    case OPCODE_sub:
      return {f.base, f.scale, Sub(f.offset, c[0])};
    case OPCODE_mul:
      return {f.base, Mul(f.scale, c[0]), Mul(f.offset, c[0])};
    case OPCODE_mad:
    case OPCODE_madnn:
      if (producer->modifiers().precision_ != 0) return Trivial(operand);
      // The offset is scaled before the addend joins: (x + 3) * 4 + 5 becomes scale 4 and offset
      // 17.
      return {f.base, Mul(f.scale, c[0]), Add(Mul(f.offset, c[0]), c[1])};
    case OPCODE_shl:
      if (!PowerOfTwo32(c[0], &power)) return Trivial(operand);
      return {f.base, Mul(f.scale, power), Mul(f.offset, power)};
    case OPCODE_div:
      return divide(c[0]);
    case OPCODE_shr:
      if (!PowerOfTwo32(c[0], &power)) return Trivial(operand);
      // A right shift is taken as an exact division, so (8*x+16) >> 3 gives x+2, and a form with
      // bits to shift out stays trivial.
      return divide(power);
    case OPCODE_rem:
      // When the scale is a multiple of the divisor, the base drops out and a constant remains:
      // 8*x-7 rem 4 is 1. A constant input has scale 0 and passes as well.
      if (c[0] == 0 || f.scale % c[0] != 0) return Trivial(operand);
      return {nullptr, 0, EuclideanRemainder(f.offset, c[0])};
    default:
      return Trivial(operand);
  }
}

// ---------------------------------------------------------------------------------------------
// Symbolic offsets

namespace {

// Erases one entry named `name` from `from`, or inserts (name, symbol) into `into`.
void CancelOrInsert(std::multimap<std::string, Operand*>* from, std::multimap<std::string, Operand*>* into,
                    Operand* symbol) {
  // Symbols match by printed name, not by operand. Just one entry cancels, so a symbol added twice
  // and subtracted once is still added once.
  const std::string name = symbol->ToString();
  auto it = from->find(name);
  if (it != from->end()) {
    from->erase(it);
  } else {
    into->emplace(name, symbol);
  }
}

}  // namespace

void SymbolicOffset::AddSymbol(Operand* symbol) {
  // A symbol that has a constant value and at least one consumer is folded into the offset and
  // never reaches the name maps.
  if (!symbol->consumers().empty() && symbol->IsConstant()) {
    offset = lane_math::Add(offset, ReadConstant(symbol));
    return;
  }
  if (!symbol->IsSymbol()) LOG(FATAL) << "Unreachable code ";
  CancelOrInsert(&subtracted, &added, symbol);
}

void SymbolicOffset::SubtractSymbol(Operand* symbol) {
  if (!symbol->consumers().empty() && symbol->IsConstant()) {
    offset = lane_math::Sub(offset, ReadConstant(symbol));
    return;
  }
  if (!symbol->IsSymbol()) LOG(FATAL) << "Unreachable code ";
  CancelOrInsert(&added, &subtracted, symbol);
}

Operand* SymbolicOffset::Materialize(Instruction* position) const {
  Operand* value = base == nullptr ? CreateConstantOperand(OPERAND_CONSTANT_Constant, offset)
                                   : InsertScaleAndOffset(position, base, 1, offset, -1, false);
  for (const auto& entry : added) value = CreateInstructionWithInputs(OPCODE_add, SignedB16Modifiers(), {value, entry.second})->Output(0);
  for (const auto& entry : subtracted) value = CreateInstructionWithInputs(OPCODE_sub, SignedB16Modifiers(), {value, entry.second})->Output(0);
  Instruction* producer = value->producer();
  if (producer != nullptr && producer->program() == nullptr) InsertBefore(position, producer);
  return value;
}

bool SymbolicOffset::operator<(const SymbolicOffset& other) const {
  const int by_base = CompareBases(base, other.base);
  if (by_base != 0) return by_base < 0;
  if (offset != other.offset) return offset < other.offset;
  // Sizes are compared before names, so compare_names gets maps of equal length and can test just
  // one iterator for the end.
  if (added.size() != other.added.size()) return added.size() < other.added.size();
  if (subtracted.size() != other.subtracted.size()) return subtracted.size() < other.subtracted.size();
  const auto compare_names = [](const std::multimap<std::string, Operand*>& a,
                                const std::multimap<std::string, Operand*>& b) {
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      const int order = i->first.compare(j->first);
      if (order != 0) return order;
    }
    return 0;
  };
  const int by_added = compare_names(added, other.added);
  if (by_added != 0) return by_added < 0;
  return compare_names(subtracted, other.subtracted) < 0;
}

SymbolicOffset GetSymbolicOffset(Operand* operand, const Instruction* position) {
  SymbolicOffset result;
  Operand* x = operand;
  while (true) {
    if (x == nullptr) return result;
    // A symbol counts as a constant here on the same condition as in AddSymbol; otherwise it is
    // kept by name.
    if (x->IsSymbol() ? (!x->consumers().empty() && x->IsConstant()) : x->IsConstant()) {
      result.offset = ReadConstant(x);
      return result;
    }
    if (x->IsSymbol()) {
      result.AddSymbol(x);
      return result;
    }
    Instruction* producer = x->producer();
    // With a position given, the walk stays in that position's block: a value made under another
    // block head becomes the base. A null position lifts this limit.
    if (producer == nullptr || (position != nullptr && producer->block_head() != position->block_head())) {
      result.base = x;
      return result;
    }
    if (producer->Opcode() == OPCODE_mov) {
      x = producer->Input(0);
      continue;
    }
    if ((producer->Opcode() == OPCODE_add || producer->Opcode() == OPCODE_sub) && producer->Inputs().size() >= 2) {
      const SymbolicOffset r1 = GetSymbolicOffset(producer->Input(1), position);
      // The result has room for one base, taken from the first input. If the second input has a
      // base of its own, the whole sum or difference becomes the base.
      if (r1.base != nullptr) {
        result.base = x;
        return result;
      }
      result = GetSymbolicOffset(producer->Input(0), position);
      const bool add = producer->Opcode() == OPCODE_add;
      result.offset = add ? lane_math::Add(result.offset, r1.offset) : lane_math::Sub(result.offset, r1.offset);
      // Subtracting flips the sign of each symbol in the second input: t1 - (N + 2) gives base t1,
      // offset -2 and N subtracted. Going through AddSymbol and SubtractSymbol also cancels pairs,
      // so (t1 + N) - N is t1 alone.
      for (const auto& entry : r1.added) add ? result.AddSymbol(entry.second) : result.SubtractSymbol(entry.second);
      for (const auto& entry : r1.subtracted) add ? result.SubtractSymbol(entry.second) : result.AddSymbol(entry.second);
      return result;
    }
    result.base = x;
    return result;
  }
}

}  // namespace translation
