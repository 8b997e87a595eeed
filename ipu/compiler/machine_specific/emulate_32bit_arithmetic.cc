/*
 * Rewrites 32-bit integer instructions into instructions that work on 16-bit halves. Translate
 * walks the program once, and operand_pairs_ maps the id of a wide value to its high and low
 * halves, which is how an emulated producer reaches its later readers. The building blocks return
 * pairs whose producers are still unplaced; InsertPairProducers then gives them modifiers and puts
 * them before the instruction they replace. Block columns that carry a wide value become two
 * columns, and 16-bit readers take the low half. Operands of removed instructions are held until
 * the walk ends, because pairs may still refer to them.
 */
#include "ipu/compiler/machine_specific/emulate_32bit_arithmetic.h"

#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/machine_specific/lowering_builders.h"
#include "ipu/compiler/machine_specific/lowering_util.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/translator.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using lowering::Const;
using lowering::Null;
using lowering::S16;
using lowering::U16;
using lowering::Width16;
using lowering::Zero;
// Wide instructions identify their inputs by position, so an absent half needs a Null in its place
// to keep the later inputs from moving up.
Operand* OrNull(Operand* op) { return op != nullptr ? op : Null(); }

// The instruction's own modifiers with the width forced to 16.
InstructionModifiers I16(const Instruction* inst) {
  InstructionModifiers m = inst->modifiers();
  m.SetWidth(16);
  return m;
}
// Works on a copy, so the caller's modifiers keep the bit.
InstructionModifiers Without(InstructionModifiers m, int modifier) {
  m.Clear(modifier);
  m.Update();
  return m;
}

// A new, unplaced instruction with the given inputs. Without modifiers it keeps none (the framework
// gives it the emulated instruction's width and signedness when it places it); without an output it
// gets a fresh register: a predicate for a predicate result, scalar when every input is.
Instruction* Build(int opcode, std::initializer_list<Operand*> inputs, const InstructionModifiers* modifiers = nullptr,
                   Operand* output = nullptr) {
  Instruction* inst = CreateInstruction(opcode);
  CHECK(inst != nullptr) << "No instruction for opcode " << opcode;
  if (modifiers != nullptr) inst->set_modifiers(*modifiers);
  bool scalar = true;
  for (Operand* input : inputs) {
    // A null input is dropped, not turned into Null. EmulateLaneAccess depends on this: rdnx and
    // rdny pass an empty third operand and get a two-input instruction, while shift gets three.
    if (input == nullptr) continue;
    inst->AddInput(input);
    scalar = scalar && input->IsScalar();
  }
  // An output given by the caller keeps its register kind; the choice between scalar and vector
  // applies to fresh registers alone.
  if (output == nullptr) {
    output = (OpcodeMeta(opcode) & META_PREDICATE_OUTPUT) != 0 ? CreatePredicateOrScalarPredicate(scalar)
                                                                : CreateTempOrScalarTemp(scalar);
  }
  inst->AddOutput(output);
  return inst;
}
Operand* Out(Instruction* inst) { return inst->Output(0); }
Operand* Op(int opcode, std::initializer_list<Operand*> inputs, const InstructionModifiers* modifiers = nullptr) {
  return Out(Build(opcode, inputs, modifiers));
}

// The register kind of the instruction's output 0.
Operand* NewOfKind(const Instruction* inst) { return CreateRegisterOperand(inst->Output(0)->RegisterType(), -1); }

// The high half comes first here, while the wide instructions list their low output first. Only
// the halves and the signedness are set; a caller that knows the value fits in 16 bits sets
// is_16bit_ afterwards.
OperandPair MakePair(Operand* hi, Operand* lo, bool is_signed) {
  OperandPair pair;
  pair.hi_ = hi;
  pair.lo_ = lo;
  pair.is_signed_ = is_signed;
  return pair;
}

// Gives `modifiers` to the unplaced instruction and to all its unplaced producers that have no
// modifier bit yet; instructions built with explicit modifiers keep them, but their producers are
// still visited.
void GiveModifiers(const InstructionModifiers& modifiers, Instruction* inst) {
  // A producer that already belongs to a program ends the recursion, so existing code that feeds
  // the new sequence keeps its modifiers.
  if (inst == nullptr || inst->program() != nullptr) return;
  if (inst->modifiers().bits() == 0) inst->set_modifiers(modifiers);
  for (Operand* input : inst->Inputs()) GiveModifiers(modifiers, input->producer());
}

// Either the modifier on the instruction or the property of its opcode is enough.
bool IsFloatingPointInstruction(const Instruction* inst) {
  return inst->modifiers().floating_point_ || (inst->Meta() & META_FLOATING_POINT) != 0;
}

// A constant shift amount as a 32-bit integer.
int32_t Amount(const OperandPair& b) { return static_cast<int32_t>(b.constant_); }
// The unsigned cast puts negative amounts above the limit too: -1 becomes 4294967295. An amount of
// exactly 32 is not above it.
bool AboveDoubleWidth(int32_t n) { return static_cast<uint32_t>(n) > 32u; }

}  // namespace

// Builds a pair from the instructions that write the halves. The one for the high half must have a
// single output; the one for the low half may have a second output if that is a predicate.
OperandPair::OperandPair(Instruction* hi, Instruction* lo, bool is_signed, bool is_16bit)
    : is_16bit_(is_16bit), is_signed_(is_signed) {
  if (hi != nullptr) {
    CHECK(1 == hi->Outputs().size());
    hi_ = hi->Output(0);
  }
  if (lo != nullptr) {
    CHECK(lo->Outputs().size() == 1 || (lo->Outputs().size() == 2 && (lo->Output(1)->Meta() & OPERAND_PREDICATE)));
    lo_ = lo->Output(0);
  }
}

// Splits a constant so that the low half follows the signedness. Signed -2 gives hi -1 and lo -2
// and fits in 16 bits. The value 40000 fits as unsigned, but as signed its low half reads -25536,
// which differs from the value, so is_16bit_ is false.
OperandPair OperandPair::Constant(int64_t value, bool is_signed) {
  OperandPair pair;
  const int64_t low = is_signed ? static_cast<int16_t>(value & 0xFFFF) : (value & 0xFFFF);
  pair.hi_ = Const(value >> 16);
  pair.lo_ = Const(low);
  pair.is_16bit_ = value == low;
  pair.is_signed_ = is_signed;
  pair.is_constant_ = true;
  // Marks a value that was extended, not split: block columns and 16-bit readers go on using the
  // original operand.
  pair.is_promoted_ = true;
  pair.constant_ = value;
  return pair;
}

// A missing high half does not make the pair a vector, but the low half must exist.
bool OperandPair::IsScalar() const {
  CHECK(lo_ != nullptr);
  return lo_->IsScalar() && (hi_ == nullptr || hi_->IsScalar());
}

bool Has32bitInstructions(const Program* program) {
  for (const Instruction* inst : program->instructions()) {
    // An unpack counts at any width, because Translate has to resolve it into moves of the two
    // halves.
    if (inst->modifiers().width() == 32 || inst->Opcode() == OPCODE_unpack) return true;
  }
  return false;
}

