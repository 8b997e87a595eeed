#include "ipu/compiler/machine_specific/lower_division.h"

#include <cstdint>
#include <iterator>

#include "base/logging.h"
#include "base/math_helpers.h"
#include "ipu/compiler/machine_specific/lowering_builders.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

using lowering::Build;
using lowering::Const;
using lowering::Null;
using lowering::Op;
using lowering::S16;
using lowering::U16;
using lowering::Zero;

namespace {

// Output `slot` of `result` takes over output 0 of `inst`; the instruction's modifiers go to every
// new instruction without modifiers, the result is placed before `inst` with its unplaced
// producers, and `inst` is removed.
void PlaceResult(Instruction* inst, Instruction* result, int slot) {
  MoveOutput(inst, 0, result, slot);
  PropagateModifiers(inst->modifiers(), result);
  InsertBefore(inst, result);
  RemoveInstructionAndRelease(inst);
}

// 1.2 in 1.15 fixed point, rounded: the start value of the `rsqrt` opcode's own iteration.
constexpr int64_t kRsqrtStart = 39322;

// True when floor(x * m / 2^(p + w - 1)), m = floor((c + 2^(p + w - 1)) / c), is floor(x / c) for
// every x below 2^w: the error e = m * c - 2^(p + w - 1) must keep e * x below 2^(p + w - 1).
bool RoundUpMagicIsExact(int64_t c, int p, int w) {
  const int64_t scale = int64_t{1} << (p + w - 1);
  const int64_t error = ((c + scale) / c) * c - scale;
  return error * ((int64_t{1} << w) - 1) < scale;
}

bool IsDivide(const Instruction* inst) { return inst->Opcode() == OPCODE_div; }

}  // namespace

LowerDivision::LowerDivision(Program* program, bool support_absadd)
    : BaseTranslation(program), support_absadd_(support_absadd) {}

LowerDivision::~LowerDivision() = default;

Instruction* LowerDivision::EmitDivitChain(int width, Operand* r0, Operand* x, Operand* d, bool scalar) {
  Instruction* last = nullptr;
  for (int step = 0; step < (width + 1) / 2; ++step) {
    Instruction* divit = CreateInstruction(OPCODE_divit);
    Operand* quotient = last == nullptr ? x : last->Output(0);
    Operand* remainder = last == nullptr ? r0 : last->Output(1);
    for (Operand* input : {quotient, d, remainder, d}) divit->AddInput(input);
    divit->AddOutput(CreateTempOrScalarTemp(scalar));
    divit->AddOutput(CreateTempOrScalarTemp(scalar));
    last = divit;
  }
  return last;
}

std::pair<Instruction*, Instruction*> LowerDivision::EmitWideDivitChain(Operand* d, int width, Operand* high,
                                                                        Operand* low) {
  const bool scalar = d->IsScalar() && high->IsScalar() && low->IsScalar();
  Instruction* first = EmitDivitChain(width, Zero(), high, d, scalar);
  Instruction* second = EmitDivitChain(width, first->Output(1), low, d, scalar);
  return {first, second};
}

void LowerDivision::Translate() {
  const auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    ++it;
    switch (inst->Opcode()) {
      case OPCODE_div:
      case OPCODE_rem:
        if (inst->Input(1)->IsConstant()) {
          LowerByConstant(inst);
        } else if (inst->is_signed()) {
          LowerSignedByRegister(inst);
        } else {
          LowerUnsignedByRegister(inst);
        }
        break;
      case OPCODE_divw:
        LowerDivw(inst);
        break;
      case OPCODE_rsqrt:
        LowerRsqrt(inst);
        break;
      default:
        break;
    }
  }
}

Operand* LowerDivision::Abs(Operand* v) {
  return support_absadd_ ? Op(OPCODE_absadd, {v, Const(0)}) : Op(OPCODE_abs, {v});
}

