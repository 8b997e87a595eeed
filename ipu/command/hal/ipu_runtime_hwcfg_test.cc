/*
 * Checks the built-in hardware configurations by turning the runtime records into protobuf
 * messages and inspecting them through reflection, so a new schema field is visited without being
 * named here. A default-constructed record is first held against the schema's own defaults. The
 * configuration of a listed id is then converted, reduced by StripDefaults to the fields that
 * differ from the schema, and compared with the text in kGolden. That comparison covers both
 * directions: a listed setting that is absent and a changed setting that is not listed both fail.
 * Ids outside the table must be denied by the query and must end the process when their
 * configuration is requested.
 */
#include "ipu/command/hal/ipu_runtime_hwcfg.h"

#include <string>

#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "ipu/command/hal/hardware_config_test_util.h"
#include "ipu/command/base/testing/log_lines.h"

namespace {

using cmdrunner_hal_testing::ToProto;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Every field of `converted` is present and equals the schema default (the value an empty message
// reads). The bus-interface block has no member in the record.
void ExpectSchemaDefaults(const Message& converted, const std::string& path) {
  // Reflection belongs to the message's concrete type, so on recursion both it and the defaults
  // below are looked up again for the sub-message's own type.
  const Reflection* reflection = converted.GetReflection();
  // The prototype is the type's shared default instance, owned by the message factory, so holding
  // a reference is enough and nothing is freed here. Reading an unset field from it yields the
  // default declared in the schema, which spares this test a second list of default values.
  const Message& empty =
      *reflection->GetMessageFactory()->GetPrototype(converted.GetDescriptor());
  // The loop walks the descriptor, not the fields that happen to be set. Listing the set fields
  // would pass silently over one that the conversion forgot.
  for (int i = 0; i < converted.GetDescriptor()->field_count(); ++i) {
    const FieldDescriptor* field = converted.GetDescriptor()->field(i);
    const std::string name = path + field->name();
    // The comparison uses the whole dotted path, so it exempts the field at the top level alone. A
    // field of the same name inside a sub-message would be reached as "parent.bif_config" and
    // still be checked.
    if (name == "bif_config") continue;
    // Repeated fields have to branch off before HasField below, because protobuf reflection treats
    // asking for the presence of a repeated field as a usage error and aborts.
    if (field->is_repeated()) {
      // A default record is expected to convert to exactly one element per repeated field, and the
      // next line reads element 0, so an empty list must stop here. ASSERT leaves just this level
      // of the recursion: the caller goes on with its next field, which is also why the function
      // returns void.
      ASSERT_EQ(reflection->FieldSize(converted, field), 1) << name;
      // Repeated fields are taken to hold messages. A repeated scalar added to the schema would
      // make this getter abort, and would need its own handling here and in StripDefaults.
      ExpectSchemaDefaults(reflection->GetRepeatedMessage(converted, field, 0), name + ".");
      continue;
    }
    // This check catches a member that the conversion omits. The getters below return the schema
    // default for an unset field, so without it the equality tests would pass for a value that was
    // never copied. It is an EXPECT, so the remaining fields are still examined in the same run.
    EXPECT_TRUE(reflection->HasField(converted, field)) << name << " is not in the record";
    // Reflection getters are typed, and calling one that does not match the field's C++ type
    // aborts, so the value can be read only after this switch.
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // If the sub-message is unset, GetMessage returns its default instance, and the recursion
        // then reports the nested fields as missing too. One forgotten block can therefore produce
        // a run of failures that share a path prefix such as "dma_config.".
        ExpectSchemaDefaults(reflection->GetMessage(converted, field), name + ".");
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        EXPECT_EQ(reflection->GetInt32(converted, field), reflection->GetInt32(empty, field)) << name;
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        EXPECT_EQ(reflection->GetInt64(converted, field), reflection->GetInt64(empty, field)) << name;
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        EXPECT_EQ(reflection->GetUInt64(converted, field), reflection->GetUInt64(empty, field))
            << name;
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        // The comparison is exact on purpose: both sides should hold the same literal as a float,
        // with no arithmetic in between that would call for a tolerance.
        EXPECT_EQ(reflection->GetFloat(converted, field), reflection->GetFloat(empty, field)) << name;
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        EXPECT_EQ(reflection->GetBool(converted, field), reflection->GetBool(empty, field)) << name;
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        // Enums are compared by number, which needs no value descriptor. The number printed on
        // failure has to be looked up in the schema.
        EXPECT_EQ(reflection->GetEnumValue(converted, field), reflection->GetEnumValue(empty, field))
            << name;
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        EXPECT_EQ(reflection->GetString(converted, field), reflection->GetString(empty, field))
            << name;
        break;
      default:
        // Types without a case, such as uint32 and double, end up here. Failing makes a schema
        // change visible: a field of a new type needs a case in this switch and a matching one in
        // StripDefaults, or its value would go unchecked here.
        ADD_FAILURE() << name << " has a type the record does not mirror";
    }
  }
}

// Clears every field of `message` that holds its default value, and every sub-message left empty:
// what remains is what a configuration changes.
void StripDefaults(Message* message) {
  const Reflection* reflection = message->GetReflection();
  // These are the same defaults ExpectSchemaDefaults compares with, so both tests agree on what
  // counts as unchanged.
  const Message& empty = *reflection->GetMessageFactory()->GetPrototype(message->GetDescriptor());
  // Iterating over descriptor indexes stays valid while fields are cleared, because the descriptor
  // describes the type and does not change with the message's contents.
  for (int i = 0; i < message->GetDescriptor()->field_count(); ++i) {
    const FieldDescriptor* field = message->GetDescriptor()->field(i);
    // As above, repeated fields must be handled before HasField is called.
    if (field->is_repeated()) {
      for (int k = 0; k < reflection->FieldSize(*message, field); ++k) {
        // The element is reduced in place but stays in the list even when nothing is left in it.
        // The number of elements therefore remains part of the comparison, and an element made up
        // of defaults would have to appear in the expected text as an empty block.
        StripDefaults(reflection->MutableRepeatedMessage(message, field, k));
      }
      continue;
    }
    // Unset fields are skipped for two reasons. There is nothing to clear, and MutableMessage
    // below would create an absent sub-message just by asking for it.
    if (!reflection->HasField(*message, field)) continue;
    // False is the cautious start: a field is removed only after a case has shown that it equals
    // its default.
    bool is_default = false;
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        Message* sub = reflection->MutableMessage(message, field);
        // The sub-message is reduced before it is judged, so emptiness travels upwards. For id 3,
        // the values in the decoder and encoder blocks of fbc_config go first, then the two
        // blocks, and at last fbc_config itself, which is why that row does not mention it.
        StripDefaults(sub);
        // A serialized size of zero means that no field is set any more. A field set to its
        // default value would still take up bytes if it has explicit presence, so this test works
        // only after the recursion has cleared such fields. A repeated element left empty also
        // takes bytes and keeps its parent alive.
        is_default = sub->ByteSizeLong() == 0;
        break;
      }
      case FieldDescriptor::CPPTYPE_INT32:
        is_default = reflection->GetInt32(*message, field) == reflection->GetInt32(empty, field);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        is_default = reflection->GetInt64(*message, field) == reflection->GetInt64(empty, field);
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        // The signed and unsigned 64-bit cases stay apart because reflection has a separate getter
        // for each. The table needs the width: memory_base_addr 2147483648 is 2^31, one more than
        // a signed 32-bit field can hold, and unmapped_base 0x100000000 is 2^32.
        is_default = reflection->GetUInt64(*message, field) == reflection->GetUInt64(empty, field);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        // Exact equality again. A rate of 0.5 is kept because it differs from the schema default,
        // and a value that was merely close to the default would be kept as well and show up as a
        // difference.
        is_default = reflection->GetFloat(*message, field) == reflection->GetFloat(empty, field);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        is_default = reflection->GetBool(*message, field) == reflection->GetBool(empty, field);
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        is_default =
            reflection->GetEnumValue(*message, field) == reflection->GetEnumValue(empty, field);
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        is_default = reflection->GetString(*message, field) == reflection->GetString(empty, field);
        break;
      default:
        // A field of an unhandled type is left in place, whatever its value. It then appears in
        // the comparison as an unexpected field rather than vanishing, so the omission is noticed.
        break;
    }
    // Clearing removes the presence as well as the value. That matters because the comparison
    // tells a field that is unset from one that is set to its default.
    if (is_default) reflection->ClearField(message, field);
  }
}

