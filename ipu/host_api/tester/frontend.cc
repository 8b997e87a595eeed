/*
 * Turns a test description into host API objects and a compiled graph, and loads input images into
 * the buffers it created. SetupPipeline drives the build: CreateExecutionStage fills the current
 * stage with nodes, buffers, symbols and options, after which the graph is compiled, loaded from a
 * pcg file, or both. The device and the buffer allocator have to be created before that, and
 * LoadInputData needs a stage that is already built. Compile settings and options hold raw
 * pointers into strings and slots owned by the stage, so the stage must outlive their use.
 * Configuration errors mostly end the process through fatal log messages, so the bool results
 * carry little information.
 */
#include "ipu/host_api/tester/frontend.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/logging.h"
#include "google/protobuf/io/zero_copy_stream_impl.h"
#include "google/protobuf/text_format.h"
#include "ipu/host_api/job_flags.h"
#include "ipu/host_api/tester/api_frontend.h"
#include "ipu/host_api/tester/path_helpers.h"
#include "ipu/host_api/tester/virtual_device.h"
#include "ipu/simulator/frontend/frontend_proto_conversion.h"
#include "ipu/simulator/utils/component_conversion.h"
#include "ipu/simulator/utils/image_file.h"
#include "ipu/simulator/utils/test_patterns.h"
#include "platform/device_files.h"

// The source the front end's log lines and fatal checks carry.
#define FRONTEND_SOURCE "host_sw/tester/api_frontend.cc"
// Being a single expression, this can stand in an unbraced if. Operands streamed into it are
// evaluated only when the level is on. The & binds more loosely than <<, so the whole message is
// built before LogMessageVoidify turns the result into void to match the other branch.
#define FRONTEND_VLOG(level)                                                          \
  !VLOG_IS_ON(level) ? (void)0                                                        \
                     : ::base_logging::LogMessageVoidify() &                          \
                           ::base_logging::VerboseLogMessage(FRONTEND_SOURCE, __LINE__, \
                                                             (level))                 \
                               .stream()
// Further text can be streamed after the macro and is evaluated only on failure. The condition is
// printed exactly as spelled, without macro expansion, and is followed by a space, so rewriting a
// condition changes the message that tests compare.
#define FRONTEND_CHECK(condition)                                                \
  __builtin_expect(!!(condition), 1)                                             \
      ? (void)0                                                                  \
      : ::base_logging::LogMessageVoidify() &                                    \
            ::base_logging::LogMessageFatal(FRONTEND_SOURCE, __LINE__).stream()  \
                << "Check failed: " #condition " "

namespace {

// Texts for one host API call. The logged text and the failure text differ where constants appear
// by name in one and by value in the other.
struct CallTexts {
  FrontendCall call;
  const char* logged;
  const char* checked;  // null: the logged text
};

// Rows must stand in the order of the FrontendCall values, because TextsOf uses the value as the
// index. The strings are plain text: renaming a variable in the code does not update them. Buffer
// creation is the one row with its own failure text, where alignment, heap and flags read 64, 0
// and 0.
constexpr CallTexts kCallTexts[] = {
    {FrontendCall::kGetMemoryAllocator, "UlxGetMemoryAllocator(allocator_type, &buffer_allocator_)",
     nullptr},
    {FrontendCall::kDeleteMemoryAllocator, "UlxDeleteMemoryAllocator(buffer_allocator_)", nullptr},
    {FrontendCall::kDeleteDevice, "UlxDeleteDevice(device_)", nullptr},
    {FrontendCall::kDeleteGraph, "UlxDeleteGraph(graph_)", nullptr},
    {FrontendCall::kDeviceSetTraceDir, "UlxDeviceSetTraceDir(device_, FLAGS_trace_dir.c_str())",
     nullptr},
    {FrontendCall::kDefaultCreateTransferNodeInfoOfStage, "UlxDefaultCreateTransferNodeInfo(&tni)",
     nullptr},
    {FrontendCall::kDefaultCreateTransferNodeInfo, "UlxDefaultCreateTransferNodeInfo(tni)", nullptr},
    {FrontendCall::kCreateTransferNode, "UlxCreateTransferNode(&tni, &api_buffer.node_)", nullptr},
    {FrontendCall::kCreateTransferNodeWithGatherInfo,
     "UlxCreateTransferNodeWithGatherInfo(&tni, &gni, &api_buffer.node_)", nullptr},
    {FrontendCall::kCreateInternalNode, "UlxCreateInternalNode(&pni, &node)", nullptr},
    {FrontendCall::kCreateDeviceBufferManaged,
     "UlxCreateDeviceBufferManaged(buffer_allocator_, buffer_desc->ComputeSize(), "
     "kUlxDefaultDeviceBufferAlignment, kUlxDefaultDeviceBufferHeap, 0, device_buffer_ptr)",
     "UlxCreateDeviceBufferManaged(buffer_allocator_, buffer_desc->ComputeSize(), 64, 0, 0, "
     "device_buffer_ptr)"},
    {FrontendCall::kCompileGraph, "UlxCompileGraph(graph_, &cgi, &execution_stage().compiled_graph)",
     nullptr},
    {FrontendCall::kSaveCompiledGraph,
     "UlxSaveCompiledGraph(pcg_base_path.c_str(), pcg_file_name.c_str(), pcg_base_path.c_str(), "
     "execution_stage().compiled_graph)",
     nullptr},
    {FrontendCall::kDeleteCompiledGraph, "UlxDeleteCompiledGraph(execution_stage().compiled_graph)", nullptr},
    {FrontendCall::kLoadPrecompiledGraph,
     "UlxLoadPrecompiledGraph( pcg_base_path.c_str(), pcg_file_name.c_str(), nullptr, nodes.data(), "
     "node_names.data(), nodes.size(), &cgi, &execution_stage().compiled_graph)",
     nullptr},
    {FrontendCall::kLockDeviceBuffer, "UlxLockDeviceBuffer(api_buffer->device_buffer_, &buffer_address)",
     nullptr},
    {FrontendCall::kUnlockDeviceBuffer, "UlxUnlockDeviceBuffer(api_buffer->device_buffer_)", nullptr},
};

const CallTexts& TextsOf(FrontendCall call) {
  const CallTexts& texts = kCallTexts[static_cast<int32_t>(call)];
  // Catches a row inserted out of order, which would otherwise attach the wrong text to a call.
  CHECK(texts.call == call);
  return texts;
}

// Used both to probe for a device and, when the probe succeeds, as the hardware configuration path
// itself.
constexpr char kIpuDeviceNode[] = "/dev/tessarel";

}  // namespace

const char* FrontendCallText(FrontendCall call) { return TextsOf(call).logged; }

// Falls back to the logged text when a row has no separate failure text.
const char* FrontendCheckText(FrontendCall call) {
  const CallTexts& texts = TextsOf(call);
  return texts.checked != nullptr ? texts.checked : texts.logged;
}

void LogFrontendCalling(FrontendCall call) {
  FRONTEND_VLOG(1) << "Calling " << FrontendCallText(call);
}

// Any status other than ULX_SUCCESS ends the process with the call's failure text, so code after a
// checked call can rely on its results. "Completed" is therefore logged for successful calls only.
void CheckFrontendStatus(FrontendCall call, UlxError status) {
  if (status != ULX_SUCCESS) {
    ::base_logging::LogMessageFatal(FRONTEND_SOURCE, __LINE__).stream()
        << "Check failed: ULX_SUCCESS == " << FrontendCheckText(call) << " ";
  }
  FRONTEND_VLOG(1) << "Completed";
}

