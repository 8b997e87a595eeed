// The precompiled-graph saver: the root message of a compiled graph, its binary files and its PCG
// file.
#include "ipu/host_api/precompiled_graph_saver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/cityhash.h"
#include "base/file_helpers.h"
#include "base/logging.h"
#include "ipu/host_api/compiled_graph_values.h"
#include "ipu/host_api/device.h"
#include "ipu/host_api/pipeline_graph.h"
#include "ipu/host_api/tester/path_helpers.h"
#include "ipu/host_api/ulx_device_buffer.h"

namespace {

// Turns a compiled graph in memory into one protobuf message and stores it on disk together with
// the program binaries it names. SaveCompiledGraph refuses gathering graphs and prepares the
// folders; CompiledGraphToProto then checks the image regions, converts the graph part by part and
// writes the files. Binaries are written before the message, so a newly written PCG file never
// names a binary that failed to be stored. The converters share no state and return their messages
// by value. File errors come back as ULX_FAILURE, while values that a converter's range check
// rejects stop the program.
constexpr uint32_t ULX_DIM_MAX = kUlxMaxDimensions;
constexpr char kSaver[] = "PrecompiledGraphSaver: ";

// Writes the bytes to a temporary file beside `path`, checks every write and the close, and renames
// it into place. On failure nothing stays under either name and an ERROR names the file.
bool WriteFileAtomically(const std::string& path, const uint8_t* bytes, size_t size) {
  // mkstemp replaces the X characters in place, so the name needs a writable buffer rather than
  // the constant string.
  std::vector<char> temporary(path.begin(), path.end());
  const char kSuffix[] = ".tmp.XXXXXX";
  // sizeof counts the terminating zero as well: 11 visible characters plus 1 make 12 bytes, so the
  // buffer is a complete C string.
  temporary.insert(temporary.end(), kSuffix, kSuffix + sizeof(kSuffix));
  // The temporary file sits in the target's own folder because rename cannot move a file across
  // file systems. Its unique name keeps two savers from writing into the same temporary file.
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    LOG(ERROR) << kSaver << "Could not write file: \"" << path << "\": " << strerror(errno);
    return false;
  }
  // mkstemp creates the file readable by its owner only; this opens it for reading by others,
  // whatever the umask is.
  bool ok = fchmod(fd, 0644) == 0;
  // write may take fewer bytes than offered, so the loop goes on from `done`. With size 0 it does
  // not run and an empty file is stored.
  for (size_t done = 0; ok && done < size;) {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 ends the loop as a failure too; otherwise it could repeat forever without
    // progress.
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Keeps the error of fchmod or write, because the close below may overwrite errno.
  const int error = ok ? 0 : errno;
  // close stands first in the condition so that it runs after a failed write too; the other order
  // would leak the descriptor.
  ok = close(fd) == 0 && ok;
  // rename swaps the name in one step: a reader opening `path` gets either the old file or the
  // complete new one.
  ok = ok && rename(temporary.data(), path.c_str()) == 0;
  if (!ok) {
    // A saved error belongs to an earlier step; when it is 0, the current errno is used, for a
    // close or rename that failed.
    LOG(ERROR) << kSaver << "Could not write file: \"" << path << "\": " << strerror(error != 0 ? error : errno);
    // Comes after the message, since unlink may change the errno that the message reports.
    unlink(temporary.data());
  }
  return ok;
}

// Whether the file at `path` holds exactly these bytes.
bool FileHolds(const std::string& path, const uint8_t* bytes, size_t size) {
  struct stat info;
  // The size check spares reading a file that cannot match, and anything but a regular file, such
  // as a folder, counts as not holding the bytes.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) != size) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<char> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The length is compared again because the file may have changed since stat, and memcmp must not
  // read past the shorter buffer.
  return !in.bad() && content.size() == size && std::memcmp(content.data(), bytes, size) == 0;
}

// One program blob and its file: an existing file is kept only when it holds these bytes.
bool AddProgramBlob(const std::string& binary_dir, const std::string& name,
                    precompiled_graph_proto::ProgramBinary::BinaryType type, int32_t stp_id, const uint8_t* bytes,
                    size_t size, precompiled_graph_proto::ProgramBlobs* blobs) {
  // The entry is added before its file is written, so after a false return `blobs` names a file
  // that may not exist. CompiledGraphToProto then drops the whole message.
  precompiled_graph_proto::ProgramBinary* blob = blobs->add_blob();
  blob->set_name(name);
  blob->set_type(type);
  blob->set_stp_id(stp_id);
  blob->set_size_bytes(static_cast<int32_t>(size));
  // The name depends on the bytes alone, not on the program's name or STP. Two STPs with equal
  // binaries get two entries with one filename, and the second call finds the file already
  // written. The entry holds the bare name without the folder.
  const std::string filename = BinaryFileName(bytes, size);
  blob->set_filename(filename);
  const std::string path = JoinPathUnlessAbsolute(binary_dir, filename);
  // The content is compared instead of relying on the name, so a truncated or foreign file under
  // this name is not kept.
  if (FileHolds(path, bytes, size)) return true;
  if (FileExists(path)) {
    LOG(WARNING) << kSaver << "File " << path << " does not hold the binary it is named after; replacing it.";
  }
  return WriteFileAtomically(path, bytes, size);
}

// The padding's method and value are carried over but not its region, so padding_region stays
// unset in the message.
precompiled_graph_proto::LinebufferConfig LinebufferConfigToProto(const LinebufferConfig& config) {
  precompiled_graph_proto::LinebufferConfig proto;
  proto.set_w(config.image_width);
  proto.set_h(config.image_height);
  proto.set_z(config.num_components);
  proto.mutable_offset()->set_x(config.image_offset.x);
  proto.mutable_offset()->set_y(config.image_offset.y);
  proto.mutable_offset()->set_z(config.image_offset.z);
  proto.set_consumers(config.num_consumers);
  proto.set_fb_rows(config.fb_rows);
  proto.set_reuse_rows(config.num_reuse_rows);
  proto.set_fb_base(config.fb_base_addr);
  proto.set_sb_enable(config.sb_enable);
  proto.set_sb_rows(config.sb_rows);
  proto.set_sb_cols(config.sb_cols);
  proto.set_fb_offset(config.fb_offset);
  proto.set_sb_base(config.sb_base_addr);
  // The cast below keeps the number, so it needs a value that the message enum has too. A method
  // outside this range, such as PADDING_MIRROR_IMAGE, stops here instead of being stored.
  if (config.padding.method < PADDING_NO_PAD || config.padding.method > PADDING_SYMMETRIC) {
    LOG(FATAL) << "Unreachable code ";
  }
  proto.mutable_padding()->set_method(
      static_cast<precompiled_graph_proto::PaddingParameter::PaddingMethod>(config.padding.method));
  proto.mutable_padding()->set_value_or_period(config.padding.value_or_period);
  return proto;
}

precompiled_graph_proto::ParameterType ParameterTypeToProto(const UlxParameterType& type) {
  precompiled_graph_proto::ParameterType proto;
  // The upper bound is exclusive. ULX_UINT10, for example, is not among the processor types and
  // stops here.
  if (type.element_type < 0 || type.element_type >= ULX_kMaxProcessorNumericType) {
    LOG(FATAL) << "Unimplemented code " << "Currently, only processor types can be serialized";
  }
  proto.set_element_type(static_cast<precompiled_graph_proto::ParameterType::NumericType>(type.element_type));
  const UlxShape& shape = type.shape;
  // Has to come before the loop, which indexes shape.dim up to this count. Zero dimensions are
  // accepted and give a shape without dimension entries.
  CHECK(shape.dimensions <= ULX_DIM_MAX) << "shape dimensions: " << shape.dimensions << " greater than max allowed.";
  precompiled_graph_proto::ParameterShape* proto_shape = proto.mutable_shape();
  proto_shape->set_num_dimensions(static_cast<int32_t>(shape.dimensions));
  for (uint32_t i = 0; i < shape.dimensions; ++i) {
    const UlxDimension& dimension = shape.dim[i];
    // Only the dimensions in use are checked and stored; what lies in the array beyond
    // shape.dimensions has no effect.
    if (dimension.kind < ULX_ACTUAL_SIZE || dimension.kind > ULX_UNKNOWN_SIZE) LOG(FATAL) << "Unreachable code ";
    precompiled_graph_proto::ParameterDimension* proto_dimension = proto_shape->add_dimension();
    proto_dimension->set_index(static_cast<int32_t>(i));
    proto_dimension->set_kind(static_cast<precompiled_graph_proto::ParameterDimension::SizeKind>(dimension.kind));
    proto_dimension->set_extent(static_cast<int32_t>(dimension.extent));
    proto_dimension->set_min(static_cast<int32_t>(dimension.min));
  }
  return proto;
}

// TransferNodeToProto calls this only for a node with a MIPI terminal at either end; for other
// nodes the message keeps no stream at all.
precompiled_graph_proto::MipiStreamInfo MipiStreamToProto(const MipiStreamInfo& stream) {
  precompiled_graph_proto::MipiStreamInfo proto;
  proto.set_image_width(stream.image_width);
  proto.set_image_height(stream.image_height);
  proto.set_stream_id(stream.stream_id);
  proto.set_processor_data_type(stream.processor_data_type);
  proto.set_stripe_height(stream.stripe_height);
  proto.set_segment_start(stream.segment_start);
  proto.set_segment_end(stream.segment_end);
  proto.set_segment_words_per_row(stream.segment_words_per_row);
  proto.set_segments_per_row(stream.segments_per_row);
  return proto;
}

// The first image region of the saved graph that the file's 32-bit fields cannot hold, with what it
// belongs to in `owner`; false when every one fits.
bool FindRegionBeyondInt32(const UlxCompiledGraph& graph, bool with_pipeline, base::ImageRegion* region,
                           std::string* owner) {
  // Returns true for a region that does not fit, the opposite sense of ImageRegionFitsInt32, and
  // sets the outputs only then. A right edge of 8589934592, for instance, is above the 32-bit
  // maximum of 2147483647 and is reported.
  auto check = [&](const base::ImageRegion& r, const std::string& what) {
    if (ImageRegionFitsInt32(r)) return false;
    *region = r;
    *owner = what;
    return true;
  };
  // Transfer nodes and stripes are stored for each kind of graph, so their channels are checked
  // regardless of `with_pipeline`.
  for (const auto& entry : graph.transfer_nodes) {
    for (const DmaChannelConfig& channel : entry.second.dma_channels) {
      if (check(channel.image_region, "DMA channel " + std::to_string(channel.channel_id) + " of transfer node " +
                                          entry.second.parameter_name)) {
        return true;
      }
    }
  }
  for (const StripeConfiguration& stripe : graph.stripe_configurations) {
    for (const auto& entry : stripe.dma_channel_configurations) {
      if (check(entry.second.image_region, "DMA channel " + std::to_string(entry.first) + " of stripe " +
                                               std::to_string(stripe.stripe_id))) {
        return true;
      }
    }
  }
  // Must return before the buffers are visited: the caller ensures a pipeline only when
  // `with_pipeline` is set. The shapes and accesses below are not stored otherwise, so they need
  // no check.
  if (!with_pipeline) return false;
  for (const auto& entry : graph.mapping_info_.pipeline_shape.stage_shape_map()) {
    if (check(entry.second, "the shape of stage " + std::to_string(entry.first))) return true;
  }
  for (const auto& entry : graph.mapping_info_.pipeline_shape.buffer_shape_map()) {
    if (check(entry.second.image_region, "the shape of buffer " + std::to_string(entry.first))) return true;
  }
  for (const PipelineBuffer* buffer : graph.pipeline()->buffers()) {
    // The padding and accesses of a buffer that needs no mapping do not lead to a refusal.
    if (!mapping::DoesRequireMapping(buffer)) continue;
    if (check(buffer->padding().padding_region, "the padding of buffer " + buffer->name())) return true;
    auto access = [&](const BufferAccessRegion& a, const PipelineStage* stage) {
      return check(base::ImageRegion(a.x_low, a.x_high, a.y_low, a.y_high),
                   "the access of " + stage->name() + " to buffer " + buffer->name());
    };
    for (const PipelineStage* writer : buffer->writers()) {
      // IsComputeStage is asked first, so the program buffer is looked up for compute stages only.
      if (writer->IsComputeStage() && access(buffer->GetWriterProgramBuffer(writer)->out_access_, writer)) return true;
    }
    for (const PipelineStage* reader : buffer->readers()) {
      // Readers are checked by what they take in and writers, above, by what they put out.
      if (reader->IsComputeStage() && access(buffer->GetReaderProgramBuffer(reader)->in_access_, reader)) return true;
    }
  }
  return false;
}

}  // namespace

