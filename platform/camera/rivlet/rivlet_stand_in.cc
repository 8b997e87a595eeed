// The camera pipeline library stand-in: the library's entry points over a per-test script.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "camera/nodes/common/rivlet_api.h"
#include "platform/camera/rivlet/rivlet_script.h"

struct RivNodeObject {
  int32_t kind;
};

namespace platform {
namespace camera {
namespace rivlet {
namespace {

// Largest payload the stand-in copies into its record or out of its script.
constexpr uint64_t kMaxPayload = 1u << 24;

struct State {
  std::mutex mutex;
  std::set<int32_t> failing_kinds;
  std::set<std::string> refused;
  std::map<std::pair<int32_t, int64_t>, std::vector<uint8_t>> receives;
  std::vector<OutsideCall> calls;
  std::set<RivNodeObject*> nodes;
};

State& S() {
  static auto* state = new State;
  return *state;
}

int64_t H(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

// Bytes of `count` values of `type`, or 0 when the arguments give no sound size.
uint64_t PayloadBytes(int32_t type, int32_t count) {
  const uint64_t size = ValueSize(type);
  if (size == 0 || count <= 0) return 0;
  const uint64_t bytes = size * static_cast<uint64_t>(count);
  return bytes > kMaxPayload ? 0 : bytes;
}

std::vector<uint8_t> Copy(const void* data, uint64_t bytes) {
  if (data == nullptr || bytes == 0) return {};
  const auto* p = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + bytes);
}

}  // namespace

uint32_t ValueSize(int32_t type) {
  static const uint32_t kSizes[] = {1, 4, 4, 8, 8, 16, 4, 8};
  return type >= 0 && type < 8 ? kSizes[type] : 0;
}

void Reset() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failing_kinds.clear();
  s.refused.clear();
  s.receives.clear();
  s.calls.clear();
  for (RivNodeObject* n : s.nodes) delete n;
  s.nodes.clear();
}

void FailCreate(int32_t kind, bool fail) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (fail) {
    S().failing_kinds.insert(kind);
  } else {
    S().failing_kinds.erase(kind);
  }
}

void RefuseProperty(const std::string& name, bool refuse) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (refuse) {
    S().refused.insert(name);
  } else {
    S().refused.erase(name);
  }
}

void ScriptReceive(int32_t tag_id, int64_t frame, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().receives[{tag_id, frame}] = std::move(bytes);
}

std::vector<OutsideCall> Calls() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().calls;
}

int LiveNodes() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return static_cast<int>(S().nodes.size());
}

}  // namespace rivlet
}  // namespace camera
}  // namespace platform

using platform::camera::OutsideCall;
using namespace platform::camera::rivlet;  // NOLINT

extern "C" {

__attribute__((visibility("default"))) int32_t RivNodeInitStatic(int32_t kind) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().calls.push_back(OutsideCall{"RivNodeInitStatic", {kind}, "", {}});
  return 0;
}

__attribute__((visibility("default"))) RivNodeHandle RivNodeCreate(int32_t kind) {
  std::lock_guard<std::mutex> lock(S().mutex);
  RivNodeObject* node = nullptr;
  if (S().failing_kinds.count(kind) == 0) {
    node = new RivNodeObject{kind};
    S().nodes.insert(node);
  }
  S().calls.push_back(OutsideCall{"RivNodeCreate", {kind, H(node)}, "", {}});
  return node;
}

__attribute__((visibility("default"))) bool RivNodeSetProperty(RivNodeHandle node, const char* name, int32_t type,
                                                               int32_t count, int32_t reserved, const void* value) {
  std::lock_guard<std::mutex> lock(S().mutex);
  const std::string text = name != nullptr ? name : "";
  S().calls.push_back(OutsideCall{"RivNodeSetProperty", {H(node), type, count, reserved}, text,
                                  Copy(value, PayloadBytes(type, count))});
  return node != nullptr && name != nullptr && S().refused.count(text) == 0;
}

__attribute__((visibility("default"))) int32_t RivNodeHALSetupFrameDimension(RivNodeHandle node,
                                                                             const RivPortDimension* ports,
                                                                             int32_t count) {
  std::lock_guard<std::mutex> lock(S().mutex);
  OutsideCall call{"RivNodeHALSetupFrameDimension", {H(node), count}, "", {}};
  if (ports != nullptr && count > 0 && count <= 16) {
    for (int32_t i = 0; i < count; ++i) {
      const RivPortDimension& p = ports[i];
      if (p.port_name != nullptr) call.text += std::string(p.port_name, strnlen(p.port_name, p.port_name_length));
      call.text += ";";
      call.args.insert(call.args.end(), {p.port_name_length, p.reserved, p.width, p.height});
    }
  }
  S().calls.push_back(std::move(call));
  return node != nullptr ? 0 : -1;
}

__attribute__((visibility("default"))) int32_t SendDataToRivNode(RivNodeHandle node, int32_t tag_id, int32_t type,
                                                                 int32_t count, int32_t reserved, int64_t frame,
                                                                 const void* data) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().calls.push_back(OutsideCall{"SendDataToRivNode", {H(node), tag_id, type, count, reserved, frame}, "",
                                  Copy(data, PayloadBytes(type, count))});
  return node != nullptr ? 0 : -1;
}

__attribute__((visibility("default"))) int32_t RivNodeBindFrame(RivNodeHandle node, const char* port, int64_t frame,
                                                                const void* riv_frame) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().calls.push_back(OutsideCall{"RivNodeBindFrame", {H(node), frame}, port != nullptr ? port : "",
                                  Copy(riv_frame, 128)});
  return node != nullptr ? 0 : -1;
}

__attribute__((visibility("default"))) int32_t RivNodeHALCallProcessFrame(RivNodeHandle node, int64_t frame) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().calls.push_back(OutsideCall{"RivNodeHALCallProcessFrame", {H(node), frame}, "", {}});
  return node != nullptr ? 0 : -1;
}

__attribute__((visibility("default"))) int32_t ReceiveDataFromRivNode(RivNodeHandle node, int32_t tag_id,
                                                                      int32_t type, int32_t count, int32_t reserved,
                                                                      int64_t frame, void* destination) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().calls.push_back(OutsideCall{"ReceiveDataFromRivNode", {H(node), tag_id, type, count, reserved, frame}, "", {}});
  auto it = S().receives.find({tag_id, frame});
  if (node == nullptr || destination == nullptr || it == S().receives.end()) return -1;
  const uint64_t bytes = std::min<uint64_t>(PayloadBytes(type, count), it->second.size());
  if (bytes > 0) std::memcpy(destination, it->second.data(), bytes);
  return 0;
}

__attribute__((visibility("default"))) void RivNodeDestroy(RivNodeHandle node) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().calls.push_back(OutsideCall{"RivNodeDestroy", {H(node)}, "", {}});
  if (S().nodes.erase(node) != 0) delete node;
}

}  // extern "C"
