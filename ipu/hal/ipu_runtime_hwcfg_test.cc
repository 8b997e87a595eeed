/*
 * Checks the built-in configurations against tables of expected values, and the record they start
 * from against the protobuf schema. For the schema check a default record is copied into a message
 * field by field, and reflection then walks the message and compares each value with the schema
 * default. The table tests build the configuration of each listed id and compare it with its row,
 * with a separate table for the MIPI layout. The last test covers ids that must be refused.
 * Together they catch a changed default, a wrong layer of settings and a wrongly accepted id.
 */
#include "ipu/hal/ipu_runtime_hwcfg.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/hal/value_types_test_util.h"
#include "simulator/proto/hardware_config.pb.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The record as a message, every field set, so that its values can be compared with the schema's.
proto::HardwareConfig ToProto(const hwcfg::HardwareConfig& r) {
  // Each setter marks its field as present even when the value equals the default.
  // ExpectSchemaDefaults relies on this to tell a copied field from a forgotten one, so a field
  // added to the schema needs a line here as well.
  proto::HardwareConfig m;
  m.set_num_stencil_processors(r.num_stencil_processors);
  // The schema repeats this message while the record holds a single one, so exactly one element is
  // added. ExpectSchemaDefaults insists on that size of one.
  proto::StencilProcessorConfig* stp = m.add_stencil_processor_config();
  const hwcfg::StencilProcessorConfig& s = r.stencil_processor_config;
  stp->set_name(s.name);
  stp->set_type(s.type);
  // The mutable accessor creates the nested message and marks it as present in its parent, so the
  // parent's own presence check passes too.
  proto::SheetGeneratorConfig* sg = stp->mutable_sheet_generator_config();
  sg->set_transaction_register_base(s.sheet_generator_config.transaction_register_base);
  sg->set_sheet_request_delay(s.sheet_generator_config.sheet_request_delay);
  sg->set_num_sheet_generator_registers(s.sheet_generator_config.num_sheet_generator_registers);
  sg->set_lbp_spanning_supported(s.sheet_generator_config.lbp_spanning_supported);
  sg->set_flip_scale_supported(s.sheet_generator_config.flip_scale_supported);
  sg->set_padding_supported(s.sheet_generator_config.padding_supported);
  sg->set_check_unimplemented_fields(s.sheet_generator_config.check_unimplemented_fields);
  stp->set_alu_array_width(s.alu_array_width);
  stp->set_alu_array_height(s.alu_array_height);
  stp->set_halo_width(s.halo_width);
  stp->set_halo_height(s.halo_height);
  stp->set_max_shift_x(s.max_shift_x);
  stp->set_max_shift_y(s.max_shift_y);
  stp->set_group_width(s.group_width);
  stp->set_group_height(s.group_height);
  stp->set_num_temp_registers(s.num_temp_registers);
  stp->set_num_shift_registers(s.num_shift_registers);
  stp->set_private_memory_entries(s.private_memory_entries);
  stp->set_private_memory_halo_entries(s.private_memory_halo_entries);
  stp->set_scalar_memory_entries(s.scalar_memory_entries);
  stp->set_const_memory_entries(s.const_memory_entries);
  stp->set_instruction_memory_entries(s.instruction_memory_entries);
  stp->set_instruction_width_in_words(s.instruction_width_in_words);
  stp->set_num_interlock_registers(s.num_interlock_registers);
  stp->set_num_scalar_temp_registers(s.num_scalar_temp_registers);
  stp->set_vote_delay_cycles(s.vote_delay_cycles);
  stp->set_num_channels(s.num_channels);
  stp->set_max_outstanding_reads(s.max_outstanding_reads);
  stp->set_max_outstanding_writes(s.max_outstanding_writes);
  stp->set_request_throttle_rate(s.request_throttle_rate);
  stp->set_request_throttle_window(s.request_throttle_window);
  m.set_num_line_buffer_pools(r.num_line_buffer_pools);
  // Repeated in the schema like the processor configuration, and again filled with one element
  // that stands for all pools.
  proto::LineBufferPoolConfig* lbp = m.add_line_buffer_pool_config();
  const hwcfg::LineBufferPoolConfig& l = r.line_buffer_pool_config;
  lbp->set_name(l.name);
  lbp->set_type(l.type);
  lbp->set_size_kbytes(l.size_kbytes);
  lbp->set_max_num_line_buffers(l.max_num_line_buffers);
  lbp->set_max_num_line_buffer_consumers(l.max_num_line_buffer_consumers);
  lbp->set_max_num_line_buffer_channels(l.max_num_line_buffer_channels);
  lbp->set_max_num_line_buffer_fb_rows(l.max_num_line_buffer_fb_rows);
  // The cast gives the setter the enum type it takes. The number is passed on unchanged, so a
  // record default that differs from the schema's still shows up in the comparison.
  lbp->set_lbp_version(static_cast<proto::LineBufferPoolConfig::LbpVersion>(l.lbp_version));
  // Repeated calls of a mutable accessor return the same nested message, so name and type end up
  // together.
  m.mutable_noc_config()->set_name(r.noc_config.name);
  m.mutable_noc_config()->set_type(r.noc_config.type);
  proto::DmaConfig* dma = m.mutable_dma_config();
  const hwcfg::DmaConfig& d = r.dma_config;
  dma->set_name(d.name);
  dma->set_type(d.type);
  dma->set_num_channels(d.num_channels);
  dma->set_storage_enable(d.storage_enable);
  dma->set_supports_multiple_linebuffers(d.supports_multiple_linebuffers);
  dma->set_max_components_per_plane(d.max_components_per_plane);
  dma->set_max_noc_outstanding(d.max_noc_outstanding);
  dma->set_mipi_dma_retry_interval(d.mipi_dma_retry_interval);
  dma->set_default_retry_interval(d.default_retry_interval);
  dma->set_mipi_dma_sheet_height(d.mipi_dma_sheet_height);
  dma->set_max_mipi_input_stripe_height(d.max_mipi_input_stripe_height);
  dma->set_max_mipi_output_stripe_height(d.max_mipi_output_stripe_height);
  dma->set_max_dram_input_stripe_height(d.max_dram_input_stripe_height);
  dma->set_max_dram_output_stripe_height(d.max_dram_output_stripe_height);
  dma->set_mipi_input_noc_outstanding(d.mipi_input_noc_outstanding);
  dma->set_lbp_spanning_supported(d.lbp_spanning_supported);
  dma->set_aligned_offsets(d.aligned_offsets);
  dma->set_max_planes(d.max_planes);
  dma->set_enable_overfetch_read(d.enable_overfetch_read);
  dma->set_enable_partial_write(d.enable_partial_write);
  proto::InterruptControllerConfig* ic = m.mutable_interrupt_controller_config();
  ic->set_name(r.interrupt_controller_config.name);
  ic->set_type(r.interrupt_controller_config.type);
  ic->set_num_interrupts(r.interrupt_controller_config.num_interrupts);
  proto::DramConfig* dram = m.mutable_dram_config();
  dram->set_name(r.dram_config.name);
  dram->set_type(r.dram_config.type);
  dram->set_burst_length_in_bytes(r.dram_config.burst_length_in_bytes);
  dram->set_latency_in_cycles(r.dram_config.latency_in_cycles);
  dram->set_requests_in_flight(r.dram_config.requests_in_flight);
  dram->set_enable_shadow_memory(r.dram_config.enable_shadow_memory);
  m.mutable_mmu_config()->set_name(r.mmu_config.name);
  m.mutable_mmu_config()->set_type(r.mmu_config.type);
  m.mutable_system_interconnect_config()->set_name(r.system_interconnect_config.name);
  m.mutable_system_interconnect_config()->set_type(r.system_interconnect_config.type);
  m.mutable_compiler_config()->set_linebuffer_latency(r.compiler_config.linebuffer_latency);
  m.mutable_compiler_config()->set_ulx_api_translator_config(
      static_cast<proto::CompilerConfig::TranslatorConfig>(
          r.compiler_config.ulx_api_translator_config));
  m.set_clock_period_ps(r.clock_period_ps);
  // Separate from clock_period_ps above; the record default of -1 is copied as it is, without
  // being replaced by the other period.
  m.set_stp_clock_period_ps(r.stp_clock_period_ps);
  m.set_hardware_id(r.hardware_id);
  m.set_has_mipi(r.has_mipi);
  // Copied whatever has_mipi says, because the schema comparison wants every nested message
  // present.
  proto::MipiConfig* mipi = m.mutable_mipi_config();
  const hwcfg::MipiConfig& p = r.mipi_config;
  mipi->set_name(p.name);
  mipi->set_type(p.type);
  mipi->set_max_row_length_pixels(p.max_row_length_pixels);
  mipi->set_num_mipi_input_interfaces(p.num_mipi_input_interfaces);
  mipi->set_max_num_mipi_input_interfaces_active(p.max_num_mipi_input_interfaces_active);
  mipi->set_num_mipi_output_interfaces(p.num_mipi_output_interfaces);
  mipi->set_max_num_mipi_output_interfaces_active(p.max_num_mipi_output_interfaces_active);
  mipi->set_num_streams_per_mipi_input_interface(p.num_streams_per_mipi_input_interface);
  mipi->set_num_streams_per_mipi_output_interface(p.num_streams_per_mipi_output_interface);
  mipi->set_mipi_input_first_dma_channel_id(p.mipi_input_first_dma_channel_id);
  mipi->set_mipi_output_first_dma_channel_id(p.mipi_output_first_dma_channel_id);
  mipi->set_mipi_output_interfaces_share_dma_channels(p.mipi_output_interfaces_share_dma_channels);
  m.set_hardware_version_major(r.hardware_version_major);
  m.set_hardware_version_minor(r.hardware_version_minor);
  m.set_hardware_version_increment(r.hardware_version_increment);
  m.set_isa_version(static_cast<proto::HardwareConfig::IsaVersion>(r.isa_version));
  m.set_has_jqs(r.has_jqs);
  proto::CacheConfig* cache = m.mutable_cache_config();
  cache->set_name(r.cache_config.name);
  cache->set_type(r.cache_config.type);
  cache->set_num_ways(r.cache_config.num_ways);
  cache->set_cache_size_in_kilobytes(r.cache_config.cache_size_in_kilobytes);
  cache->set_cache_line_size_in_bytes(r.cache_config.cache_line_size_in_bytes);
  cache->set_cache_latency(r.cache_config.cache_latency);
  cache->set_max_cache_requests(r.cache_config.max_cache_requests);
  cache->set_max_simultaneous_cache_misses(r.cache_config.max_simultaneous_cache_misses);
  m.set_execution_platform(
      static_cast<proto::HardwareConfig::ExecutionPlatform>(r.execution_platform));
  // Both memory fields are copied without a cast, so the record's base has to fit the schema's
  // field type; the largest base used by the built-in configurations is 2^31.
  m.set_memory_base_addr(r.memory_base_addr);
  m.set_memory_space_size(r.memory_space_size);
  return m;
}

