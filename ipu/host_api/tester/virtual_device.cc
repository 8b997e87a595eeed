/*
 * Builds a device request either from a text-format description file or from two lists of stream
 * counts, then makes one blocking host API call for the device. On the file path, the text is
 * parsed into a message, the message is mapped to a VirtualDeviceRequest, and the hardware
 * configuration path is added last. The other path fills the request directly. Both end in
 * Acquire, which has the request produce a UlxDeviceDescription whose pointers lead back into the
 * request, so the request must stay alive and unchanged until the call returns.
 */
#include "ipu/host_api/tester/virtual_device.h"

#include <fcntl.h>

#include <utility>

#include "base/logging.h"
#include "google/protobuf/io/tokenizer.h"
#include "google/protobuf/io/zero_copy_stream_impl.h"
#include "google/protobuf/text_format.h"
#include "ipu/host_api/tester/path_helpers.h"

namespace {

// Two seconds, in nanoseconds. The call texts that CreateVirtualDevice and
// CreateDeviceWithMipiStreams pass for logging spell this number out, so a change here must be
// made there too.
constexpr int64_t kDeviceTimeoutNs = 2000000000;

// The parser's own error report, at ERROR.
class LoggingErrorCollector : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, int column,
                const std::string& message) override {
    LOG(ERROR) << "Error parsing text-format proto::VirtualDeviceDescription: " << (line + 1) << ":"
               << (column + 1) << ": " << message;
  }
  void AddWarning(int line, int column,
                  const std::string& message) override {
    LOG(WARNING) << "Warning parsing text-format proto::VirtualDeviceDescription: " << (line + 1)
                 << ":" << (column + 1) << ": " << message;
  }
};

// Fills `counts` (max_interface_id + 1 zeros) from the entries; false with an ERROR line for an
// entry whose interface id lies outside 0 to max_interface_id.
bool FillStreamCounts(
    const google::protobuf::RepeatedPtrField<proto::NumberOfMipiStreamsDescription>& entries,
    int32_t max_interface_id, const char* limit_text, std::vector<int32_t>* counts) {
  // The sum is taken in 64 bits so that a large limit cannot overflow before the conversion to
  // size_t. A limit of -1 gives an empty list, and then an entry with any non-negative id fails
  // the limit check below.
  counts->assign(static_cast<size_t>(int64_t{max_interface_id} + 1), 0);
  // Entries may come in any order. Interfaces without an entry keep their zero, and a repeated
  // interface id overwrites the earlier count rather than adding to it.
  for (const proto::NumberOfMipiStreamsDescription& entry : entries) {
    const int32_t interface_id = entry.interface_id();
    // This must come before the id is cast to size_t, where a negative value would turn into a
    // huge index.
    if (interface_id < 0) {
      LOG(ERROR) << "Invalid mipi interface id (" << interface_id
                 << "); did you forget to specify it?";
      return false;
    }
    if (interface_id > max_interface_id) {
      LOG(ERROR) << limit_text;
      return false;
    }
    (*counts)[static_cast<size_t>(interface_id)] = entry.num_streams();
  }
  return true;
}

// The lower bound of -1 stands for no interfaces at all. The upper bound keeps a count list to at
// most 256 entries, so a description cannot ask for an arbitrarily large allocation.
bool CheckMaxInterfaceId(int32_t value, const char* name) {
  if (value < -1 || value > kMaxVirtualDeviceMipiInterfaceId) {
    LOG(ERROR) << "Invalid " << name << " (" << value << "); it must lie in -1 to "
               << kMaxVirtualDeviceMipiInterfaceId;
    return false;
  }
  return true;
}

// Acquires the device for `request`, logging the call with `call_text`.
UlxDevice* Acquire(const VirtualDeviceRequest& request, const char* call_text) {
  // This holds pointers into `request`, which the caller keeps alive across the blocking call
  // below.
  const UlxDeviceDescription ulx_device_description = request.Description();
  UlxDevice* device = nullptr;
  VLOG(1) << "Calling " << call_text;
  if (UlxGetDeviceWithOptionsBlocking(&ulx_device_description, 0, nullptr, kDeviceTimeoutNs,
                                      &device) != ULX_SUCCESS) {
    LOG(ERROR) << "ULX_SUCCESS == " << call_text;
    return nullptr;
  }
  VLOG(1) << "Completed";
  return device;
}

}  // namespace

