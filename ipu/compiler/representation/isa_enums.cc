/*
 * Backs the instruction set enumerations with name and trait tables, and keeps a modifier record's
 * derived fields in step with its bits. The opcode tables are generated from the same list as the
 * enum, so an opcode indexes them directly. In a modifier record the bits are the source of truth:
 * Set and Clear change only the bits, and Update checks them and recomputes width, precision,
 * rounding and the flags. Code that sets bits by hand must therefore call Update before it reads a
 * derived field.
 */
#include "ipu/compiler/representation/isa_enums.h"

#include "base/logging.h"

namespace {

// The four literal names match opcodes 0 to 3, which the enum also writes out by hand. The rest
// follow in isa.def order, so the two must change together.
const char* const kOpcodeNames[kNumOpcodes] = {
    "NONE", "Fused", "Bundled", "VLIW",
#define ISA_OPCODE(mnemonic, Base, Meta) #mnemonic,
#include "ipu/compiler/representation/isa.def"
};

// Opcodes 0 to 3 have no entry in isa.def, so their trait words are written here as zeros to keep
// later indexes aligned.
const int32_t kOpcodeMeta[kNumOpcodes] = {
    0, 0, 0, 0,
#define ISA_OPCODE(mnemonic, Base, Meta) Meta,
#include "ipu/compiler/representation/isa.def"
};

// Indexed by bit number, so the order must match InstructionModifier. A name left out would shift
// the later ones and leave a null at the end.
const char* const kModifierNames[INSTRUCTION_MODIFIER_LAST] = {
    "sat", "s",  "pk",  "ci", "co",  "ov",  "b8",  "b16",  "b32",    "b64",    "f0",     "f1", "f2", "f4",
    "f8",  "f12", "f16", "fp", "rtn", "nh", "phys", "chk", "nb", "raw", "flip_x", "flip_y", "shared",
};

}  // namespace

const char* OpcodeName(int opcode) {
  if (opcode < 0 || opcode >= kNumOpcodes) return nullptr;
  return kOpcodeNames[opcode];
}

int32_t OpcodeMeta(int opcode) {
  if (opcode < 0 || opcode >= kNumOpcodes) return 0;
  return kOpcodeMeta[opcode];
}

const char* InstructionModifierName(int modifier) {
  if (modifier < 0 || modifier >= INSTRUCTION_MODIFIER_LAST) return nullptr;
  return kModifierNames[modifier];
}

bool InstructionModifiers::Has(int modifier) const {
  // Shifting a 32-bit value by a negative or too large count is undefined, so a bad bit number
  // stops here.
  CHECK(modifier >= 0 && modifier < INSTRUCTION_MODIFIER_LAST) << "Invalid modifier " << modifier;
  return (bits_ >> modifier) & 1u;
}

void InstructionModifiers::Set(int modifier) {
  CHECK(modifier >= 0 && modifier < INSTRUCTION_MODIFIER_LAST) << "Invalid modifier " << modifier;
  bits_ |= 1u << modifier;
}

void InstructionModifiers::Clear(int modifier) {
  CHECK(modifier >= 0 && modifier < INSTRUCTION_MODIFIER_LAST) << "Invalid modifier " << modifier;
  bits_ &= ~(1u << modifier);
}

void InstructionModifiers::SetWidth(int64_t width) {
  // Every size bit goes first, because Update accepts one at most and would abort if the old one
  // stayed beside the new.
  for (int size : {INSTRUCTION_MODIFIER_b8, INSTRUCTION_MODIFIER_b16, INSTRUCTION_MODIFIER_b32,
                   INSTRUCTION_MODIFIER_b64}) {
    Clear(size);
    Update();
  }
  switch (width) {
    case 8: Set(INSTRUCTION_MODIFIER_b8); break;
    case 16: Set(INSTRUCTION_MODIFIER_b16); break;
    case 32: Set(INSTRUCTION_MODIFIER_b32); break;
    case 64: Set(INSTRUCTION_MODIFIER_b64); break;
    default: LOG(FATAL) << "Unimplemented code " << "Invalid instruction width " << width;
  }
  Update();
  CHECK(this->width() == width);
}

