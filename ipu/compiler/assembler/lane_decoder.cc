/*
 * Rebuilds instruction text from the bit string of one lane. Decode sets the mode flags, which
 * choose the opcode map and opcode count, fills the destination and source slots by way of the
 * maps, and lets FixUpOperands rearrange them; ToString then joins the slots. This works on member
 * state, so Reset must run before each word, with the immediates set between it and Decode. The
 * math lane must be decoded before a memory instruction that borrows its source field 2, and both
 * lanes before the scalar lane writes the broadcast text.
 */
#include "ipu/compiler/assembler/lane_decoder.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "base/logging.h"
#include "ipu/compiler/assembler/bit_string.h"

namespace assembler {
namespace {

bool IsOneOf(const std::string& name, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* candidate) { return name == candidate; });
}

std::string CheckText(const std::string& condition, const std::string& message) {
  return "Check failed: " + condition + " " + message;
}

}  // namespace

// Compares base names, so suffixes such as .s must already be split off. DecodeInput asks this
// about the first opcode of a fused pair.
bool IsBypassable(const std::string& opname) {
  return IsOneOf(opname, {"or", "add", "sub", "max", "min", "abs", "sel", "clz", "shr", "avg", "shl", "and", "xor",
                          "not", "mov", "popc", "satu", "dseq", "dsne", "dslt", "dsle", "absadd"});
}

LaneDecoder::LaneDecoder(const std::string& name) : name_(name) {}
LaneDecoder::~LaneDecoder() = default;

void LaneDecoder::Fail(const std::string& text) const {
  if (failure_sink_ != nullptr && *failure_sink_) {
    (*failure_sink_)(text);
    throw DecodeAbandoned();
  }
  LOG(FATAL) << text;
  abort();  // not reached: the fatal log stops the program
}

// Tests both conditions of HexStringMap::Get beforehand, because a failure inside Get would stop
// the program even with a sink installed.
const std::string& LaneDecoder::Lookup(const HexStringMap& map, int value) const {
  if (!map.valid()) Fail(CheckText("valid_", "Map " + map.name() + " is not valid"));
  if (!map.Has(value)) {
    std::ostringstream code;
    code << std::hex << value;
    Fail(CheckText("Has(value)", "Map " + map.name() + " does not contain value 0x" + code.str()));
  }
  return map.Get(value);
}

std::string LaneDecoder::Field(const std::string& lane_bits, int offset, int length) const {
  if (offset < 0 || length < 0 || offset + length > static_cast<int>(lane_bits.size())) {
    Fail(CheckText("offset + length <= static_cast<int>(bitstring.size())",
                   "Invalid range: offset = " + std::to_string(offset) + ", length = " + std::to_string(length)));
  }
  return GetBits(lane_bits, offset, length);
}

std::string LaneDecoder::PredicateName(const std::string& field) const {
  return Lookup(predicate_map_, DecodeValue(field));
}

LaneResource& LaneDecoder::Slot(std::vector<LaneResource>* slots, size_t index) const {
  if (index >= slots->size()) {
    Fail(CheckText("index < slots.size()", "Operand slot " + std::to_string(index) + " of " + name_ +
                                                " lane is out of range"));
  }
  return (*slots)[index];
}

void LaneDecoder::SetSlot(std::vector<LaneResource>* slots, size_t index, const std::string& name) const {
  LaneResource& slot = Slot(slots, index);
  // A slot may be written again when it holds "null" or the same name, which lets FixUpOperands
  // replace a null destination. With a different name in the slot, two operands claim it and the
  // decode fails.
  if (slot.InUse() && slot.Get() != "null" && slot.Get() != name) {
    Fail("Check failed: name_ == name (" + slot.Get() + " vs. " + name + ") Resource is already in use");
  }
  slot.Set(name);
}

// The widths are copied from format_, so SetFormat has to come first.
void LaneDecoder::InitializeBaseMaps(const EncodingTable& opcodes, const EncodingTable& registers,
                                     const EncodingTable& predicates) {
  opcode_map_.Initialize(opcodes.codes, opcodes.name, format_.opcode_width_);
  register_map_.Initialize(registers.codes, registers.name, format_.register_width_);
  predicate_map_.Initialize(predicates.codes, predicates.name, format_.register_width_);
}

void LaneDecoder::PrepareOperandSlots() {
  ResizeOperandSlots();
  Reset();
}

