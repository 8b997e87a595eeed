// Loading and preloading of precompiled graphs: matching a stored graph against a request, the
// loader of ".pcg" files and their binaries, and preloaded sets handed out by base name.
#include "ipu/host_api/precompiled_graph_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "base/cityhash.h"
#include "base/commandlineflags.h"
#include "base/file_helpers.h"
#include "base/logging.h"
#include "google/protobuf/io/zero_copy_stream_impl.h"
#include "ipu/hal/linebuffer_config.h"
#include "ipu/host_api/compiled_graph_values.h"
#include "ipu/host_api/device.h"
#include "ipu/host_api/dma_stage_utils.h"
#include "ipu/host_api/parameter_utils.h"
#include "ipu/host_api/ram_image.h"
#include "ipu/host_api/striped_graph.h"
#include "ipu/host_api/tester/path_helpers.h"

// Turns a stored precompiled graph into a compiled graph that serves one request. A file is parsed
// and validated, its line buffers, data blobs, stripes and program binaries are filled into a
// graph, and that graph is then matched against the request's nodes, device and symbols. Requests
// smaller than the stored images get their stripes computed anew from the stored pipeline and
// mapping. The same steps run behind two entries: a direct load from disk, and a preloaded set
// whose parsed messages are kept so that later requests skip the files. Conversions rely on
// validation having run before them.
DEFINE_bool(pretransfer_pcgs, true, "Transfer PCG to command processor during preload pcg");

