// Hardware-description schema, the command processor's revision.

#include "simulator/proto/hardware_config.pb.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu/proto/proto_test_util.h"
#include "ipu/proto/wire_fixtures.h"

namespace {

using ipu_proto_test::CountFile;
using ipu_proto_test::DescriptorCounts;
using ipu_proto_test::EnumValueNames;
using ipu_proto_test::FromHex;
using ipu_proto_test::MessageNames;
using ipu_proto_test::NestedMessageNames;
using ipu_proto_test::ToHex;
using ipu_proto_test::UnknownNumbers;
using ipu_proto_test::UnknownVarint;

// Pins the command processor's hardware_config classes by descriptor layout, default values and
// wire bytes. The descriptor tests fix counts, order and enum lists, and the parsing tests show
// how a closed proto2 enum treats numbers it does not list: the field stays unset and the number
// is kept as an unknown field. Fixtures from wire_fixtures.h are shared with the netrund test, so
// one revision's output is checked as the other's input. The last test compares the declarations
// common to both revisions with one shared fingerprint. No state passes between tests.
TEST(HardwareConfigCmdrunner, FileLayout) {
  const auto* file = proto::HardwareConfig::descriptor()->file();
  EXPECT_EQ(file->name(), "simulator/proto/hardware_config.proto");
  EXPECT_EQ(file->package(), "proto");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->dependency_count(), 0);

  EXPECT_EQ(MessageNames(file),
            (std::vector<std::string>{"SheetGeneratorConfig", "StencilProcessorConfig",
                                      "LineBufferPoolConfig", "NocConfig", "DmaConfig", "FbcConfig",
                                      "MmuConfig", "BifConfig", "CacheConfig", "DramConfig",
                                      "SystemInterconnectConfig", "InterruptControllerConfig",
                                      "MipiConfig", "CompilerConfig", "JqsMemoryMap", "HardwareConfig"}));
  // The nested type is absent from the top-level list above, so it needs a check of its own.
  EXPECT_EQ(NestedMessageNames(proto::FbcConfig::descriptor()), std::vector<std::string>{"FbcModuleConfig"});

  DescriptorCounts expected;
  expected.messages = 17;  // 16 top-level and FbcConfig.FbcModuleConfig
  expected.enums = 6;      // LbpVersion, TranslatorConfig, IsaVersion, ExecutionPlatform,
                           // HardwareVersionMajor, DdrType
  expected.enum_values = 3 + 9 + 4 + 5 + 7 + 3;
  // The 16 top-level messages hold 161 fields and FbcModuleConfig holds 12, which gives 173. A new
  // field changes this total and the entry of its message below.
  expected.fields = 173;
  EXPECT_EQ(CountFile(file), expected);

  // Entries are matched by position with the message names above, so a message added to the schema
  // needs an entry at the same place here; the loop indexes this vector by the file's message
  // count.
  const std::vector<int> field_counts = {10, 28, 8, 2, 21, 4, 2, 4, 8, 10, 2, 3, 12, 2, 13, 32};
  for (int i = 0; i < file->message_type_count(); ++i)
    EXPECT_EQ(file->message_type(i)->field_count(), field_counts[i]) << file->message_type(i)->name();
  EXPECT_EQ(proto::FbcConfig_FbcModuleConfig::descriptor()->field_count(), 12);

  const auto* hw = proto::HardwareConfig::descriptor();
  std::vector<std::string> enums;
  for (int i = 0; i < hw->enum_type_count(); ++i) enums.push_back(hw->enum_type(i)->name());
  EXPECT_EQ(enums, (std::vector<std::string>{"IsaVersion", "ExecutionPlatform", "HardwareVersionMajor", "DdrType"}));
  EXPECT_EQ(EnumValueNames(proto::HardwareConfig_HardwareVersionMajor_descriptor()),
            (std::vector<std::string>{"OSKEL_MAJOR", "TARVOS_MAJOR", "VAPORA_MAJOR", "BELLCOURT_MAJOR",
                                      "ZEPHYRA_MAJOR", "QUILLA_MAJOR", "ORMSGATE_MAJOR"}));
  // Value 8 is what this revision adds to the enum; netrund's test expects 8 to be invalid.
  EXPECT_EQ(proto::CompilerConfig_TranslatorConfig_descriptor()->FindValueByNumber(8)->name(), "ORMSGATE");
}

