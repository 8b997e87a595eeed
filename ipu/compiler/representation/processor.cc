/*
 * Runs a program on a model of a two-dimensional lane array and can trace what each step produced.
 * Run loads the program through Start and repeats Step until the processor halts; Step takes the
 * instruction at pc_, moves pc_ on and executes it once for a scalar instruction or across the
 * lanes. Instructions act back through calls such as Halt, Stall and FailCheck, which set flags
 * that the stepping code reads. The memory accessors here all return inaccessible memory, so this
 * code supplies control flow, lane numbering and printing rather than storage.
 */
#include "ipu/compiler/representation/processor.h"

#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "base/fp.h"
#include "base/logging.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/memory.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/trace/register_trace_record.h"

namespace {

// Floor division and the matching non-negative remainder.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates toward zero, so an inexact quotient of mixed signs is one too high: -1
  // / 4 gives 0 and is lowered to -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// For a positive b the result lies in 0..b-1 even when a is negative: FloorMod(-1, 4) is -1 - (-1
// * 4) = 3.
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

uint64_t LowBits(int64_t value, int bits) {
  // Shifting a 64-bit value by 64 is undefined, so the full width returns before the mask is
  // built.
  if (bits >= 64) return static_cast<uint64_t>(value);
  return static_cast<uint64_t>(value) & ((uint64_t{1} << bits) - 1);
}

float FloatOfBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

}  // namespace

LineBufferModel::~LineBufferModel() = default;
InstructionObserver::~InstructionObserver() = default;

// ---------------------------------------------------------------------------------------------
// Execution context

bool ExecutionContext::IsLaneEnabled(int64_t mask) const {
  // The mask has one bit per position in a group, shared by all groups: with groups of 4 lanes,
  // lane 6 looks at bit 6 mod 4 = 2.
  const int64_t group_size = processor_->GetGroupSize();
  const int64_t bit = FloorMod(processor_->GetLaneId(*this), group_size);
  return ((static_cast<uint64_t>(mask) & 0xFFFFFFFFu) >> bit & 1u) != 0;
}

int64_t ExecutionContext::ReadNeighbour(bool include_halo, const Operand* op, int64_t dx, int64_t dy) const {
  const int64_t columns = processor_->GetWidth();
  const int64_t rows = processor_->GetHeight();
  // The lanes come round after the array, and after its halo too only when the read includes the
  // halo and the operand holds one: a halo-free value is a ring of the array's lanes.
  const bool shift_class = op->IsShiftClass();
  const bool ring_with_halo = include_halo && shift_class;
  const int64_t wrap_x = columns + (ring_with_halo ? processor_->GetHaloWidth() : 0);
  const int64_t wrap_y = rows + (ring_with_halo ? processor_->GetHaloHeight() : 0);
  // FloorMod brings negative offsets back onto the ring. With 16 columns and a halo of 4, x = 0
  // and dx = -1 give 19 on the ring that includes the halo and 15 on the ring of the array alone.
  const int64_t nx = FloorMod(x + dx + wrap_x, wrap_x);
  const int64_t ny = FloorMod(y + dy + wrap_y, wrap_y);
  if (nx < columns + (shift_class ? processor_->GetHaloWidth() : 0) &&
      ny < rows + (shift_class ? processor_->GetHaloHeight() : 0)) {
    ExecutionContext neighbour{processor_, static_cast<int32_t>(nx), static_cast<int32_t>(ny)};
    return op->Read(neighbour);
  }
  return 0;
}

int64_t ExecutionContext::ReadStatusInput(int64_t selector) const {
  switch (selector) {
    case 0:
      return processor_->VoteMemory().Read(0, 0, 0, "unknown");
    case 1: {
      int64_t word = 0;
      for (int i = 0; i < 8; ++i) {
        // Flag i goes to bit 2 * i and the odd bits stay 0: flags 0 and 3 give 1 + 64 = 65.
        word |= static_cast<int64_t>(processor_->GetStatus(i) ? 1 : 0) << (2 * i);
      }
      return word & 0xFFFF;
    }
    case 2:
      return processor_->id();
    default:
      // When failed checks are reported instead of ending the process, this call returns and the
      // read yields 0, with the program already marked invalid.
      processor_->FailCheck("Unimplemented code Invalid input for srdstat");
  }
  return 0;
}