// This test covers what the table test cannot see. StripDefaults ignores unset fields, so a member
// missing from the conversion would go unnoticed there as long as no row changes it, while here
// its absence is a failure.
TEST(RuntimeHardwareConfigTest, DefaultsAreTheSchemaDefaults) {
  // The empty path makes top-level names print bare, as in "num_channels", and nested ones with
  // their parents, as in "dma_config.num_channels".
  ExpectSchemaDefaults(ToProto(RuntimeHardwareConfig()), "");
}

// What each built-in configuration changes against the schema's defaults, as text.
struct Golden {
  // The key passed to the lookup. The text repeats it as hardware_id, so a configuration filed
  // under the wrong id fails even if its other settings match.
  unsigned id;
  // Protobuf text format in a string literal, so the pointer stays valid for the whole run.
  // Neighbouring rows are easy to mix up: 13 and 14 differ from 11 only in their id and in the
  // numbers of processors and pools, as 15 does from 6, 21 from 16 and 24 from 23. The pool count
  // cannot be derived from the processor count: it is usually one higher, but id 11 has 14
  // processors and 16 pools, and id 16 has 12 and 14.
  const char* text;
};

// clang-format off
const Golden kGolden[] = {
  {3, R"pb(
    num_stencil_processors: 2
    stencil_processor_config { type: "managed_adapter" }
    num_line_buffer_pools: 3
    line_buffer_pool_config { type: "streaming_fullwidth_adapter" max_num_line_buffers: 8
                              max_num_line_buffer_channels: 6 max_num_line_buffer_fb_rows: 255 }
    noc_config { type: "ring" }
    dma_config { type: "simple_adapter" num_channels: 2 }
    dram_config { type: "host" }
    compiler_config { ulx_api_translator_config: OSKEL }
    clock_period_ps: 10000
    hardware_id: 3)pb"},
  {5, R"pb(
    num_stencil_processors: 2
    stencil_processor_config { type: "managed_adapter" }
    num_line_buffer_pools: 3
    line_buffer_pool_config { type: "streaming_fullwidth_adapter" size_kbytes: 512
                              max_num_line_buffers: 8 max_num_line_buffer_channels: 6
                              max_num_line_buffer_fb_rows: 255 }
    noc_config { type: "ring" }
    dma_config { type: "simple_adapter" num_channels: 2 }
    dram_config { type: "host" }
    clock_period_ps: 10000
    hardware_id: 5
    has_mipi: true
    mipi_config { num_mipi_input_interfaces: 1 max_num_mipi_input_interfaces_active: 1
                  num_mipi_output_interfaces: 1 max_num_mipi_output_interfaces_active: 1
                  num_streams_per_mipi_input_interface: 1 mipi_output_first_dma_channel_id: 1 })pb"},
  {6, R"pb(
    num_stencil_processors: 8
    stencil_processor_config { type: "managed_adapter"
                               sheet_generator_config { sheet_request_delay: 29 }
                               max_outstanding_reads: 1 max_outstanding_writes: 1 }
    num_line_buffer_pools: 9
    line_buffer_pool_config { type: "streaming_fullwidth_adapter" max_num_line_buffers: 8
                              max_num_line_buffer_channels: 256 lbp_version: OSKEL }
    noc_config { type: "ring" }
    dma_config { type: "complex" }
    dram_config { type: "host" latency_in_cycles: 85 requests_in_flight: 20 }
    compiler_config { linebuffer_latency: 12 ulx_api_translator_config: OSKEL }
    clock_period_ps: 2346
    hardware_id: 6
    has_mipi: true)pb"},
  {7, R"pb(
    num_stencil_processors: 8
    stencil_processor_config { type: "managed_adapter" }
    num_line_buffer_pools: 9
    line_buffer_pool_config { type: "streaming_fullwidth_adapter" size_kbytes: 512
                              max_num_line_buffers: 8 max_num_line_buffer_channels: 6
                              max_num_line_buffer_fb_rows: 255 }
    noc_config { type: "ring" }
    dma_config { type: "simple_adapter" num_channels: 2 }
    dram_config { type: "host" }
    compiler_config { ulx_api_translator_config: OSKEL }
    clock_period_ps: 10000
    hardware_id: 7)pb"},
  {8, R"pb(
    num_stencil_processors: 8
    stencil_processor_config { type: "managed_adapter"
                               sheet_generator_config { sheet_request_delay: 29 }
                               request_throttle_rate: 0.5 request_throttle_window: 2 }
    num_line_buffer_pools: 9
    line_buffer_pool_config { type: "streaming_fullwidth_adapter" size_kbytes: 256
                              max_num_line_buffers: 8 max_num_line_buffer_channels: 256
                              lbp_version: OSKEL }
    noc_config { type: "wide_mesh" }
    dma_config { type: "complex" mipi_input_noc_outstanding: 8 }
    dram_config { type: "host" burst_length_in_bytes: 32 latency_in_cycles: 88
                  requests_in_flight: 40 }
    compiler_config { linebuffer_latency: 12 ulx_api_translator_config: TARVOS }
    clock_period_ps: 1666
    hardware_id: 8
    has_mipi: true
    mipi_config { num_streams_per_mipi_output_interface: 4 mipi_output_first_dma_channel_id: 12
                  mipi_output_interfaces_share_dma_channels: true }
    hardware_version_major: TARVOS_MAJOR
    isa_version: TARVOS)pb"},
  {9, R"pb(
    num_stencil_processors: 12
    stencil_processor_config { type: "managed_adapter"
                               sheet_generator_config { sheet_request_delay: 5 }
                               request_throttle_rate: 0.5 request_throttle_window: 2 }
    num_line_buffer_pools: 13
    line_buffer_pool_config { type: "streaming_fullwidth_adapter" max_num_line_buffers: 8
                              max_num_line_buffer_channels: 256 }
    noc_config { type: "wide_mesh" }
    dma_config { type: "complex" }
    dram_config { type: "host" latency_in_cycles: 88 requests_in_flight: 20 }
    compiler_config { linebuffer_latency: 12 ulx_api_translator_config: OSKEL }
    clock_period_ps: 1666
    hardware_id: 9
    has_mipi: true
    hardware_version_major: TARVOS_MAJOR
    isa_version: TARVOS)pb"},
  {11, R"pb(
    num_stencil_processors: 14
    stencil_processor_config { type: "managed_adapter"
                               sheet_generator_config { sheet_request_delay: 29
                                                        lbp_spanning_supported: true }
                               request_throttle_rate: 0.5 request_throttle_window: 2 }
    num_line_buffer_pools: 16
    line_buffer_pool_config { type: "streaming_fullwidth_adapter" size_kbytes: 256
                              max_num_line_buffers: 8 max_num_line_buffer_channels: 256 }
    noc_config { type: "wide_mesh" }
    dma_config { type: "complex" num_channels: 32 mipi_input_noc_outstanding: 8
                 lbp_spanning_supported: true aligned_offsets: false }
    interrupt_controller_config { num_interrupts: 60 }
    dram_config { type: "host" bandwidth_in_gbytes_per_s: 10 read_latency_in_ps: 192000
                  write_latency_in_ps: 120000 }
    compiler_config { linebuffer_latency: 12 ulx_api_translator_config: TARVOS }
    clock_period_ps: 1470
    hardware_id: 11
    hardware_version_major: VAPORA_MAJOR
    hardware_version_minor: 1
    isa_version: VAPORA
    has_jqs: true)pb"},
  {13, R"pb(
    num_stencil_processors: 2
    stencil_processor_config { type: "managed_adapter"
                               sheet_generator_config { sheet_request_delay: 29
                                                        lbp_spanning_supported: true }
                               request_throttle_rate: 0.5 request_throttle_window: 2 }
    num_line_buffer_pools: 3
    line_buffer_pool_config { type: "streaming_fullwidth_adapter" size_kbytes: 256
                              max_num_line_buffers: 8 max_num_line_buffer_channels: 256 }
    noc_config { type: "wide_mesh" }
    dma_config { type: "complex" num_channels: 32 mipi_input_noc_outstanding: 8
                 lbp_spanning_supported: true aligned_offsets: false }
    interrupt_controller_config { num_interrupts: 60 }
    dram_config { type: "host" bandwidth_in_gbytes_per_s: 10 read_latency_in_ps: 192000
                  write_latency_in_ps: 120000 }
    compiler_config { linebuffer_latency: 12 ulx_api_translator_config: TARVOS }
    clock_period_ps: 1470
    hardware_id: 13
    hardware_version_major: VAPORA_MAJOR
    hardware_version_minor: 1
    isa_version: VAPORA
    has_jqs: true)pb"},
  {14, R"pb(
    num_stencil_processors: 8
    stencil_processor_config { type: "managed_adapter"
                               sheet_generator_config { sheet_request_delay: 29
                                                        lbp_spanning_supported: true }
                               request_throttle_rate: 0.5 request_throttle_window: 2 }
    num_line_buffer_pools: 9
    line_buffer_pool_config { type: "streaming_fullwidth_adapter" size_kbytes: 256
                              max_num_line_buffers: 8 max_num_line_buffer_channels: 256 }
    noc_config { type: "wide_mesh" }
    dma_config { type: "complex" num_channels: 32 mipi_input_noc_outstanding: 8
                 lbp_spanning_supported: true aligned_offsets: false }
    interrupt_controller_config { num_interrupts: 60 }
    dram_config { type: "host" bandwidth_in_gbytes_per_s: 10 read_latency_in_ps: 192000
                  write_latency_in_ps: 120000 }
    compiler_config { linebuffer_latency: 12 ulx_api_translator_config: TARVOS }
    clock_period_ps: 1470
    hardware_id: 14
    hardware_version_major: VAPORA_MAJOR
    hardware_version_minor: 1
    isa_version: VAPORA
    has_jqs: true)pb"},
  {15, R"pb(
    num_stencil_processors: 2
    stencil_processor_config { type: "managed_adapter"
                               sheet_generator_config { sheet_request_delay: 29 }
                               max_outstanding_reads: 1 max_outstanding_writes: 1 }
    num_line_buffer_pools: 3
    line_buffer_pool_config { type: "streaming_fullwidth_adapter" max_num_line_buffers: 8
                              max_num_line_buffer_channels: 256 lbp_version: OSKEL }
    noc_config { type: "ring" }
    dma_config { type: "complex" }
    dram_config { type: "host" latency_in_cycles: 85 requests_in_flight: 20 }
    compiler_config { linebuffer_latency: 12 ulx_api_translator_config: OSKEL }
    clock_period_ps: 2346
    hardware_id: 15
    has_mipi: true)pb"},
  {16, R"pb(
    num_stencil_processors: 12
    stencil_processor_config { type: "managed_adapter"
                               sheet_generator_config { sheet_request_delay: 29
                                                        lbp_spanning_supported: true
                                                        flip_scale_supported: true
                                                        padding_supported: true }
                               request_throttle_rate: 0.5 request_throttle_window: 2 }
    num_line_buffer_pools: 14
    line_buffer_pool_config { type: "streaming_fullwidth_adapter" size_kbytes: 256
                              max_num_line_buffers: 8 max_num_line_buffer_channels: 256 }
    noc_config { type: "wide_mesh" }
    dma_config { type: "complex" num_channels: 32 mipi_input_noc_outstanding: 8
                 lbp_spanning_supported: true aligned_offsets: false }
    interrupt_controller_config { num_interrupts: 60 }
    dram_config { type: "host" latency_in_cycles: 305 }
    compiler_config { linebuffer_latency: 12 ulx_api_translator_config: BELLCOURT }
    clock_period_ps: 1250
    hardware_id: 16
    hardware_version_major: BELLCOURT_MAJOR
    isa_version: BELLCOURT
    has_jqs: true
    memory_base_addr: 2147483648)pb"},
  {18, R"pb(
    num_stencil_processors: 8
    stencil_processor_config { type: "managed_adapter"
                               sheet_generator_config { sheet_request_delay: 29
                                                        lbp_spanning_supported: true
                                                        flip_scale_supported: true
                                                        padding_supported: true
                                                        lbp_stride_supported: true }
                               request_throttle_rate: 0.5 request_throttle_window: 2 }
    num_line_buffer_pools: 9
    line_buffer_pool_config { type: "streaming_fullwidth_adapter" size_kbytes: 256
                              max_num_line_buffers: 8 max_num_line_buffer_channels: 256 }
    noc_config { type: "wide_mesh" }
    dma_config { type: "complex" num_channels: 24 mipi_input_noc_outstanding: 8
                 lbp_spanning_supported: true aligned_offsets: false }
    interrupt_controller_config { num_interrupts: 60 }
    dram_config { type: "host" burst_length_in_bytes: 256 requests_in_flight: 64
                  bandwidth_in_gbytes_per_s: 1.76 read_latency_in_ps: 500000
                  write_latency_in_ps: 500000 }
    compiler_config { linebuffer_latency: 12 ulx_api_translator_config: BELLCOURT }
    clock_period_ps: 1667
    hardware_id: 18
    hardware_version_major: ZEPHYRA_MAJOR
    isa_version: BELLCOURT
    has_jqs: true
    memory_base_addr: 2147483648
    jqs_memory_map { system_memory_base: 0x6f000 icache_acm_base: 0x2d000
                     icache_dbg_base: 0x2e000 dcache_acm_base: 0x4e000 dcache_dbg_base: 0x4f000
                     uart_base: 0x1000 jqs_control_base: 0x2000 timer_base: 0x3000
                     event_unit_base: 0x4000 rom_start_base: 0x1d000 rom_mem_base: 0x25000
                     ipu_base: 0xd000 unmapped_base: 0x100000000 })pb"},
  {19, R"pb(
    num_stencil_processors: 4
    stencil_processor_config { type: "managed_adapter"
                               sheet_generator_config { sheet_request_delay: 29
                                                        lbp_spanning_supported: true
                                                        flip_scale_supported: true
                                                        padding_supported: true
                                                        lbp_stride_supported: true
                                                        one_d_supported: true
                                                        scalar_egress_supported: true }
                               request_throttle_rate: 0.5 request_throttle_window: 2 }
    num_line_buffer_pools: 5
    line_buffer_pool_config { type: "streaming_fullwidth_adapter" size_kbytes: 256
                              max_num_line_buffers: 8 max_num_line_buffer_channels: 256 }
    noc_config { type: "wide_mesh" }
    dma_config { type: "complex" mipi_input_noc_outstanding: 8
                 lbp_spanning_supported: true aligned_offsets: false }
    interrupt_controller_config { num_interrupts: 60 }
    dram_config { type: "host" latency_in_ps: 250000 bandwidth_in_gbytes_per_s: 21.44 }
    compiler_config { linebuffer_latency: 12 ulx_api_translator_config: ORMSGATE }
    clock_period_ps: 952
    hardware_id: 19
    hardware_version_major: ORMSGATE_MAJOR
    isa_version: BELLCOURT
    has_jqs: true
    memory_base_addr: 2147483648
    jqs_memory_map { system_memory_base: 0xd1000 icache_acm_base: 0x8f000
                     icache_dbg_base: 0x90000 dcache_acm_base: 0xb0000 dcache_dbg_base: 0xb1000
                     uart_base: 0x1000 jqs_control_base: 0x2000 timer_base: 0x3000
                     event_unit_base: 0x4000 rom_start_base: 0x7f000 rom_mem_base: 0x87000
                     ipu_base: 0xd000 unmapped_base: 0x100000000 }
    fbc_config {
      decoder_config { num_sbwc_cbcr_cores: 1 mst_id_width: 5 header_stream_id: 63
                       max_spblk_size_in_bytes: 768 linebuffer_size_in_spblks: 32 }
      encoder_config { num_sbwc_cbcr_cores: 1 num_sbwc_bayer_cores: 1 mst_id_width: 7
                       header_stream_id: 63 max_spblk_size_in_bytes: 768
                       linebuffer_size_in_spblks: 32 num_header_coalescing_entries: 64 } })pb"},
  {20, R"pb(
    num_stencil_processors: 2
    stencil_processor_config { type: "managed_adapter"
                               sheet_generator_config { sheet_request_delay: 29
                                                        lbp_spanning_supported: true
                                                        flip_scale_supported: true
                                                        padding_supported: true
                                                        lbp_stride_supported: true }
                               request_throttle_rate: 0.5 request_throttle_window: 2 }
    num_line_buffer_pools: 3
    line_buffer_pool_config { type: "streaming_fullwidth_adapter" size_kbytes: 256
                              max_num_line_buffers: 8 max_num_line_buffer_channels: 256 }
    noc_config { type: "wide_mesh" }
    dma_config { type: "complex" num_channels: 24 mipi_input_noc_outstanding: 8
                 lbp_spanning_supported: true aligned_offsets: false }
    interrupt_controller_config { num_interrupts: 60 }
    dram_config { type: "host" burst_length_in_bytes: 256 requests_in_flight: 64
                  bandwidth_in_gbytes_per_s: 1.76 read_latency_in_ps: 500000
                  write_latency_in_ps: 500000 }
    compiler_config { linebuffer_latency: 12 ulx_api_translator_config: BELLCOURT }
    clock_period_ps: 1667
    hardware_id: 20
    hardware_version_major: ZEPHYRA_MAJOR
    isa_version: BELLCOURT
    has_jqs: true
    memory_base_addr: 2147483648)pb"},
  {21, R"pb(
    num_stencil_processors: 2
    stencil_processor_config { type: "managed_adapter"
                               sheet_generator_config { sheet_request_delay: 29
                                                        lbp_spanning_supported: true
                                                        flip_scale_supported: true
                                                        padding_supported: true }
                               request_throttle_rate: 0.5 request_throttle_window: 2 }
    num_line_buffer_pools: 3
    line_buffer_pool_config { type: "streaming_fullwidth_adapter" size_kbytes: 256
                              max_num_line_buffers: 8 max_num_line_buffer_channels: 256 }
    noc_config { type: "wide_mesh" }
    dma_config { type: "complex" num_channels: 32 mipi_input_noc_outstanding: 8
                 lbp_spanning_supported: true aligned_offsets: false }
    interrupt_controller_config { num_interrupts: 60 }
    dram_config { type: "host" latency_in_cycles: 305 }
    compiler_config { linebuffer_latency: 12 ulx_api_translator_config: BELLCOURT }
    clock_period_ps: 1250
    hardware_id: 21
    hardware_version_major: BELLCOURT_MAJOR
    isa_version: BELLCOURT
    has_jqs: true
    memory_base_addr: 2147483648)pb"},
  {22, R"pb(
    num_stencil_processors: 2
    stencil_processor_config { type: "managed_adapter"
                               sheet_generator_config { sheet_request_delay: 29
                                                        lbp_spanning_supported: true
                                                        flip_scale_supported: true
                                                        padding_supported: true
                                                        one_d_supported: true
                                                        scalar_egress_supported: true }
                               request_throttle_rate: 0.5 request_throttle_window: 2 }
    num_line_buffer_pools: 3
    line_buffer_pool_config { type: "streaming_fullwidth_adapter" size_kbytes: 256
                              max_num_line_buffers: 8 max_num_line_buffer_channels: 256 }
    noc_config { type: "wide_mesh" }
    dma_config { type: "complex" num_channels: 24 mipi_input_noc_outstanding: 8
                 lbp_spanning_supported: true aligned_offsets: false }
    interrupt_controller_config { num_interrupts: 60 }
    dram_config { type: "host" latency_in_cycles: 401 }
    compiler_config { linebuffer_latency: 12 ulx_api_translator_config: BELLCOURT }
    clock_period_ps: 952
    hardware_id: 22
    hardware_version_major: ORMSGATE_MAJOR
    isa_version: BELLCOURT
    has_jqs: true
    memory_base_addr: 2147483648
    fbc_config {
      decoder_config { num_sbwc_cbcr_cores: 1 mst_id_width: 5 header_stream_id: 63
                       max_spblk_size_in_bytes: 768 linebuffer_size_in_spblks: 32 }
      encoder_config { num_sbwc_cbcr_cores: 1 num_sbwc_bayer_cores: 1 mst_id_width: 7
                       header_stream_id: 63 max_spblk_size_in_bytes: 768
                       linebuffer_size_in_spblks: 32 num_header_coalescing_entries: 64 } })pb"},
  {23, R"pb(
    num_stencil_processors: 10
    stencil_processor_config { type: "managed_adapter"
                               sheet_generator_config { sheet_request_delay: 29
                                                        lbp_spanning_supported: true
                                                        flip_scale_supported: true
                                                        padding_supported: true
                                                        one_d_supported: true }
                               request_throttle_rate: 0.5 request_throttle_window: 2 }
    num_line_buffer_pools: 11
    line_buffer_pool_config { type: "streaming_fullwidth_adapter" size_kbytes: 256
                              max_num_line_buffers: 8 max_num_line_buffer_channels: 256 }
    noc_config { type: "wide_mesh" }
    dma_config { type: "complex" num_channels: 24 mipi_input_noc_outstanding: 8
                 lbp_spanning_supported: true aligned_offsets: false }
    interrupt_controller_config { num_interrupts: 60 }
    dram_config { type: "host" latency_in_cycles: 696 }
    compiler_config { linebuffer_latency: 12 ulx_api_translator_config: BELLCOURT }
    clock_period_ps: 1176
    hardware_id: 23
    hardware_version_major: QUILLA_MAJOR
    isa_version: BELLCOURT
    has_jqs: true
    memory_base_addr: 2147483648)pb"},
  {24, R"pb(
    num_stencil_processors: 2
    stencil_processor_config { type: "managed_adapter"
                               sheet_generator_config { sheet_request_delay: 29
                                                        lbp_spanning_supported: true
                                                        flip_scale_supported: true
                                                        padding_supported: true
                                                        one_d_supported: true }
                               request_throttle_rate: 0.5 request_throttle_window: 2 }
    num_line_buffer_pools: 3
    line_buffer_pool_config { type: "streaming_fullwidth_adapter" size_kbytes: 256
                              max_num_line_buffers: 8 max_num_line_buffer_channels: 256 }
    noc_config { type: "wide_mesh" }
    dma_config { type: "complex" num_channels: 24 mipi_input_noc_outstanding: 8
                 lbp_spanning_supported: true aligned_offsets: false }
    interrupt_controller_config { num_interrupts: 60 }
    dram_config { type: "host" latency_in_cycles: 696 }
    compiler_config { linebuffer_latency: 12 ulx_api_translator_config: BELLCOURT }
    clock_period_ps: 1176
    hardware_id: 24
    hardware_version_major: QUILLA_MAJOR
    isa_version: BELLCOURT
    has_jqs: true
    memory_base_addr: 2147483648)pb"},
};
// clang-format on

