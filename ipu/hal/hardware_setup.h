// What IPU a coprocessor program runs on: the hardware configuration record, the in-memory IPU
// description filled from it, and HardwareSetup, the one object through which a program learns the
// description and obtains the hardware abstraction (HalInterface) of its IPU.
#ifndef IPU_HAL_HARDWARE_SETUP_H_
#define IPU_HAL_HARDWARE_SETUP_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ipu/hal/clone_ptr.h"
#include "ipu/hal/dma_description.h"
#include "ipu/hal/interrupt_description.h"
#include "ipu/hal/noc_description.h"
#include "simulator/proto/hardware_config.pb.h"

class HalInterface;

// The hardware configuration as a plain record: one member per field of proto::HardwareConfig, in
// schema order, each defaulting to the schema's default. Enumeration fields hold the enumeration's
// number; the record has exactly one stencil-processor and one line-buffer-pool sub-record (the counts
// say how many of each exist).
namespace hwcfg {

struct SheetGeneratorConfig {
  int32_t transaction_register_base = 2048;
  int32_t sheet_request_delay = 0;
  int32_t num_sheet_generator_registers = 8;
  bool lbp_spanning_supported = false;
  bool flip_scale_supported = false;
  bool padding_supported = false;
  bool check_unimplemented_fields = true;
};

struct StencilProcessorConfig {
  std::string name = "STP";
  std::string type = "managed";
  SheetGeneratorConfig sheet_generator_config;
  int32_t alu_array_width = 16;
  int32_t alu_array_height = 16;
  int32_t halo_width = 4;
  int32_t halo_height = 4;
  int32_t max_shift_x = 4;
  int32_t max_shift_y = 4;
  int32_t group_width = 4;
  int32_t group_height = 2;
  int32_t num_temp_registers = 6;
  int32_t num_shift_registers = 4;
  int32_t private_memory_entries = 128;
  int32_t private_memory_halo_entries = 64;
  int32_t scalar_memory_entries = 1024;
  int32_t const_memory_entries = 1024;
  int32_t instruction_memory_entries = 2048;
  int32_t instruction_width_in_words = 8;
  int32_t num_interlock_registers = 8;
  int32_t num_scalar_temp_registers = 14;
  int32_t vote_delay_cycles = 6;
  int32_t num_channels = 1;
  int32_t max_outstanding_reads = 2;
  int32_t max_outstanding_writes = 2;
  float request_throttle_rate = 1.0f;
  float request_throttle_window = 10.0f;
};

struct LineBufferPoolConfig {
  std::string name = "LBP";
  std::string type = "infinite";
  int32_t size_kbytes = 128;
  int32_t max_num_line_buffers = 15;
  int32_t max_num_line_buffer_consumers = 8;
  int32_t max_num_line_buffer_channels = 255;
  int32_t max_num_line_buffer_fb_rows = 4095;
  int32_t lbp_version = proto::LineBufferPoolConfig::VAPORA;
};

struct NocConfig {
  std::string name = "NOC";
  std::string type = "simple";
};

struct DmaConfig {
  std::string name = "DMA";
  std::string type = "simple";
  int32_t num_channels = 16;
  bool storage_enable = true;
  bool supports_multiple_linebuffers = false;
  int32_t max_components_per_plane = 4;
  int32_t max_noc_outstanding = 8;
  int32_t mipi_dma_retry_interval = 5;
  int32_t default_retry_interval = 100;
  int32_t mipi_dma_sheet_height = 4;
  int32_t max_mipi_input_stripe_height = 28;
  int32_t max_mipi_output_stripe_height = 32;
  int32_t max_dram_input_stripe_height = 32;
  int32_t max_dram_output_stripe_height = 32;
  int32_t mipi_input_noc_outstanding = 2;
  bool lbp_spanning_supported = false;
  bool aligned_offsets = true;
  int32_t max_planes = 64;
  bool enable_overfetch_read = false;
  bool enable_partial_write = false;
};

struct DramConfig {
  std::string name = "DRAM";
  std::string type = "simple";
  int32_t burst_length_in_bytes = 64;
  int32_t latency_in_cycles = 128;
  int32_t requests_in_flight = 128;
  bool enable_shadow_memory = false;
};

struct MmuConfig {
  std::string name = "MMU";
  std::string type = "complex";
};

struct CacheConfig {
  std::string name = "Cache";
  std::string type = "bypass";
  int32_t num_ways = 4;
  int32_t cache_size_in_kilobytes = 1024;
  int32_t cache_line_size_in_bytes = 64;
  int32_t cache_latency = 1;
  int32_t max_cache_requests = 8;
  int32_t max_simultaneous_cache_misses = 32;
};

struct SystemInterconnectConfig {
  std::string name = "SYSTEM_INTERCONNECT";
  std::string type = "simple";
};

struct InterruptControllerConfig {
  std::string name = "interrupt controller";
  std::string type = "simple";
  int32_t num_interrupts = 48;
};

struct MipiConfig {
  std::string name = "MIPI";
  std::string type = "simple";
  int32_t max_row_length_pixels = 16384;
  int32_t num_mipi_input_interfaces = 3;
  int32_t max_num_mipi_input_interfaces_active = 2;
  int32_t num_mipi_output_interfaces = 2;
  int32_t max_num_mipi_output_interfaces_active = 2;
  int32_t num_streams_per_mipi_input_interface = 4;
  int32_t num_streams_per_mipi_output_interface = 1;
  int32_t mipi_input_first_dma_channel_id = 0;
  int32_t mipi_output_first_dma_channel_id = 14;
  bool mipi_output_interfaces_share_dma_channels = false;
};

struct CompilerConfig {
  int32_t linebuffer_latency = 6;
  int32_t ulx_api_translator_config = proto::CompilerConfig::API_DEFAULT;
};

struct HardwareConfig {
  int32_t num_stencil_processors = 1;
  StencilProcessorConfig stencil_processor_config;
  int32_t num_line_buffer_pools = 1;
  LineBufferPoolConfig line_buffer_pool_config;
  NocConfig noc_config;
  DmaConfig dma_config;
  InterruptControllerConfig interrupt_controller_config;
  DramConfig dram_config;
  MmuConfig mmu_config;
  SystemInterconnectConfig system_interconnect_config;
  CompilerConfig compiler_config;
  int32_t clock_period_ps = 2000;
  int32_t stp_clock_period_ps = -1;
  int32_t hardware_id = -1;
  bool has_mipi = false;
  MipiConfig mipi_config;
  int32_t hardware_version_major = 0;
  int32_t hardware_version_minor = 0;
  int32_t hardware_version_increment = 0;
  int32_t isa_version = proto::HardwareConfig::OSKEL;
  bool has_jqs = false;
  CacheConfig cache_config;
  int32_t execution_platform = proto::HardwareConfig::UNKNOWN;
  int64_t memory_base_addr = 536870912;
  int64_t memory_space_size = 512;
};

}  // namespace hwcfg

