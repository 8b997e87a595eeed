// Hardware configuration files are user-given: any bytes as a ".hwcfg" file, read by the IPU's
// hardware setup on a simulated IPU as a device acquisition reads it. A file that is taken gives a
// filled description within the device's counts; every other file is refused with a status.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "ipu/hal/ipu_hardware_setup.h"
#include "platform/device_files.h"
#include "platform/ipu/simulated_ipu.h"

namespace {

constexpr char kIpuPath[] = "/dev/tessarel-hwcfg-fuzz";

const std::string& File() {
  static const std::string* file = [] {
    platform::RegisterDevice(kIpuPath, std::make_shared<platform::SimulatedIpu>());
    return new std::string(fuzz_support::MakeTempFolder("hwcfg-fuzz") + "/input.hwcfg");
  }();
  return *file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::WriteInputFile(File(), data, size);
  IpuHardwareSetup setup;
  setup.SetHardwareConfigPath(File());
  if (setup.ConfigureHardware(kIpuPath) != 0) return 0;
  const platform::IpuCapabilities device;
  if (setup.GetNumStps() < 1 || setup.GetNumStps() > static_cast<int32_t>(device.num_stps) ||
      setup.GetNumLbps() < 1 || setup.GetNumLbps() > static_cast<int32_t>(device.num_lbps) ||
      setup.GetNumDmaChannels() > static_cast<int32_t>(device.num_dma_channels) ||
      setup.GetStpDescription().scalar_memory_entries_ < 1) {
    abort();
  }
  return 0;
}