// The extra slots hold operands that have no field of their own, such as carry predicates. Slots
// are cut or added at the end, so the ones in front keep their names.
void LaneDecoder::ResizeOperandSlots() {
  destination_names_.resize(static_cast<size_t>(format_.num_destinations_ + 2));
  source_names_.resize(static_cast<size_t>(format_.num_sources_ + 4));
}

void LaneDecoder::Reset() {
  opcodes_.clear();
  // Slots inserted for the last word hold nothing now; dropping them keeps the slot count fixed
  // over long programs without changing any text.
  ResizeOperandSlots();
  for (LaneResource& slot : destination_names_) slot.Reset();
  for (LaneResource& slot : source_names_) slot.Reset();
  for (int i = 0; i < 2; ++i) {
    input_fields_[i].clear();
    output_fields_[i].clear();
  }
  startio_inputs_.clear();
  shift_bits_.clear();
  source2_bits_.clear();
  // DecodeMode sets flags but never clears them, so one left over would put the next word in the
  // wrong mode.
  wide_mode_ = has_divit_ = fused_mode_ = reads_position_ = mad_mode_ = scalar_mode_ = signed_broadcast_ = false;
  immediate_ = 0;
  memory_immediate_ = 0;
  output_interlock_num_ = -1;
}

void LaneDecoder::DecodeMode(const std::string&) {}

std::string LaneDecoder::ModeBits(const std::string& lane_bits) const {
  // substr stops at the end of a short lane, so the size test below catches a lane with too few
  // bits as well as a negative width.
  const std::string mode = lane_bits.substr(0, static_cast<size_t>(std::max(format_.mode_width_, 0)));
  if (format_.mode_width_ != static_cast<int>(mode.size())) {
    Fail(CheckText("format_.mode_width_ == static_cast<int>(mode.size())", "Invalid mode " + mode));
  }
  return mode;
}

// DecodeOpcodes calls this on each pass of its loop, and has_divit_ can change in between: a divit
// in opcode 0 cuts the count to one, so the second opcode field is not looked up.
int LaneDecoder::NumOpcodes() const {
  if (scalar_mode_ || mad_mode_ || wide_mode_ || has_divit_) return 1;
  return format_.num_opcodes_;
}

// The order matters: modes pick the maps and counts, opcodes decide how many operands there are,
// and startio stores its interlock number with the outputs before the inputs use it.
void LaneDecoder::Decode(const std::string& lane_bits) {
  DecodeMode(lane_bits);
  DecodeOpcodes(lane_bits);
  DecodeOutputs(lane_bits);
  DecodeInputs(lane_bits);
  FixUpOperands();
}

void LaneDecoder::DecodeOpcodes(const std::string& lane_bits) {
  for (int i = 0; i < NumOpcodes(); ++i) {
    std::string field = Field(lane_bits, format_.GetOpcodeOffset(i), format_.opcode_width_);
    if (scalar_mode_) {
      // The two low bits of field 0 carry the scalar memory immediate; every scalar-control code ends in 11.
      if (format_.opcode_width_ != static_cast<int>(field.size()) || field.size() < 2) {
        Fail(CheckText("format_.opcode_width_ == static_cast<int>(opcode->size())", ""));
      }
      // A field ending in 01 is thus looked up as one ending in 11. Only this copy changes; the
      // immediate itself arrives through set_memory_immediate.
      field[field.size() - 1] = '1';
      field[field.size() - 2] = '1';
    }
    const std::string& mnemonic = Lookup(OpcodeMap(), DecodeValue(field));
    const std::vector<std::string> parts = SplitString(mnemonic, '.');
    if (parts.empty()) Fail(CheckText("parts.size() > 0", "Invalid opname " + mnemonic));
    DecodedOpcode opcode;
    opcode.name = parts[0];
    // "add.s.co" gives the name add with is_signed and carry_out set; a suffix not listed here
    // sets nothing.
    for (size_t p = 1; p < parts.size(); ++p) {
      if (parts[p] == "s") opcode.is_signed = true;
      if (parts[p] == "pk") opcode.is_packed = true;
      if (parts[p] == "ci") opcode.carry_in = true;
      if (parts[p] == "co") opcode.carry_out = true;
      if (parts[p] == "ov") opcode.overflow = true;
    }
    if (IsOneOf(opcode.name, {"rdnxyi", "rdnx", "rdny"})) reads_position_ = true;
    if (i == 0 && opcode.name == "divit") has_divit_ = true;
    opcodes_.push_back(opcode);
  }
  if (wide_mode_) {
    const std::string opcode0 = Field(lane_bits, format_.GetOpcodeOffset(0), format_.opcode_width_);
    const std::string opcode1 = Field(lane_bits, format_.GetOpcodeOffset(1), format_.opcode_width_);
    if (opcode0 != opcode1) Fail(CheckText("opcode0 == opcode1", "32-bit instruction with mismatched opcodes"));
  }
  // In this mode the second opcode field holds a shift code, which OpcodeText turns into a suffix
  // through ShiftMap.
  if (mad_mode_) shift_bits_ = Field(lane_bits, format_.GetOpcodeOffset(1), format_.opcode_width_);
}