// The 64-bit hash is printed as an unsigned decimal without padding, so names differ in length.
// Zero bytes are valid input, with a null pointer too, and give a fixed name.
std::string BinaryFileName(const uint8_t* bytes, size_t size) {
  return std::to_string(CityHash64(reinterpret_cast<const char*>(bytes), size)) + ".bpisa";
}

precompiled_graph_proto::DataBlob DataBlobToProto(const mapping::DataBlob& blob) {
  precompiled_graph_proto::DataBlob proto;
  proto.set_name(blob.name());
  proto.set_buffer_name(blob.buffer_name());
  proto.set_id(blob.id());
  // Names and locations are parallel lists: the location at index i belongs to the name at index
  // i, so both must be added in the same pass.
  for (const std::string& parameter : blob.GetParameterNames()) {
    proto.add_parameter_name(parameter);
    proto.add_parameter_location(blob.GetParameterLocation(parameter));
  }
  // All four extents are written whatever the dimension count is, so a reader has to use
  // `dimensions` to know how many of them count.
  proto.set_dimensions(blob.dimensions());
  proto.set_extent_0(blob.extent(0));
  proto.set_extent_1(blob.extent(1));
  proto.set_extent_2(blob.extent(2));
  proto.set_extent_3(blob.extent(3));
  if (blob.data_type() < common::software::DATA_TYPE_UNKNOWN || blob.data_type() > common::software::DATA_TYPE_FLOAT32) {
    LOG(FATAL) << "Unreachable code ";
  }
  proto.set_data_type(static_cast<precompiled_graph_proto::DataBlob::DataType>(blob.data_type()));
  for (const mapping::MemoryLocation& location : blob.locations()) {
    precompiled_graph_proto::IpuMemoryLocation* proto_location = proto.add_ipu_location();
    const common::hardware::MemoryIdentifier& memory = location.memory_identifier;
    precompiled_graph_proto::IpuMemoryIdentifier* identifier = proto_location->mutable_memory_identifier();
    // Unlike the data type above, a node or memory type outside its range does not stop the
    // program: the type field stays unset, while id and offset are still stored.
    if (memory.node.type >= common::hardware::DMA_NODE && memory.node.type <= common::hardware::LBP_NODE) {
      identifier->mutable_node()->set_type(
          static_cast<precompiled_graph_proto::IpuNodeIdentifier::IpuNodeType>(memory.node.type));
    }
    identifier->mutable_node()->set_id(memory.node.id);
    if (memory.type >= common::hardware::STP_INSTRUCTION_MEMORY && memory.type <= common::hardware::LBP_MEMORY) {
      identifier->set_type(static_cast<precompiled_graph_proto::IpuMemoryIdentifier::IpuMemoryType>(memory.type));
    }
    proto_location->set_offset(location.offset);
  }
  // The granularity is stored in the field called vector_width: PartitionParameters(2, 4) gives
  // partitions 2 and vector_width 4.
  proto.set_partitions(blob.partition_parameters().partitions());
  proto.set_vector_width(blob.partition_parameters().granularity());
  return proto;
}