Frontend::Frontend() = default;
// Runs just the destructors of members and bases. It does not call DeleteGraph, DeleteDevice or
// DeleteBufferAllocator, so the owner has to call those for the objects it wants released.
Frontend::~Frontend() = default;

// Reads a configuration in protobuf text format. Failing to open or to parse the file ends the
// process, so the returned pointer is never null.
std::unique_ptr<proto::FrontendConfig> Frontend::ParseFrontendConfig(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FRONTEND_CHECK(fd >= 0) << "Could not open " << path;
  google::protobuf::io::FileInputStream file_input_stream(fd);
  // Hands the descriptor to the stream, which closes it when the function returns; it must not be
  // closed here as well.
  file_input_stream.SetCloseOnDelete(true);
  auto frontend_config = std::make_unique<proto::FrontendConfig>();
  // Parse also returns false when a required field is missing, not only for a syntax error.
  if (!google::protobuf::TextFormat::Parse(&file_input_stream, frontend_config.get())) {
    ::base_logging::LogMessageFatal(FRONTEND_SOURCE, __LINE__).stream()
        << "Check failed: TextFormat::Parse(&file_input_stream, frontend_config) ";
  }
  return frontend_config;
}

// Picks the first source that applies: a path already set, the hwcfg flag, a device node, the file
// named in the configuration, and last a default below a directory from the environment. Since a
// path already set wins, a second call changes nothing.
void Frontend::SelectHardwareConfiguration(const proto::FrontendConfig& config) {
  if (!hardware_config_path_.empty()) return;
  if (!FLAGS_hwcfg.empty()) {
    hardware_config_path_ = FLAGS_hwcfg;
    return;
  }
  struct stat node = {};
  // The node must be a character or block device; a regular file or directory at that path is
  // passed over and the search goes on.
  if (platform::Stat(kIpuDeviceNode, &node) == 0 && (S_ISCHR(node.st_mode) || S_ISBLK(node.st_mode))) {
    hardware_config_path_ = kIpuDeviceNode;
    return;
  }
  if (config.has_hardware_config_file()) {
    // The path is not checked here: FindInputFile returns its last candidate even if no such file
    // exists.
    hardware_config_path_ = FindInputFile(config.hardware_config_file());
    return;
  }
  const char* ipu_top = getenv("TESSAREL_IPU_TOP");
  FRONTEND_CHECK(ipu_top != nullptr) << "No device/config file specified and "
                                     << "TESSARX_IPU_TOP not set";
  hardware_config_path_ = JoinPathUnlessAbsolute(ipu_top, "simulator/tests/ipu_default.hwcfg");
}

// Has to run before a stage with DRAM images is built, because AllocateDeviceBuffer takes its
// memory from this allocator.
void Frontend::CreateBufferAllocator(UlxMemoryAllocatorType allocator_type) {
  CallFrontendUlx(FrontendCall::kGetMemoryAllocator,
                  [&] { return UlxGetMemoryAllocator(allocator_type, &buffer_allocator_); });
}

void Frontend::DeleteBufferAllocator() {
  // A null allocator means there is nothing to delete. Together with the reset below, this makes a
  // repeated call harmless.
  if (buffer_allocator_ == nullptr) return;
  CallFrontendUlx(FrontendCall::kDeleteMemoryAllocator,
                  [&] { return UlxDeleteMemoryAllocator(buffer_allocator_); });
  buffer_allocator_ = nullptr;
}

// Uses the virtual device configuration if one is set; otherwise the device is created for the
// MIPI streams the test needs. hardware_config_path_ is passed along in both cases, so
// SelectHardwareConfiguration belongs before this call.
void Frontend::CreateDevice(const proto::TestConfig& test) {
  if (!vdev_cfg_path_.empty()) {
    device_ = CreateVirtualDevice(vdev_cfg_path_, hardware_config_path_);
  } else {
    std::vector<int32_t> mpi_streams, mpo_streams;
    CountMipiStreams(test, &mpi_streams, &mpo_streams);
    device_ = CreateDeviceWithMipiStreams(mpi_streams, mpo_streams, hardware_config_path_);
  }
  // A device that was not acquired has been reported; there is nothing to reset or trace.
  if (device_ == nullptr) return;
  UlxResetDevice(device_);
  CallFrontendUlx(FrontendCall::kDeviceSetTraceDir,
                  [&] { return UlxDeviceSetTraceDir(device_, FLAGS_trace_dir.c_str()); });
}

void Frontend::DeleteDevice() {
  if (device_ == nullptr) return;
  CallFrontendUlx(FrontendCall::kDeleteDevice, [&] { return UlxDeleteDevice(device_); });
  device_ = nullptr;
}

void Frontend::DeleteGraph() {
  // Null is a normal case: a run that only loads a pcg file creates no graph.
  if (graph_ == nullptr) return;
  CallFrontendUlx(FrontendCall::kDeleteGraph, [&] { return UlxDeleteGraph(graph_); });
  graph_ = nullptr;
}

// Counts the parameters on each MIPI link, inputs into mpi_streams and outputs into mpo_streams.
// The index is the link id and the element is the count. Outputs on links 0 and 1 give {1, 1}; a
// single output on link 2 gives {0, 0, 1}. A direction without MIPI parameters yields an empty
// vector.
void Frontend::CountMipiStreams(const proto::TestConfig& test, std::vector<int32_t>* mpi_streams,
                                std::vector<int32_t>* mpo_streams) {
  auto count = [](const proto::ImageParameter& parameter, std::vector<int32_t>* streams) {
    // The presence of the MIPI settings decides, not the io_type of the parameter.
    if (!parameter.has_mipi_image_parameter()) return;
    const int32_t link_id = parameter.mipi_image_parameter().mipi_link_id();
    // Must come before the casts below, which would turn a negative id into a huge size.
    FRONTEND_CHECK(link_id >= 0);
    // Grows the vector but does not shrink it, so links may appear in any order; skipped links get
    // a count of 0.
    if (streams->size() < static_cast<size_t>(link_id) + 1) {
      streams->resize(static_cast<size_t>(link_id) + 1, 0);
    }
    ++(*streams)[static_cast<size_t>(link_id)];
  };
  // The counts start from nothing, whatever the caller's vectors held.
  mpi_streams->clear();
  mpo_streams->clear();
  for (const proto::ImageParameter& input : test.pipeline().input_parameter()) {
    count(input, mpi_streams);
  }
  for (const proto::ImageParameter& output : test.pipeline().output_parameter()) {
    count(output, mpo_streams);
  }
}

// Tries the base paths in order and returns the first candidate that exists. If none does, the
// last candidate comes back, which gives the caller a concrete path for its error message. Without
// base paths the result is empty.
std::string Frontend::FindInputFile(const std::string& name) const {
  std::string candidate;
  for (const std::string& base : input_base_paths_) {
    candidate = JoinPathUnlessAbsolute(base, name);
    if (FileExists(candidate)) return candidate;
  }
  return candidate;
}

