// The buffer library stand-in: DornImportView over a per-test script.
#include <mutex>

#include "platform/camera/dorn/dorn_api.h"
#include "platform/camera/dorn/dorn_script.h"

namespace platform {
namespace camera {
namespace dorn {
namespace {

// Records each DornImportView call and answers it with a result set beforehand, so a test can
// script the import and read back its arguments. One process-wide state holds both, and every
// access takes its mutex.
struct State {
  std::mutex mutex;
  int32_t result = 0;
  std::vector<OutsideCall> calls;
};

// Allocated on first use and never freed, so imports made during process exit still find a live
// mutex and list.
State& S() {
  static auto* state = new State;
  return *state;
}

}  // namespace

void Reset() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().result = 0;
  S().calls.clear();
}

void SetImportResult(int32_t result) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().result = result;
}

std::vector<OutsideCall> Calls() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().calls;
}

}  // namespace dorn
}  // namespace camera
}  // namespace platform

extern "C" __attribute__((visibility("default"))) int32_t DornImportView(uint64_t address, int32_t fd,
                                                                         uint32_t size) {
  using platform::camera::dorn::S;
  std::lock_guard<std::mutex> lock(S().mutex);
  // The address is stored as signed 64-bit, so one with its top bit set reads back negative.
  S().calls.push_back(platform::camera::OutsideCall{"DornImportView", {static_cast<int64_t>(address), fd, size}, "", {}});
  return S().result;
}
