// The device: the process's handle on the IPU.
//
// Acquiring it opens the IPU device node through the hardware setup, creates the hardware
// abstraction (HAL), reserves STPs, LBPs, DMA channels, interrupts and MIPI streams for this process
// through the resource allocator, and builds the IPU target that mapping and compilation place
// pipelines onto. Around jobs it keeps a pool of vector-memory images for STP parameter upload, the
// performance-monitor configuration with the values read after every stripe, the job and stripe
// numbers, the slot of the job whose configuration is loaded, and a trace directory.
#ifndef IPU_HOST_API_DEVICE_H_
#define IPU_HOST_API_DEVICE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/commandlineflags.h"
#include "host_sw/api/proto/performance_monitor_config.pb.h"
#include "ipu/compiler/mapping/ipu_target.h"
#include "ipu/hal/hal.h"
#include "ipu/hal/hardware_setup.h"
#include "ipu/host_api/ipu_resource_allocator.h"
#include "ipu/host_api/performance_monitor.h"
#include "ipu/host_api/ram_image.h"
#include "ipu/host_api/ulx_api.h"

DECLARE_FLAG(int64_t, vram_image_sets);
DECLARE_string(performance_monitor_config);
DECLARE_string(performance_monitor_out);
DECLARE_string(profiler_timing_out);

// What the device's stripe hooks need of a job: its performance monitor, whether it uses a block
// instance, and the STP programs it uploads by DMA (STP id -> program name) with its graph's name.
class StripeJob {
 public:
  virtual ~StripeJob() = default;
  virtual PerformanceMonitor* performance_monitor() = 0;
  // A block the job does not list counts as used for core 0 only.
  virtual bool UsesPerformanceMonitorBlock(int32_t block, int32_t core) const = 0;
  virtual std::map<int32_t, std::string> StpProgramsForDmaUpload() const = 0;
  virtual std::string GraphName() const = 0;
};

// Reads a performance-monitor configuration in text form and checks every field a counter takes
// against its range (DMA channels below `num_dma_channels`). On failure `configs` is empty and
// `problem` is "<line>:<column>: <message>" (unparsable) or "performance_monitor_config <i>: <field>
// out of range".
enum class PerformanceMonitorConfigResult { kOk, kUnparsable, kOutOfRange };
PerformanceMonitorConfigResult ParsePerformanceMonitorConfigs(
    const std::string& text, int32_t num_dma_channels, proto::PerformanceMonitorConfigs* configs,
    std::string* problem);

// True when parameters and programs are uploaded by DMA: TESSAREL_USE_CSR_FOR_UPLOAD unset or 0.
// Read once per process.
bool UseDmaForUpload();
// For tests: forgets the cached answer so that the next call reads the environment again.
void ResetUseDmaForUploadForTesting();

class UlxAbstractDevice {
 public:
  UlxAbstractDevice() = default;
  UlxAbstractDevice(const UlxAbstractDevice&) = delete;
  UlxAbstractDevice& operator=(const UlxAbstractDevice&) = delete;
  // Releases everything, owned objects included (also after a failed Initialize).
  virtual ~UlxAbstractDevice();

  // Opens the node, fills the description, creates the HAL, reserves the resources the description
  // asks for (waiting up to `timeout` on the blocking modes), builds the IPU target, creates the
  // VRAM image pool and loads the performance-monitor configuration.
  virtual UlxError Initialize(const UlxDeviceDescription& description, absl::Duration timeout);
  // Destroys the VRAM pool, the allocator, the target, the HAL and the hardware setup.
  virtual UlxError Deinitialize();
  // The per-stripe performance-monitor pass: before each stripe (configure), after each stripe
  // (read the values; `last_stripe` ends the job).
  virtual UlxError BeginStripe(StripeJob* job);
  virtual UlxError EndStripe(StripeJob* job, bool last_stripe);
  virtual UlxError CreateHardwareSetup();
  virtual UlxError CreateHal();
  virtual UlxError SetupResources(const UlxDeviceDescription& description, absl::Duration timeout);
  virtual UlxError SetupIpuTarget();

  bool initialized() const { return initialized_; }
  // Stops the program unless the device is initialised.
  void CheckInitialized() const;
  HalInterface* hal() const { return hal_.get(); }
  const IpuDescription& ipu_desc() const { return ipu_desc_; }
  const CompilerConfiguration& compiler_config() const { return compiler_config_; }
  const std::string& device_path() const { return device_path_; }
  // The hardware configuration file the setup read; empty for the IPU's built-in configuration.
  const std::string& hardware_config_file() const { return hardware_config_file_; }
  const std::string& trace_dir() const { return trace_dir_; }
  void set_trace_dir(const std::string& dir) { trace_dir_ = dir; }
  SimpleIpuResourceAllocator* resource_allocator() const { return resource_allocator_.get(); }
  mapping::IpuTarget* ipu_target() const { return ipu_target_.get(); }
  UlxJob* configured_job() const { return configured_job_; }
  void set_configured_job(UlxJob* job) { configured_job_ = job; }
  int32_t job_id() const { return job_id_; }
  int32_t stripe_id() const { return stripe_id_; }
  const proto::PerformanceMonitorConfigs& performance_monitor_configs() const {
    return performance_monitor_configs_;
  }

  // The VRAM image pool. Acquire waits up to `timeout` for a free image and gives null (with an
  // ERROR line) when none came; the pool must exist.
  VectorRamImage* AcquireVramImage(absl::Duration timeout);
  void ReleaseVramImage(VectorRamImage* image);
  size_t NumVramImages() const;

  // The pass over the configuration's entries: adds the requests to the job's monitor
  // (`configure`), or reads their values into the entries.
  UlxError UpdatePerformanceMonitors(StripeJob* job, bool configure);
  // Writes the configurations with their values (see performance_monitor_out); nothing for an empty
  // list.
  void WritePerformanceMonitorOutput();

 protected:
  UlxError LoadPerformanceMonitorConfig();
  std::string ResourceText() const;

  bool initialized_ = false;
  CompilerConfiguration compiler_config_{6, 3};  // line-buffer latency, device target (API_DEFAULT)
  IpuDescription ipu_desc_;
  std::unique_ptr<HardwareSetup> hardware_setup_;
  std::unique_ptr<HalInterface> hal_;
  std::unique_ptr<mapping::IpuTarget> ipu_target_;
  std::unique_ptr<SimpleIpuResourceAllocator> resource_allocator_;
  std::string device_path_;
  std::string hardware_config_file_;
  std::string trace_dir_;
  mutable absl::Mutex mutex_;
  std::set<VectorRamImage*> used_vram_images_ ABSL_GUARDED_BY(mutex_);
  std::vector<VectorRamImage*> free_vram_images_ ABSL_GUARDED_BY(mutex_);
  std::vector<std::unique_ptr<VectorRamImage>> vram_images_ ABSL_GUARDED_BY(mutex_);
  UlxJob* configured_job_ = nullptr;
  int32_t job_id_ = 0;
  int32_t stripe_id_ = 0;
  proto::PerformanceMonitorConfigs performance_monitor_configs_;

 private:
  void DestroyVramImages();
};



#endif  // IPU_HOST_API_DEVICE_H_