// The high half of the 16-bit value `x` an unpack reads: its sign when the unpack or the value's
// producer is signed (a signed 32-bit value that bit-width optimisation narrowed to 16 bits keeps
// its sign whatever the unpack's modifiers), zero otherwise.
Operand* MakeHighHalf(Instruction* inst, Operand* x) {
  const bool signed_value = x->producer() != nullptr && x->producer()->is_signed();
  if (!inst->is_signed() && !signed_value) return Zero();
  InstructionModifiers modifiers = inst->modifiers();
  // When only the producer is signed, the unpack's modifiers would make the shift fill with zeros.
  // For 0x8000 the signed shift by 15 gives 0xFFFF, the right high half, while an unsigned one
  // would give 1.
  if (!inst->is_signed()) {
    modifiers.Set(INSTRUCTION_MODIFIER_s);
    modifiers.Update();
  }
  Instruction* shr = Build(OPCODE_shr, {x, Const(15)}, &modifiers);
  InsertBefore(inst, shr);
  return Out(shr);
}

// ---------------------------------------------------------------------------------------------
// Building blocks.

OperandPair EmulateWideOperation(int wide_opcode, Instruction* inst, const OperandPair& a, const OperandPair& b) {
  // Builds one instruction that computes both halves. It gets no modifiers here, so
  // InsertPairProducers later gives it width 16 and the signedness of the emulated instruction.
  const OperandPair& left = a;
  CHECK(left.IsValid()) << inst->ToString();
  const bool scalar = a.IsScalar() && (b.IsEmpty() || b.IsScalar());
  Instruction* wide = CreateInstruction(wide_opcode);
  // The order is both low halves, then both high halves. A unary operation passes an empty b,
  // whose two places become Null.
  for (Operand* input : {a.lo_, b.lo_, a.hi_, b.hi_}) wide->AddInput(OrNull(input));
  // A wide compare writes two predicates instead of two data registers; EmulateInstruction takes
  // the low one as the result.
  const bool predicate = (OpcodeMeta(wide_opcode) & META_PREDICATE_OUTPUT) != 0;
  for (int i = 0; i < 2; ++i) {
    wide->AddOutput(predicate ? CreatePredicateOrScalarPredicate(scalar) : CreateTempOrScalarTemp(scalar));
  }
  OperandPair r = MakePair(wide->Output(1), wide->Output(0), inst->is_signed());
  return r;
}

// Multiplies two 16-bit factors and combines the 32-bit product with c, whose low half precedes
// its high half in the inputs. The modifiers are set here because the partial products of one
// multiplication can differ in signedness, which the common modifiers given at placement could not
// express.
OperandPair BuildWideMultiply(int wide_opcode, const InstructionModifiers& modifiers, Operand* x, Operand* y,
                              const OperandPair& c) {
  const bool scalar = x->IsScalar() && y->IsScalar() && (c.IsEmpty() || c.IsScalar());
  Instruction* wide = CreateInstruction(wide_opcode);
  wide->set_modifiers(modifiers);
  for (Operand* input : {x, y, OrNull(c.lo_), OrNull(c.hi_)}) wide->AddInput(input);
  wide->AddOutput(CreateTempOrScalarTemp(scalar));
  wide->AddOutput(CreateTempOrScalarTemp(scalar));
  return MakePair(wide->Output(1), wide->Output(0), modifiers.Has(INSTRUCTION_MODIFIER_s));
}

namespace {
// Carries the caller's signedness so that a zero accumulator does not fail the signedness test for
// the single-multiply form in MultiplyAccumulatePair.
OperandPair ZeroAccumulator(bool is_signed) {
  OperandPair z = MakePair(Zero(), Zero(), is_signed);
  z.is_16bit_ = true;
  return z;
}

// The pair of a non-negative constant below 2^31 (a shift amount or a rounding term).
OperandPair UnsignedConstantPair(int64_t value) {
  // Unlike OperandPair::Constant, the low half stays in 0 to 65535 whatever the signedness of the
  // instruction: 70000 gives hi 1 and lo 4464.
  OperandPair g;
  g.hi_ = Const(value >> 16);
  g.lo_ = Const(value & 0xFFFF);
  g.is_constant_ = true;
  g.is_16bit_ = value >= 0 && value <= 0xFFFF;
  g.constant_ = value;
  return g;
}

// The 16-bit multiply-accumulate sequences of a product accumulated with c, without precision.
OperandPair MultiplyAccumulatePair(Instruction* inst, const InstructionModifiers& i16, int wide_opcode,
                                   const OperandPair& a, const OperandPair& b, const OperandPair& c) {
  // If both factors fit in 16 bits and all signs agree with the instruction, one 16 x 16 multiply
  // gives the exact 32-bit product and the longer sequence is not needed.
  const bool is_signed = inst->is_signed();
  if (a.is_signed_ == is_signed && b.is_signed_ == is_signed && c.is_signed_ == is_signed && a.is_16bit_ &&
      b.is_16bit_) {
    return BuildWideMultiply(wide_opcode, i16, a.lo_, b.lo_, c);
  }
  // Long multiplication modulo 2^32: the low product with c, then the two cross products added to
  // its high half. With a = 0x10002 and b = 3, the low product is 6, the cross products add 1 * 3
  // and 2 * 0, and the result is hi 3, lo 6, which is 0x30006. The product of the two high halves
  // lies above bit 31 and is left out.
  InstructionModifiers m0 = i16;
  Operand* x = a.lo_;
  Operand* y = b.lo_;
  // Bit 15 of a low half is an ordinary value bit, so the low product must be unsigned even in a
  // signed multiply. Signed constants have to be rebuilt for it: the low half of -2 is stored as
  // -2 and has to read 65534 here.
  if (i16.Has(INSTRUCTION_MODIFIER_s)) {
    m0 = Without(i16, INSTRUCTION_MODIFIER_s);
    if (a.is_constant_) x = Const(a.constant_ & 0xFFFF);
    if (b.is_constant_) y = Const(b.constant_ & 0xFFFF);
  }
  OperandPair t1 = BuildWideMultiply(wide_opcode, m0, x, y, c);
  // Only the high half of the first product moves up into the cross products. Its own high half is
  // absent, so the next multiply gets Null in that place.
  OperandPair carry = MakePair(nullptr, t1.hi_, false);
  carry.is_16bit_ = true;
  OperandPair t2 = BuildWideMultiply(OPCODE_madnw, i16, a.hi_, b.lo_, carry);
  OperandPair t3 = BuildWideMultiply(OPCODE_madww, i16, a.lo_, b.hi_, t2);
  // The high half of t3 stands for bits 32 and up of the result and is dropped.
  return MakePair(t3.lo_, t1.lo_, is_signed);
}
}  // namespace

