// The coprocessor link's server node as the device seam shows it to tests and benchmarks: present,
// so that the model executor runs its launches through the job queue as it does on the
// coprocessor, and never opened.
#ifndef IPU_HOST_API_TESTER_LINK_SERVER_NODE_H_
#define IPU_HOST_API_TESTER_LINK_SERVER_NODE_H_

#include <memory>

#include "platform/device_files.h"

namespace api_executor_testing {

constexpr char kServerNode[] = "/dev/oskelcomm-server";

class LinkServerNode : public platform::SimulatedDevice {
 public:
  static constexpr const char* kPath = kServerNode;
  std::unique_ptr<platform::DeviceFile> Open(int) override { return nullptr; }
};

}  // namespace api_executor_testing

#endif  // IPU_HOST_API_TESTER_LINK_SERVER_NODE_H_