Instruction* LowerDivision::AbsWide(Operand* low, Operand* high) {
  if (support_absadd_) return Build(OPCODE_absaddw, {low, Zero(), high, Zero()}, &U16(), 2);
  return Build(OPCODE_absw, {low, Null(), high, Null()}, &U16(), 2);
}

void LowerDivision::LowerByConstant(Instruction* inst) {
  Operand* x = inst->Input(0);
  Operand* y = inst->Input(1);
  const int64_t c = inst->ReadConstantInput(1);
  const int w = inst->modifiers().width();
  Instruction* q = nullptr;
  if ((c & (c - 1)) == 0) {
    // Arithmetic for a signed division, so the quotient rounds towards minus infinity.
    q = Build(OPCODE_shr, {x, Const(base::floor_log2(c))}, &inst->modifiers());
  } else {
    const int p = base::floor_log2(2 * c - 1);
    CHECK(p < 16);
    const int64_t m = (c + (int64_t{1} << (p + w - 1))) / c;
    const InstructionModifiers unsigned_modifiers = lowering::Without(inst->modifiers(), INSTRUCTION_MODIFIER_s);
    if (!inst->is_signed()) {
      if (RoundUpMagicIsExact(c, p, w)) {
        Operand* t = Build(OPCODE_madnw, {x, Const(m), Zero()}, nullptr, 2)->Output(1);
        q = Build(OPCODE_shr, {t, Const(p - 1)});
      } else {
        // The w-bit magic number errs for the largest dividends (7 at 16 bits from 43694 on):
        // multiply by the low w bits of the (w + 1)-bit magic number and add the dividend back
        // in halves, so that nothing overflows.
        const int64_t low_magic = ((int64_t{1} << w) * ((int64_t{1} << p) - c)) / c + 1;
        Operand* t = Build(OPCODE_madnw, {x, Const(low_magic), Zero()}, nullptr, 2)->Output(1);
        Operand* half = Op(OPCODE_shr, {Op(OPCODE_sub, {x, t}), Const(1)});
        q = Build(OPCODE_shr, {Op(OPCODE_add, {t, half}), Const(p - 1)});
      }
    } else {
      // floor(x / c) = ~floor(~x / c) for a negative x: the unsigned sequence runs on x XOR its sign
      // mask, which lies in 0 .. 2^(w-1) - 1, and the quotient is XORed with the mask again. (The
      // sequence through x + sign and the signed magic number overflows for the smallest x.)
      Operand* s = Op(OPCODE_shr, {x, Const(w - 1)});
      Operand* u = Op(OPCODE_xor, {x, s});
      Operand* t = Build(OPCODE_madnw, {u, Const(m), Zero()}, &unsigned_modifiers, 2)->Output(1);
      Operand* uq = Op(OPCODE_shr, {t, Const(p - 1)}, &unsigned_modifiers);
      q = Build(OPCODE_xor, {uq, s});
    }
  }
  Instruction* result = IsDivide(inst) ? q : Build(OPCODE_sub, {x, Op(OPCODE_mul, {y, q->Output(0)})});
  PlaceResult(inst, result, 0);
}

void LowerDivision::LowerUnsignedByRegister(Instruction* inst) {
  Operand* x = inst->Input(0);
  Operand* y = inst->Input(1);
  Instruction* chain =
      EmitDivitChain(inst->modifiers().width(), Const(0), x, y, x->IsScalar() && y->IsScalar());
  const int wanted = IsDivide(inst) ? 0 : 1;
  SetOutput(chain, 1 - wanted, Null());
  PlaceResult(inst, chain, wanted);
}