// Every field of `converted` is present and equals the schema default (the value an empty message
// reads).
void ExpectSchemaDefaults(const Message& converted, const std::string& path) {
  // Works on any message type through reflection and calls itself for nested messages. The path
  // grows on the way down, so a failure names the full field, for example
  // stencil_processor_config.sheet_generator_config.sheet_request_delay.
  const Reflection* reflection = converted.GetReflection();
  // The prototype is the factory's shared default instance of this message type; it must not be
  // modified or freed. Each recursive call fetches the one for its own nested type.
  const Message& empty = *converted.GetReflection()->GetMessageFactory()->GetPrototype(
      converted.GetDescriptor());
  for (int i = 0; i < converted.GetDescriptor()->field_count(); ++i) {
    const FieldDescriptor* field = converted.GetDescriptor()->field(i);
    const std::string name = path + field->name();
    // Repeated fields have to be handled before the presence check, since HasField may not be
    // called on them.
    if (field->is_repeated()) {
      // A fatal assertion is needed because element 0 is read next and would not exist in an empty
      // field. It leaves only the current call; an outer call goes on with its remaining fields.
      ASSERT_EQ(reflection->FieldSize(converted, field), 1) << name;
      // Assumes that repeated fields hold messages, as both that ToProto fills do. A repeated
      // scalar in the schema would be a reflection usage error here and would need its own branch.
      ExpectSchemaDefaults(reflection->GetRepeatedMessage(converted, field, 0), name + ".");
      continue;
    }
    // The value comparison below cannot notice a field that ToProto forgot, because an unset field
    // reads as the schema default and so compares equal. Only this check reports it. It is not
    // fatal, so one run lists all the missing fields.
    EXPECT_TRUE(reflection->HasField(converted, field)) << name << " is not in the record";
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // Compares the members of the nested message one by one, so the failure points to the
        // field that differs and not just to the message.
        ExpectSchemaDefaults(reflection->GetMessage(converted, field), name + ".");
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        EXPECT_EQ(reflection->GetInt32(converted, field), reflection->GetInt32(empty, field)) << name;
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        EXPECT_EQ(reflection->GetInt64(converted, field), reflection->GetInt64(empty, field)) << name;
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        // Exact comparison is right for floats here: both sides are stored defaults, with no
        // arithmetic in between that could round them differently.
        EXPECT_EQ(reflection->GetFloat(converted, field), reflection->GetFloat(empty, field)) << name;
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        EXPECT_EQ(reflection->GetBool(converted, field), reflection->GetBool(empty, field)) << name;
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        // Compares enum numbers, which also works for a value that has no name in the schema.
        EXPECT_EQ(reflection->GetEnumValue(converted, field), reflection->GetEnumValue(empty, field))
            << name;
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        EXPECT_EQ(reflection->GetString(converted, field), reflection->GetString(empty, field))
            << name;
        break;
      default:
        // Types without a case, such as unsigned integers and doubles, fail loudly, so a new kind
        // of field in the schema cannot slip through uncompared.
        ADD_FAILURE() << name << " has a type the record does not mirror";
    }
  }
}

