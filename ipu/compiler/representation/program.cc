/*
 * Holds a program's instruction list, its symbols, its buffers and the operands that are shared
 * across it, and defines how all of them are destroyed. Instructions keep an iterator to their own
 * place in the list, so insertion, removal and stepping need no search, and those iterators must
 * be kept in step with the list. Buffers are found by name or index, and the symbol table mirrors
 * each index, so adding and removing a buffer updates both. Shared operands stay alive through
 * holds that the program ends in its destructor, after its instructions are gone. Constant folding
 * uses a processor embedded in the program.
 */
#include "ipu/compiler/representation/program.h"

#include <algorithm>

#include "absl/strings/match.h"
#include "base/logging.h"
#include "ipu/compiler/representation/sheet_generator_registers.h"
#include "ipu/hal/symbol_names.h"

namespace {

// Parameter buffers are recognised by how their name ends, whatever comes before it.
constexpr char kParameterBufferSuffix[] = ".ipu_params";
// Appended to the name of a block-constant buffer to find its local counterpart: "a" leads to
// "a.shifted".
constexpr char kShiftedBufferSuffix[] = ".shifted";

// The block end of a block start: the first consumer of its handle.
const Instruction* BlockEndOf(const Instruction* block_start) {
  // Output 0 of a block start must be the handle, which is checked. A handle without consumers
  // gives null, as for a block whose end has not been added yet.
  const Operand* handle = block_start->Output(0);
  CHECK_EQ(handle->RegisterType(), OPERAND_REGISTER_Handle);
  return handle->consumers_.empty() ? nullptr : handle->consumers_.front();
}

// Access kinds of the traversal-loop analysis that the buffer queries look for.
constexpr int32_t kAccessRead = 0;
// Both values are compared with the second element of the pairs in buffer_access_list_2_, so they
// must match what is stored there.
constexpr int32_t kAccessWrite = 2;

// Ends the program's hold on `operand`; an operand that nothing else produces, consumes or holds
// is destroyed, one still in use lives on until its last use lets it go.
void ReleaseHold(Operand* operand, Program* program) {
  // Null is accepted because a scalar position that nobody asked for was never created.
  if (operand == nullptr) return;
  // The hold must end first, since it would itself count as a use and keep the operand alive.
  operand->Unhold();
  operand->DeleteIfUnused(program);
}

}  // namespace

// Id 1 and a size of -1 by -1, without a halo, set this processor apart from one with real lanes.
// Program passes its own address from its initialiser list, so the program may be only partly
// built at this point.
ConstantProcessor::ConstantProcessor(Program* program) : Processor(1, -1, -1, 0, 0) { SetProgram(program); }

// The two macros turn each value operand and dependency entry of isa.def into one Clear call, so a
// kind added there is covered without a change here. ISA_DEPENDENCY takes three parameters but
// needs just the first.
void OperandRegistries::ReleaseOperandRegistries() {
#define ISA_VALUE_OPERAND(Kind, ...) Kind##_registry_.Clear();
#define ISA_DEPENDENCY(Kind, SubType, Prefix) Kind##_registry_.Clear();
#include "ipu/compiler/representation/isa.def"
}

// Leaves the name and the type at their member defaults; the constructor with a name also marks
// the program as precompiled.
Program::Program() : symbol_table_(this), constant_processor_(this) {}

Program::Program(const std::string& name)
    : name_(name), type_(PROGRAM_PRECOMPILED), symbol_table_(this), constant_processor_(this) {}