// The compiler's settings that FillIpuDescription hands back: line-buffer latency and translator
// configuration (proto::CompilerConfig::TranslatorConfig).
using CompilerConfiguration = std::pair<int32_t, int32_t>;

// The stencil processor as the compiler's register allocator and schedulers see it. Copied by value
// into them, so it is one contiguous record.
struct StencilProcessorDescription {
  static constexpr int kNumRegisterTypes = 17;

  // Size of each register file, indexed by the operand register type (OPERAND_REGISTER_NONE ..
  // OPERAND_REGISTER_Vote).
  int64_t number_of_register_[kNumRegisterTypes] = {};
  int32_t scalar_memory_entries_ = 0;
  int32_t const_memory_entries_ = 0;
  int32_t private_memory_entries_ = 0;       // vector memory entries per lane
  int32_t private_memory_halo_entries_ = 0;  // of which halo entries
  int32_t instruction_memory_entries_ = 0;
  int32_t instruction_width_in_words_ = 1;
  int32_t lane_group_width_ = 1;
  int32_t lane_group_height_ = 1;
  int32_t lanes_per_sram_bank_ = 1;
  int32_t simd_width_ = 1;
  int32_t simd_height_ = 1;
  int32_t halo_width_ = 0;
  int32_t halo_height_ = 0;
  int32_t max_shift_x_ = 1;
  int32_t max_shift_y_ = 1;
  int32_t num_channels_ = 1;
  int32_t max_outstanding_reads_ = 1;
  int32_t max_outstanding_writes_ = 1;
  float request_throttle_rate_ = 1.0f;
  int32_t request_throttle_window_ = 10;
  int32_t linebuffer_latency_ = 6;
  // The value that the stall of a blocking kernel carries; not filled from the hardware configuration.
  int32_t reserved_ = 5;
  int32_t transaction_register_base_ = 2048;
  int32_t sheet_request_delay_ = 0;
  bool lbp_spanning_supported_ = false;
  bool padding_supported_ = false;
  bool flip_scale_supported_ = false;
  bool check_unimplemented_fields_ = true;
  int32_t vote_delay_cycles_ = 0;
  int32_t isa_version_ = 0;

