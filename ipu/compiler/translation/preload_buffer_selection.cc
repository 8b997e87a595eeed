/*
 * Sets the preload flag on a program's buffer records, either from the name list kept in its
 * properties or from buffer type and size. Both paths first overwrite every flag, then switch on
 * the chosen buffers, and finish with the parameter buffers, so steps after the reset only add.
 * The size path also stores its picks as the list, which lets a later list-driven run repeat the
 * choice.
 */
#include "ipu/compiler/translation/preload_buffer_selection.h"

#include <string>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/program.h"

namespace translation {
namespace {

constexpr char kParameterBufferSuffix[] = ".ipu_params";

bool IsParameterBuffer(const std::string& name) {
  const std::string suffix = kParameterBufferSuffix;
  // The length test must come first, since the unsigned subtraction would wrap for a shorter name.
  // For "conv.ipu_params", 15 characters against a suffix of 11, the comparison starts at index 4.
  return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Every record starts from its own kind: only group-local memory is preloaded whatever was chosen.
void ResetPreloadFlags(Program* program) {
  const int64_t count = static_cast<int64_t>(program->io_buffers().size());
  for (int64_t i = 0; i < count; ++i) {
    InputOutputBuffer& buffer = program->GetIOBuffer(i);
    // Plain assignment also clears flags left by an earlier selection.
    buffer.preload_ = buffer.type_ == IO_GROUP_LOCAL;
  }
  VLOG(2) << "Select preload buffers for " << program->name();
}

// The parameter buffer is read before the first pixel, whatever was chosen for it.
void PreloadParameterBuffers(Program* program) {
  const int64_t count = static_cast<int64_t>(program->io_buffers().size());
  for (int64_t i = 0; i < count; ++i) {
    InputOutputBuffer& buffer = program->GetIOBuffer(i);
    if (IsParameterBuffer(buffer.name_)) buffer.preload_ = true;
  }
}

bool IsPreloadedBySize(const InputOutputBuffer& buffer, bool use_line_buffer_io, int32_t threshold) {
  switch (buffer.type_) {
    case IO_INPUT:
    case IO_OUTPUT:
    case IO_ACCUMULATOR:
      return !use_line_buffer_io;
    case IO_LUT:
    case IO_GROUP_LOCAL:
      return true;
    case IO_CONSTANTS:
    case IO_BLOCK_CONSTANTS: {
      // In 64 bits: a table large enough to overflow 32 bits must not come out small.
      const int64_t entries = buffer.scale_x_ * buffer.scale_y_ * static_cast<int64_t>(buffer.GetNumPlanes());
      // The bound is exclusive: scales 16 and 16 with 1 plane give 256 entries, which fail a
      // threshold of 256 but pass 257.
      return entries < threshold;
    }
    default:
      return false;
  }
}

}  // namespace

bool ApplyPreloadBufferList(Program* program) {
  // Tested before the reset, so a false return leaves the flags intact. A present but empty list
  // still counts as a choice.
  if (!program->properties().HasStringProperty(representation::kPreloadBufferList)) return false;
  ResetPreloadFlags(program);
  VLOG(2) << "preload_buffer_list specified in the proram.";
  const std::vector<std::string> names = program->properties().GetStringProperty(representation::kPreloadBufferList);
  for (const std::string& name : names) {
    InputOutputBuffer* buffer = program->GetIOBufferWithName(name);
    if (buffer == nullptr) continue;
    buffer->preload_ = true;
    VLOG(2) << "  Buffer " << name << " is set to preload buffer.";
  }
  PreloadParameterBuffers(program);
  return true;
}

void SelectPreloadBuffersByThreshold(Program* program, bool use_line_buffer_io, int32_t threshold) {
  ResetPreloadFlags(program);
  VLOG(2) << "No preload_buffer_list in the proram. Select based on threshold: " << threshold;
  std::vector<std::string> names;
  const int64_t count = static_cast<int64_t>(program->io_buffers().size());
  for (int64_t i = 0; i < count; ++i) {
    InputOutputBuffer& buffer = program->GetIOBuffer(i);
    if (!IsPreloadedBySize(buffer, use_line_buffer_io, threshold)) continue;
    buffer.preload_ = true;
    VLOG(2) << "  Buffer " << buffer.name_ << " is set to preload buffer.";
    // Group-local buffers are listed too, although the reset already flagged them.
    names.push_back(buffer.name_);
  }
  // Stored before the parameter buffers are added, so those are listed only if type or size picked
  // them; the list path finds them again by suffix.
  program->properties().SetStringProperty(representation::kPreloadBufferList, names);
  PreloadParameterBuffers(program);
}

}  // namespace translation
