#include "ipu/compiler/machine_specific/emulate_floating_point.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/math_helpers.h"
#include "ipu/compiler/machine_specific/lowering_builders.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/translator.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

using lowering::Build;
using lowering::Const;
using lowering::Null;
using lowering::Op;
using lowering::S16;
using lowering::S32;
using lowering::U16;
using lowering::U32;

namespace {

// The largest exponent of a finite binary32 value and the largest mantissa magnitude.
constexpr int64_t kLargestExponent = 254;
constexpr int64_t kLargestMantissa = 0x7FFF;

// Keeps a product or quotient in the binary32 exponent range: a result whose exponent (read as a
// signed 16-bit number, so that a wrapped subtraction is negative) lies below 1 becomes (0, 0), as
// does a zero mantissa above 254; a non-zero result above 254 becomes (254, +-0x7fff). Every other
// result passes unchanged.
FpOperandPair LimitRange(const FpOperandPair& r) {
  Operand* e = r.exponent;
  Operand* m = r.mantissa;
  Operand* is_zero = Op(OPCODE_seq, {m, Const(0)}, &S16());
  Operand* above = Op(OPCODE_slt, {Const(kLargestExponent), e}, &S16());
  Operand* e_zero = Op(OPCODE_sel, {is_zero, Op(OPCODE_sel, {above, Const(0), e}, &U16()), e}, &U16());
  Operand* over = Op(OPCODE_slt, {Const(kLargestExponent), e_zero}, &S16());
  Operand* under = Op(OPCODE_slt, {e_zero, Const(1)}, &S16());
  Operand* sign = Op(OPCODE_shr, {m, Const(15)}, &S16());
  Operand* largest = Op(OPCODE_sub, {Op(OPCODE_xor, {Const(kLargestMantissa), sign}, &S16()), sign}, &S16());
  Operand* e_over = Op(OPCODE_sel, {over, Const(kLargestExponent), e_zero}, &U16());
  Operand* m_over = Op(OPCODE_sel, {over, largest, m}, &S16());
  return {Op(OPCODE_sel, {under, Const(0), e_over}, &U16()), Op(OPCODE_sel, {under, Const(0), m_over}, &S16())};
}

// Places the unplaced producer of `op` (and its unplaced producers) before `position`.
void PlaceProducer(Instruction* position, Operand* op) {
  if (op == nullptr) return;
  Instruction* producer = op->producer();
  if (producer == nullptr || producer->program() != nullptr) return;
  InsertBefore(position, producer);
}

// A new register for a block's copy of `op`: of its register type, or a temporary of its kind.
Operand* NewRegisterLike(const Operand* op) {
  if (op->IsRegister()) return CreateRegisterOperand(op->RegisterType(), -1);
  return CreateTempOrScalarTemp(op->IsScalar());
}

}  // namespace

FpOperandPair FpOperandPair::Normalize(Operand* e, Operand* m) {
  Operand* a = Op(OPCODE_abs, {m}, &S16());
  Operand* z = Op(OPCODE_clz, {a}, &U16());
  Operand* s = Op(OPCODE_sub, {z, Const(1)}, &U16());
  Operand* exponent = Op(OPCODE_sub, {e, s}, &U16());
  Operand* mantissa = Op(OPCODE_shl, {m, s}, &S16());
  return {exponent, mantissa};
}

namespace {

// The sum or difference of two values aligned to the larger exponent plus one.
FpOperandPair AddOrSubtract(int opcode, const FpOperandPair& a, const FpOperandPair& b) {
  Operand* e = Op(OPCODE_max, {a.exponent, b.exponent}, &U16());
  Operand* e1 = Op(OPCODE_add, {e, Const(1)}, &U16());
  Operand* ma = Op(OPCODE_shr, {a.mantissa, Op(OPCODE_sub, {e1, a.exponent}, &U16())}, &S16());
  Operand* mb = Op(OPCODE_shr, {b.mantissa, Op(OPCODE_sub, {e1, b.exponent}, &U16())}, &S16());
  Operand* m = Op(opcode, {ma, mb}, &S16());
  if (opcode == OPCODE_sub) return FpOperandPair::Normalize(e1, m);
  // Two aligned mantissas of -0x4000 sum to -0x8000, whose magnitude has no 15-bit form: it is
  // -0x4000 one exponent higher.
  Operand* is_min = Op(OPCODE_seq, {m, Const(INT16_MIN)}, &S16());
  Operand* e2 = Op(OPCODE_sel, {is_min, Op(OPCODE_add, {e1, Const(1)}, &U16()), e1}, &U16());
  return FpOperandPair::Normalize(e2, Op(OPCODE_sel, {is_min, Const(-0x4000), m}, &S16()));
}

}  // namespace