  int32_t GetSheetWidth(bool has_halo) const { return simd_width_ + (has_halo ? halo_width_ : 0); }
  int32_t GetSheetHeight(bool has_halo) const {
    return simd_height_ + (has_halo ? halo_height_ : 0);
  }
};

// One line-buffer pool.
struct LbpDescription {
  int32_t max_num_line_buffers = 8;
  int32_t max_num_line_buffer_consumers = 8;
  int32_t max_num_line_buffer_channels = 1;
  int32_t max_num_line_buffer_fb_rows = 4095;
  int32_t size_kbytes = 128;
  int32_t lbp_version = 1;

  // A line buffer can be chained with the next one from the second pool generation on.
  bool DoesSupportLineBufferChaining() const { return lbp_version > 0; }
};

// One MIPI interface: its streams and the DMA channels that carry them.
struct MipiInterfaceDescription {
  int32_t interface_id = 0;
  int32_t num_streams = 0;
  int32_t first_stream_id = 0;
  int32_t first_dma_channel_id = 0;

  bool operator==(const MipiInterfaceDescription& o) const {
    return interface_id == o.interface_id && num_streams == o.num_streams &&
           first_stream_id == o.first_stream_id && first_dma_channel_id == o.first_dma_channel_id;
  }
};

struct MipiDescription {
  int32_t max_row_length_pixels = 0;
  int32_t num_mipi_input_interfaces = 0;
  int32_t max_num_mipi_input_interfaces_active = 0;
  int32_t num_mipi_output_interfaces = 0;
  int32_t max_num_mipi_output_interfaces_active = 0;
  bool mipi_output_interfaces_share_dma_channels = false;
  std::vector<MipiInterfaceDescription> input_interfaces;
  std::vector<MipiInterfaceDescription> output_interfaces;
};

// The in-memory description of the IPU that the hardware abstraction, the host API and the compiler
// read.
struct IpuDescription {
  int32_t hardware_id = 0;
  int32_t isa_version = 0;
  int32_t hardware_version_major = 0;
  int32_t hardware_version_minor = 0;
  int32_t hardware_version_increment = 0;
  int32_t num_stps = 0;  // STP cores, ids from 1
  int32_t num_lbps = 0;  // LBP cores
  StencilProcessorDescription stp_desc;
  LbpDescription lbp_desc;
  DmaDescription dma_desc;
  base::clone_ptr<NocDescription> noc_desc{std::make_unique<BidirRingNocDescription>()};
  MipiDescription mipi_desc;
  int32_t master_clock_period_ps = 2000;
  int32_t stp_clock_period_ps = 2000;
  int32_t num_interrupts = 0;
  InterruptDescription interrupt_desc;
  bool has_jqs = false;