// Stores the global padding, which FillTransferNodeInfo copies into each transfer node, and one
// node description for each padded intermediate buffer, from which CreateExecutionStage creates
// the internal nodes. It therefore has to run before either is used.
void Frontend::SetupPadding(const proto::TestConfig& test) {
  if (!test.pipeline().has_image_border_padding_config()) return;
  const proto::PaddingConfig& config = test.pipeline().image_border_padding_config();
  if (config.location() != proto::PaddingConfig::PAD_IN_INPUT_BUFFER_ONLY) {
    ::base_logging::LogMessageFatal(FRONTEND_SOURCE, __LINE__).stream()
        << "Padding location other than PAD_IN_INPUT_BUFFER_ONLY is no longer supported because "
           "they are not safe. Please use buffer_parameters to specify padding to intermediate "
           "buffers.";
  }
  global_padding_ = ConvertPadding(config.global_parameter());
  // The global padding has no region of its own, so a region given here causes a warning and the
  // run continues.
  if (config.global_parameter().has_padding_region()) {
    ::base_logging::LogMessage(FRONTEND_SOURCE, __LINE__, ::base_logging::WARNING).stream()
        << "Padding region on global parameter is ignored.";
  }
  for (const proto::PaddingParameter& parameter : config.buffer_parameters()) {
    FRONTEND_CHECK(parameter.has_buffer_name());
    const FrontendPadding padding = ConvertPadding(parameter);
    FRONTEND_CHECK(parameter.has_padding_region())
        << "Padding on intermediate buffers requires a padding region specified.";
    // The helper supplies only the shape; the padding fields are filled in here. The result is
    // stored by buffer name, so a second entry for the same buffer replaces the first.
    UlxInternalNodeInfo pni = MakeInternalNodeInfo(parameter);
    pni.padding_method = padding.kind;
    pni.padding_value = padding.value;
    pni.padding_period = padding.period;
    intermediate_buffer_padding_[parameter.buffer_name()] = pni;
  }
}

// Maps method and value to the kind numbers the node descriptions carry. A constant of 0 gives
// kind 0 and any other constant kind 1; a period of 1 gives kind 2 and any other period kind 3.
// For example, CONSTANT with 9 becomes kind 1 with value 9. Other methods end the process.
FrontendPadding ConvertPadding(const proto::PaddingParameter& parameter) {
  FrontendPadding padding;
  const int32_t v = parameter.value_or_period();
  switch (parameter.method()) {
    case proto::PaddingParameter::CONSTANT:
      padding.kind = v == 0 ? 0 : 1;
      padding.value = v;
      return padding;
    case proto::PaddingParameter::PERIODIC:
      padding.kind = v == 1 ? 2 : 3;
      padding.period = v;
      return padding;
    default:
      ::base_logging::LogMessageFatal(FRONTEND_SOURCE, __LINE__).stream() << "Unimplemented code ";
  }
  return padding;
}

// Describes a two-dimensional node covering the padding region. A region with x from 0 to 9 and y
// from 2 to 5 gives extents 9 - 0 + 1 = 10 and 5 - 2 + 1 = 4, with minimums 0 and 2. The padding
// fields stay zero for SetupPadding to fill.
UlxInternalNodeInfo MakeInternalNodeInfo(const proto::PaddingParameter& padding_parameter) {
  FRONTEND_CHECK(padding_parameter.has_padding_region());
  const proto::ImageRegion& region = padding_parameter.padding_region();
  UlxInternalNodeInfo pni = {};
  pni.shape.dimensions = 2;
  // Inclusive bounds; extents are computed in 64 bits so that no region overflows.
  pni.shape.dim[0] = {ULX_MAX_SIZE,
                      static_cast<uint64_t>(int64_t{region.x_max()} - region.x_min() + 1),
                      region.x_min()};
  pni.shape.dim[1] = {ULX_MAX_SIZE,
                      static_cast<uint64_t>(int64_t{region.y_max()} - region.y_min() + 1),
                      region.y_min()};
  return pni;
}

// Chooses the element type from the numeric type and the bits per component. A width without a
// match leaves the switch and ends the process, for example a float with 8 bits.
UlxNumericType GetUlxNumericType(const BufferDescription& description) {
  const int64_t bits = description.bits_per_component_;
  switch (description.numeric_type_) {
    case BUFFER_NUMERIC_TYPE_SINT:
    case BUFFER_NUMERIC_TYPE_SNORM:
      if (bits == 8) return ULX_INT8;
      if (bits == 10) return ULX_UINT10;
      if (bits == 12) return ULX_UINT12;
      if (bits == 16) return ULX_INT16;
      if (bits == 32) return ULX_INT32;
      break;
    case BUFFER_NUMERIC_TYPE_FLOAT:
      if (bits == 16) return ULX_FLOAT16;
      if (bits == 32) return ULX_FLOAT32;
      break;
    // Every numeric type not named above is treated as unsigned, including
    // BUFFER_NUMERIC_TYPE_VOID.
    default:
      if (bits == 8) return ULX_UINT8;
      if (bits == 10) return ULX_UINT10;
      if (bits == 12) return ULX_UINT12;
      if (bits == 16) return ULX_UINT16;
      if (bits == 32) return ULX_UINT32;
      break;
  }
  ::base_logging::LogMessageFatal(FRONTEND_SOURCE, __LINE__).stream() << "Unimplemented code ";
  return ULX_UINT16;
}

// Returns the bit pattern of a float in a normalized form: 1.0 gives 0x3F800000. The copy through
// memcpy reads the bits without breaking the aliasing rules.
uint32_t FloatToSingleBits(float f) {
  uint32_t bits = 0;
  std::memcpy(&bits, &f, sizeof(bits));
  const uint32_t sign = bits & 0x80000000u;
  // All NaNs collapse to one pattern, with only the sign kept.
  if (std::isnan(f)) return sign | 0x7FFFFFFFu;
  // Subnormal values are flushed to zero with their sign kept, so -1e-40 gives 0x80000000, the
  // same as -0.0.
  if (f == 0.0f || std::fpclassify(f) == FP_SUBNORMAL) return sign;
  return bits;
}

// Returns false and leaves gni untouched when the parameter does not use gather mode.
// CreateTransferNode uses the result to choose between its two node creation calls.
bool GetGatherInfo(const proto::ImageParameter& parameter, UlxGatherInfo* gni) {
  if (!parameter.gather_mode()) return false;
  const proto::GatherChannelConfig& config = parameter.gather_channel_config();
  gni->type = config.type();
  gni->sheet_width = config.sheet_width();
  gni->sheet_height = config.sheet_height();
  gni->fifo_id = config.fifo_id();
  // Ids up to 7 pass; 8 already ends the process.
  if (gni->fifo_id >= 8) {
    ::base_logging::LogMessageFatal(FRONTEND_SOURCE, __LINE__).stream()
        << "We cannot have fifo id which is larger than 8" << " (1/2 of channel numbers)";
  }
  return true;
}

void FillMipiInfo(const proto::ImageParameter* parameter, UlxTransferNodeInfo* tni) {
  FRONTEND_CHECK(proto::ImageParameter::MIPI == parameter->io_type());
  // Reading an unset submessage would quietly yield default values, so its presence is checked
  // before any field is read.
  FRONTEND_CHECK(parameter->has_mipi_image_parameter());
  const proto::MipiImageParameter& mipi = parameter->mipi_image_parameter();
  tni->mipi_link_id = mipi.mipi_link_id();
  tni->mipi_virtual_channel_id = mipi.mipi_virtual_channel_id();
  tni->mipi_data_type = mipi.mipi_data_type();
}