precompiled_graph_proto::CompiledApplication CompiledApplicationToProto(const mapping::CompiledApplication& application) {
  // Other program types, such as PROGRAM_VISA, stop the program before anything is converted.
  CHECK((application.program_type() == ProgramType::PROGRAM_PISA) ||
        (application.program_type() == ProgramType::PROGRAM_NONE));
  precompiled_graph_proto::CompiledApplication proto;
  proto.set_program_type(application.program_type());
  proto.set_emulate_32bit_io(application.emulate_32bit_io());
  for (const mapping::CompiledMemoryBlob* blob : application.blobs()) {
    if (!blob->IsDataBlob()) continue;
    const auto* data_blob_ptr = dynamic_cast<const mapping::DataBlob*>(blob);
    // Guards against a blob that calls itself a data blob but has another class; the cast would
    // give null.
    CHECK(data_blob_ptr);
    // Leaving out blobs without dimensions does not disturb references, because late-bound symbols
    // name a blob by its id and not by its position in this list.
    if (data_blob_ptr->dimensions() > 0) *proto.add_data_blob() = DataBlobToProto(*data_blob_ptr);
  }
  return proto;
}

// Serves both the graph's own configurations and those of each stripe. The map fixes the order:
// identifier {0, 5} comes out before {1, 2}, whichever was added first.
precompiled_graph_proto::LinebufferConfigurations LinebufferConfigsToProto(
    const std::map<LinebufferIdentifier, LinebufferConfig>& configs) {
  precompiled_graph_proto::LinebufferConfigurations proto;
  for (const auto& [identifier, config] : configs) {
    precompiled_graph_proto::LinebufferConfiguration* entry = proto.add_linebuffer_configuration();
    entry->mutable_linebuffer_identifier()->set_lbp_id(identifier.lbp_id);
    entry->mutable_linebuffer_identifier()->set_lb_id(identifier.lb_id);
    *entry->mutable_linebuffer_config() = LinebufferConfigToProto(config);
  }
  return proto;
}

