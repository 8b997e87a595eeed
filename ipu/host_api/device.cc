/*
 * Brings an IPU device up, lends out its VRAM image buffers, collects performance counters and
 * takes the device down. The entry functions at the end apply options and create or delete the
 * device around UlxAbstractDevice. Initialize builds in layers, each needing the one before:
 * hardware setup, HAL, allocated resources, IPU target, image pool, monitor configuration.
 * BeginStripe arms the configured counters, and EndStripe appends their readings to the same
 * configuration message, which UlxDeleteDevice writes out before the device goes. mutex_ guards
 * the image lists, which threads acquiring and releasing buffers share.
 */
#include "ipu/host_api/device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "base/logging.h"
#include "google/protobuf/io/tokenizer.h"
#include "google/protobuf/text_format.h"
#include "ipu/hal/hardware_device.h"
#include "ipu/host_api/api_common.h"
#include "ipu/host_api/ram_image.h"
#include "ipu/profiler/profiler.h"
#include "platform/device_files.h"
#include "proto/profiler/profiler.pb.h"

// One set is one image per allocated STP, so 3 STPs with the default make 6 images. It is read
// during Initialize; a later change does not resize the pool.
DEFINE_FLAG(int64_t, vram_image_sets, 2, "Number of sets of preallocated VRAM image buffers.");
// Read during Initialize; empty means that no counters are configured.
DEFINE_string(performance_monitor_config, "", "Path to performance monitor configuration file");
// Read when the device is deleted. Left empty, no file is written, but the readings still go to
// the profiler.
DEFINE_string(performance_monitor_out, "", "Path to write performance monitor output file");
DEFINE_string(profiler_timing_out, "", "Path to write profiler event information");

namespace {

// Says whether the value below was already taken from the environment; until then that value means
// nothing.
bool g_use_dma_for_upload_known = false;
bool g_use_dma_for_upload = true;

// Keeps the parser's first error as "line:column: message".
class FirstError : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, int column, const std::string& message) override {
    // The parser counts lines and columns from zero, people from one. Only the first error is
    // kept, since later ones often follow from it.
    if (text.empty()) text = std::to_string(line + 1) + ":" + std::to_string(column + 1) + ": " + message;
  }
  std::string text;
};

// Casting to unsigned turns a negative value into a huge one, so a single comparison rejects both
// ends: -1 becomes 4294967295.
bool OperationInRange(const proto::PerformanceMonitorOp& op) {
  return static_cast<uint32_t>(op.sel()) < 64 && static_cast<uint32_t>(op.match()) < 16 &&
         static_cast<uint32_t>(op.mask()) < 16;
}

// The first field of a configuration entry that no counter can take, or "".
std::string OutOfRangeField(const proto::PerformanceMonitorConfig& c, int32_t num_dma_channels) {
  // Fields are tested in a fixed order and the first bad one is named, so an entry with several
  // bad fields reports them one run at a time.
  if (!OperationInRange(c.dec())) return "dec";
  if (!OperationInRange(c.inc())) return "inc";
  if (static_cast<uint32_t>(c.threshold()) > 255) return "threshold";
  if (static_cast<uint32_t>(c.channel_id_0()) >= static_cast<uint32_t>(num_dma_channels)) {
    return "channel_id_0";
  }
  if (static_cast<uint32_t>(c.channel_id_1()) >= static_cast<uint32_t>(num_dma_channels)) {
    return "channel_id_1";
  }
  if (static_cast<uint32_t>(c.rd_pointer()) > 255) return "rd_pointer";
  return "";
}

// The ids and counts a description gives, checked against the IPU before any request: "" or the
// problem.
std::string CheckIds(const char* what, const int32_t* ids, int32_t count, int32_t first,
                     int32_t total) {
  // The count and the pointer are settled before the loop, which reads ids[i] without further
  // tests. A null list with a count of 0 is fine.
  if (count < 0) return std::string(what) + ": negative count " + std::to_string(count);
  if (count > 0 && ids == nullptr) return std::string(what) + ": null list";
  for (int32_t i = 0; i < count; ++i) {
    // The range starts at `first` because STPs are numbered from 1 and the others from 0: with 8
    // units that is 1..8 against 0..7.
    if (ids[i] < first || ids[i] >= first + total) {
      return std::string(what) + ": id " + std::to_string(ids[i]) + " outside " +
             std::to_string(first) + ".." + std::to_string(first + total - 1);
    }
  }
  return "";
}