namespace {

using precompiled_graph_proto::GraphTransferNode;
using precompiled_graph_proto::PrecompiledGraph;
using precompiled_graph_proto::ProgramBinary;

// The highest terminal number ValidateTransferNode accepts, so stored terminals lie in 0 to this
// value.
constexpr int kMaxTerminal = ulx_hal::DMA_CHANNEL_TERMINAL_INTERNAL;
// Far above any IPU memory: a blob whose host copy would be larger is refused, not allocated.
constexpr int64_t kMaxBlobHostBytes = int64_t{16} << 20;

// Measured on the steady clock, so a change of the system time during a load cannot make the
// logged duration negative.
int64_t ElapsedMicros(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

bool Contains(const std::vector<int32_t>& ids, int32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The external terminal of a stored node: the source for a transfer into the IPU, else the
// destination.
int32_t ExternalTerminal(const GraphTransferNode& node) {
  // DRAM and MIPI are the two terminals outside the IPU, so a source that is either of them marks
  // an input. For a source such as LBP the node is an output, and the destination is returned.
  const bool to_ipu = node.source_terminal() == ulx_hal::DMA_CHANNEL_TERMINAL_DRAM ||
                      node.source_terminal() == ulx_hal::DMA_CHANNEL_TERMINAL_MIPI;
  return to_ipu ? node.source_terminal() : node.destination_terminal();
}

// A stored parameter type (validated) as the host API's type; slots the file leaves out are zero.
UlxParameterType ProtoToParameterType(const precompiled_graph_proto::ParameterType& proto) {
  // Value initialization zeroes the dimension slots, which matters because the loop below writes
  // just the slots the message names.
  UlxParameterType type{};
  type.element_type = static_cast<UlxNumericType>(proto.element_type());
  type.shape.dimensions = static_cast<uint32_t>(proto.shape().num_dimensions());
  for (const precompiled_graph_proto::ParameterDimension& dimension : proto.shape().dimension()) {
    // The slot comes from the stored index and not from the position in the list, so a file may
    // list height before width. The index is used unchecked here: ValidateParameterType must have
    // accepted the type, or this writes outside the array.
    UlxDimension& slot = type.shape.dim[dimension.index()];
    slot.kind = static_cast<UlxDimensionKind>(dimension.kind());
    slot.extent = static_cast<uint64_t>(static_cast<int64_t>(dimension.extent()));
    slot.min = dimension.min();
  }
  return type;
}

// Checks what ProtoToParameterType relies on: a known element type, and dimension indexes that can
// be used to address the shape's slots.
bool ValidateParameterType(const precompiled_graph_proto::ParameterType& type, std::string* error) {
  if (type.element_type() < 0 || type.element_type() >= ULX_kMaxProcessorNumericType) {
    *error = "invalid element type " + std::to_string(type.element_type());
    return false;
  }
  const precompiled_graph_proto::ParameterShape& shape = type.shape();
  // The declared count must equal the number of entries. Together with the test below for repeated
  // and out-of-range indexes this means that each slot under the count is filled exactly once: a
  // shape of 3 dimensions with indexes 0, 1, 1 is refused at the second 1.
  if (shape.num_dimensions() < 0 || shape.num_dimensions() > static_cast<int32_t>(kUlxMaxDimensions) ||
      shape.num_dimensions() != shape.dimension_size()) {
    *error = "shape of " + std::to_string(shape.num_dimensions()) + " dimensions holds " +
             std::to_string(shape.dimension_size());
    return false;
  }
  // Marks the indexes seen so far; its size is enough because the count was limited to
  // kUlxMaxDimensions just above.
  bool used[kUlxMaxDimensions] = {};
  for (const precompiled_graph_proto::ParameterDimension& dimension : shape.dimension()) {
    if (dimension.index() < 0 || dimension.index() >= shape.num_dimensions() || used[dimension.index()]) {
      *error = "ParameterDimension.index " + std::to_string(dimension.index()) + " outside 0 to " +
               std::to_string(shape.num_dimensions() - 1) + " or repeated";
      return false;
    }
    used[dimension.index()] = true;
    // A negative extent has to be refused here, since the conversion casts it to an unsigned
    // 64-bit value, where -1 would become a huge image size.
    if (static_cast<int32_t>(dimension.kind()) < ULX_ACTUAL_SIZE ||
        static_cast<int32_t>(dimension.kind()) > ULX_UNKNOWN_SIZE || dimension.extent() < 0) {
      *error = "invalid dimension kind or extent";
      return false;
    }
  }
  return true;
}

// The record of an input that no program of the stored graph reads: a transfer node read from DRAM
// without pipeline node and DMA channel.
bool IsUnreadInput(const GraphTransferNode& node) {
  // All four conditions are needed. A DRAM input that merely lacks channels but names a pipeline
  // node is not an unread input, and ValidateTransferNode then refuses it for having no DMA
  // channel.
  return node.pipeline_node_name().empty() && node.dma_channel_size() == 0 && !node.has_mipi_stream() &&
         node.source_terminal() == ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
}

// Checks one stored transfer node by itself. Whether its channels name configured line buffers
// needs the rest of the message and is checked later by ValidateDmaChannel.
bool ValidateTransferNode(const GraphTransferNode& node, std::string* error) {
  const std::string what = "transfer node " + node.parameter_name() + ": ";
  // Both ends are range-checked before anything interprets them, because ExternalTerminal and
  // SuitsNode decide the direction of the transfer from these numbers.
  for (int32_t terminal : {node.source_terminal(), node.destination_terminal()}) {
    if (terminal < 0 || terminal > kMaxTerminal) {
      *error = what + "Invalid DmaChannelTerminal: " + std::to_string(terminal);
      return false;
    }
  }
  if (!ValidateParameterType(node.parameter_type(), error)) {
    *error = what + *error;
    return false;
  }
  // A node without channels is accepted just as the record of an unread input, which
  // MatchTransferNodes then handles without making a transfer entry.
  if (node.dma_channel_size() == 0 && !IsUnreadInput(node)) {
    *error = what + "no DMA channel";
    return false;
  }
  for (const precompiled_graph_proto::DmaChannelInfo& channel : node.dma_channel()) {
    const auto& address = channel.linebuffer_address();
    if (channel.channel_id() < 0 || address.pool_id() < 0 || address.lb_id() < 0 || address.ptr_id() < 0) {
      *error = what + "negative DMA channel or line-buffer id";
      return false;
    }
  }
  if (node.has_mipi_stream()) {
    // For an input the external end is the source, for an output the destination, so a stream read
    // from MIPI and one written to MIPI both pass, while a stream attached to a DRAM transfer is
    // refused.
    if (ExternalTerminal(node) != ulx_hal::DMA_CHANNEL_TERMINAL_MIPI) {
      *error = what + "MIPI stream on a node whose external terminal is not MIPI";
      return false;
    }
    // The invalid id doubles as the mark for "no stream": DmaChannelsFitRequest tells MIPI nodes
    // by it, so a stream stored with that id would be treated as an ordinary transfer there.
    if (node.mipi_stream().stream_id() == MipiStreamInfo::INVALID_STREAM_ID) {
      *error = what + "MIPI stream without stream id";
      return false;
    }
  }
  return true;
}

// A plain file name inside the binary folder: no separator, not "." or "..".
bool IsPlainFileName(const std::string& name) {
  // An embedded null byte is refused too: the path is later passed to open() as a C string, which
  // would end at that byte and name a different file than the one checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The saver's own form of a binary's name: decimal digits and ".bpisa".
bool IsHashFileName(const std::string& name) {
  const std::string kSuffix = ".bpisa";
  // The size test refuses the bare suffix, for which the digit test over an empty range would
  // succeed. So "123.bpisa" is a hash name, while ".bpisa" and "a1.bpisa" are not and are loaded
  // without a comparison of their hash.
  if (!EndsWith(name, kSuffix) || name.size() == kSuffix.size()) return false;
  return std::all_of(name.begin(), name.end() - kSuffix.size(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads the whole regular file of exactly `size_bytes` bytes.
bool ReadBinaryFile(const std::string& path, int64_t size_bytes, std::vector<uint8_t>* bytes, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot open: ") + strerror(errno);
    return false;
  }
  struct stat info;
  // The checks go through the open descriptor, so they describe the very file that is read below.
  // Directories and pipes are refused, as their size says nothing about what a read delivers.
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (!ok) *error = "not a readable file";
  // The stored size is compared before the buffer is resized to it, so a wrong size in the message
  // costs an error and not an allocation.
  if (ok && info.st_size != size_bytes) {
    *error = "holds " + std::to_string(info.st_size) + " bytes, not " + std::to_string(size_bytes);
    ok = false;
  }
  if (ok) {
    bytes->resize(static_cast<size_t>(size_bytes));
    // read() may deliver fewer bytes than asked for, so the loop continues from `done` until the
    // buffer is full. For 100 bytes delivered as 60 and 40 it runs twice.
    for (size_t done = 0; ok && done < bytes->size();) {
      const ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
      // A signal interrupted the call before it read anything; `ok` is still true, so the same
      // range is asked for again.
      if (n < 0 && errno == EINTR) continue;
      // Zero means that the file ended early, for instance because it was cut after the size
      // check. It counts as a failure, otherwise the loop would not end.
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
    if (!ok) *error = "short read";
  }
  // Reached on success and on each failure after the open, so the descriptor is released in both
  // cases.
  close(fd);
  return ok;
}

// The powers of two from 1 to 8, used for both the number of partitions and the vector width of a
// blob.
bool IsPartitionValue(int32_t v) { return v == 1 || v == 2 || v == 4 || v == 8; }

// The validated blob of a message, or null with the problem in `error`.
std::unique_ptr<mapping::DataBlob> ProtoToDataBlob(const precompiled_graph_proto::DataBlob& proto, std::string* error) {
  const std::string what = "data blob " + proto.name() + ": ";
  std::string reason;
  // The number is checked before it is cast to the enumeration further down, where an unknown
  // value could no longer be told apart.
  if (!mapping::ValidateBlobDataType(proto.data_type(), &reason)) {
    *error = what + reason;
    return nullptr;
  }
  if (proto.dimensions() != 1 && proto.dimensions() != 3) {
    *error = what + "Check failed: (num_dimensions == 1) || (num_dimensions == 3) ";
    return nullptr;
  }
  // A one-dimensional blob takes extent_0 alone; extent_1 and extent_2 are not looked at, whatever
  // the message holds in them.
  std::vector<int64_t> extents = {proto.extent_0()};
  if (proto.dimensions() == 3) extents.insert(extents.end(), {proto.extent_1(), proto.extent_2()});
  if (!mapping::ValidateBlobShape(proto.dimensions(), extents, &reason)) {
    *error = what + reason;
    return nullptr;
  }
  int64_t entries = 1;
  for (int64_t extent : extents) entries *= extent;
  // Host copies take up to 4 bytes an entry (8-bit blobs in 16-bit memories take 2).
  if (entries * 4 > kMaxBlobHostBytes) {
    *error = what + "larger than any IPU memory";
    return nullptr;
  }
  // Names and locations are two parallel lists read with one index below, so unequal lengths would
  // pair a name with no location.
  if (proto.parameter_name_size() != proto.parameter_location_size()) {
    *error = what + "proto_data_blob.parameter_name_size() == proto_data_blob.parameter_location_size()";
    return nullptr;
  }
  if (!IsPartitionValue(proto.partitions())) {
    *error = what + "number of partitions must be 1, 2, 4, or 8";
    return nullptr;
  }
  if (!IsPartitionValue(proto.vector_width())) {
    *error = what + "granularity must be 1, 2, 4, or 8";
    return nullptr;
  }
  // From here on the blob is built. Type, dimensions and extents go in before the parameters,
  // because the check of a parameter is given the blob itself and needs its final shape.
  auto blob = std::make_unique<mapping::DataBlob>(proto.name(), proto.buffer_name());
  blob->set_data_type(static_cast<common::software::DataType>(proto.data_type()));
  blob->SetDimensions(proto.dimensions());
  for (size_t i = 0; i < extents.size(); ++i)
    blob->SetExtent(static_cast<int32_t>(i), static_cast<int32_t>(extents[i]));
  for (int i = 0; i < proto.parameter_name_size(); ++i) {
    // Each parameter is checked against the blob as it stands, with the parameters before it
    // already added, so the check and the addition must stay in one loop.
    if (!mapping::ValidateBlobParameter(*blob, proto.parameter_name(i), proto.parameter_location(i), &reason)) {
      *error = what + reason;
      return nullptr;
    }
    blob->AddParameter(proto.parameter_name(i), proto.parameter_location(i));
  }
  for (const precompiled_graph_proto::IpuMemoryLocation& proto_location : proto.ipu_location()) {
    mapping::MemoryLocation location;
    const auto& identifier = proto_location.memory_identifier();
    const int32_t node_type = identifier.node().type();
    // Node and memory types outside the known enumeration ranges become 0 rather than an error.
    // The casts below therefore produce either a listed value or 0.
    const int32_t memory_type = identifier.type();
    location.memory_identifier.node.type = static_cast<common::hardware::NodeType>(
        node_type >= common::hardware::DMA_NODE && node_type <= common::hardware::LBP_NODE ? node_type : 0);
    location.memory_identifier.node.id = identifier.node().id();
    location.memory_identifier.type = static_cast<common::hardware::MemoryType>(
        memory_type >= common::hardware::STP_INSTRUCTION_MEMORY && memory_type <= common::hardware::LBP_MEMORY
            ? memory_type
            : 0);
    location.offset = proto_location.offset();
    // The new place is compared with the ones already added, which covers each pair once. Copies
    // of a blob may lie on different nodes or at different offsets, but in one type of memory. Two
    // copies at offset 64 of the same node are refused; offset 64 on two nodes is fine.
    for (const mapping::MemoryLocation& held : blob->locations()) {
      if (held.memory_identifier.type != location.memory_identifier.type ||
          (held.memory_identifier.node == location.memory_identifier.node && held.offset == location.offset)) {
        *error = what + "locations repeat or lie in different memories";
        return nullptr;
      }
    }
    // Just the sign is checked here, since the memory sizes depend on the device.
    // VerifyPrecompiledGraph checks the upper end once the request's device is known.
    if (location.offset < 0) {
      *error = what + "negative location offset";
      return nullptr;
    }
    blob->AddLocation(location);
  }
  blob->set_partition_parameters(PartitionParameters(proto.partitions(), proto.vector_width()));
  return blob;
}

// The first parameter of the blob that starts at `location`; false when none does.
bool ParameterAt(const mapping::DataBlob& blob, int32_t location, std::string* name) {
  // "First" is in the order in which GetParameterNames lists them. A location in the middle of a
  // parameter matches nothing, because the comparison is with the start.
  for (const std::string& parameter : blob.GetParameterNames()) {
    if (blob.GetParameterLocation(parameter) == location) {
      *name = parameter;
      return true;
    }
  }
  return false;
}

// Copies the fields one by one without checks; ValidateLinebufferConfigurations has looked at the
// number of components and the identifiers by then. The same conversion serves the graph's own
// line buffers and those of a stripe.
LinebufferConfig ProtoToLinebufferConfig(const precompiled_graph_proto::LinebufferConfig& proto) {
  LinebufferConfig config;
  config.image_width = proto.w();
  config.image_height = proto.h();
  config.num_components = proto.z();
  config.image_offset.x = proto.offset().x();
  config.image_offset.y = proto.offset().y();
  config.image_offset.z = proto.offset().z();
  config.num_consumers = proto.consumers();
  config.fb_rows = proto.fb_rows();
  config.num_reuse_rows = proto.reuse_rows();
  config.fb_base_addr = proto.fb_base();
  config.sb_enable = proto.sb_enable();
  config.sb_rows = proto.sb_rows();
  config.sb_cols = proto.sb_cols();
  config.fb_offset = proto.fb_offset();
  config.sb_base_addr = proto.sb_base();
  config.padding = ProtoToPaddingParameter(proto.padding());
  return config;
}

LinebufferIdentifier ProtoToLinebufferIdentifier(const precompiled_graph_proto::LinebufferIdentifier& proto) {
  return LinebufferIdentifier{proto.lbp_id(), proto.lb_id()};
}

// Used for the graph's list and again for each stripe's list, so a stripe cannot bring in a line
// buffer with limits looser than the graph's.
bool ValidateLinebufferConfigurations(
    const google::protobuf::RepeatedPtrField<precompiled_graph_proto::LinebufferConfiguration>& configurations,
    std::string* error) {
  for (const precompiled_graph_proto::LinebufferConfiguration& entry : configurations) {
    const auto& id = entry.linebuffer_identifier();
    if (id.lbp_id() < 0 || id.lb_id() < 0) {
      *error = "negative line-buffer identifier";
      return false;
    }
    const int32_t components = entry.linebuffer_config().z();
    // Zero components are accepted, as for a configuration that leaves the field unset; the upper
    // end is inclusive.
    if (components < 0 || components > kMaxLinebufferComponents) {
      *error = "line buffer " + std::to_string(id.lbp_id()) + ":" + std::to_string(id.lb_id()) + " has " +
               std::to_string(components) + " components a pixel; a line buffer holds at most " +
               std::to_string(kMaxLinebufferComponents);
      return false;
    }
  }
  return true;
}

bool HasLinebuffer(
    const google::protobuf::RepeatedPtrField<precompiled_graph_proto::LinebufferConfiguration>& configurations,
    int32_t lbp_id, int32_t lb_id) {
  // A plain search through the list for one channel at a time. An empty list gives false, so a
  // file without line buffers cannot hold ordinary DMA channels.
  for (const precompiled_graph_proto::LinebufferConfiguration& entry : configurations) {
    if (entry.linebuffer_identifier().lbp_id() == lbp_id && entry.linebuffer_identifier().lb_id() == lb_id) return true;
  }
  return false;
}

// A stored DMA channel between a line buffer and an image: it must name a line buffer the file
// configures (in `graph_linebuffers`, or a stripe's own `stripe_linebuffers`), and its region must be
// a valid rectangle whose origin is the line-buffer offset plus the image offset, as the DMA set-up
// takes them apart again.
bool ValidateDmaChannel(
    const precompiled_graph_proto::DmaChannelInfo& channel,
    const google::protobuf::RepeatedPtrField<precompiled_graph_proto::LinebufferConfiguration>& graph_linebuffers,
    const google::protobuf::RepeatedPtrField<precompiled_graph_proto::LinebufferConfiguration>* stripe_linebuffers,
    std::string* error) {
  const std::string what = "DMA channel " + std::to_string(channel.channel_id()) + ": ";
  const auto& address = channel.linebuffer_address();
  // A null `stripe_linebuffers` means that the channel belongs to the graph itself and must find
  // its line buffer in the graph's list. A stripe's channel may use either list.
  if (!HasLinebuffer(graph_linebuffers, address.pool_id(), address.lb_id()) &&
      (stripe_linebuffers == nullptr || !HasLinebuffer(*stripe_linebuffers, address.pool_id(), address.lb_id()))) {
    *error = what + "line buffer " + std::to_string(address.pool_id()) + ":" + std::to_string(address.lb_id()) +
             " is not configured";
    return false;
  }
  // Edges up to 2^30 either way keep the widths and heights derived from them later, at most 2^31
  // + 1, far inside 64-bit arithmetic.
  constexpr int64_t kLimit = int64_t{1} << 30;
  const precompiled_graph_proto::ImageRegion& region = channel.image_region();
  const auto outside = [&](int64_t v) { return v < -kLimit || v > kLimit; };
  // Edges are inclusive, so left equal to right is a region one pixel wide and valid, while right
  // one below left is refused.
  if (outside(region.left()) || outside(region.right()) || outside(region.top()) || outside(region.bottom()) ||
      region.left() > region.right() || region.top() > region.bottom()) {
    *error = what + "image region (" + std::to_string(region.left()) + "," + std::to_string(region.right()) + ":" +
             std::to_string(region.top()) + "," + std::to_string(region.bottom()) + ") is not a valid region";
    return false;
  }
  // The sums are formed in 64 bits, so two large offsets cannot wrap around to a matching origin.
  // Example: a line-buffer offset of -4 and an image offset of 20 belong to a region whose left
  // edge is 16.
  const int64_t origin_x = int64_t{channel.linebuffer_offset().x()} + channel.image_offset().x();
  const int64_t origin_y = int64_t{channel.linebuffer_offset().y()} + channel.image_offset().y();
  if (origin_x != region.left() || origin_y != region.top()) {
    *error = what + "line-buffer offset " + std::to_string(channel.linebuffer_offset().x()) + ":" +
             std::to_string(channel.linebuffer_offset().y()) + " and image offset " +
             std::to_string(channel.image_offset().x()) + ":" + std::to_string(channel.image_offset().y()) +
             " do not add up to the region's origin " + std::to_string(region.left()) + ":" +
             std::to_string(region.top());
    return false;
  }
  return true;
}

// Whether a DMA channel reaches into the transfer node's image of `shape`: the part of its region
// that starts inside the image, as the DMA set-up moves it, must not be empty.
bool ChannelFitsImage(const DmaChannelConfig& channel, const UlxShape& shape, std::string* error) {
  // A dimension that the shape lacks counts as 1, so a one-dimensional parameter is treated as an
  // image of one row.
  const int64_t width = shape.dimensions > 0 ? static_cast<int64_t>(shape.dim[0].extent) : 1;
  const int64_t height = shape.dimensions > 1 ? static_cast<int64_t>(shape.dim[1].extent) : 1;
  // The edges are inclusive, hence the + 1: a region from 16 to 79 is 64 pixels wide.
  const int64_t region_width = channel.image_region.right - channel.image_region.left + 1;
  const int64_t region_height = channel.image_region.bottom - channel.image_region.top + 1;
  const int64_t x = channel.image_offset.first;
  const int64_t y = channel.image_offset.second;
  // A partial overlap is enough. With an image 50 wide and a region 64 wide, offset -8 fits
  // because pixels up to 55 are reached; offset -64 ends just before the image and offset 50
  // starts just behind it, so both are refused.
  if (std::max<int64_t>(x, 0) >= width || std::max<int64_t>(y, 0) >= height || x + region_width <= 0 ||
      y + region_height <= 0) {
    *error = "DMA channel " + std::to_string(channel.channel_id) + ": image offset " + std::to_string(x) + ":" +
             std::to_string(y) + " with a region of " + std::to_string(region_width) + " x " +
             std::to_string(region_height) + " does not fit the image of " + std::to_string(width) + " x " +
             std::to_string(height);
    return false;
  }
  return true;
}

// Cached answer of VerifySymbolsEnabled: -1 not yet looked up, 0 off, 1 on.
std::atomic<int> verify_symbols{-1};

bool VerifySymbolsEnabled() {
  int state = verify_symbols.load();
  // Threads that arrive together may each read the environment, but they work out the same answer,
  // so it does not matter whose store comes last.
  if (state < 0) {
    const char* value = std::getenv("HL_IPU_VERIFY_PRECOMPILED_GRAPH");
    // Checking is on by default. With the variable unset, or set to "symbols" or "all", symbols
    // are compared; another value, including an empty one, turns the comparison off.
    state = value == nullptr || std::strcmp(value, "symbols") == 0 || std::strcmp(value, "all") == 0 ? 1 : 0;
    verify_symbols.store(state);
  }
  return state == 1;
}

// Marks the graph as refused. FindPrecompiledGraph copies the extent result to its caller and
// insists that a failed verification does not carry a successful one, so the failure paths of
// matching set it before they return.
void SetIncompatible(UlxCompiledGraph* compiled_graph) {
  compiled_graph->pcg_extent_comparison = ULX_PCG_INCOMPATIBLE_DIMENSIONS;
  compiled_graph->pcg_min_comparison = ULX_PCG_INCOMPATIBLE_DIMENSIONS;
}

// 0 when the settings hold the stored symbols' values, else 1 with the ERROR lines.
int VerifyExternalSymbols(const precompiled_graph_proto::ExternalSymbols& symbols, const UlxCompileGraphInfo& info) {
  // The counts must agree before the names are compared, so a setting that the stored graph knows
  // nothing about is noticed as well and not passed over in silence.
  if (symbols.symbol_size() != info.num_parameter_settings) {
    LOG(ERROR) << "Symbol size mismatch: proto has " << symbols.symbol_size() << " symbols, but compiled graph has "
               << info.num_parameter_settings << " parameters.";
    return 1;
  }
  for (const precompiled_graph_proto::ExternalSymbol& symbol : symbols.symbol()) {
    const UlxParameterSetting* setting = nullptr;
    // The search ends at the first setting with the symbol's name; a later one of the same name is
    // not considered. Settings without a name are skipped.
    for (int32_t i = 0; i < info.num_parameter_settings && setting == nullptr; ++i) {
      const UlxParameterSetting& candidate = info.parameter_settings[i];
      if (candidate.name != nullptr && symbol.name() == candidate.name) setting = &candidate;
    }
    if (setting == nullptr) {
      LOG(ERROR) << "Could not find parameter: " << symbol.name() << " in UlxCompileGraphInfo";
      return 1;
    }
    int64_t value = 0;
    // The order of the conditions matters: the element type is range-checked and the value pointer
    // tested before ConvertToInteger reads through it. Stored symbols are integers, so a
    // half-precision setting or an array cannot be compared and counts as a mismatch.
    if (setting->type.shape.dimensions != 0 || setting->value == nullptr || setting->type.element_type < 0 ||
        setting->type.element_type == ULX_FLOAT16 || setting->type.element_type >= ULX_kMaxProcessorNumericType ||
        !ConvertToInteger(setting->type.element_type, setting->value, &value)) {
      LOG(ERROR) << "Parameter " << symbol.name() << " is not a scalar of a processor integer type";
      return 1;
    }
    if (value != symbol.value()) {
      LOG(ERROR) << "Mismatched external symbol values; proto: " << symbol.value() << ", compile graph info: " << value
                 << ", name " << symbol.name();
      return 1;
    }
  }
  return 0;
}

// Whether the stored node can serve the requested one: name, direction and MIPI kind.
bool SuitsNode(const GraphTransferNode& stored, const UlxNode& node, const std::string& name) {
  // The name is compared first; a node of the right name but the wrong direction still does not
  // match, and the caller goes on to the next candidate.
  if (stored.parameter_name() != name) return false;
  const int32_t source = stored.source_terminal();
  // A node that the request reads must start outside the IPU, at DRAM or MIPI. Other nodes are
  // outputs and must start inside, at a line buffer, a processor or the internal terminal.
  if (node.transfer_type() == UlxNode::kTransferRead) {
    if (source != ulx_hal::DMA_CHANNEL_TERMINAL_DRAM && source != ulx_hal::DMA_CHANNEL_TERMINAL_MIPI) return false;
  } else if (source != ulx_hal::DMA_CHANNEL_TERMINAL_LBP && source != ulx_hal::DMA_CHANNEL_TERMINAL_STP &&
             source != ulx_hal::DMA_CHANNEL_TERMINAL_INTERNAL) {
    return false;
  }
  // Either end may be the MIPI one, which covers inputs and outputs alike. The stored node and the
  // requested one must agree on it, so a DRAM node cannot take the place of a MIPI node of the
  // same name.
  const bool mipi = source == ulx_hal::DMA_CHANNEL_TERMINAL_MIPI ||
                    stored.destination_terminal() == ulx_hal::DMA_CHANNEL_TERMINAL_MIPI;
  return mipi == (node.kind() == UlxNode::kTransferMipi);
}

MipiStreamInfo ProtoToMipiStream(const precompiled_graph_proto::MipiStreamInfo& proto) {
  MipiStreamInfo stream;
  stream.image_width = proto.image_width();
  stream.image_height = proto.image_height();
  stream.stream_id = proto.stream_id();
  stream.processor_data_type = proto.processor_data_type();
  stream.stripe_height = proto.stripe_height();
  stream.segment_start = proto.segment_start();
  stream.segment_end = proto.segment_end();
  stream.segment_words_per_row = proto.segment_words_per_row();
  stream.segments_per_row = proto.segments_per_row();
  return stream;
}

// The transfer-node entry of a validated stored node.
CompiledGraphTransferNode ProtoToTransferNode(const GraphTransferNode& proto) {
  // Expects a node that ValidateTransferNode accepted. The type put in here is the stored one;
  // MatchTransferNodes needs it for the comparison and then overwrites it with the requested type.
  CompiledGraphTransferNode node;
  node.pipeline_node_name = proto.pipeline_node_name();
  node.parameter_name = proto.parameter_name();
  node.type = ProtoToParameterType(proto.parameter_type());
  node.dma_node_id = 0;
  node.source_terminal = proto.source_terminal();
  node.destination_terminal = proto.destination_terminal();
  for (const precompiled_graph_proto::DmaChannelInfo& channel : proto.dma_channel()) {
    // Inputs and outputs register their channels through different calls, so the terminals are set
    // above before the direction is asked for.
    if (node.direction() == CompiledGraphTransferNode::DMA_DIRECTION_TO_IPU) {
      node.AddInputDmaChannel(ProtoToDmaChannelConfig(channel));
    } else {
      node.AddDmaChannel(ProtoToDmaChannelConfig(channel));
    }
  }
  if (proto.has_mipi_stream()) node.SetMipiStreamInfo(ProtoToMipiStream(proto.mipi_stream()));
  node.is_mipi_direct_to_dram_transfer = proto.is_mipi_direct_to_dram_transfer();
  return node;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Matching and verification

bool IsSuccessfulFindPcgResult(int32_t result) {
  // A request may be as large as the stored graph or smaller. Larger, mixed, incompatible and
  // unknown results do not count as found.
  return result == ULX_PCG_EQUAL_DIMENSIONS || result == ULX_PCG_SMALLER_DIMENSIONS;
}

// Folds one pair of types into the result for the whole request. The extent state is 0 nothing
// seen, 1 incompatible, 2 equal, 3 some larger and some smaller, 4 request larger, 5 request
// smaller; the minimum state uses 0 to 3 in the same way, with 3 for different. State 1 is final,
// so later nodes cannot make an incompatible request look usable.
void PcgDimensionComparison::Add(const UlxParameterType& requested, const UlxParameterType& stored) {
  if (extents_ == 1) return;
  if (requested.element_type != stored.element_type || requested.shape.dimensions != stored.shape.dimensions ||
      stored.shape.dimensions > kUlxMaxDimensions) {
    extents_ = minimums_ = 1;
    return;
  }
  const uint32_t dimensions = stored.shape.dimensions;
  // Kinds are looked at for the whole shape before any extent is compared, so an incompatible
  // dimension at the end does not leave a half-updated result. An unknown stored kind is
  // incompatible even when the request has the same kind.
  for (uint32_t d = 0; d < dimensions; ++d) {
    if (stored.shape.dim[d].kind == ULX_UNKNOWN_SIZE || stored.shape.dim[d].kind != requested.shape.dim[d].kind) {
      extents_ = minimums_ = 1;
      return;
    }
  }
  // The first compatible pair starts from "equal"; later pairs keep what was found before, so the
  // states build up over the request's nodes.
  if (extents_ == 0) extents_ = 2;
  if (minimums_ == 0) minimums_ = 2;
  for (uint32_t d = 0; d < dimensions; ++d) {
    const UlxDimension& have = stored.shape.dim[d];
    const UlxDimension& want = requested.shape.dim[d];
    // Minimums are compared without regard to which is larger: one difference settles the state
    // for good.
    if (minimums_ != 3 && have.min != want.min) {
      VLOG(1) << "Parameter 1 min: " << have.min << "Parameter 2 min: " << want.min;
      minimums_ = 3;
    }
    // Mixed extents cannot change any more, but the loop goes on because the minimums of the
    // remaining dimensions still count.
    if (extents_ == 3) continue;
    // Moving in the opposite direction to an earlier result gives "mixed". With 1920 x 1080
    // stored, a request of 1280 x 1080 ends as 5, smaller; a request of 1280 x 1200 becomes 5 at
    // the width and then 3 at the height.
    if (have.extent < want.extent) {
      extents_ = extents_ == 5 ? 3 : 4;
    } else if (have.extent > want.extent) {
      extents_ = extents_ == 4 ? 3 : 5;
    }
  }
}

// Names the state from the request's side: "larger" means that the request exceeds the stored
// graph, and "smaller" that it fits inside. State 0, where no pair was compared, gives "unknown".
int32_t PcgDimensionComparison::extent_comparison() const {
  switch (extents_) {
    case 2:
      return ULX_PCG_EQUAL_DIMENSIONS;
    case 3:
      return ULX_PCG_UNEQUAL_DIMENSIONS;
    case 4:
      return ULX_PCG_LARGER_DIMENSIONS;
    case 5:
      return ULX_PCG_SMALLER_DIMENSIONS;
    case 1:
      return ULX_PCG_INCOMPATIBLE_DIMENSIONS;
    default:
      return ULX_PCG_UNKNOWN_DIMENSIONS;
  }
}

// There are just two answers here. Incompatible types and a comparison that saw no pair also count
// as unequal, which leads StripesNeedUpdate to ask for new stripes.
int32_t PcgDimensionComparison::min_comparison() const {
  return minimums_ == 2 ? ULX_PCG_EQUAL_DIMENSIONS : ULX_PCG_UNEQUAL_DIMENSIONS;
}

// Pairs the request's nodes with the stored ones by name, direction and kind, fills the graph's
// transfer entries and decides from the sizes whether the graph can serve the request. Returns 0
// when it can, else 1 with the reason logged.
int MatchTransferNodes(const PrecompiledGraph& message, const std::vector<UlxNode*>& nodes,
                       const std::vector<std::string>& node_names, UlxCompiledGraph* compiled_graph) {
  if (nodes.size() != node_names.size()) {
    LOG(ERROR) << "Check failed: transfer_nodes.size() == transfer_node_names.size()";
    SetIncompatible(compiled_graph);
    return 1;
  }
  PcgDimensionComparison comparison;
  bool any_transfer_node = false;
  for (size_t i = 0; i < nodes.size(); ++i) {
    UlxNode* node = nodes[i];
    // Null entries and nodes that are not transfers are passed over; VerifyPrecompiledGraph
    // records the internal ones separately.
    if (node == nullptr || !node->IsTransferNode()) continue;
    any_transfer_node = true;
    if (node->transfer_type() == UlxNode::kTransferReadAndWrite) {
      LOG(ERROR) << "MipiDirectToDram not yet supported in precompiled graph";
      SetIncompatible(compiled_graph);
      return 1;
    }
    const GraphTransferNode* stored = nullptr;
    for (const GraphTransferNode& candidate : message.transfer_nodes().transfer_node()) {
      if (SuitsNode(candidate, *node, node_names[i])) {
        stored = &candidate;
        break;
      }
    }
    // An input that no program of the stored graph reads has no transfer: the request's buffer for
    // it is taken and not used, as by the compiled graph.
    if (stored != nullptr && IsUnreadInput(*stored)) {
      // The request's node may not stay in the transfer table, where later steps would look for a
      // DMA stage and channels that it does not have. It also takes no part in the size
      // comparison.
      compiled_graph->transfer_nodes.erase(node);
      compiled_graph->unread_input_nodes.emplace(node, node_names[i]);
      continue;
    }
    if (stored == nullptr) {
      LOG(ERROR) << "Could not find GraphTransferNode: " << node_names[i] << " in precompiled graph proto";
      SetIncompatible(compiled_graph);
      return 1;
    }
    // The whole entry is replaced, so channels held under the same node from before do not mix
    // with the stored ones.
    CompiledGraphTransferNode& entry = compiled_graph->transfer_nodes[node];
    entry = ProtoToTransferNode(*stored);
    VLOG(1) << "For transfer node: " << node_names[i];
    VLOG(1) << "Requested (i.e. actual) parameter: " << node->type_;
    VLOG(1) << "Max (i.e. PCG) parameter: " << entry.type;
    // The comparison must come before the next step, which replaces the stored type by the
    // requested one. After the replacement, the computation of stripes and the fit check read the
    // request's sizes from the entry.
    comparison.Add(node->type_, entry.type);
    entry.type = node->type_;
  }
  if (!any_transfer_node) {
    LOG(ERROR) << "A request without transfer nodes cannot use a precompiled graph";
    SetIncompatible(compiled_graph);
    return 1;
  }
  compiled_graph->pcg_extent_comparison = comparison.extent_comparison();
  compiled_graph->pcg_min_comparison = comparison.min_comparison();
  // Stored sizes are an upper limit, so a request that exceeds them in one dimension is refused
  // even if it is smaller in another.
  switch (compiled_graph->pcg_extent_comparison) {
    case ULX_PCG_INCOMPATIBLE_DIMENSIONS:
      LOG(ERROR) << "Input transfer_nodes incompatible with pcg transfer_nodes";
      return 1;
    case ULX_PCG_UNEQUAL_DIMENSIONS:
      LOG(ERROR) << "Input transfer_nodes is unequal (some nodes are larger,"
                 << " and some are smaller) compared to pcg transfer_nodes";
      return 1;
    case ULX_PCG_LARGER_DIMENSIONS:
      LOG(ERROR) << "Actual dimensions in transfer_nodes bigger than maximum "
                 << "dimension in corresponding pcg transfer_nodes";
      return 1;
    default:
      return 0;
  }
}

// Checks the stored graph against the request's device first, then its symbols, and matches the
// transfer nodes last. The order lets a graph made for other hardware fail before the request's
// nodes are entered into it.
int VerifyPrecompiledGraph(const std::vector<UlxNode*>& nodes, const std::vector<std::string>& node_names,
                           const UlxCompileGraphInfo& info, UlxCompiledGraph* compiled_graph,
                           const PrecompiledGraph& message) {
  CHECK(info.device != nullptr) << "Check failed: compile_graph_info.device != nullptr ";
  const SimpleIpuResourceAllocator& allocator = *info.device->resource_allocator();
  // Logs the absent resource and gives the failure status, so that the loops below can return its
  // result directly.
  auto missing = [&](const char* what, int32_t id) {
    LOG(INFO) << "Device does not have " << what << ": " << id << " required by precompiled_graph";
    LOG(ERROR) << "Device: " << static_cast<const void*>(info.device) << " does not contain all resources required by "
               << "precompiled graph";
    return 1;
  };
  for (const ProgramBinary& blob : message.program_blobs().blob()) {
    if (!Contains(allocator.stp_ids(), blob.stp_id())) return missing("STP", blob.stp_id());
  }
  for (const auto& entry : message.linebuffer_configurations().linebuffer_configuration()) {
    const int32_t lbp_id = entry.linebuffer_identifier().lbp_id();
    if (!Contains(allocator.lbp_ids(), lbp_id)) return missing("LBP", lbp_id);
  }
  for (const GraphTransferNode& node : message.transfer_nodes().transfer_node()) {
    // MIPI transfers are left out, as in validation: their channel numbers are not compared with
    // the DMA channels that the allocator offers.
    if (node.has_mipi_stream() || node.is_mipi_direct_to_dram_transfer()) continue;
    for (const auto& channel : node.dma_channel()) {
      if (!Contains(allocator.dma_channel_ids(), channel.channel_id()))
        return missing("DMA channel", channel.channel_id());
    }
  }
  // The blobs' places must lie in this device's memories.
  if (compiled_graph->application != nullptr && info.device->ipu_target() != nullptr) {
    // Checks the upper end of each blob's place, which could not be done while loading because the
    // file does not say on which device it will run.
    for (const mapping::CompiledMemoryBlob* blob : compiled_graph->application->blobs()) {
      std::string error;
      if (!mapping::ValidateBlobLocations(blob->locations(), info.device->ipu_target()->ipu_desc(), &error)) {
        LOG(ERROR) << "Precompiled graph " << compiled_graph->name << ": data blob " << blob->name() << ": " << error;
        SetIncompatible(compiled_graph);
        return 1;
      }
    }
  }
  // Has to be set before stripes are computed anew, since that step takes the IPU's description
  // from the graph's device and stops the process without one.
  compiled_graph->device = info.device;
  // A file that stores no symbols passes without a comparison, whatever settings the request
  // brings.
  if (VerifySymbolsEnabled() && message.has_external_symbols() &&
      VerifyExternalSymbols(message.external_symbols(), info) != 0) {
    LOG(ERROR) << "Verifying external symbols failed";
    SetIncompatible(compiled_graph);
    return 1;
  }
  // Cleared first because a preloaded graph serves one request after another, and nodes of an
  // earlier request must not remain.
  compiled_graph->internal_nodes.clear();
  for (size_t i = 0; i < nodes.size() && i < node_names.size(); ++i) {
    if (nodes[i] != nullptr && nodes[i]->kind() == UlxNode::kInternal) {
      compiled_graph->internal_nodes.emplace(node_names[i], nodes[i]);
    }
  }
  return MatchTransferNodes(message, nodes, node_names, compiled_graph);
}

// Puts the cache back to "not yet looked up", so the next verification reads the environment
// again.
void ResetVerifyPrecompiledGraphForTesting() { verify_symbols.store(-1); }

// ---------------------------------------------------------------------------------------------
// The loader

DmaChannelConfig ProtoToDmaChannelConfig(const precompiled_graph_proto::DmaChannelInfo& proto) {
  // Serves the channels of transfer nodes and those of stripes. It checks nothing itself; the
  // regions and offsets were checked by ValidateDmaChannel when the file was validated.
  DmaChannelConfig channel;
  channel.channel_id = proto.channel_id();
  ProtoToLinebufferAddress(proto.linebuffer_address(), &channel.linebuffer_address);
  channel.linebuffer_offset = ProtoToCoordinatePair(proto.linebuffer_offset());
  channel.image_offset = ProtoToCoordinatePair(proto.image_offset());
  channel.image_region = ProtoToImageRegion(proto.image_region());
  channel.component_range = ProtoToRange(proto.component_range());
  channel.sheet_size = ProtoToCoordinatePair(proto.sheet_size());
  channel.stripe_height = proto.stripe_height();
  channel.noc_outstanding = proto.noc_outstanding();
  channel.retry_interval = proto.retry_interval();
  // A stored graph carries no gather configuration, and ValidatePrecompiledGraph refuses one whose
  // options ask for gathering, so the mode is fixed.
  channel.gather_mode = false;
  return channel;
}

// Checks the message as a whole before anything is built from it. The converters index arrays and
// cast enumerations on the strength of these checks, so a new field that is used that way needs
// its check here. Data blobs and the stripes' symbols are checked later, while they are converted.
bool ValidatePrecompiledGraph(const PrecompiledGraph& message, std::string* error) {
  // Refuses two dots anywhere in the name, not just as a path component, so "a..b" is refused as
  // well.
  if (message.name().find('/') != std::string::npos || message.name().find("..") != std::string::npos) {
    *error = "graph name \"" + message.name() + "\" holds \"/\" or \"..\"";
    return false;
  }
  for (const GraphTransferNode& node : message.transfer_nodes().transfer_node()) {
    if (!ValidateTransferNode(node, error)) return false;
  }
  for (const ProgramBinary& blob : message.program_blobs().blob()) {
    // Processor ids start at 1 here. The size must be positive because the reader later demands a
    // file of exactly that many bytes.
    if (blob.stp_id() < 1 || blob.size_bytes() <= 0) {
      *error = "program binary " + blob.filename() + ": STP id " + std::to_string(blob.stp_id()) + ", size " +
               std::to_string(blob.size_bytes());
      return false;
    }
    if (!IsPlainFileName(blob.filename())) {
      *error = "program binary file name \"" + blob.filename() + "\" is not a plain name in the binary folder";
      return false;
    }
  }
  // Has to pass before the channels are checked, since those look up their line buffers in this
  // list.
  if (!ValidateLinebufferConfigurations(message.linebuffer_configurations().linebuffer_configuration(), error)) {
    return false;
  }
  const auto& graph_linebuffers = message.linebuffer_configurations().linebuffer_configuration();
  for (const GraphTransferNode& node : message.transfer_nodes().transfer_node()) {
    // A MIPI stream's channel addresses no line buffer of the graph.
    if (node.has_mipi_stream() || node.is_mipi_direct_to_dram_transfer()) continue;
    for (const precompiled_graph_proto::DmaChannelInfo& channel : node.dma_channel()) {
      if (!ValidateDmaChannel(channel, graph_linebuffers, nullptr, error)) {
        *error = "transfer node " + node.parameter_name() + ": " + *error;
        return false;
      }
    }
  }
  for (const precompiled_graph_proto::StripeConfiguration& stripe : message.stripe_configuration()) {
    if (!ValidateLinebufferConfigurations(stripe.linebuffer_configuration(), error)) return false;
    for (const precompiled_graph_proto::DmaChannelInfo& channel : stripe.dma_channel_configuration()) {
      // The stripe's own list is passed along with the graph's, because a stripe may address a
      // line buffer that it configures itself. A channel of the graph gets no such second list.
      if (!ValidateDmaChannel(channel, graph_linebuffers, &stripe.linebuffer_configuration(), error)) {
        *error = "stripe " + std::to_string(stripe.stripe_id()) + ": " + *error;
        return false;
      }
    }
    for (const auto& stp : stripe.stp_configuration()) {
      if (stp.stp_id() < 1) {
        *error = "stripe " + std::to_string(stripe.stripe_id()) + ": Check failed: stp_id > 0";
        return false;
      }
    }
  }
  if (message.has_translator_options()) {
    const precompiled_graph_proto::TranslatorOptions& options = message.translator_options();
    if (options.option_name_size() != options.option_value_size()) {
      *error = "translator options: unequal name and value lists";
      return false;
    }
    // The options are applied to a throwaway object to learn whether each name and value is
    // accepted, and to read the effective gather option after the last one, in case an option is
    // listed twice.
    translation::TranslatorOptions scratch;
    for (int i = 0; i < options.option_name_size(); ++i) {
      if (!scratch.SetOption(options.option_name(i), options.option_value(i))) {
        *error = "translator options: refused option " + options.option_name(i);
        return false;
      }
    }
    // The file holds no gather configuration to run a gathering pipeline with.
    if (scratch.enable_dma_gather_) {
      *error = "the pipeline gathers through DMA, which a precompiled graph cannot hold";
      return false;
    }
  }
  return true;
}

void LoadLinebufferConfigs(const precompiled_graph_proto::LinebufferConfigurations& linebuffer_configurations,
                           UlxCompiledGraph* compiled_graph) {
  for (const auto& entry : linebuffer_configurations.linebuffer_configuration()) {
    const LinebufferIdentifier id = ProtoToLinebufferIdentifier(entry.linebuffer_identifier());
    // Removing before adding makes the last entry win when an identifier is listed twice, and lets
    // the function run on a graph that already has configurations.
    compiled_graph->RemoveLinebufferConfig(id);
    compiled_graph->AddLinebufferConfig(id, ProtoToLinebufferConfig(entry.linebuffer_config()));
  }
}

bool ProtoToCompiledApplication(const precompiled_graph_proto::CompiledApplication& application,
                                UlxCompiledGraph* compiled_graph, std::string* error) {
  // The application is built aside and moved into the graph at the end, so a refused blob leaves
  // the graph's application as it was.
  auto rebuilt = std::make_unique<mapping::CompiledApplication>(PROGRAM_PISA);
  rebuilt->set_emulate_32bit_io(application.emulate_32bit_io());
  for (const precompiled_graph_proto::DataBlob& proto_blob : application.data_blob()) {
    std::unique_ptr<mapping::DataBlob> blob = ProtoToDataBlob(proto_blob, error);
    if (blob == nullptr) return false;
    // Blobs are added in file order, which the stored stripes depend on: their symbols name a blob
    // by its place in this list. The application takes over the released pointer.
    rebuilt->AddDataBlob(blob.release());
  }
  // Comes after the last blob is added, so that the host copies of the whole set are allocated in
  // one go.
  AllocateDataBlobHostMemory(rebuilt.get());
  compiled_graph->application = std::move(rebuilt);
  return true;
}

bool LoadStripeConfigurations(const PrecompiledGraph& message, UlxCompiledGraph* compiled_graph, std::string* error) {
  // Cleared at the start and filled at the end, so a failure in between leaves the graph without
  // stripes rather than with some of them.
  compiled_graph->stripe_configurations.clear();
  VLOG(1) << "Loading original stripe configurations from PCG";
  // The stripes hold pointers to the application's blobs, so ProtoToCompiledApplication must have
  // run. Replacing the application afterwards would leave those pointers dangling.
  CHECK(compiled_graph->application != nullptr);
  const std::vector<mapping::CompiledMemoryBlob*>& blobs = compiled_graph->application->blobs();
  std::vector<StripeConfiguration> stripes;
  for (const precompiled_graph_proto::StripeConfiguration& proto : message.stripe_configuration()) {
    StripeConfiguration stripe;
    stripe.stripe_id = proto.stripe_id();
    for (const precompiled_graph_proto::StpStripeConfiguration& stp : proto.stp_configuration()) {
      for (const precompiled_graph_proto::LateBoundExternalSymbol& symbol : stp.late_bound_symbol()) {
        // Blob ids are their places in the application.
        const int32_t id = symbol.data_blob_id();
        // The range test comes first and keeps the lookup inside the list. The blob must then also
        // carry the id under which it was found, otherwise a patch would go to the wrong blob.
        if (id < 0 || static_cast<size_t>(id) >= blobs.size() || blobs[id]->id() != id) {
          *error = "stripe " + std::to_string(stripe.stripe_id) + ": no data blob " + std::to_string(id);
          return false;
        }
        mapping::DataBlob* blob = blobs[id]->ToDataBlob();
        std::string name;
        if (!ParameterAt(*blob, symbol.parameter_location(), &name)) {
          *error = "stripe " + std::to_string(stripe.stripe_id) + ": no parameter of data blob " + blob->name() +
                   " starts at " + std::to_string(symbol.parameter_location());
          return false;
        }
        // A patch records the value, the blob and the place in it, so that running the stripe
        // needs no lookup by name. Patches are grouped by processor, and one processor may have
        // several.
        stripe.stp_blob_patches[stp.stp_id()].push_back(
            StripeConfiguration::BlobPatch{symbol.symbol().value(), blob, symbol.parameter_location(), name});
        stripe.stp_symbol_values[stp.stp_id()].emplace(name, symbol.symbol().value());
      }
    }
    for (const auto& entry : proto.linebuffer_configuration()) {
      stripe.linebuffer_configs.emplace(ProtoToLinebufferIdentifier(entry.linebuffer_identifier()),
                                        ProtoToLinebufferConfig(entry.linebuffer_config()));
    }
    for (const auto& channel : proto.dma_channel_configuration()) {
      stripe.dma_channel_configurations.emplace(channel.channel_id(), ProtoToDmaChannelConfig(channel));
    }
    // The stripes keep the order of the file.
    stripes.push_back(std::move(stripe));
  }
  compiled_graph->stripe_configurations = std::move(stripes);
  return true;
}

// Builds the parts that need nothing but the message: no files and no request.
// UlxCreateCompiledGraph can therefore run it again on a kept message to make a copy. The
// application is built before the stripes, which point into it.
bool FillCompiledGraphFromPcg(const PrecompiledGraph& message, UlxCompiledGraph* compiled_graph) {
  LoadLinebufferConfigs(message.linebuffer_configurations(), compiled_graph);
  std::string error;
  if (!ProtoToCompiledApplication(message.application(), compiled_graph, &error) ||
      !LoadStripeConfigurations(message, compiled_graph, &error)) {
    LOG(ERROR) << "Load PCG: precompiled graph " << message.name() << ": " << error;
    return false;
  }
  // A graph stored with the IR form takes another route when the request's sizes differ:
  // UpdateStripeConfigurations then copies the IR again and does not rebuild a pipeline.
  if (message.has_pipeline_ir()) {
    compiled_graph->pipeline_ir = std::make_unique<pipeline_ir::PipelineIr>(message.pipeline_ir());
    compiled_graph->set_use_pipeline_ir(true);
  }
  return true;
}

bool LoadProgramBinaries(const std::string& binary_dir, const precompiled_graph_proto::ProgramBlobs& program_blobs,
                         UlxCompiledGraph* compiled_graph) {
  // The way of uploading decides which of the two stored forms is usable, and a set of binaries
  // must be entirely of that form: an instruction memory image for DMA, a plain blob for register
  // writes.
  const bool dma = UseDmaForUpload();
  const ProgramBinary::BinaryType required =
      dma ? ProgramBinary::BINARY_TYPE_IRAM_IMAGE : ProgramBinary::BINARY_TYPE_BLOB;
  for (const ProgramBinary& proto_blob : program_blobs.blob()) {
    const std::string path = JoinPath(binary_dir, proto_blob.filename());
    auto refuse = [&](const std::string& problem) {
      LOG(ERROR) << "Load PCG: program binary " << path << " of STP " << proto_blob.stp_id() << ": " << problem;
      return false;
    };
    if (proto_blob.type() != required) {
      return refuse(std::string("binary type ") + ProgramBinary::BinaryType_Name(proto_blob.type()) +
                    " cannot be used by " + (dma ? "DMA" : "register-write") + " upload");
    }
    // The same conditions as in ValidatePrecompiledGraph, tested again at the point where the name
    // becomes a path, because this function can be called with a list of blobs alone.
    if (!IsPlainFileName(proto_blob.filename()) || proto_blob.size_bytes() <= 0) {
      return refuse("not a plain file name with a size");
    }
    std::vector<uint8_t> bytes;
    std::string error;
    if (!ReadBinaryFile(path, proto_blob.size_bytes(), &bytes, &error)) return refuse(error);
    // A file named after its hash is checked against its content, so a damaged or exchanged binary
    // of the same size is noticed. Files with other names carry no such evidence and are checked
    // for size alone.
    if (IsHashFileName(proto_blob.filename()) &&
        std::to_string(CityHash64(reinterpret_cast<const char*>(bytes.data()), bytes.size())) + ".bpisa" !=
            proto_blob.filename()) {
      return refuse("content does not match the hash it is named after");
    }
    if (dma) {
      InstructionRamImage image;
      image.set_name(proto_blob.name());
      if (LoadInstructionRamImageFromFile(&image, path, static_cast<uint64_t>(proto_blob.size_bytes())) !=
          ULX_SUCCESS) {
        return refuse("cannot be read as an instruction image");
      }
      // Erasing first lets the image replace one already held for that processor; emplace by
      // itself would keep the old one.
      compiled_graph->ram_images.erase(proto_blob.stp_id());
      compiled_graph->ram_images.emplace(proto_blob.stp_id(), std::move(image));
    } else {
      assembler::ProgramBinary& binary = compiled_graph->program_binaries[proto_blob.stp_id()];
      binary.name = proto_blob.name();
      // The bytes are moved out, so `bytes` must not be used after this point; it is a fresh
      // vector in each round.
      binary.bytes = std::move(bytes);
    }
  }
  return true;
}

PcgFileLoad LoadPrecompiledGraphFile(const std::string& pcg_dir, const std::string& pcg_file_name,
                                     const std::string& binary_dir, std::unique_ptr<UlxCompiledGraph>* compiled_graph,
                                     std::unique_ptr<PrecompiledGraph>* message) {
  const std::string path = JoinPathUnlessAbsolute(pcg_dir, pcg_file_name);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Kept apart from a refusal: PreloadBase goes on to search subfolders when the file cannot be
  // opened, but not when it exists and is faulty.
  if (fd < 0) return kPcgNotOpened;
  VLOG(1) << "Loading PCG file: " << path;
  auto parsed = std::make_unique<PrecompiledGraph>();
  {
    google::protobuf::io::FileInputStream file_input_stream(fd);
    // The stream owns the descriptor from here and closes it at the end of the block, on the
    // failing return as well.
    file_input_stream.SetCloseOnDelete(true);
    if (!parsed->ParseFromZeroCopyStream(&file_input_stream)) {
      LOG(ERROR) << "Load PCG: " << path << ": the file does not parse as a precompiled graph";
      return kPcgRefused;
    }
  }
  std::string error;
  // Must come before the graph is filled, as the converters take indexes and enumerations from the
  // message without testing them again.
  if (!ValidatePrecompiledGraph(*parsed, &error)) {
    LOG(ERROR) << "Load PCG: " << path << ": " << error;
    return kPcgRefused;
  }
  auto graph = std::make_unique<UlxCompiledGraph>(parsed->name());
  if (!FillCompiledGraphFromPcg(*parsed, graph.get())) {
    LOG(ERROR) << "Load PCG: " << path << ": refused";
    return kPcgRefused;
  }
  // Without a binary folder the binaries are looked for next to the file itself, so a graph and
  // its programs can be moved together.
  const std::string binaries = binary_dir.empty() ? Dirname(path) : binary_dir;
  if (!LoadProgramBinaries(binaries, parsed->program_blobs(), graph.get())) {
    LOG(ERROR) << "Load PCG: " << path << ": refused";
    return kPcgRefused;
  }
  *compiled_graph = std::move(graph);
  *message = std::move(parsed);
  // The two results are handed over just before this, so on the other returns the caller's
  // pointers are unchanged. The message is returned as well because matching and the update of
  // stripes still read it.
  return kPcgLoaded;
}

bool ProtoToMappingInfo(const PrecompiledGraph& message, UlxCompiledGraph::MappingInfo* mapping_info,
                        RebuiltPipeline* rebuilt_pipeline) {
  // The chain names the first absent part. A mapping can be rebuilt from the four parts together,
  // not from some of them.
  const char* missing = !message.has_pipeline_graph()       ? "Check failed: proto_pcg.has_pipeline_graph() "
                        : !message.has_pipeline_mapping()   ? "Check failed: proto_pcg.has_pipeline_mapping() "
                        : !message.has_pipeline_shape()     ? "Check failed: proto_pcg.has_pipeline_shape() "
                        : !message.has_translator_options() ? "Check failed: proto_pcg.has_translator_options() "
                                                            : nullptr;
  if (missing != nullptr) {
    LOG(ERROR) << "Precompiled graph " << message.name() << ": " << missing;
    return false;
  }
  if (!ProtoToPipeline(message.pipeline_graph(), rebuilt_pipeline)) {
    LOG(ERROR) << "Precompiled graph " << message.name() << ": the pipeline cannot be rebuilt";
    return false;
  }
  // A plain pointer into `rebuilt_pipeline`, which must therefore outlive the mapping. The direct
  // load keeps it in the compiled graph, the preloaded set in its own stores.
  mapping_info->pipeline = rebuilt_pipeline->pipeline.get();
  mapping_info->pipeline_mapping = *ProtoToPipelineMapping(message.pipeline_mapping());
  mapping_info->pipeline_shape = *ProtoToPipelineShape(message.pipeline_shape());
  mapping_info->translator_options = *ProtoToTranslatorOptions(message.translator_options());
  return true;
}

namespace {

// The stripe width a stored output was compiled for: the width of its channel's region in the first
// stored stripe; 0 for an output without stripes.
int32_t StoredStripeWidth(const PrecompiledGraph& message, const CompiledGraphTransferNode& node) {
  // Width 0 asks for no striping, which is how a graph stored without stripes ends up with one
  // stripe for the whole image.
  if (message.stripe_configuration_size() == 0) return 0;
  for (const auto& stored : message.stripe_configuration(0).dma_channel_configuration()) {
    for (const DmaChannelConfig& channel : node.dma_channels) {
      if (channel.channel_id != stored.channel_id()) continue;
      const base::ImageRegion region = ProtoToImageRegion(stored.image_region());
      // Inclusive edges: a stored region from 0 to 63 gives stripes 64 wide. The width is limited
      // to what a 32-bit value holds.
      return static_cast<int32_t>(std::clamp<int64_t>(region.right - region.left + 1, 0, INT32_MAX));
    }
  }
  return 0;
}

// The stripe configurations of the graph's pipeline, mapping and transfer nodes for the request's
// image sizes (the transfer nodes' types): each transfer node's DMA stage is given the requested
// extents, the outputs are cut into stripes of the stored width (one stripe for a graph stored
// without), and the line buffers, DMA channels and region symbols of each stripe are computed. The
// pipeline is left shaped for the last stripe. False with the problem in `error` when the stored
// mapping cannot serve the request.
bool RecomputeStripeConfigurations(const PrecompiledGraph& message, UlxCompiledGraph* compiled_graph,
                                   std::string* error) {
  Pipeline* pipeline = compiled_graph->pipeline();
  // Expects a mapping set by UpdateStripeConfigurations and a device set by
  // VerifyPrecompiledGraph; calling it earlier stops the process.
  CHECK(pipeline != nullptr && compiled_graph->device != nullptr);
  std::map<UlxNode*, TransferNodeEntry> entries;
  for (const auto& [node, transfer_node] : compiled_graph->transfer_nodes) {
    // Stripes patch a job's set-ups by channel: those of writers of their own rows sharing one
    // channel cannot be told apart.
    std::set<int32_t> channel_ids;
    for (const DmaChannelConfig& channel : transfer_node.dma_channels) {
      // The insertion reports whether the id is new, so the second channel of one node with the
      // same id is the one refused.
      if (channel_ids.insert(channel.channel_id).second) continue;
      *error = SharedRowChannelRefusal(transfer_node.pipeline_node_name, channel.channel_id);
      return false;
    }
    PipelineStage* stage = nullptr;
    for (PipelineStage* candidate : pipeline->dma_stages()) {
      if (candidate->dma_operation()->name == transfer_node.pipeline_node_name) stage = candidate;
    }
    if (stage == nullptr) {
      *error = "no DMA stage of transfer node " + transfer_node.pipeline_node_name;
      return false;
    }
    const UlxShape& shape = transfer_node.type.shape;
    // Both a width and a height are read below, so a parameter with fewer than two dimensions
    // cannot be served by this route.
    if (shape.dimensions < 2) {
      *error = "transfer node " + transfer_node.pipeline_node_name + " is not an image";
      return false;
    }
    DmaOperation* operation = stage->dma_operation();
    // The external and the IPU-side description must both get the request's size, or the stage
    // would disagree with itself about its image. Either may be absent.
    for (BufferDescription* description : {operation->buffer.get(), operation->ipu_buffer.get()}) {
      if (description == nullptr) continue;
      description->width_ = static_cast<int64_t>(shape.dim[0].extent);
      description->height_ = static_cast<int64_t>(shape.dim[1].extent);
    }
    // The origin as the transfer node gives it: striping moved an output's origin to its last
    // stripe, and a preloaded pipeline keeps it from the request before.
    const int64_t min_x = shape.dim[0].min;
    const int64_t min_y = shape.dim[1].min;
    // Minimums are 64-bit in the shape and 32-bit in the DMA operation; the test keeps the casts
    // below from changing the value.
    if (min_x < INT32_MIN || min_x > INT32_MAX || min_y < INT32_MIN || min_y > INT32_MAX) {
      *error = "transfer node " + transfer_node.pipeline_node_name + " has an origin beyond 32 bits";
      return false;
    }
    operation->origin_x = static_cast<int32_t>(min_x);
    operation->origin_y = static_cast<int32_t>(min_y);
    // Collects what BuildDmaShapes needs for this node: its stage's name, its parameter, the
    // requested type and the stored stripe width.
    entries.emplace(node, TransferNodeEntry{transfer_node.pipeline_node_name, transfer_node.parameter_name,
                                            transfer_node.type, StoredStripeWidth(message, transfer_node)});
  }
  // The line buffers keep the sizes the stored mapping allocated: those of the stored shape.
  const mapping::PipelineShape& stored_shape = compiled_graph->mapping_info_.pipeline_shape;
  for (PipelineBuffer* buffer : pipeline->buffers()) {
    if (!mapping::DoesRequireMapping(buffer)) continue;
    const auto found = stored_shape.buffer_shape_map().find(buffer->buffer_id());
    // A buffer that needs mapping must have a stored size. Sizes worked out for the smaller
    // request would not match the line buffers that the stored mapping placed.
    if (found == stored_shape.buffer_shape_map().end() || !found->second.line_buffer_size.IsValid()) {
      *error = "the stored shape holds no line-buffer size of buffer " + buffer->name();
      return false;
    }
  }
  const translation::TranslatorOptions& options = compiled_graph->mapping_info_.translator_options;
  const std::vector<mapping::DmaShape> dma_shapes = BuildDmaShapes(pipeline, entries);
  const std::vector<StripeInfo> stripes = BuildStripingInfo(pipeline, compiled_graph->device->ipu_desc(), dma_shapes,
                                                            options, false, stored_shape, error);
  // An empty list of stripes is how BuildStripingInfo reports that the request cannot be served;
  // the reason is then already in `error`.
  if (stripes.empty() || !BuildStripeConfigurations(stripes, compiled_graph, error)) return false;
  // A job holds the line buffers of the stored graph: a stripe can patch only those.
  for (const StripeConfiguration& stripe : compiled_graph->stripe_configurations) {
    for (const auto& entry : stripe.linebuffer_configs) {
      // A stripe may change the settings of a line buffer the graph has, but cannot bring in a new
      // one. On such a stripe the whole list is cleared, so a partly usable set is not left
      // behind.
      if (compiled_graph->linebuffer_configs().count(entry.first) == 0) {
        *error = "stripe " + std::to_string(stripe.stripe_id) + " needs line buffer " +
                 std::to_string(entry.first.lbp_id) + ":" + std::to_string(entry.first.lb_id) +
                 ", which the graph does not configure";
        compiled_graph->stripe_configurations.clear();
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// The last check before a graph is handed out, run after the stripes have been settled, because
// stripes replace the stored channels and may move them.
bool DmaChannelsFitRequest(const UlxCompiledGraph& compiled_graph, std::string* error) {
  for (const auto& entry : compiled_graph.transfer_nodes) {
    const CompiledGraphTransferNode& node = entry.second;
    // MIPI transfers are passed over, since their channels do not move a region of a DRAM image.
    if (node.mipi_stream.stream_id != MipiStreamInfo::INVALID_STREAM_ID || node.is_mipi_direct_to_dram_transfer) continue;
    for (const DmaChannelConfig& channel : node.dma_channels) {
      // The channel as the stripes patch it, else as stored.
      std::vector<const DmaChannelConfig*> uses;
      for (const StripeConfiguration& stripe : compiled_graph.stripe_configurations) {
        const auto found = stripe.dma_channel_configurations.find(channel.channel_id);
        if (found != stripe.dma_channel_configurations.end()) uses.push_back(&found->second);
      }
      // A channel that no stripe patches runs as stored, so it is the stored region that must fit.
      // When stripes do patch it, the stored region is not used and not checked.
      if (uses.empty()) uses.push_back(&channel);
      for (const DmaChannelConfig* use : uses) {
        if (!ChannelFitsImage(*use, node.type.shape, error)) {
          *error = "transfer node " + node.parameter_name + ": " + *error;
          return false;
        }
      }
    }
  }
  return true;
}

bool StripesNeedUpdate(const PrecompiledGraph& message, const UlxCompiledGraph& compiled_graph) {
  // Also true for equal sizes when the file holds stripes, so that UpdateStripeConfigurations can
  // load them if the graph has none at the moment.
  return message.stripe_configuration_size() > 0 || compiled_graph.pcg_extent_comparison != ULX_PCG_EQUAL_DIMENSIONS ||
         compiled_graph.pcg_min_comparison != ULX_PCG_EQUAL_DIMENSIONS;
}

bool UpdateStripeConfigurations(const PrecompiledGraph& message, const UlxCompiledGraph::MappingInfo* mapping_info,
                                UlxCompiledGraph* compiled_graph) {
  // The sizes must have been compared already; an unknown result here means that
  // VerifyPrecompiledGraph was left out.
  CHECK(ULX_PCG_UNKNOWN_DIMENSIONS != compiled_graph->pcg_extent_comparison);
  if (compiled_graph->pcg_extent_comparison == ULX_PCG_EQUAL_DIMENSIONS &&
      compiled_graph->pcg_min_comparison == ULX_PCG_EQUAL_DIMENSIONS) {
    // The stored stripes fit a request of the stored size and origin. Stripes that are still in
    // the graph are kept, and a graph that has lost them gets them from the message again.
    if (compiled_graph->stripe_configurations.empty()) {
      std::string error;
      if (!LoadStripeConfigurations(message, compiled_graph, &error)) {
        LOG(ERROR) << "Precompiled graph " << message.name() << ": " << error;
        return false;
      }
    }
    return true;
  }
  VLOG(1) << "Updating stripe configurations with new image dimension.";
  // The IR is copied afresh from the message, so changes made to the graph's copy for an earlier
  // request are dropped. Neither a pipeline nor stripes are computed on this route.
  if (compiled_graph->use_pipeline_ir()) {
    if (!message.has_pipeline_ir()) {
      LOG(ERROR) << "Precompiled graph " << message.name() << ": Check failed: precompiled_graph.has_pipeline_ir() ";
      return false;
    }
    compiled_graph->pipeline_ir = std::make_unique<pipeline_ir::PipelineIr>(message.pipeline_ir());
  } else {
    if (mapping_info != nullptr) {
      // The given mapping belongs to a preloaded set and is put into a graph that has none. A
      // pipeline already present would be one that the graph still uses, so it is refused and not
      // replaced.
      if (compiled_graph->pipeline() != nullptr) {
        LOG(ERROR) << "Precompiled graph " << message.name() << ": Check failed: !compiled_graph->pipeline() ";
        return false;
      }
      compiled_graph->SetMappingInfo(mapping_info->pipeline, mapping_info->pipeline_mapping,
                                     mapping_info->pipeline_shape, mapping_info->translator_options);
    } else {
      // Without a mapping from the caller the pipeline is rebuilt for this graph alone. The graph
      // holds only a plain pointer to it in its mapping, so it also takes shared ownership of the
      // rebuilt pipeline below.
      auto rebuilt = std::make_shared<RebuiltPipeline>();
      UlxCompiledGraph::MappingInfo info;
      if (!ProtoToMappingInfo(message, &info, rebuilt.get())) return false;
      compiled_graph->SetMappingInfo(info.pipeline, info.pipeline_mapping, info.pipeline_shape,
                                     info.translator_options);
      compiled_graph->rebuilt_pipeline = std::move(rebuilt);
    }
    const translation::TranslatorOptions& options = compiled_graph->mapping_info_.translator_options;
    // The transfer sizes are taken from the options that the graph was stored with, before the
    // stripes are computed.
    compiled_graph->dma_transfer_region_width_words = options.dma_transfer_region_width_words_;
    compiled_graph->dma_transfer_sheet_height_rows = options.dma_transfer_sheet_height_rows_;
    compiled_graph->dma_transfer_region_height_rows = options.dma_transfer_region_height_rows_;
    // The stored stripes (and a graph stored without any) describe the stored sizes: kept as
    // loaded, their channels would move the stored regions over the request's smaller images, so
    // they are computed anew for the request.
    std::string error;
    if (!RecomputeStripeConfigurations(message, compiled_graph, &error)) {
      LOG(ERROR) << "Precompiled graph " << message.name() << ": the stripes cannot be computed for the request: "
                 << error;
      return false;
    }
  }
  VLOG(1) << "Requires update dimension: " << compiled_graph->TransferNodesToString();
  return true;
}

// The direct route: load, verify, settle the stripes, check the channels. The graph stays in a
// local owner until the end, so a failure at any step frees it and leaves the caller's pointer
// alone. Returns 0 on success, and `pcg_result` tells how the sizes compared.
int FindPrecompiledGraph(const std::string& pcg_dir, const std::string& pcg_file_name, const std::string& binary_dir,
                         const std::vector<UlxNode*>& nodes, const std::vector<std::string>& node_names,
                         const UlxCompileGraphInfo& info, UlxCompiledGraph** compiled_graph, int32_t* pcg_result) {
  std::unique_ptr<UlxCompiledGraph> graph;
  std::unique_ptr<PrecompiledGraph> message;
  if (LoadPrecompiledGraphFile(pcg_dir, pcg_file_name, binary_dir, &graph, &message) != kPcgLoaded) {
    *pcg_result = ULX_PCG_NOT_LOADED;
    return 1;
  }
  const int status = VerifyPrecompiledGraph(nodes, node_names, info, graph.get(), *message);
  *pcg_result = graph->pcg_extent_comparison;
  if (status != 0) {
    // Guards the agreement between status and comparison result: a caller that looks at the result
    // alone must not take a failed verification for a match.
    CHECK(!IsSuccessfulFindPcgResult(*pcg_result));
    return 1;
  }
  CHECK(IsSuccessfulFindPcgResult(*pcg_result));
  // A null mapping makes the update rebuild the pipeline from the message, as there is no
  // preloaded set to share one.
  if (StripesNeedUpdate(*message, *graph) && !UpdateStripeConfigurations(*message, nullptr, graph.get())) {
    LOG(ERROR) << "Load PCG: " << JoinPathUnlessAbsolute(pcg_dir, pcg_file_name) << ": refused";
    *pcg_result = ULX_PCG_INCOMPATIBLE_DIMENSIONS;
    return 1;
  }
  std::string error;
  // Sizes matched, yet a channel can still lie outside a smaller image. The earlier result is then
  // overwritten with "incompatible", so that status and result agree.
  if (!DmaChannelsFitRequest(*graph, &error)) {
    LOG(ERROR) << "Load PCG: " << JoinPathUnlessAbsolute(pcg_dir, pcg_file_name) << ": " << error;
    *pcg_result = ULX_PCG_INCOMPATIBLE_DIMENSIONS;
    return 1;
  }
  *compiled_graph = graph.release();
  return 0;
}

UlxError UlxLoadPrecompiledGraph(const char* base_path, const char* file_name, const char* binary_dir, UlxNode** nodes,
                                 const char** node_names, int32_t num_nodes, const UlxCompileGraphInfo* info,
                                 UlxCompiledGraph** compiled_graph) {
  const auto start = std::chrono::steady_clock::now();
  // Base path and file name are required. The binary folder may be null, which stands for the
  // folder of the file.
  CHECK(info != nullptr && compiled_graph != nullptr && base_path != nullptr && file_name != nullptr);
  std::vector<UlxNode*> node_list;
  std::vector<std::string> name_list;
  for (int32_t i = 0; i < num_nodes; ++i) {
    node_list.push_back(nodes[i]);
    // A null name becomes an empty one, which keeps the two lists equally long; the matching then
    // reports it if no stored node has that name.
    name_list.emplace_back(node_names[i] != nullptr ? node_names[i] : "");
  }
  int32_t result = ULX_PCG_NOT_LOADED;
  const int err = FindPrecompiledGraph(base_path, file_name, binary_dir != nullptr ? binary_dir : "", node_list,
                                       name_list, *info, compiled_graph, &result);
  // Both signs must agree. The size comparison alone can be successful while a later step refused
  // the graph.
  if (IsSuccessfulFindPcgResult(result) && err == 0) {
    LOG(INFO) << "Load PCG succeeded! Elapsed time(us): " << ElapsedMicros(start);
    return ULX_SUCCESS;
  }
  CHECK(ULX_SUCCESS != err);
  LOG(ERROR) << "Load PCG: could not find! Elapsed time(us): " << ElapsedMicros(start);
  return ULX_FAILURE;
}

// ---------------------------------------------------------------------------------------------
// Preloaded sets

UlxPrecompiledGraphs::~UlxPrecompiledGraphs() {
  // The compiled graphs point into the rebuilt pipelines: they go first.
  pcgs_.clear();
  // The mappings hold plain pointers into the pipeline stores, so they are cleared before the
  // stores.
  pipeline_mappings_.clear();
  pipeline_stores_.clear();
}

// Rebuilds the pipeline of each loaded graph once, so that requests of other sizes need not do it.
// A graph whose pipeline cannot be rebuilt is taken out of the set, the others stay, and the
// result is false if one was dropped.
bool BuildPipelineMappings(UlxPrecompiledGraphs* handle) {
  handle->pipeline_mappings_.clear();
  bool ok = true;
  for (auto it = handle->pcgs_.begin(); it != handle->pcgs_.end();) {
    const PrecompiledGraph& message = *it->second.second;
    bool keep = true;
    if (message.has_pipeline_graph()) {
      auto rebuilt = std::make_unique<RebuiltPipeline>();
      UlxCompiledGraph::MappingInfo info;
      keep = ProtoToMappingInfo(message, &info, rebuilt.get());
      if (keep) {
        handle->pipeline_mappings_.emplace(it->first, std::move(info));
        // Each rebuilt pipeline lives on the heap behind its own pointer, so growing the list does
        // not move it and the pointer in the mapping stays valid.
        handle->pipeline_stores_.push_back(std::move(rebuilt));
      }
    } else if (!message.has_pipeline_ir()) {
      // With neither a pipeline nor an IR, leftover stripes, mapping, shape or options have
      // nothing to belong to, and the entry is dropped. A file with none of them is kept; it can
      // serve requests of the stored size.
      const char* held = message.stripe_configuration_size() != 0 ? "proto_pcg.stripe_configuration_size() == 0"
                         : message.has_pipeline_mapping()         ? "Check failed: !proto_pcg.has_pipeline_mapping() "
                         : message.has_pipeline_shape()           ? "Check failed: !proto_pcg.has_pipeline_shape() "
                         : message.has_translator_options()       ? "Check failed: !proto_pcg.has_translator_options() "
                                                                  : nullptr;
      if (held != nullptr) LOG(ERROR) << "Preload PCGs: " << it->first << ": " << held;
      keep = held == nullptr;
    }
    if (keep) {
      ++it;
    } else {
      LOG(ERROR) << "Preload PCGs: skipping " << it->first;
      // Erasing gives the next position, which is why the loop advances by hand. The log line
      // before it still needs the key and has to come first.
      it = handle->pcgs_.erase(it);
      ok = false;
    }
  }
  return ok;
}

namespace {

// Loads the PCG of one base folder, or of the first of its subfolders that has one. false on a
// folder error (logged); a base without a loadable PCG leaves `entry` empty.
bool PreloadBase(const std::string& base_path, const std::string& pcg_file_name, const std::string& binary_dir,
                 UlxPrecompiledGraphs::Entry* entry) {
  const PcgFileLoad load =
      LoadPrecompiledGraphFile(base_path, pcg_file_name, binary_dir, &entry->first, &entry->second);
  // Both a loaded and a refused file end the search here. A refused one leaves the entry empty, so
  // the caller skips this base and goes on with the others.
  if (load != kPcgNotOpened) return true;
  DirectoryReader base;
  if (!base.Open(base_path, DirectoryReader::kDirectoriesOnly | DirectoryReader::kSkipDots)) {
    LOG(ERROR) << "Preload PCGs: error opening base directory: " << base_path;
    return false;
  }
  while (const struct dirent* sub = base.Next()) {
    // Subfolders are tried in the order the directory lists them, which the system does not
    // define. One whose file is missing or refused is passed over, so with two usable subfolders
    // the choice depends on that order.
    if (LoadPrecompiledGraphFile(JoinPathUnlessAbsolute(base_path, sub->d_name), pcg_file_name, binary_dir,
                                 &entry->first, &entry->second) == kPcgLoaded) {
      return true;
    }
  }
  // The end of the list and a read error both end the loop, so the error has to be asked for
  // afterwards.
  if (base.HasError()) {
    LOG(ERROR) << "Preload PCGs: error reading base directory: " << base_path;
    return false;
  }
  return true;
}

}  // namespace

UlxError UlxPreloadPrecompiledGraphs(const char* base_path, const char* file_name, const char* binary_dir,
                                     UlxPrecompiledGraphs** precompiled_graphs) {
  const auto start = std::chrono::steady_clock::now();
  CHECK(base_path != nullptr && file_name != nullptr && precompiled_graphs != nullptr);
  const std::string root_dir = base_path;
  DirectoryReader root;
  // Opened before the handle is made: if the root is unreadable, the caller's pointer is left as
  // it was and there is nothing to delete.
  if (!root.Open(root_dir, DirectoryReader::kDirectoriesOnly | DirectoryReader::kSkipDots)) {
    LOG(ERROR) << "Preload PCGs: error opening root directory";
    return ULX_FAILURE;
  }
  auto* handle = new UlxPrecompiledGraphs();
  *precompiled_graphs = handle;
  const std::string binaries = binary_dir != nullptr ? binary_dir : "";
  while (const struct dirent* sub = root.Next()) {
    const std::string base = sub->d_name;
    UlxPrecompiledGraphs::Entry entry;
    // A folder error ends the whole preload. The caller already has the handle with the graphs
    // loaded so far and is the one to delete it.
    if (!PreloadBase(JoinPathUnlessAbsolute(root_dir, base), file_name, binaries, &entry)) return ULX_FAILURE;
    if (entry.first == nullptr) continue;
    // Marks the graph as belonging to the set, which owns it through the entry.
    entry.first->is_preloaded = true;
    // The folder's name becomes the key, and it is the name that UlxCreateCompiledGraph later
    // looks up, not the graph name inside the file.
    handle->pcgs_[base] = std::move(entry);
  }
  if (root.HasError()) {
    LOG(ERROR) << "Preload PCGs: error reading root directory: " << root_dir;
    return ULX_FAILURE;
  }
  // Runs after the last folder, since it goes over the whole set. Dropped entries are logged and
  // make the set smaller; the preload still succeeds, and the count below no longer includes them.
  BuildPipelineMappings(handle);
  LOG(INFO) << "Preloaded " << handle->pcgs_.size() << " PCGs! Elapsed time(us): " << ElapsedMicros(start);
  return ULX_SUCCESS;
}

UlxError UlxCreateCompiledGraph(UlxPrecompiledGraphs* precompiled_graphs, const char* graph_name, UlxNode** nodes,
                                const char** node_names, int32_t num_nodes, const UlxCompileGraphInfo* info,
                                UlxCompiledGraph** compiled_graph) {
  const auto start = std::chrono::steady_clock::now();
  CHECK(precompiled_graphs != nullptr && graph_name != nullptr && info != nullptr && compiled_graph != nullptr);
  const std::string base_name = graph_name;
  auto found = precompiled_graphs->pcgs_.find(base_name);
  // An unknown name has its own status, so a caller can tell it from a graph that exists but does
  // not suit the request.
  if (found == precompiled_graphs->pcgs_.end()) {
    LOG(ERROR) << "Create compiled graph: no PCG matching base name: " << base_name;
    return ULX_NOT_FOUND;
  }
  UlxCompiledGraph* preloaded = found->second.first.get();
  const PrecompiledGraph& message = *found->second.second;
  // The preloaded graph goes to the one request that takes it; while it is out, requests get copies.
  std::unique_ptr<UlxCompiledGraph> copy;
  // The exchange sets the flag and returns its old value in one step, so of two requests arriving
  // together exactly one sees false and gets the preloaded graph. The other sees true and makes a
  // copy.
  if (preloaded->preloaded_in_use.exchange(true, std::memory_order_acq_rel)) {
    copy = std::make_unique<UlxCompiledGraph>(message.name());
  }
  UlxCompiledGraph* graph = copy != nullptr ? copy.get() : preloaded;
  // A negative count is treated as zero, which keeps the range from running backwards.
  std::vector<UlxNode*> node_list(nodes, nodes + std::max(num_nodes, 0));
  std::vector<std::string> name_list;
  for (int32_t i = 0; i < num_nodes; ++i) name_list.emplace_back(node_names[i] != nullptr ? node_names[i] : "");
  if (copy != nullptr) {
    // The preloaded graph passed these steps at preload time.
    CHECK(FillCompiledGraphFromPcg(message, graph));
    // The binaries are copied from the preloaded graph and not read from disk again, so a copy
    // does not depend on the files still being there.
    graph->program_binaries = preloaded->program_binaries;
    graph->ram_images = preloaded->ram_images;
  }
  bool ok = VerifyPrecompiledGraph(node_list, name_list, *info, graph, message) == 0;
  if (ok && StripesNeedUpdate(message, *graph)) {
    // A PCG without a pipeline has no entry: its graph then fails to rebuild one, with the reason.
    const UlxCompiledGraph::MappingInfo* mapping = nullptr;
    // A graph of the IR form needs no mapping, so it neither looks one up nor waits for the lock
    // below.
    if (!graph->use_pipeline_ir()) {
      auto it = precompiled_graphs->pipeline_mappings_.find(base_name);
      if (it != precompiled_graphs->pipeline_mappings_.end()) mapping = &it->second;
    }
    std::unique_lock<std::mutex> shared_pipeline;
    // Graphs made from one preloaded mapping share its pipeline, and computing stripes writes
    // image sizes and origins into it. The lock keeps two requests from doing so at once. It is
    // one lock for the whole set and is released at the end of this block.
    if (mapping != nullptr) shared_pipeline = std::unique_lock<std::mutex>(precompiled_graphs->pipelines_mutex_);
    ok = UpdateStripeConfigurations(message, mapping, graph);
    if (!ok) LOG(ERROR) << "Create compiled graph: PCG " << base_name << ": refused";
  }
  std::string error;
  // Comes after the update, so that it sees the stripes the graph will run with and the sizes of
  // this request.
  if (ok && !DmaChannelsFitRequest(*graph, &error)) {
    LOG(ERROR) << "Create compiled graph: PCG " << base_name << ": " << error;
    ok = false;
  }
  // The caller's pointer has not been written yet at this point, so a failed request leaves it
  // unchanged.
  if (!ok) {
    // A preloaded graph that failed goes back to the set unused; a copy is freed.
    if (copy == nullptr) UlxDeleteCompiledGraph(preloaded);
    return ULX_FAILURE;
  }
  *compiled_graph = copy != nullptr ? copy.release() : preloaded;
  LOG(INFO) << "Created Compiled Graph from PCG! Elapsed time(us): " << ElapsedMicros(start);
  return ULX_SUCCESS;
}

UlxError UlxDeletePrecompiledGraphs(UlxPrecompiledGraphs* precompiled_graphs) {
  // Frees the preloaded graphs along with the set, so graphs handed out from it must no longer be
  // in use. Copies are not owned by the set, but one whose stripes were computed from a shared
  // mapping still points to a pipeline that goes away here. A null set is accepted.
  delete precompiled_graphs;
  return ULX_SUCCESS;
}