// The region ends up in 32-bit fields, so it must fit them. CompiledGraphToProto makes sure of
// that through FindRegionBeyondInt32 before it converts; a direct caller has to do so itself.
precompiled_graph_proto::DmaChannelInfo DmaChannelConfigToProto(const DmaChannelConfig& channel) {
  precompiled_graph_proto::DmaChannelInfo proto;
  proto.set_channel_id(channel.channel_id);
  proto.mutable_linebuffer_address()->set_pool_id(channel.linebuffer_address.pool_id);
  proto.mutable_linebuffer_address()->set_lb_id(channel.linebuffer_address.lb_id);
  proto.mutable_linebuffer_address()->set_ptr_id(channel.linebuffer_address.ptr_id);
  *proto.mutable_linebuffer_offset() = CoordinatePairToProto(channel.linebuffer_offset);
  *proto.mutable_image_offset() = CoordinatePairToProto(channel.image_offset);
  *proto.mutable_image_region() = ImageRegionToProto(channel.image_region);
  *proto.mutable_component_range() = RangeToProto(channel.component_range);
  *proto.mutable_sheet_size() = CoordinatePairToProto(channel.sheet_size);
  proto.set_stripe_height(channel.stripe_height);
  proto.set_noc_outstanding(channel.noc_outstanding);
  proto.set_retry_interval(channel.retry_interval);
  return proto;
}