TEST(RuntimeHardwareConfigTest, EveryHardwareIdChangesExactlyItsSettings) {
  for (const Golden& golden : kGolden) {
    // The rows share the same assertions, so this trace is what tells in a failure message which
    // id was being checked.
    SCOPED_TRACE("hardware id " + std::to_string(golden.id));
    // This has to be an ASSERT placed before the lookup: requesting an id without a configuration
    // ends the process, and the results of the other tests would be lost with it. A failure here
    // ends the test, so later rows are not checked in that run.
    ASSERT_TRUE(HasRuntimeHardwareConfig(golden.id));
    // The expected message is not passed through StripDefaults, so a row must leave out settings
    // that equal the schema default. Id 18 lists num_channels 24 in dma_config, while id 19 lists
    // none because its value is the default. Writing that default out would make the row fail.
    proto::HardwareConfig expected;
    // Parsing fails on a misspelled field or an unknown enum name. Stopping here reports a broken
    // row as such, instead of comparing a half-filled message and blaming the configuration.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(golden.text, &expected));
    // The conversion fills in unchanged members too, so before the next step this message holds
    // far more than the row lists.
    proto::HardwareConfig actual = ToProto(GetRuntimeHardwareConfig(golden.id));
    StripDefaults(&actual);
    std::string differences;
    google::protobuf::util::MessageDifferencer differencer;
    // The differencer writes its report while comparing, so the string has to be attached before
    // Compare runs, and it must outlive that call.
    differencer.ReportDifferencesToString(&differences);
    // With the expected message first, the report reads as a change from the table to the code:
    // "added" names a setting the row lacks, "deleted" one the configuration lacks, and "modified"
    // shows both values. Floating-point values are compared exactly, so a bandwidth of 1.76 must
    // become the same float on both sides.
    EXPECT_TRUE(differencer.Compare(expected, actual)) << differences;
  }
}