// Starts from a zeroed description and fills in what the modes call for. The result owns none of
// its lists: changing a vector or the path string of this request, or destroying the request, can
// leave its pointers dangling.
UlxDeviceDescription VirtualDeviceRequest::Description() const {
  UlxDeviceDescription d = {};
  d.resource_description_mode = resource_description_mode;
  // The other modes need no numbers or ids, so `resources` stays zeroed for them.
  if (resource_description_mode == ULX_NUMBER_OF_RESOURCES_DESCRIPTION) {
    d.resources.number = {num_stps, num_lbps, num_dma_channels};
  } else if (resource_description_mode == ULX_SPECIFIC_RESOURCES_DESCRIPTION) {
    d.resources.specific = {stp_ids.data(),         static_cast<int32_t>(stp_ids.size()),
                            lbp_ids.data(),         static_cast<int32_t>(lbp_ids.size()),
                            dma_channel_ids.data(), static_cast<int32_t>(dma_channel_ids.size())};
  }
  d.io_resource_description_mode = io_resource_description_mode;
  // The number form also serves the modes that carry no stream lists; the requests built in this
  // file then have empty vectors, so both sizes are 0.
  if (io_resource_description_mode == ULX_SPECIFIC_RESOURCES_DESCRIPTION) {
    d.io_resources.specific = {mpi_streams.data(), static_cast<int32_t>(mpi_streams.size()),
                               mpo_streams.data(), static_cast<int32_t>(mpo_streams.size())};
  } else {
    d.io_resources.number = {mpi_streams.data(), static_cast<int32_t>(mpi_streams.size()),
                             mpo_streams.data(), static_cast<int32_t>(mpo_streams.size())};
  }
  d.hardware_config_path = hardware_config_path.empty() ? nullptr : hardware_config_path.c_str();
  return d;
}

std::unique_ptr<proto::VirtualDeviceDescription> LoadVirtualDeviceDescription(
    const std::string& vdev_cfg_file) {
  // Checked apart from open() so that a missing file and one that cannot be opened get different
  // log lines.
  if (!FileExists(vdev_cfg_file)) {
    LOG(ERROR) << "Virtual device description file " << vdev_cfg_file << " not found.";
    return nullptr;
  }
  const int fd = open(vdev_cfg_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LOG(ERROR) << "Could not open " << vdev_cfg_file;
    return nullptr;
  }
  google::protobuf::io::FileInputStream file_input_stream(fd);
  // From here the stream owns the descriptor, so every return below closes it.
  file_input_stream.SetCloseOnDelete(true);
  auto device_description = std::make_unique<proto::VirtualDeviceDescription>();
  LoggingErrorCollector errors;
  google::protobuf::TextFormat::Parser parser;
  // Declared before the parser, the collector outlives it. Syntax errors are logged there with
  // their position, and the line below then records that the parse as a whole failed.
  parser.RecordErrorsTo(&errors);
  if (!parser.Parse(&file_input_stream, device_description.get())) {
    LOG(ERROR) << "TextFormat::Parse(&file_input_stream, device_description)";
    return nullptr;
  }
  return device_description;
}