void InstructionModifiers::Update() {
  CHECK(((Has(INSTRUCTION_MODIFIER_b8) ? 1 : 0) + (Has(INSTRUCTION_MODIFIER_b16) ? 1 : 0) +
         (Has(INSTRUCTION_MODIFIER_b32) ? 1 : 0) + (Has(INSTRUCTION_MODIFIER_b64) ? 1 : 0)) <= 1)
      << "Multiple size modifiers specified for " << ToString();
  CHECK(((Has(INSTRUCTION_MODIFIER_f1) ? 1 : 0) + (Has(INSTRUCTION_MODIFIER_f2) ? 1 : 0) +
         (Has(INSTRUCTION_MODIFIER_f4) ? 1 : 0) + (Has(INSTRUCTION_MODIFIER_f8) ? 1 : 0) +
         (Has(INSTRUCTION_MODIFIER_f12) ? 1 : 0) + (Has(INSTRUCTION_MODIFIER_f16) ? 1 : 0)) <= 1)
      << "Multiple precision modifiers specified for " << ToString();

  if (Has(INSTRUCTION_MODIFIER_b8)) {
    width_ = 8;
  } else if (Has(INSTRUCTION_MODIFIER_b16)) {
    width_ = 16;
  } else if (Has(INSTRUCTION_MODIFIER_b32)) {
    width_ = 32;
  } else if (Has(INSTRUCTION_MODIFIER_b64)) {
    width_ = 64;
  } else {
    // Without a size bit the width is still 16, but no b16 bit is set, so ToString prints no size.
    width_ = 16;
  }

  if (Has(INSTRUCTION_MODIFIER_f1)) {
    precision_ = 1;
  } else if (Has(INSTRUCTION_MODIFIER_f2)) {
    precision_ = 2;
  } else if (Has(INSTRUCTION_MODIFIER_f4)) {
    precision_ = 4;
  } else if (Has(INSTRUCTION_MODIFIER_f8)) {
    precision_ = 8;
  } else if (Has(INSTRUCTION_MODIFIER_f12)) {
    precision_ = 12;
  } else if (Has(INSTRUCTION_MODIFIER_f16)) {
    precision_ = 16;
  } else {
    precision_ = 0;
  }

  // Half of the last place dropped by the precision shift: f4 with rtn gives 1 << 3 = 8, half of
  // 16. Precision 0 is tested first, as it would shift by -1.
  rounding_ = (precision_ != 0 && Has(INSTRUCTION_MODIFIER_rtn)) ? (1 << (precision_ - 1)) : 0;
  signed_ = Has(INSTRUCTION_MODIFIER_s);
  pack_ = Has(INSTRUCTION_MODIFIER_pk);
  saturate_ = Has(INSTRUCTION_MODIFIER_sat);
  carry_in_ = Has(INSTRUCTION_MODIFIER_ci);
  carry_out_ = Has(INSTRUCTION_MODIFIER_co);
  overflow_ = Has(INSTRUCTION_MODIFIER_ov);
  floating_point_ = Has(INSTRUCTION_MODIFIER_fp);
  // The bit is a negative one: execution in the halo is on unless nh is set.
  execute_in_halo_ = !Has(INSTRUCTION_MODIFIER_nh);
}

void InstructionModifiers::UpdateWithDefaultWidth() {
  if (!Has(INSTRUCTION_MODIFIER_b8) && !Has(INSTRUCTION_MODIFIER_b16) && !Has(INSTRUCTION_MODIFIER_b32) &&
      !Has(INSTRUCTION_MODIFIER_b64)) {
    // Unlike the fallback in Update, this records the default as a real bit, so it is printed and
    // counts as a size modifier.
    Set(INSTRUCTION_MODIFIER_b16);
  }
  Update();
}

// With bits 1 and 7 set the result is ".s.b16"; with no bits it is empty.
std::string InstructionModifiers::ToString() const {
  std::string text;
  for (int bit = 0; bit < INSTRUCTION_MODIFIER_LAST; ++bit) {
    if ((bits_ >> bit) & 1u) {
      text += '.';
      text += kModifierNames[bit];
    }
  }
  return text;
}

void PrintModifiers(std::ostream& os, const InstructionModifiers& modifiers) { os << modifiers.ToString(); }

// Ready-made modifier records (declared with the instruction builders).
InstructionModifiers DefaultModifiers() { return InstructionModifiers(); }

InstructionModifiers SignedB16Modifiers() {
  InstructionModifiers modifiers;
  modifiers.Set(INSTRUCTION_MODIFIER_s);
  modifiers.Set(INSTRUCTION_MODIFIER_b16);
  // Set touched only the bits; signed_ becomes true here.
  modifiers.Update();
  return modifiers;
}

InstructionModifiers UnsignedB16Modifiers() {
  InstructionModifiers modifiers;
  modifiers.Set(INSTRUCTION_MODIFIER_b16);
  modifiers.Update();
  return modifiers;
}

InstructionModifiers SignedB32Modifiers() {
  InstructionModifiers modifiers;
  modifiers.Set(INSTRUCTION_MODIFIER_s);
  modifiers.Set(INSTRUCTION_MODIFIER_b32);
  modifiers.Update();
  return modifiers;
}