FpOperandPair EmulateAddfp(const FpOperandPair& a, const FpOperandPair& b) { return AddOrSubtract(OPCODE_add, a, b); }

FpOperandPair EmulateSubfp(const FpOperandPair& a, const FpOperandPair& b) { return AddOrSubtract(OPCODE_sub, a, b); }

FpOperandPair EmulateMulfp(const FpOperandPair& a, const FpOperandPair& b) {
  // 125 = 2 * 141 - 16 - 141: the product's upper half carries 2^16 of its scale.
  Operand* e = Op(OPCODE_sub, {Op(OPCODE_add, {a.exponent, b.exponent}, &U16()), Const(125)}, &U16());
  Operand* p = Op(OPCODE_mul, {a.mantissa, b.mantissa}, &S32());
  Operand* h = Op(OPCODE_shr, {p, Const(16)}, &S32());
  return LimitRange(FpOperandPair::Normalize(e, h));
}

FpOperandPair EmulateDivfp(const FpOperandPair& a, const FpOperandPair& b) {
  Operand* qa = Op(OPCODE_abs, {a.mantissa}, &U16());
  Operand* qb = Op(OPCODE_abs, {b.mantissa}, &U16());
  // A zero divisor divides by the dividend's magnitude instead (no fault) and gives an exponent
  // that overflows, so that the quotient saturates; 0 / 0 stays 0.
  Operand* by_zero = Op(OPCODE_seq, {qb, Const(0)}, &U16());
  Operand* divisor = Op(OPCODE_sel, {by_zero, Op(OPCODE_or, {qa, Const(1)}, &U16()), qb}, &U16());
  // 127 = 141 - 14: the dividend is scaled by 2^14.
  Operand* e = Op(OPCODE_add, {Op(OPCODE_sub, {a.exponent, b.exponent}, &U16()), Const(127)}, &U16());
  Operand* e_limited = Op(OPCODE_sel, {by_zero, Const(0x7FFF), e}, &U16());
  Operand* lo = Op(OPCODE_shl, {qa, Const(14)}, &U16());
  Operand* hi = Op(OPCODE_shr, {qa, Const(2)}, &U16());
  // Operands of the wide division: low word of the dividend, of the divisor, high words.
  Operand* q = Op(OPCODE_divw, {lo, divisor, hi, Const(0)}, &U16());
  Operand* s = Op(OPCODE_shr, {Op(OPCODE_xor, {a.mantissa, b.mantissa}, &U16()), Const(15)}, &S16());
  Operand* r = Op(OPCODE_sub, {Op(OPCODE_xor, {q, s}, &S16()), s}, &S16());
  return LimitRange(FpOperandPair::Normalize(e_limited, r));
}

FpOperandPair EmulateSltfp(const FpOperandPair& a, const FpOperandPair& b) {
  // (exponent xor sign mask):mantissa compared as signed 32-bit numbers.
  Operand* sa = Op(OPCODE_shr, {a.mantissa, Const(15)}, &S16());
  Operand* ha = Op(OPCODE_xor, {a.exponent, sa}, &S16());
  Operand* sb = Op(OPCODE_shr, {b.mantissa, Const(15)}, &S16());
  Operand* hb = Op(OPCODE_xor, {b.exponent, sb}, &S16());
  Instruction* c = Build(OPCODE_sltw, {a.mantissa, b.mantissa, ha, hb}, &S16());
  return {nullptr, c->Output(0)};
}

FpOperandPair EmulateAbsfp(const FpOperandPair& a, const FpOperandPair&) {
  return {a.exponent, Op(OPCODE_abs, {a.mantissa}, &S16())};
}