// The request is reset first and again if a stream list is rejected, so after a false result it
// holds only defaults. Stream ids and processor ids are passed on as given; only interface ids and
// their limits are checked here.
bool MakeVirtualDeviceRequest(const proto::VirtualDeviceDescription& description,
                              VirtualDeviceRequest* request) {
  *request = VirtualDeviceRequest();
  // Both limits are checked before the resource case is looked at, so an out-of-range limit
  // rejects even a description that uses no MIPI streams.
  if (!CheckMaxInterfaceId(description.max_mpi_interface_id(), "max_mpi_interface_id") ||
      !CheckMaxInterfaceId(description.max_mpo_interface_id(), "max_mpo_interface_id")) {
    return false;
  }
  switch (description.resources_case()) {
    case proto::VirtualDeviceDescription::RESOURCES_NOT_SET:
      // Still a success: the request goes out with both modes at ULX_NO_RESOURCES_DESCRIPTION.
      LOG(WARNING) << "vdev_cfg file does not contain any resources description; are you sure?";
      return true;
    case proto::VirtualDeviceDescription::kAllResources:
      if (description.all_resources().include_mipi_resources()) {
        // All of the IPU with its MIPI streams: the device takes that as all core resources with
        // all MIPI streams (it refuses all resources with any MIPI request).
        request->resource_description_mode = ULX_ALL_AVAILABLE_RESOURCES_DESCRIPTION;
        request->io_resource_description_mode = ULX_ALL_RESOURCES_DESCRIPTION;
      } else {
        request->resource_description_mode = ULX_ALL_RESOURCES_DESCRIPTION;
        request->io_resource_description_mode = ULX_NO_RESOURCES_DESCRIPTION;
      }
      return true;
    case proto::VirtualDeviceDescription::kNumberOfResources: {
      const proto::NumberOfResourcesDescription& number = description.number_of_resources();
      request->resource_description_mode = ULX_NUMBER_OF_RESOURCES_DESCRIPTION;
      request->num_stps = number.num_stps();
      request->num_lbps = number.num_lbps();
      request->num_dma_channels = number.num_dma_channels();
      // Without this message the I/O mode keeps its default of no resources and both stream lists
      // stay empty.
      if (number.has_mipi_resources()) {
        request->io_resource_description_mode = ULX_NUMBER_OF_RESOURCES_DESCRIPTION;
        // With max_mpi_interface_id 2 and a single entry for interface 1 with 4 streams,
        // mpi_streams becomes {0, 4, 0}.
        if (!FillStreamCounts(number.mipi_resources().num_mpi_streams(),
                              description.max_mpi_interface_id(),
                              "interface_id <= max_mpi_interface_id", &request->mpi_streams) ||
            !FillStreamCounts(number.mipi_resources().num_mpo_streams(),
                              description.max_mpo_interface_id(),
                              "interface_id <= max_mpo_interface_id", &request->mpo_streams)) {
          *request = VirtualDeviceRequest();
          return false;
        }
      }
      return true;
    }
    case proto::VirtualDeviceDescription::kSpecificResources: {
      const proto::SpecificResourcesDescription& specific = description.specific_resources();
      request->resource_description_mode = ULX_SPECIFIC_RESOURCES_DESCRIPTION;
      request->stp_ids.assign(specific.stp_id().begin(), specific.stp_id().end());
      request->lbp_ids.assign(specific.lbp_id().begin(), specific.lbp_id().end());
      request->dma_channel_ids.assign(specific.dma_channel_id().begin(),
                                      specific.dma_channel_id().end());
      if (specific.has_mipi_resources()) {
        request->io_resource_description_mode = ULX_SPECIFIC_RESOURCES_DESCRIPTION;
        const proto::SpecificMipiResourcesDescription& mipi = specific.mipi_resources();
        request->mpi_streams.assign(mipi.mpi_stream_ids().begin(), mipi.mpi_stream_ids().end());
        request->mpo_streams.assign(mipi.mpo_stream_ids().begin(), mipi.mpo_stream_ids().end());
      }
      return true;
    }
  }
  // Each case above returns, so this is reached only by a value outside them, and the request is
  // then still at its defaults.
  return true;
}

UlxDevice* CreateVirtualDevice(const std::string& vdev_cfg_file,
                               const std::string& hardware_config_path) {
  // An empty path is a caller's mistake and ends the process, unlike a bad file, which gives null.
  CHECK(!vdev_cfg_file.empty());
  std::unique_ptr<proto::VirtualDeviceDescription> description =
      LoadVirtualDeviceDescription(vdev_cfg_file);
  if (description == nullptr) return nullptr;
  VirtualDeviceRequest request;
  if (!MakeVirtualDeviceRequest(*description, &request)) return nullptr;
  // Set after the mapping, because MakeVirtualDeviceRequest resets the whole request and would
  // wipe the path.
  request.hardware_config_path = hardware_config_path;
  return Acquire(request,
                 "UlxGetDeviceWithOptionsBlocking(&ulx_device_description, 0, nullptr, "
                 "2000000000, &device)");
}

UlxDevice* CreateDeviceWithMipiStreams(const std::vector<int32_t>& mpi_streams,
                                       const std::vector<int32_t>& mpo_streams,
                                       const std::string& hardware_config_path) {
  VirtualDeviceRequest request;
  // One non-empty list is enough, whatever its values: {0, 2} asks for two streams on interface 1,
  // and a list of zeros also takes this branch.
  if (!mpi_streams.empty() || !mpo_streams.empty()) {
    request.resource_description_mode = ULX_ALL_AVAILABLE_RESOURCES_DESCRIPTION;
    request.io_resource_description_mode = ULX_NUMBER_OF_RESOURCES_DESCRIPTION;
    request.mpi_streams = mpi_streams;
    request.mpo_streams = mpo_streams;
  } else {
    // With no stream lists the request is for all resources, and the I/O mode must be none because
    // the device refuses that mode together with a MIPI request.
    request.resource_description_mode = ULX_ALL_RESOURCES_DESCRIPTION;
    request.io_resource_description_mode = ULX_NO_RESOURCES_DESCRIPTION;
  }
  request.hardware_config_path = hardware_config_path;
  return Acquire(request,
                 "UlxGetDeviceWithOptionsBlocking( &ulx_device_description, 0, nullptr, "
                 "2000000000, &device)");
}
