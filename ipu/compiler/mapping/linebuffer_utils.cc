/*
 * Turns a mapped pipeline buffer and a slice number into the LinebufferConfig for that slice's
 * line buffer. The base addresses come from the slice's storage node, the shape from the buffer's
 * image region, component range, padding and preferred mapping. The configuration is assembled
 * unchecked and then tested, negative row counts before the pool's limits, and the first failure
 * becomes a line of text. The fatal builder and the one that returns false share this path and
 * differ in what they do with that text.
 */
#include "ipu/compiler/mapping/linebuffer_utils.h"

#include <sstream>
#include <string>

#include "base/logging.h"
#include "ipu/compiler/representation/ipu_components.h"
#include "ipu/compiler/representation/pipeline.h"

namespace {

// Rounds up for a >= 0 and b > 0: 17 and 4 give 20 / 4 = 5. The sum a + b - 1 must fit in 32 bits.
int32_t CeilDiv(int32_t a, int32_t b) { return (a + b - 1) / b; }

// The configuration as the limits name its fields.
struct ValidatedConfig {
  int32_t fb_base_address;
  int32_t sb_base_address;
  int32_t fb_rows;
  int32_t sb_rows;
  int32_t fb_offset;
  int32_t sb_cols;
  int32_t num_reuse_rows;
  LinebufferImageOffset image_offset;
  int32_t stored_image_height;
  int32_t stored_image_width;
};

// What stops a line-buffer configuration against the pool's limits, in the words of the check that
// fails ("Check failed: <condition> [(<value> vs. <limit>)] <configuration>"); "" when none does.
std::string LinebufferConfigProblem(const LinebufferConfig& linebuffer_config) {
  // The limits are exclusive: a value equal to its limit fails, so 4096 buffer rows are already
  // too many.
  constexpr int32_t max_buffer_rows = 4096;
  constexpr int32_t max_total_rows = 32768;
  constexpr int32_t max_total_columns = 32768;
  // The initializer goes by position and nine of the ten fields are int32_t, so swapping two of
  // them would still compile and check the wrong value.
  const ValidatedConfig config{linebuffer_config.fb_base_addr, linebuffer_config.sb_base_addr,
                               linebuffer_config.fb_rows,      linebuffer_config.sb_rows,
                               linebuffer_config.fb_offset,    linebuffer_config.sb_cols,
                               linebuffer_config.num_reuse_rows, linebuffer_config.image_offset,
                               linebuffer_config.image_height, linebuffer_config.image_width};
  std::ostringstream text;
  // Both helpers append to the shared stream, so only one call per run gives a clean message; the
  // checks below return its result at once.
  auto failed = [&](const char* condition) {
    text << "Check failed: " << condition << " " << linebuffer_config;
    return text.str();
  };
  auto compared = [&](const char* condition, int64_t value, int64_t limit) {
    text << "Check failed: " << condition << " (" << value << " vs. " << limit << ") " << linebuffer_config;
    return text.str();
  };
  constexpr int32_t alignment = common::hardware::kLinebufferAlignment;
  // The condition has 0 on its left, so the message shows 0 and then the remainder: a base of 48
  // reads (0 vs. 16).
  if (config.fb_base_address % alignment != 0) {
    return compared("0 == config.fb_base_address % common::hardware::kLinebufferAlignment", 0,
                    config.fb_base_address % alignment);
  }
  if (config.sb_base_address % alignment != 0) {
    return compared("0 == config.sb_base_address % common::hardware::kLinebufferAlignment", 0,
                    config.sb_base_address % alignment);
  }
  if (!IsAlignedToNocHeight(config.fb_rows)) return failed("IsAlignedToNocHeight(config.fb_rows)");
  if (!IsAlignedToNocHeight(config.sb_rows)) return failed("IsAlignedToNocHeight(config.sb_rows)");
  if (!IsAlignedToNocHeight(config.fb_offset)) return failed("IsAlignedToNocHeight(config.fb_offset)");
  if (!IsAlignedToNocWidth(config.sb_cols)) return failed("IsAlignedToNocWidth(config.sb_cols)");
  if (config.num_reuse_rows < 0) return compared("config.num_reuse_rows >= 0", config.num_reuse_rows, 0);
  if (!IsAlignedToNocWidth(config.image_offset.x)) return failed("IsAlignedToNocWidth(config.image_offset.x)");
  if (!IsAlignedToNocHeight(config.image_offset.y)) return failed("IsAlignedToNocHeight(config.image_offset.y)");
  // Without a sliding buffer its rows and columns must be exactly 0. With one, at least one column
  // is required, while sb_rows may still be 0.
  if (linebuffer_config.sb_enable) {
    if (config.sb_cols <= 0) return compared("config.sb_cols > 0", config.sb_cols, 0);
  } else {
    if (config.sb_rows != 0) return compared("config.sb_rows == 0", config.sb_rows, 0);
    if (config.sb_cols != 0) return compared("config.sb_cols == 0", config.sb_cols, 0);
  }
  // In 64 bits: stored sizes from a file may be anything.
  const int64_t buffer_rows = linebuffer_config.sb_enable ? int64_t{config.sb_rows} + 2 * int64_t{config.fb_rows}
                                                          : int64_t{config.fb_rows};
  // With a sliding buffer the frame-buffer rows count twice: 8 sliding rows and 2044 frame rows
  // make 8 + 4088 = 4096, which fails.
  if (buffer_rows >= max_buffer_rows) return compared("buffer_rows < max_buffer_rows", buffer_rows, max_buffer_rows);
  // The image height comes on top of the buffer rows: with 8 buffer rows a height of 32759 passes
  // and 32760 fails.
  if (buffer_rows + config.stored_image_height >= max_total_rows) {
    return compared("buffer_rows + config.stored_image_height < max_total_rows",
                    buffer_rows + config.stored_image_height, max_total_rows);
  }
  // Widening the first operand makes the whole sum 64-bit, so two large 32-bit values cannot wrap
  // to below the limit.
  if (int64_t{config.stored_image_width} + config.sb_cols >= max_total_columns) {
    return compared("config.stored_image_width + config.sb_cols < max_total_columns",
                    int64_t{config.stored_image_width} + config.sb_cols, max_total_columns);
  }
  return "";
}

// The sizes of the line buffer's own mapping that the configuration takes before any limit
// applies: "" when they can be taken.
std::string MappingSizeProblem(const LinebufferConfig& linebuffer_config) {
  // sb_rows is tested first, so when both counts are negative only that one is reported. Unlike
  // the messages of LinebufferConfigProblem, these end after the numbers, without the
  // configuration.
  std::ostringstream text;
  if (linebuffer_config.sb_rows < 0) {
    text << "Check failed: linebuffer_config.sb_rows >= 0 (" << linebuffer_config.sb_rows << " vs. 0) ";
  } else if (linebuffer_config.fb_rows < 0) {
    text << "Check failed: linebuffer_config.fb_rows >= 0 (" << linebuffer_config.fb_rows << " vs. 0) ";
  }
  return text.str();
}

}  // namespace