void LowerDivision::LowerSignedByRegister(Instruction* inst) {
  Operand* x = inst->Input(0);
  Operand* y = inst->Input(1);
  const int w = inst->modifiers().width();
  Operand* ax = Abs(x);
  Operand* ay = Abs(y);
  Instruction* chain = EmitDivitChain(w, Const(0), ax, ay, ax->IsScalar() && ay->IsScalar());
  Operand* quotient = chain->Output(0);
  Operand* remainder = chain->Output(1);
  Operand* sx = Op(OPCODE_shr, {x, Const(w - 1)});
  Instruction* result = nullptr;
  if (IsDivide(inst)) {
    // Q + 1 when x is negative and the division inexact, negated when the signs differ.
    Operand* v = Op(OPCODE_sel, {Op(OPCODE_seq, {remainder, Const(0)}), quotient, Op(OPCODE_sub, {quotient, sx})});
    Operand* s = Op(OPCODE_shr, {Op(OPCODE_xor, {x, y}), Const(w - 1)});
    result = Build(OPCODE_sub, {Op(OPCODE_xor, {v, s}), s});
  } else {
    SetOutput(chain, 0, Null());
    // R when x >= 0 or R = 0, else |y| - R.
    result = Build(OPCODE_sel, {Op(OPCODE_seq, {Op(OPCODE_and, {sx, remainder}), Const(0)}), remainder,
                                Op(OPCODE_sub, {ay, remainder})});
  }
  PlaceResult(inst, result, 0);
}

void LowerDivision::LowerRsqrt(Instruction* inst) {
  const InstructionModifiers* u16 = &U16();
  // A Q1.15 product.
  auto mul = [u16](Operand* a, Operand* b) {
    Operand* high = Build(OPCODE_madnw, {a, b, Zero()}, u16, 2)->Output(1);
    return Op(OPCODE_shl, {high, Const(1)}, u16);
  };
  Operand* x = inst->Input(0);
  Operand* n = Op(OPCODE_clz, {x}, u16);
  Operand* xn = Op(OPCODE_shl, {x, n}, u16);
  Operand* h = Op(OPCODE_shr, {xn, Const(1)}, u16);
  Operand* y = Op(OPCODE_sub, {Const(kRsqrtStart), Op(OPCODE_shr, {h, Const(2)}, u16)}, u16);
  Operand* half_h = Op(OPCODE_shr, {h, Const(1)}, u16);
  for (int step = 0; step < 2; ++step) {
    y = mul(y, Op(OPCODE_sub, {Const(0xc000), mul(mul(y, y), half_h)}, u16));
  }
  Operand* y_scaled = Op(OPCODE_shr, {y, Op(OPCODE_shr, {Op(OPCODE_sub, {Const(16), n}, u16), Const(1)}, u16)}, u16);
  Operand* odd = Op(OPCODE_sne, {Op(OPCODE_and, {n, Const(1)}, u16), Zero()}, u16);
  Operand* r = Op(OPCODE_sel, {odd, mul(y_scaled, Const(0x5a82)), y_scaled}, u16);
  Instruction* result = Build(OPCODE_shl, {r, Const(1)}, u16);
  MoveOutput(inst, 0, result, 0);
  InsertBefore(inst, result);
  RemoveInstructionAndRelease(inst);
}

namespace {

bool IsConstantValue(const Operand* op, int64_t value) { return op->IsConstant() && ReadConstant(op) == value; }

// Output 0 of `inst` is wanted only as a low word: `inst` is unsigned, output 1 is unused and every
// consumer of output 0 other than a `mov` is unsigned.
bool OnlyLowWordWanted(const Instruction* inst) {
  if (inst->is_signed() || !inst->Output(1)->consumers().empty()) return false;
  for (const Instruction* consumer : inst->Output(0)->consumers()) {
    if (consumer->Opcode() != OPCODE_mov && consumer->is_signed()) return false;
  }
  return true;
}

// The divisor's high word is 0, or for a signed `divw` the sign extension of its low word.
bool HasNarrowDivisor(const Instruction* inst) {
  Operand* low = inst->Input(1);
  Operand* high = inst->Input(3);
  if (IsConstantValue(high, 0)) return true;
  if (!inst->is_signed()) return false;
  if (low->IsConstant() && high->IsConstant()) {
    return static_cast<int16_t>(ReadConstant(high)) == (static_cast<int16_t>(ReadConstant(low)) >> 15);
  }
  const Instruction* producer = high->producer();
  return producer != nullptr && producer->Opcode() == OPCODE_shr && producer->is_signed() &&
         producer->Input(0) == low && producer->Input(1)->IsConstant() &&
         ReadConstant(producer->Input(1)) == inst->modifiers().width() - 1;
}

// The 16 bits of (high, low) starting n bits below the top of high.
Operand* Window(Operand* high, Operand* low, Operand* n) {
  return Op(OPCODE_or, {Op(OPCODE_shl, {high, n}, &U16()),
                        Op(OPCODE_shr, {low, Op(OPCODE_sub, {Const(16), n}, &U16())}, &U16())},
            &U16());
}

Instruction* Wide(int opcode, Operand* a_low, Operand* b_low, Operand* a_high, Operand* b_high,
                  const InstructionModifiers* modifiers) {
  return Build(opcode, {a_low, b_low, a_high, b_high}, modifiers, 2);
}

}  // namespace