std::string CheckCount(const char* what, int32_t count, int32_t total) {
  if (count < 0 || count > total) {
    return std::string(what) + ": count " + std::to_string(count) + " outside 0.." +
           std::to_string(total);
  }
  return "";
}

std::vector<int32_t> ToVector(const int32_t* ids, int32_t count) {
  // A count of 0 or less gives an empty vector without touching the pointer, which may then be
  // null.
  return count > 0 ? std::vector<int32_t>(ids, ids + count) : std::vector<int32_t>();
}

}  // namespace

// Parses the text format and then checks every entry's ranges. On either failure configs is left
// empty, so a caller never holds a half-accepted configuration, and problem says where it went
// wrong.
PerformanceMonitorConfigResult ParsePerformanceMonitorConfigs(
    const std::string& text, int32_t num_dma_channels, proto::PerformanceMonitorConfigs* configs,
    std::string* problem) {
  configs->Clear();
  google::protobuf::TextFormat::Parser parser;
  FirstError errors;
  parser.RecordErrorsTo(&errors);
  if (!parser.ParseFromString(text, configs)) {
    *problem = errors.text;
    configs->Clear();
    return PerformanceMonitorConfigResult::kUnparsable;
  }
  for (int i = 0; i < configs->performance_monitor_config_size(); ++i) {
    // The entry number in the message counts from 0, in the order of the text.
    const std::string field =
        OutOfRangeField(configs->performance_monitor_config(i), num_dma_channels);
    if (!field.empty()) {
      *problem = "performance_monitor_config " + std::to_string(i) + ": " + field + " out of range";
      configs->Clear();
      return PerformanceMonitorConfigResult::kOutOfRange;
    }
  }
  return PerformanceMonitorConfigResult::kOk;
}

// The environment is read once and the answer kept, so Initialize and Deinitialize agree about the
// image pool even if the variable changes in between. Unset, 0 or text that is not a number
// selects DMA; a non-zero number selects CSR.
bool UseDmaForUpload() {
  if (!g_use_dma_for_upload_known) {
    const char* value = getenv("TESSAREL_USE_CSR_FOR_UPLOAD");
    g_use_dma_for_upload = value == nullptr || atoi(value) == 0;
    g_use_dma_for_upload_known = true;
  }
  return g_use_dma_for_upload;
}

// Clearing the marker is enough, because the next call overwrites the stored value.
void ResetUseDmaForUploadForTesting() { g_use_dma_for_upload_known = false; }

// Also serves a device whose Initialize stopped halfway, as resetting an empty pointer does
// nothing. The allocator goes before the HAL it was given a pointer to, and the HAL before the
// hardware setup that created it.
UlxAbstractDevice::~UlxAbstractDevice() {
  performance_monitor_configs_.Clear();
  DestroyVramImages();
  resource_allocator_.reset();
  ipu_target_.reset();
  hal_.reset();
  hardware_setup_.reset();
}

// The free and used lists hold plain pointers to images that vram_images_ owns, so all three are
// emptied under one lock. An image still acquired at this point is destroyed too.
void UlxAbstractDevice::DestroyVramImages() {
  absl::MutexLock lock(&mutex_);
  while (!vram_images_.empty()) vram_images_.pop_back();  // last first
  free_vram_images_.clear();
  used_vram_images_.clear();
}