OperandPair EmulateMultiplyAccumulate(Instruction* inst, int wide_opcode, const OperandPair& a, const OperandPair& b,
                                      const OperandPair& c) {
  const int precision = inst->modifiers().precision_;
  if (precision == 0) return MultiplyAccumulatePair(inst, I16(inst), wide_opcode, a, b, c);
  // A fixed-point multiply-accumulate computes c + ((a * b + rounding) >> precision) (the product
  // minus c for msub): the product is scaled before c joins it. The product is built without the
  // precision and rounding bits, the rounding term added, the sum shifted, and c added last.
  InstructionModifiers plain = I16(inst);
  // Left on, these bits would scale and round each partial product by itself, before the parts are
  // put together.
  for (int modifier : {INSTRUCTION_MODIFIER_f0, INSTRUCTION_MODIFIER_f1, INSTRUCTION_MODIFIER_f2,
                       INSTRUCTION_MODIFIER_f4, INSTRUCTION_MODIFIER_f8, INSTRUCTION_MODIFIER_f12,
                       INSTRUCTION_MODIFIER_f16, INSTRUCTION_MODIFIER_rtn}) {
    plain.Clear(modifier);
  }
  plain.Update();
  // Always an addition to zero, even for msub: c has not been scaled and is subtracted from the
  // shifted product at the end.
  OperandPair product = MultiplyAccumulatePair(inst, plain, OPCODE_madww, a, b, ZeroAccumulator(inst->is_signed()));
  const int64_t rounding = inst->modifiers().rounding_;
  // With a precision of 8 and a rounding term of 128, a product of 1000 becomes 1128 and then 4;
  // without the term, 1000 >> 8 would give 3.
  if (rounding != 0) {
    product = EmulateWideOperation(OPCODE_addw, inst, product, UnsignedConstantPair(rounding));
  }
  const OperandPair amount = UnsignedConstantPair(precision);
  // Uses the plain 16-bit shift sequence, whether or not the extended instruction set is on. The
  // signedness of the instruction decides between sign and zero fill.
  const OperandPair scaled = EmulateShr(inst, product, amount);
  // A constant amount is read by value, not as an operand.
  for (Operand* half : {amount.lo_, amount.hi_}) {
    if (half->IsUnused()) half->DeleteIfUnused(nullptr);
  }
  return EmulateWideOperation(wide_opcode == OPCODE_msubww ? OPCODE_subw : OPCODE_addw, inst, scaled, c);
}

// A multiplication is a multiply-accumulate with zero, so it shares the fixed-point handling and
// the single-multiply form.
OperandPair EmulateMulWide(Instruction* inst, const OperandPair& a, const OperandPair& b) {
  return EmulateMultiplyAccumulate(inst, OPCODE_madww, a, b, ZeroAccumulator(inst->is_signed()));
}

// Computes a - (a / b) * b in three wide steps: 17 rem 5 has the quotient 3 and the product 15,
// which leaves 2.
OperandPair EmulateRemWide(Instruction* inst, const OperandPair& a, const OperandPair& b) {
  const OperandPair q = EmulateWideOperation(OPCODE_divw, inst, a, b);
  const OperandPair p = EmulateMultiplyAccumulate(inst, OPCODE_madww, q, b, ZeroAccumulator(inst->is_signed()));
  return EmulateWideOperation(OPCODE_subw, inst, a, p);
}

// Fills the second operand's places with Zero, since a count has one operand. The order is again
// low halves, then high halves.
OperandPair EmulateClzWide(Instruction* inst, const OperandPair& a, const OperandPair&) {
  Instruction* clzw = CreateInstruction(OPCODE_clzw);
  for (Operand* input : {OrNull(a.lo_), Zero(), OrNull(a.hi_), Zero()}) clzw->AddInput(input);
  clzw->AddOutput(CreateTempOrScalarTemp(a.IsScalar()));
  clzw->AddOutput(Null());
  (void)inst;
  // The count fits in 16 bits: the high half is a Zero of its own. The Null the clzw writes stays
  // the clzw's alone, so no pass that releases a reader's inputs frees an operand still listed.
  OperandPair r = MakePair(Zero(), clzw->Output(0), false);
  r.is_16bit_ = true;
  return r;
}

OperandPair EmulateShlWide(Instruction* inst, const OperandPair& a, const OperandPair& b) {
  // The single 16 x 16 -> 32 product is exact only when it reads a's low half with a's own
  // signedness: a signed 16-bit value shifted by an unsigned instruction takes the general sequence.
  if (b.is_constant_ && a.is_16bit_ && a.is_signed_ == inst->is_signed() &&
      b.constant_ <= (inst->is_signed() ? 14 : 15)) {
    const InstructionModifiers i16 = I16(inst);
    // A shift by 3 becomes a multiplication by 8, whose 32-bit product supplies both halves in one
    // instruction. Signed shifts stop at 14 because 1 << 15 is 32768, which does not fit a signed
    // 16-bit factor; unsigned shifts may go to 15.
    const uint64_t multiplier = uint64_t{1} << (static_cast<uint64_t>(b.constant_) & 63);
    return BuildWideMultiply(OPCODE_madnw, i16, a.lo_, Const(static_cast<int64_t>(multiplier)),
                             ZeroAccumulator(false));
  }
  return EmulateShl(inst, a, b);
}

namespace {
// A shift by zero still gets registers of its own, of the output's kind, instead of sharing those
// of a.
OperandPair CopyPair(Instruction* inst, const OperandPair& a) { return EmulateMove(OPCODE_copy, inst, a, OperandPair()); }

// Shifts by a constant of 16 to 32 to the left: the low half moves into the high half.
OperandPair ShlIntoHighHalf(Instruction* inst, const OperandPair& a, int32_t n, bool is_signed) {
  // For n = 20 the high half is the old low half shifted left by 4 and the low half is zero. For n
  // = 16 no shift is built and the pair reuses the operand a.lo_, so its producer may already be
  // placed. For n = 32 the 16-bit shift is by 16 and has to give 0.
  Operand* hi = n == 16 ? a.lo_ : Op(OPCODE_shl, {a.lo_, Const(n - 16)});
  (void)inst;
  return MakePair(hi, Zero(), is_signed);
}

// The constant cases of a right shift shared by both forms; false when none applies.
bool ConstantShr(Instruction* inst, const OperandPair& a, int32_t n, OperandPair* r) {
  // Returns false for amounts from 1 to 15, where bits cross from the high half into the low one;
  // the caller then builds that sequence in its own way.
  const bool is_signed = inst->is_signed();
  if (n == 0) {
    *r = CopyPair(inst, a);
    return true;
  }
  // Everything is shifted out of a known value, so the result is a constant: all ones for a
  // negative signed value, zero otherwise. The -1 and the 0xFFFF are the same 16 bits, written for
  // the high and the low half.
  if (AboveDoubleWidth(n) && a.is_constant_) {
    if (is_signed && a.constant_ < 0) {
      *r = MakePair(Const(-1), Const(0xFFFF), true);
    } else {
      *r = MakePair(Zero(), Zero(), is_signed);
    }
    return true;
  }
  // The old high half moves down. For n = 20 the low half is a.hi_ shifted right by 4, and the
  // high half is 16 copies of the sign, or zero when unsigned. These shifts have no modifiers yet
  // and take the signedness of the instruction at placement.
  if (n >= 16) {
    Operand* hi = is_signed ? Op(OPCODE_shr, {a.hi_, Const(15)}) : Zero();
    Operand* lo = n == 16 ? a.hi_ : Op(OPCODE_shr, {a.hi_, Const(n - 16)});
    *r = MakePair(hi, lo, is_signed);
    return true;
  }
  return false;
}
}  // namespace

