// The virtual device: acquiring the slice of the IPU that a vdev_cfg file describes, or the whole IPU
// with the MIPI streams the front end counts from its image parameters. Failures log at ERROR and
// give a null result; nothing is acquired then.
#ifndef IPU_HOST_API_TESTER_VIRTUAL_DEVICE_H_
#define IPU_HOST_API_TESTER_VIRTUAL_DEVICE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host_sw/tester/virtual_device.pb.h"
#include "ipu/host_api/ulx_api.h"

// Highest MIPI interface id a description may allow (`max_mpi_interface_id`,
// `max_mpo_interface_id`): the stream-count lists have one entry per interface up to it.
constexpr int32_t kMaxVirtualDeviceMipiInterfaceId = 255;

// The device request made from a description: the modes and the lists that the
// UlxDeviceDescription points into (it lives as long as this request).
struct VirtualDeviceRequest {
  int32_t resource_description_mode = ULX_NO_RESOURCES_DESCRIPTION;
  int32_t io_resource_description_mode = ULX_NO_RESOURCES_DESCRIPTION;
  int32_t num_stps = 0, num_lbps = 0, num_dma_channels = 0;
  std::vector<int32_t> stp_ids, lbp_ids, dma_channel_ids;
  // Stream counts by interface id (I/O mode 2) or stream ids (I/O mode 3).
  std::vector<int32_t> mpi_streams, mpo_streams;
  std::string hardware_config_path;

  // The host API's description; its lists point into this request. An empty hardware
  // configuration path gives none.
  UlxDeviceDescription Description() const;
};

// Reads a vdev_cfg file; null (with an ERROR line) when it is missing, unreadable or does not parse.
std::unique_ptr<proto::VirtualDeviceDescription> LoadVirtualDeviceDescription(
    const std::string& vdev_cfg_file);

// Maps a description to a device request; false (with an ERROR line) for a description that names an
// invalid MIPI interface or interface limit.
bool MakeVirtualDeviceRequest(const proto::VirtualDeviceDescription& description,
                              VirtualDeviceRequest* request);

// Acquires the device that the vdev_cfg file describes; null on failure. The file path must not be
// empty.
UlxDevice* CreateVirtualDevice(const std::string& vdev_cfg_file,
                               const std::string& hardware_config_path);

// Acquires all processors, line-buffer pools and DMA channels with the given MIPI stream counts per
// interface, or the whole IPU when both lists are empty; null on failure.
UlxDevice* CreateDeviceWithMipiStreams(const std::vector<int32_t>& mpi_streams,
                                       const std::vector<int32_t>& mpo_streams,
                                       const std::string& hardware_config_path);

#endif  // IPU_HOST_API_TESTER_VIRTUAL_DEVICE_H_