// Runs the stages in dependency order and returns the first failure as it is, without undoing the
// earlier stages; the destructor releases them. The time-out matters only to the resource stage.
UlxError UlxAbstractDevice::Initialize(const UlxDeviceDescription& description,
                                       absl::Duration timeout) {
  device_path_ = description.device_path != nullptr ? description.device_path : "";
  hardware_config_file_.clear();
  const std::string config_path =
      description.hardware_config_path != nullptr ? description.hardware_config_path : "";
  struct stat node = {};
  // A configuration path that names a character or block device is taken as the device itself, not
  // as a file to read. An explicit device_path takes precedence, and the node path is then
  // dropped.
  if (!config_path.empty() && platform::Stat(config_path.c_str(), &node) == 0 &&
      (S_ISCHR(node.st_mode) || S_ISBLK(node.st_mode))) {
    if (device_path_.empty()) device_path_ = config_path;
  } else {
    hardware_config_file_ = config_path;
  }
  UlxError status = CreateHardwareSetup();
  if (status != ULX_SUCCESS) return status;
  // Starts from a blank description, so that nothing from an earlier initialisation survives. It
  // must be filled before SetupResources, which checks the caller's requests against it.
  ipu_desc_ = IpuDescription();
  FillIpuDescription(hardware_setup_->hardware_config(), &compiler_config_, &ipu_desc_);
  status = CreateHal();
  if (status != ULX_SUCCESS) return status;
  status = SetupResources(description, timeout);
  if (status != ULX_SUCCESS) return status;
  status = SetupIpuTarget();
  if (status != ULX_SUCCESS) return status;
  SetExecutionPlatform(hardware_setup_->GetExecutionPlatform());
  initialized_ = true;
  if (UseDmaForUpload()) {
    const StencilProcessorDescription& stp = ipu_target_->ipu_desc().stp_desc;
    // Counts the STPs this device was actually given, not those the IPU has, so the pool can be
    // sized only after allocation.
    const int64_t count =
        static_cast<int64_t>(resource_allocator_->stp_ids().size()) * base_flags::GetFlag(FLAGS_vram_image_sets);
    absl::MutexLock lock(&mutex_);
    for (int64_t i = 0; i < count; ++i) {
      auto image = std::make_unique<VectorRamImage>();
      image->Setup(stp.simd_width_, stp.simd_height_, stp.private_memory_entries_);
      // The plain pointer is taken before ownership moves. Moving the unique_ptr does not move the
      // image, so the pointer in the free list stays good.
      free_vram_images_.push_back(image.get());
      vram_images_.push_back(std::move(image));
    }
  }
  status = LoadPerformanceMonitorConfig();
  if (status != ULX_SUCCESS) return status;
  LOG(INFO) << "IPU Device: handle=" << static_cast<const void*>(this)
            << " resources=" << ResourceText();
  return ULX_SUCCESS;
}

// Every id is followed by a comma, the last one too: ids 1 and 2 read as "1,2,". The allocator
// must exist.
std::string UlxAbstractDevice::ResourceText() const {
  std::ostringstream text;
  auto list = [&text](const char* lead, const std::vector<int32_t>& ids) {
    text << lead;
    for (int32_t id : ids) text << id << ",";
  };
  const SimpleIpuResourceAllocator& a = *resource_allocator_;
  list("STP Ids: [", a.stp_ids());
  list("] LBP Ids: [", a.lbp_ids());
  list("] Core DMA Channel Ids: [", a.dma_channel_ids());
  list("] MIPI Input Dma Channel Ids: [", a.mipi_input_dma_channel_ids());
  list("] MIPI Output Dma Channel Ids: [", a.mipi_output_dma_channel_ids());
  text << "]";
  return text.str();
}

void UlxAbstractDevice::CheckInitialized() const { CHECK(initialized_); }

// Stops the program when the device is not initialised, so a second call in a row is fatal. The
// monitor configuration and its readings stay until the destructor.
UlxError UlxAbstractDevice::Deinitialize() {
  CHECK(initialized_);
  if (UseDmaForUpload()) DestroyVramImages();
  resource_allocator_.reset();
  ipu_target_.reset();
  hal_.reset();
  hardware_setup_.reset();
  initialized_ = false;
  return ULX_SUCCESS;
}

// The new setup is made before the old one is touched, so a failure leaves the current layers in
// place.
UlxError UlxAbstractDevice::CreateHardwareSetup() {
  std::unique_ptr<HardwareSetup> setup = CreateIpuHardwareSetup(device_path_, hardware_config_file_);
  if (setup == nullptr) {
    LOG(ERROR) << "Cannot set up the IPU device '"
               << (device_path_.empty() ? "/dev/tessarel" : device_path_) << "'";
    return ULX_FAILURE;
  }
  // The layers built on the old setup must go before it is replaced, as the assignment below
  // destroys it.
  resource_allocator_.reset();
  ipu_target_.reset();
  hal_.reset();
  hardware_setup_ = std::move(setup);
  return ULX_SUCCESS;
}

UlxError UlxAbstractDevice::CreateHal() {
  CHECK(hardware_setup_);
  hal_ = hardware_setup_->CreateHal();
  CHECK(hal_);
  // A HAL that was created but cannot answer is reported as an ordinary failure, while getting no
  // HAL at all stops the program just above.
  if (hal_->Initialize() != 0) {  // the capability query
    LOG(ERROR) << "Cannot read the IPU's capabilities";
    return ULX_FAILURE;
  }
  return ULX_SUCCESS;
}