// The frame-buffer base is looked up in the storage node of the slice, and the sliding base is
// computed from it: a sliding size at 128 with a frame buffer of 384 gives (128, 512). An unmapped
// buffer stops the process.
std::pair<int32_t, int32_t> GetLinebufferBaseAddresses(const PipelineBuffer* buffer, int32_t slice_id) {
  CHECK(buffer->HasMappedIpuNode());
  // CHECK prints its condition as written, so this lambda sets the wording of the failure text,
  // "slice_id < num_slices()".
  auto num_slices = [buffer] { return buffer->num_slices(); };
  CHECK(slice_id < num_slices());
  const mapping::StorageNode* storage = buffer->GetMappedStorageNode(slice_id);
  // The cast only adapts the pointer type for the lookup; this function itself changes nothing in
  // the buffer.
  PipelineBuffer* key = const_cast<PipelineBuffer*>(buffer);
  const int32_t fb_base = storage->GetLineBufferBaseAddress(key, slice_id);
  const int32_t sb_base =
      buffer->preferred_mapping().mapping.IsSlidingBufferSize() ? fb_base + buffer->GetSliceFrameBufferSize(slice_id) : 0;
  return {fb_base, sb_base};
}

// An unmapped buffer or too large a slice number stops in the address lookup, before anything is
// assembled. BuildLinebufferConfig makes neither check itself.
LinebufferConfig ComputeLinebufferConfig(const PipelineBuffer* buffer, int32_t slice_id) {
  const std::pair<int32_t, int32_t> bases = GetLinebufferBaseAddresses(buffer, slice_id);
  return BuildLinebufferConfig(buffer, slice_id, bases.first, bases.second);
}