  // Replaces the NoC description with a clone of `noc` (the held one is destroyed).
  void SetNocDescription(const NocDescription& noc) { noc_desc.reset(noc.Clone()); }
};

// Fills `ipu_desc` from the record and hands back the compiler's settings: copies the limits, builds
// the MIPI interface table when the record has MIPI, creates the network-on-chip description and
// numbers the interrupts. A description is filled once (the MIPI tables are appended to).
void FillIpuDescription(const hwcfg::HardwareConfig& hw_cfg, CompilerConfiguration* compiler_config,
                        IpuDescription* ipu_desc);
// The MIPI part of FillIpuDescription. Stops the program when the MIPI interfaces use DMA channels
// the DMA engine does not have.
void FillMipiDescription(const hwcfg::HardwareConfig& hw_cfg, MipiDescription* mipi_desc);

// What IPU the program runs on, and the factory of its hardware abstraction.
class HardwareSetup {
 public:
  HardwareSetup() = default;
  HardwareSetup(const HardwareSetup&) = delete;
  HardwareSetup& operator=(const HardwareSetup&) = delete;
  virtual ~HardwareSetup();

  // A new hardware abstraction on a descriptor of its own, or null. The setup must outlive it.
  virtual std::unique_ptr<HalInterface> CreateHal() = 0;
  // Reads the IPU's capabilities from the device and fills the description: 0 or a negative error.
  virtual int ConfigureHardware(const std::string& device_path) = 0;
  virtual const IpuDescription* GetIpuDescription() const;
  virtual const DmaDescription* GetDmaDescription() const;
  virtual const InterruptDescription* GetInterruptDescription() const;
  virtual const MipiDescription* GetMipiDescription() const;
  virtual int32_t GetHardwareId() const;
  virtual int32_t GetHardwareVersionMajor() const = 0;
  virtual int32_t GetHardwareVersionMinor() const = 0;
  virtual int32_t GetHardwareVersionBuild() const = 0;
  virtual proto::HardwareConfig::ExecutionPlatform GetExecutionPlatform() const;
  virtual int32_t GetNumStps() const;
  virtual int32_t GetNumLbps() const;
  virtual int32_t GetMaxNumLineBuffers() const;
  virtual int32_t GetMaxNumLineBufferConsumers() const;
  virtual int32_t GetMaxNumLineBufferChannels() const;
  virtual int32_t GetMaxNumLineBufferFbRows() const;
  virtual int32_t GetLbpSizeKbytes() const;
  virtual int32_t GetNumDmaChannels() const;
  virtual int32_t GetNumInterrupts() const;
  virtual int32_t GetNumMipiInputInterfaces() const;
  virtual int32_t GetNumMipiOutputInterfaces() const;
  // An index outside the interface table stops the program.
  virtual MipiInterfaceDescription GetMipiInputInterface(int32_t index) const;
  virtual MipiInterfaceDescription GetMipiOutputInterface(int32_t index) const;
  virtual StencilProcessorDescription GetStpDescription() const;
  virtual LbpDescription GetLbpDescription() const;
  virtual MipiDescription GetMipiDescriptionCopy() const;
  virtual int32_t GetMasterClockPeriodPs() const;
  virtual int32_t GetStpClockPeriodPs() const;

  // The hardware configuration record the description was filled from, for callers that fill a
  // description of their own.
  const hwcfg::HardwareConfig& hardware_config() const { return hw_config_; }

 protected:
  IpuDescription ipu_desc_;
  hwcfg::HardwareConfig hw_config_;
  CompilerConfiguration compiler_config_{6, proto::CompilerConfig::API_DEFAULT};
};

#endif  // IPU_HAL_HARDWARE_SETUP_H_