// Validates the caller's description, then maps the pair of modes, one for core units and one for
// MIPI streams, to a single allocator call. Nothing is requested until the whole description has
// passed, so a bad argument holds no resources.
UlxError UlxAbstractDevice::SetupResources(const UlxDeviceDescription& d, absl::Duration timeout) {
  CHECK(hardware_setup_);
  CHECK(hal_);
  resource_allocator_ = std::make_unique<SimpleIpuResourceAllocator>(&ipu_desc_, hal_.get());
  CHECK(resource_allocator_);
  SimpleIpuResourceAllocator& allocator = *resource_allocator_;
  const int32_t core = d.resource_description_mode;
  const int32_t io = d.io_resource_description_mode;
  const MipiDescription& mipi = ipu_desc_.mipi_desc;

  // The description is the caller's: check it against the IPU before any request.
  std::string problem;
  // All checks run, but only the first complaint is kept for the log.
  auto first_problem = [&problem](const std::string& p) {
    if (problem.empty()) problem = p;
  };
  if (core == ULX_NUMBER_OF_RESOURCES_DESCRIPTION) {
    first_problem(CheckCount("num_stps", d.resources.number.num_stps, ipu_desc_.num_stps));
    first_problem(CheckCount("num_lbps", d.resources.number.num_lbps, ipu_desc_.num_lbps));
    first_problem(CheckCount("num_dma_channels", d.resources.number.num_dma_channels,
                             ipu_desc_.dma_desc.num_channels));
  } else if (core == ULX_SPECIFIC_RESOURCES_DESCRIPTION) {
    const auto& s = d.resources.specific;
    first_problem(CheckIds("stp_ids", s.stp_ids, s.num_stp_ids, 1, ipu_desc_.num_stps));
    first_problem(CheckIds("lbp_ids", s.lbp_ids, s.num_lbp_ids, 0, ipu_desc_.num_lbps));
    first_problem(CheckIds("dma_channel_ids", s.dma_channel_ids, s.num_dma_channel_ids, 0,
                           ipu_desc_.dma_desc.num_channels));
  }
  if (io == ULX_NUMBER_OF_RESOURCES_DESCRIPTION) {
    const auto& n = d.io_resources.number;
    for (const bool output : {false, true}) {
      const int32_t* counts = output ? n.mipi_output_stream_counts : n.mipi_input_stream_counts;
      const int32_t count = output ? n.num_mipi_output_stream_counts : n.num_mipi_input_stream_counts;
      const auto& interfaces = output ? mipi.output_interfaces : mipi.input_interfaces;
      const char* what = output ? "mipi_output_stream_counts" : "mipi_input_stream_counts";
      // The list has one entry per MIPI interface, where entry i is the number of streams wanted
      // on interface i. A shorter list is accepted, a longer one is not.
      first_problem(CheckCount(what, count, static_cast<int32_t>(interfaces.size())));
      if (count > 0 && counts == nullptr) first_problem(std::string(what) + ": null list");
      // Runs only while no problem is known: a null list or one longer than the interfaces would
      // otherwise be indexed out of bounds.
      for (int32_t i = 0; problem.empty() && i < count; ++i) {
        first_problem(CheckCount(what, counts[i], interfaces[i].num_streams));
      }
    }
  } else if (io == ULX_SPECIFIC_RESOURCES_DESCRIPTION) {
    const auto& s = d.io_resources.specific;
    for (const bool output : {false, true}) {
      const int32_t* ids = output ? s.mipi_output_stream_ids : s.mipi_input_stream_ids;
      const int32_t count = output ? s.num_mipi_output_stream_ids : s.num_mipi_input_stream_ids;
      const char* what = output ? "mipi_output_stream_ids" : "mipi_input_stream_ids";
      // Only the count and the pointer are checked for stream ids; the ids themselves reach the
      // allocator as given.
      if (count < 0) first_problem(std::string(what) + ": negative count");
      if (count > 0 && ids == nullptr) first_problem(std::string(what) + ": null list");
    }
  }
  // These are the two mode pairs whose allocator calls below take the time-out. Other modes do not
  // wait on it, so a negative value is ignored there.
  const bool blocking = io == ULX_NO_RESOURCES_DESCRIPTION &&
                        (core == ULX_ALL_RESOURCES_DESCRIPTION ||
                         core == ULX_SPECIFIC_RESOURCES_DESCRIPTION);
  if (blocking && timeout < absl::ZeroDuration()) {
    first_problem("negative time-out " + absl::FormatDuration(timeout));
  }
  if (!problem.empty()) {
    LOG(ERROR) << "Invalid device description: " << problem;
    return ULX_INVALID_ARGUMENT;
  }

  // These helpers are lambdas so that each member of the description is read only in a branch
  // whose mode says that the caller filled it.
  auto mipi_counts = [&d]() {
    const auto& n = d.io_resources.number;
    IpuMipiStreamCounts counts;
    counts.input = ToVector(n.mipi_input_stream_counts, n.num_mipi_input_stream_counts);
    counts.output = ToVector(n.mipi_output_stream_counts, n.num_mipi_output_stream_counts);
    return counts;
  };
  auto mipi_ids = [&d]() {
    const auto& s = d.io_resources.specific;
    IpuMipiStreamIds ids;
    ids.input = ToVector(s.mipi_input_stream_ids, s.num_mipi_input_stream_ids);
    ids.output = ToVector(s.mipi_output_stream_ids, s.num_mipi_output_stream_ids);
    return ids;
  };
  auto core_counts = [&d]() {
    return IpuCoreResourceCounts{d.resources.number.num_stps, d.resources.number.num_lbps,
                                 d.resources.number.num_dma_channels};
  };
  auto core_ids = [&d]() {
    const auto& s = d.resources.specific;
    IpuCoreResourceIds ids;
    ids.stp_ids = ToVector(s.stp_ids, s.num_stp_ids);
    ids.lbp_ids = ToVector(s.lbp_ids, s.num_lbp_ids);
    ids.dma_channel_ids = ToVector(s.dma_channel_ids, s.num_dma_channel_ids);
    return ids;
  };

  UlxError status;
  constexpr int32_t NO = ULX_NO_RESOURCES_DESCRIPTION, ALL = ULX_ALL_RESOURCES_DESCRIPTION,
                    NUMBER = ULX_NUMBER_OF_RESOURCES_DESCRIPTION,
                    SPECIFIC = ULX_SPECIFIC_RESOURCES_DESCRIPTION,
                    ALL_AVAILABLE = ULX_ALL_AVAILABLE_RESOURCES_DESCRIPTION;
  // Ten mode pairs are supported. Any other, such as ALL for both core and MIPI, ends in
  // ULX_INVALID_ARGUMENT without a request. A new pair needs a branch here and, if it waits, a
  // place in the blocking test above.
  if (core == NO && io == NUMBER) {
    status = allocator.AllocateNumberOfResources(IpuCoreResourceCounts(), mipi_counts(), false);
  } else if (core == NO && io == SPECIFIC) {
    status = allocator.AllocateSpecificResources(IpuCoreResourceIds(), mipi_ids());
  } else if (core == ALL && io == NO) {
    status = allocator.AllocateAllCoreResourcesBlocking(timeout);
  } else if (core == NUMBER && io == NO) {
    status = allocator.AllocateNumberOfResources(core_counts(), IpuMipiStreamCounts(), false);
  } else if (core == NUMBER && io == NUMBER) {
    status = allocator.AllocateNumberOfResources(core_counts(), mipi_counts(), false);
  } else if (core == SPECIFIC && io == NO) {
    status = allocator.AllocateSpecificCoreResourcesBlocking(core_ids(), timeout);
  } else if (core == SPECIFIC && io == SPECIFIC) {
    status = allocator.AllocateSpecificResources(core_ids(), mipi_ids());
  } else if (core == ALL_AVAILABLE && io == NO) {
    status = allocator.AllocateAvailableCoreResources();
  } else if (core == ALL_AVAILABLE && io == ALL) {
    status = allocator.AllocateAvailableResources();
  } else if (core == ALL_AVAILABLE && io == NUMBER) {
    status = allocator.AllocateAvailableCoreResourcesWithMipi(mipi_counts());
  } else {
    LOG(ERROR) << "Unsupported resource description modes: resource_description_mode=" << core
               << " io_resource_description_mode=" << io;
    return ULX_INVALID_ARGUMENT;
  }
  // Interrupts are bound only for a successful allocation, and a failure to bind them fails the
  // whole stage.
  if (status != ULX_SUCCESS) return status;
  return allocator.BindInterrupts();
}