void LowerDivision::LowerDivw(Instruction* inst) {
  const bool only_low = OnlyLowWordWanted(inst);
  const bool narrow = HasNarrowDivisor(inst);
  if (inst->is_signed()) inst = ConvertSignedDivw(inst);
  if (narrow && only_low) {
    NarrowDivide(inst);
  } else if (narrow) {
    TwoWordDivide(inst);
  } else {
    GeneralDivide(inst);
  }
}

Instruction* LowerDivision::ConvertSignedDivw(Instruction* inst) {
  CHECK(OPCODE_divw == inst->Opcode());
  Operand* n_low = inst->Input(0);
  Operand* d_low = inst->Input(1);
  Operand* n_high = inst->Input(2);
  Operand* d_high = inst->Input(3);
  Instruction* ad = AbsWide(d_low, d_high);
  Instruction* an = AbsWide(n_low, n_high);
  // The dividend's sign mask; the bias is |divisor| - 1 for a negative dividend, so that the
  // unsigned quotient rounds up and the negated one down (the Euclidean quotient).
  Operand* s = Op(OPCODE_shr, {n_high, Const(15)}, &S16());
  Instruction* bias = Wide(OPCODE_addw, Op(OPCODE_and, {ad->Output(0), s}), s, Op(OPCODE_and, {ad->Output(1), s}), s,
                           &U16());
  Instruction* biased =
      Wide(OPCODE_addw, an->Output(0), bias->Output(0), an->Output(1), bias->Output(1), &U16());
  Operand* dh = IsConstantValue(d_high, 0) || IsConstantValue(d_high, -1) || IsConstantValue(d_high, 0xFFFF)
                    ? Zero()
                    : ad->Output(1);
  Instruction* unsigned_divw = Wide(OPCODE_divw, biased->Output(0), ad->Output(0), biased->Output(1), dh, &U16());
  // The quotient's sign mask negates the unsigned quotient when the signs differ.
  Operand* sq = Op(OPCODE_shr, {Op(OPCODE_xor, {n_high, d_high}), Const(15)}, &S16());
  Instruction* result = Wide(OPCODE_subw, Op(OPCODE_xor, {sq, unsigned_divw->Output(0)}), sq,
                             Op(OPCODE_xor, {sq, unsigned_divw->Output(1)}), sq, &S16());
  MoveOutput(inst, 1, result, 1);
  MoveOutput(inst, 0, result, 0);
  PropagateModifiers(inst->modifiers(), result);
  InsertBefore(inst, result);
  RemoveInstructionAndRelease(inst);
  return unsigned_divw;
}

void LowerDivision::NarrowDivide(Instruction* inst) {
  Operand* low = inst->Input(0);
  Operand* d = inst->Input(1);
  Operand* high = inst->Input(2);
  Instruction* chain = EmitDivitChain(inst->modifiers().width(), high, low, d,
                                      low->IsScalar() && d->IsScalar() && high->IsScalar());
  SetOutput(chain, 1, Null());
  PlaceResult(inst, chain, 0);
}