precompiled_graph_proto::GraphTransferNode TransferNodeToProto(const CompiledGraphTransferNode& transfer_node) {
  precompiled_graph_proto::GraphTransferNode proto;
  proto.set_pipeline_node_name(transfer_node.pipeline_node_name);
  proto.set_parameter_name(transfer_node.parameter_name);
  *proto.mutable_parameter_type() = ParameterTypeToProto(transfer_node.type);
  proto.set_source_terminal(transfer_node.source_terminal);
  proto.set_destination_terminal(transfer_node.destination_terminal);
  // A node without channels is valid and gives an empty list; that is the form in which unread
  // inputs are stored.
  for (const DmaChannelConfig& channel : transfer_node.dma_channels) {
    *proto.add_dma_channel() = DmaChannelConfigToProto(channel);
  }
  // The stream is added only when one end is MIPI, so the presence of the field tells whether the
  // node has one.
  if (transfer_node.source_terminal == ulx_hal::DMA_CHANNEL_TERMINAL_MIPI ||
      transfer_node.destination_terminal == ulx_hal::DMA_CHANNEL_TERMINAL_MIPI) {
    *proto.mutable_mipi_stream() = MipiStreamToProto(transfer_node.mipi_stream);
  }
  proto.set_is_mipi_direct_to_dram_transfer(transfer_node.is_mipi_direct_to_dram_transfer);
  return proto;
}