UlxError UlxAbstractDevice::SetupIpuTarget() {
  CHECK(hardware_setup_);
  CHECK(resource_allocator_);
  const SimpleIpuResourceAllocator& a = *resource_allocator_;
  mapping::IpuResources resources;
  resources.stp_ids = a.stp_ids();
  resources.lbp_ids = a.lbp_ids();
  resources.dma.core_dma_channels = a.dma_channel_ids();
  // Input entries come first and output entries after them, both for the channels and for the
  // interrupts below. Keep the two lists in the same order.
  resources.dma.mipi_dma_channels = a.mipi_input_dma_channel_ids();
  resources.dma.mipi_dma_channels.insert(resources.dma.mipi_dma_channels.end(),
                                         a.mipi_output_dma_channel_ids().begin(),
                                         a.mipi_output_dma_channel_ids().end());
  resources.dma.mipi_interrupts = a.mipi_input_interrupt_ids();
  resources.dma.mipi_interrupts.insert(resources.dma.mipi_interrupts.end(),
                                       a.mipi_output_interrupt_ids().begin(),
                                       a.mipi_output_interrupt_ids().end());
  std::string error;
  ipu_target_.reset();
  ipu_target_ = mapping::CreateIpuTarget(ipu_desc_, ipu_desc_.dma_desc, resources, &error);
  // The ids come from the allocator rather than from the caller, so a refusal here is treated as
  // an internal error and stops the program.
  CHECK(ipu_target_) << error;
  return ULX_SUCCESS;
}

