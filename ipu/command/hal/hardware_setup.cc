/*
 * Turns a RuntimeHardwareConfig into an IpuDescription and answers the HardwareSetup getters from
 * such a description. FillIpuDescription drives the conversion: it copies the processor,
 * line-buffer pool, DMA and MIPI settings part by part, then derives the NoC and the interrupt
 * numbering from the parts already filled, so its order matters. MIPI streams are laid out on
 * consecutive DMA channels, and a configuration with too few channels for them aborts the process.
 * The getters read the stored ipu_desc_, except for the execution platform, which comes from
 * hw_config_. The three-valued flag use_command_queues is defined here too, with its conversion to
 * and from text.
 */
#include "ipu/command/hal/hardware_setup.h"

#include <algorithm>
#include <string>

#include "absl/flags/flag.h"
#include "absl/strings/ascii.h"
#include "base/logging.h"
#include "ipu/compiler/representation/isa_enums.h"

// FillStpDescription indexes number_of_register_ with the OPERAND_REGISTER_ enumerators. If the
// enum grows and kNumRegisterTypes does not follow, the build stops here instead of a write
// landing outside the table.
static_assert(StencilProcessorDescription::kNumRegisterTypes == OPERAND_REGISTER_LAST,
              "one register-file size per operand register type");

// Abseil finds this function by argument-dependent lookup when it parses a UseCommandQueues flag,
// so its name and signature are fixed. The text is lowercased first, so "TRUE" and "true" mean the
// same. On unknown text it sets *error, returns false and leaves *value as it was.
bool AbslParseFlag(absl::string_view text, UseCommandQueues* value, std::string* error) {
  const std::string lower = absl::AsciiStrToLower(text);
  if (lower == "default") {
    *value = UseCommandQueues::kDefault;
  } else if (lower == "true") {
    *value = UseCommandQueues::kTrue;
  } else if (lower == "false") {
    *value = UseCommandQueues::kFalse;
  } else {
    *error = "unknown value for enumeration";
    return false;
  }
  return true;
}

// Gives the lowercase words that AbslParseFlag accepts, so the three enumerators survive a round
// trip through text. The switch has no default label, which lets the compiler warn when a new
// enumerator is not handled.
std::string AbslUnparseFlag(UseCommandQueues value) {
  switch (value) {
    case UseCommandQueues::kDefault:
      return "default";
    case UseCommandQueues::kTrue:
      return "true";
    case UseCommandQueues::kFalse:
      return "false";
  }
  // Reached only by a value outside the three enumerators, such as one made by a cast: 7 becomes
  // "7".
  return std::to_string(static_cast<int32_t>(value));
}

ABSL_FLAG(UseCommandQueues, use_command_queues, UseCommandQueues::kDefault,
          "Use command queues in ulx runtime");

