/*
 * Builds the configuration of a known hardware id in layers. The id is first mapped to a family,
 * and that same mapping decides whether the id is known at all. A default record then receives the
 * id and the settings common to every variant, next those of the family, and last those of the
 * single variant. A field that no layer writes keeps its record default, so the defaults are part
 * of each result. Nothing is kept between calls.
 */
#include "ipu/hal/ipu_runtime_hwcfg.h"

#include "base/logging.h"

namespace {

using proto::CompilerConfig;
using proto::HardwareConfig;
using proto::LineBufferPoolConfig;

// kNone marks an id without a configuration; the lookup and the fatal check both rest on it.
enum class Family { kNone, kR1, kR2, kM1, kM2, kM3 };

// A new id needs a case here and one in ApplyVariant. With this case alone it would count as
// known, yet keep the record's default processor and pool counts.
Family FamilyOf(int32_t hardware_id) {
  switch (hardware_id) {
    case 3:
    case 5:
    case 7:
      return Family::kR1;
    case 6:
    case 15:
      return Family::kR2;
    case 8:
    case 9:
    case 10:
      return Family::kM1;
    case 11:
    case 12:
    case 13:
    case 14:
      return Family::kM2;
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
      return Family::kM3;
    default:
      return Family::kNone;
  }
}

// Both counts have the same type, so swapped arguments would still compile. In each call below the
// pools outnumber the processors by one or two, as in 8 and 9 or 14 and 16.
void SetCounts(hwcfg::HardwareConfig* config, int32_t stps, int32_t lbps) {
  config->num_stencil_processors = stps;
  config->num_line_buffer_pools = lbps;
}

// Shared by the wide-mesh families: throttled STP requests and wide line-buffer channels.
void SetWideMeshCommon(hwcfg::HardwareConfig* config) {
  // DRAM timing stays out of this helper because it differs even inside one family: id 9 gets 20
  // requests in flight, ids 8 and 10 get 40.
  config->noc_config.type = "wide_mesh";
  config->dma_config.type = "complex";
  config->stencil_processor_config.request_throttle_rate = 0.5f;
  config->stencil_processor_config.request_throttle_window = 2.0f;
  config->line_buffer_pool_config.max_num_line_buffer_channels = 256;
  config->compiler_config.linebuffer_latency = 12;
}

// Holds only values that every id of the family shares; what differs between its ids, such as the
// counts, belongs in ApplyVariant.
void ApplyFamily(Family family, hwcfg::HardwareConfig* config) {
  hwcfg::StencilProcessorConfig& stp = config->stencil_processor_config;
  hwcfg::SheetGeneratorConfig& sheet_generator = stp.sheet_generator_config;
  hwcfg::LineBufferPoolConfig& lbp = config->line_buffer_pool_config;
  hwcfg::DmaConfig& dma = config->dma_config;
  switch (family) {
    case Family::kR1:
      config->noc_config.type = "ring";
      dma.type = "simple_adapter";
      dma.num_channels = 2;
      lbp.max_num_line_buffer_channels = 6;
      lbp.max_num_line_buffer_fb_rows = 255;
      config->clock_period_ps = 10000;
      break;
    case Family::kR2:
      config->noc_config.type = "ring";
      dma.type = "complex";
      sheet_generator.sheet_request_delay = 29;
      stp.max_outstanding_reads = 1;
      stp.max_outstanding_writes = 1;
      lbp.max_num_line_buffer_channels = 256;
      // OSKEL also exists in CompilerConfig with another number (0 here, 4 there, going by the
      // test table), so the qualifier matters.
      lbp.lbp_version = LineBufferPoolConfig::OSKEL;
      config->dram_config.latency_in_cycles = 85;
      config->dram_config.requests_in_flight = 20;
      config->compiler_config.linebuffer_latency = 12;
      config->compiler_config.ulx_api_translator_config = CompilerConfig::OSKEL;
      config->clock_period_ps = 2346;
      config->has_mipi = true;
      break;
    case Family::kM1:
      SetWideMeshCommon(config);
      // The period is in picoseconds: 1666 ps is about 600 MHz (10^12 / 1666).
      config->clock_period_ps = 1666;
      config->has_mipi = true;
      config->hardware_version_major = 1;
      config->isa_version = HardwareConfig::TARVOS;
      break;
    case Family::kM2:
      SetWideMeshCommon(config);
      dma.aligned_offsets = false;
      sheet_generator.sheet_request_delay = 29;
      lbp.size_kbytes = 256;
      config->dram_config.latency_in_cycles = 119;
      config->dram_config.requests_in_flight = 26;
      config->compiler_config.ulx_api_translator_config = CompilerConfig::TARVOS;
      config->clock_period_ps = 1388;
      config->hardware_version_major = 2;
      config->hardware_version_minor = 1;
      // The ISA version and the translator are separate enums and need not carry the same name:
      // this family pairs ISA VAPORA with translator TARVOS.
      config->isa_version = HardwareConfig::VAPORA;
      config->has_jqs = true;
      break;
    case Family::kM3:
      SetWideMeshCommon(config);
      dma.aligned_offsets = false;
      dma.lbp_spanning_supported = true;
      dma.mipi_input_noc_outstanding = 8;
      sheet_generator.sheet_request_delay = 29;
      sheet_generator.lbp_spanning_supported = true;
      sheet_generator.flip_scale_supported = true;
      sheet_generator.padding_supported = true;
      lbp.size_kbytes = 256;
      config->interrupt_controller_config.num_interrupts = 60;
      config->dram_config.latency_in_cycles = 273;
      config->compiler_config.ulx_api_translator_config = CompilerConfig::BELLCOURT;
      config->clock_period_ps = 1250;
      config->isa_version = HardwareConfig::BELLCOURT;
      config->has_jqs = true;
      // This is 2^31, one more than a signed 32-bit integer can hold, so the value needs a 64-bit
      // field.
      config->memory_base_addr = 2147483648;
      break;
    // GetIpuRuntimeHwConfig stops before it gets here with kNone. The case makes the switch name
    // every enumerator, so a compiler can warn about a family added without one.
    case Family::kNone:
      break;
  }
}

// Hardware ids 11, 13 and 14: 32 DMA channels and line buffers spanning pools.
void SetM2Spanning(hwcfg::HardwareConfig* config) {
  // Id 12 is the one member of the family that does not come through here: it keeps the default 16
  // channels and sets its own interrupt count.
  config->dma_config.num_channels = 32;
  config->dma_config.lbp_spanning_supported = true;
  config->dma_config.mipi_input_noc_outstanding = 8;
  config->stencil_processor_config.sheet_generator_config.lbp_spanning_supported = true;
  config->interrupt_controller_config.num_interrupts = 60;
}

// MIPI outputs of 4 streams each, sharing the DMA channels from 12 on.
void SetSharedMipiOutputs(hwcfg::HardwareConfig* config) {
  // With 16 DMA channels, 12 to 15 are left for output, one for each of the 4 streams. Two
  // interfaces with channels of their own would need 8.
  config->mipi_config.num_streams_per_mipi_output_interface = 4;
  config->mipi_config.mipi_output_first_dma_channel_id = 12;
  config->mipi_config.mipi_output_interfaces_share_dma_channels = true;
}

// Hardware ids 8 and 10.
void SetM1Camera(hwcfg::HardwareConfig* config) {
  config->stencil_processor_config.sheet_generator_config.sheet_request_delay = 29;
  config->line_buffer_pool_config.size_kbytes = 256;
  config->dma_config.mipi_input_noc_outstanding = 8;
  config->dram_config.latency_in_cycles = 88;
  config->dram_config.requests_in_flight = 40;
  config->compiler_config.ulx_api_translator_config = CompilerConfig::TARVOS;
  SetSharedMipiOutputs(config);
}

// Runs after ApplyFamily, so a variant could override its family. At present the two write
// disjoint fields for every id.
void ApplyVariant(int32_t hardware_id, hwcfg::HardwareConfig* config) {
  switch (hardware_id) {
    case 3:
      SetCounts(config, 2, 3);
      config->compiler_config.ulx_api_translator_config = CompilerConfig::OSKEL;
      break;
    case 5: {
      SetCounts(config, 2, 3);
      config->line_buffer_pool_config.size_kbytes = 512;
      config->has_mipi = true;
      hwcfg::MipiConfig& mipi = config->mipi_config;
      // This family has only 2 DMA channels, so the default MIPI layout, with its first output at
      // channel 14, cannot fit. One input stream on channel 0 and one output stream on channel 1
      // use both.
      mipi.num_mipi_input_interfaces = 1;
      mipi.max_num_mipi_input_interfaces_active = 1;
      mipi.num_streams_per_mipi_input_interface = 1;
      mipi.num_mipi_output_interfaces = 1;
      mipi.max_num_mipi_output_interfaces_active = 1;
      mipi.num_streams_per_mipi_output_interface = 1;
      mipi.mipi_output_first_dma_channel_id = 1;
      break;
    }
    case 7:
      SetCounts(config, 8, 9);
      config->line_buffer_pool_config.size_kbytes = 512;
      config->compiler_config.ulx_api_translator_config = CompilerConfig::OSKEL;
      break;
    case 6:
      SetCounts(config, 8, 9);
      break;
    case 15:
      SetCounts(config, 2, 3);
      break;
    case 8:
      SetCounts(config, 8, 9);
      SetM1Camera(config);
      config->line_buffer_pool_config.lbp_version = LineBufferPoolConfig::OSKEL;
      config->dram_config.burst_length_in_bytes = 32;
      break;
    case 9:
      SetCounts(config, 12, 13);
      config->stencil_processor_config.sheet_generator_config.sheet_request_delay = 5;
      config->dram_config.latency_in_cycles = 88;
      config->dram_config.requests_in_flight = 20;
      config->compiler_config.ulx_api_translator_config = CompilerConfig::OSKEL;
      break;
    case 10:
      SetCounts(config, 8, 9);
      SetM1Camera(config);
      config->dram_config.burst_length_in_bytes = 4096;
      break;
    case 11:
      SetCounts(config, 14, 16);
      SetM2Spanning(config);
      break;
    case 12:
      SetCounts(config, 14, 16);
      config->interrupt_controller_config.num_interrupts = 56;
      // The family leaves has_mipi at its default of false; this is its only variant with MIPI.
      config->has_mipi = true;
      SetSharedMipiOutputs(config);
      break;
    case 13:
      SetCounts(config, 2, 3);
      SetM2Spanning(config);
      break;
    case 14:
      SetCounts(config, 8, 9);
      SetM2Spanning(config);
      break;
    case 16:
    case 17:
      SetCounts(config, 12, 14);
      config->dma_config.num_channels = 32;
      // The family sets no major version because its ids differ: 3 for ids 16, 17 and 21, 4 for 18
      // and 20, 5 for 19 and 22.
      config->hardware_version_major = 3;
      break;
    case 18:
      SetCounts(config, 8, 9);
      config->dma_config.num_channels = 24;
      config->hardware_version_major = 4;
      break;
    case 19:
      SetCounts(config, 12, 14);
      config->dma_config.num_channels = 32;
      config->hardware_version_major = 5;
      break;
    case 20:
      SetCounts(config, 2, 3);
      config->dma_config.num_channels = 32;
      config->hardware_version_major = 4;
      break;
    case 21:
      SetCounts(config, 2, 3);
      config->dma_config.num_channels = 32;
      config->hardware_version_major = 3;
      break;
    case 22:
      SetCounts(config, 2, 3);
      config->dma_config.num_channels = 32;
      config->hardware_version_major = 5;
      break;
    default:
      break;
  }
}

}  // namespace

// Callers holding an id from outside should ask this first, since GetIpuRuntimeHwConfig does not
// return for an unknown one.
bool HasIpuRuntimeHwConfig(int32_t hardware_id) { return FamilyOf(hardware_id) != Family::kNone; }

hwcfg::HardwareConfig GetIpuRuntimeHwConfig(int32_t hardware_id) {
  const Family family = FamilyOf(hardware_id);
  if (family == Family::kNone) {
    // The death test matches the logged text, which includes the literal condition "false";
    // rewriting the condition changes that text.
    CHECK(false) << "invalid hardware id";
  }
  hwcfg::HardwareConfig config;
  config.hardware_id = hardware_id;
  config.stencil_processor_config.type = "managed_adapter";
  config.line_buffer_pool_config.type = "streaming_fullwidth_adapter";
  config.line_buffer_pool_config.max_num_line_buffers = 8;
  config.dram_config.type = "host";
  ApplyFamily(family, &config);
  ApplyVariant(hardware_id, &config);
  return config;
}
