// The host records a pipeline node takes from the camera host, built from the input: the buffer
// query (port counts, connected inputs, null port and requirement pointers) and the process-request
// and set-buffer checks. Nothing may read outside the host's arrays.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "camera/nodes/common/vlor_chi_utils.h"
#include "fuzz/android_log_sink.h"

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  uint32_t Word() {
    uint32_t v = 0;
    const size_t n = size < 4 ? size : 4;
    std::memcpy(&v, data, n);
    data += n;
    size -= n;
    return v;
  }
};

struct FakeManager {
  int SetBufferInfo(ChiNodeSetBufferPropertiesInfo*) { return 0; }
  int ProcessRequest(ChiNodeProcessRequestInfo*) { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::DropAndroidLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  const uint32_t flags = r.Word();
  // The host's arrays: 4 input ports; as many outputs and requirements as the input asks (1 to 4).
  const uint32_t outputs_held = 1 + r.Word() % 4;
  const uint32_t requirements_held = 1 + r.Word() % 4;
  ChiNodeBufferRequirement requirements[4] = {};
  ChiOutputPortQueryBufferInfo outputs[4] = {};
  ChiInputPortQueryBufferInfo inputs[4] = {};
  for (uint32_t i = 0; i < outputs_held; ++i) {
    outputs[i].numConnectedInputPorts = r.Word();
    outputs[i].pBufferRequirementsOfInputPorts = (flags & 1) ? nullptr : requirements;
  }
  for (uint32_t i = 0; i < requirements_held; ++i) requirements[i].maxW = r.Word();
  ChiNodeQueryBufferInfo query{};
  query.numInputPorts = r.Word();
  query.numOutputPorts = r.Word();
  query.pInputOptions = (flags & 2) ? nullptr : inputs;
  query.pOutputPortQueryInfo = (flags & 4) ? nullptr : outputs;
  static const ChiNodeBufferRequirement kUnconstrained = {0, 0, 65535, 65535, 0, 0};
  camera_vlor_chi_utils::AnswerBufferQuery((flags & 8) ? nullptr : &query, "", (flags & 16) ? &kUnconstrained : nullptr);

  int session = 0;
  ChiNodeProcessRequestInfo request{};
  request.size = r.Word();
  request.hNodeSession = (flags & 32) ? nullptr : &session;
  FakeManager manager;
  if (request.hNodeSession != nullptr) request.hNodeSession = &manager;
  camera_vlor_chi_utils::ProcessNodeRequest<FakeManager>((flags & 64) ? nullptr : &request);
  ChiNodeSetBufferPropertiesInfo set_buffer{r.Word(), 0, (flags & 128) ? nullptr : &manager, 0, 0, nullptr};
  camera_vlor_chi_utils::SetNodeBufferInfo<FakeManager>((flags & 256) ? nullptr : &set_buffer, "");
  return 0;
}