// Derives a transfer node description from the DMA buffer description and the global padding.
// Origin, transfer mode, stripe width and MIPI fields are left to the caller.
void Frontend::FillTransferNodeInfo(const BufferDescription& dma_desc, UlxTransferNodeInfo* tni,
                                    int32_t dma_stripe_height) const {
  // Resets the whole structure, so anything a caller sets before this call is lost.
  // CreateTransferNode therefore writes its own fields afterwards.
  CallFrontendUlx(FrontendCall::kDefaultCreateTransferNodeInfo,
                  [&] { return UlxDefaultCreateTransferNodeInfo(tni); });
  // Tiling is tested first and wins over the encoding. Only a buffer that is not tiled gets its
  // layout from RAW10, and RAW12 without tiling ends the process.
  if (dma_desc.layout_ == BUFFER_LAYOUT_TILED) {
    tni->layout = ULX_LAYOUT_TILED;
  } else if (dma_desc.encoding_ == BUFFER_ENCODING_RAW10) {
    tni->layout = ULX_LAYOUT_RAW10;
  } else if (dma_desc.encoding_ == BUFFER_ENCODING_RAW12) {
    ::base_logging::LogMessageFatal(FRONTEND_SOURCE, __LINE__).stream()
        << "Unimplemented code " << "RAW12 encoding is not supported in API";
  } else {
    tni->layout = ULX_LAYOUT_LINEAR_PLANAR;
  }
  const UlxNumericType element_type = GetUlxNumericType(dma_desc);
  tni->type.element_type = element_type;
  tni->padding_method = global_padding_.kind;
  tni->padding_value = global_padding_.value;
  tni->padding_period = global_padding_.period;

  UlxShape& shape = tni->type.shape;
  // The loop below can only raise the count, so it starts from 1 unless the defaults already ask
  // for two or more dimensions.
  if (shape.dimensions < 2) shape.dimensions = 1;
  shape.dim[0].extent = static_cast<uint64_t>(dma_desc.width_);
  shape.dim[0].min = 0;
  // The order fixes the meaning of the dimensions after the width: height, planes, components per
  // plane. The loop reads one entry per dimension above the first, so kUlxMaxDimensions must not
  // exceed 4.
  const int64_t extents[] = {dma_desc.height_, dma_desc.planes_, dma_desc.components_per_plane_};
  for (uint32_t i = 1; i < kUlxMaxDimensions; ++i) {
    shape.dim[i].extent = static_cast<uint64_t>(extents[i - 1]);
    shape.dim[i].min = 0;
    // The count ends at the highest dimension with an extent above 1, including smaller ones in
    // between. Starting from 1, a 16 by 8 image with one plane and one component gets 2
    // dimensions; with three components it gets 4, although the plane extent is 1.
    if (extents[i - 1] > 1 && shape.dimensions < i + 1) shape.dimensions = i + 1;
  }

  if (element_type == ULX_UINT10 || element_type == ULX_UINT12) {
    // 10- and 12-bit values are held in memory as such (RAW10: packed) and reach the processors
    // in the low bits of 16-bit elements: the element type must be one the processors compute in.
    tni->type.element_type = ULX_UINT16;
    // Memory keeps the narrow type while the element type is widened: a 10-bit image has storage
    // ULX_UINT10 and elements ULX_UINT16.
    tni->storage_element_type = element_type;
    tni->conversion = ULX_CONVERT_LOWBITS;
  } else {
    tni->storage_element_type = element_type;
    tni->conversion = ULX_CONVERT_NONE;
  }
  // A height of -1 means none was requested and keeps the default. Zero is accepted and passed on;
  // other negative values end the process.
  if (dma_stripe_height != -1) {
    FRONTEND_CHECK(dma_stripe_height >= 0);
    tni->dma_stripe_height = dma_stripe_height;
  }
}

// The result is the value for ApiBuffer::is_mipi_, not a status: 0 after allocating DRAM and 1 for
// MIPI. A failed allocation ends the process.
int32_t Frontend::AllocateDeviceBuffer(const BufferDescription* buffer_desc,
                                       proto::ImageParameter::IoType io_type,
                                       UlxDeviceBufferHandle* device_buffer_ptr) {
  if (io_type == proto::ImageParameter::DRAM) {
    CallFrontendUlx(FrontendCall::kCreateDeviceBufferManaged, [&] {
      return UlxCreateDeviceBufferManaged(
          buffer_allocator_, static_cast<uint64_t>(buffer_desc->ComputeSize()),
          kUlxDefaultDeviceBufferAlignment, kUlxDefaultDeviceBufferHeap, 0, device_buffer_ptr);
    });
    return 0;
  }
  // MIPI images stream over a link and get no memory. The caller receives the shared marker, which
  // is not null but must not be locked or deleted as a buffer.
  FRONTEND_CHECK(proto::ImageParameter::MIPI == io_type);
  *device_buffer_ptr = MipiDeviceBufferMarker();
  return 1;
}

namespace {
// Calls `visit` with each of `images` named `name`, in order.
template <typename Visit>
void ForEachImageNamed(const google::protobuf::RepeatedPtrField<proto::ImageData>& images,
                       const std::string& name, Visit&& visit) {
  for (const proto::ImageData& image : images) {
    if (image.name() == name) visit(image);
  }
}
}  // namespace

// Makes an output's buffer available to inputs of later stages under the file name of its golden
// image. If the golden image and a later input name the same file, the later stage reads this
// buffer directly. Only the first input set is looked at.
void Frontend::RegisterOutputForLaterStages(const proto::TestConfig& test,
                                            const proto::ImageParameter& output,
                                            const ApiBuffer& api_buffer) {
  if (!ConnectsBuffersBetweenLaunches() || !output.connect_between_launches() ||
      test.input_set_size() == 0) {
    return;
  }
  ForEachImageNamed(test.input_set(0).golden(), output.name(), [&](const proto::ImageData& golden) {
    // Stores a copy of the ApiBuffer, so the device buffer must already be allocated. A later
    // output with the same golden file name replaces the entry.
    buffers_by_filename_[golden.filename()] = api_buffer;
  });
}

// Lets an input share the buffer an earlier output registered under the same file name. True means
// the input is to be connected and the caller must not allocate a buffer; false means the caller
// allocates one.
bool Frontend::ConnectInputToProducers(const proto::TestConfig& test,
                                       const proto::ImageParameter& input,
                                       ApiBuffer* api_buffer) const {
  if (!ConnectsBuffersBetweenLaunches() || !input.connect_between_launches()) return false;
  // No file name is available to look up here, so the device buffer remains null and the check in
  // CreateExecutionStage stops the run.
  if (test.input_set_size() == 0) return true;
  ForEachImageNamed(test.input_set(0).input(), input.name(), [&](const proto::ImageData& input_file) {
    const auto producer = buffers_by_filename_.find(input_file.filename());
    FRONTEND_CHECK(producer != buffers_by_filename_.end())
        << input_file.name() << " (" << input_file.filename() << ") was produced by no earlier output";
    // The formats must be compared before the input's own description is overwritten below.
    if (!api_buffer->semantic_desc_.IsSameFormat(producer->second.semantic_desc_)) {
      ::base_logging::LogMessageFatal(FRONTEND_SOURCE, __LINE__).stream()
          << "Check failed: api_buffer.semantic_desc_.IsSameFormat( "
             "buffers_by_filename_.at(input_file.filename()).semantic_desc_) "
          << input_file.name() << " (" << input_file.filename() << ") has a different semantic desc ("
          << api_buffer->semantic_desc_ << ") than its producer did (" << producer->second.semantic_desc_
          << ")";
    }
    // Everything but node_ is taken over: the input keeps the transfer node created for it and
    // shares only the memory and its descriptions.
    api_buffer->semantic_desc_ = producer->second.semantic_desc_;
    api_buffer->dma_desc_ = producer->second.dma_desc_;
    api_buffer->device_buffer_ = producer->second.device_buffer_;
    api_buffer->is_mipi_ = producer->second.is_mipi_;
  });
  return true;
}