// GetIpuRuntimeHwConfig starts from this same default record and writes only the values that
// differ. A default that drifts from the schema would therefore reach every configuration that
// leaves the field alone.
TEST(HardwareConfigRecordTest, DefaultsAreTheSchemaDefaults) {
  ExpectSchemaDefaults(ToProto(hwcfg::HardwareConfig()), "");
}

// The values that vary between the built-in configurations.
struct Row {
  // The id selects the configuration; the two counts are what SetCounts receives for it,
  // processors first.
  int id, stps, lbps;
  const char* noc;
  const char* dma_type;
  int dma_channels;
  // Two of the three spanning and alignment columns belong to the DMA. The spanning flag of the
  // sheet generator has its own column, so setting only one of the pair is noticed.
  bool aligned_offsets, dma_spanning;
  int mipi_noc_outstanding;
  int sheet_request_delay;
  // One column serves two fields: sg_flip_padding is compared with both flip_scale_supported and
  // padding_supported. A variant with only one of them would need a second column.
  bool sg_spanning, sg_flip_padding;
  // Rates and windows such as 0.5 and 2 are exact in binary, so these can be compared for plain
  // equality.
  float throttle_rate, throttle_window;
  int outstanding;  // reads and writes
  // lbp_version is written as a number: 0 is OSKEL, as for ids 6, 8 and 15, and 1 is the record
  // default.
  int size_kbytes, lb_channels, fb_rows, lbp_version;
  int interrupts;
  int dram_burst, dram_latency, dram_requests;
  // The translator is a number too: 3 is the default, left only for id 5, then 4 for OSKEL, 6 for
  // TARVOS and 7 for BELLCOURT.
  int lb_latency, translator;
  // The ISA column reads 0 for the default, 1 for TARVOS, 2 for VAPORA and 3 for BELLCOURT; these
  // numbers are unrelated to those of the translator.
  int clock, major, minor, isa;
  bool mipi, jqs;
  int64_t memory_base;
};

