/*
 * Turns a text-format hardware configuration into a checked plain record. ReadHardwareConfigFile
 * opens the file and parses it into a message, HardwareConfigFromProto copies that into a record
 * with the help of the Copy functions, and HardwareConfigProblem looks for the first
 * contradiction; only then does the caller's record change. The copying step judges nothing, so a
 * record made directly from a message has to go through HardwareConfigProblem before its counts
 * can be relied on. Parser errors reach the log through LoggingErrorCollector.
 */
#include "ipu/hal/hardware_config_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "base/logging.h"
#include "google/protobuf/io/tokenizer.h"
#include "google/protobuf/io/zero_copy_stream_impl.h"
#include "google/protobuf/text_format.h"

namespace {

// Copies the field of the same name from the message `from` into the record `to`.
#define COPY_FIELD(to, from, field) (to).field = (from).field()

// COPY_FIELD needs the same name on both sides, so a field renamed on only one of them stops
// compiling. A field added to both but left out here compiles and silently keeps the record's
// initial value. The same holds for the other Copy functions.
void CopySheetGenerator(const proto::SheetGeneratorConfig& from, hwcfg::SheetGeneratorConfig* to) {
  COPY_FIELD(*to, from, transaction_register_base);
  COPY_FIELD(*to, from, sheet_request_delay);
  COPY_FIELD(*to, from, num_sheet_generator_registers);
  COPY_FIELD(*to, from, lbp_spanning_supported);
  COPY_FIELD(*to, from, flip_scale_supported);
  COPY_FIELD(*to, from, padding_supported);
  COPY_FIELD(*to, from, check_unimplemented_fields);
}

void CopyStencilProcessor(const proto::StencilProcessorConfig& from,
                          hwcfg::StencilProcessorConfig* to) {
  COPY_FIELD(*to, from, name);
  COPY_FIELD(*to, from, type);
  // When the nested message is absent, its accessor returns protobuf's default instance, so the
  // schema defaults are copied.
  CopySheetGenerator(from.sheet_generator_config(), &to->sheet_generator_config);
  COPY_FIELD(*to, from, alu_array_width);
  COPY_FIELD(*to, from, alu_array_height);
  COPY_FIELD(*to, from, halo_width);
  COPY_FIELD(*to, from, halo_height);
  COPY_FIELD(*to, from, max_shift_x);
  COPY_FIELD(*to, from, max_shift_y);
  COPY_FIELD(*to, from, group_width);
  COPY_FIELD(*to, from, group_height);
  COPY_FIELD(*to, from, num_temp_registers);
  COPY_FIELD(*to, from, num_shift_registers);
  COPY_FIELD(*to, from, private_memory_entries);
  COPY_FIELD(*to, from, private_memory_halo_entries);
  COPY_FIELD(*to, from, scalar_memory_entries);
  COPY_FIELD(*to, from, const_memory_entries);
  COPY_FIELD(*to, from, instruction_memory_entries);
  COPY_FIELD(*to, from, instruction_width_in_words);
  COPY_FIELD(*to, from, num_interlock_registers);
  COPY_FIELD(*to, from, num_scalar_temp_registers);
  COPY_FIELD(*to, from, vote_delay_cycles);
  COPY_FIELD(*to, from, num_channels);
  COPY_FIELD(*to, from, max_outstanding_reads);
  COPY_FIELD(*to, from, max_outstanding_writes);
  COPY_FIELD(*to, from, request_throttle_rate);
  COPY_FIELD(*to, from, request_throttle_window);
}

// Copies only. Of the pools, HardwareConfigProblem later checks just their number, not these sizes
// and limits.
void CopyLineBufferPool(const proto::LineBufferPoolConfig& from, hwcfg::LineBufferPoolConfig* to) {
  COPY_FIELD(*to, from, name);
  COPY_FIELD(*to, from, type);
  COPY_FIELD(*to, from, size_kbytes);
  COPY_FIELD(*to, from, max_num_line_buffers);
  COPY_FIELD(*to, from, max_num_line_buffer_consumers);
  COPY_FIELD(*to, from, max_num_line_buffer_channels);
  COPY_FIELD(*to, from, max_num_line_buffer_fb_rows);
  COPY_FIELD(*to, from, lbp_version);
}

// The num_channels copied here is the bound that HardwareConfigProblem holds the MIPI channel
// ranges against.
void CopyDma(const proto::DmaConfig& from, hwcfg::DmaConfig* to) {
  COPY_FIELD(*to, from, name);
  COPY_FIELD(*to, from, type);
  COPY_FIELD(*to, from, num_channels);
  COPY_FIELD(*to, from, storage_enable);
  COPY_FIELD(*to, from, supports_multiple_linebuffers);
  COPY_FIELD(*to, from, max_components_per_plane);
  COPY_FIELD(*to, from, max_noc_outstanding);
  COPY_FIELD(*to, from, mipi_dma_retry_interval);
  COPY_FIELD(*to, from, default_retry_interval);
  COPY_FIELD(*to, from, mipi_dma_sheet_height);
  COPY_FIELD(*to, from, max_mipi_input_stripe_height);
  COPY_FIELD(*to, from, max_mipi_output_stripe_height);
  COPY_FIELD(*to, from, max_dram_input_stripe_height);
  COPY_FIELD(*to, from, max_dram_output_stripe_height);
  COPY_FIELD(*to, from, mipi_input_noc_outstanding);
  COPY_FIELD(*to, from, lbp_spanning_supported);
  COPY_FIELD(*to, from, aligned_offsets);
  COPY_FIELD(*to, from, max_planes);
  COPY_FIELD(*to, from, enable_overfetch_read);
  COPY_FIELD(*to, from, enable_partial_write);
}

// The interface counts, stream counts and first channel ids have to fit the channels of the DMA
// block. That rule spans two blocks, so it is tested on the finished record and not here.
void CopyMipi(const proto::MipiConfig& from, hwcfg::MipiConfig* to) {
  COPY_FIELD(*to, from, name);
  COPY_FIELD(*to, from, type);
  COPY_FIELD(*to, from, max_row_length_pixels);
  COPY_FIELD(*to, from, num_mipi_input_interfaces);
  COPY_FIELD(*to, from, max_num_mipi_input_interfaces_active);
  COPY_FIELD(*to, from, num_mipi_output_interfaces);
  COPY_FIELD(*to, from, max_num_mipi_output_interfaces_active);
  COPY_FIELD(*to, from, num_streams_per_mipi_input_interface);
  COPY_FIELD(*to, from, num_streams_per_mipi_output_interface);
  COPY_FIELD(*to, from, mipi_input_first_dma_channel_id);
  COPY_FIELD(*to, from, mipi_output_first_dma_channel_id);
  COPY_FIELD(*to, from, mipi_output_interfaces_share_dma_channels);
}

void CopyCache(const proto::CacheConfig& from, hwcfg::CacheConfig* to) {
  COPY_FIELD(*to, from, name);
  COPY_FIELD(*to, from, type);
  COPY_FIELD(*to, from, num_ways);
  COPY_FIELD(*to, from, cache_size_in_kilobytes);
  COPY_FIELD(*to, from, cache_line_size_in_bytes);
  COPY_FIELD(*to, from, cache_latency);
  COPY_FIELD(*to, from, max_cache_requests);
  COPY_FIELD(*to, from, max_simultaneous_cache_misses);
}

// The blocks that carry a name and a type only.
template <typename Record, typename Message>
void CopyNamed(const Message& from, Record* to) {
  // Blocks with further fields, such as the interrupt controller and the DRAM, have those copied
  // by the caller after this call.
  COPY_FIELD(*to, from, name);
  COPY_FIELD(*to, from, type);
}

// The parser's report, at ERROR, with the file's path.
class LoggingErrorCollector : public google::protobuf::io::ErrorCollector {
 public:
  // Keeps a reference, not a copy: the string must outlive the collector, as the path parameter
  // does in ReadHardwareConfigFile.
  explicit LoggingErrorCollector(const std::string& path) : path_(path) {}
  // The parser counts lines and columns from 0, hence the + 1: an error at the very start of the
  // file is logged as 1:1.
  void AddError(int line, int column, const std::string& message) override {
    LOG(ERROR) << "Error parsing hardware configuration file " << path_ << ": " << (line + 1) << ":"
               << (column + 1) << ": " << message;
  }