FpOperandPair EmulateFpMov(const FpOperandPair& a, const FpOperandPair&) {
  Operand* m = Op(OPCODE_mov, {a.mantissa}, &S16());
  Operand* e = Op(OPCODE_mov, {a.exponent}, &U16());
  return {e, m};
}

FpOperandPair EmulateFpSet(const FpOperandPair& a, const FpOperandPair&) {
  Operand* m = Op(OPCODE_set, {a.mantissa}, &S16());
  Operand* e = Op(OPCODE_set, {a.exponent}, &U16());
  return {e, m};
}

bool HasFloatingPointInstructions(const Program* program) {
  for (const Instruction* inst : program->instructions()) {
    if (inst->IsFloatingPoint() || inst->Opcode() == OPCODE_f2i) return true;
  }
  return false;
}

EmulateFloatingPoint::EmulateFloatingPoint(Program* program) : BaseTranslation(program) {}

EmulateFloatingPoint::~EmulateFloatingPoint() = default;

bool EmulateFloatingPoint::HasFloatingPointInstructions() const {
  return translation::HasFloatingPointInstructions(program_);
}

void EmulateFloatingPoint::InitializeEmulationTable() {
  emulation_table_.clear();
  emulation_table_[OPCODE_divfp] = EmulateDivfp;
  emulation_table_[OPCODE_addfp] = EmulateAddfp;
  emulation_table_[OPCODE_subfp] = EmulateSubfp;
  emulation_table_[OPCODE_mulfp] = EmulateMulfp;
  emulation_table_[OPCODE_sltfp] = EmulateSltfp;
  emulation_table_[OPCODE_absfp] = EmulateAbsfp;
  emulation_table_[OPCODE_mov] = EmulateFpMov;
  emulation_table_[OPCODE_set] = EmulateFpSet;
}

void EmulateFloatingPoint::HoldUntilEnd(Operand* operand) {
  if (operand != nullptr && held_.insert(operand).second) operand->Hold();
}

void EmulateFloatingPoint::Record(Operand* key, const FpOperandPair& pair) {
  if (fp_map_.count(key->id()) != 0) return;
  fp_map_[key->id()] = pair;
  HoldUntilEnd(key);
  HoldUntilEnd(pair.exponent);
  HoldUntilEnd(pair.mantissa);
}

void EmulateFloatingPoint::Translate() {
  InitializeEmulationTable();
  fp_map_.clear();
  const auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    ++it;
    if (inst->IsBlockStart() || inst->IsBlockEnd()) SplitBlockOperands(inst);
    Emulate(inst);
  }
  // The keys of removed instructions' outputs and the constants nothing took go now.
  fp_map_.clear();
  std::vector<Operand*> held(held_.begin(), held_.end());
  held_.clear();
  for (Operand* op : held) op->Unhold();
  ReleaseUnused(program_, held);
}

void EmulateFloatingPoint::SplitBlockOperands(Instruction* block) {
  for (size_t i = 0; i < block->Inputs().size();) {
    Operand* x = block->Input(static_cast<int>(i));
    auto found = fp_map_.find(x->id());
    if (found == fp_map_.end()) {
      ++i;
      continue;
    }
    const FpOperandPair pair = found->second;
    Operand* output = block->Output(static_cast<int>(i));
    Operand* exponent = nullptr;
    Operand* mantissa = nullptr;
    if (output->IsRegister()) {
      exponent = NewRegisterLike(pair.exponent);
      mantissa = NewRegisterLike(pair.mantissa);
      Record(output, {exponent, mantissa});
    } else {
      exponent = Null();
      mantissa = Null();
    }
    AddBlockOperandPair(block, pair.exponent, exponent);
    AddBlockOperandPair(block, pair.mantissa, mantissa);
    RemoveInput(block, static_cast<int>(i));
    RemoveOutput(block, static_cast<int>(i));
  }
}

FpOperandPair EmulateFloatingPoint::GetFpOperandPair(const Instruction* inst, Operand* operand) {
  if (operand->IsConstant()) return GetConstantFpOperandPair(operand);
  auto it = fp_map_.find(operand->id());
  CHECK(it != fp_map_.end()) << "Producer not found: " << inst->ToString() << ": " << operand->ToString();
  return it->second;
}