void LowerDivision::TwoWordDivide(Instruction* inst) {
  auto [first, second] =
      EmitWideDivitChain(inst->Input(1), inst->modifiers().width(), inst->Input(2), inst->Input(0));
  SetOutput(second, 1, Null());
  MoveOutput(inst, 1, first, 0);
  PlaceResult(inst, second, 0);
}

void LowerDivision::GeneralDivide(Instruction* inst) {
  const InstructionModifiers* u16 = &U16();
  Operand* n_low = inst->Input(0);
  Operand* d_low = inst->Input(1);
  Operand* n_high = inst->Input(2);
  Operand* d_high = inst->Input(3);
  // The estimate: the dividend shifted as far right as the divisor normalised to its top 16
  // significant bits, divided by those bits.
  Operand* n = Op(OPCODE_clz, {d_high}, u16);
  Operand* top = Op(OPCODE_shr, {n_high, Op(OPCODE_sub, {Const(16), n}, u16)}, u16);
  Operand* mid = Window(n_high, n_low, n);
  Operand* dn = Window(d_high, d_low, n);
  auto [first, second] = EmitWideDivitChain(dn, inst->modifiers().width(), top, mid);
  SetOutput(second, 1, Null());
  Operand* ql = second->Output(0);
  Operand* qh = first->Output(0);
  // The estimate lies between q - 1 and q + 2 (q + 2 only for a divisor below 2^17, whose
  // normalisation drops one bit), and d times an estimate above q may pass 2^32. So the quotient
  // starts at the estimate less 2 (not below 0), whose product with d cannot pass the dividend, and
  // three steps add 1 while the remainder is at least d.
  Operand* below_two = Wide(OPCODE_sltw, ql, Const(2), qh, Const(0), nullptr)->Output(0);
  Instruction* less_two = Wide(OPCODE_subw, ql, Const(2), qh, Const(0), nullptr);
  Operand* q_low = Op(OPCODE_sel, {below_two, Const(0), less_two->Output(0)});
  Operand* q_high = Op(OPCODE_sel, {below_two, Const(0), less_two->Output(1)});
  // d * q, which stays below 2^32, and the remainder.
  Instruction* m1 = Build(OPCODE_madnw, {d_low, q_low, Zero()}, nullptr, 2);
  Instruction* m2 = Build(OPCODE_madnw, {d_high, q_low, m1->Output(1)}, nullptr, 2);
  Instruction* m3 = Build(OPCODE_madnw, {d_low, q_high, m2->Output(0)}, nullptr, 2);
  Instruction* r = Wide(OPCODE_subw, n_low, m1->Output(0), n_high, m3->Output(0), nullptr);
  Operand* r_low = r->Output(0);
  Operand* r_high = r->Output(1);
  Instruction* low = nullptr;
  Instruction* high = nullptr;
  for (int step = 0; step < 3; ++step) {
    Operand* fits = Wide(OPCODE_slew, d_low, r_low, d_high, r_high, nullptr)->Output(0);
    Instruction* inc = Wide(OPCODE_addw, q_low, Const(1), q_high, Const(0), nullptr);
    low = Build(OPCODE_sel, {fits, inc->Output(0), q_low});
    high = Build(OPCODE_sel, {fits, inc->Output(1), q_high});
    q_low = low->Output(0);
    q_high = high->Output(0);
    if (step == 2) break;
    Instruction* less = Wide(OPCODE_subw, r_low, d_low, r_high, d_high, nullptr);
    r_low = Op(OPCODE_sel, {fits, less->Output(0), r_low});
    r_high = Op(OPCODE_sel, {fits, less->Output(1), r_high});
  }
  MoveOutput(inst, 1, high, 0);
  MoveOutput(inst, 0, low, 0);
  PropagateModifiers(inst->modifiers(), low);
  PropagateModifiers(inst->modifiers(), high);
  InsertBefore(inst, low);
  InsertBefore(inst, high);
  RemoveInstructionAndRelease(inst);
}

}  // namespace translation