 private:
  const std::string& path_;
};

}  // namespace

hwcfg::HardwareConfig HardwareConfigFromProto(const proto::HardwareConfig& message) {
  hwcfg::HardwareConfig record;
  // The count is copied independently of how many processor messages are listed: a message may say
  // 2 and list one, or none.
  COPY_FIELD(record, message, num_stencil_processors);
  // Element 0 of an empty repeated field must not be read. With nothing listed the record keeps
  // its own initial values, which therefore have to agree with the schema's defaults. The
  // line-buffer pool below works the same way.
  if (message.stencil_processor_config_size() > 0) {
    CopyStencilProcessor(message.stencil_processor_config(0), &record.stencil_processor_config);
  }
  COPY_FIELD(record, message, num_line_buffer_pools);
  if (message.line_buffer_pool_config_size() > 0) {
    CopyLineBufferPool(message.line_buffer_pool_config(0), &record.line_buffer_pool_config);
  }
  CopyNamed(message.noc_config(), &record.noc_config);
  CopyDma(message.dma_config(), &record.dma_config);
  CopyNamed(message.interrupt_controller_config(), &record.interrupt_controller_config);
  COPY_FIELD(record.interrupt_controller_config, message.interrupt_controller_config(),
             num_interrupts);
  CopyNamed(message.dram_config(), &record.dram_config);
  COPY_FIELD(record.dram_config, message.dram_config(), burst_length_in_bytes);
  COPY_FIELD(record.dram_config, message.dram_config(), latency_in_cycles);
  COPY_FIELD(record.dram_config, message.dram_config(), requests_in_flight);
  COPY_FIELD(record.dram_config, message.dram_config(), enable_shadow_memory);
  CopyNamed(message.mmu_config(), &record.mmu_config);
  CopyNamed(message.system_interconnect_config(), &record.system_interconnect_config);
  COPY_FIELD(record.compiler_config, message.compiler_config(), linebuffer_latency);
  COPY_FIELD(record.compiler_config, message.compiler_config(), ulx_api_translator_config);
  COPY_FIELD(record, message, clock_period_ps);
  COPY_FIELD(record, message, stp_clock_period_ps);
  COPY_FIELD(record, message, hardware_id);
  COPY_FIELD(record, message, has_mipi);
  CopyMipi(message.mipi_config(), &record.mipi_config);
  COPY_FIELD(record, message, hardware_version_major);
  COPY_FIELD(record, message, hardware_version_minor);
  COPY_FIELD(record, message, hardware_version_increment);
  COPY_FIELD(record, message, isa_version);
  COPY_FIELD(record, message, has_jqs);
  CopyCache(message.cache_config(), &record.cache_config);
  COPY_FIELD(record, message, execution_platform);
  // Written out because both values take an explicit cast to int64_t. An address such as
  // 2147483648, one past the largest int32_t, keeps its value.
  record.memory_base_addr = static_cast<int64_t>(message.memory_base_addr());
  record.memory_space_size = static_cast<int64_t>(message.memory_space_size());
  return record;
}