// Frees the host memory of parameter inputs only. Nodes, device buffers and the compiled graph are
// released by DeleteStageObjects.
ExecutionStage::~ExecutionStage() {
  for (auto& [name, api_buffer] : input_parameters) {
    // An input counts as a parameter if it has neither node nor buffer and its description is in
    // host memory. The last test matters after DeleteStageObjects has cleared the handles of
    // ordinary inputs, whose descriptions are out of host memory once unlocked.
    if (api_buffer.node_ == nullptr && api_buffer.device_buffer_ == nullptr &&
        api_buffer.dma_desc_.memory_space_ == BUFFER_MEMORY_SPACE_HOST) {
      api_buffer.dma_desc_.FreeHostMemory();
    }
  }
}

// Releases the host API objects of a stage and clears the handles, so a second call finds nothing
// to delete. The host memory of parameter inputs stays until the stage is destroyed.
void DeleteStageObjects(ExecutionStage* stage) {
  for (auto* buffers : {&stage->input_parameters, &stage->output_parameters}) {
    for (auto& [name, api_buffer] : *buffers) {
      if (api_buffer.node_ != nullptr) UlxDeleteNode(api_buffer.node_);
      // The MIPI marker only fills the place of a handle and has no buffer behind it, so it must
      // not reach UlxDeleteDeviceBuffer.
      if (api_buffer.device_buffer_ != nullptr && api_buffer.device_buffer_ != MipiDeviceBufferMarker()) {
        UlxDeleteDeviceBuffer(api_buffer.device_buffer_);
      }
      api_buffer.node_ = nullptr;
      api_buffer.device_buffer_ = nullptr;
    }
  }
  for (auto& [name, node] : stage->internal_nodes) UlxDeleteNode(node);
  stage->internal_nodes.clear();
  if (stage->compiled_graph != nullptr) UlxDeleteCompiledGraph(stage->compiled_graph);
  stage->compiled_graph = nullptr;
}

namespace {
UlxCompileOption IntOption(int32_t name, int64_t value) {
  UlxCompileOption option = {};
  option.name = name;
  option.type = ULX_OPTION_VALUE_TYPE_INT64;
  option.value.int_value = value;
  return option;
}

// Stores the address of the string's characters, not a copy. The string has to stay alive and
// unchanged for as long as the option is used, so callers pass strings that belong to the stage.
UlxCompileOption PointerOption(int32_t name, const std::string& value) {
  UlxCompileOption option = {};
  option.name = name;
  option.type = ULX_OPTION_VALUE_TYPE_POINTER;
  option.value.pointer_value = value.c_str();
  return option;
}
}  // namespace

// Builds the node description in layers: defaults, then what follows from the DMA buffer
// description, then the fields of this parameter. The finished node is stored in api_buffer, whose
// descriptions must already be filled.
void Frontend::CreateTransferNode(const proto::ImageParameter& parameter, int32_t stripe_width,
                                  bool is_output, ApiBuffer* api_buffer) {
  UlxTransferNodeInfo tni;
  CallFrontendUlx(FrontendCall::kDefaultCreateTransferNodeInfoOfStage,
                  [&] { return UlxDefaultCreateTransferNodeInfo(&tni); });
  FillTransferNodeInfo(api_buffer->dma_desc_, &tni, api_buffer->dma_stripe_height_);
  // Replaces the minimum of 0 that FillTransferNodeInfo has just set.
  tni.type.shape.dim[0].min = parameter.origin_x();
  tni.type.shape.dim[1].min = parameter.origin_y();
  const proto::LinebufferConfigurationOverrides& overrides = parameter.linebuffer_config_overrides();
  tni.transfer_node_overrides.skip_configure_linebuffer = overrides.skip_configure_linebuffer() ? 1 : 0;
  tni.transfer_node_overrides.skip_configure_dma = overrides.skip_configure_dma() ? 1 : 0;
  // The presence flag tells a count that was given as 0 from one that was not given at all.
  tni.transfer_node_overrides.has_linebuffer_num_consumers = overrides.has_linebuffer_num_consumers() ? 1 : 0;
  tni.transfer_node_overrides.linebuffer_num_consumers = overrides.linebuffer_num_consumers();
  if (parameter.io_type() == proto::ImageParameter::MIPI) {
    tni.transfer_mode = is_output ? ULX_TRANSFER_MIPI_OUTPUT : ULX_TRANSFER_MIPI_INPUT;
    FillMipiInfo(&parameter, &tni);
  } else {
    tni.transfer_mode = is_output ? ULX_TRANSFER_DRAM_OUTPUT : ULX_TRANSFER_DRAM_INPUT;
  }
  tni.stripe_width = stripe_width;
  // The caller passes 0 as the stripe width of an input, so a width in the configuration would
  // otherwise be dropped without notice.
  if (!is_output && parameter.stripe_width() != 0) {
    ::base_logging::LogMessageFatal(FRONTEND_SOURCE, __LINE__).stream()
        << "Check failed: input.stripe_width() == 0 "
        << "Only output parameter can have non-zero stripe_width field.";
  }
  UlxGatherInfo gni = {};
  if (GetGatherInfo(parameter, &gni)) {
    CallFrontendUlx(FrontendCall::kCreateTransferNodeWithGatherInfo,
                    [&] { return UlxCreateTransferNodeWithGatherInfo(&tni, &gni, &api_buffer->node_); });
  } else {
    CallFrontendUlx(FrontendCall::kCreateTransferNode,
                    [&] { return UlxCreateTransferNode(&tni, &api_buffer->node_); });
  }
}

// Adds one symbol to the late bound or the early bound settings of the stage. An integer value
// takes precedence over a float: a symbol with value 5 and fpvalue 2.0 becomes the 32-bit integer
// 5. A symbol with neither ends the process.
void Frontend::AddSymbol(const proto::Symbol& symbol, ExecutionStage* stage) {
  stage->symbol_names.push_back(symbol.name());
  UlxParameterSetting setting = {};
  // The setting borrows the characters of the stored name, so earlier elements of symbol_names
  // must stay where they are as it grows.
  setting.name = stage->symbol_names.back().c_str();
  setting.type.shape.dimensions = 0;
  if (symbol.has_value()) {
    // The setting points at this slot in the same way, so the container must not move its elements
    // when another is added.
    int64_t& slot = stage->symbol_values.emplace_back(0);
    // The low 32 bits, at the slot's start: an int16 or int32 setting reads them from there.
    const uint32_t low_bits = static_cast<uint32_t>(symbol.value());
    // For -32768 the low bits are 0xFFFF8000. On a little-endian host the first two bytes read
    // back as 0x8000, which is -32768 as an int16, and all four bytes give the same value as an
    // int32.
    std::memcpy(&slot, &low_bits, sizeof(low_bits));
    setting.value = &slot;
    if (symbol.type() == proto::Symbol::LATE_BOUND) {
      // Late bound values are passed as 16-bit integers, so both ends of that range are checked;
      // 32767 passes and 32768 stops. Early bound integers get a 32-bit type and skip these
      // checks.
      FRONTEND_CHECK(symbol.value() <= static_cast<int64_t>((32767)))
          << "Late bound parameter cannot be larger than INT16_MAX (32767)";
      FRONTEND_CHECK(symbol.value() >= static_cast<int64_t>((-32768)))
          << "Late bound parameter cannot be smaller than INT16_MIN (-32768)";
      setting.type.element_type = ULX_INT16;
      stage->late_bound_parameters.push_back(setting);
    } else if (symbol.type() == proto::Symbol::EARLY_BOUND) {
      setting.type.element_type = ULX_INT32;
      stage->compile_parameters.push_back(setting);
    } else {
      ::base_logging::LogMessageFatal(FRONTEND_SOURCE, __LINE__).stream()
          << "Invalid symbol type: " << static_cast<int32_t>(symbol.type());
    }
    return;
  }
  if (symbol.has_fpvalue()) {
    // Late bound settings carry 16-bit integers only, so a float has to be early bound.
    FRONTEND_CHECK(symbol.type() == proto::Symbol::EARLY_BOUND);
    int64_t& slot = stage->symbol_values.emplace_back(0);
    const uint32_t bits = FloatToSingleBits(symbol.fpvalue());
    std::memcpy(&slot, &bits, sizeof(bits));
    setting.value = &slot;
    setting.type.element_type = ULX_FLOAT32;
    stage->compile_parameters.push_back(setting);
    return;
  }
  ::base_logging::LogMessageFatal(FRONTEND_SOURCE, __LINE__).stream()
      << "Check failed: false " << "No value specified for symbol " << symbol.name();
}