TEST(HardwareConfigCmdrunner, DeclarationOrder) {
  // array_word_delay_cycles (28) stands between vote_delay_cycles (22) and num_channels (23).
  const auto* stp = proto::StencilProcessorConfig::descriptor();
  // Indexes start at 0, so number 22 at index 21 means that nothing before it is out of step.
  // Number 28 then takes index 22, which leaves 23 at index 23.
  EXPECT_EQ(stp->FindFieldByNumber(22)->index(), 21);
  EXPECT_EQ(stp->FindFieldByNumber(28)->index(), 22);
  EXPECT_EQ(stp->FindFieldByNumber(23)->index(), 23);

  // Fields 26 to 32 follow memory_space_size (24), in number order; 25 stays after 12.
  const auto* hw = proto::HardwareConfig::descriptor();
  EXPECT_EQ(hw->FindFieldByNumber(25)->index(), hw->FindFieldByNumber(12)->index() + 1);
  const int after = hw->FindFieldByNumber(24)->index();
  // Number 26 must land at after + 1 and number 32 at after + 7, so a field inserted between them
  // or moved fails with its number in the message.
  for (int number = 26; number <= 32; ++number)
    EXPECT_EQ(hw->FindFieldByNumber(number)->index(), after + number - 25) << number;

  EXPECT_EQ(hw->FindFieldByName("hardware_version_major")->enum_type(),
            proto::HardwareConfig_HardwareVersionMajor_descriptor());
  EXPECT_TRUE(hw->FindFieldByName("hardware_id")->is_required());
}

// hardware_id is set first because it is the required field; without it the message would not be
// initialized. Setting it to 0 still makes it present.
TEST(HardwareConfigCmdrunner, Defaults) {
  proto::HardwareConfig hw;
  hw.set_hardware_id(0);
  EXPECT_TRUE(hw.IsInitialized());
  EXPECT_EQ(hw.temperature_in_c(), 125);
  EXPECT_FLOAT_EQ(hw.voltage_in_volts(), 0.75f);
  EXPECT_EQ(hw.process_in_nm(), 8);
  EXPECT_EQ(hw.ddr_type(), proto::HardwareConfig_DdrType_LPDDR5);
  EXPECT_EQ(hw.hardware_version_major(), proto::HardwareConfig_HardwareVersionMajor_OSKEL_MAJOR);
  EXPECT_EQ(hw.stp_clock_period_ps(), -1);
  // Reading an absent sub-message returns its default instance and does not create it, so the
  // nested defaults can be read without changing hw.
  EXPECT_FALSE(hw.has_mmu_config());
  EXPECT_EQ(hw.mmu_config().type(), "simple");
  EXPECT_EQ(hw.dma_config().max_outstanding_sys_transactions_per_channel(), 16);
  EXPECT_EQ(hw.dram_config().latency_in_ps(), 0);
  EXPECT_FLOAT_EQ(hw.dram_config().bandwidth_in_gbytes_per_s(), 0.0f);
  EXPECT_EQ(hw.bif_config().name(), "BIF");
  EXPECT_EQ(hw.bif_config().rd_translation_table_size(), 64);
  EXPECT_EQ(hw.bif_config().wr_translation_table_size(), 72);
  EXPECT_EQ(hw.fbc_config().name(), "FBC");
  EXPECT_EQ(hw.fbc_config().type(), "bypass");
  EXPECT_EQ(hw.fbc_config().decoder_config().data_width_in_bits(), 512);
  EXPECT_EQ(hw.fbc_config().encoder_config().header_stream_id(), 31);
  EXPECT_EQ(hw.fbc_config().encoder_config().max_pending_spblks(), 32);
  // Only hardware_id is written, as tag 13 << 3 = 0x68 and value 0. This also proves that the
  // reads above left no sub-message behind.
  EXPECT_EQ(ToHex(hw.SerializeAsString()), "68 00");

  proto::StencilProcessorConfig stp;
  EXPECT_EQ(stp.array_word_delay_cycles(), 4);
  EXPECT_FALSE(stp.sheet_generator_config().scalar_egress_supported());

  proto::JqsMemoryMap jqs;
  EXPECT_EQ(jqs.system_memory_base(), 0x20000000u);
  EXPECT_EQ(jqs.icache_dbg_base(), 0x40000000u);
  EXPECT_EQ(jqs.dcache_dbg_base(), 0x44000000u);
  EXPECT_EQ(jqs.rom_mem_base(), 0x48046000u);
  EXPECT_EQ(jqs.ipu_base(), 0x48050000u);
  EXPECT_EQ(jqs.unmapped_base(), 0x48060000u);
  // Reading defaults sets no presence, so none of these addresses reaches the wire.
  EXPECT_EQ(jqs.SerializeAsString(), "");
}