void LaneDecoder::DecodeOutputs(const std::string& lane_bits) {
  std::vector<std::string> outputs;
  int output_num = 0;
  // output_num runs on across the opcodes and selects the field, while j restarts for each opcode.
  // A carry predicate takes a slot but no field: after an add.co with one output, the second
  // opcode's output comes from field 1 and lands in slot 2.
  for (size_t i = 0; i < opcodes_.size(); ++i) {
    const DecodedOpcode opcode = opcodes_[i];
    const int count = NumOutputs(opcode.name);
    for (int j = 0; j < count; ++j) {
      outputs.push_back(DecodeOutput(opcode, j, lane_bits, output_num++, static_cast<int>(i)));
    }
    AddCarryOutput(opcode, static_cast<int>(i), &outputs);
  }
  for (size_t k = 0; k < outputs.size(); ++k) SetSlot(&destination_names_, k, outputs[k]);
}

void LaneDecoder::DecodeInputs(const std::string& lane_bits) {
  std::vector<std::string> inputs;
  int input_num = 0;
  // Implied inputs are added before the next opcode is read, because AddImpliedInputs places
  // several of them relative to the end of the list.
  for (size_t i = 0; i < opcodes_.size(); ++i) {
    const DecodedOpcode opcode = opcodes_[i];
    const int count = NumInputs(opcode.name);
    for (int j = 0; j < count; ++j) {
      inputs.push_back(DecodeInput(opcode, j, lane_bits, input_num++, static_cast<int>(i), opcodes_[0].name));
    }
    AddImpliedInputs(opcode, static_cast<int>(i), &inputs);
  }
  ReorderInputs(&inputs);
  for (size_t k = 0; k < inputs.size(); ++k) SetSlot(&source_names_, k, inputs[k]);
}

int LaneDecoder::NumOutputs(const std::string& opname) const {
  if (wide_mode_) return 2;
  if (IsOneOf(opname, {"stall", "stalli", "voteand", "interrupt"})) return 0;
  if (IsOneOf(opname, {"ldw", "divit", "madnw", "madww", "msubnw", "msubww"})) return 2;
  return 1;
}

// Counts encoded fields, not final operands: sel has two here and gets its predicate from
// AddImpliedInputs.
int LaneDecoder::NumInputs(const std::string& opname) const {
  if (wide_mode_ || mad_mode_) return 4;
  if (IsOneOf(opname, {"ldu", "ldw", "stall", "stalli", "rdstat"})) return 1;
  if (opname == "stw") return 3;
  if (IsOneOf(opname, {"divit", "startio", "startioi"})) return 4;
  return 2;
}

const HexStringMap& LaneDecoder::OutputMap(const std::string& opname) const {
  if (IsOneOf(opname, {"por", "seq", "sne", "slt", "sle", "pand", "pnot"})) return predicate_map_;
  return register_map_;
}

// j is the position within the opcode. The predicate of a branch is its second field; in scalar
// mode ReorderInputs later moves it to the front.
const HexStringMap& LaneDecoder::InputMap(const std::string& opname, int j) const {
  if (IsOneOf(opname, {"por", "pand", "pnot", "voteand"})) return predicate_map_;
  if (opname == "branch" && j == 1) return predicate_map_;
  if ((opname == "startio" || opname == "interrupt") && j == 0) return predicate_map_;
  return register_map_;
}