// The ids netrund knows and this program does not, and ids nobody knows.
TEST(RuntimeHardwareConfigDeathTest, IdsWithoutConfigurationAreRefused) {
  // The values 4, 10, 12 and 17 are gaps inside the supported range, 25 lies just past its end, 0
  // and 2 come before its start, and 0xffffffff is the largest 32-bit id. The u suffixes give the
  // list a single element type; mixing signed and unsigned literals would not compile.
  for (unsigned id : {0u, 2u, 4u, 10u, 12u, 17u, 25u, 0xffffffffu}) {
    SCOPED_TRACE(id);
    // The query has to answer false without ending the process, since callers rely on it to avoid
    // the fatal lookup tested next.
    EXPECT_FALSE(HasRuntimeHardwareConfig(id));
    // The lookup dies in a child process, so the loop carries on with the next id. The pattern
    // requires the log line of the failed check in ipu_runtime_hwcfg.cc, so a crash for some other
    // reason does not pass, and rewording that message or moving the check to another file means
    // changing this line. GoogleTest runs suites whose names end in DeathTest before the others,
    // so the suite name should keep that ending.
    EXPECT_DEATH(GetRuntimeHardwareConfig(id),
                 cmdrunner_testing::LogLinePattern('F', "ipu_runtime_hwcfg.cc",
                                                   "Check failed: false invalid hardware id"));
  }
}

}  // namespace