// No path means success with an empty configuration, which turns the later monitor steps into
// no-ops. A path that was given but cannot be used fails the initialisation.
UlxError UlxAbstractDevice::LoadPerformanceMonitorConfig() {
  const std::string& path = FLAGS_performance_monitor_config;
  if (path.empty()) return ULX_SUCCESS;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    LOG(ERROR) << "Can't open --performance_monitor_config='" << path << "' " << base_logging::StrError(errno);
    return ULX_FAILURE;
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    // A signal can interrupt the read before data arrives; that is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      LOG(ERROR) << "Can't read --performance_monitor_config='" << path << "' "
                 << base_logging::StrError(errno);
      close(fd);
      return ULX_FAILURE;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  std::string problem;
  // The channel limit comes from this IPU's description, so a file accepted on one device may be
  // out of range on another with fewer channels.
  switch (ParsePerformanceMonitorConfigs(text, ipu_desc_.dma_desc.num_channels,
                                         &performance_monitor_configs_, &problem)) {
    case PerformanceMonitorConfigResult::kOk:
      break;
    case PerformanceMonitorConfigResult::kUnparsable:
      LOG(ERROR) << "Can't parse --performance_monitor_config='" << path << "': " << problem;
      return ULX_FAILURE;
    case PerformanceMonitorConfigResult::kOutOfRange:
      LOG(ERROR) << "Invalid --performance_monitor_config='" << path << "': " << problem;
      return ULX_FAILURE;
  }
  return ULX_SUCCESS;
}

// Prints the configuration together with the readings EndStripe added to it. If the file cannot be
// opened or written, the function returns early and the profiler gets no record either.
void UlxAbstractDevice::WritePerformanceMonitorOutput() {
  if (performance_monitor_configs_.performance_monitor_config_size() == 0) return;
  std::string text;
  google::protobuf::TextFormat::PrintToString(performance_monitor_configs_, &text);
  const std::string& path = FLAGS_performance_monitor_out;
  if (!path.empty()) {
    // Replaces an earlier file's contents; a newly created file is readable and writable by its
    // owner only.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
      LOG(ERROR) << "Can't open --performance_monitor_out='" << path << "' "
                 << base_logging::StrError(errno);
      return;
    }
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // write may take only part of the text, hence the loop. A result of 0 counts as failure,
      // since retrying it could go on for ever.
      if (n <= 0) {
        LOG(ERROR) << "Protobuf write failed:" << base_logging::StrError(errno);
        close(fd);
        return;
      }
      done += static_cast<size_t>(n);
    }
    close(fd);
  }
  Profiler::RecordPerformanceMonitors(performance_monitor_configs_);
}

// Lends an image until ReleaseVramImage, waiting up to the time-out for one to come back. Returns
// null if none does. With an empty pool, as when uploads go through CSR, the program stops rather
// than wait for an image that cannot come.
VectorRamImage* UlxAbstractDevice::AcquireVramImage(absl::Duration timeout) {
  absl::MutexLock lock(&mutex_);
  CHECK(!vram_images_.empty());
  auto has_free = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return !free_vram_images_.empty();
  };
  // The wait gives up the mutex while it blocks, so another thread can release an image, and holds
  // it again on return. The condition is rechecked when the mutex is released, so no explicit
  // signal is needed.
  if (!mutex_.AwaitWithTimeout(absl::Condition(&has_free), timeout)) {
    LOG(ERROR) << "Timed out waiting for a VRAM buffer";
    return nullptr;
  }
  // The image released last is reused first.
  VectorRamImage* image = free_vram_images_.back();
  free_vram_images_.pop_back();
  CHECK(used_vram_images_.insert(image).second) << "duplicate value: " << image;
  return image;
}