Program::~Program() {
  // Instructions go first, so that they no longer use the shared operands when the holds below
  // end.
  for (Instruction* inst : instructions_) delete inst;
  instructions_.clear();
  // The symbol operands and the shared scalar positions carry the program's hold, which no one but
  // the program can end: without this they could never be destroyed.
  for (auto& entry : symbol_operands_) ReleaseHold(entry.second, this);
  symbol_operands_.clear();
  for (ScalarPositionOperand*& position : scalar_positions_) {
    ReleaseHold(position, this);
    position = nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// Instruction list

Instruction* Program::front() const {
  // An empty list is fatal here rather than a null result, so callers must know that there is an
  // instruction.
  CHECK(!instructions_.empty());
  return instructions_.front();
}

Instruction* Program::back() const {
  CHECK(!instructions_.empty());
  return instructions_.back();
}

// Gives a new instruction its program and block. One that already has a program keeps both, so
// moving an instruction through Remove and an insert leaves its block head unchanged.
void Program::Adopt(Instruction* inst, Instruction* block_head) {
  if (inst->program_ != nullptr) return;
  inst->program_ = this;
  inst->block_head_ = block_head;
}

// Inserts before `where` and records the new place in the instruction, which later removal and
// stepping rely on.
void Program::Link(InstructionList::iterator where, Instruction* inst) {
  inst->program_iterator_ = instructions_.insert(where, inst);
}

// Takes the instruction out without deleting it. Its iterator becomes end(), so it cannot serve as
// a position for Next, Previous or an insert until it is linked again.
void Program::Unlink(Instruction* inst) {
  instructions_.erase(inst->program_iterator_);
  inst->program_iterator_ = instructions_.end();
}

void Program::Append(Instruction* inst) {
  // Read before linking, while back() is still the previous instruction. The first gets 0, later
  // ones the last position plus 1. The program and the block head are left as the caller set them.
  inst->position_ = instructions_.empty() ? 0 : instructions_.back()->position_ + 1;
  Link(instructions_.end(), inst);
}

void Program::InsertAfter(Instruction* pos, Instruction* inst) {
  // Starts from the block of `pos` and corrects it at block edges. With block A around block B,
  // inserting after the start of B gives head B, and inserting after the end of B gives head A.
  Instruction* block_head = pos->block_head_;
  if (pos->IsBlockStart()) {
    block_head = pos;
  } else if (pos->IsBlockEnd()) {
    // After a block end the enclosing block goes on.
    block_head = pos->block_head_ != nullptr ? pos->block_head_->block_head_ : nullptr;
  }
  // Positions are not renumbered by an insert; the new instruction keeps the position_ it came
  // with.
  Adopt(inst, block_head);
  Link(std::next(pos->program_iterator_), inst);
}

void Program::InsertAfter(Instruction* pos, const InstructionList& list) {
  // Moving `pos` along keeps the list's order, and lets a block start in the list become the head
  // of a new instruction that follows it.
  for (Instruction* inst : list) {
    InsertAfter(pos, inst);
    pos = inst;
  }
}

void Program::InsertBefore(Instruction* pos, Instruction* inst) {
  // Before a block end this places the instruction inside the block, since the end's head is the
  // block start; before a block start it stays in the enclosing block.
  Adopt(inst, pos->block_head_);
  Link(pos->program_iterator_, inst);
}

void Program::InsertBefore(Instruction* pos, const InstructionList& list) {
  // Walks backwards because each instruction goes directly before the one handled last. For a, b
  // before p, b is put before p, then a before b, giving a, b, p.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    InsertBefore(pos, *it);
    pos = *it;
  }
}

// The new instruction takes over the list slot and the position number, so the neighbours do not
// notice. It must not be linked already. The old one is not deleted and passes to the caller, and
// its operands are untouched.
void Program::Replace(Instruction* old_inst, Instruction* new_inst) {
  new_inst->program_iterator_ = old_inst->program_iterator_;
  *new_inst->program_iterator_ = new_inst;
  new_inst->position_ = old_inst->position_;
  old_inst->program_iterator_ = instructions_.end();
}

Instruction* Program::Remove(Instruction* inst) {
  // The successor has to be found before Unlink, which resets the iterator. The result is null
  // when the last instruction is removed, and the caller then owns `inst`.
  auto next = std::next(inst->program_iterator_);
  Instruction* following = next == instructions_.end() ? nullptr : *next;
  Unlink(inst);
  return following;
}

// `pos` and `inst` must differ: after the removal the iterator of `inst` no longer marks a place
// in the list.
void Program::MoveAfter(Instruction* pos, Instruction* inst) {
  Remove(inst);
  InsertAfter(pos, inst);
}

void Program::MoveBefore(Instruction* pos, Instruction* inst) {
  Remove(inst);
  InsertBefore(pos, inst);
}

void Program::MoveBefore(Instruction* pos, const InstructionList& list) {
  // All are taken out before any is put back, so `pos` must not be in the list. Linking each
  // directly before the same `pos` keeps the list's order.
  for (Instruction* inst : list) Remove(inst);
  for (Instruction* inst : list) Link(pos->program_iterator_, inst);
}

Instruction* Program::Next(const Instruction* inst) const {
  auto next = std::next(inst->program_iterator_);
  return next == instructions_.end() ? nullptr : *next;
}

Instruction* Program::Previous(const Instruction* inst) const {
  if (inst->program_iterator_ == instructions_.begin()) return nullptr;
  return *std::prev(inst->program_iterator_);
}

// Steps over a whole block when given its start. Null means that the level ends here, which holds
// at a block end, at the end of the program and for a block start without an end.
Instruction* Program::NextAtSameLevel(const Instruction* inst) const {
  if (inst->IsBlockStart()) {
    const Instruction* block_end = BlockEndOf(inst);
    return block_end == nullptr ? nullptr : Next(block_end);
  }
  if (inst->IsBlockEnd()) return nullptr;
  return Next(inst);
}

bool Program::Contains(const Instruction* inst) const {
  // Compares pointers without following them, so `inst` may be an instruction that is not in any
  // list.
  return std::find(instructions_.begin(), instructions_.end(), inst) != instructions_.end();
}

void Program::SetInstructions(InstructionList& list) {
  // The caller's list receives the former instructions and with them their ownership, since the
  // destructor deletes just what is in instructions_.
  instructions_.swap(list);
  int32_t position = 0;
  // Each instruction must learn its place anew, and positions restart from 0 without gaps.
  for (auto it = instructions_.begin(); it != instructions_.end(); ++it) {
    (*it)->program_iterator_ = it;
    (*it)->position_ = position++;
  }
}

// ---------------------------------------------------------------------------------------------
// Symbols and properties

void Program::AddSymbol(const std::string& name, int64_t value, bool late_bound) {
  symbol_table_.AddSymbol(name, value, late_bound);
  // A late-bound symbol given without a buffer is bound explicitly to none. The symbol must exist
  // by now, as the binding goes by name.
  if (late_bound) symbol_table_.BindToBuffer(name, SymbolInfo::kNoBuffer, SymbolInfo::kInvalidBufferIndex);
}

void Program::AddLateBoundSymbolInBuffer(const std::string& name, int64_t value, const std::string& buffer_name,
                                         int32_t buffer_index) {
  symbol_table_.AddSymbol(name, value, true);
  symbol_table_.BindToBuffer(name, buffer_name, buffer_index);
}

void Program::AddLabel(const std::string& name) { symbol_table_.AddSymbol(name, NextLabelPosition()); }

int32_t Program::NextLabelPosition() const {
  int32_t position = GetInstructionCount();
  // In an overlay, positions count from its start value. If an overlay was set to start at 100
  // when 10 instructions existed, then with 13 instructions the next label is at 100 + 13 - 10 =
  // 103. The latest overlay counts.
  if (!overlay_starts_.empty()) position = overlay_starts_.back() + position - overlay_marks_.back();
  return position;
}

void Program::SetPositionalProperty(const std::string& name, int32_t value) {
  if (name != representation::kStartCodeOverlay) LOG(FATAL) << "unsupported positional_property: " << name;
  // The start and the instruction count at that moment are pushed together; NextLabelPosition
  // reads the last entry of both, so the two lists must stay equally long.
  overlay_starts_.push_back(value);
  overlay_marks_.push_back(GetInstructionCount());
}

void Program::SetSymbolExternalType(const std::string& name, int32_t type) { symbol_table_.SetExternalType(name, type); }

int32_t Program::GetSymbolExternalType(const std::string& name) const { return symbol_table_.GetExternalType(name); }

void Program::SetSymbolPartition(const std::string& name, int32_t partitions, int32_t granularity) {
  symbol_table_.SetPartition(name, partitions, granularity);
}

PartitionParameters Program::GetSymbolPartition(const std::string& name) const {
  return symbol_table_.GetPartition(name);
}

int64_t Program::LookupSymbol(const std::string& name) const { return symbol_table_.Lookup(name); }

bool Program::HasSymbol(const std::string& name) const { return symbol_table_.HasSymbol(name); }

void Program::RemoveSymbol(const std::string& name) { symbol_table_.RemoveSymbol(name); }

bool Program::IsLateBoundSymbol(const std::string& name) const { return symbol_table_.IsLateBoundSymbol(name); }

bool Program::IsOptionSet(const std::string& name) const {
  // An option that was never stored and one stored as 0 both count as not set.
  return properties_.HasIntegerProperty(name) && properties_.GetIntegerProperty(name) != 0;
}

void Program::SetIntegerProperty(const std::string& name, int32_t value) { properties_.SetIntegerProperty(name, value); }

// The x factor decides. With it the y factor is required, while the offsets are optional; without
// it none of the other three may be present. A mixed state is fatal.
bool Program::HasStartAddressAlignment() const {
  if (properties().HasIntegerProperty(representation::kStartAddressAlignmentX)) {
    CHECK(properties().HasIntegerProperty(
        representation::kStartAddressAlignmentY));
    return true;
  }
  CHECK(!properties().HasIntegerProperty(
      representation::kStartAddressAlignmentY));
  CHECK(!properties().HasIntegerProperty(
      representation::kStartAddressAlignmentXOffset));
  CHECK(!properties().HasIntegerProperty(
      representation::kStartAddressAlignmentYOffset));
  return false;
}

StartAddressAlignment Program::GetStartAddressAlignment() const {
  StartAddressAlignment alignment;
  // A property that is missing leaves the field at the default of StartAddressAlignment.
  const auto read = [this](const char* name, int32_t* value) {
    if (properties_.HasIntegerProperty(name)) *value = properties_.GetIntegerProperty(name);
  };
  read(representation::kStartAddressAlignmentX, &alignment.x_factor);
  read(representation::kStartAddressAlignmentY, &alignment.y_factor);
  read(representation::kStartAddressAlignmentXOffset, &alignment.x_offset);
  read(representation::kStartAddressAlignmentYOffset, &alignment.y_offset);
  return alignment;
}

// Writes all four properties, offsets included, so HasStartAddressAlignment finds a complete set
// afterwards.
void Program::SetStartAddressAlignment(const StartAddressAlignment& alignment) {
  properties_.SetIntegerProperty(representation::kStartAddressAlignmentX, alignment.x_factor);
  properties_.SetIntegerProperty(representation::kStartAddressAlignmentXOffset, alignment.x_offset);
  properties_.SetIntegerProperty(representation::kStartAddressAlignmentY, alignment.y_factor);
  properties_.SetIntegerProperty(representation::kStartAddressAlignmentYOffset, alignment.y_offset);
}

// ---------------------------------------------------------------------------------------------
// Buffers

void Program::AddIOBuffer(const InputOutputBuffer& buffer) {
  // Works on a copy, so that a line buffer mapping registered earlier under this name can be
  // filled in without touching the caller's buffer.
  InputOutputBuffer record = buffer;
  auto mapping = line_buffer_mappings_.find(buffer.name_);
  if (mapping != line_buffer_mappings_.end()) record.line_buffer_mapping_ = mapping->second;
  // The symbol's value is the index the buffer is about to get, so it must be taken before the
  // push. With two buffers present the new one is 2.
  symbol_table_.AddBufferSymbol(buffer.name_, static_cast<int64_t>(buffers_.size()));
  buffers_.push_back(record);
}

InputOutputBuffer& Program::GetIOBuffer(int64_t index) {
  CHECK(index >= 0 && index < static_cast<int64_t>(buffers_.size())) << "No buffer " << index << " in " << name_;
  return buffers_[static_cast<size_t>(index)];
}

const InputOutputBuffer& Program::GetIOBuffer(int64_t index) const {
  CHECK(index >= 0 && index < static_cast<int64_t>(buffers_.size())) << "No buffer " << index << " in " << name_;
  return buffers_[static_cast<size_t>(index)];
}

// Finds the buffer by address and not by name, so the argument must be the element stored here; a
// copy ends in the fatal branch.
int32_t Program::GetIOBufferIndex(const InputOutputBuffer& buffer) const {
  for (size_t i = 0; i < buffers_.size(); ++i) {
    if (&buffers_[i] == &buffer) return static_cast<int32_t>(i);
  }
  LOG(FATAL) << "Unreachable code ";
  return -1;
}

// Null tells that no buffer has the name; the result points into buffers_ and should not be kept
// across adding or removing buffers.
InputOutputBuffer* Program::GetIOBufferWithName(const std::string& name) {
  for (InputOutputBuffer& buffer : buffers_) {
    if (buffer.name_ == name) return &buffer;
  }
  return nullptr;
}

const InputOutputBuffer* Program::GetIOBufferWithName(const std::string& name) const {
  for (const InputOutputBuffer& buffer : buffers_) {
    if (buffer.name_ == name) return &buffer;
  }
  return nullptr;
}

void Program::RemoveIOBuffer(const std::string& name) {
  symbol_table_.RemoveSymbol(name);
  int64_t index = 0;
  // Erasing moves later buffers down, so their symbols are rewritten to match: with a, b, c at 0,
  // 1, 2, removing b leaves c at 1. The entry in line_buffer_mappings_ stays and applies again if
  // the name is added later.
  for (auto it = buffers_.begin(); it != buffers_.end();) {
    if (it->name_ == name) {
      it = buffers_.erase(it);
      continue;
    }
    symbol_table_.SetSymbolValue(it->name_, index);
    ++index;
    ++it;
  }
}

void Program::ClearIOBuffers() {
  // The symbols go first, while the buffers still hold the names needed to find them.
  for (const InputOutputBuffer& buffer : buffers_) symbol_table_.RemoveSymbol(buffer.name_);
  buffers_.clear();
}

// Returns the first match in declaration order, or null if there is none.
InputOutputBuffer* Program::GetParameterBuffer() {
  for (InputOutputBuffer& buffer : buffers_) {
    if (absl::EndsWith(buffer.name_, kParameterBufferSuffix)) return &buffer;
  }
  return nullptr;
}

InputOutputBuffer* Program::GetShiftedBuffer(const InputOutputBuffer& original_buffer) {
  // Asking for the counterpart of any other kind of buffer is fatal. A missing counterpart is
  // normal and gives null, but one that exists must be local.
  CHECK_EQ(original_buffer.type_, IO_BLOCK_CONSTANTS);
  InputOutputBuffer* shifted = GetIOBufferWithName(original_buffer.name_ + kShiftedBufferSuffix);
  if (shifted == nullptr) return nullptr;
  const InputOutputBuffer& b = *shifted;
  CHECK_EQ(b.type_, IO_LOCAL);
  return shifted;
}

bool Program::IsLineBufferMapped(const std::string& buffer_name) const {
  return line_buffer_mappings_.count(buffer_name) != 0;
}

const LineBufferMapping& Program::GetLineBufferMapping(const std::string& buffer_name) const {
  // Callers ask IsLineBufferMapped first when they are unsure, as an unmapped name is fatal.
  CHECK(IsLineBufferMapped(buffer_name));
  return line_buffer_mappings_.at(buffer_name);
}

void Program::AddLineBufferMapping(const LineBufferMapping& line_buffer_mapping) {
  // A name can be mapped once; a second mapping is fatal. The order relative to AddIOBuffer is
  // free: buffers already declared are updated below, and later ones pick up the mapping when they
  // are added.
  CHECK(!IsLineBufferMapped(line_buffer_mapping.line_buffer_name));
  line_buffer_mappings_.emplace(line_buffer_mapping.line_buffer_name, line_buffer_mapping);
  for (InputOutputBuffer& buffer : buffers_) {
    if (buffer.name_ == line_buffer_mapping.line_buffer_name) buffer.line_buffer_mapping_ = line_buffer_mapping;
  }
}

void Program::SetBufferMapping(InputOutputBuffer* buffer, const BufferMapping& mapping) {
  // Changes the record of this buffer alone. line_buffer_mappings_ is not touched, so
  // IsLineBufferMapped does not change its answer.
  buffer->line_buffer_mapping_.mapping = mapping;
}

void Program::SetLineBufferAddress(InputOutputBuffer* buffer, const LinebufferAccess& address) {
  buffer->line_buffer_mapping_.address = address;
  // The address is stored in any case; the symbols below are added just when the option is present
  // and nonzero.
  if (!IsOptionSet(representation::kOptionUseShgIo)) return;
  SheetGeneratorRegisters registers(true, true, true);
  registers.SetFromLinebufferAccess(address);
  // Pairs each symbol suffix with the index of the encoded register word that supplies its value,
  // so the indices must follow the layout used by EncodeWord.
  static const struct {
    const char* suffix;
    int32_t word;
  } kSymbols[] = {
      {"lb_addr", 0},           {"lb_span", 10},          {"lb_x_abstract_min", 11},
      {"lb_x_abstract_max", 12}, {"lb_y_abstract_min", 13}, {"lb_y_abstract_max", 14},
  };
  for (const auto& symbol : kSymbols) {
    // Not late bound: the value is fixed from the address given in this call.
    AddSymbol(MakeSheetGeneratorSymbolName(name_, buffer->name_, symbol.suffix), registers.EncodeWord(symbol.word),
              false);
  }
}

Program::BufferNamesByType Program::FindIOBuffersByType() const {
  BufferNamesByType names;
  if (!buffers_.empty()) {
    for (const InputOutputBuffer& buffer : buffers_) {
      // The type indexes an array of sets, so a value outside the known kinds is skipped rather
      // than written out of range.
      if (buffer.type_ >= 0 && buffer.type_ < kNumInputOutputBufferTypes) names[buffer.type_].insert(buffer.name_);
    }
    return names;
  }
  // Before the buffers are declared, a buffer's kind shows in how the code reaches it.
  std::set<std::string> stored;
  // A separate pass, so that a load placed before the first store of the same buffer is still
  // recognised. If "a" is loaded at position 0 and stored at 5, the load must count it as local.
  for (const Instruction* inst : instructions_) {
    if (inst->Opcode() == OPCODE_store && !inst->Inputs().empty()) stored.insert(inst->Input(0)->ToString());
  }
  for (const Instruction* inst : instructions_) {
    if (inst->Inputs().empty()) continue;
    const std::string name = inst->Input(0)->ToString();
    switch (inst->Opcode()) {
      case OPCODE_load:
        // Loaded and also stored somewhere means local; loaded but never stored means block
        // constants.
        names[stored.count(name) != 0 ? IO_LOCAL : IO_BLOCK_CONSTANTS].insert(name);
        break;
      case OPCODE_store:
        names[IO_LOCAL].insert(name);
        break;
      case OPCODE_ldc:
        names[IO_CONSTANTS].insert(name);
        break;
      case OPCODE_lut:
        names[IO_LUT].insert(name);
        break;
      case OPCODE_daadd:
      case OPCODE_daaddfp:
        names[IO_GROUP_LOCAL].insert(name);
        break;
      case OPCODE_input:
        names[IO_INPUT].insert(name);
        break;
      case OPCODE_output:
        names[IO_OUTPUT].insert(name);
        break;
      default:
        // Accumulators have no single opcode, so the accumulate flag of the instruction decides,
        // and its first input names the buffer.
        if (inst->Meta() & META_ACCUMULATE) names[IO_ACCUMULATOR].insert(name);
        break;
    }
  }
  return names;
}

std::set<std::string> Program::GetIOBufferNames() const {
  std::set<std::string> all;
  // A name listed under two kinds appears once in the result. The temporary array lives until the
  // loop ends.
  for (const std::set<std::string>& names : FindIOBuffersByType()) all.insert(names.begin(), names.end());
  return all;
}

bool Program::IsBufferWritable(const std::string& name) const {
  const InputOutputBuffer* buffer = GetIOBufferWithName(name);
  // An unknown name is neither writable nor readable, and it is not an error.
  if (buffer == nullptr) return false;
  switch (buffer->type_) {
    case IO_OUTPUT:
    case IO_ACCUMULATOR:
      // Until access lists exist, such a buffer is taken as writable. Once they do, the pair of
      // its name and the write kind must be listed, so an output that the code never writes gives
      // false.
      if (!has_buffer_access_lists_) return true;
      return std::find(buffer_access_list_2_.begin(), buffer_access_list_2_.end(), std::make_pair(name, kAccessWrite)) !=
             buffer_access_list_2_.end();
    case IO_LOCAL:
    case IO_GROUP_LOCAL:
      return true;
    case IO_INPUT:
    case IO_LUT:
    case IO_CONSTANTS:
    case IO_BLOCK_CONSTANTS:
      return false;
  }
  // The switch has no default, which lets compilers warn when a new buffer type is not handled; a
  // value outside the enumeration ends here.
  LOG(FATAL) << "Unreachable code ";
  return false;
}

bool Program::IsBufferReadable(const std::string& name) const {
  const InputOutputBuffer* buffer = GetIOBufferWithName(name);
  if (buffer == nullptr) return false;
  switch (buffer->type_) {
    case IO_LUT:
    case IO_CONSTANTS:
    case IO_LOCAL:
    case IO_BLOCK_CONSTANTS:
    case IO_GROUP_LOCAL:
      return true;
    case IO_INPUT:
    case IO_ACCUMULATOR:
      // Same rule as for writing, with the read kind. An accumulator can thus be both readable and
      // writable, depending on its entries.
      if (!has_buffer_access_lists_) return true;
      return std::find(buffer_access_list_2_.begin(), buffer_access_list_2_.end(), std::make_pair(name, kAccessRead)) !=
             buffer_access_list_2_.end();
    case IO_OUTPUT:
      return false;
  }
  LOG(FATAL) << "Unreachable code ";
  return false;
}

void Program::SetManualBufferImageRegion(const std::string& buffer_name, const base::ImageRegion& region) {
  // The first region given for a name stays: emplace does nothing when the key exists.
  manual_image_regions_.emplace(buffer_name, region);
}

const base::ImageRegion& Program::GetManualBufferImageRegion(const std::string& buffer_name) const {
  CHECK(HasManualBufferImageRegion(buffer_name)) << "Cannot find " << buffer_name << "'s manual image region override";
  return manual_image_regions_.at(buffer_name);
}

bool Program::HasManualBufferImageRegion(const std::string& buffer_name) const {
  return manual_image_regions_.count(buffer_name) != 0;
}

// ---------------------------------------------------------------------------------------------
// Operands

SymbolOperand* Program::GetSymbolOperand(const std::string& name) {
  auto it = symbol_operands_.find(name);
  if (it == symbol_operands_.end()) {
    SymbolOperand* symbol = new SymbolOperand(name);
    // The hold keeps the operand alive when its last consumer goes, so later calls with the same
    // name can return the same pointer. The destructor ends it.
    symbol->Hold();
    it = symbol_operands_.emplace(name, symbol).first;
  }
  // Guards the cast below, which does no check of its own.
  CHECK(it->second->IsSymbol());
  return static_cast<SymbolOperand*>(it->second);
}

SymbolOperand* Program::GetSymbolOperand(const std::string& part1, const std::string& part2, bool is_input) {
  return GetSymbolOperand(is_input ? MakeInputSymbolName(name_, part1, part2)
                                   : MakeOutputSymbolName(name_, part1, part2));
}

SymbolOperand* Program::GetPaddingSymbolOperand(const std::string& part1, const std::string& part2) {
  return GetSymbolOperand(MakePaddingSymbolName(name_, part1, part2));
}

ScalarPositionOperand* Program::GetScalarPositionOperand(int index) {
  // 0 and 1 are the two axes; each operand is created on first request and then shared.
  CHECK(index >= 0 && index <= 1) << "No scalar position " << index;
  if (scalar_positions_[index] == nullptr) {
    scalar_positions_[index] = new ScalarPositionOperand(index);
    scalar_positions_[index]->Hold();
  }
  return scalar_positions_[index];
}

void Program::ReleaseOperandRegistries() {
  for (int index = 0; index < 2; ++index) {
    ScalarPositionOperand* registered = Registry<ScalarPositionOperand>().Find(index);
    // Nothing to take over when the registry has no entry, and an operand already kept here must
    // not be held a second time.
    if (registered == nullptr || registered == scalar_positions_[index]) continue;
    // The program keeps the shared position alive after the registry lets go of it; the one it
    // held before is let go.
    registered->Hold();
    ReleaseHold(scalar_positions_[index], this);
    scalar_positions_[index] = registered;
  }
  // Comes last, because clearing lets go of the registered operands that the loop has just
  // secured.
  OperandRegistries::ReleaseOperandRegistries();
}

ExecutionContext Program::ConstantContext() {
  ExecutionContext context;
  // The context points into this program and must not outlive it. Lane (-1, -1) lies outside any
  // real lane, and all folds of the program share the one processor.
  context.processor_ = &constant_processor_;
  context.x = -1;
  context.y = -1;
  return context;
}

void Program::ClearBounds() {
  // Both maps are dropped together, so no bound from before remains in either.
  bounds_map_.clear();
  operand_bounds_.clear();
}

std::pair<int32_t, int32_t> Program::GetTraversalStride() const {
  // The strides have a meaning for the fixed raster scan alone, so any other traversal is fatal.
  CHECK_EQ(TraversalMethod::FIXED_RASTER_SCAN, traversal_method_.type);
  return {traversal_method_.stride_x, traversal_method_.stride_y};
}

// ---------------------------------------------------------------------------------------------
// Deletion with operands

namespace {

void CollectOperand(Operand* operand, std::set<Operand*>* operands) {
  // The failed insert ends the walk at an operand seen before, so operands shared by several
  // instructions or tees are followed once.
  if (operand == nullptr || !operands->insert(operand).second) return;
  // A tee refers to two further operands that may appear in no input or output list, so they are
  // collected through it.
  if (const auto* tee = dynamic_cast<const TeeOperand*>(operand)) {
    CollectOperand(tee->first(), operands);
    CollectOperand(tee->second(), operands);
  }
}

void CollectInstructionOperands(const Instruction* inst, std::set<Operand*>* operands) {
  for (Operand* operand : inst->Inputs()) CollectOperand(operand, operands);
  for (Operand* operand : inst->Outputs()) CollectOperand(operand, operands);
  // Slots are instructions within an instruction and carry operands of their own, at any depth.
  for (const Instruction* slot : inst->Slots()) CollectInstructionOperands(slot, operands);
}

template <typename T>
void CollectRegistry(OperandRegistry<T>& registry, std::set<Operand*>* operands) {
  // Finds registered operands that no instruction uses.
  for (const auto& entry : registry.operands()) CollectOperand(entry.second, operands);
}

}  // namespace

void DeleteProgramAndOperands(Program* program, const std::vector<Instruction*>& more_instructions,
                              const std::vector<Operand*>& more_operands) {
  // A set, because one operand can be reached through several instructions, a registry and
  // `more_operands`, yet must be deleted once. Collecting comes before any deletion, since it
  // walks the instructions.
  std::set<Operand*> operands;
  for (Operand* operand : more_operands) CollectOperand(operand, &operands);
  for (const Instruction* inst : more_instructions) CollectInstructionOperands(inst, &operands);
  if (program != nullptr) {
    for (const Instruction* inst : program->instructions()) CollectInstructionOperands(inst, &operands);
#define ISA_VALUE_OPERAND(Kind, ...) CollectRegistry(program->Registry<Kind##Operand>(), &operands);
#define ISA_DEPENDENCY(Kind, SubType, Prefix) CollectRegistry(program->Registry<Kind>(), &operands);
#include "ipu/compiler/representation/isa.def"
  }
  // Held, the operands outlive the instructions and the program's own holds; then they go.
  for (Operand* operand : operands) operand->Hold();
  // These must not also be in the program's list, because the program deletes its own instructions
  // next. A null program is fine for the delete below.
  for (Instruction* inst : more_instructions) delete inst;
  delete program;
  // Deleted outright, whatever holds remain, so no pointer to a collected operand may be used
  // after this call.
  for (Operand* operand : operands) delete operand;
}
