/*
 * Simulates a processor core whose vector registers hold one value per lane of a two-dimensional
 * array and its halo. Step runs one instruction through the Processor base, then advances delayed
 * votes, I/O latency countdowns and sheet transfers that still wait for their rows. Register files
 * and memories check their bounds and report a bad access through one shared handler; execution
 * goes on with harmless results until the next test of the invalid-program flag. While stepping
 * without an observer, instructions run from a plan cached per program index, otherwise lane by
 * lane. Both ways hold back writes for in-place neighbour reads and afterwards copy the values
 * that enter and leave blocks. Sheet-generator transfers move pixels through a LineBufferPort,
 * while LineBufferStore keeps pixels in a map of its own.
 */
#include "platform/ipu_core/stencil_core.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/bundled_instruction.h"
#include "ipu/compiler/representation/execution_support.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/sheet_generator_registers.h"
#include "ipu/compiler/representation/very_large_instruction_word.h"
#include "platform/ipu_core/pixel_run.h"

namespace platform {

// ---------------------------------------------------------------------------------------------
// BoundedMemory

BoundedMemory::BoundedMemory(std::string name, uint32_t elements, uint32_t columns, uint32_t rows,
                             bool shared_by_lanes, MemoryFaultHandler on_fault)
    : name_(std::move(name)),
      elements_(elements),
      columns_(shared_by_lanes ? 1 : columns),
      rows_(shared_by_lanes ? 1 : rows),
      shared_by_lanes_(shared_by_lanes),
      on_fault_(std::move(on_fault)),
      values_(static_cast<size_t>(elements_) * columns_ * rows_, 0) {
  // The view points at the storage of values_, and view_ points at the view inside this object, so
  // resizing values_ or relocating the object would leave both dangling.
  own_view_.values = values_.data();
  own_view_.elements = elements_;
  own_view_.columns = columns_;
  own_view_.rows = rows_;
  own_view_.shared_by_lanes = shared_by_lanes_;
  view_ = &own_view_;
}

// Reports and returns; the caller decides how to go on. The coordinates are printed as signed
// because a lane computed below zero arrives wrapped: 0xFFFFFFFF is shown as -1.
void BoundedMemory::Fault(const char* what, uint32_t index, uint32_t x, uint32_t y, const char* caller) {
  std::ostringstream message;
  message << "Trying to " << what << " outside " << name_ << ", index=" << index << ", x=" << static_cast<int32_t>(x)
          << ", y=" << static_cast<int32_t>(y) << " from " << caller;
  if (on_fault_) on_fault_(message.str());
}

// An access out of bounds yields 0 after the report, so the lane loop around it can carry on until
// it tests the invalid-program flag. Reads take the stored values even while writes are held,
// which is what lets later lanes see the state from before the instruction.
int64_t BoundedMemory::Read(uint32_t index, uint32_t x, uint32_t y, const char* caller) {
  if (!Contains(index, x, y)) {
    Fault("read from", index, x, y, caller);
    return 0;
  }
  return values_[Offset(index, x, y)];
}

void BoundedMemory::Write(uint32_t index, uint32_t x, uint32_t y, int64_t value, const char* caller) {
  if (!Contains(index, x, y)) {
    Fault("write to", index, x, y, caller);
    return;
  }
  // The bounds are checked before the write is queued, so each held offset is known to be valid
  // when ApplyHeldWrites stores it without a further check.
  if (holding_) {
    held_.emplace_back(Offset(index, x, y), value);
    return;
  }
  values_[Offset(index, x, y)] = value;
}

// Ends the holding and stores the queued writes in the order they were issued, so the last of
// several writes to one element wins. The flag in the view must change together with holding_,
// since code that works through the view sees only that copy.
void BoundedMemory::ApplyHeldWrites() {
  holding_ = false;
  own_view_.holding = false;
  for (const auto& [offset, value] : held_) values_[offset] = value;
  held_.clear();
}

bool BoundedMemory::IsReadable(uint32_t index, uint32_t x, uint32_t y) { return Contains(index, x, y); }

// For the simulator's own use: an index out of range ends the process through CHECK instead of
// marking the simulated program invalid. Callers must check an index that comes from the program
// first, as DecodeTransfer does.
int64_t BoundedMemory::Get(uint32_t index, uint32_t x, uint32_t y) const {
  CHECK(Contains(index, x, y)) << name_ << " has no element " << index << " at " << x << ", " << y;
  return values_[Offset(index, x, y)];
}

// Stores at once even while writes are held, so a held write to the same element would overwrite
// this value when it is applied.
void BoundedMemory::Set(uint32_t index, uint32_t x, uint32_t y, int64_t value) {
  CHECK(Contains(index, x, y)) << name_ << " has no element " << index << " at " << x << ", " << y;
  values_[Offset(index, x, y)] = value;
}

void BoundedMemory::Fill(int64_t value) { std::fill(values_.begin(), values_.end(), value); }

// Gives direct access to the lanes of one element, past the bounds reports and the holding of
// writes. TransferSheet relies on the layout row after row: lane (x, y) is at y * columns + x from
// the returned pointer.
int64_t* BoundedMemory::ElementLanes(uint32_t index) {
  CHECK(index < elements_) << name_ << " has no element " << index;
  return values_.data() + Offset(index, 0, 0);
}


// ---------------------------------------------------------------------------------------------
// SparseMemory

std::tuple<uint32_t, uint32_t, uint32_t> SparseMemory::Key(uint32_t index, uint32_t x, uint32_t y) const {
  // When lanes are ignored, each coordinate pair folds to (0, 0), so a value written from one lane
  // is found from any other.
  return ignore_lanes_ ? std::make_tuple(index, 0u, 0u) : std::make_tuple(index, x, y);
}

// The caller's name goes unused, since there are no bounds here and so nothing to report.
int64_t SparseMemory::Read(uint32_t index, uint32_t x, uint32_t y, const char*) { return Get(index, x, y); }

void SparseMemory::Write(uint32_t index, uint32_t x, uint32_t y, int64_t value, const char*) { Set(index, x, y, value); }

// Elements that were never written count as readable too, because Get answers 0 for them.
bool SparseMemory::IsReadable(uint32_t, uint32_t, uint32_t) { return true; }

// Looks up with find and not with the index operator, so reading does not create an entry and Has
// still tells a written 0 from an element never written.
int64_t SparseMemory::Get(uint32_t index, uint32_t x, uint32_t y) const {
  auto it = values_.find(Key(index, x, y));
  return it == values_.end() ? 0 : it->second;
}

void SparseMemory::Set(uint32_t index, uint32_t x, uint32_t y, int64_t value) { values_[Key(index, x, y)] = value; }

bool SparseMemory::Has(uint32_t index, uint32_t x, uint32_t y) const { return values_.count(Key(index, x, y)) != 0; }

// ---------------------------------------------------------------------------------------------
// LineBufferStore

namespace {

// A sheet-generator read's destination that names scalar registers, and the registers of one
// scalar block (4 x 4 pixels; its entry counts in blocks).
constexpr int32_t kScalarDestination = 3;
constexpr uint32_t kScalarBlockRegisters = 16;
constexpr int64_t kScalarBlockSide = 4;

// The pixel offset of a lane of a sheet: halo lanes past the array's first half of the halo stand
// for the pixels before the sheet (negative offsets), as the neighbour reads wrap onto them.
int64_t SheetOffset(int64_t lane, int64_t size, int64_t halo) {
  // With size 16 and halo 4 the limit is 18: lanes 16 and 17 stand for offsets 16 and 17, and
  // lanes 18 and 19 for -2 and -1. An odd halo gives its extra lane to the far side: with halo 3,
  // only lane 18 turns negative, to -1. Without a halo no lane of the sheet reaches the limit.
  if (lane >= size + (halo + 1) / 2) return lane - (size + halo);
  return lane;
}

// Writes 0 into the handle of an operation that finishes immediately. A missing handle, one that
// carries no data and a constant are left alone, so callers can pass whatever output operand they
// have.
void MarkDone(const ExecutionContext& context, Operand* handle) {
  if (handle != nullptr && handle->IsData() && !handle->IsConstant()) handle->Write(context, 0);
}

}  // namespace

// Stores the array's lanes, without the halo, at the access coordinates plus the lane. With
// coordinates (8, 0, 2), lane (3, 1) of the second stored operand goes to plane 3, pixel (11, 1).
void LineBufferStore::SheetStore(const ExecutionContext& context, Operand* output, const std::vector<Operand*>& stored,
                                 const LineBufferAccess& access, const std::array<int64_t, 3>&,
                                 const LineBufferFlags&) {
  Processor* processor = context.processor_;
  for (size_t k = 0; k < stored.size(); ++k) {
    // The plane comes from the operand's position in the list, so a skipped operand leaves its
    // plane unwritten and does not shift those after it.
    if (!stored[k]->IsData()) continue;
    for (int32_t y = 0; y < processor->GetHeight(); ++y) {
      for (int32_t x = 0; x < processor->GetWidth(); ++x) {
        SetPixel(access.buffer_index, access.coordinates[2] + static_cast<int64_t>(k), access.coordinates[0] + x,
                 access.coordinates[1] + y, stored[k]->Read(ExecutionContext{processor, x, y}));
      }
    }
  }
  MarkDone(context, output);
}

// Only counts. SheetStore has already made its pixels visible to GetPixel, so a commit changes
// nothing that a read would return.
void LineBufferStore::Commit(const ExecutionContext& context, Operand* target, const LineBufferAccess& access,
                             const LineBufferFlags&) {
  ++commits_[access.buffer_index];
  MarkDone(context, target);
}

// Serves two kinds of request: a positive column count asks for a block placed at its own
// coordinates, anything else for a whole sheet relative to the request's coordinates. A pixel that
// was never stored arrives as 0.
void LineBufferStore::Read(const ExecutionContext& context, Operand* output, const std::vector<Operand*>& destinations,
                           const LineBufferRequest& request) {
  Processor* processor = context.processor_;
  for (size_t k = 0; k < destinations.size(); ++k) {
    Operand* destination = destinations[k];
    if (!destination->IsData()) continue;
    // In this form coordinates[2] is not used: destination k takes plane k, counted from 0.
    if (request.columns > 0) {
      // A vector block: lanes inside the block take the pixels at their own coordinates.
      for (int64_t y = request.coordinates[1]; y < request.coordinates[1] + request.rows; ++y) {
        for (int64_t x = request.coordinates[0]; x < request.coordinates[0] + request.columns; ++x) {
          // A block may reach past the right or bottom edge of the array; its pixels there have no
          // lane and are dropped.
          if (x >= processor->GetWidth() || y >= processor->GetHeight()) continue;
          destination->Write(ExecutionContext{processor, static_cast<int32_t>(x), static_cast<int32_t>(y)},
                             GetPixel(request.buffer_index, static_cast<int64_t>(k), x, y));
        }
      }
      continue;
    }
    // Halo lanes are filled only for shift-class destinations. For the others the halo counts as
    // 0, so SheetOffset returns each lane unchanged.
    const bool halo = destination->IsShiftClass();
    const int64_t width = processor->GetWidth();
    const int64_t height = processor->GetHeight();
    const int64_t halo_width = halo ? processor->GetHaloWidth() : 0;
    const int64_t halo_height = halo ? processor->GetHaloHeight() : 0;
    for (int64_t y = 0; y < height + halo_height; ++y) {
      for (int64_t x = 0; x < width + halo_width; ++x) {
        int64_t dx = SheetOffset(x, width, halo_width);
        int64_t dy = SheetOffset(y, height, halo_height);
        // Mirrors within the sheet's own width, halo included: at width 16, lane 0 takes offset
        // 15, and the halo lane that stands for offset -1 takes offset 16.
        if (request.flip_x) dx = width - 1 - dx;
        if (request.flip_y) dy = height - 1 - dy;
        destination->Write(ExecutionContext{processor, static_cast<int32_t>(x), static_cast<int32_t>(y)},
                           GetPixel(request.buffer_index, request.coordinates[2] + static_cast<int64_t>(k),
                                    request.coordinates[0] + dx, request.coordinates[1] + dy));
      }
    }
  }
  MarkDone(context, output);
}

// The counterpart of the block form of Read: source k goes to plane k at the lanes' own
// coordinates, and the part of the block beyond the array's right or bottom edge is dropped.
void LineBufferStore::Write(const ExecutionContext& context, Operand* output, const std::vector<Operand*>& sources,
                            const LineBufferRequest& request) {
  Processor* processor = context.processor_;
  for (size_t k = 0; k < sources.size(); ++k) {
    if (!sources[k]->IsData()) continue;
    for (int64_t y = request.coordinates[1]; y < request.coordinates[1] + request.rows; ++y) {
      for (int64_t x = request.coordinates[0]; x < request.coordinates[0] + request.columns; ++x) {
        if (x >= processor->GetWidth() || y >= processor->GetHeight()) continue;
        SetPixel(request.buffer_index, static_cast<int64_t>(k), x, y,
                 sources[k]->Read(ExecutionContext{processor, static_cast<int32_t>(x), static_cast<int32_t>(y)}));
      }
    }
  }
  MarkDone(context, output);
}

// Counts the consume and leaves the pixels in place, so they can still be read afterwards. The
// result is the same 0 for each request.
int64_t LineBufferStore::Consume(const ExecutionContext&, const LineBufferRequest& request) {
  ++consumes_[request.buffer_index];
  return 0;
}

// Does not insert on a miss, so HasPixel keeps telling a stored 0 from a pixel that was never
// stored.
int64_t LineBufferStore::GetPixel(int64_t buffer, int64_t plane, int64_t x, int64_t y) const {
  auto it = pixels_.find(PixelKey(buffer, plane, x, y));
  return it == pixels_.end() ? 0 : it->second;
}

void LineBufferStore::SetPixel(int64_t buffer, int64_t plane, int64_t x, int64_t y, int64_t value) {
  pixels_[PixelKey(buffer, plane, x, y)] = value;
}

bool LineBufferStore::HasPixel(int64_t buffer, int64_t plane, int64_t x, int64_t y) const {
  return pixels_.count(PixelKey(buffer, plane, x, y)) != 0;
}

// A buffer that was never committed counts 0 and gets no entry by being asked about.
int64_t LineBufferStore::commits(int64_t buffer) const {
  auto it = commits_.find(buffer);
  return it == commits_.end() ? 0 : it->second;
}

int64_t LineBufferStore::consumes(int64_t buffer) const {
  auto it = consumes_.find(buffer);
  return it == consumes_.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------------------------
// StencilCore

StencilCore::StencilCore(const StencilCoreConfig& config)
    : Processor(config.id, config.width, config.height, config.halo_width, config.halo_height),
      config_(config),
      on_fault_([this](const std::string& message) { ReportInvalidProgram(message); }) {
  // The register files below are sized from these values after a cast to unsigned, where a
  // negative sum would turn into a huge lane count.
  CHECK_GT(config.width, 0);
  CHECK_GT(config.height, 0);
  CHECK_GE(config.halo_width, 0);
  CHECK_GE(config.halo_height, 0);
  CHECK_GT(config.group_width, 0);
  CHECK_GT(config.group_height, 0);
  const uint32_t n = config.registers;
  // Each file receives its own copy of on_fault_, whose lambda captures this core, so the core
  // must stay at one address for as long as its files are in use.
  temp_ = VectorFile("Temp registers", n);
  shift_ = VectorFile("Shift registers", n);
  predicate_ = VectorFile("Predicate registers", n);
  scalar_temp_ = ScalarFile("ScalarTemp registers", n);
  scalar_predicate_ = ScalarFile("ScalarPredicate registers", n);
  broadcast_ = ScalarFile("Broadcast registers", n);
  bypass_ = ScalarFile("Bypass registers", n);
  predicate_bypass_ = ScalarFile("PredicateBypass registers", n);
  interlock_ = ScalarFile("Interlock registers", n);
  spill_ = VectorFile("Spill registers", n);
  scalar_spill_ = ScalarFile("ScalarSpill registers", n);
  scalar_const_ = ScalarFile("ScalarConst registers", n);
  sheet_ = VectorFile("Sheet registers", n);
  sheet_generator_ = ScalarFile("SheetGenerator registers", n);
  handle_ = ScalarFile("Handle registers", n);
  vote_ = ScalarFile("Vote registers", n);
  // Wraps vote_ by plain pointer, so it has to be made after that file. The transaction window
  // below depends in the same way on scalar_ and sheet_generator_.
  delayed_vote_ = std::make_unique<DelayedVoteMemory>(vote_.get(), config.vote_delay);
  local_ = VectorFile("local memory", config.local_memory_words);
  data_ = VectorFile("data memory", config.data_memory_words);
  scalar_ = ScalarFile("scalar memory", config.scalar_memory_words);
  // A negative base turns the window off, and ScalarMemory then hands out the plain scalar memory.
  // Base 0 is a valid window.
  if (config.transaction_register_base >= 0) {
    transaction_window_ =
        std::make_unique<TransactionWindowMemory>(scalar_.get(), sheet_generator_.get(), config.transaction_register_base);
  }
  set_absolute_grid_coordinates(config.absolute_grid_coordinates);
  if (!config.linked_outputs.empty()) {
    linked_output_ = std::make_unique<LinkedOutputMemory>(&output_, &input_, config.linked_outputs);
  }
  BindRegisterFiles();
}

// Accesses to the output memory have to come through here: a write made directly to output_ would
// not be copied to the linked input.
Memory& StencilCore::OutputMemory() {
  if (linked_output_ != nullptr) return *linked_output_;
  return output_;
}

// Reads look only at the output side. The input's copy may have been changed separately since the
// write and is not compared.
int64_t LinkedOutputMemory::Read(uint32_t index, uint32_t x, uint32_t y, const char* caller) {
  return output_->Read(index, x, y, caller);
}

// Writes the output first, then repeats the write on the input side if the block of 1024 elements
// that holds the index has a link. With block 2 linked to 5, index 2055 (2 * 1024 + 7) is also
// written at input index 5127 (5 * 1024 + 7).
void LinkedOutputMemory::Write(uint32_t index, uint32_t x, uint32_t y, int64_t value, const char* caller) {
  output_->Write(index, x, y, value, caller);
  const auto link = links_.find(index / 1024);
  // A block without a link stays an ordinary output.
  if (link == links_.end()) return;
  input_->Write(static_cast<uint32_t>(link->second * 1024 + index % 1024), x, y, value, caller);
}

bool LinkedOutputMemory::IsReadable(uint32_t index, uint32_t x, uint32_t y) { return output_->IsReadable(index, x, y); }

// Program accesses to scalar memory need this accessor, or addresses inside the transaction window
// would miss the sheet-generator registers that they stand for.
Memory& StencilCore::ScalarMemory() {
  if (transaction_window_ != nullptr) return *transaction_window_;
  return *scalar_;
}

// Picks the memory behind an address and rewrites the index only when it falls in the window. With
// base 4096 and 256 registers, 4100 becomes register 4, while 4352 is already past the window and
// stays a scalar address.
BoundedMemory* TransactionWindowMemory::Route(uint32_t* index) const {
  // The subtraction is done in signed 64 bits so that an address below the base gives a negative
  // offset instead of wrapping round to a large one.
  const int64_t offset = static_cast<int64_t>(*index) - base_;
  if (offset < 0 || offset >= static_cast<int64_t>(sheet_generator_->elements())) return scalar_;
  *index = static_cast<uint32_t>(offset);
  return sheet_generator_;
}

// The index is this function's own copy, so Route can rewrite it without the caller noticing. A
// report of a bad access therefore shows the index within the memory chosen.
int64_t TransactionWindowMemory::Read(uint32_t index, uint32_t x, uint32_t y, const char* caller) {
  BoundedMemory* memory = Route(&index);
  return memory->Read(index, x, y, caller);
}

void TransactionWindowMemory::Write(uint32_t index, uint32_t x, uint32_t y, int64_t value, const char* caller) {
  BoundedMemory* memory = Route(&index);
  memory->Write(index, x, y, value, caller);
}

bool TransactionWindowMemory::IsReadable(uint32_t index, uint32_t x, uint32_t y) {
  BoundedMemory* memory = Route(&index);
  return memory->IsReadable(index, x, y);
}

StencilCore::~StencilCore() = default;

// Returns what has already landed in the registers: a vote still pending stays invisible, even to
// later slots of the word that wrote it.
int64_t DelayedVoteMemory::Read(uint32_t index, uint32_t x, uint32_t y, const char* caller) {
  return registers_->Read(index, x, y, caller);
}

// Queues the result instead of storing it. A second write to the same index before the first has
// landed replaces its value and starts the delay again. Without a delay the write goes straight to
// the registers.
void DelayedVoteMemory::Write(uint32_t index, uint32_t x, uint32_t y, int64_t value, const char* caller) {
  if (delay_ <= 0) {
    registers_->Write(index, x, y, value, caller);
    return;
  }
  // Every lane of the step writes the same result: the last write of a step counts.
  pending_[index] = {value, delay_};
}

bool DelayedVoteMemory::IsReadable(uint32_t index, uint32_t x, uint32_t y) {
  return registers_->IsReadable(index, x, y);
}

// Step calls this once after each instruction, including the one that made the write. A delay of 1
// therefore lands at the end of that same step, in time for the next instruction, and a delay of 2
// one step later.
void DelayedVoteMemory::Tick() {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (--it->second.second > 0) {
      ++it;
      continue;
    }
    registers_->Write(it->first, 0, 0, it->second.first, "DelayedVoteMemory::Tick");
    it = pending_.erase(it);
  }
}

// SetOrigin takes both coordinates, so the one not addressed is read back and passed on unchanged.
// Indices other than 0 (x) and 1 (y) are ignored.
void StencilCore::WriteScalarPosition(int index, int64_t value) {
  if (index != 0 && index != 1) return;
  SetOrigin(index == 0 ? value : GetOrigin(0), index == 1 ? value : GetOrigin(1));
}

// Vector files always include the halo lanes, whatever the register type: an array of 16 x 16 with
// a halo of 4 gets 20 x 20 lanes per element.
std::unique_ptr<BoundedMemory> StencilCore::VectorFile(const char* name, uint32_t elements) {
  return std::make_unique<BoundedMemory>(name, elements, static_cast<uint32_t>(config_.width + config_.halo_width),
                                         static_cast<uint32_t>(config_.height + config_.halo_height), false, on_fault_);
}

std::unique_ptr<BoundedMemory> StencilCore::ScalarFile(const char* name, uint32_t elements) {
  return std::make_unique<BoundedMemory>(name, elements, 1, 1, true, on_fault_);
}

// For Sheet this returns the sheet register file even when the configuration keeps sheets in data
// memory; a caller that wants the place where sheets really live must choose it, as
// InPlaceNeighbourRead does. An unlisted type ends the process.
BoundedMemory& StencilCore::Registers(int register_type) {
  switch (register_type) {
    case OPERAND_REGISTER_Temp: return *temp_;
    case OPERAND_REGISTER_Shift: return *shift_;
    case OPERAND_REGISTER_Predicate: return *predicate_;
    case OPERAND_REGISTER_ScalarTemp: return *scalar_temp_;
    case OPERAND_REGISTER_ScalarPredicate: return *scalar_predicate_;
    case OPERAND_REGISTER_Broadcast: return *broadcast_;
    case OPERAND_REGISTER_Bypass: return *bypass_;
    case OPERAND_REGISTER_PredicateBypass: return *predicate_bypass_;
    case OPERAND_REGISTER_Interlock: return *interlock_;
    case OPERAND_REGISTER_Spill: return *spill_;
    case OPERAND_REGISTER_ScalarSpill: return *scalar_spill_;
    case OPERAND_REGISTER_ScalarConst: return *scalar_const_;
    case OPERAND_REGISTER_Sheet: return *sheet_;
    case OPERAND_REGISTER_SheetGenerator: return *sheet_generator_;
    case OPERAND_REGISTER_Handle: return *handle_;
    case OPERAND_REGISTER_Vote: return *vote_;
    default: LOG(FATAL) << "No register file of type " << register_type;
  }
  return *temp_;
}

// Reading a status that does not exist is allowed and gives false, whereas SetStatus ends the
// process for the same index.
bool StencilCore::GetStatus(int i) {
  if (i < 0 || static_cast<size_t>(i) >= statuses_.size()) return false;
  return statuses_[static_cast<size_t>(i)];
}

void StencilCore::SetStatus(int i, bool value) {
  CHECK(i >= 0 && static_cast<size_t>(i) < statuses_.size());
  statuses_[static_cast<size_t>(i)] = value;
}

void StencilCore::Reset() {
  Processor::Reset();
  // A reset abandons the I/O in flight: the interlocks of transfers that still wait for their rows
  // or count down their latency are free again, or a restarted program that stalls on one of them
  // would wait for a transfer that no longer exists.
  for (const auto& [interlock_index, transfer] : waiting_transfers_) {
    interlock_->Write(static_cast<uint32_t>(interlock_index), 0, 0, 0, "StencilCore::Reset");
  }
  for (const auto& [interlock_index, steps] : pending_io_) {
    interlock_->Write(static_cast<uint32_t>(interlock_index), 0, 0, 0, "StencilCore::Reset");
  }
  // Cleared only after the loops above, which need the keys of both maps to know which interlocks
  // to free.
  pending_io_.clear();
  waiting_transfers_.clear();
}

// Reads queue separately per read pointer, while the writes of one line buffer share a single
// queue. The pointer number of a write is replaced by 0 so that a leftover value in that field
// cannot split the queue.
std::tuple<int32_t, int32_t, bool, int32_t> StencilCore::QueueKey(const SheetTransfer& transfer) {
  const bool read = transfer.words.IsRead();
  return {transfer.words.LbpId(), transfer.words.LbId(), read, read ? transfer.words.RdptrId() : 0};
}

// Starts the transfer described by the sheet-generator registers of this interlock. The values are
// its x, y and component. It either moves at once and begins its latency, or joins
// waiting_transfers_ with the interlock taken until Step can move it. A refused transfer leaves
// the program marked invalid and skips both.
void StencilCore::StartIo(int64_t interlock_index, int64_t value0, int64_t value1, int64_t value2,
                          const std::array<bool, 3>& flags) {
  // Each start is recorded, also when no port is attached; in that case no pixel moves and only
  // the latency is simulated.
  io_starts_.push_back(IoStart{interlock_index, {value0, value1, value2}, flags});
  // A new start on an interlock replaces a transfer that still waited on it; otherwise the emplace
  // below would keep the old one.
  waiting_transfers_.erase(interlock_index);
  if (line_buffer_port_ != nullptr) {
    SheetTransfer transfer;
    if (!DecodeTransfer(interlock_index, value0, value1, value2, &transfer)) return;
    // waiting_transfers_ is looked up by interlock, so this running number is what preserves the
    // order of the starts. The words were decoded just above, so later changes to the generator
    // registers do not affect a transfer that waits.
    transfer.order = transfers_started_++;
    transfer.run_time_updates = flags;
    // Behind a transfer of the same queue that still waits, this one waits too.
    bool queued = false;
    for (const auto& waiting : waiting_transfers_) queued = queued || QueueKey(waiting.second) == QueueKey(transfer);
    // The order of the tests matters: a queued transfer must not reach TransferSheet, which could
    // find its own rows ready and overtake the one in front.
    if (queued || !TransferSheet(interlock_index, transfer)) {
      // TransferSheet also returns true for a refusal, so the flag is tested on this path and
      // again after it, before the interlock is touched.
      if (invalid_program()) return;
      waiting_transfers_.emplace(interlock_index, transfer);
      // A countdown left from an earlier transfer on this interlock would otherwise run out and
      // free it while the new transfer is still waiting.
      pending_io_.erase(interlock_index);
      interlock_->Write(static_cast<uint32_t>(interlock_index), 0, 0, 1, "StencilCore::StartIo");
      return;
    }
    if (invalid_program()) return;
  }
  CompleteIo(interlock_index);
}

// The interlock holds the number of steps left, and 0 means free. With a latency of 3, a transfer
// that moves during an instruction shows 2, 1 and 0 at the ends of that step and the next two. One
// completed by the waiting loop in Step starts counting a step later, because that loop runs after
// the countdown.
void StencilCore::CompleteIo(int64_t interlock_index) {
  interlock_->Write(static_cast<uint32_t>(interlock_index), 0, 0, config_.io_latency_steps, "StencilCore::StartIo");
  if (config_.io_latency_steps > 0) pending_io_[interlock_index] = config_.io_latency_steps;
}

LineBufferPort::~LineBufferPort() = default;

// By default a port is always ready, so a port that does not override this never makes a transfer
// wait.
bool LineBufferPort::BeginTransfer(int32_t, int32_t, int32_t, bool, int64_t, int64_t) { return true; }
// The default drops the column range and asks by rows alone, so a port that only tracks rows needs
// to override just BeginTransfer.
bool LineBufferPort::BeginBlockTransfer(int32_t pool, int32_t line_buffer, int32_t pointer, bool write, int64_t,
                                        int64_t, int64_t first_row, int64_t last_row) {
  return BeginTransfer(pool, line_buffer, pointer, write, first_row, last_row);
}

void LineBufferPort::UpdatePointers(int32_t, int32_t, int32_t, bool, bool, bool, bool, int64_t, int64_t) {}

// Falls back to one Read per pixel; a port can override it to move a whole run. The result is the
// number of pixels moved: TransferSheet takes a count below the one asked for as a refusal and
// reports the message. The step is negative for a mirrored sheet.
int64_t LineBufferPort::ReadRun(int32_t pool, int32_t line_buffer, int64_t component, int64_t x, int64_t step,
                                int64_t count, int64_t y, int64_t* values, std::string* message) {
  return MovePixelRun(x, step, count, [&](int64_t i, int64_t column) {
    return Read(pool, line_buffer, component, column, y, &values[i], message);
  });
}

// Same contract as ReadRun. The values are in the order of the run, so values[0] belongs to column
// x even when the step is negative.
int64_t LineBufferPort::WriteRun(int32_t pool, int32_t line_buffer, int64_t component, int64_t x, int64_t step,
                                 int64_t count, int64_t y, const int64_t* values, std::string* message) {
  return MovePixelRun(x, step, count, [&](int64_t i, int64_t column) {
    return Write(pool, line_buffer, component, column, y, values[i], message);
  });
}

// Returns false only after reporting an invalid program, so the caller just has to stop.
bool StencilCore::DecodeTransfer(int64_t interlock_index, int64_t x, int64_t y, int64_t component,
                                 SheetTransfer* transfer) {
  // The ten words every sheet generator has; the feature-dependent ones (slices, padding, abstract
  // bounds) do not change where pixels go.
  constexpr int32_t kWords = 10;
  for (int32_t word = 0; word < kWords; ++word) {
    // Each interlock owns 16 consecutive registers, of which ten are decoded: interlock 2 uses
    // entries 32 to 41. The range is tested here because Get would end the process on an entry
    // outside the file.
    const int64_t entry = interlock_index * 16 + word;
    if (entry < 0 || entry >= static_cast<int64_t>(config_.registers)) {
      std::ostringstream message;
      message << "Sheet-generator word " << entry << " of interlock " << interlock_index
              << " is outside the " << config_.registers << " SheetGenerator registers";
      ReportInvalidProgram(message.str());
      return false;
    }
    transfer->words.DecodeWord(word, static_cast<uint32_t>(sheet_generator_->Get(static_cast<uint32_t>(entry)) & 0xFFFF));
  }
  // A transfer needs a direction before anything else can be decided: the queue, the line-buffer
  // side and the copy loops all branch on IsRead.
  if (!transfer->words.IsRead() && !transfer->words.IsWrite()) {
    std::ostringstream message;
    message << "Sheet-generator transfer of interlock " << interlock_index << " has destination "
            << transfer->words.Dst() << " and source " << transfer->words.Source() << ": it must have exactly one";
    ReportInvalidProgram(message.str());
    return false;
  }
  transfer->x = x;
  transfer->y = y;
  transfer->component = component;
  return true;
}

// Returns false only when the port is not ready; nothing has moved then and the same call can be
// repeated in a later step. True means finished or refused, so callers must test invalid_program()
// before they treat the transfer as complete.
bool StencilCore::TransferSheet(int64_t interlock_index, const SheetTransfer& transfer) {
  const SheetGeneratorRegisters& words = transfer.words;
  const bool read = words.IsRead();
  const int64_t columns = words.XSize();
  const int64_t rows = words.YSize();
  // Upsampling reads (a divisor in place of the scale) replicate pixels, which this core does not do.
  // A write's upsample bits are left aside: it moves its sheet one pixel per lane. So are a bare
  // consume's: it moves no pixel, only the read pointer, to the buffer row its start names.
  if (read && columns > 0 && rows > 0 && (words.XUpsample() != 0 || words.YUpsample() != 0)) {
    std::ostringstream message;
    message << "Sheet-generator read of interlock " << interlock_index
            << " upsamples; upsampling reads are not simulated";
    ReportInvalidProgram(message.str());
    return true;
  }
  // Whole-number scales: lane (i, j) of sheet px + samples_x * py stands for pixel (x + scale_x * i +
  // px, y + scale_y * j + py), so one transfer moves samples_x * samples_y sheets into consecutive
  // entries. The samples of each cell moved are the first num_samples_x phases in x and num_samples_y
  // in y; 0 moves every phase of the scale (the whole scale group).
  const int64_t scale_x = words.XUpsample() != 0 ? 1 : words.XScaleWhole();
  const int64_t scale_y = words.YUpsample() != 0 ? 1 : words.YScaleWhole();
  const int64_t samples_x = words.NumSamplesX() == 0 ? scale_x : words.NumSamplesX();
  const int64_t samples_y = words.NumSamplesY() == 0 ? scale_y : words.NumSamplesY();
  // A phase at or beyond the scale would belong to the next cell: at scale 2, phase 2 of cell i is
  // the same pixel as phase 0 of cell i + 1.
  if (samples_x > scale_x || samples_y > scale_y) {
    std::ostringstream message;
    message << "Sheet-generator transfer of interlock " << interlock_index << " moves " << samples_x << " x "
            << samples_y << " samples of cells scaled " << scale_x << " x " << scale_y;
    ReportInvalidProgram(message.str());
    return true;
  }
  // Asks for the whole pixel range before anything moves, so a refusal to start leaves no
  // half-moved sheet. At x = 0, 16 columns, scale 2 and both samples, the last column is 0 + 2 *
  // 15 + 2 - 1 = 31. A transfer without pixels, such as a bare commit, does not ask and so does
  // not wait for rows.
  if (columns > 0 && rows > 0 &&
      !line_buffer_port_->BeginBlockTransfer(words.LbpId(), words.LbId(), words.RdptrId(), !read, transfer.x,
                                             transfer.x + scale_x * (columns - 1) + samples_x - 1, transfer.y,
                                             transfer.y + scale_y * (rows - 1) + samples_y - 1)) {
    return false;
  }
  // Target 0 addresses the shift registers; any other target is a sheet, which lives in data
  // memory or in the sheet registers depending on the configuration.
  BoundedMemory& lanes = words.Target() == 0 ? *shift_ : config_.sheets_in_data_memory ? *data_ : *sheet_;
  const uint32_t entry = static_cast<uint32_t>(words.RamRfAddress());
  // A read into scalar registers (destination 3) fills the scalar memory from 16 times the entry
  // on (the ScalarSpill registers, which the scalar loads read there), 4 x 4 block after block
  // (blocks row after row), each block's pixels row after row.
  const bool scalar = read && words.Dst() == kScalarDestination;
  // The block count per row is rounded up, so a partly filled block still takes 16 registers. With
  // entry 2 and 16 columns, pixel (5, 1) lies in block 1 at position 1 + 4 * 1, giving 32 + 16 + 5
  // = 53.
  auto scalar_address = [&](int64_t i, int64_t j) {
    const int64_t blocks_per_row = (columns + kScalarBlockSide - 1) / kScalarBlockSide;
    const int64_t block = i / kScalarBlockSide + blocks_per_row * (j / kScalarBlockSide);
    return static_cast<uint32_t>(entry * kScalarBlockRegisters + block * kScalarBlockRegisters +
                                 i % kScalarBlockSide + kScalarBlockSide * (j % kScalarBlockSide));
  };
  // The array and its halo form a ring on each axis, as the neighbour reads see it: a transfer's
  // array position counts round it (position -1 is the last halo lane), so a sheet placed at a
  // shift's offset lands where that shift would have moved it. A transfer larger than the ring would
  // land on its own lanes.
  const int64_t ring_x = config_.width + config_.halo_width;
  const int64_t ring_y = config_.height + config_.halo_height;
  if (columns > ring_x || rows > ring_y) {
    std::ostringstream message;
    message << "Sheet-generator transfer of interlock " << interlock_index << " of " << columns << " x " << rows
            << " pixels is larger than the array and its halo (" << ring_x << " x " << ring_y << " lanes)";
    ReportInvalidProgram(message.str());
    return true;
  }
  // The sheets are numbered phase by phase in x first, so sheet % samples_x is the phase in x and
  // sheet / samples_x the phase in y.
  const int64_t sheets = samples_x * samples_y;
  // Row after row of lanes, each row one run of pixels through the port, where every lane the
  // transfer reaches is a plain element of its memory; else pixel by pixel. Both move the pixels in
  // the same order and stop at the same refusal.
  if (!scalar && !invalid_program() && !lanes.holding() && columns > 0 && rows > 0 && columns <= 256 &&
      static_cast<int64_t>(entry) + sheets <= static_cast<int64_t>(lanes.elements())) {
    // This path stores through raw pointers, past bounds reports and held writes. That is why the
    // condition demands that no writes are held and that the last sheet still fits in the memory.
    // The fixed buffers set the limit of 256 columns; wider transfers go pixel by pixel.
    int64_t values[256];
    const int64_t lane_columns = lanes.columns();
    int64_t lane_x[256];
    // The remainder of a negative number is negative in C++, hence the second step: on a ring of
    // 20, position -1 gives -1, then 19, and position 21 gives 1. Computed once because the
    // columns are the same for each row.
    for (int64_t i = 0; i < columns; ++i) lane_x[i] = ((words.ArrayX() + i) % ring_x + ring_x) % ring_x;
    const int64_t step = words.FlipX() != 0 ? -scale_x : scale_x;
    for (int64_t sheet = 0; sheet < sheets; ++sheet) {
      int64_t* plane = lanes.ElementLanes(entry + static_cast<uint32_t>(sheet));
      // A mirrored run starts at the far cell and steps back. Only the cells are mirrored, not the
      // phase within a cell: with 16 columns at scale 2, sheet 1 starts at x + 30 + 1.
      const int64_t first_x = transfer.x + scale_x * (words.FlipX() != 0 ? columns - 1 : 0) + sheet % samples_x;
      for (int64_t j = 0; j < rows; ++j) {
        const int64_t lane_y = ((words.ArrayY() + j) % ring_y + ring_y) % ring_y;
        const int64_t pixel_y = transfer.y + scale_y * (words.FlipY() != 0 ? rows - 1 - j : j) + sheet / samples_x;
        int64_t* row = plane + lane_y * lane_columns;
        std::string message;
        int64_t moved;
        if (read) {
          moved = line_buffer_port_->ReadRun(words.LbpId(), words.LbId(), transfer.component, first_x, step, columns,
                                             pixel_y, values, &message);
          // Only the pixels that really moved are stored, so after a refusal the remaining lanes
          // keep their old values, as they do in the pixel-by-pixel loop.
          for (int64_t i = 0; i < moved; ++i) row[lane_x[i]] = values[i];
        } else {
          // The lanes are gathered into a buffer first, because a row that wraps round the ring is
          // not contiguous in memory.
          for (int64_t i = 0; i < columns; ++i) values[i] = row[lane_x[i]];
          moved = line_buffer_port_->WriteRun(words.LbpId(), words.LbId(), transfer.component, first_x, step, columns,
                                              pixel_y, values, &message);
        }
        if (moved < columns) {
          ReportInvalidProgram(message);
          return true;
        }
      }
    }
  } else {
    // With no rows or no columns the bound is 0, so the body, which divides by both, does not run.
    // Otherwise the number splits into sheet, row and column: with 2 rows of 4 columns, element 13
    // is sheet 1, row 1, column 1.
    for (int64_t element = 0; element < sheets * rows * columns; ++element) {
      const int64_t sheet = element / (rows * columns);
      const int64_t j = element / columns % rows;
      const int64_t i = element % columns;
      const int64_t lane_x = ((words.ArrayX() + i) % ring_x + ring_x) % ring_x;
      const int64_t lane_y = ((words.ArrayY() + j) % ring_y + ring_y) % ring_y;
      const int64_t pixel_x = transfer.x + scale_x * (words.FlipX() != 0 ? columns - 1 - i : i) + sheet % samples_x;
      const int64_t pixel_y = transfer.y + scale_y * (words.FlipY() != 0 ? rows - 1 - j : j) + sheet / samples_x;
      const uint32_t sheet_entry = entry + static_cast<uint32_t>(sheet);
      std::string message;
      bool ok;
      if (read) {
        int64_t value = 0;
        ok = line_buffer_port_->Read(words.LbpId(), words.LbId(), transfer.component, pixel_x, pixel_y, &value,
                                     &message);
        if (ok && scalar) {
          // Goes through ScalarMemory() so that addresses in the transaction window reach the
          // sheet-generator registers. The array position plays no part here: the address depends
          // on the pixel's place in the block layout alone.
          ScalarMemory().Write(scalar_address(i, j), 0, 0, value, "startio");
        } else if (ok) {
          lanes.Write(sheet_entry, static_cast<uint32_t>(lane_x), static_cast<uint32_t>(lane_y), value, "startio");
        }
      } else {
        const int64_t value =
            lanes.Read(sheet_entry, static_cast<uint32_t>(lane_x), static_cast<uint32_t>(lane_y), "startio");
        // If reading the lane was out of bounds, the 0 it returned must not reach the line buffer.
        // The write is skipped and ok stays true, because the program has already been reported
        // and the message here is empty.
        ok = invalid_program() || line_buffer_port_->Write(words.LbpId(), words.LbId(), transfer.component, pixel_x,
                                                           pixel_y, value, &message);
      }
      if (!ok) {
        ReportInvalidProgram(message);
        return true;
      }
      // Catches a lane or scalar access that reported itself through the memory's handler, which
      // leaves ok true.
      if (invalid_program()) return true;
    }
  }
  // A bare commit or consume names where its pointer goes; a write that updates moves its pointer
  // past the columns it wrote, a read that updates keeps its pointer at the block it read. The
  // updates are word 9's where its preserve_ptr bits keep them, else the start's run-time flags.
  const bool update_x = words.PreservePtrX() != 0 ? words.UpdatePtrX() != 0 : transfer.run_time_updates[0];
  const bool update_y = words.PreservePtrY() != 0 ? words.UpdatePtrY() != 0 : transfer.run_time_updates[1];
  const bool update_frame =
      words.PreservePtrFrame() != 0 ? words.UpdatePtrFrame() != 0 : transfer.run_time_updates[2];
  // Reached only when the pixels have moved without a refusal, so the pointers do not advance for
  // a transfer that waits or fails. A write of 16 columns from x = 32 at scale 1 passes on 48; a
  // commit without rows passes on its own x.
  if (update_x || update_y || update_frame) {
    line_buffer_port_->UpdatePointers(words.LbpId(), words.LbId(), words.RdptrId(), !read, update_x, update_y,
                                      update_frame, read || rows <= 0 ? transfer.x : transfer.x + scale_x * columns,
                                      transfer.y);
  }
  return true;
}

// Returns true when there is nothing more to run: the core has halted or the program was found
// invalid. The order after the instruction matters: votes land, then countdowns run, then waiting
// transfers are tried.
bool StencilCore::Step() {
  if (halted_) return true;
  if (pc_ < 0 || static_cast<size_t>(pc_) >= instructions_.size()) {
    std::ostringstream message;
    message << "Program counter " << pc_ << " is outside the program of " << instructions_.size() << " instructions";
    ReportInvalidProgram(message.str());
    return true;
  }
  // Marks that current_index_ names the instruction under way. ExecuteInstruction uses the plans,
  // which are stored by that index, only while this is set.
  stepping_ = true;
  const bool halted = Processor::Step();
  stepping_ = false;
  ++steps_;
  delayed_vote_->Tick();
  // Runs before the waiting transfers are tried, so a transfer that completes below does not lose
  // a step of its latency at once.
  for (auto it = pending_io_.begin(); it != pending_io_.end();) {
    if (--it->second > 0) {
      interlock_->Write(static_cast<uint32_t>(it->first), 0, 0, it->second, "StencilCore::Step");
      ++it;
      continue;
    }
    interlock_->Write(static_cast<uint32_t>(it->first), 0, 0, 0, "StencilCore::Step");
    it = pending_io_.erase(it);
  }
  // Transfers waiting for their rows move once the port has them, each queue in the order its
  // transfers started. The lists are kept from step to step, so that a step that waits allocates
  // nothing.
  if (!waiting_transfers_.empty() && line_buffer_port_ != nullptr) {
    std::vector<std::pair<uint64_t, int64_t>>& by_start = waiting_by_start_;
    by_start.clear();
    for (const auto& waiting : waiting_transfers_) by_start.emplace_back(waiting.second.order, waiting.first);
    // Pairs compare by their first member, the start number, so this restores the order of the
    // starts from a map that is arranged by interlock.
    std::sort(by_start.begin(), by_start.end());
    std::vector<std::tuple<int32_t, int32_t, bool, int32_t>>& blocked = blocked_queues_;
    blocked.clear();
    for (const auto& [order, interlock_index] : by_start) {
      const SheetTransfer transfer = waiting_transfers_.at(interlock_index);
      const auto key = QueueKey(transfer);
      const bool queue_blocked = std::find(blocked.begin(), blocked.end(), key) != blocked.end();
      // The first transfer of a queue that cannot move blocks the later ones of that queue for
      // this step, even if their rows are ready. Transfers of other queues still get their turn.
      if (queue_blocked || !TransferSheet(interlock_index, transfer)) {
        if (!queue_blocked) blocked.push_back(key);
        continue;
      }
      if (invalid_program()) return true;
      // Removing the entry here does not disturb the loop, which walks the sorted list and not the
      // map.
      waiting_transfers_.erase(interlock_index);
      CompleteIo(interlock_index);
    }
  }
  return halted || halted_;
}

namespace {

// Inputs and outputs of a block_start or block_end from this index on are its imports and exports.
constexpr size_t kBlockImportIndex = 2;

// A block with no inputs past the fixed ones gives an empty list, and CarryBlockValues then has
// nothing to do.
std::vector<Operand*> Imports(const Instruction* block) {
  const std::vector<Operand*>& inputs = block->Inputs();
  if (inputs.size() <= kBlockImportIndex) return {};
  return std::vector<Operand*>(inputs.begin() + kBlockImportIndex, inputs.end());
}

std::vector<Operand*> Exports(const Instruction* block) {
  const std::vector<Operand*>& outputs = block->Outputs();
  if (outputs.size() <= kBlockImportIndex) return {};
  return std::vector<Operand*>(outputs.begin() + kBlockImportIndex, outputs.end());
}

bool IsBlockPairInstruction(const Instruction* instruction) {
  return instruction->Opcode() == OPCODE_block_start || instruction->Opcode() == OPCODE_block_end;
}

// The partner of a block instruction that `holder` (the partner itself, or the word whose slot it
// is) holds: the slot of `opcode` that names `handle` as output 0 (a start) or input 0 (an end).
Instruction* PartnerIn(Instruction* holder, int opcode, const Operand* handle) {
  if (holder == nullptr) return nullptr;
  // Operands are compared by address: the pair belongs together because both instructions refer to
  // the same handle object.
  const auto names_handle = [&](const Instruction* candidate) {
    if (candidate->Opcode() != opcode) return false;
    const std::vector<Operand*>& operands =
        opcode == OPCODE_block_start ? candidate->Outputs() : candidate->Inputs();
    return !operands.empty() && operands.front() == handle;
  };
  if (names_handle(holder)) return holder;
  for (Instruction* slot : holder->Slots()) {
    if (names_handle(slot)) return slot;
  }
  return nullptr;
}

}  // namespace

// Returns the memory whose writes must be held while the instruction runs, or null if none.
// Without holding, a shift of register 3 into itself would let a lane read a neighbour that was
// already overwritten, and the value would smear across the array.
BoundedMemory* StencilCore::InPlaceNeighbourRead(Instruction* instruction) {
  // Runs for every instruction executed: the slots are looked at in place, not copied.
  const auto in_place = [this](const Instruction* slot) -> BoundedMemory* {
    const int opcode = slot->Opcode();
    if (opcode != OPCODE_rdnx && opcode != OPCODE_rdny && opcode != OPCODE_rdnxyi && opcode != OPCODE_shift) {
      return nullptr;
    }
    // An instruction executed once for all lanes has no lane order, so there is nothing to
    // protect.
    if (slot->Inputs().empty() || slot->IsScalar()) return nullptr;
    const Operand* source = slot->Input(0);
    if (!source->IsRegister()) return nullptr;
    for (const Operand* output : slot->Outputs()) {
      if (output->IsRegister() && output->RegisterType() == source->RegisterType() &&
          output->Index() == source->Index()) {
        // Registers() would give the sheet register file here, so sheets are sorted out
        // separately: the memory held has to be the one the writes go to.
        if (source->RegisterType() != OPERAND_REGISTER_Sheet) return &Registers(source->RegisterType());
        return config_.sheets_in_data_memory ? data_.get() : sheet_.get();
      }
    }
    return nullptr;
  };
  const std::vector<Instruction*>& slots = instruction->Slots();
  if (slots.empty()) return in_place(instruction);
  for (const Instruction* slot : slots) {
    if (BoundedMemory* memory = in_place(slot)) return memory;
  }
  return nullptr;
}

// Plans hold instruction pointers and resolved operands. PlanOf recognises a plan by its
// instruction's address alone, and a new instruction may be allocated at the address of an old
// one, so whatever changes the program has to drop them first.
void StencilCore::ForgetPlans() { plans_.clear(); }

void StencilCore::Start(Program* program) {
  ForgetPlans();
  Processor::Start(program);
}

void StencilCore::SetProgram(Program* program) {
  ForgetPlans();
  Processor::SetProgram(program);
}

void StencilCore::SetInstruction(int64_t index, Instruction* instruction) {
  ForgetPlans();
  Processor::SetInstruction(index, instruction);
}

// Decides how many times an instruction runs: once for all lanes, once per lane of the array, or
// also over the halo when the configuration allows it and the outputs accept it.
StencilCore::LaneMode StencilCore::LaneModeOf(Instruction* instruction) const {
  // OutputsAllowShiftOutput first: it answers from the trait word for most instructions, IsScalar
  // looks at the operands.
  if (config_.execute_in_halo && instruction->OutputsAllowShiftOutput() && !instruction->IsScalar()) {
    return LaneMode::kArrayAndHalo;
  }
  return instruction->IsScalar() ? LaneMode::kOnce : LaneMode::kArray;
}

namespace {

// The operands of `instruction`, executed once for all lanes, resolved when it is a plain arithmetic
// instruction (the packed pairs and the wide family execute otherwise) whose operands all lanes
// share; else null.
std::unique_ptr<execution::ArithmeticLanes> ResolveOnce(Instruction* instruction, Processor* processor) {
  auto* arithmetic = dynamic_cast<ArithmeticInstruction*>(instruction);
  if (arithmetic == nullptr || dynamic_cast<VectorArithmeticInstruction*>(instruction) != nullptr ||
      dynamic_cast<WideArithmeticInstruction*>(instruction) != nullptr) {
    return nullptr;
  }
  auto lanes = std::make_unique<execution::ArithmeticLanes>();
  // Resolved for a single lane, which is enough only if no operand differs between lanes. On null,
  // ExecutePart uses the general path with the all-lanes context.
  if (!lanes->Resolve(arithmetic, processor, 1, 1) || !lanes->SharedByLanes()) return nullptr;
  return lanes;
}

}  // namespace

// The members of `instruction` executed once, resolved: the instruction itself, or both members
// of a bundle (BundledInstruction::Execute executes them in turn); empty when one does not resolve.
StencilCore::OncePart StencilCore::ResolveOncePart(Instruction* instruction) {
  std::vector<Instruction*> members;
  if (auto* bundle = dynamic_cast<BundledInstruction*>(instruction)) {
    members = {bundle->inst_a(), bundle->inst_b()};
  } else {
    members = {instruction};
  }
  StencilCore::OncePart part;
  for (Instruction* member : members) {
    std::unique_ptr<execution::ArithmeticLanes> lanes = ResolveOnce(member, this);
    // All or nothing: if one member of a bundle cannot be resolved, the whole bundle takes the
    // general path, so its members are not split between the two ways.
    if (lanes == nullptr) return {};
    part.emplace_back(member, std::move(lanes));
  }
  return part;
}

// Returns the plan stored for the current program index and builds it on first use. The reference
// stays valid until plans_ is resized or cleared. current_index_ must not be negative, which
// ExecuteInstruction tests beforehand.
const StencilCore::InstructionPlan& StencilCore::PlanOf(Instruction* instruction) {
  const size_t index = static_cast<size_t>(current_index_);
  // Sized for the whole program at once, so that later instructions do not move the plans again.
  if (plans_.size() <= index) plans_.resize(instructions_.size() > index ? instructions_.size() : index + 1);
  InstructionPlan& plan = plans_[index];
  if (plan.instruction == instruction) return plan;
  plan = InstructionPlan{};
  plan.instruction = instruction;
  plan.held = InPlaceNeighbourRead(instruction);
  // Compares the exact type, so a class derived from the word is treated as a single part and
  // executes itself.
  plan.word = typeid(*instruction) == typeid(VeryLargeInstructionWord);
  if (plan.word) {
    for (Instruction* slot : instruction->Slots()) plan.parts.emplace_back(slot, LaneModeOf(slot));
  } else {
    plan.parts.emplace_back(instruction, LaneModeOf(instruction));
  }
  // once, loops and effectless get one entry for each part, empty ones included, because
  // ExecutePlannedPart uses the same position in all of them. When writes are held nothing is
  // resolved, and the parts take the general path.
  for (const auto& part : plan.parts) {
    plan.once.push_back(part.second == LaneMode::kOnce && plan.held == nullptr ? ResolveOncePart(part.first)
                                                                               : OncePart{});
    plan.loops.push_back(part.second != LaneMode::kOnce && plan.held == nullptr
                             ? ResolveLaneLoop(part.first, part.second)
                             : LaneLoop{});
    // Resolved operands are readable elements, and a nop's formula never refuses the program: with
    // no data output but those that ignore writes (the null register) it has no effect at all.
    const bool resolved =
        part.second == LaneMode::kOnce ? plan.once.back().size() == 1 : plan.loops.back().arithmetic != nullptr;
    const auto [columns, rows] =
        part.second == LaneMode::kOnce ? std::pair<int32_t, int32_t>{1, 1} : LanesOf(part.second);
    // The two numbers are captured by copy under their own names, since C++17 does not let a
    // lambda capture structured bindings directly.
    const auto ignores_writes = [&, columns = columns, rows = rows](Operand* output) {
      LaneTarget target;
      return !output->IsDataOperand() ||
             (output->ResolveTarget(this, columns, rows, &target) && target.base == nullptr && target.held == nullptr);
    };
    const std::vector<Operand*>& outputs = part.first->Outputs();
    plan.effectless.push_back(resolved && part.first->Opcode() == OPCODE_nop &&
                                      std::all_of(outputs.begin(), outputs.end(), ignores_writes)
                                  ? 1
                                  : 0);
  }
  // Collected here so that ExecutePlanned need not search the slots on each execution.
  if (IsBlockPairInstruction(instruction)) {
    plan.blocks.push_back(instruction);
  } else {
    for (Instruction* slot : instruction->Slots()) {
      if (IsBlockPairInstruction(slot)) plan.blocks.push_back(slot);
    }
  }
  return plan;
}

std::pair<int32_t, int32_t> StencilCore::LanesOf(LaneMode mode) const {
  if (mode == LaneMode::kArrayAndHalo) return {config_.width + config_.halo_width, config_.height + config_.halo_height};
  return {width_, height_};
}

// Gives an empty loop when the operands cannot be resolved; Run then returns false and ExecutePart
// falls back to ExecuteLanes. The bundle and wide forms are tested before plain arithmetic, so
// that neither is run by the plain formula.
StencilCore::LaneLoop StencilCore::ResolveLaneLoop(Instruction* instruction, LaneMode mode) {
  const auto [columns, rows] = LanesOf(mode);
  LaneLoop loop;
  if (auto* bundle = dynamic_cast<BundledInstruction*>(instruction)) {
    // One value per lane. Run receives no buffer of its own, so the storage handed to Resolve has
    // to stay where it is: moving the LaneLoop into the plan keeps it, resizing the vector would
    // not.
    loop.scratch.assign(static_cast<size_t>(columns) * static_cast<size_t>(rows), 0);
    loop.bundle = std::make_unique<BundleLanes>();
    if (!loop.bundle->Resolve(bundle, this, columns, rows, loop.scratch.data(), loop.scratch.size())) return {};
    return loop;
  }
  if (auto* wide = dynamic_cast<WideArithmeticInstruction*>(instruction)) {
    if (dynamic_cast<WideVectorArithmeticInstruction*>(instruction) != nullptr) return {};
    loop.wide = std::make_unique<execution::WideLanes>();
    if (!loop.wide->Resolve(wide, this, columns, rows)) return {};
    return loop;
  }
  auto* arithmetic = dynamic_cast<ArithmeticInstruction*>(instruction);
  if (arithmetic == nullptr || dynamic_cast<VectorArithmeticInstruction*>(instruction) != nullptr) return {};
  loop.arithmetic = std::make_unique<execution::ArithmeticLanes>();
  if (!loop.arithmetic->Resolve(arithmetic, this, columns, rows)) return {};
  return loop;
}

// At most one of the three forms is set. False means that nothing was executed and the caller has
// to do the work itself.
bool StencilCore::LaneLoop::Run(int32_t columns, int32_t rows) const {
  if (arithmetic != nullptr) {
    arithmetic->Run(columns, rows);
  } else if (wide != nullptr) {
    wide->Run(columns, rows);
  } else if (bundle != nullptr) {
    bundle->Run(columns, rows);
  } else {
    return false;
  }
  return true;
}

// Runs one part from its resolved form if there is one, else in the general way. The raised depth
// tells a nested ExecuteInstruction that it is inside a larger one, so it does not plan, hold
// writes or carry block values itself.
void StencilCore::ExecutePart(Instruction* instruction, LaneMode mode, const OncePart& once, const LaneLoop& loop) {
  // As ExecuteInstruction below a word.
  ++execute_depth_;
  switch (mode) {
    case LaneMode::kOnce:
      if (once.empty()) {
        if (!stalled_ && !invalid_program_) ++lane_operations_;
        ExecuteInLane(ExecutionContext{this, ExecutionContext::kAllLanes, ExecutionContext::kAllLanes}, instruction);
        break;
      }
      if (!stalled_ && !invalid_program_) ++lane_operations_;
      // ExecuteInLane of each member with no observer.
      for (const auto& member : once) {
        // The first member of a bundle may stall or be refused; the second must not run after
        // that.
        if (stalled_ || invalid_program_) break;
        current_instruction_ = member.first;
        member.second->Once();
      }
      break;
    case LaneMode::kArray:
    case LaneMode::kArrayAndHalo: {
      // ExecuteLanes with no observer: the lane loop resolved when the plan was made.
      const auto [columns, rows] = LanesOf(mode);
      // Leaves through break and not return, so that the depth raised above is lowered again.
      if (stalled_ || invalid_program_) break;
      lane_operations_ += static_cast<uint64_t>(columns) * static_cast<uint64_t>(rows);
      current_instruction_ = instruction;
      if (!loop.Run(columns, rows)) ExecuteLanes(instruction, columns, rows);
      break;
    }
  }
  --execute_depth_;
}

void StencilCore::ExecutePlannedPart(const InstructionPlan& plan, size_t i) {
  const auto [instruction, mode] = plan.parts[i];
  if (plan.effectless[i] == 0) {
    ExecutePart(instruction, mode, plan.once[i], plan.loops[i]);
    return;
  }
  // What ExecutePart leaves after such a part: the count of its lane operations and the
  // instruction under way.
  if (stalled_ || invalid_program_) return;
  if (mode == LaneMode::kOnce) {
    ++lane_operations_;
  } else {
    const auto [columns, rows] = LanesOf(mode);
    lane_operations_ += static_cast<uint64_t>(columns) * static_cast<uint64_t>(rows);
  }
  current_instruction_ = instruction;
}

// Holds writes across the whole word, so later slots also read that memory as it was before the
// word. Lowering the depth and applying the writes happen on each way through.
void StencilCore::ExecutePlanned(const InstructionPlan& plan) {
  if (plan.held != nullptr) plan.held->HoldWrites();
  ++execute_depth_;
  if (!plan.word) {
    ExecutePlannedPart(plan, 0);
  } else if (!stalled_ && !invalid_program_) {
    // The word once for all lanes (ExecuteInLane): its slots in order.
    current_instruction_ = plan.instruction;
    for (size_t i = 0; i < plan.parts.size(); ++i) ExecutePlannedPart(plan, i);
  }
  --execute_depth_;
  // Applied even after a stall or an invalid program; otherwise the memory would go on queueing
  // the writes of later instructions.
  if (plan.held != nullptr) plan.held->ApplyHeldWrites();
  if (stalled_ || invalid_program_) return;
  for (Instruction* block : plan.blocks) CarryBlockValues(block);
}

// Uses a plan only for an outermost instruction run by Step without an observer. A nested call, a
// call from outside Step or an attached observer takes the path below, which does the same holding
// and carrying around the general execution.
void StencilCore::ExecuteInstruction(Instruction* instruction) {
  if (execute_depth_ == 0 && stepping_ && observer_ == nullptr && current_index_ >= 0) {
    ExecutePlanned(PlanOf(instruction));
    return;
  }
  // A neighbour read into the register it reads (a shift in place) moves every lane at once: the
  // lanes executed first must not change what the later ones read.
  BoundedMemory* held = nullptr;
  // Only the outermost call looks for an in-place read. The slots of a word run deeper, and
  // holding for each of them would apply the writes before the word has ended.
  if (execute_depth_ == 0) held = InPlaceNeighbourRead(instruction);
  if (held != nullptr) held->HoldWrites();
  ++execute_depth_;
  if (LaneModeOf(instruction) == LaneMode::kArrayAndHalo) {
    ExecuteLanes(instruction, config_.width + config_.halo_width, config_.height + config_.halo_height);
  } else {
    Processor::ExecuteInstruction(instruction);
  }
  --execute_depth_;
  if (held != nullptr) held->ApplyHeldWrites();
  // Slots are carried once their whole word has executed: the copies read what the word wrote.
  if (execute_depth_ != 0 || stalled_ || invalid_program_) return;
  if (IsBlockPairInstruction(instruction)) {
    CarryBlockValues(instruction);
    return;
  }
  for (Instruction* slot : instruction->Slots()) {
    if (IsBlockPairInstruction(slot)) CarryBlockValues(slot);
  }
}

// Copies values across the borders of a block once its start or end has executed. A start passes
// its imports into the block, or straight to the exports of the end when the block is jumped over.
// An end passes its imports both back to the start and out of the block.
void StencilCore::CarryBlockValues(Instruction* block) {
  const std::vector<Operand*> imports = Imports(block);
  if (imports.empty() || block->Outputs().empty() || block->Inputs().empty()) return;
  if (block->Opcode() == OPCODE_block_start) {
    const Operand* handle = block->Output(0);
    // The end is found through the first consumer of the start's handle, which is either the end
    // itself or the word that contains it.
    Instruction* holder = handle->consumers().empty() ? nullptr : handle->consumers().front();
    Instruction* end = PartnerIn(holder, OPCODE_block_end, handle);
    // The word that holds the block end is `holder`, at its position in the program.
    const bool skipped = end != nullptr && pc_ > holder->position();
    CarryValues(imports, skipped ? Exports(end) : Exports(block));
    return;
  }
  // Here the partner is found the other way round, from the instruction that produces the handle.
  // Without a start there is no place for the values of a further round, so the program is
  // refused.
  const Operand* handle = block->Input(0);
  Instruction* start = PartnerIn(handle->producer(), OPCODE_block_start, handle);
  if (start == nullptr) {
    ReportInvalidProgram("No block_start makes the handle of " + block->ToString());
    return;
  }
  // Both destinations are filled whichever way the program goes on. Imports a and b give the
  // sources a, b, a, b for the targets start 0, start 1, export 0, export 1. The pairing is by
  // position, so the start needs as many imports as the end for the exports to line up.
  std::vector<Operand*> targets = Imports(start);
  std::vector<Operand*> sources = imports;
  const std::vector<Operand*> exports = Exports(block);
  targets.insert(targets.end(), exports.begin(), exports.end());
  sources.insert(sources.end(), imports.begin(), imports.end());
  CarryValues(sources, targets);
}

// Works in two passes, all reads before the first write, because a target may be the source of
// another pair: carrying a to b and b to a swaps them, whereas copying one by one would lose a
// value.
void StencilCore::CarryValues(const std::vector<Operand*>& sources, const std::vector<Operand*>& targets) {
  // A vector value moves at every lane of the array, and of the halo when the source has one.
  struct Copy {
    Operand* target;
    int32_t columns;
    int32_t rows;
    std::vector<int64_t> values;  // column by column; one value for a scalar target
  };
  const ExecutionContext all_lanes{this, ExecutionContext::kAllLanes, ExecutionContext::kAllLanes};
  std::vector<Copy> copies;
  for (size_t k = 0; k < sources.size() && k < targets.size(); ++k) {
    Operand* source = sources[k];
    Operand* target = targets[k];
    // The copy is skipped where it would change nothing, where the target is not a register, and
    // where the source has no data to read.
    if (target == source || !target->IsRegister() || !source->IsData()) continue;
    if (target->IsScalar()) {
      // A scalar target fed by a vector source takes the value of lane (0, 0).
      const ExecutionContext at = source->IsScalar() ? all_lanes : ExecutionContext{this, 0, 0};
      copies.push_back(Copy{target, 0, 0, {source->Read(at)}});
      continue;
    }
    // A scalar source has no lanes to go by, so the target's class decides whether the halo is
    // filled; otherwise the source's class decides.
    const bool halo = source->IsScalar() ? target->IsShiftClass() : source->IsShiftClass();
    Copy copy{target, width_ + (halo ? halo_width_ : 0), height_ + (halo ? halo_height_ : 0), {}};
    for (int32_t x = 0; x < copy.columns; ++x) {
      for (int32_t y = 0; y < copy.rows; ++y) {
        copy.values.push_back(source->IsScalar() ? source->Read(all_lanes) : source->Read(ExecutionContext{this, x, y}));
      }
    }
    copies.push_back(std::move(copy));
  }
  for (const Copy& copy : copies) {
    if (copy.target->IsScalar()) {
      copy.target->Write(all_lanes, copy.values.front());
      continue;
    }
    size_t i = 0;
    // Must walk the lanes in the same order as the loop that filled the values, column by column,
    // since they are matched by position only.
    for (int32_t x = 0; x < copy.columns; ++x) {
      for (int32_t y = 0; y < copy.rows; ++y) copy.target->Write(ExecutionContext{this, x, y}, copy.values[i++]);
    }
  }
}

// True means that the program halted within the limit, stayed valid and failed no assertion. A
// halt in the last allowed step still counts. Running out of steps marks the program invalid, so
// it can be told from a normal halt afterwards.
bool StencilCore::RunFor(Program* program, int64_t max_steps) {
  Start(program);
  steps_ = 0;
  for (int64_t step = 0; step < max_steps; ++step) {
    if (Step()) return !invalid_program() && !assertion_failed();
  }
  ReportInvalidProgram("The program did not halt within " + std::to_string(max_steps) + " steps");
  return false;
}

}  // namespace platform