void UlxAbstractDevice::ReleaseVramImage(VectorRamImage* image) {
  absl::MutexLock lock(&mutex_);
  // Stops the program on a second release or on a pointer that is not on loan; otherwise one image
  // could be lent to two users.
  CHECK(used_vram_images_.erase(image) == 1);
  free_vram_images_.push_back(image);
}

size_t UlxAbstractDevice::NumVramImages() const {
  absl::MutexLock lock(&mutex_);
  return vram_images_.size();
}

// One walk serves both ends of a stripe: with configure it programs the counters, without it reads
// them back. Sharing the code makes both passes select the same cores for the same entry. The
// first monitor error ends the walk and is returned.
UlxError UlxAbstractDevice::UpdatePerformanceMonitors(StripeJob* job, bool configure) {
  PerformanceMonitor* monitor = job->performance_monitor();
  for (proto::PerformanceMonitorConfig& entry :
       *performance_monitor_configs_.mutable_performance_monitor_config()) {
    PerformanceMonitorCounterConfig c;
    // Values past the known blocks or modes become -1. Such a block falls to the default case
    // below, which considers core 0 alone.
    c.block = entry.block() < 5 ? entry.block() : -1;
    c.mode = entry.mode() < 7 ? entry.mode() : -1;
    c.dec = {entry.dec().inv(), entry.dec().sel(), entry.dec().match(), entry.dec().mask()};
    c.inc = {entry.inc().inv(), entry.inc().sel(), entry.inc().match(), entry.inc().mask()};
    c.threshold = entry.threshold();
    c.channel_id_0 = entry.channel_id_0();
    c.channel_id_1 = entry.channel_id_1();
    c.rd_pointer = entry.rd_pointer();
    // The inclusive range of core numbers for the block. STPs count from 1, so their last number
    // equals the number of STPs.
    int32_t first = 0, last = 0;
    switch (c.block) {
      case proto::PERFORMANCE_MONITOR_BIF:
      case proto::PERFORMANCE_MONITOR_MMU:
      case proto::PERFORMANCE_MONITOR_DMA:
        last = 1;
        break;
      case proto::PERFORMANCE_MONITOR_LBP:
        last = ipu_target_->ipu_desc().num_lbps - 1;
        break;
      case proto::PERFORMANCE_MONITOR_STP:
        first = 1;
        last = ipu_target_->ipu_desc().num_stps;
        break;
      default:
        break;
    }
    const bool many = last > first;
    uint64_t mask = static_cast<uint64_t>(entry.core_mask());
    // Bit 0 of the mask stands for the first core, not for core 0: a mask of 5 selects STPs 1 and
    // 3. The walk ends early once no set bits are left.
    for (int32_t core = first; core <= last && mask != 0; ++core, mask >>= 1) {
      if (!(mask & 1) || !job->UsesPerformanceMonitorBlock(c.block, core)) continue;
      c.core_id = core;
      if (configure) {
        if (int32_t r = monitor->AddConfig(c)) return static_cast<UlxError>(r);
        continue;
      }
      PerformanceMonitorValue value;
      if (int32_t r = monitor->GetValue(c, &value)) return static_cast<UlxError>(r);
      // Each reading is appended to its own entry, so the message grows by one value per core and
      // stripe and is kept in memory until the device is deleted.
      proto::PerformanceMonitorValue* out = entry.add_value();
      out->set_count(value.count);
      out->set_job_id(job_id_);
      out->set_stripe_id(stripe_id_);
      // The core number is left out when the block has just one core, where it would tell nothing.
      if (many) out->set_core_id(core);
      if (value.accumulator != 0) out->set_accumulator(value.accumulator);
      if (value.count_overflow) out->set_count_overflow(true);
      if (value.accumulator_overflow) out->set_accumulator_overflow(true);
      if (value.accumulator_underflow) out->set_accumulator_underflow(true);
    }
  }
  return ULX_SUCCESS;
}

// Must run before the stripe's work, so that the counters are programmed when it starts. The
// program names are logged only for the first stripe of a job.
UlxError UlxAbstractDevice::BeginStripe(StripeJob* job) {
  if (stripe_id_ == 0) {
    for (const auto& [stp_id, program] : job->StpProgramsForDmaUpload()) {
      VLOG(2) << "For Job ID: " << job_id_ << " and STP ID: " << stp_id
              << ", Program Name: " << program << "and Graph name: " << job->GraphName();
    }
  }
  return UpdatePerformanceMonitors(job, true);
}