namespace {

// The configuration of the slice's line buffer, unchecked.
LinebufferConfig AssembleLinebufferConfig(const PipelineBuffer* buffer, int32_t slice_id, int32_t fb_base_addr,
                                          int32_t sb_base_addr) {
  LinebufferConfig linebuffer_config;
  // Converting first makes the sizes and offsets below describe the slice, not the whole image:
  // with columns 0 to 31 split at 16, slice 1 gets width 16 and x offset 0.
  const base::ImageRegion region =
      ConvertAbstractRegionToBufferRegion(buffer->GetAbstractAddressing(), buffer->image_region(), slice_id);
  const base::Range& components = buffer->component_range();
  // The bounds are inclusive, hence the + 1: columns -4 to 12 give a width of 17. The offsets are
  // the negated lower bounds, here 4, so adding one to a coordinate moves the first column to 0.
  linebuffer_config.image_width = static_cast<int32_t>(region.right - region.left + 1);
  linebuffer_config.image_height = static_cast<int32_t>(region.bottom - region.top + 1);
  linebuffer_config.num_components = components.GetLength();
  linebuffer_config.image_offset.x = static_cast<int32_t>(-region.left);
  linebuffer_config.image_offset.y = static_cast<int32_t>(-region.top);
  linebuffer_config.image_offset.z = -components.first;
  linebuffer_config.num_consumers = buffer->GetNumConsumers();
  linebuffer_config.padding = buffer->padding();

  const LineBufferSize& size = buffer->preferred_mapping().mapping;
  switch (size.type) {
    case MAPPING_FULLWIDTH:
      // The sliding-buffer fields keep their defaults, as the checks demand zero rows and columns
      // while sb_enable is false.
      linebuffer_config.fb_rows = size.fb_rows();
      linebuffer_config.num_reuse_rows = size.reuse_rows();
      break;
    case MAPPING_SLIDING:
      linebuffer_config.fb_rows = size.fb_rows();
      linebuffer_config.sb_enable = true;
      linebuffer_config.sb_rows = size.sb_rows();
      linebuffer_config.sb_cols = size.sb_cols();
      linebuffer_config.fb_offset = size.fb_offset();
      linebuffer_config.num_reuse_rows = size.reuse_rows();
      break;
    case MAPPING_CONSTANT:
      // A constant buffer has a shape of its own, so the width, height and component count taken
      // from the region are replaced; image_offset still comes from the region.
      linebuffer_config.fb_rows = 4;
      linebuffer_config.num_reuse_rows = 0;
      // The entries are divided by 4 twice, rounding up each time, and scaled back to a multiple
      // of 4: 17 entries give 5, then 2, then a width of 8.
      linebuffer_config.image_width = CeilDiv(CeilDiv(size.num_entries(), 4), 4) * 4;
      linebuffer_config.image_height = 256;
      linebuffer_config.num_components = 1;
      break;
    default:
      break;
  }
  linebuffer_config.fb_base_addr = fb_base_addr;
  linebuffer_config.sb_base_addr = sb_base_addr;

  // Padding the line buffer does not perform reads as constant 0.
  PaddingParameter& padding = linebuffer_config.padding;
  // A period of 0 counts as unsupported, while other periods stay. The value has to be reset with
  // the method, or PADDING_NO_PAD with a leftover 3 would read as constant 3. padding_region is
  // kept.
  if (padding.method == PADDING_NO_PAD || padding.method == PADDING_MIRROR_IMAGE ||
      padding.method == PADDING_MIRROR_INTERIOR || (padding.method == PADDING_PERIODIC && padding.value_or_period == 0)) {
    padding.method = PADDING_CONSTANT;
    padding.value_or_period = 0;
  }
  linebuffer_config.addr_mode =
      buffer->HasPhysicalAddressing() ? LinebufferAddrMode::kPhysical : LinebufferAddrMode::kAbstract;
  return linebuffer_config;
}

}  // namespace

LinebufferConfig BuildLinebufferConfig(const PipelineBuffer* buffer, int32_t slice_id, int32_t fb_base_addr,
                                       int32_t sb_base_addr) {
  LinebufferConfig linebuffer_config;
  std::string problem;
  if (!TryBuildLinebufferConfig(buffer, slice_id, fb_base_addr, sb_base_addr, &linebuffer_config, &problem)) {
    // LOG(FATAL) ends the process, so a caller that gets a configuration back knows it passed the
    // checks.
    LOG(FATAL) << problem;
  }
  return linebuffer_config;
}

// On success the error text is emptied and config is written; on failure config is left untouched.
// Both pointers must be valid.
bool TryBuildLinebufferConfig(const PipelineBuffer* buffer, int32_t slice_id, int32_t fb_base_addr,
                              int32_t sb_base_addr, LinebufferConfig* config, std::string* error) {
  const LinebufferConfig linebuffer_config = AssembleLinebufferConfig(buffer, slice_id, fb_base_addr, sb_base_addr);
  *error = MappingSizeProblem(linebuffer_config);
  // The limits are tested only once the row counts are known not to be negative; a negative count
  // would lower the buffer_rows total and could slip under its limit.
  if (error->empty()) *error = LinebufferConfigProblem(linebuffer_config);
  if (!error->empty()) return false;
  *config = linebuffer_config;
  return true;
}