#undef COPY_FIELD

// The checks go from single fields to combinations and return at the first failure, so later ones
// may build on earlier ones: the MIPI sums are formed only from values already known to be in
// range.
std::string HardwareConfigProblem(const hwcfg::HardwareConfig& config) {
  const hwcfg::StencilProcessorConfig& stp = config.stencil_processor_config;
  const hwcfg::MipiConfig& mipi = config.mipi_config;
  const int64_t channels = config.dma_config.num_channels;
  // The name goes into the message, and the value is held in 64 bits. The MIPI table below reuses
  // the type, although zero is allowed there.
  struct Positive {
    const char* name;
    int64_t value;
  };
  for (const Positive& field : {
           Positive{"num_stencil_processors", config.num_stencil_processors},
           Positive{"num_line_buffer_pools", config.num_line_buffer_pools},
           Positive{"dma_config.num_channels", channels},
           Positive{"interrupt_controller_config.num_interrupts",
                    config.interrupt_controller_config.num_interrupts},
           Positive{"alu_array_width", stp.alu_array_width},
           Positive{"alu_array_height", stp.alu_array_height},
           Positive{"private_memory_entries", stp.private_memory_entries},
           Positive{"scalar_memory_entries", stp.scalar_memory_entries},
           Positive{"instruction_memory_entries", stp.instruction_memory_entries},
       }) {
    if (field.value < 1) return std::string(field.name) + " must be at least 1";
  }
  // Both ends are allowed: with 64 entries a halo of 0 or 64 passes and one of 65 does not.
  if (stp.private_memory_halo_entries < 0 ||
      stp.private_memory_halo_entries > stp.private_memory_entries) {
    return "private_memory_halo_entries must lie in 0 to private_memory_entries";
  }
  // The MIPI interfaces take consecutive DMA channels from their first one on; every one must exist.
  for (const Positive& field : {
           Positive{"num_mipi_input_interfaces", mipi.num_mipi_input_interfaces},
           Positive{"num_mipi_output_interfaces", mipi.num_mipi_output_interfaces},
           Positive{"num_streams_per_mipi_input_interface", mipi.num_streams_per_mipi_input_interface},
           Positive{"num_streams_per_mipi_output_interface",
                    mipi.num_streams_per_mipi_output_interface},
           Positive{"mipi_input_first_dma_channel_id", mipi.mipi_input_first_dma_channel_id},
           Positive{"mipi_output_first_dma_channel_id", mipi.mipi_output_first_dma_channel_id},
       }) {
    // Bounding each value by itself catches what the sums below would miss, such as a huge
    // interface count multiplied by 0 streams. It also keeps those sums small: with values up to
    // 2147483647 a product stays below 2^62. A first channel equal to the channel count passes
    // here, which is fine as long as no stream uses it.
    if (field.value < 0 || field.value > channels) {
      return std::string(field.name) + " must lie in 0 to the " + std::to_string(channels) +
             " DMA channels";
    }
  }
  // One past the last channel used. From channel 0, 4 interfaces of 4 streams end at 16 and fit 16
  // channels; 5 interfaces end at 20 and do not. The first factor is widened before the
  // multiplication, since 65536 * 65536 does not fit in 32 bits.
  const int64_t input_end = int64_t{mipi.mipi_input_first_dma_channel_id} +
                            int64_t{mipi.num_mipi_input_interfaces} *
                                mipi.num_streams_per_mipi_input_interface;
  // Interfaces that share channels need one set of streams, whatever their number. With first
  // channel 12, 2 interfaces and 4 streams, the end is 16 when shared and 20 when not.
  const int64_t output_end =
      int64_t{mipi.mipi_output_first_dma_channel_id} +
      (mipi.mipi_output_interfaces_share_dma_channels ? 1 : int64_t{mipi.num_mipi_output_interfaces}) *
          mipi.num_streams_per_mipi_output_interface;
  // The ends are exclusive, so an end equal to the channel count still fits.
  if (input_end > channels || output_end > channels) {
    return "the MIPI streams need more than the " + std::to_string(channels) + " DMA channels";
  }
  return "";
}

