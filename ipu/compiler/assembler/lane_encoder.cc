/*
 * Turns the instruction given to one lane of a VLIW word into that lane's bit string. Each word
 * starts with StartWord; Encode then derives opnames and operand names, checks the rules the
 * encoding implies, and stores names in opcode, destination and source fields. ToBitString looks
 * the names up in the maps and joins the codes behind the mode bits. The scalar and math lanes
 * differ mainly in maps and mode bits, while the memory lane assigns fields per opcode and places
 * one source in the math lane. So the memory lane must be encoded before the math lane's bits are
 * read.
 */
#include "ipu/compiler/assembler/lane_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string_view>

#include "base/logging.h"
#include "ipu/compiler/assembler/assembler_messages.h"
#include "ipu/compiler/assembler/bit_string.h"
#include "ipu/compiler/representation/execution_support.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"

namespace assembler {
namespace {

using messages::kMap;

// OperandName replaces the "src" or "interlock" prefix of an operand's text with "__constant", so
// "src5" becomes "__constant5". EncodeRegister recognises that prefix and writes the number
// straight into the field instead of looking up a register.
constexpr char kSourceEncodedPrefix[] = "src";
constexpr char kInterlockPrefix[] = "interlock";
constexpr char kConstantPrefix[] = "__constant";

// compare() clamps the length to the text, so a text shorter than the prefix is simply unequal.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// Matches whole names, so a list that should accept a suffixed form must name it too, as "satu"
// and "satu.s" do below.
bool OneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool OneOf(int opcode, std::initializer_list<int> opcodes) {
  return std::find(opcodes.begin(), opcodes.end(), opcode) != opcodes.end();
}

// The mnemonic without suffixes.
std::string BaseName(const std::string& opname) { return opname.substr(0, opname.find('.')); }

// Searches the whole opname, because suffixes stack: in "add.ci.co" the ".ci" is not at the end.
bool HasSuffix(const std::string& opname, const char* suffix) { return opname.find(suffix) != std::string::npos; }

// Multiply-adds: narrow-source forms (madn..., msubn..., dmadn..., dmsubn...) and the wide forms.
bool IsMad(const std::string& name) {
  // Prefix matching lets suffixed opnames such as "madn.s" count, which AddSuffixes and the
  // operand counts rely on.
  for (const char* prefix : {"madn", "msubn", "dmadn", "dmsubn", "madww", "msubww", "dmadww", "dmsubww"}) {
    if (StartsWith(name, prefix)) return true;
  }
  return false;
}

// Multiply-adds with a 32-bit accumulator (four inputs).
bool IsWideAccumulatorMad(const std::string& name) {
  for (const char* prefix : {"madww", "msubww", "dmadww", "dmsubww"}) {
    if (StartsWith(name, prefix)) return true;
  }
  return false;
}

// These have three inputs; ReorderInputs pads them to four.
bool IsNarrowMad(const std::string& name) { return IsMad(name) && !IsWideAccumulatorMad(name); }

// Multiply-adds with a 32-bit result (two outputs).
bool IsWideResultMad(const std::string& name) {
  // The wide-accumulator forms appear here as well, so "madww" has both four inputs and two
  // outputs.
  for (const char* prefix : {"madnw", "msubnw", "dmadnw", "dmsubnw", "madww", "msubww", "dmadww", "dmsubww"}) {
    if (StartsWith(name, prefix)) return true;
  }
  return false;
}

// Inputs that the encoding implies and only checks: the predicate of a select or saturation, the
// two leading inputs of a multi-load.
int NumHeadInputs(const std::string& opname) {
  // Head inputs come before the ones NumInputs counts and get no source field. "sel" therefore
  // reads 1 + 2 = 3 operands and "dsel" 2 + 2 = 4.
  if (OneOf(opname, {"sel", "satu", "satu.s", "startioi"})) return 1;
  if (OneOf(opname, {"dsel", "lddm", "ldpm"})) return 2;
  return 0;
}

int NumOutputs(const std::string& opname) {
  if (OneOf(opname, {"nop", "stp", "stu", "stw", "stdm", "stia", "stpm", "stall", "stalli", "voteand", "startioi",
                     "interrupt"})) {
    return 0;
  }
  if (opname == "ldw" || IsWideResultMad(opname)) return 2;
  return 1;
}

// A nop has no outputs but still fills one destination field with "null", so in a pair the second
// member's result lands in the second field.
int NumTrailingOutputs(const std::string& opname) { return opname == "nop" ? 1 : 0; }

// Opnames whose result is data (not only a predicate); compared without suffixes.
bool ProducesData(const std::string& opname) {
  // CheckFusedPredicateBypass uses this to decide whether the second member must bypass data too.
  // Compares such as "slt" are absent since they yield just a predicate, while "dslt" is listed.
  static const std::set<std::string> kDataOpnames = {"or",  "add", "sub", "max",  "min",  "abs",  "sel",
                                                     "clz", "shr", "avg", "shl",  "and",  "xor",  "not",
                                                     "mov", "popc", "satu", "dseq", "dsne", "dslt", "dsle",
                                                     "absadd"};
  return kDataOpnames.count(BaseName(opname)) != 0;
}

bool IsWideOpcode(int opcode) {
  // shlw and shrw are missing here on purpose: ComputeOpnames marks them wide itself, after
  // checking the ISA version.
  return OneOf(opcode, {OPCODE_divit, OPCODE_absw, OPCODE_absaddw, OPCODE_addw, OPCODE_subw, OPCODE_maxw, OPCODE_minw,
                        OPCODE_avgw, OPCODE_clzw, OPCODE_satuw, OPCODE_seqw, OPCODE_snew, OPCODE_sltw, OPCODE_slew});
}

bool IsScalarControlOpcode(int opcode) {
  // Opcodes that use the scalar lane's separate opcode map. ldw and stw belong here and not among
  // the wide opcodes, despite the ending.
  return OneOf(opcode, {OPCODE_ldu, OPCODE_stu, OPCODE_ldw, OPCODE_stw, OPCODE_interrupt, OPCODE_branch, OPCODE_rdstat,
                        OPCODE_stall, OPCODE_stalli, OPCODE_startio, OPCODE_startioi});
}

// Inputs that hold an address: their constants are memory immediates.
bool IsAddressPosition(int opcode, int index) {
  if (index == 0) {
    // The index counts an opname's inputs after its head inputs. Extra predicates are passed with
    // index -1 and so never match.
    return OneOf(opcode, {OPCODE_ldp, OPCODE_ldu, OPCODE_stu, OPCODE_ldw, OPCODE_stw, OPCODE_ldd, OPCODE_stpm, OPCODE_stp,
                          OPCODE_stdm, OPCODE_stia, OPCODE_mmov, OPCODE_quadrant});
  }
  // For a branch, index 1 is the target, once Encode has moved a leading Null to the outputs.
  if (index == 1) return OneOf(opcode, {OPCODE_ldpm, OPCODE_lddm, OPCODE_branch, OPCODE_rdnxyi});
  return false;
}

// ImmediateIsSigned treats these as signed even without the s modifier.
bool IsAbsFamily(int opcode) {
  return OneOf(opcode, {OPCODE_abs, OPCODE_absadd, OPCODE_absd, OPCODE_dabs, OPCODE_absw, OPCODE_absaddw});
}

bool IsRegisterOfType(const Operand* op, int register_type) {
  return op->Type() == OPERAND_TYPE_REGISTER && op->RegisterType() == register_type;
}

bool IsBypassRegister(const Operand* op) {
  return IsRegisterOfType(op, OPERAND_REGISTER_Bypass) || IsRegisterOfType(op, OPERAND_REGISTER_PredicateBypass);
}

// An opname with the suffixes its modifiers give it: ".s", ".pk", ".ci", ".co", ".ov" in that order.
std::string AddSuffixes(const std::string& name, const InstructionModifiers& modifiers) {
  // The result is looked up as an exact string in the opcode map, so the order of the suffixes is
  // part of the key: "add" with s and co gives "add.s.co". A modifier that does not apply to the
  // name is dropped silently, so "and" with s stays "and".
  const bool add_or_sub = name == "add" || name == "sub";
  std::string opname = name;
  if (modifiers.Has(INSTRUCTION_MODIFIER_s) &&
      (OneOf(name, {"satuw", "satu", "addw", "maxw", "minw", "shrw", "slew", "sltw", "subw", "add", "avg", "max", "min",
                    "shr", "sle", "slt", "sub"}) ||
       IsMad(name))) {
    opname += ".s";
  }
  if (modifiers.Has(INSTRUCTION_MODIFIER_pk) && IsMad(name)) opname += ".pk";
  if (modifiers.Has(INSTRUCTION_MODIFIER_ci) && add_or_sub) opname += ".ci";
  if (modifiers.Has(INSTRUCTION_MODIFIER_co) && add_or_sub) opname += ".co";
  if (modifiers.Has(INSTRUCTION_MODIFIER_ov) && (add_or_sub || IsMad(name))) opname += ".ov";
  return opname;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// LaneEncoder

LaneEncoder::LaneEncoder(const std::string& name) : name_(name) {}

LaneEncoder::~LaneEncoder() = default;

// Padding that brings one-input opnames up to two source fields and gives a nop two empty ones.
// Because of it, the second member of a pair has its first source at index 2 of the name list, an
// index that ComputeRegisterNames uses directly.
int LaneEncoder::NumTrailingInputs(const std::string& opname) const {
  if (opname == "nop") return 2;
  if (OneOf(opname, {"abs", "clz", "mov", "not", "pnot", "popc", "satu", "satu.s"})) return 1;
  return 0;
}

// Counts the inputs that get a source field. Head inputs are left out, so "satu" counts 1 although
// it also reads a predicate; anything not named here takes two.
int LaneEncoder::NumInputs(const std::string& opname) const {
  if (opname == "nop") return 0;
  if (OneOf(opname, {"abs", "clz", "ldu", "ldw", "mov", "not", "pnot", "popc", "satu", "stall", "rdstat", "stalli",
                     "satu.s"})) {
    return 1;
  }
  if (opname == "stw") return 3;
  if (IsNarrowMad(opname)) return 3;
  if (opname == "startio" || opname == "startioi" || IsWideAccumulatorMad(opname)) return 4;
  return 2;
}

// Places names by position. Fields beyond the lists stay unused and ToBitString writes them as
// "zero".
void LaneEncoder::AssignRegisters(const std::vector<std::string>& input_names,
                                  const std::vector<std::string>& output_names) {
  CHECK_LE(input_names.size(), sources_.size()) << ContextString();
  CHECK_LE(output_names.size(), destinations_.size()) << ContextString();
  for (size_t i = 0; i < input_names.size(); ++i) sources_[i].Set(input_names[i]);
  for (size_t i = 0; i < output_names.size(); ++i) destinations_[i].Set(output_names[i]);
}

std::string LaneEncoder::EncodeMode() const {
  CHECK(0 == format_.mode_width_) << "Expected lane " << name_ << " to have 0 mode bits" << ContextString();
  return "";
}

const StringHexMap& LaneEncoder::OpcodeMap() const { return opcode_map_; }

// Reached when a multiply-add is rendered in a lane that does not override this, such as the
// memory lane. The CHECK aborts; the return merely satisfies the signature.
const StringHexMap& LaneEncoder::ShiftMap() const {
  CHECK(false) << messages::kMadInMemoryLane << ContextString();
  return opcode_map_;
}

bool LaneEncoder::IsScalarLane() const { return false; }

bool LaneEncoder::IsMemoryLane() const { return false; }

void LaneEncoder::InitializeBaseMaps(const EncodingTable& opcodes, const EncodingTable& registers,
                                     const EncodingTable& predicates) {
  // Registers and predicates both get the register field's width, because EncodeRegister may put
  // either kind into the same field.
  opcode_map_.Initialize(opcodes.codes, opcodes.name, format_.opcode_width_);
  register_map_.Initialize(registers.codes, registers.name, format_.register_width_);
  predicate_map_.Initialize(predicates.codes, predicates.name, format_.register_width_);
}

// Sizes the fields from format_, so the format must be set first. StartWord is virtual, so the
// memory lane's own state is cleared as well.
void LaneEncoder::Initialize() {
  opcodes_.assign(static_cast<size_t>(format_.num_opcodes_), LaneResource());
  destinations_.assign(static_cast<size_t>(format_.num_destinations_), LaneResource());
  sources_.assign(static_cast<size_t>(format_.num_sources_), LaneResource());
  StartWord();
}

// Clears everything that belongs to one word. This is the one place that turns bypass_ off, since
// encoding only ever sets it; skipping the call would carry bypass mode into the next word. It
// also clears current_vliw_, which must be set again before a failing check can print its context.
void LaneEncoder::StartWord() {
  for (LaneResource& resource : opcodes_) resource.Reset();
  for (LaneResource& resource : destinations_) resource.Reset();
  for (LaneResource& resource : sources_) resource.Reset();
  modifiers_ = InstructionModifiers();
  current_inst_ = nullptr;
  current_vliw_ = nullptr;
  signed_ = wide_ = bypass_ = mad_ = scalar_control_ = false;
  multi_load_ = multi_store_ = neighbour_read_ = false;
  immediate_ = 0;
  immediate_in_use_ = false;
  memory_immediate_ = 0;
  memory_immediate_in_use_ = false;
}

int LaneEncoder::GetImmediate() const {
  // Zero is a valid immediate, so a separate flag tells whether one was set.
  CHECK(immediate_in_use_) << messages::kImmediateNotValid << ContextString();
  return immediate_;
}

int LaneEncoder::GetMemoryImmediate() const {
  CHECK(memory_immediate_in_use_) << messages::kMemoryImmediateNotValid << ContextString();
  return memory_immediate_;
}

// Needs current_vliw_, but is evaluated only when a CHECK that streams it fails, so passing checks
// do not pay for printing the word.
std::string LaneEncoder::ContextString() const {
  CHECK(current_vliw_ != nullptr);
  std::ostringstream os;
  os << messages::kProblemAssembling << name_ << messages::kLaneInVliw << current_vliw_->id() << "\n"
     << current_vliw_->ToString() << "\n";
  return os.str();
}

bool LaneEncoder::OpnameIsFuseableWithSelect(const std::string& opname) const {
  // Later ISA versions accept any first opname; for kIsaVersionOskel and below it must be one of
  // the compares listed here.
  if (options_.isa_version > kIsaVersionOskel) return true;
  return OneOf(opname, {"seq", "sne", "slt", "sle", "slt.s", "sle.s"});
}

bool LaneEncoder::ImmediateIsSigned(bool allow_signed) const {
  // No instruction is current when a broadcast is encoded right after StartWord, hence the
  // fallback to OPCODE_NONE.
  const int opcode = current_inst_ != nullptr ? current_inst_->Opcode() : OPCODE_NONE;
  return allow_signed && (signed_ || IsAbsFamily(opcode));
}

void LaneEncoder::CheckRange(int64_t value, int width, bool allow_signed) const {
  const bool use_signed = ImmediateIsSigned(allow_signed);
  // With a width of 16 the signed range is -32768 to 32767 and the unsigned one 0 to 65535.
  // Shifting a 64-bit one keeps the bounds from overflowing at a width of 32.
  const int64_t min_value = use_signed ? -(int64_t{1} << (width - 1)) : 0;
  const int64_t max_value = use_signed ? (int64_t{1} << (width - 1)) - 1 : (int64_t{1} << width) - 1;
  CHECK(min_value <= value && value <= max_value)
      << messages::kFoundImmediate << value << " outside " << width << "-bit range [" << min_value << ", "
      << max_value << "]" << ContextString();
}

void LaneEncoder::SetImmediate(int64_t value) {
  // An unsigned scalar instruction of one word reads a negative immediate as its two's complement
  // pattern (and.b16 st <- st, -32 masks with 0xffe0), as the broadcast of a vector's immediate does.
  const int width = format_.immediate_width_;
  // Values below the signed minimum are not converted; they stay negative and fail the range check
  // that follows.
  if (IsScalarLane() && !wide_ && !ImmediateIsSigned(true) && value < 0 && value >= -(int64_t{1} << (width - 1))) {
    value += int64_t{1} << width;
  }
  CheckRange(value, width, true);
  // The lane has one immediate, so a second use in the same word must agree in the encoded bits,
  // not in value: at width 16, -1 and 65535 both mask to 0xffff and may share it. The later value
  // is the one kept.
  if (immediate_in_use_) {
    const int64_t mask = (int64_t{1} << format_.immediate_width_) - 1;
    const int64_t a = immediate_ & mask;
    const int64_t b = value & mask;
    CHECK(a == b) << messages::kImmediateBitsNotEquivalent << ContextString();
  }
  immediate_ = static_cast<int>(value);
  immediate_in_use_ = true;
}

void LaneEncoder::SetMemoryImmediate(int64_t value, bool allow_signed) {
  // Permission for signed values is not enough alone: CheckRange also wants a signed instruction
  // or one of the abs family. Otherwise the range starts at zero.
  CheckRange(value, format_.memory_immediate_width_, IsScalarLane() || allow_signed);
  if (memory_immediate_in_use_) {
    // Unlike SetImmediate, this compares whole values, so two different numbers with equal low
    // bits are rejected.
    CHECK(memory_immediate_ == value) << messages::kMemoryImmediatesMustBeEqual << ContextString();
  }
  memory_immediate_ = static_cast<int>(value);
  memory_immediate_in_use_ = true;
}

std::string LaneEncoder::NormalizeRegisterName(const std::string& name) const {
  std::string normalized = name;
  // The null names must be mapped before the scalar renaming, because it works on the results: in
  // the scalar lane "pnull" becomes "pf" and then "spf", and "null" becomes "zero" and then
  // "szero".
  if (normalized == "pnull") normalized = "pf";
  if (normalized == "null") normalized = "zero";
  if (IsScalarLane()) {
    if (normalized == "pf") return "spf";
    if (normalized == "pt") return "spt";
    if (normalized == "imm" || normalized == "memimm") return "simm";
    if (normalized == "zero") return "szero";
  }
  return normalized;
}

// Together with PredicateCode this lets the checks compare a register with a predicate by code,
// since their names differ even when they select the same number.
int LaneEncoder::RegisterCode(const std::string& name) const {
  return register_map_.Get(NormalizeRegisterName(name));
}

int LaneEncoder::PredicateCode(const std::string& name) const {
  return predicate_map_.Get(NormalizeRegisterName(name));
}

std::string LaneEncoder::EncodeRegister(const std::string& name) const {
  const std::string reg_name = NormalizeRegisterName(name);
  if (StartsWith(reg_name, kConstantPrefix)) {
    // A value encoded in the field itself: decimal, 0x hexadecimal or 0 octal.
    const int64_t constant_int = std::strtoll(reg_name.c_str() + sizeof(kConstantPrefix) - 1, nullptr, 0);
    // The number must fit the field: a register width of 5 would allow 0 to 31.
    const int64_t max_value = int64_t{1} << format_.register_width_;
    CHECK(0 <= constant_int && constant_int < max_value)
        << messages::kSourceEncodedRange << max_value << ")" << ContextString();
    return EncodeValue(static_cast<int>(constant_int), format_.register_width_);
  }
  // Registers are tried first, so a name present in both maps takes its register code.
  if (register_map_.Has(reg_name)) return EncodeValue(register_map_.Get(reg_name), register_map_.width());
  CHECK(predicate_map_.Has(reg_name)) << messages::kUnknownRegister << reg_name << ContextString();
  return EncodeValue(predicate_map_.Get(reg_name), predicate_map_.width());
}

std::string LaneEncoder::EncodeOpcode(const std::string& name) const {
  // The map depends on the lane's current mode, so the flags set by ComputeOpnames must still be
  // those of this instruction.
  const StringHexMap& map = OpcodeMap();
  CHECK(map.Has(name)) << kMap << map.name() << messages::kDoesNotContainName << name << ContextString();
  return EncodeValue(map.Get(name), map.width());
}

std::string LaneEncoder::ToBitString() const {
  // The order of appending is the bit layout: mode, opcodes, destinations, sources. It has to
  // agree with the offsets that format_ returns.
  std::string bits = EncodeMode();
  // An unused opcode field is looked up as "nop" in the map of the current mode. A multiply-add in
  // a lane with two opcode fields therefore needs "nop" in the multiply-add map, even though the
  // shift code replaces those bits below.
  for (const LaneResource& field : opcodes_) bits += EncodeOpcode(field.InUse() ? field.Get() : "nop");
  for (const LaneResource& field : destinations_) bits += EncodeRegister(field.InUse() ? field.Get() : "zero");
  for (const LaneResource& field : sources_) bits += EncodeRegister(field.InUse() ? field.Get() : "zero");
  // A multiply-add keeps its shift in the second opcode field. The field has already been written,
  // so its bits are overwritten in place.
  if (mad_) {
    for (int modifier : {INSTRUCTION_MODIFIER_f1, INSTRUCTION_MODIFIER_f2, INSTRUCTION_MODIFIER_f4,
                         INSTRUCTION_MODIFIER_f16}) {
      if (modifiers_.Has(modifier)) CHECK(false) << messages::kUnsupportedShiftModifier << ContextString();
    }
    // Without a shift modifier the key is "f0"; f8 is tested before f12. Rounding is part of the
    // key, so f8 with rtn looks up "f8.rtn".
    std::string shift = "f0";
    if (modifiers_.Has(INSTRUCTION_MODIFIER_f8)) {
      shift = "f8";
    } else if (modifiers_.Has(INSTRUCTION_MODIFIER_f12)) {
      shift = "f12";
    }
    if (modifiers_.Has(INSTRUCTION_MODIFIER_rtn)) shift += ".rtn";
    const StringHexMap& map = ShiftMap();
    SetBits(EncodeValue(map.Get(shift), map.width()), format_.GetOpcodeOffset(1), &bits);
  }
  return bits;
}

// Sets the mode flags that operand naming, range checks, map choice and mode bits depend on, then
// returns one opname for each opcode field to fill. It must run before ComputeRegisterNames.
std::vector<std::string> LaneEncoder::ComputeOpnames(Instruction* inst) {
  modifiers_ = inst->modifiers();
  const int opcode = inst->Opcode();
  // The neighbour reads count as signed without the s modifier; whether a negative value is
  // accepted still depends on what the caller of SetMemoryImmediate allows.
  signed_ = inst->HasModifier(INSTRUCTION_MODIFIER_s) || OneOf(opcode, {OPCODE_rdnxyi, OPCODE_rdnx, OPCODE_rdny});
  multi_load_ = opcode == OPCODE_ldpm || opcode == OPCODE_lddm;
  multi_store_ = opcode == OPCODE_stpm || opcode == OPCODE_stdm;
  neighbour_read_ = opcode == OPCODE_rdnx || opcode == OPCODE_rdny;
  mad_ = (inst->Meta() & META_MULTIPLY) != 0;
  scalar_control_ = IsScalarControlOpcode(opcode);
  wide_ = IsWideOpcode(opcode);
  if (opcode == OPCODE_shrw || opcode == OPCODE_shlw) {
    ASSEMBLER_CHECK_WITH_TEXT(options_.isa_version > kIsaVersionOskel,
                              "options_.isa_version > "
                              "proto::HardwareConfig::IsaVersion::HardwareConfig_IsaVersion_OSKEL")
        << messages::kWideShiftOnOskel << ContextString();
    wide_ = true;
  }
  CHECK(!inst->HasModifier(INSTRUCTION_MODIFIER_b32)) << messages::kFoundB32 << ContextString();
  CHECK(!inst->HasModifier(INSTRUCTION_MODIFIER_b8)) << messages::kFoundB8 << ContextString();

  std::vector<std::string> opnames;
  // A wide instruction is encoded as the same one-word opname twice: "addw" with s becomes
  // "add.s", "add.s". The 'w' goes first so that AddSuffixes and the opcode map see the narrow
  // name; "divit" has none and is doubled as it is.
  if (wide_) {
    std::string name = inst->Name();
    if (!name.empty() && name.back() == 'w') name.pop_back();
    const std::string opname = AddSuffixes(name, modifiers_);
    opnames = {opname, opname};
  } else if (opcode == OPCODE_FUSED || opcode == OPCODE_BUNDLED) {
    for (const Instruction* child : inst->Slots()) {
      CHECK(!child->HasModifier(INSTRUCTION_MODIFIER_b32)) << messages::kFoundB32 << ContextString();
      // The members share the lane's one immediate, so a single signed member makes its range
      // signed for both.
      if (child->HasModifier(INSTRUCTION_MODIFIER_s)) signed_ = true;
      opnames.push_back(AddSuffixes(child->Name(), child->modifiers()));
    }
  } else {
    opnames.push_back(AddSuffixes(inst->Name(), modifiers_));
  }
  return opnames;
}

void LaneEncoder::CheckHeadOperand(const std::string& opname, int index, const std::string& name,
                                   const std::vector<std::string>& skipped) const {
  // The encoding has no field for this predicate; it is implied by the first source, so both must
  // have the same code. A predicate with code 3 needs a first source with code 3. Under bypass the
  // predicate comes from the first member instead, and CheckFusedPredicateBypass does the
  // checking.
  if (!bypass_ && index == 0 && !skipped.empty() && OneOf(opname, {"sel", "satu", "startioi"})) {
    const int current_encoding = RegisterCode(name);
    const int skipped_encoding = PredicateCode(skipped[0]);
    CHECK(current_encoding == skipped_encoding)
        << "Invalid " << opname << messages::kPredicateMustMatchFirstSource << ContextString();
  }
  // Here the two predicates pair with the two sources by position, and bypass does not lift the
  // rule.
  if (opname == "dsel" && index < static_cast<int>(skipped.size())) {
    const int current_encoding = RegisterCode(name);
    const int skipped_encoding = PredicateCode(skipped[static_cast<size_t>(index)]);
    CHECK(current_encoding == skipped_encoding)
        << "Invalid dsel: predicate " << index << " must match source " << index << ContextString();
  }
}

void LaneEncoder::CheckExtraPredicate(const std::vector<Operand*>& operands, int predicate_operand_num, bool is_input,
                                      const std::string& register_name) {
  // An extra predicate follows at least one ordinary operand, so position 0 means the operands
  // were counted wrongly.
  CHECK(predicate_operand_num > 0) << ContextString();
  // Index -1 keeps the predicate from being taken for an address or for one of the positions that
  // OperandName treats specially.
  const std::string predicate_name = OperandName(operands[static_cast<size_t>(predicate_operand_num)], is_input, -1);
  const int pred_encoding = PredicateCode(predicate_name);
  const int reg_encoding = RegisterCode(register_name);
  CHECK(pred_encoding == reg_encoding) << messages::kInvalidPredicate << ContextString();
}

// Checks that the second member of a fused pair takes its predicate from the first. What its first
// source must be depends on the first member: after "add", which yields data, it must be a bypass
// register; after "slt", which yields only a predicate, it must have the same code as the first
// member's first source.
void LaneEncoder::CheckFusedPredicateBypass(const std::string& first_opname, const std::vector<Operand*>& operands,
                                            int predicate_operand_num, int register_operand_num,
                                            const std::string& register_name, const std::string& op0_register_name,
                                            bool allow_data_bypass) const {
  CHECK(predicate_operand_num < static_cast<int>(operands.size())) << ContextString();
  CHECK(predicate_operand_num >= 0) << ContextString();
  CHECK(register_operand_num < static_cast<int>(operands.size())) << ContextString();
  CHECK(register_operand_num >= 0) << ContextString();
  const Operand* predicate = operands[static_cast<size_t>(predicate_operand_num)];
  const bool first_produces_data = ProducesData(first_opname);
  // When the first member yields no data, the sel and satu path also accepts a plain Bypass
  // register as the predicate. The carry path passes false and insists on PredicateBypass.
  const bool predicate_bypassed =
      IsRegisterOfType(predicate, OPERAND_REGISTER_PredicateBypass) ||
      (allow_data_bypass && !first_produces_data && IsRegisterOfType(predicate, OPERAND_REGISTER_Bypass));
  CHECK(predicate_bypassed) << messages::kFusedMustBypassPredicate << ContextString();
  if (!first_produces_data) {
    const int reg_encoding = RegisterCode(register_name);
    const int op0_reg_encoding = RegisterCode(op0_register_name);
    CHECK(reg_encoding == op0_reg_encoding)
        << messages::kFusedWithoutRegisterBypass << messages::kSrc2MustMatchSrc0 << ContextString();
  } else {
    const Operand* data = operands[static_cast<size_t>(register_operand_num)];
    const bool data_bypassed = IsRegisterOfType(data, OPERAND_REGISTER_Bypass);
    CHECK(data_bypassed) << messages::kPredicateBypassWithoutDataBypass << ContextString();
  }
}

// Returns the name to put in an operand's field and, as a side effect, records any immediate it
// carries. Calling it for a second operand with a different immediate can therefore abort.
std::string LaneEncoder::OperandName(const Operand* op, bool is_input, int index) {
  CHECK(op != nullptr) << ContextString();
  const int opcode = current_inst_ != nullptr ? current_inst_->Opcode() : OPCODE_NONE;
  const bool address = is_input && IsAddressPosition(opcode, index);
  if (op->IsSymbol()) {
    int64_t value = 0;
    // If undefined symbols are allowed, such a symbol is encoded as 0.
    if (op->IsConstant()) {
      value = op->Read(program_->ConstantContext());
    } else if (!options_.allow_undefined_symbols) {
      CHECK(false) << messages::kUndefinedSymbol << op->ToString() << ContextString();
    }
    if (address) {
      SetMemoryImmediate(value, false);
      return "memimm";
    }
    SetImmediate(value);
    return "imm";
  }
  if (op->Type() == OPERAND_TYPE_CONSTANT) {
    const int constant_type = op->ConstantType();
    if (constant_type == OPERAND_CONSTANT_SourceEncoded) {
      const std::string name = op->ToString();
      const std::string prefix = kSourceEncodedPrefix;
      CHECK(name.find(prefix) == 0) << messages::kUnknownSourceEncodedPrefix << prefix << ContextString();
      return kConstantPrefix + name.substr(prefix.size());
    }
    // Predicate constants keep their own text, which the register name rules and maps resolve
    // later.
    if (constant_type == OPERAND_CONSTANT_PredicateConstant ||
        constant_type == OPERAND_CONSTANT_ScalarPredicateConstant) {
      return op->ToString();
    }
    // The memory encoder takes these values itself.
    if (is_input && ((multi_load_ && index == 1) || (multi_store_ && index == 0))) return "zero";
    // Tested before the address case, so a zero constant in an address position uses the zero
    // register and leaves the memory immediate free.
    if (constant_type == OPERAND_CONSTANT_Zero || constant_type == OPERAND_CONSTANT_Null) return "zero";
    if (constant_type == OPERAND_CONSTANT_PredicateNull) return "pf";
    const int64_t value = op->Read(program_->ConstantContext());
    // These constants go to the memory immediate in any position. Only the neighbour reads rdnx
    // and rdny may pass a negative one.
    if (constant_type == OPERAND_CONSTANT_MemImm) {
      SetMemoryImmediate(value, neighbour_read_);
      return "memimm";
    }
    if (address) {
      SetMemoryImmediate(value, false);
      return "memimm";
    }
    SetImmediate(value);
    return "imm";
  }
  if (op->Type() == OPERAND_TYPE_REGISTER) {
    switch (op->RegisterType()) {
      case OPERAND_REGISTER_Interlock: {
        const std::string name = op->ToString();
        const std::string prefix = kInterlockPrefix;
        CHECK(name.find(prefix) == 0) << messages::kUnknownSourceEncodedPrefix << prefix << ContextString();
        return kConstantPrefix + name.substr(prefix.size());
      }
      // Names the immediate field without recording a value, so this operand alone does not make
      // GetImmediate valid.
      case OPERAND_REGISTER_Broadcast:
        return "imm";
      // The value arrives from the first member, not from a register, so the field is filled with
      // the null name.
      case OPERAND_REGISTER_Bypass:
      case OPERAND_REGISTER_PredicateBypass:
        return "null";
      default:
        break;
    }
  }
  return op->ToString();
}

// Walks the operands once for all opnames and returns pairs of name and operand index, with index
// -1 for padding. For each opname the order is head inputs, named operands, padding, then a
// possible carry or overflow predicate; position must advance past each part or later members read
// the wrong operands.
LaneEncoder::NamedOperands LaneEncoder::ComputeRegisterNames(const std::vector<std::string>& opnames,
                                                             const std::vector<Operand*>& operands, bool is_input) {
  // Done before any naming, because the head checks behave differently under bypass. Encode
  // handles outputs first, so a bypass found there already counts for the inputs.
  for (const Operand* op : operands) {
    if (op != nullptr && IsBypassRegister(op)) bypass_ = true;
  }
  NamedOperands register_names;
  std::vector<std::string> skipped;
  int position = 0;
  for (size_t k = 0; k < opnames.size(); ++k) {
    const std::string& opname = opnames[k];
    // Both halves of a wide instruction share one set of head inputs, read with the first half.
    const bool second_of_wide = wide_ && k == 1;
    if (is_input) {
      const int head = second_of_wide ? 0 : NumHeadInputs(opname);
      const int operand_num_base = position;
      for (int operand_num = 0; operand_num < head; ++operand_num) {
        CHECK(operand_num_base + operand_num < static_cast<int>(operands.size())) << ContextString();
        skipped.push_back(operands[static_cast<size_t>(operand_num_base + operand_num)]->ToString());
      }
      position += head;
    }
    const int count = is_input ? NumInputs(opname) : NumOutputs(opname);
    // For a wide instruction the implied predicate is compared with the first source of the second
    // half, so skipped is kept across the halves and cleared only between members of a pair.
    const bool check_head = !wide_ || k == 1;
    const int operand_num_base = position;
    for (int operand_num = 0; operand_num < count; ++operand_num) {
      CHECK(operand_num_base + operand_num < static_cast<int>(operands.size())) << ContextString();
      const std::string name =
          OperandName(operands[static_cast<size_t>(operand_num_base + operand_num)], is_input, operand_num);
      if (is_input && check_head) CheckHeadOperand(opname, operand_num, name, skipped);
      register_names.emplace_back(name, operand_num_base + operand_num);
    }
    if (!wide_) skipped.clear();
    // Padding also consumes operand positions. For "mov" followed by "add", the names come from
    // operand 0, padding, then operands 2 and 3; operand 1 is passed over unread.
    const int trailing = is_input ? NumTrailingInputs(opname) : NumTrailingOutputs(opname);
    for (int i = 0; i < trailing; ++i) register_names.emplace_back("null", -1);
    position += count + trailing;

    // A wide instruction lists its carry or overflow predicate once, after both halves, so the
    // first half skips this step.
    if (wide_ && k == 0) continue;
    if (!is_input && (HasSuffix(opname, ".co") || HasSuffix(opname, ".ov"))) {
      // The carry or overflow predicate that the opname writes beside its result.
      const int operand_num_base = position;
      CHECK(operand_num_base > 0) << messages::kMissingOperand << ContextString();
      CHECK(operand_num_base < static_cast<int>(operands.size())) << messages::kMissingOperand << ContextString();
      // Picks the result that the predicate must share its code with: the second one for a wide
      // pair, a second member or a wide-result multiply-add, and the first one for a lone
      // "add.co".
      const size_t dst_idx = IsWideResultMad(opname) || k == 1 ? 1 : 0;
      CHECK(register_names.size() > dst_idx) << ContextString();
      CheckExtraPredicate(operands, operand_num_base, false, register_names[dst_idx].first);
      ++position;
    }
    if (is_input && HasSuffix(opname, ".ci")) {
      // The carry predicate that the opname reads beside its first source.
      const int operand_num_base = position;
      CHECK(operand_num_base > 0) << messages::kMissingOperand << ContextString();
      CHECK(operand_num_base < static_cast<int>(operands.size())) << messages::kMissingOperand << ContextString();
      // The second member of a pair has its first source at index 2, after the two fields of the
      // first. A wide instruction instead ties the carry to the first source of its first half, at
      // index 0.
      const size_t src0_idx = !wide_ && k == 1 ? 2 : 0;
      CHECK(register_names.size() > src0_idx) << ContextString();
      if (k == 1 && bypass_) {
        CheckFusedPredicateBypass(opnames[0], operands, operand_num_base, register_names[2].second,
                                  register_names[2].first, register_names[0].first, false);
        register_names[2].first = "null";
      } else {
        CheckExtraPredicate(operands, operand_num_base, true, register_names[src0_idx].first);
      }
      ++position;
    }
  }
  // The bypass rules for "sel" and "satu" and the reordering below concern sources only.
  if (!is_input) return register_names;

  if (bypass_ && opnames.size() == 2 && (opnames[1] == "satu" || opnames[1] == "sel")) {
    // The second member selects or saturates on the predicate that the first computes.
    CHECK(register_names.size() > 2) << messages::kMissingRegisterName << ContextString();
    CHECK(OpnameIsFuseableWithSelect(opnames[0])) << messages::kInvalidOpFusedWithSelect << ContextString();
    const int register_operand_num = register_names[2].second;
    // The predicate sits just before the named source. For "slt" with "sel" the operands are two
    // compare inputs, the predicate at 2 and the selected values at 3 and 4, so the name at index
    // 2 belongs to operand 3.
    CheckFusedPredicateBypass(opnames[0], operands, register_operand_num - 1, register_operand_num,
                              register_names[2].first, register_names[0].first, true);
    // The check needed the real name; from here on the field is encoded as null.
    register_names[2].first = "null";
  }
  ReorderInputs(opnames[0], &register_names);
  return register_names;
}

void LaneEncoder::ReorderInputs(const std::string& first_opname, NamedOperands* register_names) const {
  if (first_opname == "branch") {
    CHECK(register_names->size() == 2) << ContextString();
    // The fields hold target then predicate, while the operands come as predicate then target.
    std::swap((*register_names)[0], (*register_names)[1]);
  } else if (IsMad(first_opname)) {
    // The accumulator goes to source field 3.
    if (IsNarrowMad(first_opname)) register_names->emplace_back("null", -1);
    CHECK(register_names->size() == 4) << ContextString();
    // A narrow form goes from a, b, accumulator, null to a, b, null, accumulator; a wide form has
    // its third and fourth inputs exchanged. Source field 2 is also the one that the memory lane
    // may fill.
    std::swap((*register_names)[2], (*register_names)[3]);
  }
}

// Fills the fields for one instruction. The order matters: the flags from ComputeOpnames steer the
// naming, outputs come before inputs so that bypass_ is known, and AssignRegisters, which lanes
// may override, runs last on the finished names.
void LaneEncoder::Encode(Instruction* inst) {
  current_inst_ = inst;
  const std::vector<std::string> opnames = ComputeOpnames(inst);
  const int tokens_size = static_cast<int>(opnames.size());
  CHECK(tokens_size <= format_.num_opcodes_) << messages::kTooManyOperations << ContextString();
  CHECK(tokens_size > 0) << messages::kNoOperations << ContextString();
  std::vector<Operand*> output_operands = inst->Outputs();
  std::vector<Operand*> input_operands = inst->Inputs();
  // The back end writes a branch as (Null, predicate, target) without outputs; the word holds the
  // Null in the destination field, so it is read as output Null and inputs (predicate, target).
  if (inst->Opcode() == OPCODE_branch && output_operands.empty() && input_operands.size() == 3 &&
      input_operands[0]->IsConstant() && input_operands[0]->ConstantType() == OPERAND_CONSTANT_Null) {
    // The move also puts the target at input index 1, where IsAddressPosition expects it.
    output_operands.assign(1, input_operands[0]);
    input_operands.erase(input_operands.begin());
  }
  const NamedOperands outputs = ComputeRegisterNames(opnames, output_operands, false);
  const NamedOperands inputs = ComputeRegisterNames(opnames, input_operands, true);
  for (size_t i = 0; i < opnames.size(); ++i) opcodes_[i].Set(opnames[i]);
  std::vector<std::string> input_names;
  for (const auto& entry : inputs) input_names.push_back(entry.first);
  std::vector<std::string> output_names;
  for (const auto& entry : outputs) output_names.push_back(entry.first);
  AssignRegisters(input_names, output_names);
}

// ---------------------------------------------------------------------------------------------
// ScalarLaneEncoder

ScalarLaneEncoder::ScalarLaneEncoder(const std::string& name) : LaneEncoder(name) {}

ScalarLaneEncoder::~ScalarLaneEncoder() = default;

// Bypass sets both low bits, so the modes are 000 plain, 001 wide, 010 multiply-add, 011 bypass,
// and 100 for a plain control opcode. A wide "add" and a bundle of two adds have equal opcode
// names, so only these bits tell them apart.
std::string ScalarLaneEncoder::EncodeMode() const {
  return EncodeBit(scalar_control_) + EncodeBit(mad_ || bypass_) + EncodeBit(wide_ || bypass_);
}

// Wide, fused and plain instructions share the math opcodes; only multiply-adds and control
// opcodes have maps of their own.
const StringHexMap& ScalarLaneEncoder::OpcodeMap() const {
  if (mad_) return mad_map_;
  if (scalar_control_) return scalar_map_;
  return opcode_map_;
}

const StringHexMap& ScalarLaneEncoder::ShiftMap() const { return mad_shift_map_; }

// Besides the register names, this selects the treatment of negative immediates in SetImmediate.
bool ScalarLaneEncoder::IsScalarLane() const { return true; }

void ScalarLaneEncoder::InitializeMaps(const EncodingTables& tables) {
  InitializeBaseMaps(tables.math_, tables.scalar_register_, tables.scalar_predicate_);
  scalar_map_.Initialize(tables.scalar_.codes, tables.scalar_.name, format_.opcode_width_);
  mad_map_.Initialize(tables.mad_.codes, tables.mad_.name, format_.opcode_width_);
  // Uses the opcode width because the shift code replaces a whole opcode field.
  mad_shift_map_.Initialize(tables.mad_shift_.codes, tables.mad_shift_.name, format_.opcode_width_);
}

// Encodes the value that the scalar lane broadcasts, in a source field of its own chosen by the
// format. A nop leaves the field unused; anything else must be a set with one input and "bcast0"
// as its output.
void ScalarLaneEncoder::EncodeBroadcast(Instruction* inst) {
  const int opcode = inst->Opcode();
  if (opcode == OPCODE_nop) return;
  CHECK(OPCODE_set == opcode) << messages::kInvalidBroadcast << ContextString();
  const std::vector<Operand*>& inputs = inst->Inputs();
  const std::vector<Operand*>& outputs = inst->Outputs();
  CHECK(1 == inputs.size()) << messages::kInvalidBroadcast << ContextString();
  CHECK(1 == outputs.size()) << messages::kInvalidBroadcast << ContextString();
  const Operand* output = outputs[0];
  const Operand* input = inputs[0];
  CHECK("bcast0" == output->ToString()) << messages::kInvalidOutput << ContextString();
  std::string name;
  if (!input->IsConstant()) {
    CHECK(OPERAND_REGISTER_ScalarTemp == input->RegisterType())
        << messages::kInvalidBroadcastRegisterType << ContextString();
    name = input->ToString();
  } else if (input->ToString() == "zero" || input->ToString() == "null") {
    name = "zero";
  } else {
    int64_t value = input->Read(program_->ConstantContext());
    // A negative value is stored as its unsigned pattern: at width 16, -1 becomes 65535. That fits
    // the unsigned range, which is in force right after StartWord.
    if (value < 0) value += int64_t{1} << format_.immediate_width_;
    SetImmediate(value);
    name = "imm";
  }
  sources_.at(static_cast<size_t>(format_.broadcast_source_)).Set(name);
}

// ---------------------------------------------------------------------------------------------
// MathLaneEncoder

MathLaneEncoder::MathLaneEncoder(const std::string& name) : LaneEncoder(name) {}

MathLaneEncoder::~MathLaneEncoder() = default;

// Like the scalar lane's mode without the control bit: 00 plain, 01 wide, 10 multiply-add, 11
// bypass.
std::string MathLaneEncoder::EncodeMode() const { return EncodeBit(mad_ || bypass_) + EncodeBit(wide_ || bypass_); }

const StringHexMap& MathLaneEncoder::OpcodeMap() const { return mad_ ? mad_map_ : opcode_map_; }

const StringHexMap& MathLaneEncoder::ShiftMap() const { return mad_shift_map_; }

void MathLaneEncoder::InitializeMaps(const EncodingTables& tables) {
  // Shares the math opcode table with the scalar lane but uses the vector register and predicate
  // tables.
  InitializeBaseMaps(tables.math_, tables.register_, tables.predicate_);
  mad_map_.Initialize(tables.mad_.codes, tables.mad_.name, format_.opcode_width_);
  mad_shift_map_.Initialize(tables.mad_shift_.codes, tables.mad_shift_.name, format_.opcode_width_);
}

// ---------------------------------------------------------------------------------------------
// MemoryLaneEncoder

MemoryLaneEncoder::MemoryLaneEncoder(const std::string& name) : LaneEncoder(name) {}

MemoryLaneEncoder::~MemoryLaneEncoder() = default;

void MemoryLaneEncoder::Encode(Instruction* inst) {
  LaneEncoder::Encode(inst);
  // Some memory instructions have a second register that the memory lane has no field for; it
  // travels in source field 2 of the math lane. That lane must already have started the word,
  // since its StartWord would erase the field, and math_encoder_ must be set.
  if (math_source_.InUse()) {
    CHECK(math_encoder_ != nullptr) << ContextString();
    math_encoder_->sources().at(2).Set(math_source_.Get());
  }
}

int MemoryLaneEncoder::NumTrailingInputs(const std::string& opname) const { return opname == "nop" ? 1 : 0; }

// ldpm and lddm count 1 here because their two leading inputs are head inputs. stdm and stpm count
// all three: immediate, address and data.
int MemoryLaneEncoder::NumInputs(const std::string& opname) const {
  if (opname == "nop") return 0;
  if (OneOf(opname, {"stp", "rdnx", "rdny", "stia", "rdnxyi", "quadrant"})) return 2;
  if (opname == "stdm" || opname == "stpm") return 3;
  return 1;
}

bool MemoryLaneEncoder::IsMemoryLane() const { return true; }

void MemoryLaneEncoder::InitializeMaps(const EncodingTables& tables) {
  // There are no multiply-add maps, so the base ShiftMap stays in force and aborts if asked.
  InitializeBaseMaps(tables.memory_, tables.register_, tables.predicate_);
}

void MemoryLaneEncoder::StartWord() {
  LaneEncoder::StartWord();
  // math_source_ is not among the base class's fields and needs its own reset, or a later word
  // would send the old register to the math lane.
  math_source_.Reset();
}

void MemoryLaneEncoder::AssignRegisters(const std::vector<std::string>& input_names,
                                        const std::vector<std::string>& output_names) {
  math_source_.Reset();
  const auto input_name = [&](size_t i) -> const std::string& {
    CHECK_LT(i, input_names.size()) << ContextString();
    return input_names[i];
  };
  const auto output_name = [&](size_t i) -> const std::string& {
    CHECK_LT(i, output_names.size()) << ContextString();
    return output_names[i];
  };
  // Indexes the instruction's raw operands, whereas input_name indexes the derived names, which
  // leave out head inputs. For lddm, input_value(1) is the second operand but input_name(0) is the
  // third.
  const auto input_value = [&](int i) { return current_inst_->Input(i)->Read(program_->ConstantContext()); };
  switch (current_inst_->Opcode()) {
    case OPCODE_ldpm:
    case OPCODE_lddm:
      // The first operand has no field, so it must be zero or the register being written.
      CHECK(current_inst_->Inputs()[0]->ToString() == "zero" ||
            (current_inst_->Inputs()[0]->ToString() == current_inst_->Outputs()[0]->ToString()))
          << messages::kInvalidLddmLdpm << ContextString();
      // The naming pass skipped this operand as a head input, so its immediate is recorded here.
      SetMemoryImmediate(input_value(1), false);
      sources_.at(0).Set(input_name(0));
      destinations_.at(0).Set(output_name(0));
      break;
    case OPCODE_stpm:
    case OPCODE_stdm:
      // OperandName answered "zero" for this operand without recording it, so the value is read
      // here. The address goes to the memory lane's source and the data to the math lane.
      SetMemoryImmediate(input_value(0), false);
      sources_.at(0).Set(input_name(1));
      math_source_.Set(input_name(2));
      break;
    case OPCODE_stia:
      // If OperandName already recorded this constant, setting the same value again passes the
      // equality check.
      SetMemoryImmediate(input_value(0), false);
      sources_.at(0).Set(input_name(1));
      break;
    case OPCODE_stp:
      // No destination is set: the address stays in this lane and the stored register goes through
      // the math lane.
      sources_.at(0).Set(input_name(0));
      math_source_.Set(input_name(1));
      break;
    case OPCODE_quadrant:
    case OPCODE_rdnx:
    case OPCODE_rdny:
      sources_.at(0).Set(input_name(0));
      // As for stores, the second input uses the math lane's field, but here the result returns to
      // this lane's destination.
      math_source_.Set(input_name(1));
      destinations_.at(0).Set(output_name(0));
      break;
    case OPCODE_rdnxyi:
      // Although rdnxyi counts as signed, passing false keeps this immediate in the unsigned
      // range.
      SetMemoryImmediate(input_value(1), false);
      sources_.at(0).Set(input_name(0));
      destinations_.at(0).Set(output_name(0));
      break;
    default:
      // Other opcodes, such as plain loads and nop, fit the lane's fields by position.
      LaneEncoder::AssignRegisters(input_names, output_names);
      break;
  }
}

}  // namespace assembler