OperandPair EmulateShl(Instruction* inst, const OperandPair& a, const OperandPair& b) {
  const bool is_signed = inst->is_signed();
  if (b.is_constant_) {
    const int32_t n = Amount(b);
    if (n == 0) return CopyPair(inst, a);
    if (n >= 1 && n <= 15) {
      Operand* lo = Op(OPCODE_shl, {a.lo_, Const(n)});
      // For n = 4 and 0x00012345 the low half becomes 0x3450. The high half is 0x0010 combined
      // with the top four bits of the old low half, 2, so the result is 0x00123450. The right
      // shift is unsigned because sign fill from bit 15 would spoil the upper bits of the high
      // half.
      Operand* hi = Op(OPCODE_or, {Op(OPCODE_shl, {a.hi_, Const(n)}), Op(OPCODE_shr, {a.lo_, Const(16 - n)}, &U16())});
      return MakePair(hi, lo, is_signed);
    }
    if (n >= 16 && n <= 32) return ShlIntoHighHalf(inst, a, n, is_signed);
    // Amounts above 32 and negative ones end up here.
    return MakePair(Zero(), Zero(), is_signed);
  }
  // Only the low half of a variable amount is read.
  Operand* n = b.lo_;
  Operand* lo = Op(OPCODE_shl, {a.lo_, n});
  // Both arms are computed and the predicate 16 <= n picks one: a.lo_ shifted by n - 16, or the
  // two crossing parts. The sequence counts on 16-bit shifts by 16 or more giving 0, in the low
  // half when n >= 16 and in the right shift by 16 - n when n = 0.
  Operand* hi = Op(OPCODE_sel, {Op(OPCODE_sle, {Const(16), n}), Op(OPCODE_shl, {a.lo_, Op(OPCODE_sub, {n, Const(16)})}),
                                Op(OPCODE_or, {Op(OPCODE_shl, {a.hi_, n}),
                                               Op(OPCODE_shr, {a.lo_, Op(OPCODE_sub, {Const(16), n}, &S16())}, &U16())})});
  return MakePair(hi, lo, is_signed);
}

OperandPair EmulateShr(Instruction* inst, const OperandPair& a, const OperandPair& b) {
  const bool is_signed = inst->is_signed();
  if (b.is_constant_) {
    const int32_t n = Amount(b);
    OperandPair r;
    if (ConstantShr(inst, a, n, &r)) return r;
    // The mirror of the left shift: for n = 4 and 0x00123450, 0x0345 from the low half joins
    // 0x2000 from the high one to make 0x2345, and the high half becomes 1. The low half is
    // shifted as unsigned because its bit 15 is no sign.
    Operand* lo = Op(OPCODE_or, {Op(OPCODE_shr, {a.lo_, Const(n)}, &U16()), Op(OPCODE_shl, {a.hi_, Const(16 - n)})});
    Operand* hi = Op(OPCODE_shr, {a.hi_, Const(n)});
    return MakePair(hi, lo, is_signed);
  }
  Operand* n = b.lo_;
  // As in EmulateShl, both arms are computed. For n >= 16 the low half comes from a.hi_ alone,
  // shifted by n - 16.
  Operand* lo = Op(OPCODE_sel, {Op(OPCODE_sle, {Const(16), n}), Op(OPCODE_shr, {a.hi_, Op(OPCODE_sub, {n, Const(16)})}),
                                Op(OPCODE_or, {Op(OPCODE_shr, {a.lo_, n}, &U16()),
                                               Op(OPCODE_shl, {a.hi_, Op(OPCODE_sub, {Const(16), n})})})});
  // For n >= 16 this shift must leave just the fill: copies of the sign for a signed instruction,
  // zero for an unsigned one.
  Operand* hi = Op(OPCODE_shr, {a.hi_, n});
  return MakePair(hi, lo, is_signed);
}

// Uses the wide shift only where bits cross between the halves or the amount is variable. Constant
// shifts by 0, by 16 to 32 and beyond need at most one 16-bit shift or a copy.
OperandPair EmulateShlExtended(Instruction* inst, const OperandPair& a, const OperandPair& b) {
  if (b.is_constant_) {
    const int32_t n = Amount(b);
    if (AboveDoubleWidth(n)) return MakePair(Zero(), Zero(), false);
    if (n == 0) return CopyPair(inst, a);
    if (n >= 16) return ShlIntoHighHalf(inst, a, n, false);
    // The pair of two equal constants is not a 32-bit number: shlw gets the same amount in the
    // places of both halves of its second operand.
    return EmulateWideOperation(OPCODE_shlw, inst, a, MakePair(Const(n), Const(n), false));
  }
  return EmulateWideOperation(OPCODE_shlw, inst, a, MakePair(b.lo_, b.lo_, false));
}

// ConstantShr deals with the amounts that need no crossing bits. What is left goes to shrw, with
// the amount repeated for both halves as in EmulateShlExtended.
OperandPair EmulateShrExtended(Instruction* inst, const OperandPair& a, const OperandPair& b) {
  if (b.is_constant_) {
    const int32_t n = Amount(b);
    OperandPair r;
    if (ConstantShr(inst, a, n, &r)) return r;
    return EmulateWideOperation(OPCODE_shrw, inst, a, MakePair(Const(n), Const(n), false));
  }
  return EmulateWideOperation(OPCODE_shrw, inst, a, MakePair(b.lo_, b.lo_, false));
}

// No bit depends on a bit of the other half, so each half is computed by itself. A not has one
// operand, so b is empty and must not be read.
OperandPair EmulateBitwise(int opcode, Instruction* inst, const OperandPair& a, const OperandPair& b) {
  if (opcode == OPCODE_not) return MakePair(Op(opcode, {a.hi_}), Op(opcode, {a.lo_}), inst->is_signed());
  return MakePair(Op(opcode, {a.hi_, b.hi_}), Op(opcode, {a.lo_, b.lo_}), inst->is_signed());
}

OperandPair EmulateMove(int opcode, Instruction* inst, const OperandPair& a, const OperandPair& b) {
  CHECK(b.lo_ == nullptr && b.hi_ == nullptr);
  const bool is_signed = inst->is_signed();
  // The new registers are of the same kind as the original output, so a move into another register
  // file still ends there.
  Operand* hi = Out(Build(opcode, {a.hi_}, nullptr, NewOfKind(inst)));
  Operand* lo = Out(Build(opcode, {a.lo_}, nullptr, NewOfKind(inst)));
  OperandPair r = MakePair(hi, lo, is_signed);
  // A move by an instruction of the other signedness can change what the low half alone means. The
  // constant 40000 has bit 15 set: as a signed 16-bit value it would read -25536, so the pair may
  // no longer count as 16-bit. A constant with bit 15 clear reads the same both ways.
  bool changes;
  if (a.is_constant_) {
    changes = (a.constant_ & 0x8000) != 0 && is_signed != (a.constant_ < 0);
  } else {
    changes = IsSignedOperand(a.lo_) != is_signed;
  }
  r.is_16bit_ = a.is_16bit_ && !changes;
  return r;
}

// Both halves travel the same distance, so their lanes stay matched. The distances are taken from
// the low halves of b and c only.
OperandPair EmulateLaneAccess(int opcode, Instruction* inst, const OperandPair& a, const OperandPair& b,
                              const OperandPair& c) {
  Operand* hi = Out(Build(opcode, {a.hi_, b.lo_, c.lo_}, nullptr, NewOfKind(inst)));
  Operand* lo = Out(Build(opcode, {a.lo_, b.lo_, c.lo_}, nullptr, NewOfKind(inst)));
  OperandPair r = MakePair(hi, lo, inst->is_signed());
  // Moving a value between lanes does not change it, so a 16-bit value stays one.
  r.is_16bit_ = a.is_16bit_;
  return r;
}