UlxError UlxAbstractDevice::EndStripe(StripeJob* job, bool last_stripe) {
  // Counters are read before the ids move on, so the values carry the same job and stripe numbers
  // that were current in BeginStripe.
  const UlxError status = UpdatePerformanceMonitors(job, false);
  // The ids advance even if the reading failed, which keeps the numbering in step with the
  // stripes. After the last stripe the next job starts again at stripe 0.
  if (last_stripe) {
    ++job_id_;
    stripe_id_ = 0;
  } else {
    ++stripe_id_;
  }
  return status;
}

// --- The entries.

namespace {

// Parses the options as command-line flags of the process with the base library's parser: any
// registered flag can be set, and what the parser refuses ends the process as it does for a
// program's command line. The caller's vector is left as it was (the parser reorders its own).
void ApplyOptions(int32_t argc, char** argv) {
  // Only the array of pointers is copied; the strings remain the caller's.
  std::vector<char*> arguments(argv, argv + argc);
  int count = argc;
  char** vector = arguments.data();
  // Open: an unknown flag or a bad value ends the process here.
  base_flags::ParseFlags(&count, &vector, /*remove_flags=*/false);
}

}  // namespace

// Creates and initialises a device and passes ownership through device_out, to be given back with
// UlxDeleteDevice. On any failure device_out becomes null.
UlxError UlxGetDeviceWithOptionsBlocking(const UlxDeviceDescription* description, int32_t argc,
                                         char** argv, int64_t timeout_ns, UlxDevice** device_out) {
  const absl::Time start = absl::Now();
  // Options must be applied first, because Initialize and the profiler setup read the flags they
  // set. They change the flags of the whole process, so they also apply to devices made later.
  if (argc >= 1) ApplyOptions(argc, argv);
  // Profiling is optional: a file that cannot be used is logged, and the device is still created.
  if (!FLAGS_profiler_timing_out.empty() && !Profiler::SetOutputFile(FLAGS_profiler_timing_out)) {
    LOG(ERROR) << "Could not enable profiling";
  }
  const absl::Duration timeout = absl::Nanoseconds(timeout_ns);
  auto device = std::make_unique<UlxDevice>();
  // A shallow copy: the paths and id lists it points to must stay valid until Initialize returns.
  const UlxDeviceDescription copy = *description;
  const UlxError status = device->Initialize(copy, timeout);
  if (status != ULX_SUCCESS) {
    device.reset();
    *device_out = nullptr;
  } else {
    *device_out = device.release();
  }
  // Recorded for failed attempts as well as successful ones.
  Profiler::RecordTask(profiler::TessarelTimeslice::CONFIG_TASK, 0, Profiler::GetLogInfo(),
                       "IPU initialization", false);
  // Every failure of Initialize reaches the caller as ULX_TIMEOUT, an invalid description
  // included. The actual status appears only in the log.
  if (status != ULX_SUCCESS) {
    LOG(ERROR) << "IPU device not acquired: status " << status;
    LOG(WARNING) << "Timeout when trying to get IPU device; timeout value(ns): " << timeout_ns;
    return ULX_TIMEOUT;
  }
  LOG(INFO) << "Time to acquire IPU (blocking bulk allocation): " << (absl::Now() - start);
  return ULX_SUCCESS;
}

// Resets the hardware through the existing HAL; the allocated resources and the image pool are not
// rebuilt.
UlxError UlxResetDevice(UlxDevice* device) {
  device->CheckInitialized();
  const absl::Time start = absl::Now();
  if (device->hal()->ResetIpu() != 0) return ULX_FAILURE;
  LOG(INFO) << "Time to reset IPU: " << absl::FormatDuration(absl::Now() - start);
  return ULX_SUCCESS;
}

// The order matters: the HAL is told while it still exists, and the monitor readings are written
// before the destructor clears them. If Deinitialize fails, the device is not deleted and still
// belongs to the caller.
UlxError UlxDeleteDevice(UlxDevice* device) {
  device->CheckInitialized();
  device->hal()->OnDeviceDelete();
  device->WritePerformanceMonitorOutput();
  const UlxError status = device->Deinitialize();
  if (status != ULX_SUCCESS) return status;
  delete device;
  return ULX_SUCCESS;
}

UlxError UlxDeviceSetTraceDir(UlxDevice* device, const char* trace_dir) {
  device->set_trace_dir(trace_dir);
  return ULX_SUCCESS;
}