// Each late-bound symbol is stored as a value plus its place, made of blob id and location within
// the blob. The symbol's name is not written.
precompiled_graph_proto::StripeConfiguration StripeConfigurationToProto(const StripeConfiguration& stripe) {
  precompiled_graph_proto::StripeConfiguration proto;
  proto.set_stripe_id(stripe.stripe_id);
  for (const auto& [stp_id, patches] : stripe.stp_blob_patches) {
    precompiled_graph_proto::StpStripeConfiguration* stp = proto.add_stp_configuration();
    stp->set_stp_id(stp_id);
    for (const StripeConfiguration::BlobPatch& patch : patches) {
      precompiled_graph_proto::LateBoundExternalSymbol* symbol = stp->add_late_bound_symbol();
      symbol->mutable_symbol()->set_value(patch.value);
      // The blob is dereferenced on the next line, so a patch without one stops here.
      CHECK(patch.blob != nullptr);
      symbol->set_data_blob_id(patch.blob->id());
      symbol->set_parameter_location(patch.entry_index);
    }
  }
  *proto.mutable_linebuffer_configuration() =
      std::move(*LinebufferConfigsToProto(stripe.linebuffer_configs).mutable_linebuffer_configuration());
  // The map key is not stored; the channel's own channel_id stands for it.
  for (const auto& entry : stripe.dma_channel_configurations) {
    *proto.add_dma_channel_configuration() = DmaChannelConfigToProto(entry.second);
  }
  return proto;
}

// Stops at the first file that cannot be written. Files written for earlier STPs stay, each of
// them complete.
UlxError ProgramBinariesToProto(const std::string& binary_dir,
                                const std::map<int32_t, assembler::ProgramBinary>& program_binaries,
                                precompiled_graph_proto::ProgramBlobs* blobs) {
  for (const auto& [stp_id, binary] : program_binaries) {
    if (!AddProgramBlob(binary_dir, binary.name, precompiled_graph_proto::ProgramBinary::BINARY_TYPE_BLOB, stp_id,
                        binary.bytes.data(), binary.bytes.size(), blobs)) {
      return ULX_FAILURE;
    }
  }
  return ULX_SUCCESS;
}