std::string LaneDecoder::DecodeOutput(const DecodedOpcode& opcode, int, const std::string& lane_bits,
                                      int output_num, int opcode_index) {
  const std::string field = Field(lane_bits, format_.GetDestinationOffset(output_num), format_.register_width_);
  output_fields_[opcode_index].push_back(field);
  if (opcode.name == "startio") {
    output_interlock_num_ = DecodeValue(field);
    return "interlock" + std::to_string(output_interlock_num_);
  }
  const std::string& name = Lookup(OutputMap(opcode.name), DecodeValue(field));
  // The null spelling matters later: SetSlot lets a store in FixUpOperands replace it, and
  // ToString looks for it when it drops a second nop.
  if (name == "pf" || name == "spf") return "pnull";
  if (name == "zero" || name == "szero") return "null";
  return name;
}

// The carry or overflow predicate shares the opcode's last output field. With 5 in that field of
// an add, the result is entry 5 of the register map and the predicate is entry 5 of the predicate
// map.
void LaneDecoder::AddCarryOutput(const DecodedOpcode& opcode, int opcode_index, std::vector<std::string>* outputs) {
  CHECK(outputs != nullptr);
  if (!opcode.carry_out && !opcode.overflow) return;
  const std::vector<std::string>& co_outputs = output_fields_[opcode_index];
  if (co_outputs.empty()) Fail(CheckText("co_outputs->size() >= 1", "Not enough outputs of " + opcode.name));
  const std::string name = PredicateName(co_outputs.back());
  outputs->push_back(name == "pf" || name == "spf" ? "pnull" : name);
}

std::string LaneDecoder::DecodeInput(const DecodedOpcode& opcode, int j, const std::string& lane_bits, int input_num,
                                     int opcode_index, const std::string& first_opname) {
  const std::string field = Field(lane_bits, format_.GetSourceOffset(input_num), format_.register_width_);
  input_fields_[opcode_index].push_back(field);
  if (opcode.name == "startio" || opcode.name == "startioi") startio_inputs_.push_back(field);
  // Saved even when the text below ignores the field, since a memory instruction may borrow these
  // bits through MathOperandText.
  if (input_num == 2) source2_bits_ = field;
  if (opcode.name == "rdstat") return "src" + std::to_string(DecodeValue(field));
  if (opcode.name == "stall") return "interlock" + std::to_string(DecodeValue(field));
  const HexStringMap& map = InputMap(opcode.name, j);
  // Field 2 is the second opcode's first input when the first opcode has two. Its own bits are not
  // translated here: it reads pbypass0 for a predicate, bypass0 after a bypassable first opcode,
  // and otherwise repeats the first opcode's first input.
  if (fused_mode_ && input_num == 2) {
    if (&map == &predicate_map_) return "pbypass0";
    if (IsBypassable(first_opname)) return "bypass0";
    if (input_fields_[0].empty() || opcodes_.empty()) {
      Fail(CheckText("!input_fields_[0].empty()", "Fused second opcode without inputs of the first"));
    }
    return InputText(Lookup(map, DecodeValue(input_fields_[0][0])), opcodes_[0], 0);
  }
  return InputText(Lookup(map, DecodeValue(field)), opcode, input_num);
}

std::string LaneDecoder::InputText(const std::string& name, const DecodedOpcode& opcode, int input_num) const {
  // The scalar lane prints the immediate as a number, while other lanes write bcast0, the name
  // that BroadcastText sets.
  if (name == "imm" || name == "simm") {
    if (!IsScalarLane()) return "bcast0";
    const bool any_signed =
        std::any_of(opcodes_.begin(), opcodes_.end(), [](const DecodedOpcode& op) { return op.is_signed; });
    // Input 0 of scalar mode takes the memory immediate, which has its own width and sign rule;
    // other inputs use the general immediate.
    if (scalar_mode_ && input_num == 0) {
      const bool is_signed = any_signed || opcode.name == "rdnx" || opcode.name == "rdny";
      return std::to_string(DecodeImmediate(memory_immediate_, format_.memory_immediate_width_, is_signed));
    }
    return std::to_string(DecodeImmediate(immediate_, format_.immediate_width_, any_signed || signed_broadcast_));
  }
  if (name == "szero") return "zero";
  if (name == "memimm") return "memimm(" + MemoryImmediateText() + ")";
  return name;
}

