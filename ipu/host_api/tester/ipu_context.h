// The IPU device that the graph executor's model executors run on, held as one owned object so that
// it passes from one owner to the next. Made only by ApiExecutor::ObtainContext; destroying it gives
// the IPU back.
#ifndef IPU_HOST_API_TESTER_IPU_CONTEXT_H_
#define IPU_HOST_API_TESTER_IPU_CONTEXT_H_

#include "ipu/host_api/ulx_api.h"

class IpuContext {
 public:
  IpuContext(const IpuContext&) = delete;
  IpuContext& operator=(const IpuContext&) = delete;
  // Deletes the device; its status is not looked at.
  ~IpuContext();

  UlxDevice* device() const { return device_; }

 private:
  friend class ApiExecutor;
  explicit IpuContext(UlxDevice* device) : device_(device) {}

  UlxDevice* device_;
};

#endif  // IPU_HOST_API_TESTER_IPU_CONTEXT_H_