// The setters run in a different order from the field numbers, for instance hardware_version_major
// (16) before ddr_type (30) but jqs_memory_map in between. The bytes do not depend on that, since
// serialization follows the numbers.
TEST(HardwareConfigCmdrunner, WritesFixture) {
  proto::HardwareConfig hw;
  auto* stp = hw.add_stencil_processor_config();
  stp->mutable_sheet_generator_config()->set_lbp_stride_supported(true);
  stp->set_array_word_delay_cycles(5);
  hw.set_hardware_id(7);
  hw.set_hardware_version_major(proto::HardwareConfig_HardwareVersionMajor_TARVOS_MAJOR);
  hw.mutable_jqs_memory_map()->set_ipu_base(4096);
  hw.set_ddr_type(proto::HardwareConfig_DdrType_LPDDR4X);
  hw.mutable_fbc_config()->mutable_decoder_config()->set_num_surfaces(8);
  hw.mutable_bif_config()->set_rd_translation_table_size(32);
  // Sending the fixture through FromHex and ToHex puts both sides in the same text format, so a
  // mismatch is readable as hex.
  EXPECT_EQ(ToHex(hw.SerializeAsString()), ToHex(FromHex(ipu_proto_test::kCmdrunnerHardwareConfig)));

  proto::HardwareConfig back;
  ASSERT_TRUE(back.ParseFromString(hw.SerializeAsString()));
  EXPECT_EQ(back.stencil_processor_config(0).array_word_delay_cycles(), 5);
  EXPECT_EQ(back.jqs_memory_map().ipu_base(), 4096u);
  // uart_base was not set, so it reads its default although its parent message is now present. A
  // partly filled memory map keeps the defaults of its other addresses.
  EXPECT_EQ(back.jqs_memory_map().uart_base(), 0x48000000u);
}

TEST(HardwareConfigCmdrunner, HardwareVersionMajorOutOfRange) {
  // netrund writes any int32; only 0 to 6 are stored here.
  const std::string bytes = FromHex(ipu_proto_test::kNetrundHardwareVersionMajor9);
  proto::HardwareConfig hw;
  ASSERT_TRUE(hw.ParseFromString(bytes));
  // An unlisted enum number does not fail the parse, and the fields around it are still read.
  EXPECT_EQ(hw.hardware_id(), 2);
  // Code that reads only the accessor sees OSKEL_MAJOR here, the same as for an absent field. The
  // presence bit and the unknown field are what tell the two apart.
  EXPECT_FALSE(hw.has_hardware_version_major());
  EXPECT_EQ(hw.hardware_version_major(), proto::HardwareConfig_HardwareVersionMajor_OSKEL_MAJOR);
  EXPECT_EQ(UnknownVarint(hw.GetReflection()->GetUnknownFields(hw), 16), 9);
  // Unknown fields are written after the known ones. Number 16 follows hardware_id (13) anyway, so
  // the bytes come back in their original order.
  EXPECT_EQ(ToHex(hw.SerializeAsString()), ToHex(bytes));

  // The cases straddle the upper end of the enum and add a negative number. Each starts with 68 00
  // to satisfy the required hardware_id, and 80 01 is the tag of field 16, as 16 << 3 = 128 takes
  // two varint bytes.
  struct Case {
    const char* bytes;
    bool stored;
  };
  const Case cases[] = {
      {"68 00 80 01 06", true},                             // ORMSGATE_MAJOR
      {"68 00 80 01 07", false},                            // one past the last value
      {"68 00 80 01 ff ff ff ff ff ff ff ff ff 01", false}  // -1
  };
  for (const Case& c : cases) {
    proto::HardwareConfig parsed;
    ASSERT_TRUE(parsed.ParseFromString(FromHex(c.bytes))) << c.bytes;
    EXPECT_EQ(parsed.has_hardware_version_major(), c.stored) << c.bytes;
    // A stored number must leave no unknown field and a rejected one exactly one, so a value is
    // never both stored and retained.
    EXPECT_EQ(parsed.GetReflection()->GetUnknownFields(parsed).field_count(), c.stored ? 0 : 1) << c.bytes;
    EXPECT_EQ(ToHex(parsed.SerializeAsString()), ToHex(FromHex(c.bytes)));
  }
}

