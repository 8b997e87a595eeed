// Set-up shared by the host API benchmarks: the simulated ION device with the heaps the session's
// allocator looks for, and a device of two STPs, two LBPs and four DMA channels acquired on a
// simulated IPU registered under a path of the benchmark's own. The simulated IPU interprets the
// programs it runs, far slower than the processors it stands for, so it reports itself as an
// emulation: the host API then waits for a job as long as it does on one (a whole frame through the
// interpreter takes longer than the second a job may take on the device).
#ifndef BENCH_HOST_API_BENCH_ENV_H_
#define BENCH_HOST_API_BENCH_ENV_H_

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ipu/hal/ion/ion.h"
#include "ipu/host_api/device.h"
#include "ipu/host_api/memory_allocator.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/simulated_ipu.h"

namespace bench {

struct HostApiBenchDevice {
  std::shared_ptr<platform::SimulatedIon> ion;
  std::shared_ptr<platform::SimulatedIpu> ipu;
  std::unique_ptr<UlxDevice> device;
  int ion_fd = -1;
  std::string ipu_path;

  // False, with a line on stderr naming `program`, when the allocator or the device is missing.
  bool SetUp(const char* program, const char* ipu_device_path) {
    ion = std::make_shared<platform::SimulatedIon>(
        platform::IonInterface::kLegacy,
        std::vector<platform::IonHeap>{{"system", platform::kIonHeapTypeSystem, 0},
                                       {"dma", platform::kIonHeapTypeDma, 1},
                                       {"carveout", platform::kIonHeapTypeCarveout, 2},
                                       {"carveout-b", platform::kIonHeapTypeCarveout, 3},
                                       {"system-contig", platform::kIonHeapTypeSystemContig, 4},
                                       {"carveout-far", platform::kIonHeapTypeCarveout, 9}});
    platform::RegisterDevice(platform::kIonDevicePath, ion);
    ion_fd = ion_open();
    if (ion_fd < 0 || UlxOskelGetMemoryAllocator() == nullptr) {
      fprintf(stderr, "%s: no ION allocator\n", program);
      return false;
    }
    ipu_path = ipu_device_path;
    platform::IpuCapabilities capabilities;
    capabilities.on_qemu = true;
    ipu = std::make_shared<platform::SimulatedIpu>(capabilities);
    platform::RegisterDevice(ipu_path, ipu);
    UlxDeviceDescription description = {};
    description.resource_description_mode = ULX_NUMBER_OF_RESOURCES_DESCRIPTION;
    description.resources.number = {2, 2, 4};
    description.device_path = ipu_path.c_str();
    device = std::make_unique<UlxDevice>();
    if (device->Initialize(description, absl::Seconds(1)) != ULX_SUCCESS) {
      fprintf(stderr, "%s: the device does not initialise\n", program);
      return false;
    }
    return true;
  }

  void TearDown() {
    device.reset();
    ion_close(ion_fd);
    platform::UnregisterDevice(ipu_path);
    platform::UnregisterDevice(platform::kIonDevicePath);
  }
};

}  // namespace bench

#endif  // BENCH_HOST_API_BENCH_ENV_H_
