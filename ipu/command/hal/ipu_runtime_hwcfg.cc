/*
 * Builds the configuration of a known hardware id in layers: schema defaults, values common to all
 * ids, the id's row in kMainSettings, then the rules in ApplyFurtherSettings. The table alone
 * decides which ids are known, because both public functions look them up through FindMainSettings
 * and so agree. An id named in a rule but without a row has no effect. The result is returned by
 * value, and callers may change it, as the hardware setup does with the counts that the device
 * reports.
 */
#include "ipu/command/hal/ipu_runtime_hwcfg.h"

#include <algorithm>
#include <initializer_list>

#include "base/logging.h"

namespace {

using proto::CompilerConfig;
using proto::HardwareConfig;
using proto::LineBufferPoolConfig;

// The main settings of one hardware id. 0 keeps the schema's default for the DMA channels, the
// translator configuration, the version and the ISA version.
struct MainSettings {
  // Rows fill these fields by position. Many neighbours share the type int32_t, so two swapped
  // values still compile; a new field belongs at the same place in each row.
  unsigned hardware_id;
  int32_t num_stencil_processors;
  int32_t num_line_buffer_pools;
  const char* noc_type;
  const char* dma_type;
  // Since 0 means the default here, a row cannot ask for zero channels.
  int32_t dma_channels;
  int32_t clock_period_ps;
  int32_t translator_config;
  int32_t version_major;
  int32_t version_minor;
  int32_t isa_version;
  bool has_mipi;
  bool has_jqs;
};

constexpr char kRing[] = "ring";
constexpr char kWideMesh[] = "wide_mesh";
constexpr char kSimpleAdapter[] = "simple_adapter";
constexpr char kComplex[] = "complex";

// Reading a row, id 19 has 4 stencil processors, 5 line buffer pools, a wide mesh, the default
// number of DMA channels, a clock period of 952 ps (about 1.05 GHz), no MIPI and a JQS. Ids 4, 10,
// 12 and 17 have no row and are refused by the hardware setup.
constexpr MainSettings kMainSettings[] = {
    {3, 2, 3, kRing, kSimpleAdapter, 2, 10000, CompilerConfig::OSKEL, 0, 0, 0, false, false},
    {5, 2, 3, kRing, kSimpleAdapter, 2, 10000, 0, 0, 0, 0, true, false},
    {6, 8, 9, kRing, kComplex, 0, 2346, CompilerConfig::OSKEL, 0, 0, 0, true, false},
    {7, 8, 9, kRing, kSimpleAdapter, 2, 10000, CompilerConfig::OSKEL, 0, 0, 0, false, false},
    {8, 8, 9, kWideMesh, kComplex, 0, 1666, CompilerConfig::TARVOS, HardwareConfig::TARVOS_MAJOR,
     0, HardwareConfig::TARVOS, true, false},
    {9, 12, 13, kWideMesh, kComplex, 0, 1666, CompilerConfig::OSKEL, HardwareConfig::TARVOS_MAJOR,
     0, HardwareConfig::TARVOS, true, false},
    {11, 14, 16, kWideMesh, kComplex, 32, 1470, CompilerConfig::TARVOS,
     HardwareConfig::VAPORA_MAJOR, 1, HardwareConfig::VAPORA, false, true},
    {13, 2, 3, kWideMesh, kComplex, 32, 1470, CompilerConfig::TARVOS, HardwareConfig::VAPORA_MAJOR,
     1, HardwareConfig::VAPORA, false, true},
    {14, 8, 9, kWideMesh, kComplex, 32, 1470, CompilerConfig::TARVOS, HardwareConfig::VAPORA_MAJOR,
     1, HardwareConfig::VAPORA, false, true},
    {15, 2, 3, kRing, kComplex, 0, 2346, CompilerConfig::OSKEL, 0, 0, 0, true, false},
    {16, 12, 14, kWideMesh, kComplex, 32, 1250, CompilerConfig::BELLCOURT,
     HardwareConfig::BELLCOURT_MAJOR, 0, HardwareConfig::BELLCOURT, false, true},
    {18, 8, 9, kWideMesh, kComplex, 24, 1667, CompilerConfig::BELLCOURT,
     HardwareConfig::ZEPHYRA_MAJOR, 0, HardwareConfig::BELLCOURT, false, true},
    {19, 4, 5, kWideMesh, kComplex, 0, 952, CompilerConfig::ORMSGATE,
     HardwareConfig::ORMSGATE_MAJOR, 0, HardwareConfig::BELLCOURT, false, true},
    {20, 2, 3, kWideMesh, kComplex, 24, 1667, CompilerConfig::BELLCOURT,
     HardwareConfig::ZEPHYRA_MAJOR, 0, HardwareConfig::BELLCOURT, false, true},
    {21, 2, 3, kWideMesh, kComplex, 32, 1250, CompilerConfig::BELLCOURT,
     HardwareConfig::BELLCOURT_MAJOR, 0, HardwareConfig::BELLCOURT, false, true},
    {22, 2, 3, kWideMesh, kComplex, 24, 952, CompilerConfig::BELLCOURT,
     HardwareConfig::ORMSGATE_MAJOR, 0, HardwareConfig::BELLCOURT, false, true},
    {23, 10, 11, kWideMesh, kComplex, 24, 1176, CompilerConfig::BELLCOURT,
     HardwareConfig::QUILLA_MAJOR, 0, HardwareConfig::BELLCOURT, false, true},
    {24, 2, 3, kWideMesh, kComplex, 24, 1176, CompilerConfig::BELLCOURT,
     HardwareConfig::QUILLA_MAJOR, 0, HardwareConfig::BELLCOURT, false, true},
};

// The first match wins, so a second row with the same id would be ignored. The pointer refers to
// the constant table and stays valid; null means an unknown id.
const MainSettings* FindMainSettings(unsigned hardware_id) {
  for (const MainSettings& settings : kMainSettings) {
    if (settings.hardware_id == hardware_id) return &settings;
  }
  return nullptr;
}

bool In(unsigned hardware_id, std::initializer_list<unsigned> ids) {
  return std::find(ids.begin(), ids.end(), hardware_id) != ids.end();
}

// The ids of the newer wide-mesh generations that share most of their further settings: 11, 13, 14,
// 16 and 18 to 24.
bool IsSpanningGeneration(unsigned id) {
  // These are the same ids whose rows set has_jqs, so a new id of this kind needs both places
  // changed.
  return In(id, {11, 13, 14, 16, 18, 19, 20, 21, 22, 23, 24});
}

// Ids 16 and 18 to 24.
bool IsBellcourtGeneration(unsigned id) { return In(id, {16, 18, 19, 20, 21, 22, 23, 24}); }

// Copies a row into config. A 0 in one of the optional columns skips that assignment and leaves
// the value already in config; each column is tested on its own, so id 8 sets its major version
// and keeps the default minor one.
void ApplyMainSettings(const MainSettings& settings, RuntimeHardwareConfig* config) {
  config->num_stencil_processors = settings.num_stencil_processors;
  config->num_line_buffer_pools = settings.num_line_buffer_pools;
  config->noc_config.type = settings.noc_type;
  config->dma_config.type = settings.dma_type;
  if (settings.dma_channels != 0) config->dma_config.num_channels = settings.dma_channels;
  config->clock_period_ps = settings.clock_period_ps;
  if (settings.translator_config != 0) {
    config->compiler_config.ulx_api_translator_config = settings.translator_config;
  }
  if (settings.version_major != 0) config->hardware_version_major = settings.version_major;
  if (settings.version_minor != 0) config->hardware_version_minor = settings.version_minor;
  if (settings.isa_version != 0) config->isa_version = settings.isa_version;
  config->has_mipi = settings.has_mipi;
  config->has_jqs = settings.has_jqs;
}

// Adds what the table has no column for. No field is assigned twice for the same id, so the order
// of the rules does not matter; keep the id sets for one field disjoint when adding an id. Fields
// that no rule touches keep their defaults.
void ApplyFurtherSettings(unsigned id, RuntimeHardwareConfig* config) {
  // These are references into config, so the assignments below change it directly.
  hwcfg::StencilProcessorConfig& stp = config->stencil_processor_config;
  hwcfg::SheetGeneratorConfig& sheet_generator = stp.sheet_generator_config;
  hwcfg::LineBufferPoolConfig& lbp = config->line_buffer_pool_config;
  hwcfg::DmaConfig& dma = config->dma_config;
  hwcfg::DramConfig& dram = config->dram_config;
  hwcfg::MipiConfig& mipi = config->mipi_config;

  // Ids 3, 5 and 7 match neither this rule nor the next and keep the default delay.
  if (In(id, {6, 8, 15}) || IsSpanningGeneration(id)) sheet_generator.sheet_request_delay = 29;
  if (id == 9) sheet_generator.sheet_request_delay = 5;
  if (IsSpanningGeneration(id)) {
    sheet_generator.lbp_spanning_supported = true;
    dma.lbp_spanning_supported = true;
    dma.aligned_offsets = false;
    // A starting value: the hardware setup replaces it with the count that the driver reports.
    config->interrupt_controller_config.num_interrupts = 60;
  }
  if (id == 8 || IsSpanningGeneration(id)) dma.mipi_input_noc_outstanding = 8;
  if (IsBellcourtGeneration(id)) {
    sheet_generator.flip_scale_supported = true;
    sheet_generator.padding_supported = true;
  }
  // The three features from here on overlap without nesting: id 18 has the first, id 23 the
  // second, id 22 the second and third, and id 19 has all three.
  if (In(id, {18, 19, 20})) sheet_generator.lbp_stride_supported = true;
  if (In(id, {19, 22, 23, 24})) sheet_generator.one_d_supported = true;
  if (In(id, {19, 22})) sheet_generator.scalar_egress_supported = true;
  if (In(id, {6, 15})) {
    stp.max_outstanding_reads = 1;
    stp.max_outstanding_writes = 1;
  }
  if (In(id, {8, 9}) || IsSpanningGeneration(id)) {
    stp.request_throttle_rate = 0.5f;
    stp.request_throttle_window = 2.0f;
  }

  // Ids 3, 6, 9 and 15 are in neither size rule and keep the default size.
  if (In(id, {5, 7})) lbp.size_kbytes = 512;
  if (id == 8 || IsSpanningGeneration(id)) lbp.size_kbytes = 256;
  // Ids 3, 5 and 7, the rows with a 10000 ps clock period. They get the smaller channel and row
  // limits below and are left out of the line buffer latency.
  const bool first_ring = In(id, {3, 5, 7});
  lbp.max_num_line_buffer_channels = first_ring ? 6 : 256;
  if (first_ring) lbp.max_num_line_buffer_fb_rows = 255;
  if (In(id, {6, 8, 15})) lbp.lbp_version = LineBufferPoolConfig::OSKEL;
  if (!first_ring) config->compiler_config.linebuffer_latency = 12;

  if (id == 8) dram.burst_length_in_bytes = 32;
  if (In(id, {18, 20})) dram.burst_length_in_bytes = 256;
  if (In(id, {6, 15})) dram.latency_in_cycles = 85;
  if (In(id, {8, 9})) dram.latency_in_cycles = 88;
  if (In(id, {16, 21})) dram.latency_in_cycles = 305;
  if (id == 22) dram.latency_in_cycles = 401;
  if (In(id, {23, 24})) dram.latency_in_cycles = 696;
  if (In(id, {6, 9, 15})) dram.requests_in_flight = 20;
  if (id == 8) dram.requests_in_flight = 40;
  if (In(id, {18, 20})) dram.requests_in_flight = 64;
  // Id 19 states its latency in picoseconds where others use cycles: 250000 ps is 250 ns, or about
  // 263 periods of its 952 ps clock.
  if (id == 19) dram.latency_in_ps = 250000;
  // Reads and writes get separate latencies here, 192 ns and 120 ns; ids 18 and 20 below use 500
  // ns for both.
  if (In(id, {11, 13, 14})) {
    dram.bandwidth_in_gbytes_per_s = 10.0f;
    dram.read_latency_in_ps = 192000;
    dram.write_latency_in_ps = 120000;
  }
  if (In(id, {18, 20})) {
    dram.bandwidth_in_gbytes_per_s = 1.76f;
    dram.read_latency_in_ps = 500000;
    dram.write_latency_in_ps = 500000;
  }
  if (id == 19) dram.bandwidth_in_gbytes_per_s = 21.44f;

  // The row of id 5 has two DMA channels, 0 and 1. The output starts at channel 1, which leaves
  // channel 0 to the single input stream.
  if (id == 5) {
    mipi.num_mipi_input_interfaces = 1;
    mipi.max_num_mipi_input_interfaces_active = 1;
    mipi.num_streams_per_mipi_input_interface = 1;
    mipi.num_mipi_output_interfaces = 1;
    mipi.max_num_mipi_output_interfaces_active = 1;
    mipi.mipi_output_first_dma_channel_id = 1;
  }
  // Four streams from channel 12 on take channels 12 to 15, so a device with this id must report
  // at least 16 channels. The other MIPI ids, 6, 9 and 15, have no rule here and keep the default
  // MIPI settings.
  if (id == 8) {
    mipi.num_streams_per_mipi_output_interface = 4;
    mipi.mipi_output_first_dma_channel_id = 12;
    mipi.mipi_output_interfaces_share_dma_channels = true;
  }

  if (IsBellcourtGeneration(id)) config->memory_base_addr = 0x80000000LL;

  hwcfg::JqsMemoryMap& jqs = config->jqs_memory_map;
  // The braces replace the whole map by position, so the order must follow the fields of
  // JqsMemoryMap. The last value is 4 GiB, one more than 32 bits can hold, hence ULL. The
  // remaining ids with a JQS, apart from 19 below, keep the default map.
  if (id == 18) {
    jqs = {0x6f000, 0x2d000, 0x2e000, 0x4e000, 0x4f000, 0x1000, 0x2000,
           0x3000,  0x4000,  0x1d000, 0x25000, 0xd000,  0x100000000ULL};
  }
  if (id == 19) {
    jqs = {0xd1000, 0x8f000, 0x90000, 0xb0000, 0xb1000, 0x1000, 0x2000,
           0x3000,  0x4000,  0x7f000, 0x87000, 0xd000,  0x100000000ULL};
  }

  // Decoder and encoder share most values but not all: mst_id_width is 5 against 7, and the
  // encoder alone sets Bayer cores and header coalescing entries. The decoder keeps the defaults
  // for those two.
  if (In(id, {19, 22})) {
    hwcfg::FbcModuleConfig& decoder = config->fbc_config.decoder_config;
    decoder.num_sbwc_cbcr_cores = 1;
    decoder.mst_id_width = 5;
    decoder.header_stream_id = 63;
    decoder.max_spblk_size_in_bytes = 768;
    decoder.linebuffer_size_in_spblks = 32;
    hwcfg::FbcModuleConfig& encoder = config->fbc_config.encoder_config;
    encoder.num_sbwc_cbcr_cores = 1;
    encoder.num_sbwc_bayer_cores = 1;
    encoder.mst_id_width = 7;
    encoder.header_stream_id = 63;
    encoder.max_spblk_size_in_bytes = 768;
    encoder.linebuffer_size_in_spblks = 32;
    encoder.num_header_coalescing_entries = 64;
  }
}

}  // namespace

// Lets a caller test an id that came from a device before GetRuntimeHardwareConfig, which does not
// return for an unknown one.
bool HasRuntimeHardwareConfig(unsigned hardware_id) {
  return FindMainSettings(hardware_id) != nullptr;
}

RuntimeHardwareConfig GetRuntimeHardwareConfig(unsigned hardware_id) {
  const MainSettings* settings = FindMainSettings(hardware_id);
  // The failed check ends the process, so settings is not null where it is dereferenced below.
  if (settings == nullptr) {
    CHECK(false) << "invalid hardware id";
  }
  RuntimeHardwareConfig config;
  config.hardware_id = static_cast<int32_t>(hardware_id);
  config.stencil_processor_config.type = "managed_adapter";
  config.line_buffer_pool_config.type = "streaming_fullwidth_adapter";
  // The same limit of 8 for every id; neither the table nor the further rules change it.
  config.line_buffer_pool_config.max_num_line_buffers = 8;
  config.dram_config.type = "host";
  // Takes the row, while the further rules take the id, because they depend on groups of ids and
  // not on the row's contents.
  ApplyMainSettings(*settings, &config);
  ApplyFurtherSettings(hardware_id, &config);
  return config;
}