namespace {

// Takes the whole hardware configuration, not just its processor part, because isa_version_ and
// linebuffer_latency_ come from outside stencil_processor_config. The sheet generator's settings
// are nested one level deeper and are flattened into the same description.
void FillStpDescription(const RuntimeHardwareConfig& hw_cfg, StencilProcessorDescription* stp) {
  const hwcfg::StencilProcessorConfig& config = hw_cfg.stencil_processor_config;
  const hwcfg::SheetGeneratorConfig& sheet_generator = config.sheet_generator_config;

  stp->simd_width_ = config.alu_array_width;
  stp->simd_height_ = config.alu_array_height;
  stp->halo_width_ = config.halo_width;
  stp->halo_height_ = config.halo_height;
  stp->max_shift_x_ = config.max_shift_x;
  stp->max_shift_y_ = config.max_shift_y;
  stp->lane_group_width_ = config.group_width;
  stp->lane_group_height_ = config.group_height;
  // A bank serves one lane group, so the count is the group's area and follows from the two fields
  // above.
  stp->lanes_per_sram_bank_ = config.group_width * config.group_height;

  // Clears the table first, so a register type that is not assigned below reports 0 registers
  // instead of whatever the array held.
  std::fill(std::begin(stp->number_of_register_), std::end(stp->number_of_register_), 0);
  int64_t* registers = stp->number_of_register_;
  registers[OPERAND_REGISTER_Temp] = config.num_temp_registers;
  registers[OPERAND_REGISTER_Shift] = config.num_shift_registers;
  // There is one predicate for each temp and each shift register: 6 temps and 4 shifts give 10.
  registers[OPERAND_REGISTER_Predicate] = config.num_temp_registers + config.num_shift_registers;
  registers[OPERAND_REGISTER_ScalarTemp] = config.num_scalar_temp_registers;
  // Scalar predicates pair one to one with the scalar temps, so both entries come from the same
  // setting.
  registers[OPERAND_REGISTER_ScalarPredicate] = config.num_scalar_temp_registers;
  registers[OPERAND_REGISTER_Interlock] = config.num_interlock_registers;
  // Private memory is split in two: the halo entries hold sheets and the remainder is for spills,
  // so the Spill and Sheet entries add up to private_memory_entries. With 128 entries, 64 of them
  // halo, each gets 64.
  registers[OPERAND_REGISTER_Spill] =
      config.private_memory_entries - config.private_memory_halo_entries;
  registers[OPERAND_REGISTER_Sheet] = config.private_memory_halo_entries;
  registers[OPERAND_REGISTER_ScalarSpill] = config.scalar_memory_entries;
  registers[OPERAND_REGISTER_SheetGenerator] = sheet_generator.num_sheet_generator_registers;

  stp->private_memory_entries_ = config.private_memory_entries;
  stp->private_memory_halo_entries_ = config.private_memory_halo_entries;
  stp->scalar_memory_entries_ = config.scalar_memory_entries;
  stp->const_memory_entries_ = config.const_memory_entries;
  stp->instruction_memory_entries_ = config.instruction_memory_entries;
  stp->instruction_width_in_words_ = config.instruction_width_in_words;
  stp->transaction_register_base_ = sheet_generator.transaction_register_base;
  stp->sheet_request_delay_ = sheet_generator.sheet_request_delay;
  stp->lbp_spanning_supported_ = sheet_generator.lbp_spanning_supported;
  stp->flip_scale_supported_ = sheet_generator.flip_scale_supported;
  stp->padding_supported_ = sheet_generator.padding_supported;
  stp->check_unimplemented_fields_ = sheet_generator.check_unimplemented_fields;
  stp->lbp_stride_supported_ = sheet_generator.lbp_stride_supported;
  stp->one_d_supported_ = sheet_generator.one_d_supported;
  stp->scalar_egress_supported_ = sheet_generator.scalar_egress_supported;
  stp->vote_delay_cycles_ = config.vote_delay_cycles;
  stp->array_word_delay_cycles_ = config.array_word_delay_cycles;
  stp->num_channels_ = config.num_channels;
  stp->max_outstanding_reads_ = config.max_outstanding_reads;
  stp->max_outstanding_writes_ = config.max_outstanding_writes;
  stp->request_throttle_rate_ = config.request_throttle_rate;
  // The configured window is fractional and the description holds whole numbers; the cast drops
  // the fraction, so 2.9 becomes 2.
  stp->request_throttle_window_ = static_cast<int32_t>(config.request_throttle_window);
  stp->isa_version_ = hw_cfg.isa_version;
  stp->linebuffer_latency_ = hw_cfg.compiler_config.linebuffer_latency;
}

// A single description stands for all line-buffer pools; how many pools there are is kept apart,
// in IpuDescription::num_lbps.
void FillLbpDescription(const hwcfg::LineBufferPoolConfig& config, LbpDescription* lbp) {
  lbp->max_num_line_buffers = config.max_num_line_buffers;
  lbp->max_num_line_buffer_consumers = config.max_num_line_buffer_consumers;
  lbp->max_num_line_buffer_channels = config.max_num_line_buffer_channels;
  lbp->max_num_line_buffer_fb_rows = config.max_num_line_buffer_fb_rows;
  lbp->size_kbytes = config.size_kbytes;
  lbp->lbp_version = config.lbp_version;
}

// Must run before the interrupts are numbered, because FillIpuDescription passes the num_channels
// stored here to NumberInterrupts.
void FillDmaDescription(const hwcfg::DmaConfig& config, DmaDescription* dma) {
  dma->num_channels = config.num_channels;
  dma->is_storage_enabled = config.storage_enable;
  dma->supports_multiple_linebuffers = config.supports_multiple_linebuffers;
  dma->max_components_per_plane = config.max_components_per_plane;
  dma->max_planes = config.max_planes;
  dma->max_noc_outstanding = config.max_noc_outstanding;
  dma->mipi_dma_sheet_height = config.mipi_dma_sheet_height;
  dma->max_mipi_input_stripe_height = config.max_mipi_input_stripe_height;
  dma->max_mipi_output_stripe_height = config.max_mipi_output_stripe_height;
  dma->max_dram_input_stripe_height = config.max_dram_input_stripe_height;
  dma->max_dram_output_stripe_height = config.max_dram_output_stripe_height;
  dma->mipi_dma_retry_interval = config.mipi_dma_retry_interval;
  dma->default_retry_interval = config.default_retry_interval;
  dma->mipi_input_noc_outstanding = config.mipi_input_noc_outstanding;
  dma->lbp_spanning_supported = config.lbp_spanning_supported;
  dma->aligned_offsets = config.aligned_offsets;
  dma->enable_overfetch_read = config.enable_overfetch_read;
  dma->enable_partial_write = config.enable_partial_write;
}

// The last DMA channel ids of the MIPI inputs and outputs.
void GetMaxMipiDmaChannelIds(const hwcfg::MipiConfig& mipi, int32_t* max_input_dma_channel_id,
                             int32_t* max_output_dma_channel_id) {
  // Ids are inclusive, hence the -1 in each formula. Three inputs of 4 streams starting at channel
  // 0 end at 11. Two outputs of 4 streams starting at channel 12 end at 15 when they share
  // channels, because the number of interfaces then does not count, and at 19 when they do not.
  const int32_t input_streams = mipi.num_streams_per_mipi_input_interface;
  const int32_t output_streams = mipi.num_streams_per_mipi_output_interface;
  *max_input_dma_channel_id =
      mipi.mipi_input_first_dma_channel_id + mipi.num_mipi_input_interfaces * input_streams - 1;
  *max_output_dma_channel_id =
      mipi.mipi_output_interfaces_share_dma_channels
          ? mipi.mipi_output_first_dma_channel_id + output_streams - 1
          : mipi.mipi_output_first_dma_channel_id +
                mipi.num_mipi_output_interfaces * output_streams - 1;
}

// Appends to the interface lists without clearing them, so mipi_desc must start out empty; a
// second call on the same description would double the entries. Called only when the configuration
// has MIPI.
void FillMipiDescription(const RuntimeHardwareConfig& hw_cfg, MipiDescription* mipi_desc) {
  const hwcfg::MipiConfig& mipi = hw_cfg.mipi_config;
  mipi_desc->max_row_length_pixels = mipi.max_row_length_pixels;
  mipi_desc->num_mipi_input_interfaces = mipi.num_mipi_input_interfaces;
  mipi_desc->max_num_mipi_input_interfaces_active = mipi.max_num_mipi_input_interfaces_active;
  mipi_desc->num_mipi_output_interfaces = mipi.num_mipi_output_interfaces;
  mipi_desc->max_num_mipi_output_interfaces_active = mipi.max_num_mipi_output_interfaces_active;
  mipi_desc->mipi_output_interfaces_share_dma_channels =
      mipi.mipi_output_interfaces_share_dma_channels;

  const int32_t input_streams = mipi.num_streams_per_mipi_input_interface;
  // Each entry holds the interface's index, its number of streams, its first stream and its first
  // DMA channel. With 4 streams per interface and a first channel of 0, interface 2 gets {2, 4, 8,
  // 8}.
  for (int32_t i = 0; i < mipi.num_mipi_input_interfaces; ++i) {
    mipi_desc->input_interfaces.push_back(
        {i, input_streams, i * input_streams,
         mipi.mipi_input_first_dma_channel_id + i * input_streams});
  }
  const int32_t output_streams = mipi.num_streams_per_mipi_output_interface;
  // Sharing affects only the DMA channel; stream numbers stay distinct for each interface. With 4
  // streams and a first channel of 12, interface 1 gets stream 4 and channel 12 when shared,
  // channel 16 otherwise.
  const bool shared = mipi.mipi_output_interfaces_share_dma_channels;
  for (int32_t j = 0; j < mipi.num_mipi_output_interfaces; ++j) {
    mipi_desc->output_interfaces.push_back(
        {j, output_streams, j * output_streams,
         shared ? mipi.mipi_output_first_dma_channel_id
                : mipi.mipi_output_first_dma_channel_id + j * output_streams});
  }

  int32_t max_input_dma_channel_id = 0;
  int32_t max_output_dma_channel_id = 0;
  GetMaxMipiDmaChannelIds(mipi, &max_input_dma_channel_id, &max_output_dma_channel_id);
  // Channel ids start at 0, so the count must be strictly greater than the highest id in use: 16
  // channels allow id 15, while 15 channels abort here.
  CHECK_GT(hw_cfg.dma_config.num_channels,
           std::max(max_input_dma_channel_id, max_output_dma_channel_id));
}

// Counts streams for the interrupt numbering, where each stream has its own interrupt. Outputs
// that share DMA channels still count in full: two interfaces of 4 streams give 8. An empty list
// gives 0.
int32_t SumOfStreams(const std::vector<MipiInterfaceDescription>& interfaces) {
  int32_t streams = 0;
  for (const MipiInterfaceDescription& interface : interfaces) streams += interface.num_streams;
  return streams;
}

}  // namespace