int ReadHardwareConfigFile(const std::string& path, hwcfg::HardwareConfig* config) {
  // O_CLOEXEC keeps the descriptor from leaking into a program started by another thread while the
  // file is being read.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LOG(ERROR) << "Cannot open hardware configuration file " << path << ": "
               << base_logging::StrError(errno);
    // Every failure to open gives this code, a denied permission too; the actual reason from errno
    // is only in the log line.
    return -ENOENT;
  }
  google::protobuf::io::FileInputStream input(fd);
  // From here on the stream owns the descriptor and closes it on every return path below, so no
  // explicit close is needed.
  input.SetCloseOnDelete(true);
  proto::HardwareConfig message;
  LoggingErrorCollector errors(path);
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  // Parse also fails when a required field is missing, so a message that gets past this point has
  // its hardware_id. The collector logs the parser's own reports; the line below adds what the
  // file was expected to be.
  if (!parser.Parse(&input, &message)) {
    LOG(ERROR) << "Hardware configuration file " << path << " is not a proto::HardwareConfig";
    return -EINVAL;
  }
  // Built and checked in a local record, so that a refused file cannot leave the caller's record
  // half written.
  const hwcfg::HardwareConfig record = HardwareConfigFromProto(message);
  const std::string problem = HardwareConfigProblem(record);
  if (!problem.empty()) {
    LOG(ERROR) << "Hardware configuration file " << path << ": " << problem;
    return -EINVAL;
  }
  *config = record;
  return 0;
}
