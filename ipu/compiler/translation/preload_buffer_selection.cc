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
  return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool ApplyPreloadBufferList(Program* program) {
  if (!program->properties().HasStringProperty(representation::kPreloadBufferList)) return false;
  const int64_t count = static_cast<int64_t>(program->io_buffers().size());
  for (int64_t i = 0; i < count; ++i) {
    InputOutputBuffer& buffer = program->GetIOBuffer(i);
    buffer.preload_ = buffer.type_ == IO_GROUP_LOCAL;
  }
  VLOG(2) << "Select preload buffers for " << program->name();
  VLOG(2) << "preload_buffer_list specified in the proram.";
  const std::vector<std::string> names = program->properties().GetStringProperty(representation::kPreloadBufferList);
  for (const std::string& name : names) {
    InputOutputBuffer* buffer = program->GetIOBufferWithName(name);
    if (buffer == nullptr) continue;
    buffer->preload_ = true;
    VLOG(2) << "  Buffer " << name << " is set to preload buffer.";
  }
  for (int64_t i = 0; i < count; ++i) {
    InputOutputBuffer& buffer = program->GetIOBuffer(i);
    if (IsParameterBuffer(buffer.name_)) buffer.preload_ = true;
  }
  return true;
}

}  // namespace translation