// This is 2^29, the record default. The configuration code writes no base for the families that
// expect it.
constexpr int64_t kLow = 536870912;
// This is 2^31, expected for ids 16 to 22. It exceeds the signed 32-bit range, which is why the
// column is int64_t.
constexpr int64_t kHigh = 2147483648;

// clang-format off
const Row kTable[] = {
  // id stp lbp noc          dma type          ch  align  span   mnoc dly sgspan sgflip thr   win  out  kb  lbch fb    ver irq burst lat  req lbl tr  clock maj min isa mipi   jqs    base
  {3,  2,  3, "ring",      "simple_adapter", 2,  true,  false, 2,   0,  false, false, 1.0f, 10,  2,   128, 6,   255,  1,  48, 64,   128, 128, 6, 4,  10000, 0, 0, 0, false, false, kLow},
  {5,  2,  3, "ring",      "simple_adapter", 2,  true,  false, 2,   0,  false, false, 1.0f, 10,  2,   512, 6,   255,  1,  48, 64,   128, 128, 6, 3,  10000, 0, 0, 0, true,  false, kLow},
  {7,  8,  9, "ring",      "simple_adapter", 2,  true,  false, 2,   0,  false, false, 1.0f, 10,  2,   512, 6,   255,  1,  48, 64,   128, 128, 6, 4,  10000, 0, 0, 0, false, false, kLow},
  {6,  8,  9, "ring",      "complex",        16, true,  false, 2,   29, false, false, 1.0f, 10,  1,   128, 256, 4095, 0,  48, 64,   85,  20,  12, 4, 2346,  0, 0, 0, true,  false, kLow},
  {15, 2,  3, "ring",      "complex",        16, true,  false, 2,   29, false, false, 1.0f, 10,  1,   128, 256, 4095, 0,  48, 64,   85,  20,  12, 4, 2346,  0, 0, 0, true,  false, kLow},
  {8,  8,  9, "wide_mesh", "complex",        16, true,  false, 8,   29, false, false, 0.5f, 2,   2,   256, 256, 4095, 0,  48, 32,   88,  40,  12, 6, 1666,  1, 0, 1, true,  false, kLow},
  {9,  12, 13, "wide_mesh", "complex",       16, true,  false, 2,   5,  false, false, 0.5f, 2,   2,   128, 256, 4095, 1,  48, 64,   88,  20,  12, 4, 1666,  1, 0, 1, true,  false, kLow},
  {10, 8,  9, "wide_mesh", "complex",        16, true,  false, 8,   29, false, false, 0.5f, 2,   2,   256, 256, 4095, 1,  48, 4096, 88,  40,  12, 6, 1666,  1, 0, 1, true,  false, kLow},
  {11, 14, 16, "wide_mesh", "complex",       32, false, true,  8,   29, true,  false, 0.5f, 2,   2,   256, 256, 4095, 1,  60, 64,   119, 26,  12, 6, 1388,  2, 1, 2, false, true,  kLow},
  {12, 14, 16, "wide_mesh", "complex",       16, false, false, 2,   29, false, false, 0.5f, 2,   2,   256, 256, 4095, 1,  56, 64,   119, 26,  12, 6, 1388,  2, 1, 2, true,  true,  kLow},
  {13, 2,  3, "wide_mesh", "complex",        32, false, true,  8,   29, true,  false, 0.5f, 2,   2,   256, 256, 4095, 1,  60, 64,   119, 26,  12, 6, 1388,  2, 1, 2, false, true,  kLow},
  {14, 8,  9, "wide_mesh", "complex",        32, false, true,  8,   29, true,  false, 0.5f, 2,   2,   256, 256, 4095, 1,  60, 64,   119, 26,  12, 6, 1388,  2, 1, 2, false, true,  kLow},
  {16, 12, 14, "wide_mesh", "complex",       32, false, true,  8,   29, true,  true,  0.5f, 2,   2,   256, 256, 4095, 1,  60, 64,   273, 128, 12, 7, 1250,  3, 0, 3, false, true,  kHigh},
  {17, 12, 14, "wide_mesh", "complex",       32, false, true,  8,   29, true,  true,  0.5f, 2,   2,   256, 256, 4095, 1,  60, 64,   273, 128, 12, 7, 1250,  3, 0, 3, false, true,  kHigh},
  {18, 8,  9, "wide_mesh", "complex",        24, false, true,  8,   29, true,  true,  0.5f, 2,   2,   256, 256, 4095, 1,  60, 64,   273, 128, 12, 7, 1250,  4, 0, 3, false, true,  kHigh},
  {19, 12, 14, "wide_mesh", "complex",       32, false, true,  8,   29, true,  true,  0.5f, 2,   2,   256, 256, 4095, 1,  60, 64,   273, 128, 12, 7, 1250,  5, 0, 3, false, true,  kHigh},
  {20, 2,  3, "wide_mesh", "complex",        32, false, true,  8,   29, true,  true,  0.5f, 2,   2,   256, 256, 4095, 1,  60, 64,   273, 128, 12, 7, 1250,  4, 0, 3, false, true,  kHigh},
  {21, 2,  3, "wide_mesh", "complex",        32, false, true,  8,   29, true,  true,  0.5f, 2,   2,   256, 256, 4095, 1,  60, 64,   273, 128, 12, 7, 1250,  3, 0, 3, false, true,  kHigh},
  {22, 2,  3, "wide_mesh", "complex",        32, false, true,  8,   29, true,  true,  0.5f, 2,   2,   256, 256, 4095, 1,  60, 64,   273, 128, 12, 7, 1250,  5, 0, 3, false, true,  kHigh},
};
// clang-format on