// Returns -1 without MIPI, which is below any channel id, so a test that the channel count exceeds
// the result still holds. It does not compare with the configured channel count itself, so it can
// be asked before FillIpuDescription, which aborts on a shortage.
int32_t GetMaxMipiDmaChannelId(const RuntimeHardwareConfig& hw_cfg) {
  if (!hw_cfg.has_mipi) return -1;
  int32_t max_input_dma_channel_id = 0;
  int32_t max_output_dma_channel_id = 0;
  GetMaxMipiDmaChannelIds(hw_cfg.mipi_config, &max_input_dma_channel_id,
                          &max_output_dma_channel_id);
  return std::max(max_input_dma_channel_id, max_output_dma_channel_id);
}

// Expects a newly constructed ipu_desc, since the MIPI interfaces are appended to it. Both outputs
// are written through their pointers without a null check, so a caller without use for
// compiler_config still has to pass an object.
void FillIpuDescription(const RuntimeHardwareConfig& hw_cfg, CompilerConfiguration* compiler_config,
                        IpuDescription* ipu_desc) {
  *compiler_config = {hw_cfg.compiler_config.linebuffer_latency,
                      hw_cfg.compiler_config.ulx_api_translator_config};

  ipu_desc->hardware_id = hw_cfg.hardware_id;
  ipu_desc->isa_version = hw_cfg.isa_version;
  ipu_desc->hardware_version_major = hw_cfg.hardware_version_major;
  ipu_desc->hardware_version_minor = hw_cfg.hardware_version_minor;
  ipu_desc->hardware_version_increment = hw_cfg.hardware_version_increment;
  ipu_desc->num_stps = hw_cfg.num_stencil_processors;
  ipu_desc->num_lbps = hw_cfg.num_line_buffer_pools;

  FillStpDescription(hw_cfg, &ipu_desc->stp_desc);
  FillLbpDescription(hw_cfg.line_buffer_pool_config, &ipu_desc->lbp_desc);
  FillDmaDescription(hw_cfg.dma_config, &ipu_desc->dma_desc);
  // Without MIPI the description keeps its initial state with empty interface lists, which the
  // interrupt numbering below then counts as zero streams.
  if (hw_cfg.has_mipi) FillMipiDescription(hw_cfg, &ipu_desc->mipi_desc);

  // Only the exact text "wide_mesh" selects the mesh; any other type gets the bidirectional ring.
  if (hw_cfg.noc_config.type == "wide_mesh") {
    ipu_desc->SetNocDescription(WideMeshNocDescription());
  } else {
    ipu_desc->SetNocDescription(BidirRingNocDescription());
  }
  // The network needs a node for each pool and, counted separately, one for each processor plus
  // one more; the larger number wins. 2 processors and 3 pools give 3 nodes, 8 processors and 3
  // pools give 9. The count is set before InitializeClockwiseIds because the id sequence depends
  // on it.
  ipu_desc->noc_desc->set_num_noc_nodes(std::max(ipu_desc->num_lbps, ipu_desc->num_stps + 1));
  ipu_desc->noc_desc->InitializeClockwiseIds();

  // Reads the DMA and MIPI descriptions filled above. Interrupts run in the order DMA channels,
  // processors, bus interface, MMU, MIPI input streams, MIPI output streams: 16 + 8 + 1 + 1 + 12 +
  // 8 makes 46.
  ipu_desc->interrupt_desc.NumberInterrupts(ipu_desc->dma_desc.num_channels, ipu_desc->num_stps,
                                            SumOfStreams(ipu_desc->mipi_desc.input_interfaces),
                                            SumOfStreams(ipu_desc->mipi_desc.output_interfaces));
  ipu_desc->has_jqs = hw_cfg.has_jqs;

  ipu_desc->master_clock_period_ps = hw_cfg.clock_period_ps;
  ipu_desc->stp_clock_period_ps = hw_cfg.stp_clock_period_ps;
  ipu_desc->temperature_in_c = hw_cfg.temperature_in_c;
  ipu_desc->voltage_in_volts = hw_cfg.voltage_in_volts;
  ipu_desc->process_in_nm = hw_cfg.process_in_nm;
  ipu_desc->ddr_type = hw_cfg.ddr_type;
  // This is the interrupt controller's configured number, separate from
  // interrupt_desc.num_interrupts, which follows from the numbering above. The two can differ, and
  // GetNumInterrupts returns this one.
  ipu_desc->num_interrupts = hw_cfg.interrupt_controller_config.num_interrupts;
}

