#include "ipu/compiler/translation/alignment_inference.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/translator.h"

namespace translation {
namespace {

int64_t Gcd(int64_t a, int64_t b) {
  a = std::llabs(a);
  b = std::llabs(b);
  while (b != 0) {
    const int64_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

// The product rule; a product that leaves 64 bits tells nothing.
Alignment Multiply(const Alignment& a, const Alignment& b) {
  int64_t ff = 0, fo = 0, of = 0, oo = 0;
  if (__builtin_mul_overflow(a.factor(), b.factor(), &ff) || __builtin_mul_overflow(a.factor(), b.offset(), &fo) ||
      __builtin_mul_overflow(a.offset(), b.factor(), &of) || __builtin_mul_overflow(a.offset(), b.offset(), &oo)) {
    return Alignment(1, 0);
  }
  return Alignment(Gcd(Gcd(ff, fo), of), oo);
}

// Sums and differences of offsets, nothing known when they leave 64 bits.
Alignment Combine(int64_t factor, int64_t a, int64_t b, bool subtract) {
  int64_t offset = 0;
  if (subtract ? __builtin_sub_overflow(a, b, &offset) : __builtin_add_overflow(a, b, &offset)) return Alignment(1, 0);
  return Alignment(factor, offset);
}

Alignment MaxOrMin(const Alignment& a, const Alignment& b) {
  const int64_t g = Gcd(a.factor(), b.factor());
  if (g != 0) return a.offset() % g == b.offset() % g ? Alignment(g, a.offset()) : Alignment(1, 0);
  return a.offset() == b.offset() ? Alignment(0, a.offset()) : Alignment(1, 0);
}

// An and with an exact mask keeps the bits below the mask's lowest set bit k at zero, so every
// result is a multiple of k: (k, 0) holds whatever the first input's factor is.
Alignment And(const Alignment& b) {
  const uint32_t mask = static_cast<uint32_t>(b.offset());
  if (b.factor() != 0 || mask == 0) return Alignment(1, 0);
  return Alignment(static_cast<int64_t>(mask & (~mask + 1)), 0);
}

// A left shift by an amount aligned `b`: 2^offset divides every result, whatever the value shifted
// (an amount known only by its residue is at least that residue, and an amount past the word
// leaves 0). An offset beyond the factors a 64-bit alignment holds keeps 2^62, a divisor of it.
Alignment ShiftLeft(const Alignment& b) {
  if (b.offset() < 0) return Alignment(1, 0);
  return Alignment(int64_t{1} << std::min<int64_t>(b.offset(), 62), 0);
}

}  // namespace

void AlignmentInference::Translate() {
  program_->alignments().clear();
  InferAlignments();
}

void AlignmentInference::InferAlignments() {
  for (Instruction* instruction : program_->instructions()) InferInstruction(instruction);
}

Alignment AlignmentInference::Lookup(const Operand* operand) const {
  auto it = program_->alignments().find(operand->id());
  return it == program_->alignments().end() ? Alignment(1, 0) : it->second;
}

void AlignmentInference::InferInstruction(Instruction* instruction) {
  const ExecutionContext context = program_->ConstantContext();
  for (const Operand* input : instruction->Inputs()) {
    if (input->IsConstant()) program_->alignments()[input->id()] = Alignment(0, input->Read(context));
  }
  const int opcode = instruction->Opcode();
  if (opcode == OPCODE_loop) {
    const Operand* step = instruction->Input(3);
    const Operand* start = GetLoopStart(instruction);
    if (!step->IsConstant() || !start->IsConstant()) return;
    const int64_t step_value = step->Read(context);
    if (step_value < 0) return;
    program_->alignments().emplace(instruction->Output(1)->id(), Alignment(step_value, start->Read(context)));
    return;
  }
  if (instruction->Inputs().size() == 2 && !instruction->Outputs().empty()) {
    const Alignment a = Lookup(instruction->Input(0));
    const Alignment b = Lookup(instruction->Input(1));
    Alignment result(1, 0);
    switch (opcode) {
      case OPCODE_add: result = Combine(Gcd(a.factor(), b.factor()), a.offset(), b.offset(), false); break;
      case OPCODE_sub: result = Combine(Gcd(a.factor(), b.factor()), a.offset(), b.offset(), true); break;
      case OPCODE_mul: result = Multiply(a, b); break;
      case OPCODE_max:
      case OPCODE_min: result = MaxOrMin(a, b); break;
      case OPCODE_shl: result = ShiftLeft(b); break;
      case OPCODE_and: result = And(b); break;
      default: break;
    }
    program_->alignments()[instruction->Output(0)->id()] = result;
    if (IsDebugOutputOn()) {
      printf("Alignment for %s : %s\n", instruction->ToString().c_str(), result.ToString().c_str());
    }
  }
  if (opcode == OPCODE_mad && instruction->Inputs().size() >= 3 && !instruction->Outputs().empty()) {
    const Alignment p = Multiply(Lookup(instruction->Input(0)), Lookup(instruction->Input(1)));
    const Alignment c = Lookup(instruction->Input(2));
    program_->alignments()[instruction->Output(0)->id()] = Combine(Gcd(p.factor(), c.factor()), p.offset(), c.offset(), false);
  }
}

}  // namespace translation