void LaneDecoder::AddImpliedInputs(const DecodedOpcode& opcode, int opcode_index, std::vector<std::string>* inputs) {
  CHECK(inputs != nullptr);
  const std::vector<std::string>& raw = input_fields_[opcode_index];
  const bool fused_second = opcode_index == 1 && fused_mode_;
  // The predicate goes before the opcode's own two inputs, counted from the end so that a first
  // opcode's inputs stay in front: x, y, a, b becomes x, y, p, a, b. Its number is the value of a
  // register field, so raw[0] yields both a and p. For dsel the second insert lands after the
  // first: p0, p1, a, b.
  if (opcode.name == "sel" || opcode.name == "dsel") {
    if (raw.size() != 2) Fail(CheckText("sel_inputs->size() == 2", "Unexpected inputs to sel/dsel"));
    if (inputs->size() < 2) Fail(CheckText("inputs->size() >= 2", "Too few inputs to instruction"));
    if (fused_second) {
      inputs->insert(inputs->end() - 2, "pbypass0");
    } else {
      inputs->insert(inputs->end() - 2, PredicateName(raw[0]));
      if (opcode.name == "dsel") inputs->insert(inputs->end() - 2, PredicateName(raw[1]));
    }
  }
  if (opcode.carry_in) {
    if (raw.empty()) Fail(CheckText("ci_inputs->size() >= 1", "Not enough inputs to " + opcode.name));
    // The carry predicate goes last and shares its number with the opcode's first input field.
    inputs->push_back(fused_second ? "pbypass0" : PredicateName(raw[0]));
  }
  if (opcode.name == "satu") {
    // pos spans all of this opcode's own inputs. With two fields the predicate number is raw[0];
    // in wide mode there are four and it is raw[2], still placed before all four.
    const size_t pos = raw.size();
    if (inputs->size() < pos) Fail(CheckText("inputs->size() >= pos", "Too few inputs to instruction"));
    if (raw.size() < 2) Fail(CheckText("satu_inputs->size() >= 2", "Not enough inputs to " + opcode.name));
    inputs->insert(inputs->end() - static_cast<std::ptrdiff_t>(pos),
                   fused_second ? std::string("pbypass0") : PredicateName(raw[pos - 2]));
  }
  // InputMap reads field 0 of startioi as a register, so its predicate is added here; startio
  // already has it as input 0.
  if (opcode.name == "startioi") {
    if (startio_inputs_.empty()) Fail(CheckText("4 == startio_inputs_.size()", "Unexpected inputs to startio"));
    inputs->insert(inputs->begin(), PredicateName(startio_inputs_[0]));
  }
  if (opcode.name == "startio" || opcode.name == "startioi") {
    if (startio_inputs_.size() != 4) Fail(CheckText("4 == startio_inputs_.size()", "Unexpected inputs to startio"));
    // Fields 1 to 3 appear twice, as registers and again as predicates. For startio the list is
    // p0, s1, s2, s3, p1, p2, p3 and then the shg name, where interlock 3 gives shg48.
    for (size_t k = 1; k < 4; ++k) inputs->push_back(PredicateName(startio_inputs_[k]));
  }
  if (opcode.name == "startio") {
    if (output_interlock_num_ < 0) Fail(CheckText("output_interlock_num_ >= 0", "Interlock num has not been set"));
    inputs->push_back("shg" + std::to_string(16 * output_interlock_num_));
  }
}

void LaneDecoder::ReorderInputs(std::vector<std::string>* inputs) {
  CHECK(inputs != nullptr);
  if (scalar_mode_ && !opcodes_.empty() && opcodes_[0].name == "branch") {
    if (inputs->size() < 2) Fail(CheckText("inputs->size() >= 2", "Too few inputs to instruction"));
    // The predicate is encoded second but written first.
    std::swap((*inputs)[0], (*inputs)[1]);
  }
  if (mad_mode_) {
    // The last two inputs are written in the opposite order: a, b, c, d becomes a, b, d, c. With
    // another count the swap would hit the wrong operands.
    if (inputs->size() != 4) Fail(CheckText("inputs->size() == 4", ""));
    std::swap((*inputs)[2], (*inputs)[3]);
  }
}

// The value comes in as raw bits. With width 8, 200 stays 200 when unsigned; when signed it is at
// least 128 and becomes 200 - 256 = -56. The width limit of 30 keeps the shifts within int.
int LaneDecoder::DecodeImmediate(int value, int width, bool is_signed) const {
  if (value < 0) {
    Fail(CheckText("value >= 0", "Internal representation of immediate should always be non-negative"));
  }
  if (width < 0 || width > 30 || value >= (1 << width)) {
    Fail(CheckText("value < (1 << width)", "immediate > " + std::to_string(width) + " bits"));
  }
  if (is_signed && width > 0 && value >= (1 << (width - 1))) return value - (1 << width);
  return value;
}