FpOperandPair EmulateFloatingPoint::GetConstantFpOperandPair(Operand* constant) {
  uint32_t bits = static_cast<uint32_t>(ReadConstant(constant));
  const uint32_t sign = bits & 0x80000000u;
  const uint32_t exponent_field = (bits >> 23) & 0xFF;
  if (exponent_field == 0) {
    bits = sign;
  } else if (exponent_field == 255) {
    bits = sign | ((bits & 0x7FFFFF) == 0 ? 0x7F800000u : 0x7FFFFFFFu);
  }
  float value = 0;
  std::memcpy(&value, &bits, sizeof(value));
  const std::pair<int32_t, int32_t> split = FloatToExponentMantissa(value);
  FpOperandPair pair{Const(split.first), Const(split.second)};
  HoldUntilEnd(pair.exponent);
  HoldUntilEnd(pair.mantissa);
  return pair;
}

void EmulateFloatingPoint::EmulateFloatingPointDump(Instruction* dump) {
  Instruction* replacement = CreateInstruction(OPCODE_dumpswfp, dump);
  replacement->set_modifiers(U16());
  for (Operand* input : dump->Inputs()) {
    if (input->IsData()) {
      const FpOperandPair pair = GetFpOperandPair(dump, input);
      replacement->AddInput(pair.exponent);
      replacement->AddInput(pair.mantissa);
    } else {
      replacement->AddInput(input);
    }
  }
  ReplaceInstruction(dump, replacement, false);
}

FpOperandPair EmulateFloatingPoint::EmulateIntegerToFloat(Instruction* inst) {
  CHECK(inst->is_signed()) << "Unsigned i2f not supported yet\n";
  Operand* x = inst->Input(0);
  const bool wide = inst->Inputs().size() >= 2 && inst->Input(1)->IsConstant() && ReadConstant(inst->Input(1)) == 32;
  Operand* exponent = nullptr;
  Operand* mantissa = nullptr;
  // The most negative source has no positive magnitude (its shift count wraps and the shifted
  // mantissa is lost); its exponent comes out right (the wrapped shift count adds one) and its
  // mantissa is -0x4000.
  Operand* is_min = nullptr;
  if (wide) {
    Operand* a = Op(OPCODE_abs, {x}, &S32());
    Operand* z = Op(OPCODE_clz, {a}, &U32());
    Operand* s = Op(OPCODE_sub, {z, Const(1)}, &U16());
    // 157 = 141 + 16: the mantissa is the upper half of the shifted value.
    exponent = Op(OPCODE_sub, {Const(157), s}, &U16());
    Operand* t = Op(OPCODE_shl, {x, s}, &S32());
    Operand* u = Op(OPCODE_shr, {t, Const(16)}, &S32());
    mantissa = Op(OPCODE_sel, {Op(OPCODE_seq, {x, Const(INT32_MIN)}, &S32()), Const(-0x4000),
                               Op(OPCODE_mov, {u}, &S16())}, &S16());
    // The floor of a negative upper half can reach -0x8000: -0x4000 one exponent higher.
    is_min = Op(OPCODE_seq, {mantissa, Const(INT16_MIN)}, &S16());
    exponent = Op(OPCODE_sel, {is_min, Op(OPCODE_add, {exponent, Const(1)}, &U16()), exponent}, &U16());
  } else {
    Operand* a = Op(OPCODE_abs, {x}, &S16());
    Operand* z = Op(OPCODE_clz, {a}, &U16());
    Operand* s = Op(OPCODE_sub, {z, Const(1)}, &U16());
    exponent = Op(OPCODE_sub, {Const(141), s}, &U16());
    mantissa = Op(OPCODE_shl, {x, s}, &S16());
    is_min = Op(OPCODE_seq, {x, Const(INT16_MIN)}, &S16());
  }
  return {exponent, Op(OPCODE_sel, {is_min, Const(-0x4000), mantissa}, &S16())};
}