HardwareSetup::~HardwareSetup() = default;

// The getters that return pointers give the address of a member, so the result is never null but
// is valid only while this HardwareSetup exists.
const IpuDescription* HardwareSetup::GetIpuDescription() const { return &ipu_desc_; }
const DmaDescription* HardwareSetup::GetDmaDescription() const { return &ipu_desc_.dma_desc; }
const InterruptDescription* HardwareSetup::GetInterruptDescription() const {
  return &ipu_desc_.interrupt_desc;
}
const MipiDescription* HardwareSetup::GetMipiDescription() const { return &ipu_desc_.mipi_desc; }
int32_t HardwareSetup::GetHardwareId() const { return ipu_desc_.hardware_id; }
// FillIpuDescription does not carry the platform over, so it is read from the configuration. The
// cast does not check that the number is a known enumerator.
proto::HardwareConfig::ExecutionPlatform HardwareSetup::GetExecutionPlatform() const {
  return static_cast<proto::HardwareConfig::ExecutionPlatform>(hw_config_.execution_platform);
}
int32_t HardwareSetup::GetNumStps() const { return ipu_desc_.num_stps; }
int32_t HardwareSetup::GetNumLbps() const { return ipu_desc_.num_lbps; }
int32_t HardwareSetup::GetMaxNumLineBuffers() const {
  return ipu_desc_.lbp_desc.max_num_line_buffers;
}
int32_t HardwareSetup::GetMaxNumLineBufferConsumers() const {
  return ipu_desc_.lbp_desc.max_num_line_buffer_consumers;
}
int32_t HardwareSetup::GetMaxNumLineBufferChannels() const {
  return ipu_desc_.lbp_desc.max_num_line_buffer_channels;
}
int32_t HardwareSetup::GetMaxNumLineBufferFbRows() const {
  return ipu_desc_.lbp_desc.max_num_line_buffer_fb_rows;
}
int32_t HardwareSetup::GetLbpSizeKbytes() const { return ipu_desc_.lbp_desc.size_kbytes; }
int32_t HardwareSetup::GetNumDmaChannels() const { return ipu_desc_.dma_desc.num_channels; }
int32_t HardwareSetup::GetNumInterrupts() const { return ipu_desc_.num_interrupts; }
int32_t HardwareSetup::GetNumMipiInputInterfaces() const {
  return ipu_desc_.mipi_desc.num_mipi_input_interfaces;
}
int32_t HardwareSetup::GetNumMipiOutputInterfaces() const {
  return ipu_desc_.mipi_desc.num_mipi_output_interfaces;
}