std::string LaneDecoder::MemoryImmediateText() const {
  return std::to_string(DecodeImmediate(memory_immediate_, format_.memory_immediate_width_, false));
}

// The bits belong to the math lane, but the register map and memory immediate are this decoder's
// own. The bits are empty, and the decode fails, if the math lane was not decoded since its Reset
// or had fewer than three inputs.
std::string LaneDecoder::MathOperandText() const {
  CHECK(math_decoder_ != nullptr);
  const std::string& bits = math_decoder_->source2_bits();
  if (bits.empty()) Fail(CheckText("!source2_bits_.empty()", "Math lane source 2 has not been read"));
  const std::string& name = Lookup(register_map_, DecodeValue(bits));
  if (name == "imm") return "bcast0";
  if (name == "memimm") return "memimm(" + MemoryImmediateText() + ")";
  return name;
}

void LaneDecoder::EraseSource(int slot) {
  Slot(&source_names_, static_cast<size_t>(slot));
  source_names_.erase(source_names_.begin() + slot);
  // The later sources have moved down one slot; this puts a free one back at the end.
  ResizeOperandSlots();
}

const std::string& LaneDecoder::DestinationName(int dst_num) const {
  // The const_cast serves to share the range check in Slot; the slot is just read.
  const LaneResource& slot = Slot(const_cast<std::vector<LaneResource>*>(&destination_names_), dst_num);
  if (!slot.InUse()) {
    Fail(CheckText("destination_names_.at(dst_num).InUse()",
                   "Destination " + std::to_string(dst_num) + " has not been set"));
  }
  return slot.Get();
}

const std::string& LaneDecoder::SourceName(int src_num) const {
  const LaneResource& slot = Slot(const_cast<std::vector<LaneResource>*>(&source_names_), src_num);
  if (!slot.InUse()) {
    Fail(CheckText("source_names_.at(src_num).InUse()", "Source " + std::to_string(src_num) + " has not been set"));
  }
  return slot.Get();
}

void LaneDecoder::FixUpOperands() {
  if (opcodes_.empty()) return;
  const std::string& first = opcodes_[0].name;
  if (first == "stu" || first == "stw") {
    // The first source becomes the destination and the others move down: null <- a, b turns into a
    // <- b. The encoded destination must have decoded to null or the same name, or SetSlot fails.
    SetSlot(&destination_names_, 0, SourceName(0));
    EraseSource(0);
  } else if (first == "ldpm" || first == "lddm") {
    // The destination and the immediate go in front of the sources: with immediate 16, r1 <- a
    // becomes r1 <- r1, 16, a. The inserts lengthen the vector until the next resize.
    LaneResource destination;
    destination.Set(DestinationName(0));
    LaneResource immediate;
    immediate.Set(MemoryImmediateText());
    source_names_.insert(source_names_.begin(), destination);
    source_names_.insert(source_names_.begin() + 1, immediate);
  } else if (first == "stp") {
    SetSlot(&destination_names_, 0, SourceName(0));
    // Must come before the SetSlot below: with a single source it frees slot 0 for the math lane's
    // operand.
    EraseSource(0);
    SetSlot(&source_names_, 0, MathOperandText());
  } else if (first == "stpm" || first == "stdm") {
    // ForceSet is used because slot 0 already holds the decoded destination, which SetSlot may
    // refuse to replace. With immediate 16 the text becomes 16, a <- b, where a was source 0 and b
    // is the math lane's operand.
    Slot(&destination_names_, 0).ForceSet(MemoryImmediateText());
    SetSlot(&destination_names_, 1, SourceName(0));
    EraseSource(0);
    SetSlot(&source_names_, 0, MathOperandText());
  } else if (first == "stia") {
    Slot(&destination_names_, 0).ForceSet(MemoryImmediateText());
  } else if (first == "rdnx" || first == "rdny" || first == "quadrant") {
    SetSlot(&source_names_, 1, MathOperandText());
  } else if (first == "rdnxyi") {
    SetSlot(&source_names_, 1, MemoryImmediateText());
  }
}