void EmulateFloatingPoint::EmulateFloatToInteger(Instruction* inst, const FpOperandPair& p) {
  CHECK(inst->is_signed()) << "Unsigned f2i not supported yet\n";
  // s > 0: bits below the binary point to drop; s < 0: the value has more integer bits than the
  // mantissa. A shift of 16 or more leaves the mantissa's sign fill.
  Operand* s = Op(OPCODE_sub, {Const(141), p.exponent}, &S16());
  Operand* n = Op(OPCODE_slt, {s, lowering::Zero()}, &S16());
  Operand* r = nullptr;
  if (inst->modifiers().width() == 32) {
    Operand* w = Op(OPCODE_mov, {p.mantissa}, &S32());
    Operand* left = Op(OPCODE_shl, {w, Op(OPCODE_abs, {s}, &S16())}, &S32());
    Operand* right = Op(OPCODE_mov, {Op(OPCODE_shr, {p.mantissa, s}, &S16())}, &S32());
    r = Op(OPCODE_sel, {n, left, right}, &S32());
  } else {
    Operand* left = Op(OPCODE_shl, {p.mantissa, Op(OPCODE_abs, {s}, &S16())}, &S16());
    Operand* right = Op(OPCODE_shr, {p.mantissa, s}, &S16());
    r = Op(OPCODE_sel, {n, left, right}, &S16());
  }
  Instruction* producer = r->producer();
  MoveOutput(inst, 0, producer, 0);
  InsertBefore(inst, producer);
  RemoveInstructionAndRelease(inst, true);
}

void EmulateFloatingPoint::Emulate(Instruction* inst) {
  const int opcode = inst->Opcode();
  if (!inst->IsFloatingPoint() && opcode != OPCODE_f2i) return;
  std::vector<FpOperandPair> inputs;
  if (opcode != OPCODE_i2f && opcode != OPCODE_dump) {
    for (Operand* x : inst->Inputs()) {
      if (x->IsData() && !x->IsPredicate()) inputs.push_back(GetFpOperandPair(inst, x));
    }
  }
  FpOperandPair r;
  if (opcode == OPCODE_i2f) {
    r = EmulateIntegerToFloat(inst);
  } else if (opcode == OPCODE_f2i) {
    CHECK(!inputs.empty()) << inst->ToString();
    EmulateFloatToInteger(inst, inputs[0]);
    return;
  } else if (opcode == OPCODE_dump) {
    EmulateFloatingPointDump(inst);
    return;
  } else if (opcode == OPCODE_sel) {
    CHECK(inputs.size() == 2) << inst->ToString();
    Operand* predicate = inst->Input(0);
    Operand* m = Op(OPCODE_sel, {predicate, inputs[0].mantissa, inputs[1].mantissa}, &S16());
    Operand* e = Op(OPCODE_sel, {predicate, inputs[0].exponent, inputs[1].exponent}, &U16());
    r = {e, m};
  } else if (opcode == OPCODE_madfp) {
    CHECK(inputs.size() == 3) << inst->ToString();
    // The product is normalised and rounded before the addition.
    r = EmulateAddfp(EmulateMulfp(inputs[0], inputs[1]), inputs[2]);
  } else {
    auto it = emulation_table_.find(opcode);
    CHECK(it != emulation_table_.end()) << "Don't know how to emulate " << inst->ToString();
    CHECK(inputs.size() <= 2);
    CHECK(!inputs.empty()) << inst->ToString();
    const FpOperandPair none;
    r = it->second(inputs[0], inputs.size() > 1 ? inputs[1] : none);
  }
  PlaceProducer(inst, r.mantissa);
  if (r.exponent != nullptr && r.exponent->producer() != r.mantissa->producer()) PlaceProducer(inst, r.exponent);
  if (IsDebugOutputOn()) printf("Emulated %s\n", inst->ToString().c_str());
  if (inst->Outputs().empty() || inst->GetNumDataOutputs() == 0) {
    RemoveInstructionAndRelease(inst, true);
    return;
  }
  CHECK(inst->GetNumDataOutputs() == 1);
  if (r.exponent != nullptr) {
    Record(inst->Output(0), r);
  } else {
    MoveOutput(inst, 0, r.mantissa->producer(), 0);
  }
  RemoveInstructionAndRelease(inst, true);
}

}  // namespace translation
