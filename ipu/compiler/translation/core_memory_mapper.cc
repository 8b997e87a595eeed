/*
 * Gives each buffer record of a program its size and base address in the processor's memories.
 * Translate sizes the records with ComputeRequiredSlots, adds the sizes up by type, and turns each
 * total into a start address by taking it off the top of the sheet, scalar or vector area.
 * ReserveSheetsForSpill then settles the border between sheets and vector buffers before addresses
 * are handed out. With refusal_ set, an unreadable table or a lack of lane memory is reported
 * through it and ends the pass early. UnplacedLocalBuffer and scalar_slot_count read the results,
 * so they follow Translate.
 */
#include "ipu/compiler/translation/core_memory_mapper.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "base/logging.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/pipeline_utils.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/representation/program_properties.h"
#include "ipu/compiler/representation/program_properties_helper.h"
#include "ipu/compiler/translation/translator.h"

namespace translation {

namespace {

// The record's preload flag and plane bound under the names the checks print.
struct SlotRequest {
  bool is_preload_buffer_;
  int64_t max_z_;
};

int32_t CeilDivide(int64_t a, int64_t b) { return static_cast<int32_t>((a + b - 1) / b); }

// A "__reserve_*" property's value, 0 when absent; a negative value is refused.
int32_t ReservedEntries(const Program& program, const char* name) {
  if (!program.properties().HasIntegerProperty(name)) return 0;
  const int32_t reserved = program.properties().GetIntegerProperty(name);
  CHECK(reserved >= 0) << ".property " << name << " cannot have negative values = " << reserved << ".";
  return reserved;
}

}  // namespace

CoreMemoryMapper::CoreMemoryMapper(Program* program, const StencilProcessorDescription& description,
                                   const TranslatorOptions& options)
    : BaseTranslation(program), description_(description), options_(options) {}

CoreMemoryMapper::~CoreMemoryMapper() = default;

int32_t CoreMemoryMapper::ComputeRequiredSlots(const InputOutputBuffer& record) const {
  int64_t c = record.scale_x_ * record.GetNumPlanes() * record.scale_y_;
  const int32_t type = record.type_;
  if (type == IO_LUT || type == IO_CONSTANTS || type == IO_BLOCK_CONSTANTS) {
    // In a pipeline stage the writer of the buffer decides its planes.
    const PipelineBuffer* pipeline_buffer =
        program_->pipeline() != nullptr ? program_->pipeline()->FindBufferByName(record.name_) : nullptr;
    if (pipeline_buffer != nullptr && !pipeline_buffer->writers().empty()) {
      c = mapping::GetBufferPlaneRange(pipeline_buffer, options_.emulate_32bit_).GetLength();
    }
  }
  // Translate indexes type_entries_ by type after this call, so stopping on a type outside the
  // enum also keeps that index in range.
  if (type > IO_GROUP_LOCAL || type < IO_INPUT) LOG(FATAL) << "Unreachable code ";
  const SlotRequest buffer{record.preload_, record.max_z_};
  const int64_t lanes_per_sram_bank = description_.lanes_per_sram_bank_;
  switch (type) {
    case IO_LUT: {
      CHECK(buffer.is_preload_buffer_);
      // A partitioned table spreads its entries over 2^s partitions.
      const int32_t s = record.partition_parameters_.partition_bits_;
      // Rounds up twice: 1000 entries with s = 2 are 250 per partition, and with 16 lanes per bank
      // those take 16 slots, since 15 would hold 240.
      c = CeilDivide(c, int64_t{1} << s);
      return CeilDivide(c, lanes_per_sram_bank);
    }
    case IO_LOCAL:
      // A buffer of exactly the threshold still fits; a larger one gets 0, which
      // UnplacedLocalBuffer later looks for.
      return c > options_.local_buffer_threshold_ ? 0 : static_cast<int32_t>(c);
    case IO_GROUP_LOCAL:
      CHECK(buffer.is_preload_buffer_);
      CHECK(buffer.max_z_ > 0);
      return CeilDivide(buffer.max_z_, lanes_per_sram_bank);
    default:
      return buffer.is_preload_buffer_ ? static_cast<int32_t>(c) : 0;
  }
}

// Does not stop the caller, which has to return by itself once a refusal is recorded. Without a
// refusal_ string to write to, the reason is fatal.
bool CoreMemoryMapper::Refuse(const std::string& reason) {
  if (refusal_ == nullptr) LOG(FATAL) << reason;
  *refusal_ = reason;
  refused_ = true;
  return true;
}

std::string CoreMemoryMapper::UnreadableTable() const {
  for (const InputOutputBuffer& buffer : program_->io_buffers()) {
    if (buffer.type_ != IO_LUT || buffer.preload_) continue;
    // A lookup reads lane memory, which the job fills from the table's data before the program
    // runs; a table streamed through a line buffer (a DRAM input of the graph) never gets there.
    return "the lookup table " + buffer.name_ + " of program " + program_->name() +
           " is not preloaded into the processor's memory (a table that is a DRAM input of the graph is "
           "streamed, and lookups read only tables given as the job's parameters)";
  }
  return "";
}

void CoreMemoryMapper::Translate() {
  type_entries_.fill(0);
  refused_ = false;
  const std::string unreadable = UnreadableTable();
  // Without a refusal_ string the table is passed on, and the preload check in
  // ComputeRequiredSlots stops on it.
  if (!unreadable.empty() && refusal_ != nullptr) {
    Refuse(unreadable);
    return;
  }
  const size_t num_buffers = program_->io_buffers().size();
  for (size_t i = 0; i < num_buffers; ++i) {
    InputOutputBuffer& buffer = program_->GetIOBuffer(static_cast<int64_t>(i));
    buffer.core_memory_size_ = ComputeRequiredSlots(buffer);
    VLOG(2) << "Buffer " << buffer.name_ << " requires " << buffer.core_memory_size_ << ": " << buffer.ToString();
    type_entries_[static_cast<size_t>(buffer.type_)] += static_cast<int32_t>(buffer.core_memory_size_);
  }

  sheet_entries_ = sheet_entry_top_ =
      static_cast<int32_t>(GetAvailableSheetEntries(description_, *program_, options_));
  vector_entry_top_ = description_.private_memory_entries_;
  scalar_entry_top_ = description_.scalar_memory_entries_ + description_.const_memory_entries_;

  vector_entry_top_ -= ReservedEntries(*program_, representation::kReserveSpillEntries);
  sheet_entry_top_ -= ReservedEntries(*program_, representation::kReserveSheetEntries);
  scalar_entry_top_ -= ReservedEntries(*program_, representation::kReserveScalarEntries);

  for (int t = 0; t < kNumInputOutputBufferTypes; ++t) {
    const int32_t entries_used = type_entries_[static_cast<size_t>(t)];
    int32_t top = 0;
    if (t == IO_INPUT) {
      CHECK(sheet_entry_top_ >= entries_used);
      top = sheet_entry_top_ -= entries_used;
    } else if (t == IO_CONSTANTS) {
      CHECK(scalar_entry_top_ >= entries_used);
      top = scalar_entry_top_ -= entries_used;
    } else {
      // The vector top may drop below the end of the sheet area here, which ReserveSheetsForSpill
      // resolves or refuses. From a top of 128, a type using 10 entries starts at 118 and a
      // following one using 4 starts at 114.
      top = vector_entry_top_ -= entries_used;
    }
    type_entries_[static_cast<size_t>(t)] = top;
    if (IsDebugOutputOn()) printf("Type %d: %d\n", t, top);
  }

  // Has to run before addresses are handed out, since it can move the input block down.
  ReserveSheetsForSpill(type_entries_);
  if (refused_) return;

  for (size_t i = 0; i < num_buffers; ++i) {
    InputOutputBuffer& buffer = program_->GetIOBuffer(static_cast<int64_t>(i));
    // Taken by reference so that each record starts where the previous one of its type ended; a
    // record of size 0 takes no room and shares its address with the next.
    int32_t& next = type_entries_[static_cast<size_t>(buffer.type_)];
    buffer.base_address_ = next;
    next += static_cast<int32_t>(buffer.core_memory_size_);
    if (IsDebugOutputOn()) printf("Allocated %s @ %" PRId64, buffer.name_.c_str(), buffer.base_address_);
  }
}

std::string CoreMemoryMapper::UnplacedLocalBuffer() const {
  const Pipeline* pipeline = program_->pipeline();
  if (pipeline == nullptr) return "";
  for (const InputOutputBuffer& buffer : program_->io_buffers()) {
    if (buffer.type_ != IO_LOCAL || buffer.core_memory_size_ != 0) continue;
    // Worked out again because the stored size of 0 no longer tells how much was needed.
    const int64_t entries = buffer.scale_x_ * buffer.GetNumPlanes() * buffer.scale_y_;
    if (entries <= 0 || pipeline->FindBufferByName(buffer.name_) != nullptr) continue;
    return "the local buffer " + buffer.name_ + " of program " + program_->name() + " needs " +
           std::to_string(entries) + " entries, more than local_buffer_threshold (" +
           std::to_string(options_.local_buffer_threshold_) + ") lets lane memory hold, and has no line buffer";
  }
  return "";
}

// Constants and reserved entries come off the top of the joined scalar and constant memory, and
// cut into the scalar part once they outgrow the constant part. With 32 scalar and 64 constant
// entries, 70 taken leave 26 slots, while 10 taken leave all 32.
int32_t CoreMemoryMapper::scalar_slot_count() const {
  return std::min(static_cast<int32_t>(description_.scalar_memory_entries_), scalar_entry_top_);
}

void CoreMemoryMapper::ReserveSheetsForSpill(std::array<int32_t, kNumInputOutputBufferTypes>& type_entries) {
  // The free room between the sheets and the vector buffers, negative when they overlap.
  const int32_t gap = vector_entry_top_ - sheet_entries_;
  int32_t c = 0;
  if (gap <= 15) {
    const int32_t total_free_slots = sheet_entry_top_ + gap;
    if (total_free_slots < 0) {
      if (refusal_ == nullptr) CHECK(total_free_slots >= 0) << "More vector memory was reserved than available.";
      Refuse("program " + program_->name() + " needs " + std::to_string(-total_free_slots) +
             " more entries of lane memory than the processor has (its vector buffers and reserved entries "
             "take " + std::to_string(description_.private_memory_entries_ - vector_entry_top_) + " of " +
             std::to_string(description_.private_memory_entries_) + ", its sheet area " +
             std::to_string(sheet_entries_) + ")");
      return;
    }
    // Shrinks the sheet area until the gap is half the free entries, at most 16. With gap 4 and
    // sheet_entry_top_ 20, the 24 free entries give 12 - 4 = 8 taken; with gap -3 and top 10, the
    // 7 free ones give 3 + 3 = 6, which also removes the overlap.
    c = std::max(std::min(total_free_slots / 2, 16) - gap, 0);
  }
  sheet_entries_ -= c;
  sheet_entry_top_ -= c;
  ProgramProperties& properties = program_->properties();
  const int32_t reserved = properties.HasIntegerProperty(representation::kReserveSheetAsSpill)
                               ? properties.GetIntegerProperty(representation::kReserveSheetAsSpill)
                               : 0;
  // Adds to a count the program may already carry instead of replacing it; the property is written
  // even when c is 0.
  program_->SetIntegerProperty(representation::kReserveSheetAsSpill, reserved + c);
  // Translate passes its type_entries_ array, so this shift moves the addresses the input buffers
  // are about to get.
  type_entries[IO_INPUT] -= c;
}

}  // namespace translation