const HexStringMap& LaneDecoder::OpcodeMap() const { return opcode_map_; }

const HexStringMap& LaneDecoder::ShiftMap() const {
  // Lanes with a mad mode override this. No return is needed because Fail never returns.
  Fail(CheckText("false", "Should never get here -- MAD found in memory lane"));
}

bool LaneDecoder::IsScalarLane() const { return false; }

std::string LaneDecoder::OpcodeText(int i) const {
  const DecodedOpcode& opcode = opcodes_.at(static_cast<size_t>(i));
  std::string text = opcode.name;
  // The suffix order is fixed here, whatever order the mnemonic in the map had: a signed wide add
  // with carry out is addw.s.co.b16.
  if (wide_mode_ && opcode.name != "divit") text += "w";
  if (opcode.is_signed) text += ".s";
  if (opcode.is_packed) text += ".pk";
  if (opcode.carry_in) text += ".ci";
  if (opcode.carry_out) text += ".co";
  if (opcode.overflow) text += ".ov";
  if (mad_mode_ && !shift_bits_.empty()) text += "." + Lookup(ShiftMap(), DecodeValue(shift_bits_));
  return text + ".b16";
}

std::string LaneDecoder::ToString() const {
  std::string text;
  for (size_t i = 0; i < opcodes_.size(); ++i) {
    if (i != 0) text += "&";
    text += OpcodeText(static_cast<int>(i));
  }
  text += " ";
  bool first = true;
  for (const LaneResource& slot : destination_names_) {
    if (!slot.InUse()) continue;
    if (!first) text += ", ";
    text += slot.Get();
    first = false;
  }
  text += " <- ";
  // Free destination slots are skipped above, but the source list ends at the first free slot, so
  // sources must be filled without gaps.
  for (size_t k = 0; k < source_names_.size() && source_names_[k].InUse(); ++k) {
    if (k != 0) text += ", ";
    text += source_names_[k].Get();
  }
  // A second nop is dropped with its operands: "add.b16&nop.b16 r1, null <- r2, r3, zero, zero"
  // becomes "add.b16 r1 <- r2, r3". If the null or the zeros are not found, the decode fails
  // rather than leave stray operands.
  const std::string second_nop = "&nop.b16 ";
  const size_t nop_index = text.find(second_nop);
  if (nop_index != std::string::npos) {
    text.replace(nop_index, second_nop.size(), " ");
    const std::string null_output = ", null <-";
    size_t find_index = text.find(null_output);
    if (find_index == std::string::npos || find_index == 0) {
      Fail(CheckText("find_index > 0", "Unexpected second nop"));
    }
    text.replace(find_index, null_output.size(), " <-");
    const std::string zero_inputs = ", zero, zero";
    find_index = text.find(zero_inputs);
    if (find_index == std::string::npos || find_index == 0) {
      Fail(CheckText("find_index > 0", "Unexpected second nop"));
    }
    text.erase(find_index, zero_inputs.size());
  }
  return text;
}

// Scalar lane.

ScalarLaneDecoder::ScalarLaneDecoder(const std::string& name) : LaneDecoder(name) {}
ScalarLaneDecoder::~ScalarLaneDecoder() = default;

void ScalarLaneDecoder::InitializeMaps(const EncodingTables& tables) {
  // Outside mad and scalar mode this lane uses the math opcodes, but its registers and predicates
  // have tables of their own.
  InitializeBaseMaps(tables.math_, tables.scalar_register_, tables.scalar_predicate_);
  scalar_map_.Initialize(tables.scalar_.codes, tables.scalar_.name, format_.opcode_width_);
  mad_map_.Initialize(tables.mad_.codes, tables.mad_.name, format_.opcode_width_);
  mad_shift_map_.Initialize(tables.mad_shift_.codes, tables.mad_shift_.name, format_.opcode_width_);
}

// Sets at most one flag; 000 and 011 leave the opcode count to the format.
void ScalarLaneDecoder::DecodeMode(const std::string& lane_bits) {
  const std::string mode = ModeBits(lane_bits);
  if (mode == "000") return;
  if (mode == "001") {
    wide_mode_ = true;
  } else if (mode == "010") {
    mad_mode_ = true;
  } else if (mode == "011") {
    fused_mode_ = true;
  } else if (mode == "100") {
    scalar_mode_ = true;
  } else {
    Fail(CheckText("false", "Unknown mode " + mode));
  }
}