// Fills the current stage from the test: padding, inputs, outputs, internal nodes, symbols and
// then compile options. Problems end the process, so the result is always true.
bool Frontend::CreateExecutionStage(const proto::TestConfig& test) {
  const proto::PipelineConfig& pipeline = test.pipeline();
  ExecutionStage& stage = execution_stage();
  // Has to come first, because each transfer node created below copies the global padding.
  SetupPadding(test);
  stage.num_dma_inputs = 0;
  // A stage built again starts its settings and options afresh: the options point to the folders
  // this call sets, and a setting or option of the earlier call would be passed twice.
  stage.late_bound_parameters.clear();
  stage.compile_parameters.clear();
  stage.compile_options.clear();

  for (const proto::ImageParameter& param : pipeline.input_parameter()) {
    ApiBuffer api_buffer;
    ImageParameterToBufferDescriptions(&param, &api_buffer.semantic_desc_, &api_buffer.dma_desc_,
                                       &api_buffer.dma_stripe_height_);
    // Depends on the override alone, so an input without a transfer node is counted too.
    if (!param.linebuffer_config_overrides().skip_configure_dma()) ++stage.num_dma_inputs;
    bool has_transfer_node = false;
    // An explicit preload decides by itself: true means a parameter, false a transfer node.
    // Otherwise a height other than 1 means a transfer node, and a height of 1 or none at all a
    // parameter. A 4 by 1 input is thus a parameter unless it says preload: false.
    if (param.has_preload()) {
      has_transfer_node = !param.preload();
    } else if (param.has_height()) {
      FRONTEND_CHECK(param.has_width());
      has_transfer_node = param.height() != 1;
    }
    if (!has_transfer_node) {
      // A parameter input: host memory, passed to the job as a late parameter.
      api_buffer.dma_desc_.AllocateHostMemory();
      // Both descriptions now refer to the same allocation. It is freed once, through dma_desc_,
      // when the stage is destroyed.
      api_buffer.semantic_desc_.base_address_ = api_buffer.dma_desc_.base_address_;
      api_buffer.semantic_desc_.memory_space_ = api_buffer.dma_desc_.memory_space_;
      stage.input_parameters[param.name()] = api_buffer;
      continue;
    }
    std::cout << "Creating transfer node for " << param.name() << "\n";
    // The node is created from this input's own description, before ConnectInputToProducers may
    // replace that description with the producer's.
    CreateTransferNode(param, 0, /*is_output=*/false, &api_buffer);
    if (!ConnectInputToProducers(test, param, &api_buffer)) {
      api_buffer.is_mipi_ = AllocateDeviceBuffer(&api_buffer.dma_desc_, param.io_type(), &api_buffer.device_buffer_);
    }
    // Also catches an input marked as connected for which no producer was found, since no buffer
    // was allocated for it.
    FRONTEND_CHECK(api_buffer.device_buffer_ != nullptr);
    stage.input_parameters[param.name()] = api_buffer;
  }

  bool striped_output = false;
  for (const proto::ImageParameter& param : pipeline.output_parameter()) {
    ApiBuffer api_buffer;
    ImageParameterToBufferDescriptions(&param, &api_buffer.semantic_desc_, &api_buffer.dma_desc_,
                                       &api_buffer.dma_stripe_height_);
    CreateTransferNode(param, param.stripe_width(), /*is_output=*/true, &api_buffer);
    // A single output with a stripe width above 0 is enough to turn on runtime striping for the
    // whole graph.
    striped_output = striped_output || param.stripe_width() > 0;
    api_buffer.is_mipi_ = AllocateDeviceBuffer(&api_buffer.dma_desc_, param.io_type(), &api_buffer.device_buffer_);
    // Must follow the allocation, because the registered copy has to contain the buffer handle.
    RegisterOutputForLaterStages(test, param, api_buffer);
    stage.output_parameters[param.name()] = api_buffer;
  }

  for (const auto& [buffer_name, info] : intermediate_buffer_padding_) {
    // The call gets a copy, so the stored padding description stays as SetupPadding left it.
    UlxInternalNodeInfo pni = info;
    UlxNode* node = nullptr;
    CallFrontendUlx(FrontendCall::kCreateInternalNode, [&] { return UlxCreateInternalNode(&pni, &node); });
    stage.internal_nodes[buffer_name] = node;
  }

  for (const proto::Symbol& symbol : pipeline.symbol()) AddSymbol(symbol, &stage);

  // Both folder names are stored in the stage before any option is made, since the pointer options
  // refer to these strings. Changing the flag later has no effect on a stage already built.
  stage.output_folder = JoinPathUnlessAbsolute(output_base_path_, test.name());
  stage.dump_folder = FLAGS_dump_path;
  // The order of the appended options is visible to callers, and the tests compare it.
  if (pass_output_folder_) stage.compile_options.push_back(PointerOption(ULX_OPTION_DUMP_PATH, stage.output_folder));
  stage.compile_options.push_back(IntOption(ULX_OPTION_USE_ASSEMBLER, FLAGS_api_enable_binary_pisa ? 1 : 0));
  stage.compile_options.push_back(IntOption(ULX_OPTION_COMPILE_TO_PISA, FLAGS_api_enable_jit ? 1 : 0));
  if (!stage.dump_folder.empty()) {
    stage.compile_options.push_back(PointerOption(ULX_OPTION_DUMP_IMAGE, stage.dump_folder));
  }
  if (striped_output) stage.compile_options.push_back(IntOption(ULX_OPTION_RUNTIME_STRIPING, 1));
  return true;
}

// Describes the current stage for compiling or loading. The structure borrows the stage's arrays,
// so it becomes invalid when the stage is built again or its vectors change. Empty lists leave a
// null pointer and a count of 0, and late bound parameters are not passed here.
void Frontend::FillCompileGraphInfo(UlxCompileGraphInfo* cgi) {
  *cgi = {};
  cgi->device = device_;
  const ExecutionStage& stage = execution_stage();
  if (!stage.compile_parameters.empty()) {
    cgi->parameter_settings = stage.compile_parameters.data();
    cgi->num_parameter_settings = static_cast<int32_t>(stage.compile_parameters.size());
  }
  if (!stage.compile_options.empty()) {
    cgi->options = stage.compile_options.data();
    cgi->num_options = static_cast<int32_t>(stage.compile_options.size());
  }
}

