// The model executor of the graph executor. Today: acquiring the whole IPU as an IpuContext.
#ifndef IPU_HOST_API_TESTER_API_EXECUTOR_H_
#define IPU_HOST_API_TESTER_API_EXECUTOR_H_

#include <cstdint>
#include <memory>

#include "base/commandlineflags.h"
#include "ipu/host_api/tester/ipu_context.h"

DECLARE_FLAG(bool, use_pregenerated_pcgs);

class ApiExecutor {
 public:
  // How long ObtainContext waits for the IPU.
  static constexpr int64_t kObtainContextTimeoutNs = 2'000'000'000;

  // Takes the whole IPU (all core resources, no MIPI streams) within kObtainContextTimeoutNs,
  // resets it and wraps it; null, with an ERROR line, when the IPU could not be acquired.
  static std::unique_ptr<IpuContext> ObtainContext();
};

#endif  // IPU_HOST_API_TESTER_API_EXECUTOR_H_