OperandPair EmulateRdnxyi(Instruction* inst, const OperandPair& a, const OperandPair& b, const OperandPair& c) {
  // The middle operand becomes a memory immediate and must be a constant. It is given whole to
  // both reads, while a and c are split by half.
  CHECK(b.is_constant_);
  Operand* hi = Out(Build(OPCODE_rdnxyi, {a.hi_, CreateConstantOperand(OPERAND_CONSTANT_MemImm, b.constant_), c.hi_},
                          nullptr, NewOfKind(inst)));
  Operand* lo = Out(Build(OPCODE_rdnxyi, {a.lo_, CreateConstantOperand(OPERAND_CONSTANT_MemImm, b.constant_), c.lo_},
                          nullptr, NewOfKind(inst)));
  OperandPair r = MakePair(hi, lo, inst->is_signed());
  r.is_16bit_ = a.is_16bit_;
  return r;
}

OperandPair EmulateBroadcast(Instruction* inst, const OperandPair& a) {
  const InstructionModifiers i16 = I16(inst);
  // Inputs 1 to 4 are passed on unchanged to both halves, as far as the instruction has them; only
  // input 0 is split.
  auto half = [&](Operand* x) {
    Instruction* b = CreateInstruction(OPCODE_broadcast);
    b->set_modifiers(i16);
    b->AddInput(x);
    for (int i = 1; i <= 4 && i < static_cast<int>(inst->Inputs().size()); ++i) b->AddInput(inst->Input(i));
    b->AddOutput(NewOfKind(inst));
    return b->Output(0);
  };
  Operand* lo = half(a.lo_);
  Operand* hi = half(a.hi_);
  return MakePair(hi, lo, inst->is_signed());
}

// ---------------------------------------------------------------------------------------------
// The pass.

Emulate32bitArithmetic::Emulate32bitArithmetic(Program* program, bool use_extended_isa)
    : BaseTranslation(program), use_extended_isa_(use_extended_isa) {}

Emulate32bitArithmetic::~Emulate32bitArithmetic() = default;

// Fills the table of operations that take at most two wide operands. The ones with predicates,
// three operands or special distances are handled in the switch of EmulateInstruction.
void Emulate32bitArithmetic::InitializeEmulationTable() {
  conversion_opcodes_ = {OPCODE_i2f, OPCODE_f2i};
  emulation_table_.clear();
  auto wide = [this](int opcode, int wide_opcode) {
    // The opcode is captured by value because the stored function outlives this call.
    emulation_table_[opcode] = [wide_opcode](Instruction* inst, const OperandPair& a, const OperandPair& b) {
      return EmulateWideOperation(wide_opcode, inst, a, b);
    };
  };
  wide(OPCODE_add, OPCODE_addw);
  wide(OPCODE_sub, OPCODE_subw);
  emulation_table_[OPCODE_mul] = EmulateMulWide;
  wide(OPCODE_div, OPCODE_divw);
  emulation_table_[OPCODE_rem] = EmulateRemWide;
  wide(OPCODE_avg, OPCODE_avgw);
  wide(OPCODE_abs, OPCODE_absw);
  wide(OPCODE_absadd, OPCODE_absaddw);
  wide(OPCODE_max, OPCODE_maxw);
  wide(OPCODE_min, OPCODE_minw);
  wide(OPCODE_seq, OPCODE_seqw);
  wide(OPCODE_sne, OPCODE_snew);
  wide(OPCODE_slt, OPCODE_sltw);
  wide(OPCODE_sle, OPCODE_slew);
  // The same opcode gets the wide shift instructions when the extended instruction set may be
  // used, and sequences without them otherwise.
  emulation_table_[OPCODE_shl] = use_extended_isa_ ? EmulateShlExtended : EmulateShlWide;
  emulation_table_[OPCODE_shr] = use_extended_isa_ ? EmulateShrExtended : EmulateShr;
  emulation_table_[OPCODE_clz] = EmulateClzWide;
  for (int opcode : {OPCODE_and, OPCODE_or, OPCODE_xor, OPCODE_not}) {
    emulation_table_[opcode] = [opcode](Instruction* inst, const OperandPair& a, const OperandPair& b) {
      return EmulateBitwise(opcode, inst, a, b);
    };
  }
  for (int opcode : {OPCODE_mov, OPCODE_mmov, OPCODE_set, OPCODE_copy}) {
    emulation_table_[opcode] = [opcode](Instruction* inst, const OperandPair& a, const OperandPair& b) {
      return EmulateMove(opcode, inst, a, b);
    };
  }
  for (int opcode : {OPCODE_rdnx, OPCODE_rdny}) {
    emulation_table_[opcode] = [opcode](Instruction* inst, const OperandPair& a, const OperandPair& b) {
      // The empty third operand is left out when the instruction is built, so these reads get just
      // the value and one distance.
      return EmulateLaneAccess(opcode, inst, a, b, OperandPair());
    };
  }
}

// Goes forward once, so the halves of a value are recorded before its later readers look for them.
// A loop's next values are the exception, as they are written after the loop start;
// WidenLoopColumns looks ahead for those.
void Emulate32bitArithmetic::Translate() {
  InitializeEmulationTable();
  operand_pairs_.clear();
  const Instruction::InstructionList& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    // The iterator moves on before the instruction is handled, since handling may remove it.
    // Instructions inserted before the next one are therefore not visited again.
    ++it;
    Instruction* next = it == list.end() ? nullptr : *it;
    const int width = inst->modifiers().width();
    if (inst->IsBlockStart() || inst->IsBlockEnd()) {
      // Carried values become two columns. The inputs before the import index belong to the block
      // itself and take the low half of a split value instead.
      SplitBlockOperands(inst);
      const int imports = GetBlockImportIndex(inst);
      for (int i = 0; i < imports; ++i) NarrowInput(inst, i);
      InstructionModifiers m = inst->modifiers();
      m.SetWidth(16);
      inst->set_modifiers(m);
    } else if (inst->Opcode() == OPCODE_pack) {
      HandlePack(inst);
    } else if (inst->Opcode() == OPCODE_unpack) {
      HandleUnpack(inst);
    } else if (width != 32) {
      // A narrower instruction that reads a split value needs only its low 16 bits.
      for (int i = 0; i < static_cast<int>(inst->Inputs().size()); ++i) NarrowInput(inst, i);
    } else if (inst->Opcode() == OPCODE_dump) {
      EmulateDump(inst);
    } else if (conversion_opcodes_.count(inst->Opcode()) != 0) {
      // Has to come before the floating-point case: a conversion needs a whole packed value on its
      // integer side, where narrowing would lose the high half.
      EmulateConversion(inst, next);
    } else if (IsFloatingPointInstruction(inst)) {
      // Floating-point values are not split, so the instruction stays whole and its split inputs
      // are replaced by their low halves.
      for (int i = 0; i < static_cast<int>(inst->Inputs().size()); ++i) NarrowInput(inst, i);
    } else {
      EmulateInstruction(inst);
    }
  }
  // Halves may be read in blocks nested below the one that defines them. This waits until the walk
  // is over, when the readers have been rewritten to use the halves; halves without a producer
  // need no import.
  for (const auto& entry : operand_pairs_) {
    if (entry.second.lo_ != nullptr && entry.second.lo_->producer() != nullptr) {
      ImportIntoConsumerBlocks(entry.second.lo_);
    }
    if (entry.second.hi_ != nullptr && entry.second.hi_->producer() != nullptr) {
      ImportIntoConsumerBlocks(entry.second.hi_);
    }
  }
  // Must come last, as it empties the table that the loop above reads.
  ReleaseHeldOperands();
}