namespace {
constexpr char kVisaHeader[] = "!visa\n";
// Program headers at the text's very start get no options.
constexpr size_t kFirstOptionsHeaderOffset = 6;
}  // namespace

void Frontend::AddCompilerOptions(const proto::TestConfig& test, std::string* pipeline_text) const {
  std::string lines;
  for (const auto& [name, value] : translator_options_) {
    lines += ".property __translator_option_" + name + "=" + std::to_string(value) + "\n";
  }
  for (const proto::Option& option : test.compiler_option()) {
    lines += ".property __translator_option_" + option.name() + "=" + option.value() + "\n";
  }
  if (lines.empty()) return;
  // The array size includes the terminating zero, which is not part of the text; the header is 6
  // characters long.
  const size_t header_size = sizeof(kVisaHeader) - 1;
  // Starting at offset 6 skips a header at offset 0, which occupies characters 0 to 5, while one
  // directly after it is still found.
  size_t header = pipeline_text->find(kVisaHeader, kFirstOptionsHeaderOffset);
  while (header != std::string::npos) {
    const size_t after_header = header + header_size;
    pipeline_text->insert(after_header, lines);
    // The search resumes behind the inserted lines, so each header is handled once. With a header
    // at 20, the lines go in at 26 and the search continues at 26 plus their length.
    header = pipeline_text->find(kVisaHeader, after_header + lines.size());
  }
}

// Determines the folder and file name for saving or loading a compiled graph. Both are empty when
// neither flag is set. An explicit path is split in two; otherwise the file is <test-name>.pcg in
// the test's output folder, with a fallback when only loading.
void Frontend::GetPcgPaths(const std::string& test_name, std::string* pcg_base_path,
                           std::string* pcg_file_name) const {
  pcg_base_path->clear();
  pcg_file_name->clear();
  if (!FLAGS_save_pcg && !FLAGS_load_pcg) return;
  if (!FLAGS_pcg_file_path.empty()) {
    *pcg_base_path = Dirname(FLAGS_pcg_file_path);
    // A bare file name has no folder part, so the current directory is used.
    if (pcg_base_path->empty()) *pcg_base_path = ".";
    *pcg_file_name = Basename(FLAGS_pcg_file_path);
    return;
  }
  *pcg_base_path = JoinPathUnlessAbsolute(output_base_path_, test_name);
  *pcg_file_name = test_name + ".pcg";
  // Only loading: a graph that is not under the output base path is looked for under the first
  // input base path (without one, the output folder stays).
  if (FLAGS_load_pcg && !FLAGS_save_pcg &&
      !FileExists(JoinPathUnlessAbsolute(*pcg_base_path, *pcg_file_name)) && !input_base_paths_.empty()) {
    *pcg_base_path = input_base_paths_.front();
  }
}

// Builds the stage, then obtains its compiled graph by compiling, by loading a pcg file, or by
// both in turn. Failures end the process, so the result is always true.
bool Frontend::SetupPipeline(const proto::TestConfig& test) {
  const proto::PipelineConfig& pipeline = test.pipeline();
  CreateExecutionStage(test);
  ExecutionStage& stage = execution_stage();

  // The two vectors run in parallel: the name at an index belongs to the node at that index. The
  // names point at the keys of the stage's maps, which must not change until the last call that
  // uses them.
  std::vector<UlxNode*> nodes;
  std::vector<const char*> node_names;
  for (const auto* buffers : {&stage.input_parameters, &stage.output_parameters}) {
    for (const auto& [name, api_buffer] : *buffers) {
      // Parameter inputs live in host memory and have no node to bind to the graph.
      if (api_buffer.node_ == nullptr) continue;
      nodes.push_back(api_buffer.node_);
      node_names.push_back(name.c_str());
    }
  }
  for (const auto& [name, node] : stage.internal_nodes) {
    nodes.push_back(node);
    node_names.push_back(name.c_str());
  }
  const int32_t num_nodes = static_cast<int32_t>(nodes.size());

  // Only load_pcg without save_pcg skips compiling. With both flags the graph is compiled and
  // saved first, then replaced by the one read back from the file.
  const bool compile = !(FLAGS_load_pcg && !FLAGS_save_pcg);
  UlxCompileGraphInfo cgi;
  if (compile) {
    if (!pipeline.io_only()) {
      const std::string path = FindInputFile(pipeline.isa_filename());
      ::base_logging::LogMessage(FRONTEND_SOURCE, __LINE__, ::base_logging::INFO).stream()
          << "Loading ISA file " << pipeline.isa_filename() << "\n";
      std::ifstream visa_file(path);
      FRONTEND_CHECK(visa_file.good()) << "Invalid visa file: \"" << path << "\".";
      std::stringstream contents;
      contents << visa_file.rdbuf();
      std::string text = contents.str();
      // The options have to be in the text before the graph is created from it.
      AddCompilerOptions(test, &text);
      UlxOskelCreateGraphHack(text.c_str(), nodes.data(), node_names.data(), num_nodes, &graph_);
      // A text that does not parse has been reported and leaves no graph to compile.
      FRONTEND_CHECK(graph_ != nullptr) << "No graph was created from the visa file \"" << path << "\".";
    } else {
      FRONTEND_CHECK(execution_stage().input_parameters.size() > 0)
          << "IO-only test must have at least 1 input parameter; " << stage.input_parameters.size()
          << " specified.";
      // Without a program there is only a transfer from inputs to outputs, so their numbers must
      // agree.
      FRONTEND_CHECK(execution_stage().input_parameters.size() == execution_stage().output_parameters.size())
          << "IO-Only  test must have equal number of input and output parameters";
      // The null text marks the absence of a program; the graph is described by the nodes alone.
      UlxOskelCreateGraphHack(nullptr, nodes.data(), node_names.data(), num_nodes, &graph_);
      FRONTEND_CHECK(graph_ != nullptr) << "No graph was created for the IO-only test " << test.name();
    }
    FillCompileGraphInfo(&cgi);
    CallFrontendUlx(FrontendCall::kCompileGraph,
                    [&] { return UlxCompileGraph(graph_, &cgi, &execution_stage().compiled_graph); });
  } else {
    // Loading needs the same device, settings and options as compiling, so the structure is filled
    // on this path as well.
    FillCompileGraphInfo(&cgi);
  }

  std::string pcg_base_path, pcg_file_name;
  GetPcgPaths(test.name(), &pcg_base_path, &pcg_file_name);
  const std::string pcg_file = JoinPathUnlessAbsolute(pcg_base_path, pcg_file_name);
  if (FLAGS_save_pcg) {
    // An existing file only changes the message; saving goes ahead either way.
    if (FileExists(pcg_file)) {
      std::cout << "Warning: Existing pcg file: " << pcg_file << " will be overwritten" << std::endl;
    } else {
      std::cout << "Saving pcg file: " << pcg_file << std::endl;
    }
    CallFrontendUlx(FrontendCall::kSaveCompiledGraph, [&] {
      return UlxSaveCompiledGraph(pcg_base_path.c_str(), pcg_file_name.c_str(), pcg_base_path.c_str(),
                                  execution_stage().compiled_graph);
    });
  }
  if (FLAGS_load_pcg) {
    // Checked after the save step, so that with both flags set the file just written is found.
    FRONTEND_CHECK(FileExists(pcg_file)) << "Error: pcg file to load: " << pcg_file << " does not exist\n";
    std::cout << "Loading precompiled graph configuration from file: " << pcg_file << std::endl;
    if (compile) {
      // The graph just compiled has to be released before the load writes its own handle into the
      // same field, or the first handle would be lost.
      CallFrontendUlx(FrontendCall::kDeleteCompiledGraph,
                      [&] { return UlxDeleteCompiledGraph(execution_stage().compiled_graph); });
      execution_stage().compiled_graph = nullptr;
    }
    CallFrontendUlx(FrontendCall::kLoadPrecompiledGraph, [&] {
      // The nodes and names of this run are passed again, so that the loaded graph is used with
      // the nodes created above and not with those present when it was saved.
      return UlxLoadPrecompiledGraph(pcg_base_path.c_str(), pcg_file_name.c_str(), nullptr, nodes.data(),
                                     node_names.data(), num_nodes, &cgi, &execution_stage().compiled_graph);
    });
  }
  return true;
}