UlxError RamImagesToProto(const std::string& binary_dir, const std::map<int32_t, InstructionRamImage>& ram_images,
                          precompiled_graph_proto::ProgramBlobs* blobs) {
  for (const auto& [stp_id, image] : ram_images) {
    // A copy shares the image's device buffer; locking it maps the buffer on the host.
    InstructionRamImage copy = image;
    // Takes the whole device buffer, not just a part filled with code, so size, hash and file
    // cover all of it.
    const size_t size = static_cast<size_t>(copy.buffer()->size_bytes());
    // The base address is read only after locking, since the lock is what maps the buffer.
    copy.Lock();
    const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(copy.description().base_address_));
    // The result is kept rather than returned at once, so that the buffer is unlocked on failure
    // too. The bytes must not be used after that.
    const bool ok = AddProgramBlob(binary_dir, copy.name(),
                                   precompiled_graph_proto::ProgramBinary::BINARY_TYPE_IRAM_IMAGE, stp_id, bytes, size,
                                   blobs);
    copy.Unlock();
    if (!ok) return ULX_FAILURE;
  }
  return ULX_SUCCESS;
}

UlxError CompiledGraphToProto(const std::string& base_path, const std::string& pcg_file_name,
                              const std::string& binary_dir, const UlxCompiledGraph& compiled_graph) {
  // A steady clock does not jump when the system time is set, so the elapsed time cannot turn
  // negative.
  const auto start = std::chrono::steady_clock::now();
  // Has to agree with the two conditions that guard the pipeline sections further down. If they
  // differed, a region could be stored without having been checked.
  const bool with_pipeline = !compiled_graph.HasMipiTransfers() && compiled_graph.pipeline_ir == nullptr;
  CHECK(!with_pipeline || compiled_graph.pipeline() != nullptr);
  base::ImageRegion region;
  std::string owner;
  // Runs before the first file is written, so a graph with a region that is too large leaves no
  // binaries behind.
  if (FindRegionBeyondInt32(compiled_graph, with_pipeline, &region, &owner)) {
    LOG(ERROR) << kSaver << "Image region " << region << " of " << owner << " does not fit 32 bits";
    return ULX_FAILURE;
  }

  precompiled_graph_proto::PrecompiledGraph graph;
  graph.set_name(compiled_graph.name);
  CHECK(compiled_graph.application != nullptr);
  *graph.mutable_application() = CompiledApplicationToProto(*compiled_graph.application);
  // The upload mode in force decides which form is saved: instruction memory images for DMA,
  // assembled binaries for register writes. The type of each blob entry records which one it is.
  const UlxError blobs_status =
      UseDmaForUpload() ? RamImagesToProto(binary_dir, compiled_graph.ram_images, graph.mutable_program_blobs())
                        : ProgramBinariesToProto(binary_dir, compiled_graph.program_binaries,
                                                 graph.mutable_program_blobs());
  // Returning here keeps an existing PCG file untouched when a binary could not be stored.
  if (blobs_status != ULX_SUCCESS) return blobs_status;
  *graph.mutable_linebuffer_configurations() = LinebufferConfigsToProto(compiled_graph.linebuffer_configs());
  // Open: in the nodes' address order, so two saves of one compile can differ in bytes.
  for (const auto& entry : compiled_graph.transfer_nodes) {
    *graph.mutable_transfer_nodes()->add_transfer_node() = TransferNodeToProto(entry.second);
  }
  // An input that no program reads is stored as a transfer node without pipeline node and DMA
  // channel (read from DRAM), so that a loaded graph takes and ignores its buffer as the compiled
  // one does. In name order, so that one graph always gives the same bytes.
  std::map<std::string, const UlxNode*> unread_inputs;
  for (const auto& [node, name] : compiled_graph.unread_input_nodes) unread_inputs.emplace(name, node);
  for (const auto& [name, node] : unread_inputs) {
    CompiledGraphTransferNode unread;
    unread.parameter_name = name;
    unread.type = node->type_;
    // With neither end MIPI, TransferNodeToProto adds no stream to this node.
    unread.source_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
    unread.destination_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
    *graph.mutable_transfer_nodes()->add_transfer_node() = TransferNodeToProto(unread);
  }
  // The field is touched only inside the loop, so a graph without symbols leaves external_symbols
  // unset instead of present and empty. The transfer nodes behave alike.
  for (const auto& [name, value] : compiled_graph.external_symbols) {
    precompiled_graph_proto::ExternalSymbol* symbol = graph.mutable_external_symbols()->add_symbol();
    symbol->set_name(name);
    symbol->set_value(value);
  }
  for (const StripeConfiguration& stripe : compiled_graph.stripe_configurations) {
    *graph.add_stripe_configuration() = StripeConfigurationToProto(stripe);
  }
  // A graph without MIPI transfers stores either the four pipeline sections or the pipeline IR,
  // not both. A graph with MIPI transfers stores neither.
  if (!compiled_graph.HasMipiTransfers()) {
    if (compiled_graph.pipeline_ir == nullptr) {
      const UlxCompiledGraph::MappingInfo& info = compiled_graph.mapping_info_;
      PipelineToProto(*info.pipeline, graph.mutable_pipeline_graph());
      PipelineMappingToProto(info.pipeline_mapping, graph.mutable_pipeline_mapping());
      PipelineShapeToProto(info.pipeline_shape, graph.mutable_pipeline_shape());
      TranslatorOptionsToProto(info.translator_options, graph.mutable_translator_options());
    } else {
      graph.mutable_pipeline_ir()->CopyFrom(*compiled_graph.pipeline_ir);
    }
  }

  const std::string path = JoinPathUnlessAbsolute(base_path, pcg_file_name);
  // The complete message is built in memory first, so the file is opened only once all conversions
  // have succeeded.
  const std::string bytes = graph.SerializeAsString();
  if (!WriteFileAtomically(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return ULX_FAILURE;
  const int64_t elapsed_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  LOG(INFO) << "Saved Compiled Graph: " << path << " Elapsed time(us): " << elapsed_ns / 1000;
  return ULX_SUCCESS;
}

UlxError SaveCompiledGraph(const std::string& base_path, const std::string& pcg_file_name,
                           const std::string& binary_dir, const UlxCompiledGraph& compiled_graph) {
  // A precompiled graph holds no gather configuration (neither the coordinate nodes nor the gather
  // channels): loaded, a gathering graph would move its data plainly.
  bool gathers = !compiled_graph.gather_nodes.empty();
  // A graph also counts as gathering when one of its transfer nodes is in gather mode, even if
  // gather_nodes is empty.
  for (const auto& entry : compiled_graph.transfer_nodes) gathers = gathers || entry.first->gather_mode();
  if (gathers) {
    LOG(ERROR) << kSaver << "Graph " << compiled_graph.name
               << " gathers through DMA, which a precompiled graph cannot hold; not saved";
    return ULX_FAILURE;
  }
  // When the PCG file exists, the base folder is not created. With an absolute file name that does
  // not exist yet, the base folder is still made, although the file goes elsewhere. An existing
  // folder under the PCG file's name is not caught here; the final rename fails on it.
  if (FileExists(JoinPathUnlessAbsolute(base_path, pcg_file_name))) {
    LOG(WARNING) << kSaver << "File " << base_path << "/" << pcg_file_name << " already exists; will overwrite.";
  } else if (!CreateDirectoryRecursive(base_path)) {
    LOG(ERROR) << kSaver << "Could not make directories: \"" << base_path << "\"";
    return ULX_FAILURE;
  }
  // A plain file at `binary_dir` is not refused here; storing the first binary below it then fails
  // and gives the error.
  if (!FileExists(binary_dir) && !CreateDirectoryRecursive(binary_dir)) {
    LOG(ERROR) << kSaver << "Could not make directories: \"" << binary_dir << "\"";
    return ULX_FAILURE;
  }
  return CompiledGraphToProto(base_path, pcg_file_name, binary_dir, compiled_graph);
}

// The strings are turned into std::string and the graph is dereferenced without a check, so none
// of the pointers may be null.
UlxError UlxSaveCompiledGraph(const char* store_path, const char* file_name, const char* binary_dir,
                              UlxCompiledGraph* compiled_graph) {
  return SaveCompiledGraph(store_path, file_name, binary_dir, *compiled_graph);
}