void Emulate32bitArithmetic::Hold(Operand* op) {
  // The set makes sure an operand is held once however often it is passed in, which matches the
  // single Unhold at the end.
  if (op != nullptr && held_.insert(op).second) op->Hold();
}

void Emulate32bitArithmetic::HoldPair(const OperandPair& pair) {
  Hold(pair.lo_);
  Hold(pair.hi_);
}

// Called before an instruction is taken out. Its operands can still be in use as halves of a pair,
// as the inputs of a removed pack are.
void Emulate32bitArithmetic::HoldOperands(const Instruction* inst) {
  for (Operand* op : inst->Inputs()) Hold(op);
  for (Operand* op : inst->Outputs()) Hold(op);
}

void Emulate32bitArithmetic::ReleaseHeldOperands() {
  // Candidates: the held operands and the halves of every pair (a half nothing reads, such as
  // the constant pair of an operand that was only promoted, is not part of the program).
  std::set<Operand*> candidates;
  for (const auto& entry : operand_pairs_) {
    for (Operand* half : {entry.second.lo_, entry.second.hi_}) {
      if (half != nullptr) candidates.insert(half);
    }
  }
  // Operands that are both held and half of a pair appear once in the set, so they are offered for
  // release once.
  for (Operand* op : held_) {
    op->Unhold();
    candidates.insert(op);
  }
  // The table goes first, since its entries may point to operands that the next call frees.
  operand_pairs_.clear();
  ReleaseUnlistedOperands(candidates, program_);
  held_.clear();
}

// A pack costs no instruction: input 0 becomes the low half and input 1 the high half of its
// output, and later readers find them through the table.
void Emulate32bitArithmetic::HandlePack(Instruction* inst) {
  OperandPair pair = MakePair(inst->Input(1), inst->Input(0), inst->is_signed());
  SetOperandPair(inst->Output(0), pair);
  HoldOperands(inst);
  RemoveInstruction(inst, false);
}

void Emulate32bitArithmetic::HandleUnpack(Instruction* inst) {
  Operand* x = inst->Input(0);
  Operand* lo = x;
  Operand* hi = nullptr;
  // If the value was split or promoted before, its halves are used as they are.
  auto found = operand_pairs_.find(x->id());
  if (found != operand_pairs_.end()) {
    lo = found->second.lo_;
    hi = found->second.hi_;
  } else if (x->IsConstant()) {
    // A 32-bit constant (one propagated into the unpack): its own two halves.
    const OperandPair pair = OperandPair::Constant(ReadConstant(x), inst->is_signed());
    HoldPair(pair);  // a half nothing reads goes with the held operands
    lo = pair.lo_;
    hi = pair.hi_;
  } else {
    // Without a recorded pair the value must be 16 bits wide, because its high half is then made
    // up from the sign. For a producer of any other width that would lose bits, so the compiler
    // stops.
    if (!(lo->IsConstant() || (lo->producer_ != nullptr && lo->producer_->modifiers().width() == 16))) {
      LOG(FATAL) << "Check failed: lo->IsConstant() || lo->producer_->width() == 16 " << inst->ToString();
    }
    hi = MakeHighHalf(inst, x);
  }
  // The moves take over the unpack's own output operands, so the readers of output 0 (low) and
  // output 1 (high) need no change.
  for (auto [half, output] : {std::pair<Operand*, int>{hi, 1}, std::pair<Operand*, int>{lo, 0}}) {
    Instruction* mov = CreateInstruction(OPCODE_mov);
    mov->set_modifiers(inst->modifiers());
    mov->AddInput(half);
    MoveOutput(inst, output, mov, -1);
    InsertBefore(inst, mov);
  }
  HoldOperands(inst);
  RemoveInstruction(inst, false);
}

void Emulate32bitArithmetic::EmulateInstruction(Instruction* inst) {
  std::vector<OperandPair> inputs;
  for (int i = 0; i < static_cast<int>(inst->Inputs().size()); ++i) {
    Operand* x = inst->Input(i);
    // Predicates and other non-data inputs are skipped, so positions in inputs count data operands
    // only: the two values of a sel are 0 and 1, although they are inputs 1 and 2 of the
    // instruction.
    if (!x->IsData() || x->IsPredicate()) continue;
    inputs.push_back(GetOperandPair(x, inst));
  }
  // A missing operand reads as an empty pair, which lets unary operations use the same two-operand
  // functions.
  auto input = [&inputs](size_t i) { return i < inputs.size() ? inputs[i] : OperandPair(); };
  OperandPair r;
  switch (inst->Opcode()) {
    case OPCODE_sel: {
      CHECK(inst->Input(0)->IsPredicate()) << inst->ToString();
      Operand* p = inst->Input(0);
      const OperandPair a = input(0);
      const OperandPair b = input(1);
      // One predicate chooses both halves, so the result cannot mix the two values.
      r = MakePair(Op(OPCODE_sel, {p, a.hi_, b.hi_}), Op(OPCODE_sel, {p, a.lo_, b.lo_}), inst->is_signed());
      break;
    }
    case OPCODE_mad:
      r = EmulateMultiplyAccumulate(inst, OPCODE_madww, input(0), input(1), input(2));
      break;
    case OPCODE_msub:
      r = EmulateMultiplyAccumulate(inst, OPCODE_msubww, input(0), input(1), input(2));
      break;
    case OPCODE_broadcast:
      r = EmulateBroadcast(inst, input(0));
      break;
    case OPCODE_shift: {
      // The distances are lane offsets, signed whatever the value's signedness: read unsigned, a
      // constant -8 would become 65528, which the lowering takes as +8 (half the array's wrap).
      auto distance = [&](int i) {
        Operand* d = inst->Input(i);
        // A distance held in a register uses the pair already built for it. Input and pair
        // positions agree here because the inputs of a shift are all data.
        if (!d->IsConstant()) return input(static_cast<size_t>(i));
        const OperandPair pair = OperandPair::Constant(ReadConstant(d), true);
        HoldPair(pair);  // the lane access reads the low half only: the high one goes with the held
        return pair;
      };
      r = EmulateLaneAccess(OPCODE_shift, inst, input(0), distance(1), distance(2));
      break;
    }
    case OPCODE_rdnxyi:
      r = EmulateRdnxyi(inst, input(0), input(1), input(2));
      break;
    default: {
      auto it = emulation_table_.find(inst->Opcode());
      // An opcode without an emulation stops the compiler; leaving it in would keep a 32-bit
      // operation in 16-bit code.
      CHECK(it != emulation_table_.end()) << "Don't know how to emulate " << inst->ToString();
      CHECK(inputs.size() <= 2);
      r = it->second(inst, input(0), input(1));
      break;
    }
  }
  // Places the new instructions while the old one still marks the position.
  InsertPairProducers(inst, r);
  if (IsDebugOutputOn()) printf("Emulated %s\n", inst->ToString().c_str());
  if (inst->GetNumDataOutputs() > 0) {
    CHECK(inst->GetNumDataOutputs() == 1);
    Operand* output = inst->Output(0);
    // A compare has one predicate as its result, so its readers are switched straight to the low
    // predicate and no pair is recorded.
    if (r.hi_ != nullptr && (OpcodeMeta(inst->Opcode()) & META_PREDICATE_OUTPUT) != 0) {
      ReplaceOperand(output, r.lo_);
    } else if (r.hi_ != nullptr) {
      SetOperandPair(output, r);
    } else {
      ReplaceOperand(output, r.lo_);
    }
  }
  // Holding comes before the removal, so that operands needed by recorded pairs outlive the
  // instruction.
  HoldOperands(inst);
  RemoveInstruction(inst, true);
}