TEST(HardwareConfigCmdrunner, ClosedEnumsOfTheRevision) {
  // ddr_type: 3 and compiler_config { ulx_api_translator_config: 9 } are not listed.
  const std::string bytes = FromHex("5a 02 10 09 68 00 f0 01 03");
  // 5a 02 opens compiler_config (11) with two bytes, 10 09 puts 9 in its field 2, 68 00 is
  // hardware_id and f0 01 03 puts 3 in field 30.
  proto::HardwareConfig hw;
  ASSERT_TRUE(hw.ParseFromString(bytes));
  EXPECT_FALSE(hw.has_ddr_type());
  EXPECT_EQ(hw.ddr_type(), proto::HardwareConfig_DdrType_LPDDR5);
  EXPECT_EQ(UnknownVarint(hw.GetReflection()->GetUnknownFields(hw), 30), 3);
  EXPECT_FALSE(hw.compiler_config().has_ulx_api_translator_config());
  // The rejected number stays with the message it was parsed in, so it must be looked up on
  // compiler_config and not on hw.
  EXPECT_EQ(UnknownNumbers(hw.compiler_config().GetReflection()->GetUnknownFields(hw.compiler_config())),
            std::vector<int>{2});
  EXPECT_EQ(ToHex(hw.SerializeAsString()), ToHex(bytes));

  // ORMSGATE (8) is a translator configuration of this revision.
  ASSERT_TRUE(hw.ParseFromString(FromHex("5a 02 10 08 68 00")));
  // ParseFromString clears hw first, so the unknown values from the previous bytes do not carry
  // over into this check.
  EXPECT_EQ(hw.compiler_config().ulx_api_translator_config(), proto::CompilerConfig_TranslatorConfig_ORMSGATE);
}

// An omitted field is filled in by the reader's own schema. These bytes give type() "simple" here
// and "complex" in netrund's test, so the two programs disagree unless the writer sets the field.
TEST(HardwareConfigCmdrunner, ReadsOwnDefaultsOnSharedBytes) {
  proto::HardwareConfig hw;
  ASSERT_TRUE(hw.ParseFromString(FromHex(ipu_proto_test::kMmuWithoutType)));
  EXPECT_EQ(hw.mmu_config().name(), "M");
  EXPECT_EQ(hw.mmu_config().type(), "simple");
  EXPECT_EQ(hw.temperature_in_c(), 125);
  EXPECT_EQ(hw.ddr_type(), proto::HardwareConfig_DdrType_LPDDR5);
}

TEST(HardwareConfigCmdrunner, RequiredHardwareId) {
  const std::string bytes = FromHex("d8 01 64");  // temperature_in_c: 100, no hardware_id
  proto::HardwareConfig hw;
  // The strict parse reports the missing hardware_id, while the partial parse of the same bytes
  // keeps temperature_in_c. The tag d8 01 is 27 << 3 = 216.
  EXPECT_FALSE(hw.ParseFromString(bytes));
  EXPECT_TRUE(hw.ParsePartialFromString(bytes));
  EXPECT_EQ(hw.temperature_in_c(), 100);
  EXPECT_FALSE(hw.IsInitialized());
}

TEST(HardwareConfigCmdrunner, SharedFieldsMatchTheOtherRevision) {
  // Everything but this revision's own differences is declared as in the other revision.
  EXPECT_EQ(ipu_proto_test::SharedFingerprint(proto::HardwareConfig::descriptor()->file(),
                                            {
                                        "proto.HardwareConfig.hardware_version_major",
                                        "proto.MmuConfig.type",
                                        "proto.SheetGeneratorConfig.lbp_stride_supported",
                                        "proto.SheetGeneratorConfig.one_d_supported",
                                        "proto.SheetGeneratorConfig.scalar_egress_supported",
                                        "proto.StencilProcessorConfig.array_word_delay_cycles",
                                        "proto.DmaConfig.max_outstanding_sys_transactions_per_channel",
                                        "proto.DramConfig.latency_in_ps",
                                        "proto.DramConfig.bandwidth_in_gbytes_per_s",
                                        "proto.DramConfig.read_latency_in_ps",
                                        "proto.DramConfig.write_latency_in_ps",
                                        "proto.FbcConfig.*",
                                        "proto.BifConfig.*",
                                        "proto.JqsMemoryMap.*",
                                        "proto.HardwareConfig.jqs_memory_map",
                                        "proto.HardwareConfig.temperature_in_c",
                                        "proto.HardwareConfig.voltage_in_volts",
                                        "proto.HardwareConfig.process_in_nm",
                                        "proto.HardwareConfig.ddr_type",
                                        "proto.HardwareConfig.fbc_config",
                                        "proto.HardwareConfig.bif_config",
                                        "proto.CompilerConfig.TranslatorConfig.ORMSGATE",
                                        "proto.HardwareConfig.HardwareVersionMajor.*",
                                        "proto.HardwareConfig.DdrType.*",
                                            }),
            ipu_proto_test::kHardwareConfigSharedFingerprint);
}

}  // namespace
