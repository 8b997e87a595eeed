/*
 * Encodes each instruction word of a program lane by lane into strings of bits and joins them into
 * bytes. Initialize must run after the last SetOptions and before Assemble, because it fills the
 * tables and hands options, format and maps to the lane encoders. For each word, AssembleWord
 * first rewrites the slots, then lets the encoders work, and only then reads back their
 * immediates, which share fields of the word. The encoders and program_ are members reused from
 * word to word, so one Assembler handles one program at a time.
 */
#include "ipu/compiler/assembler/assembler.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/assembler/assembler_messages.h"
#include "ipu/compiler/assembler/bit_string.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/representation/very_large_instruction_word.h"

namespace assembler {
namespace {

// Masking makes values of different sign comparable: at width 8, both -1 and 255 give 255. The
// 64-bit one keeps the shift valid at width 32; width must stay below 64.
int64_t LowBits(int64_t value, int width) { return value & ((int64_t{1} << width) - 1); }

std::string WordContext(const Instruction* vliw) {
  std::ostringstream os;
  os << vliw->id() << "\n" << vliw->ToString();
  return os.str();
}

}  // namespace

AssemblerInterface::~AssemblerInterface() = default;

// The tables start with the rows of version 0 whatever isa_version says; the requested version
// only takes effect in Initialize, through the options.
Assembler::Assembler(int isa_version)
    : scalar_encoder_("Scalar"), math_encoder_("Math"), memory_encoder_("Memory") {
  tables_.SetDefaultNames();
  tables_.Initialize(kIsaVersionOskel);
  options_.isa_version = isa_version;
}

Assembler::~Assembler() = default;

// Replaces the whole set, including the isa_version given to the constructor. AssembleWord sees
// its own flags at once, but the tables and lane encoders keep the old options until Initialize
// runs again.
void Assembler::SetOptions(const AssemblerOptions& options) { options_ = options; }

void Assembler::Initialize() {
  // Must come before the InitializeMaps calls, since the encoders' maps are copied from these
  // tables.
  tables_.Initialize(options_.isa_version);
  scalar_encoder_.SetOptions(options_);
  scalar_encoder_.SetFormat(format_.scalar_);
  scalar_encoder_.InitializeMaps(tables_);
  scalar_encoder_.Initialize();
  math_encoder_.SetOptions(options_);
  math_encoder_.SetFormat(format_.math_);
  math_encoder_.InitializeMaps(tables_);
  math_encoder_.Initialize();
  memory_encoder_.SetOptions(options_);
  memory_encoder_.SetFormat(format_.memory_);
  memory_encoder_.InitializeMaps(tables_);
  // The pointer stays valid for the memory encoder's whole life: both are members, and the math
  // encoder is declared first and so destroyed last.
  memory_encoder_.SetMathEncoder(&math_encoder_);
  memory_encoder_.Initialize();
}

ProgramBinary Assembler::Assemble(Program* program) {
  CHECK(program != nullptr);
  program_ = program;
  scalar_encoder_.SetProgram(program);
  math_encoder_.SetProgram(program);
  memory_encoder_.SetProgram(program);

  // Code overlays are not loaded by anything yet: only the code before the first one is
  // assembled, and what the overlays hold is named so that it is not dropped unseen.
  size_t count = program->instructions().size();
  // Only the first mark matters. With 8 instructions and a first mark of 5, count becomes 5 and
  // the warning reports 3; a mark at or past the end cuts nothing.
  const std::vector<int32_t>& overlays = program->overlay_marks();
  if (!overlays.empty() && static_cast<size_t>(overlays.front()) < count) {
    const size_t kept = static_cast<size_t>(std::max(overlays.front(), 0));
    LOG(WARNING) << "Program " << program->name() << ": " << count - kept
                 << " instructions in code overlays are not assembled";
    count = kept;
  }

  std::vector<std::string> words;
  words.reserve(count);
  size_t index = 0;
  for (Instruction* inst : program->instructions()) {
    // Compares before incrementing, so exactly count words are assembled, and none when count is
    // 0.
    if (index++ == count) break;
    Instruction* vliw = dynamic_cast<VeryLargeInstructionWord*>(inst);
    CHECK(vliw != nullptr);
    words.push_back(AssembleWord(vliw));
  }
  ProgramBinary binary;
  binary.name = program->name();
  binary.clone_number = program->clone_number();
  binary.bytes = BitStringToBytes(JoinBitStrings(words, ""));
  return binary;
}

// Relies on x ^ 0 being x. Fused and bundled slots are handled by recursion with the slot itself
// as parent, so a nested mov is replaced inside its bundle and not in the word.
void Assembler::ReplaceMovWithXor(Instruction* parent) {
  // A copy, because ReplaceSlot changes the parent's list while the loop runs.
  const std::vector<Instruction*> slots = parent->Slots();
  for (Instruction* slot : slots) {
    if (slot->Opcode() == OPCODE_FUSED || slot->Opcode() == OPCODE_BUNDLED) {
      ReplaceMovWithXor(slot);
      continue;
    }
    if (slot->Opcode() != OPCODE_mov) continue;
    // The slot keeps its own operand lists; the parent stays the consumer and producer of record.
    auto* replacement = new xorInstruction(slot);
    Operand* zero = program_->GetZeroOperand(0);
    replacement->input_operands_.push_back(slot->Input(0));
    replacement->input_operands_.push_back(zero);
    replacement->output_operands_ = slot->Outputs();
    // The replacement is built with fresh modifiers, so the signed flag is carried over by hand
    // before the default width is filled in.
    if (slot->HasModifier(INSTRUCTION_MODIFIER_s)) replacement->AddModifier(INSTRUCTION_MODIFIER_s);
    InstructionModifiers modifiers = replacement->modifiers();
    modifiers.UpdateWithDefaultWidth();
    replacement->set_modifiers(modifiers);
    // An open bundle would route a new input to a member: the zero belongs to the parent itself.
    parent->Instruction::AddInput(zero);
    parent->ReplaceSlot(slot, replacement);
    // A word deletes the slot it gives up; a bundle leaves that to its caller.
    if (parent->Opcode() != OPCODE_VLIW) delete slot;
  }
}

// Order matters: movs and pseudo instructions are rewritten before the encoders see the word, and
// the immediate fields are built after every lane has been encoded.
std::string Assembler::AssembleWord(Instruction* vliw) {
  if (options_.replace_mov_with_xor) ReplaceMovWithXor(vliw);
  const std::vector<Instruction*> original = vliw->Slots();
  for (Instruction* slot : original) {
    if (IsPseudoInstruction(slot)) vliw->ReplaceSlot(slot, new nopInstruction(slot));
  }
  const std::vector<Instruction*>& slots = vliw->Slots();
  // One more than num_slots_ because the broadcast slot comes ahead of the lanes. The fixed
  // indexes 0 to 3 below depend on this check.
  CHECK(format_.num_slots_ + 1 == static_cast<int>(slots.size()))
      << messages::kUnexpectedNumberOfSlots << WordContext(vliw);

  scalar_encoder_.StartWord();
  math_encoder_.StartWord();
  memory_encoder_.StartWord();
  scalar_encoder_.SetVliw(vliw);
  math_encoder_.SetVliw(vliw);
  memory_encoder_.SetVliw(vliw);
  current_vliw_ = vliw;

  scalar_encoder_.EncodeBroadcast(slots[0]);
  scalar_encoder_.Encode(slots[1]);
  math_encoder_.Encode(slots[2]);
  memory_encoder_.Encode(slots[3]);
  // Whether a lane uses the immediate is known only after it is encoded, and the broadcast is
  // written by the scalar encoder, so this sits between the Encode calls and ToBitString. An
  // explicit instruction in slot 0 is left alone.
  if ((math_encoder_.ImmediateInUse() || memory_encoder_.ImmediateInUse()) && slots[0]->Opcode() == OPCODE_nop) {
    EncodeImplicitBroadcast(vliw);
  }

  std::string scalar = scalar_encoder_.ToBitString();
  const std::string math = math_encoder_.ToBitString();
  const std::string memory = memory_encoder_.ToBitString();
  const std::string immediate = ImmediateField(vliw);
  const std::string memory_immediate = MemoryImmediateField(vliw);
  if (scalar_encoder_.MemoryImmediateInUse()) {
    // The scalar lane's own memory immediate: its high bits over the opcode fields, its low bits
    // over the second-to-last register field.
    const LaneFormat& lane = format_.scalar_;
    // Patches the finished scalar string, so it must follow ToBitString and precede the joining of
    // the word.
    const std::string value = EncodeValue(scalar_encoder_.GetMemoryImmediate(), format_.scalar_memory_immediate_width_);
    SetBits(GetBits(value, 0, lane.memory_immediate_high_width_), lane.GetMemoryImmediateHighOffset(), &scalar);
    SetBits(GetBits(value, lane.memory_immediate_high_width_, lane.memory_immediate_low_width_),
            lane.GetMemoryImmediateLowOffset(), &scalar);
  }

  std::string word = std::string(static_cast<size_t>(format_.padding_width_), '0') + scalar + math + memory +
                     immediate + memory_immediate;
  // Bytes are reversed before the comment and line end are added, so that only the bits are
  // reordered and not the text.
  if (options_.reverse_bytes) word = ReverseBytes(word);
  if (options_.add_comments) word += " // " + vliw->ToString();
  if (options_.add_newlines) word += "\n";
  return word;
}

// Builds a temporary set instruction on the stack just to encode it; the word's slot 0 remains a
// nop. If both lanes use an immediate, the math lane's value is broadcast, and ImmediateField
// later checks that the memory lane agrees.
void Assembler::EncodeImplicitBroadcast(Instruction* vliw) {
  const std::vector<Instruction*>& slots = vliw->Slots();
  const int64_t value = math_encoder_.ImmediateInUse() ? math_encoder_.GetImmediate() : memory_encoder_.GetImmediate();
  ConstantOperand constant(LowBits(value, format_.immediate_width_));
  BroadcastOperand broadcast(0);
  setInstruction set(nullptr);
  set.set_program(program_);
  set.set_group_id(slots[2]->group_id());
  set.input_operands_.push_back(&constant);
  set.output_operands_.push_back(&broadcast);
  InstructionModifiers modifiers = set.modifiers();
  modifiers.UpdateWithDefaultWidth();
  set.set_modifiers(modifiers);
  LOG(WARNING) << messages::kImplicitBroadcastWarning << vliw->id() << ": " << vliw->ToString();
  scalar_encoder_.EncodeBroadcast(&set);
}

// Scalar takes precedence over math, and math over memory. Scalar and math must agree over the
// full width, memory only in its low bits: if those were 8 bits, 0x1234 and 0x34 would agree and
// 0x1234 would be written. With no user the field is zero.
std::string Assembler::ImmediateField(Instruction* vliw) const {
  const int width = format_.immediate_width_;
  const LaneEncoder* earlier = nullptr;
  if (scalar_encoder_.ImmediateInUse()) {
    earlier = &scalar_encoder_;
    if (math_encoder_.ImmediateInUse()) {
      const int64_t a = LowBits(scalar_encoder_.GetImmediate(), width);
      const int64_t b = LowBits(math_encoder_.GetImmediate(), width);
      CHECK(a == b) << messages::kImmediatesDontMatch << WordContext(vliw);
    }
  } else if (math_encoder_.ImmediateInUse()) {
    earlier = &math_encoder_;
  }
  int value = 0;
  if (earlier != nullptr) {
    value = earlier->GetImmediate();
    if (memory_encoder_.ImmediateInUse()) {
      // The memory lane reads only the low memory-immediate bits of the shared field.
      const int64_t a = LowBits(earlier->GetImmediate(), format_.memory_immediate_width_);
      const int64_t b = LowBits(memory_encoder_.GetImmediate(), format_.memory_immediate_width_);
      CHECK(a == b) << messages::kMemoryImmediatesDontMatch << WordContext(vliw);
    }
  } else if (memory_encoder_.ImmediateInUse()) {
    value = memory_encoder_.GetImmediate();
  }
  return EncodeValue(value, width);
}

// The memory lane's value wins, and the math lane must match it in the field's width. The scalar
// lane is not consulted, as its memory immediate is placed inside its own lane bits. Unused, the
// field is zero.
std::string Assembler::MemoryImmediateField(Instruction* vliw) const {
  const int width = format_.memory_immediate_width_;
  int value = 0;
  if (memory_encoder_.MemoryImmediateInUse()) {
    value = memory_encoder_.GetMemoryImmediate();
    if (math_encoder_.MemoryImmediateInUse()) {
      const int64_t a = LowBits(memory_encoder_.GetMemoryImmediate(), width);
      const int64_t b = LowBits(math_encoder_.GetMemoryImmediate(), width);
      CHECK(a == b) << messages::kMemoryImmediatesDontMatchField << WordContext(vliw);
    }
  } else if (math_encoder_.MemoryImmediateInUse()) {
    value = math_encoder_.GetMemoryImmediate();
  }
  return EncodeValue(value, width);
}

// AssembleWord turns these into nops before encoding. A new opcode without an encoding has to be
// listed here, or it reaches a lane encoder as a real instruction.
bool IsPseudoInstruction(const Instruction* inst) {
  switch (inst->Opcode()) {
    case OPCODE_terminate:
    case OPCODE_assert:
    case OPCODE_block_start:
    case OPCODE_block_end:
    case OPCODE_dump:
    case OPCODE_dumpc:
      return true;
    default:
      return false;
  }
}

}  // namespace assembler