// Returns a copy, so the caller does not depend on the list afterwards. An index outside the list
// aborts with the index and the size in the message; without MIPI the list is empty and every
// index aborts.
MipiInterfaceDescription HardwareSetup::GetMipiInputInterface(int32_t index) const {
  const std::vector<MipiInterfaceDescription>& interfaces = ipu_desc_.mipi_desc.input_interfaces;
  CHECK(index >= 0 && static_cast<size_t>(index) < interfaces.size())
      << "MIPI input interface " << index << " of " << interfaces.size();
  return interfaces[index];
}

MipiInterfaceDescription HardwareSetup::GetMipiOutputInterface(int32_t index) const {
  const std::vector<MipiInterfaceDescription>& interfaces = ipu_desc_.mipi_desc.output_interfaces;
  // The sign is tested first, so the conversion to size_t sees only non-negative values.
  CHECK(index >= 0 && static_cast<size_t>(index) < interfaces.size())
      << "MIPI output interface " << index << " of " << interfaces.size();
  return interfaces[index];
}

// The description getters from here on return copies, which a caller may change or keep after the
// set-up is gone.
StencilProcessorDescription HardwareSetup::GetStpDescription() const { return ipu_desc_.stp_desc; }
LbpDescription HardwareSetup::GetLbpDescription() const { return ipu_desc_.lbp_desc; }
MipiDescription HardwareSetup::GetMipiDescriptionCopy() const { return ipu_desc_.mipi_desc; }
int32_t HardwareSetup::GetMasterClockPeriodPs() const { return ipu_desc_.master_clock_period_ps; }
int32_t HardwareSetup::GetStpClockPeriodPs() const { return ipu_desc_.stp_clock_period_ps; }
int32_t HardwareSetup::GetTemperatureInC() const { return ipu_desc_.temperature_in_c; }
int32_t HardwareSetup::GetVoltageInVolts() const {
  return static_cast<int32_t>(ipu_desc_.voltage_in_volts);
}
int32_t HardwareSetup::GetProcessInNm() const { return ipu_desc_.process_in_nm; }