const HexStringMap& ScalarLaneDecoder::OpcodeMap() const {
  if (mad_mode_) return mad_map_;
  if (scalar_mode_) return scalar_map_;
  return opcode_map_;
}

const HexStringMap& ScalarLaneDecoder::ShiftMap() const { return mad_shift_map_; }
bool ScalarLaneDecoder::IsScalarLane() const { return true; }

std::string ScalarLaneDecoder::BroadcastText(const std::string& lane_bits) {
  CHECK(math_decoder_ != nullptr);
  CHECK(memory_decoder_ != nullptr);
  const std::vector<DecodedOpcode>& math_opcodes = math_decoder_->opcodes();
  // The broadcast is signed if a math opcode is signed or the memory lane reads the position, so
  // both must have been decoded for this word. The flag stays until Reset or the next call and
  // also affects general immediates that this lane decodes meanwhile.
  signed_broadcast_ = std::any_of(math_opcodes.begin(), math_opcodes.end(),
                                  [](const DecodedOpcode& op) { return op.is_signed; }) ||
                      memory_decoder_->reads_position();
  const std::string field =
      Field(lane_bits, format_.GetSourceOffset(format_.broadcast_source_), format_.register_width_);
  // Passing 4 instead of 0 makes InputText use the general immediate even in scalar mode. In a
  // 16-bit immediate, 65535 prints as -1 when signed.
  return "set.b16 bcast0 <- " + InputText(Lookup(register_map_, DecodeValue(field)), DecodedOpcode(), 4);
}

// Math lane.

MathLaneDecoder::MathLaneDecoder(const std::string& name) : LaneDecoder(name) {}
MathLaneDecoder::~MathLaneDecoder() = default;

void MathLaneDecoder::InitializeMaps(const EncodingTables& tables) {
  InitializeBaseMaps(tables.math_, tables.register_, tables.predicate_);
  mad_map_.Initialize(tables.mad_.codes, tables.mad_.name, format_.opcode_width_);
  mad_shift_map_.Initialize(tables.mad_shift_.codes, tables.mad_shift_.name, format_.opcode_width_);
}

void MathLaneDecoder::DecodeMode(const std::string& lane_bits) {
  const std::string mode = ModeBits(lane_bits);
  if (mode == "01") {
    wide_mode_ = true;
  } else if (mode == "10") {
    mad_mode_ = true;
  } else if (mode == "11") {
    fused_mode_ = true;
  } else if (mode != "00") {
    Fail(CheckText("false", "Unknown mode " + mode));
  }
}

const HexStringMap& MathLaneDecoder::OpcodeMap() const { return mad_mode_ ? mad_map_ : opcode_map_; }
const HexStringMap& MathLaneDecoder::ShiftMap() const { return mad_shift_map_; }

void MathLaneDecoder::FixUpOperands() {
  LaneDecoder::FixUpOperands();
  // These modes decode a single opcode, so there is no second nop to handle.
  if (scalar_mode_ || mad_mode_ || wide_mode_) return;
  if (opcodes_.size() < 2 || opcodes_[0].name == "divit" || format_.num_opcodes_ < 2) return;
  if (opcodes_[1].name != "nop") return;
  size_t free_slot = 0;
  while (free_slot < source_names_.size() && source_names_[free_slot].InUse()) ++free_slot;
  if (free_slot < 2) Fail(CheckText("free_slot >= 2", "Second nop without inputs"));
  // The nop's two inputs are the last in use. Its first field may carry an operand for the memory
  // lane, or read bypass0 in a fused pair; writing zero here gives ToString the text it expects to
  // remove.
  source_names_[free_slot - 2].ForceSet("zero");
}

// Memory lane.

MemoryLaneDecoder::MemoryLaneDecoder(const std::string& name) : LaneDecoder(name) {}
MemoryLaneDecoder::~MemoryLaneDecoder() = default;

// Reads each source field of the format whatever the opcode is; operands without a field in this
// lane are added by FixUpOperands.
int MemoryLaneDecoder::NumInputs(const std::string&) const { return format_.num_sources_; }

void MemoryLaneDecoder::InitializeMaps(const EncodingTables& tables) {
  // The math lane uses the same register table, which is why MathOperandText can look up math lane
  // bits in this lane's map.
  InitializeBaseMaps(tables.memory_, tables.register_, tables.predicate_);
}

}  // namespace assembler