void ExecutionContext::CheckUniformAddressOverLanes(const Operand* op, int64_t mask) const {
  const int32_t group_width = processor_->GetGroupWidth();
  const int32_t group_height = processor_->GetGroupHeight();
  if (group_width <= 1 && group_height < 2) return;
  if (op->IsConstant() || op->IsScalar()) return;
  // A mask bit stands for one position in a group, so with at most one bit set no group has two
  // enabled lanes to compare.
  if (__builtin_popcountll(static_cast<uint64_t>(mask) & 0xFFFFFFFFu) <= 1) return;
  const int32_t width = processor_->GetWidth();
  const int32_t height = processor_->GetHeight();
  const size_t group_columns = static_cast<size_t>((width + group_width - 1) / group_width);
  std::vector<int64_t> expected(group_columns, 0);
  std::vector<bool> recorded(group_columns, false);
  for (int32_t ly = 0; ly < height; ++ly) {
    for (int32_t lx = 0; lx < width; ++lx) {
      const size_t column = static_cast<size_t>(lx / group_width);
      if (ly % group_height == 0) recorded[column] = false;
      const ExecutionContext lane{processor_, lx, ly};
      if (!lane.IsLaneEnabled(mask)) continue;
      const int64_t actual_address = op->Read(lane);
      const int64_t* expected_address = &expected[column];
      if (!recorded[column]) {
        expected[column] = actual_address;
        recorded[column] = true;
      } else {
        CHECK(actual_address == *expected_address);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Processor

Processor::Processor(int32_t id, int32_t width, int32_t height, int32_t halo_width, int32_t halo_height)
    : id_(id), width_(width), height_(height), halo_width_(halo_width), halo_height_(halo_height) {}

Processor::~Processor() = default;

Memory& Processor::TempMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::ShiftMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::PredicateMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::ScalarTempMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::ScalarPredicateMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::BroadcastMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::BypassMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::PredicateBypassMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::InterlockMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::SpillMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::ScalarSpillMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::ScalarConstMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::SheetMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::SheetGeneratorMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::HandleMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::VoteMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::LocalMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::ConstantMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::TableMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::AccumulatorMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::InputMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::OutputMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::ScalarMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::DataMemory() { return InaccessibleMemory::Get(); }
Memory& Processor::ReservedMemory1() { return InaccessibleMemory::Get(); }
Memory& Processor::ReservedMemory2() { return InaccessibleMemory::Get(); }

// Goes through the accessors, so one that returns another memory is picked up here. A type without
// a case gets the inaccessible memory; the lookup itself does not stop the program.
Memory& Processor::LookUpRegisterMemory(int register_type) {
  switch (register_type) {
    case OPERAND_REGISTER_Temp: return TempMemory();
    case OPERAND_REGISTER_Shift: return ShiftMemory();
    case OPERAND_REGISTER_Predicate: return PredicateMemory();
    case OPERAND_REGISTER_ScalarTemp: return ScalarTempMemory();
    case OPERAND_REGISTER_ScalarPredicate: return ScalarPredicateMemory();
    case OPERAND_REGISTER_Broadcast: return BroadcastMemory();
    case OPERAND_REGISTER_Bypass: return BypassMemory();
    case OPERAND_REGISTER_PredicateBypass: return PredicateBypassMemory();
    case OPERAND_REGISTER_Interlock: return InterlockMemory();
    case OPERAND_REGISTER_Spill: return SpillMemory();
    case OPERAND_REGISTER_ScalarSpill: return ScalarSpillMemory();
    case OPERAND_REGISTER_ScalarConst: return ScalarConstMemory();
    case OPERAND_REGISTER_Sheet: return SheetMemory();
    case OPERAND_REGISTER_SheetGenerator: return SheetGeneratorMemory();
    case OPERAND_REGISTER_Handle: return HandleMemory();
    case OPERAND_REGISTER_Vote: return VoteMemory();
    default: return InaccessibleMemory::Get();
  }
}

// Caches the address and view of each register file from type 1 on. The flag is false while the
// tables are refilled, so it never vouches for a half-filled one. Bind again if an accessor starts
// to return a different memory.
void Processor::BindRegisterFiles() {
  register_files_bound_ = false;
  for (int type = 1; type < OPERAND_REGISTER_LAST; ++type) {
    register_files_[type] = &LookUpRegisterMemory(type);
    register_views_[type] = register_files_[type]->mutable_view();
  }
  register_files_bound_ = true;
}

int64_t Processor::ReadRegister(int register_type, uint32_t index, uint32_t x, uint32_t y) {
  return RegisterMemory(register_type).Read(index, x, y, "unknown");
}

// Step moves pc_ on before it executes, so in straight-line code pc_ - 1 is the halting
// instruction: while instruction 5 runs, pc_ is 6 and stop_pc_ becomes 5.
void Processor::Halt() {
  halted_ = true;
  stop_pc_ = pc_ - 1;
}

// A failed assertion ends the run, not the process. ExecuteInLane does not look at the flags set
// here, so the remaining lanes still execute the instruction.
void Processor::Assert(bool condition, const std::string& message) {
  if (condition) return;
  halted_ = true;
  assertion_failed_ = true;
  stop_pc_ = pc_ - 1;
  std::cout << "Assertion Failure: " << message << std::endl;
}

// Gives up the current instruction without halting. Until the next Step clears stalled_, the
// remaining lanes are skipped; the stalled step is neither logged nor followed by StepHook. pc_
// stays advanced, and stop_pc_ keeps the index.
void Processor::Stall() {
  stalled_ = true;
  stop_pc_ = pc_ - 1;
}

void Processor::Dump(const InstructionModifiers& modifiers, const Array2d<int64_t>& values, const DumpMask* mask) {
  std::cout << DumpText(modifiers, values, mask) << std::flush;
}

void Processor::Print(const std::string& text) { std::cout << text << std::flush; }

void Processor::StartIo(int64_t, int64_t, int64_t, int64_t, const std::array<bool, 3>&) {}

void Processor::ReservedHook() {}

void Processor::EndStall(int64_t) {}

bool Processor::GetStatus(int) { return false; }

// Leaves the program and its instruction table in place. current_index_ has to return to -1
// together with pc_ to 0, since Step takes that pair as the sign of a new launch to log.
void Processor::Reset() {
  pc_ = 0;
  jump_target_ = -1;
  current_index_ = -1;
  stop_pc_ = -1;
  halted_ = false;
  assertion_failed_ = false;
  invalid_program_ = false;
  invalid_program_message_.clear();
}

// Leaves pc_, stop_pc_ and a pending jump as they are, so the next Step carries on from the halt
// instead of starting over.
void Processor::ClearHalt() {
  halted_ = false;
  assertion_failed_ = false;
  invalid_program_ = false;
  invalid_program_message_.clear();
}

void Processor::SetOrigin(int64_t x, int64_t y) {
  origin_[0] = x;
  origin_[1] = y;
}

void Processor::SetOrigin(const std::pair<int64_t, int64_t>& origin) { SetOrigin(origin.first, origin.second); }

void Processor::WriteScalarPosition(int, int64_t) {}

int64_t Processor::GetOrigin(int dim) const {
  CHECK_LT(dim, MAX_DIMENSIONS);
  CHECK_GE(dim, 0);
  return origin_[dim];
}

void Processor::SetIsFirst(bool x, bool y) {
  is_first_[0] = x;
  is_first_[1] = y;
}

bool Processor::IsFirst(int dim) const {
  CHECK_LT(dim, MAX_DIMENSIONS);
  CHECK_GE(dim, 0);
  return is_first_[dim];
}

// The jump is delayed by one instruction. If instruction 3 sets target 20, pc_ is already 4; the
// next Step executes 4 and moves pc_ to 20. A target of -1 means that no jump is pending.
void Processor::SetJumpTarget(int64_t index) { jump_target_ = index; }
void Processor::SetPc(int64_t index) { pc_ = index; }
int64_t Processor::GetPc() const { return pc_; }
void Processor::SetCurrentIndex(int64_t index) { current_index_ = index; }
int64_t Processor::GetCurrentIndex() const { return current_index_; }
int64_t Processor::GetStopPc() const { return stop_pc_; }
void Processor::SetProgram(Program* program) { program_ = program; }
Program* Processor::GetProgram() const { return program_; }

// The table grows as needed, with null in the gaps. Step checks the index against the table's
// size, not the entry, so each index that pc_ can reach has to be set. Start discards what was
// placed here.
void Processor::SetInstruction(int64_t index, Instruction* instruction) {
  CHECK_GE(index, 0);
  if (instructions_.size() < static_cast<size_t>(index) + 1) instructions_.resize(static_cast<size_t>(index) + 1, nullptr);
  instructions_[static_cast<size_t>(index)] = instruction;
}

int32_t Processor::GetIsaVersion() const { return 0; }

int32_t Processor::GetWidth() const { return width_; }
int32_t Processor::GetHeight() const { return height_; }

std::array<int32_t, 4> Processor::GetLaneArray() const { return {0, 0, width_, height_}; }

std::array<int64_t, 4> Processor::GetLaneRange(int64_t x, int64_t y) const {
  return {x, x + width_ - 1, y, y + height_ - 1};
}

int32_t Processor::GetHaloWidth() const { return halo_width_; }
int32_t Processor::GetHaloHeight() const { return halo_height_; }

// Numbers lanes group by group, and row by row inside a group; a row of groups spans the halo
// columns too. With 16 columns, a halo of 4 and groups of 4 x 2, a row has 5 groups, and lane (5,
// 3) gets (1 + 1 * 5) * 8 + 1 + 1 * 4 = 53.
int64_t Processor::GetLaneId(const ExecutionContext& context) const {
  const int64_t gw = GetGroupWidth();
  const int64_t gh = GetGroupHeight();
  const int64_t row_groups = FloorDiv(static_cast<int64_t>(width_) + halo_width_ + gw - 1, gw);
  const int64_t x = context.x;
  const int64_t y = context.y;
  return (FloorDiv(x, gw) + FloorDiv(y, gh) * row_groups) * gw * gh + FloorMod(x, gw) + FloorMod(y, gh) * gw;
}

// The inverse of GetLaneId, so both must compute row_groups alike. In the example there, id 53 is
// group 6, position 5: x = 1 + 4 * 1 = 5 and y = 1 + 2 * 1 = 3.
std::pair<int32_t, int32_t> Processor::GetLaneCoordinates(int64_t id) const {
  CHECK(id >= 0);
  const int64_t gw = GetGroupWidth();
  const int64_t gh = GetGroupHeight();
  const int64_t group_size = GetGroupSize();
  const int64_t row_groups = FloorDiv(static_cast<int64_t>(width_) + halo_width_ + gw - 1, gw);
  const int64_t g = id / group_size;
  const int64_t h = id % group_size;
  const int64_t x = (h % gw) + gw * (g % row_groups);
  const int64_t y = (h / gw) + gh * (g / row_groups);
  return {static_cast<int32_t>(x), static_cast<int32_t>(y)};
}

// With groups of one lane, IsLaneEnabled tests bit 0 for each lane and
// CheckUniformAddressOverLanes returns at once.
int32_t Processor::GetGroupWidth() const { return 1; }
int32_t Processor::GetGroupHeight() const { return 1; }
int32_t Processor::GetGroupSize() const { return GetGroupWidth() * GetGroupHeight(); }

// A stall does not end the loop, since Step reports only a halt. The program has to halt by
// itself: running past its last instruction fails the range check in Step.
void Processor::Run(Program* program) {
  Start(program);
  while (!Step()) {
  }
}

// Numbers the instructions so that position_ equals their index in the table. jump_target_,
// current_index_ and assertion_failed_ are left alone; call Reset first when those of an earlier
// run must not carry over. The table borrows the program's instructions, which have to outlive the
// run.
void Processor::Start(Program* program) {
  StepHook();
  halted_ = false;
  // A program refused in an earlier run does not refuse this one.
  invalid_program_ = false;
  invalid_program_message_.clear();
  program_ = program;
  pc_ = 0;
  instructions_.clear();
  int32_t index = 0;
  for (Instruction* instruction : program->instructions()) {
    instruction->position_ = index++;
    instructions_.push_back(instruction);
  }
}

bool Processor::Step() {
  if (halted_) return true;
  stalled_ = false;
  // The first step sets current_index_, so a loop back to instruction 0 does not log a second
  // launch.
  if (log_stream_ != nullptr && current_index_ == -1 && pc_ == 0) LogLaunch();
  const int64_t index = pc_;
  current_index_ = index;
  CHECK(index >= 0 && static_cast<size_t>(index) < instructions_.size());
  Instruction* instruction = instructions_[static_cast<size_t>(index)];
  // pc_ is settled before the instruction executes, so that Halt can derive the stopping index
  // from it and the instruction can still change it. A jump requested earlier is used up here.
  if (jump_target_ == -1) {
    pc_ = index + 1;
  } else {
    pc_ = jump_target_;
    jump_target_ = -1;
  }
  ExecuteInstruction(instruction);
  if (!stalled_) {
    StepHook();
    if (log_stream_ != nullptr) LogStep(instruction, current_index_);
  }
  return halted_;
}

void Processor::ExecuteInstruction(Instruction* instruction) {
  if (instruction->IsScalar()) {
    ExecuteInLane(ExecutionContext{this, ExecutionContext::kAllLanes, ExecutionContext::kAllLanes}, instruction);
    return;
  }
  ExecuteLanes(instruction, width_, height_);
}

// An instruction may handle the whole array in one call. With an observer that path is skipped,
// because the observer is told after each lane. A false return makes all lanes run one by one, so
// the instruction must not have applied any results before declining.
void Processor::ExecuteLanes(Instruction* instruction, int32_t columns, int32_t rows) {
  if (observer_ == nullptr && !stalled_ && !invalid_program_) {
    current_instruction_ = instruction;
    if (instruction->ExecuteLanes(this, columns, rows)) return;
  }
  for (int32_t x = 0; x < columns; ++x) {
    for (int32_t y = 0; y < rows; ++y) {
      ExecuteInLane(ExecutionContext{this, x, y}, instruction);
    }
  }
}

void Processor::ExecuteInLane(const ExecutionContext& context, Instruction* instruction) {
  // The remaining lanes of a stalled instruction, and of one that found the program invalid, are
  // skipped.
  if (stalled_ || invalid_program_) return;
  current_instruction_ = instruction;
  instruction->Execute(context);
  if (observer_ != nullptr && !stalled_) observer_->Observe(instruction);
}

void Processor::SetId(int32_t id) { id_ = id; }

// Has to come before SetProgram or Start. Only the pointer is kept, so the stream must live until
// StopLogging.
void Processor::StartLogging(std::ostream* stream) {
  CHECK(!program_) << "Logging must begin before the program is set";
  log_stream_ = stream;
}

void Processor::StopLogging() { log_stream_ = nullptr; }
void Processor::SetObserver(InstructionObserver* observer) { observer_ = observer; }
void Processor::SetStopPc(int64_t index) { stop_pc_ = index; }
void Processor::StepHook() {}

// Reads the operand back after the instruction has run. Predicates are logged with width 1
// whatever the instruction's width, and shift registers with their halo lanes: 16 x 16 lanes with
// a halo of 4 give 20 x 20 values.
void Processor::LogOperand(int64_t pc, const Operand* operand, int width) {
  if (operand->IsScalar()) {
    Array2d<int64_t> values(1, 1);
    values(0, 0) = operand->Read(ExecutionContext{this, 0, 0});
    LogRegister(pc, operand->ToString(), operand->IsPredicate() ? 1 : width, values);
    return;
  }
  const bool shift_class = operand->IsShiftClass();
  const int32_t columns = width_ + (shift_class ? halo_width_ : 0);
  const int32_t rows = height_ + (shift_class ? halo_height_ : 0);
  Array2d<int64_t> values(columns, rows);
  for (int32_t y = 0; y < rows; ++y) {
    for (int32_t x = 0; x < columns; ++x) values(x, y) = operand->Read(ExecutionContext{this, x, y});
  }
  LogRegister(pc, operand->ToString(), operand->IsPredicate() ? 1 : width, values);
}

void Processor::LogInstruction(int64_t pc, const Instruction* instruction) {
  const int width = instruction->modifiers().width_;
  if (instruction->Opcode() == OPCODE_output) {
    // An output instruction is logged by the last of its data inputs; without one, nothing is
    // logged for it.
    const Operand* last_data = nullptr;
    for (const Operand* input : instruction->Inputs()) {
      if (input->IsData()) last_data = input;
    }
    if (last_data != nullptr) LogOperand(pc, last_data, width);
    return;
  }
  for (const Operand* output : instruction->Outputs()) {
    if (!output->IsRegister()) continue;
    if ((output->Meta() & (OPERAND_SRAM | OPERAND_SPECIAL_REGISTER)) != 0) continue;
    if (output->RegisterType() == OPERAND_REGISTER_Handle) continue;
    LogOperand(pc, output, width);
  }
}

void Processor::LogStep(const Instruction* instruction, int64_t pc) {
  // Each logged step opens with its pc as a single 16-bit value, even if no register follows. The
  // slots of a VLIW instruction are logged in order under the same pc.
  Array2d<int64_t> pc_value(1, 1);
  pc_value(0, 0) = pc;
  LogRegister(pc, "pc", 16, pc_value);
  if (instruction->Opcode() == OPCODE_VLIW) {
    for (const Instruction* slot : instruction->Slots()) LogInstruction(pc, slot);
  } else {
    LogInstruction(pc, instruction);
  }
}

void Processor::LogLaunch() { *log_stream_ << "LAUNCH stp_id:" << id_ << "\n"; }

void Processor::LogRegister(int64_t pc, const std::string& name, int width, const Array2d<int64_t>& values) {
  std::ostream& os = *log_stream_;
  RegisterTraceRecord record;
  record.location = TraceLocation{std::to_string(id_), pc, name};
  record.bits = width;
  record.columns = values.width();
  record.rows = values.height();
  record.values.reserve(static_cast<size_t>(record.columns) * static_cast<size_t>(record.rows));
  for (int32_t y = 0; y < record.rows; ++y) {
    for (int32_t x = 0; x < record.columns; ++x) record.values.push_back(values(x, y));
  }
  os << "REGISTER ";
  PrintRegisterTraceRecord(os, record);
  os << "\n";
  // Flushed record by record, so the trace is complete up to a fatal check that ends the process.
  os.flush();
}

// With report_fatal_checks_ set this returns, so a caller must be able to go on afterwards, as
// ReadStatusInput does by yielding 0.
void Processor::FailCheck(const std::string& message) {
  if (!report_fatal_checks_) LOG(FATAL) << message;
  ReportInvalidProgram(message);
}

void Processor::ReportInvalidProgram(const std::string& message) {
  // The first message is kept, so a later failure cannot hide the one that came before it.
  if (invalid_program_) return;
  invalid_program_ = true;
  invalid_program_message_ = message;
  halted_ = true;
  stop_pc_ = pc_ - 1;
}

// Prints one line per row: integers as zero-padded hex, floats with two decimals. Disabled lanes
// become dots, as many as the hex digits or, for floats, the minimum field width of 6, which keeps
// columns aligned.
std::string Processor::DumpText(const InstructionModifiers& modifiers, const Array2d<int64_t>& values,
                                const DumpMask* mask) {
  std::ostringstream os;
  os.fill('0');
  const int bits = modifiers.width_;
  const int digits = (bits + 3) / 4;
  if (values.height() >= 2) os << "\n";
  for (int32_t y = 0; y < values.height(); ++y) {
    for (int32_t x = 0; x < values.width(); ++x) {
      if (x != 0) os << " ";
      bool enabled = true;
      // Lanes outside the mask's bounds count as enabled, as do all lanes when there is no mask.
      if (mask != nullptr && x < mask->width && y < mask->height) {
        enabled = mask->bits[static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(mask->width)];
      }
      // Drops the sign extension, so -1 at 16 bits prints as ffff and not as sixteen digits.
      const uint64_t u = LowBits(values(x, y), bits);
      if (!modifiers.floating_point_) {
        if (enabled) {
          os << std::hex << std::setw(digits) << u << std::dec;
        } else {
          os << std::string(static_cast<size_t>(digits), '.');
        }
        continue;
      }
      float value = 0.0f;
      if (bits == 32) {
        value = FloatOfBits(static_cast<uint32_t>(u));
      } else if (bits == 16) {
        value = fp::Float16ToFloat(static_cast<uint16_t>(u));
      } else {
        LOG(FATAL) << "Unreachable code ";
      }
      if (enabled) {
        os.fill(' ');
        os << std::fixed << std::setprecision(2) << std::setw(6) << value;
        os.fill('0');
      } else {
        os << "......";
      }
    }
    os << "\n";
  }
  os.fill(' ');
  return os.str();
}

std::string FormatLaneValues(const Array2d<int64_t>& values, bool floating_point, int32_t bits, const DumpMask* mask) {
  CHECK(bits == 16 || bits == 32) << "lane values of " << bits << " bits";
  InstructionModifiers modifiers;
  if (bits == 32) modifiers.Set(INSTRUCTION_MODIFIER_b32);
  if (floating_point) modifiers.Set(INSTRUCTION_MODIFIER_fp);
  // No modifier is set for 16 bits, so that width has to come from the default, worked out after
  // the other modifiers are in. The check that follows confirms the outcome.
  modifiers.UpdateWithDefaultWidth();
  CHECK(modifiers.width_ == bits);
  return Processor::DumpText(modifiers, values, mask);
}