TEST(IpuRuntimeHwConfigTest, EveryHardwareIdHasItsConfiguration) {
  const hwcfg::HardwareConfig defaults;
  // The table has one row for each of the 19 known ids, grouped by family and not sorted by
  // number. An id added to the code without a row is not noticed here, so the row has to be added
  // by hand.
  for (const Row& row : kTable) {
    // Adds the id to every failure message of this pass; without it a failed comparison would not
    // say which row it came from.
    SCOPED_TRACE("hardware id " + std::to_string(row.id));
    // Fatal on purpose: for an unknown id the next call would stop the whole test program. A
    // failure ends the test, so the rows after it go unchecked.
    ASSERT_TRUE(HasIpuRuntimeHwConfig(row.id));
    const hwcfg::HardwareConfig c = GetIpuRuntimeHwConfig(row.id);
    const hwcfg::StencilProcessorConfig& stp = c.stencil_processor_config;
    const hwcfg::SheetGeneratorConfig& sg = stp.sheet_generator_config;
    const hwcfg::LineBufferPoolConfig& lbp = c.line_buffer_pool_config;
    // The id comes from the common step and not from a family or variant case, so ids with
    // otherwise equal settings, such as 16 and 17, still differ here.
    EXPECT_EQ(c.hardware_id, row.id);
    EXPECT_EQ(c.num_stencil_processors, row.stps);
    EXPECT_EQ(c.num_line_buffer_pools, row.lbps);
    EXPECT_EQ(c.noc_config.type, row.noc);
    EXPECT_EQ(c.dma_config.type, row.dma_type);
    EXPECT_EQ(c.dma_config.num_channels, row.dma_channels);
    EXPECT_EQ(c.dma_config.aligned_offsets, row.aligned_offsets);
    EXPECT_EQ(c.dma_config.lbp_spanning_supported, row.dma_spanning);
    EXPECT_EQ(c.dma_config.mipi_input_noc_outstanding, row.mipi_noc_outstanding);
    // Three sources meet in this value: the family for most ids, the variant for 8, 9 and 10, and
    // the record default of 0 for 3, 5 and 7.
    EXPECT_EQ(sg.sheet_request_delay, row.sheet_request_delay);
    EXPECT_EQ(sg.lbp_spanning_supported, row.sg_spanning);
    EXPECT_EQ(sg.flip_scale_supported, row.sg_flip_padding);
    EXPECT_EQ(sg.padding_supported, row.sg_flip_padding);
    EXPECT_EQ(stp.request_throttle_rate, row.throttle_rate);
    EXPECT_EQ(stp.request_throttle_window, row.throttle_window);
    // Reads and writes share one column since each row expects the same limit for both: 1 for ids
    // 6 and 15, 2 elsewhere.
    EXPECT_EQ(stp.max_outstanding_reads, row.outstanding);
    EXPECT_EQ(stp.max_outstanding_writes, row.outstanding);
    EXPECT_EQ(lbp.size_kbytes, row.size_kbytes);
    EXPECT_EQ(lbp.max_num_line_buffer_channels, row.lb_channels);
    EXPECT_EQ(lbp.max_num_line_buffer_fb_rows, row.fb_rows);
    EXPECT_EQ(lbp.lbp_version, row.lbp_version);
    // Three values occur: the default 48, 56 for id 12 alone, and 60 for the remaining ids from 11
    // on except 15.
    EXPECT_EQ(c.interrupt_controller_config.num_interrupts, row.interrupts);
    EXPECT_EQ(c.dram_config.burst_length_in_bytes, row.dram_burst);
    EXPECT_EQ(c.dram_config.latency_in_cycles, row.dram_latency);
    EXPECT_EQ(c.dram_config.requests_in_flight, row.dram_requests);
    EXPECT_EQ(c.compiler_config.linebuffer_latency, row.lb_latency);
    EXPECT_EQ(c.compiler_config.ulx_api_translator_config, row.translator);
    EXPECT_EQ(c.clock_period_ps, row.clock);
    EXPECT_EQ(c.hardware_version_major, row.major);
    EXPECT_EQ(c.hardware_version_minor, row.minor);
    // Written as a constant and not as a column because no family or variant sets it.
    EXPECT_EQ(c.hardware_version_increment, 0);
    EXPECT_EQ(c.isa_version, row.isa);
    EXPECT_EQ(c.has_mipi, row.mipi);
    EXPECT_EQ(c.has_jqs, row.jqs);
    EXPECT_EQ(c.memory_base_addr, row.memory_base);

    // Common to every configuration.
    EXPECT_EQ(stp.type, "managed_adapter");
    EXPECT_EQ(lbp.type, "streaming_fullwidth_adapter");
    EXPECT_EQ(lbp.max_num_line_buffers, 8);
    EXPECT_EQ(c.dram_config.type, "host");
    // Everything else keeps the defaults.
    EXPECT_EQ(stp.name, "STP");
    // These samples are literals and are not read from the schema. Changing a default in both the
    // record and the schema passes the schema test but fails here, which makes such a change
    // deliberate.
    EXPECT_EQ(stp.alu_array_width, 16);
    EXPECT_EQ(stp.scalar_memory_entries, 1024);
    EXPECT_EQ(sg.transaction_register_base, 2048);
    EXPECT_EQ(lbp.max_num_line_buffer_consumers, 8);
    EXPECT_EQ(c.noc_config.name, "NOC");
    EXPECT_EQ(c.dma_config.max_noc_outstanding, 8);
    EXPECT_EQ(c.mmu_config.type, "complex");
    EXPECT_EQ(c.system_interconnect_config.type, "simple");
    EXPECT_EQ(c.interrupt_controller_config.type, "simple");
    EXPECT_EQ(c.cache_config.type, "bypass");
    // No configuration sets a separate processor clock, so the default of -1 has to survive even
    // where clock_period_ps is set.
    EXPECT_EQ(c.stp_clock_period_ps, -1);
    EXPECT_EQ(c.execution_platform, proto::HardwareConfig::UNKNOWN);
    EXPECT_EQ(c.memory_space_size, 512);
  }
}

