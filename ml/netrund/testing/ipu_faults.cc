// Linked into a test build of netrund only: the program's simulated IPU with the device's own fault
// injection armed from the environment. NETRUND_TEST_IPU_FAULT = "<request>:<nth>:<errno>" (the
// request number in hexadecimal or decimal) makes the nth request of that number (from 1, counted
// from the program's start) fail with errno; every other request, and every request without the
// variable, reaches the device unchanged.
#include <stdlib.h>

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

// Claims the IPU's path at start-up and makes the device at the first open, when the program's
// hardware tables are certainly there.
class FaultingIpu : public platform::SimulatedDevice {
 public:
  FaultingIpu(unsigned long request, int nth, int error) : request_(request), nth_(nth), error_(error) {}

  std::unique_ptr<platform::DeviceFile> Open(int flags) override {
    std::call_once(made_, [this] {
      auto ipu = std::make_shared<platform::SimulatedIpu>();
      CHECK(platform::EnableStencilExecution(*ipu));
      node_ = std::make_shared<ocr_detector_testing::HookedIpu>(ipu);
      node_->set_hook([this](unsigned long request, bool before) {
        if (before && request == request_ && ++seen_ == nth_) {
          LOG(INFO) << "Test fault: request " << request << " number " << nth_ << " fails with " << error_;
          node_->ipu().FailNextRequests(request, error_);
        }
      });
    });
    return node_->Open(flags);
  }

 private:
  const unsigned long request_;
  const int nth_;
  const int error_;
  std::once_flag made_;
  std::shared_ptr<ocr_detector_testing::HookedIpu> node_;
  std::atomic<int> seen_{0};
};

const bool kInstalled = [] {
  const char* fault = getenv("NETRUND_TEST_IPU_FAULT");
  if (fault == nullptr) return false;
  char* end = nullptr;
  const unsigned long request = strtoul(fault, &end, 0);
  if (*end != ':') return false;
  const int nth = static_cast<int>(strtol(end + 1, &end, 10));
  if (*end != ':') return false;
  const int error = static_cast<int>(strtol(end + 1, &end, 10));
  if (*end != '\0' || nth < 1) return false;
  platform::RegisterDevice(kIpuPath, std::make_shared<FaultingIpu>(request, nth, error));
  return true;
}();

}  // namespace
