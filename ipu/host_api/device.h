// The device: the process's handle on the IPU. It opens the IPU device node through the hardware
// setup, creates the hardware abstraction (HAL) and keeps the IPU's description.
//
// So far the device is built as far as device buffers use it: the hardware setup, the description
// and compiler configuration, the HAL and the accessors the buffer copies call. Resource
// reservation, the IPU target, the VRAM image pool, the performance monitor and the public
// acquisition entry belong to the device's own work and are not here yet.
#ifndef IPU_HOST_API_DEVICE_H_
#define IPU_HOST_API_DEVICE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "ipu/hal/hal.h"
#include "ipu/hal/hardware_setup.h"
#include "ipu/host_api/ulx_api.h"

class UlxAbstractDevice {
 public:
  UlxAbstractDevice() = default;
  UlxAbstractDevice(const UlxAbstractDevice&) = delete;
  UlxAbstractDevice& operator=(const UlxAbstractDevice&) = delete;
  virtual ~UlxAbstractDevice();

  // Opens the device node named by `device_path` (empty: "/dev/tessarel"), fills the description
  // and creates the HAL; ULX_FAILURE when the node cannot be set up or its capabilities cannot be
  // read. Resources and the target are not reserved yet (see above).
  virtual UlxError Initialize(const std::string& device_path, absl::Duration timeout);
  // Releases the HAL and the hardware setup; fatal when not initialised.
  virtual UlxError Deinitialize();
  virtual UlxError CreateHardwareSetup();
  virtual UlxError CreateHal();

  bool initialized() const { return initialized_; }
  // Stops the program unless the device is initialised.
  void CheckInitialized() const;
  HalInterface* hal() const { return hal_.get(); }
  const IpuDescription& ipu_desc() const { return ipu_desc_; }
  const CompilerConfiguration& compiler_config() const { return compiler_config_; }
  const std::string& device_path() const { return device_path_; }
  const std::string& trace_dir() const { return trace_dir_; }
  void set_trace_dir(const std::string& dir) { trace_dir_ = dir; }

 protected:
  bool initialized_ = false;
  CompilerConfiguration compiler_config_{6, 3};  // line-buffer latency, device target (API_DEFAULT)
  IpuDescription ipu_desc_;
  std::unique_ptr<HardwareSetup> hardware_setup_;
  std::unique_ptr<HalInterface> hal_;
  std::string device_path_;
  std::string trace_dir_;
};

#endif  // IPU_HOST_API_DEVICE_H_