// Covers the seven ids whose row in the main table has has_mipi set. The others also carry a MIPI
// record, but its contents are not checked.
TEST(IpuRuntimeHwConfigTest, MipiInterfacesOfTheVariantsWithMipi) {
  struct MipiRow {
    int id;
    int inputs, inputs_active, input_streams;
    int outputs, outputs_active, output_streams;
    int first_output_channel;
    bool shared;
  };
  // The output channels end exactly at the DMA channel count. Id 6 starts at 14 and needs 2
  // interfaces of 1 stream, giving 16. Id 8 starts at 12 and its two interfaces share 4 channels,
  // again 16. Id 5 starts at 1 and needs one, giving its 2 channels.
  const MipiRow rows[] = {
      {5, 1, 1, 1, 1, 1, 1, 1, false},  {6, 3, 2, 4, 2, 2, 1, 14, false},
      {15, 3, 2, 4, 2, 2, 1, 14, false}, {8, 3, 2, 4, 2, 2, 4, 12, true},
      {9, 3, 2, 4, 2, 2, 1, 14, false},  {10, 3, 2, 4, 2, 2, 4, 12, true},
      {12, 3, 2, 4, 2, 2, 4, 12, true},
  };
  for (const MipiRow& row : rows) {
    SCOPED_TRACE("hardware id " + std::to_string(row.id));
    // Keeps its own MIPI record, so the rest of the returned configuration can go away at the end
    // of this statement.
    const hwcfg::MipiConfig m = GetIpuRuntimeHwConfig(row.id).mipi_config;
    EXPECT_EQ(m.num_mipi_input_interfaces, row.inputs);
    EXPECT_EQ(m.max_num_mipi_input_interfaces_active, row.inputs_active);
    EXPECT_EQ(m.num_streams_per_mipi_input_interface, row.input_streams);
    EXPECT_EQ(m.num_mipi_output_interfaces, row.outputs);
    EXPECT_EQ(m.max_num_mipi_output_interfaces_active, row.outputs_active);
    EXPECT_EQ(m.num_streams_per_mipi_output_interface, row.output_streams);
    EXPECT_EQ(m.mipi_output_first_dma_channel_id, row.first_output_channel);
    EXPECT_EQ(m.mipi_output_interfaces_share_dma_channels, row.shared);
    // Input channels start at 0 for every variant. With 3 interfaces of 4 streams they would take
    // 0 to 11, which is below the first output channel of 12 or 14.
    EXPECT_EQ(m.mipi_input_first_dma_channel_id, 0);
    EXPECT_EQ(m.max_row_length_pixels, 16384);
  }
}

// The DeathTest suffix follows the GoogleTest convention that makes such suites run before the
// others.
TEST(IpuRuntimeHwConfigDeathTest, IdsWithoutConfigurationStop) {
  // The ids sit around the edges of the known set: 2 lies just below it, 4 is the gap between 3
  // and 5, and 23 lies just above 22. Negative, zero and far larger ids are covered as well.
  for (int id : {-1, 0, 2, 4, 23, 100}) {
    SCOPED_TRACE(id);
    // Checked together with the fatal stop, so the two functions must agree that an id is unknown.
    EXPECT_FALSE(HasIpuRuntimeHwConfig(id));
    // Expects the source file name and the message, so moving the check to another file or
    // rewording it requires a change here.
    EXPECT_FATAL(GetIpuRuntimeHwConfig(id), "ipu_runtime_hwcfg.cc",
                 "Check failed: false invalid hardware id");
  }
}

}  // namespace
