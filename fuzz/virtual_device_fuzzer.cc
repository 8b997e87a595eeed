// Virtual device description files are user-given: any bytes as a vdev_cfg file, loaded and mapped to
// a device request as the front end does before it acquires the device. A request that is made holds
// modes of the host API's range and stream lists no longer than the interface limit allows.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "ipu/host_api/tester/virtual_device.h"

namespace {

const std::string& File() {
  static const std::string* file =
      new std::string(fuzz_support::MakeTempFolder("vdev-cfg-fuzz") + "/input.vdev_cfg");
  return *file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::WriteInputFile(File(), data, size);
  std::unique_ptr<proto::VirtualDeviceDescription> description =
      LoadVirtualDeviceDescription(File());
  if (description == nullptr) return 0;
  VirtualDeviceRequest request;
  if (!MakeVirtualDeviceRequest(*description, &request)) return 0;
  if (request.resource_description_mode < 0 || request.resource_description_mode > 4 ||
      request.io_resource_description_mode < 0 || request.io_resource_description_mode > 3) {
    abort();
  }
  if (request.io_resource_description_mode == ULX_NUMBER_OF_RESOURCES_DESCRIPTION &&
      (request.mpi_streams.size() > size_t{kMaxVirtualDeviceMipiInterfaceId} + 1 ||
       request.mpo_streams.size() > size_t{kMaxVirtualDeviceMipiInterfaceId} + 1)) {
    abort();
  }
  const UlxDeviceDescription d = request.Description();
  if (d.io_resources.number.num_mipi_input_stream_counts !=
      static_cast<int32_t>(request.mpi_streams.size())) {
    abort();
  }
  return 0;
}