// Maps the device buffer into host memory and points both descriptions at it. The addresses hold
// only until UnlockBuffer. A parameter input has no device buffer and is left as it is, already in
// host memory. The MIPI marker is not null, so callers have to keep MIPI buffers away from here.
void Frontend::LockBuffer(ApiBuffer* api_buffer) {
  if (api_buffer->device_buffer_ == nullptr) return;
  void* buffer_address = nullptr;
  CallFrontendUlx(FrontendCall::kLockDeviceBuffer,
                  [&] { return UlxLockDeviceBuffer(api_buffer->device_buffer_, &buffer_address); });
  for (BufferDescription* description : {&api_buffer->semantic_desc_, &api_buffer->dma_desc_}) {
    description->memory_space_ = BUFFER_MEMORY_SPACE_HOST;
    description->base_address_ = reinterpret_cast<int64_t>(buffer_address);
  }
}

void Frontend::UnlockBuffer(ApiBuffer* api_buffer) {
  if (api_buffer->device_buffer_ == nullptr) return;
  // The descriptions are cleared before the unlock, so neither keeps an address that is no longer
  // mapped.
  for (BufferDescription* description : {&api_buffer->semantic_desc_, &api_buffer->dma_desc_}) {
    description->memory_space_ = BUFFER_MEMORY_SPACE_NONE;
    description->base_address_ = 0;
  }
  CallFrontendUlx(FrontendCall::kUnlockDeviceBuffer,
                  [&] { return UlxUnlockDeviceBuffer(api_buffer->device_buffer_); });
}

// Fills an image from the first source present: explicit values, then a test pattern, then a file.
// A file that cannot be loaded leaves an image of zeros, so the result is true in every case that
// returns.
bool Frontend::FillImageData(const proto::ImageData& image_data, BufferDescription* image) {
  if (image_data.value_size() > 0) {
    // The rest of a new image reads zeros, not whatever the memory held.
    if (image->memory_space_ == BUFFER_MEMORY_SPACE_NONE) FillConstant(image, 0);
    // The values go into the start of the first row only, so a new image of width 4 given two
    // values has them at 0 and 1 and zeros elsewhere.
    FRONTEND_CHECK(image_data.value_size() <= image->width_)
        << image_data.name() << ": " << image_data.value_size() << " values do not fit a row of "
        << image->width_;
    for (int32_t k = 0; k < image_data.value_size(); ++k) WriteImageValue(image, k, 0, 0, image_data.value(k));
    return true;
  }
  if (image_data.has_pattern()) {
    const int32_t pattern = static_cast<int32_t>(image_data.pattern());
    FRONTEND_VLOG(1) << "Generating test pattern " << pattern;
    switch (image_data.pattern()) {
      case proto::ImageData::Checkerboard:
        FillCheckerboard(image, 16);
        break;
      case proto::ImageData::Gradient:
        FillGradient(image);
        break;
      case proto::ImageData::ShadedCheckerboard:
        FillShadedCheckerboard(image, 16);
        break;
      case proto::ImageData::XYZ:
        FillXyz(image);
        break;
      case proto::ImageData::XY:
        FillXy(image);
        break;
      case proto::ImageData::Zero:
        FillConstant(image, 0);
        break;
      default:
        ::base_logging::LogMessageFatal(FRONTEND_SOURCE, __LINE__).stream()
            << "Check failed: false " << "Unknown test pattern type: " << pattern;
    }
    return true;
  }
  if (!image_data.has_filename()) {
    ::base_logging::LogMessageFatal(FRONTEND_SOURCE, __LINE__).stream()
        << "Check failed: image_data->has_filename() ";
  }
  // A file that does not load has been reported; the image keeps its format and reads zeros.
  const BufferDescription format = image->CopyWithoutMemory();
  // Memory the image already has is freed first, because the description is then reset to the bare
  // format and the address would be lost.
  if (image->memory_space_ == BUFFER_MEMORY_SPACE_HOST) image->FreeHostMemory();
  *image = format;
  if (!LoadImage(FindInputFile(image_data.filename()), image)) {
    // A failed load may have left memory or a changed format behind. Both are undone before the
    // image is filled with zeros in its original format.
    if (image->memory_space_ == BUFFER_MEMORY_SPACE_HOST) image->FreeHostMemory();
    *image = format;
    FillConstant(image, 0);
  }
  return true;
}

// Loads one input image into the buffer of the input with the same name. The data first goes into
// a temporary image in the semantic format and is then converted into the buffer while that is
// locked. The stage must have been built before.
bool Frontend::LoadInputData(const proto::ImageData& image_data, const std::string& dump_folder) {
  const auto entry = execution_stage().input_parameters.find(image_data.name());
  FRONTEND_CHECK(entry != execution_stage().input_parameters.end())
      << "No input parameter named " << image_data.name();
  ApiBuffer& api_buffer = entry->second;
  // A MIPI input has no memory to fill, and its marker must not reach LockBuffer.
  if (api_buffer.is_mipi_ == 1) return true;
  // A copy without the buffer's memory: the data is converted into the buffer below.
  BufferDescription image = api_buffer.semantic_desc_.CopyWithoutMemory();
  FillImageData(image_data, &image);
  const BufferNumericType numeric_type = ConvertNumericType(image_data.numeric_type());
  // Changed after filling, so this does not convert the data: the bits already in the image are
  // read as the given type by the conversion below.
  if (numeric_type != BUFFER_NUMERIC_TYPE_VOID) image.numeric_type_ = numeric_type;
  LockBuffer(&api_buffer);
  // Needs the lock, since LockBuffer sets the address in semantic_desc_ that is written to here.
  // For a parameter input the address is its own host memory.
  ReformatImage(image, api_buffer.semantic_desc_);
  UnlockBuffer(&api_buffer);
  // Written only into a dump folder given: the model executor gives none (the empty folder would
  // put the copy at the file system's root).
  if (!dump_folder.empty() && EndsWith(image_data.filename(), ".txt")) {
    // Saves the temporary image, not the contents of the buffer; an input file in.txt becomes
    // in.loaded.txt in the dump folder.
    SaveTxtImage(JoinPathUnlessAbsolute(dump_folder, StripExtension(Basename(image_data.filename())) + ".loaded.txt"),
                 image);
  }
  // Releases the temporary image only; the input's buffer keeps the converted data.
  image.FreeHostMemory();
  return true;
}
