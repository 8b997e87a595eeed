#include "ipu/compiler/representation/processor.h"

#include "base/logging.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/memory.h"

namespace {

// Floor division and the matching non-negative remainder.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

}  // namespace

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

Memory& Processor::RegisterMemory(int register_type) {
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

int64_t Processor::ReadRegister(int register_type, uint32_t index, uint32_t x, uint32_t y) {
  return RegisterMemory(register_type).Read(index, x, y, "unknown");
}

void Processor::SetOrigin(int64_t x, int64_t y) {
  origin_[0] = x;
  origin_[1] = y;
}

void Processor::SetOrigin(const std::pair<int64_t, int64_t>& origin) { SetOrigin(origin.first, origin.second); }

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

void Processor::SetProgram(Program* program) { program_ = program; }
Program* Processor::GetProgram() const { return program_; }

int32_t Processor::GetWidth() const { return width_; }
int32_t Processor::GetHeight() const { return height_; }
int32_t Processor::GetHaloWidth() const { return halo_width_; }
int32_t Processor::GetHaloHeight() const { return halo_height_; }

int64_t Processor::GetLaneId(const ExecutionContext& context) const {
  const int64_t gw = GetGroupWidth();
  const int64_t gh = GetGroupHeight();
  const int64_t row_groups = FloorDiv(static_cast<int64_t>(width_) + halo_width_ + gw - 1, gw);
  const int64_t x = context.x;
  const int64_t y = context.y;
  return (FloorDiv(x, gw) + FloorDiv(y, gh) * row_groups) * gw * gh + FloorMod(x, gw) + FloorMod(y, gh) * gw;
}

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

int32_t Processor::GetGroupWidth() const { return 1; }
int32_t Processor::GetGroupHeight() const { return 1; }
int32_t Processor::GetGroupSize() const { return GetGroupWidth() * GetGroupHeight(); }

void Processor::SetId(int32_t id) { id_ = id; }