OperandPair Emulate32bitArithmetic::GetOperandPair(Operand* x, Instruction* inst) {
  // Constants skip the lookup and are split afresh at each use.
  if (!x->IsConstant()) {
    auto found = operand_pairs_.find(x->id());
    if (found != operand_pairs_.end()) {
      // A recorded pair may have been made inside a block that does not enclose this use. Its
      // halves cannot be read here, so the value is promoted again in front of this instruction.
      bool visible = true;
      for (Operand* half : {found->second.lo_, found->second.hi_}) {
        if (half != nullptr && half->producer() != nullptr &&
            !IsSurroundingOrSameBlock(GetProducerBlock(half), inst)) {
          visible = false;
        }
      }
      if (visible) return found->second;
    }
  }
  // The signedness of the operand, not that of the reading instruction, decides how it is
  // extended. The new pair is recorded for later uses.
  const OperandPair pair = PromoteOperand(IsSignedOperand(x), x);
  InsertPairProducers(inst, pair);
  SetOperandPair(x, pair);
  return pair;
}

OperandPair Emulate32bitArithmetic::PromoteOperand(bool is_signed, Operand* x) {
  if (x->IsConstant()) return OperandPair::Constant(ReadConstant(x), is_signed);
  OperandPair pair;
  // Signed -5 gets the high half -5 >> 15 = -1; an unsigned value gets 0. The modifiers are
  // explicit so that a reader of the other signedness cannot change the extension.
  if (is_signed) {
    pair = MakePair(Op(OPCODE_shr, {x, Const(15)}, &S16()), Op(OPCODE_copy, {x}, &S16()), true);
  } else {
    pair = MakePair(Op(OPCODE_copy, {Const(0)}, &U16()), Op(OPCODE_copy, {x}, &U16()), false);
  }
  pair.is_16bit_ = true;
  // The original operand still holds the full value, so 16-bit readers and block columns may keep
  // it.
  pair.is_promoted_ = true;
  return pair;
}

void Emulate32bitArithmetic::InsertPairProducers(Instruction* inst, const OperandPair& pair) {
  const InstructionModifiers m = Width16(inst->is_signed());
  auto place = [&](Operand* half) {
    Instruction* producer = half->producer();
    // Constants have no producer, and a half reused from an operand, as in a shift by 16, is
    // already placed; neither is inserted again.
    if (producer == nullptr || producer->program() != nullptr) return;
    // Has to precede the insertion, so that the new instructions run at width 16 and not at that
    // of the instruction they replace.
    GiveModifiers(m, producer);
    InsertBefore(inst, producer);
  };
  if (pair.lo_ != nullptr) place(pair.lo_);
  // One wide instruction can write both halves; it is placed once, through the low half.
  if (pair.hi_ != nullptr && (pair.lo_ == nullptr || pair.hi_->producer() != pair.lo_->producer())) place(pair.hi_);
}

void Emulate32bitArithmetic::SetOperandPair(Operand* x, const OperandPair& pair) {
  // The pipeline's table names the halves after the value they carry.
  if (program_->pipeline() != nullptr) {
    Pipeline::OperandTable& table = program_->pipeline()->mutable_operand_table();
    auto entry = table.find(x->id());
    if (entry != table.end()) {
      const OperandRecord record = entry->second;
      // A value recorded as sum gets the entries sum.lo and sum.hi; the other fields of the record
      // are copied unchanged.
      for (auto [half, suffix] : {std::pair<Operand*, const char*>{pair.lo_, ".lo"}, {pair.hi_, ".hi"}}) {
        if (half == nullptr) continue;
        OperandRecord named = record;
        named.text += suffix;
        table[half->id()] = named;
      }
    }
  }
  // A replaced pair (a constant promoted again at another use) may leave halves nothing reads.
  auto previous = operand_pairs_.find(x->id());
  if (previous != operand_pairs_.end()) {
    Hold(previous->second.lo_);
    Hold(previous->second.hi_);
  }
  operand_pairs_[x->id()] = pair;
}

// True for a value that exists only as two halves. A promoted one still has its original register
// and can cross a block in a single column.
bool Emulate32bitArithmetic::IsSplitImport(const Operand* x) const {
  if (x->IsConstant()) return false;
  const auto found = operand_pairs_.find(x->id());
  return found != operand_pairs_.end() && !found->second.is_promoted_;
}

// Extends a 16-bit value in the same way as PromoteOperand, but for a block column that has to be
// split.
void Emulate32bitArithmetic::WidenForBlock(Operand* x, Instruction* position) {
  // Both halves in registers of x's kind, as the block's other end holds them.
  const bool is_signed = IsSignedOperand(x);
  const InstructionModifiers& m = is_signed ? S16() : U16();
  Instruction* hi = is_signed ? Build(OPCODE_shr, {x, Const(15)}, &m, CreateRegisterOperand(x->RegisterType(), -1))
                              : Build(OPCODE_copy, {Const(0)}, &m, CreateRegisterOperand(x->RegisterType(), -1));
  Instruction* lo = Build(OPCODE_copy, {x}, &m, CreateRegisterOperand(x->RegisterType(), -1));
  InsertBefore(position, hi);
  InsertBefore(position, lo);
  OperandPair pair = MakePair(Out(hi), Out(lo), is_signed);
  pair.is_16bit_ = true;
  // The pair is not marked as promoted, so IsSplitImport accepts it and SplitBlockOperands turns
  // the column into two.
  SetOperandPair(x, pair);
}

