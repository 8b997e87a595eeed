// Linked into a test build of netrund only: the program's simulated IPU set up from the environment.
//   NETRUND_TEST_IPU_FAULT = "<request>:<nth>:<errno>" (the request number in hexadecimal or
//     decimal) makes the nth request of that number (from 1, counted from the program's start) fail
//     with errno; every other request reaches the device unchanged.
//   NETRUND_TEST_IPU_EMULATION = "1" makes the device report itself as an emulation, so the host API
//     waits for a job as long as it does on one: the real detector network interpreted on the
//     simulated processors takes minutes per launch, not the device's second.
// Without either variable the program's own simulated IPU is installed as in netrund.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "base/logging.h"
#include "ml/ocr/ipu/testing/detector_test_model.h"
#include "platform/device_files.h"
#include "platform/ipu/simulated_ipu.h"
#include "platform/ipu/stencil_execution.h"

namespace {

constexpr char kIpuPath[] = "/dev/tessarel";

struct Fault {
  unsigned long request = 0;
  int nth = 0;  // 0: no fault
  int error = 0;
};

// Claims the IPU's path at start-up and makes the device at the first open, when the program's
// hardware tables are certainly there.
class TestIpu : public platform::SimulatedDevice {
 public:
  TestIpu(Fault fault, bool emulation) : fault_(fault), emulation_(emulation) {}

  std::unique_ptr<platform::DeviceFile> Open(int flags) override {
    std::call_once(made_, [this] {
      auto ipu = std::make_shared<platform::SimulatedIpu>();
      CHECK(platform::EnableStencilExecution(*ipu));
      if (emulation_) {
        platform::IpuCapabilities capabilities = ipu->capabilities();
        capabilities.on_qemu = true;
        ipu->SetCapabilities(capabilities);
        LOG(INFO) << "Test IPU: reporting an emulation";
      }
      node_ = std::make_shared<ocr_detector_testing::HookedIpu>(ipu);
      if (fault_.nth == 0) return;
      node_->set_hook([this](unsigned long request, bool before) {
        if (before && request == fault_.request && ++seen_ == fault_.nth) {
          LOG(INFO) << "Test fault: request " << request << " number " << fault_.nth << " fails with "
                    << fault_.error;
          node_->ipu().FailNextRequests(request, fault_.error);
        }
      });
    });
    return node_->Open(flags);
  }

 private:
  const Fault fault_;
  const bool emulation_;
  std::once_flag made_;
  std::shared_ptr<ocr_detector_testing::HookedIpu> node_;
  std::atomic<int> seen_{0};
};

// The fault of NETRUND_TEST_IPU_FAULT; false when it is set but malformed.
bool ParseFault(const char* text, Fault* fault) {
  char* end = nullptr;
  fault->request = strtoul(text, &end, 0);
  if (*end != ':') return false;
  fault->nth = static_cast<int>(strtol(end + 1, &end, 10));
  if (*end != ':') return false;
  fault->error = static_cast<int>(strtol(end + 1, &end, 10));
  return *end == '\0' && fault->nth >= 1;
}

const bool kInstalled = [] {
  Fault fault;
  const char* fault_text = getenv("NETRUND_TEST_IPU_FAULT");
  if (fault_text != nullptr && !ParseFault(fault_text, &fault)) return false;
  const char* emulation = getenv("NETRUND_TEST_IPU_EMULATION");
  const bool emulated = emulation != nullptr && strcmp(emulation, "1") == 0;
  if (fault.nth == 0 && !emulated) return false;
  platform::RegisterDevice(kIpuPath, std::make_shared<TestIpu>(fault, emulated));
  return true;
}();

}  // namespace