// Both ends of a loop must carry the same columns, yet a 16-bit start value may meet a next value
// that a 32-bit add writes. The start value is then widened before the loop, and the choice for
// each column is stored under the loop instruction. At the endloop, a next value that is still 16
// bits wide is widened if its column was split.
void Emulate32bitArithmetic::WidenLoopColumns(Instruction* block) {
  const int first = GetBlockImportIndex(block);
  const int columns = static_cast<int>(block->Inputs().size()) - first;
  if (block->Opcode() == OPCODE_loop) {
    // The next values are not emulated yet: one that a 32-bit instruction (other than a floating-
    // point one, which stays in 16 bits) writes will be split.
    const Instruction* end = GetBlockEnd(block);
    std::vector<bool>& split = split_loop_columns_[block];
    split.assign(static_cast<size_t>(columns), false);
    for (int c = 0; c < columns; ++c) {
      Operand* x = block->Input(first + c);
      const Instruction* next_producer =
          end != nullptr && first + c < static_cast<int>(end->Inputs().size()) ? end->Input(first + c)->producer()
                                                                               : nullptr;
      // A 32-bit compare writes a predicate, which stays in one column, so it does not ask for
      // widening.
      const bool wide_next = next_producer != nullptr && next_producer->modifiers().width() == 32 &&
                             !IsFloatingPointInstruction(next_producer) &&
                             (OpcodeMeta(next_producer->Opcode()) & META_PREDICATE_OUTPUT) == 0;
      if (!IsSplitImport(x) && wide_next && !x->IsConstant() && x->IsRegister()) WidenForBlock(x, block);
      // Recorded after the widening, so a column widened just now counts as split.
      split[static_cast<size_t>(c)] = IsSplitImport(x);
    }
  } else if (block->Opcode() == OPCODE_endloop) {
    const auto found = split_loop_columns_.find(GetBlockStart(block));
    // Without a record from the loop start there is nothing to match.
    if (found == split_loop_columns_.end()) return;
    for (int c = 0; c < columns && c < static_cast<int>(found->second.size()); ++c) {
      Operand* x = block->Input(first + c);
      if (found->second[static_cast<size_t>(c)] && !IsSplitImport(x) && x->IsRegister() && !x->IsConstant()) {
        WidenForBlock(x, block);
      }
    }
  }
}

void Emulate32bitArithmetic::SplitBlockOperands(Instruction* block) {
  // Must run first: the loop below splits just the columns that already have a pair not marked as
  // promoted.
  WidenLoopColumns(block);
  const int first = GetBlockImportIndex(block);
  // The distance from an import to the export of the same column, used to keep both lists in step.
  const int export_offset = GetBlockExportIndex(block) - first;
  // The index stays put after a split, because removing column i moves the next one into its
  // place. The halves go to the end: imports a, b, c with b split become a, c, b.lo, b.hi.
  for (int i = first; i < static_cast<int>(block->Inputs().size());) {
    Operand* x = block->Input(i);
    auto found = x->IsConstant() ? operand_pairs_.end() : operand_pairs_.find(x->id());
    if (found == operand_pairs_.end() || found->second.is_promoted_) {
      ++i;
      continue;
    }
    const OperandPair pair = found->second;
    block->AddInput(pair.lo_);
    block->AddInput(pair.hi_);
    Operand* output = block->Output(i + export_offset);
    // An output that is not a register gets two Nulls, so the imports and exports still match
    // column by column.
    if (output->IsRegister()) {
      Operand* lo = CreateRegisterOperand(pair.lo_->RegisterType(), -1);
      Operand* hi = CreateRegisterOperand(pair.hi_->RegisterType(), -1);
      // Code after this block instruction that reads the old output finds the new registers
      // through this pair.
      SetOperandPair(output, MakePair(hi, lo, pair.is_signed_));
      block->AddOutput(lo);
      block->AddOutput(hi);
    } else {
      block->AddOutput(Null());
      block->AddOutput(Null());
    }
    // Held before the removal, since other instructions may still read the old operands until the
    // walk reaches them.
    Hold(block->Input(i));
    Hold(block->Output(i + export_offset));
    RemoveInput(block, i);
    RemoveOutput(block, i + export_offset);
  }
}

void Emulate32bitArithmetic::NarrowInput(Instruction* inst, int input_index) {
  auto found = operand_pairs_.find(inst->Input(input_index)->id());
  // A promoted value keeps its original 16-bit operand, which is already what a narrow reader
  // needs.
  if (found == operand_pairs_.end() || found->second.is_promoted_) return;
  Operand* in_lo = found->second.lo_;
  // A vector consumer may read a low half that every lane shares (the constant of a vector shifted
  // left by 16 or more, the scalar shift of an unsigned 16-bit value's zero high half); a scalar
  // consumer needs a scalar one.
  if (inst->Input(input_index)->IsScalar() && !in_lo->IsScalar()) {
    LOG(FATAL) << "Check failed: in_lo->IsScalar() == inst->Input(input_index)->IsScalar() " << inst->ToString();
  }
  // A predicate may not be swapped for a data half, nor the reverse.
  CHECK(in_lo->IsPredicate() == inst->Input(input_index)->IsPredicate()) << inst->ToString();
  ReplaceInput(inst, input_index, in_lo);
}

// Lets conversions keep their 32-bit form. Inputs that were split are packed into one operand in
// front, and an integer result is unpacked behind, with its halves recorded for later readers.
void Emulate32bitArithmetic::EmulateConversion(Instruction* inst, Instruction* next) {
  for (int i = 0; i < static_cast<int>(inst->Inputs().size()); ++i) {
    auto found = operand_pairs_.find(inst->Input(i)->id());
    if (found == operand_pairs_.end()) continue;
    Instruction* pack = Build(OPCODE_pack, {found->second.lo_, found->second.hi_}, &inst->modifiers());
    InsertBefore(inst, pack);
    ReplaceInput(inst, i, Out(pack));
  }
  // A floating-point result stays in one register, so it needs no unpack.
  if (IsFloatingPointInstruction(inst)) return;
  for (Operand* output : std::vector<Operand*>(inst->Outputs())) {
    if (!output->IsData() || output->IsPredicate()) continue;
    InstructionModifiers m = inst->modifiers();
    m.SetWidth(16);
    Instruction* unpack = CreateInstruction(OPCODE_unpack);
    unpack->set_modifiers(m);
    unpack->AddInput(output);
    unpack->AddOutput(CreateTempOrScalarTemp(output->IsScalar()));
    unpack->AddOutput(CreateTempOrScalarTemp(output->IsScalar()));
    // The unpack must follow the conversion. It goes in before the instruction the walk visits
    // next, so Translate does not take it for an unpack to resolve; at the end of the program it
    // is placed after the conversion itself.
    if (next != nullptr) {
      InsertBefore(next, unpack);
    } else {
      program_->InsertAfter(inst, unpack);
    }
    // Output 0 of the unpack is the low half and output 1 the high half, matching the order in
    // HandleUnpack.
    SetOperandPair(output, MakePair(unpack->Output(1), unpack->Output(0), false));
  }
}

// Replaces the dump by a dump32 with the operands in their original order. A data value that was
// not written at width 16 takes two inputs, low half then high half.
void Emulate32bitArithmetic::EmulateDump(Instruction* inst) {
  Instruction* dump = CreateInstruction(OPCODE_dump32);
  dump->set_modifiers(U16());
  for (int i = 0; i < static_cast<int>(inst->Inputs().size()); ++i) {
    Operand* x = inst->Input(i);
    // Inputs that are not data go through unchanged.
    if (!x->IsData()) {
      dump->AddInput(x);
    } else if (x->producer() == nullptr || x->producer()->modifiers().width() != 16) {
      const OperandPair pair = GetOperandPair(x, inst);
      dump->AddInput(pair.lo_);
      dump->AddInput(pair.hi_);
    } else {
      // A value written at width 16 is passed as it is, between two strings, so no extension code
      // is added for the dump.
      dump->AddInput(new StringOperand("0000"));
      dump->AddInput(x);
      dump->AddInput(new StringOperand(""));
    }
  }
  // The old dump's operands may belong to recorded pairs, so they are held before it is replaced.
  HoldOperands(inst);
  ReplaceInstruction(inst, dump, false);
}

}  // namespace translation
