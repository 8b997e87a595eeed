// Hardware-description schema, netrund's revision.

#include "simulator/proto/hardware_config.pb.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu/proto/proto_test_util.h"
#include "ipu/proto/wire_fixtures.h"

namespace {

using ipu_proto_test::CountFile;
using ipu_proto_test::DescriptorCounts;
using ipu_proto_test::FieldNames;
using ipu_proto_test::FromHex;
using ipu_proto_test::MessageNames;
using ipu_proto_test::ToHex;
using ipu_proto_test::UnknownNumbers;
using ipu_proto_test::UnknownVarint;

// Pins netrund's hardware_config classes by layout, defaults and wire bytes, and checks what
// happens to data written by the command processor. Descriptor tests fix counts, order and types;
// byte tests then parse or produce short hex strings and the fixtures shared with the other
// revision's test. Fields this schema does not declare must survive parsing, copying, merging and
// writing. A closing fingerprint check ties the common declarations to those of the other
// revision.
TEST(HardwareConfigNetrund, FileLayout) {
  const auto* file = proto::HardwareConfig::descriptor()->file();
  EXPECT_EQ(file->name(), "simulator/proto/hardware_config.proto");
  EXPECT_EQ(file->package(), "proto");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::SPEED);

  EXPECT_EQ(MessageNames(file),
            (std::vector<std::string>{"SheetGeneratorConfig", "StencilProcessorConfig",
                                      "LineBufferPoolConfig", "NocConfig", "DmaConfig", "DramConfig",
                                      "MmuConfig", "CacheConfig", "SystemInterconnectConfig",
                                      "InterruptControllerConfig", "MipiConfig", "CompilerConfig",
                                      "HardwareConfig"}));

  DescriptorCounts expected;
  expected.messages = 13;
  expected.enums = 4;             // LbpVersion, TranslatorConfig, IsaVersion, ExecutionPlatform
  expected.enum_values = 3 + 8 + 4 + 5;
  // This is the sum of the per-message counts below, so one added field changes both numbers.
  expected.fields = 124;
  EXPECT_EQ(CountFile(file), expected);

  // Field count of every message, in declaration order.
  const std::vector<int> field_counts = {7, 27, 8, 2, 20, 6, 2, 8, 2, 3, 12, 2, 25};
  for (int i = 0; i < file->message_type_count(); ++i)
    EXPECT_EQ(file->message_type(i)->field_count(), field_counts[i]) << file->message_type(i)->name();
}

TEST(HardwareConfigNetrund, OutOfOrderFieldAndTypes) {
  const auto* hw = proto::HardwareConfig::descriptor();
  // stp_clock_period_ps (25) is declared right after clock_period_ps (12).
  EXPECT_EQ(hw->FindFieldByNumber(12)->index(), 11);
  // Number 25 at index 12 pushes 13 to index 13, after which index and number agree. Code that
  // walks fields by index therefore must not take index + 1 as the number.
  EXPECT_EQ(hw->FindFieldByNumber(25)->index(), 12);
  EXPECT_EQ(hw->FindFieldByNumber(13)->index(), 13);
  EXPECT_EQ(hw->field(hw->field_count() - 1)->name(), "memory_space_size");

  const auto* id = hw->FindFieldByName("hardware_id");
  EXPECT_TRUE(id->is_required());
  // As a plain int32 the field accepts any number, unlike the closed enum that the command
  // processor declares under the same name and number.
  EXPECT_EQ(hw->FindFieldByName("hardware_version_major")->type(),
            google::protobuf::FieldDescriptor::TYPE_INT32);

  // hardware_id is the file's only required field.
  int required = 0;
  // The loops visit top-level messages only, which covers the whole file because its 13 messages
  // are all top-level.
  const auto* file = hw->file();
  for (int m = 0; m < file->message_type_count(); ++m)
    for (int f = 0; f < file->message_type(m)->field_count(); ++f)
      required += file->message_type(m)->field(f)->is_required();
  EXPECT_EQ(required, 1);

  // The DMA description leaves numbers 5 and 6 unused.
  const auto* dma = proto::DmaConfig::descriptor();
  // FindFieldByNumber returns null for a number that is not declared, so giving one of these
  // numbers to a new field fails here.
  EXPECT_EQ(dma->FindFieldByNumber(5), nullptr);
  EXPECT_EQ(dma->FindFieldByNumber(6), nullptr);
  EXPECT_EQ(dma->FindFieldByNumber(23), nullptr);

  EXPECT_EQ(FieldNames(proto::CompilerConfig::descriptor()),
            (std::vector<std::string>{"linebuffer_latency", "ulx_api_translator_config"}));
  // The enum ends at 7 in this revision. A compiler_config written with ORMSGATE (8) would leave
  // the field unset here and keep the 8 as an unknown value.
  EXPECT_FALSE(proto::CompilerConfig::TranslatorConfig_IsValid(8));
  EXPECT_TRUE(proto::CompilerConfig::TranslatorConfig_IsValid(7));
}

TEST(HardwareConfigNetrund, Defaults) {
  proto::HardwareConfig hw;
  EXPECT_EQ(hw.num_stencil_processors(), 1);
  EXPECT_EQ(hw.num_line_buffer_pools(), 1);
  EXPECT_EQ(hw.clock_period_ps(), 2000);
  EXPECT_EQ(hw.stp_clock_period_ps(), -1);
  // An unset hardware_id reads as -1, but the default does not satisfy the required label, so the
  // message stays uninitialized. A caller has to set the field even when it wants -1.
  EXPECT_EQ(hw.hardware_id(), -1);
  EXPECT_EQ(hw.memory_base_addr(), 0x20000000);
  EXPECT_EQ(hw.memory_space_size(), 512);
  EXPECT_EQ(hw.isa_version(), proto::HardwareConfig_IsaVersion_OSKEL);
  EXPECT_EQ(hw.execution_platform(), proto::HardwareConfig_ExecutionPlatform_UNKNOWN);
  EXPECT_EQ(hw.stencil_processor_config_size(), 0);
  EXPECT_EQ(hw.line_buffer_pool_config_size(), 0);
  EXPECT_FALSE(hw.IsInitialized());

  // Sub-messages read their defaults while absent.
  EXPECT_FALSE(hw.has_dma_config());
  // The default instance answers these reads, so they give declared defaults such as 16 channels
  // and not zeros.
  EXPECT_EQ(hw.dma_config().num_channels(), 16);
  EXPECT_TRUE(hw.dma_config().storage_enable());
  EXPECT_EQ(hw.mmu_config().name(), "MMU");
  EXPECT_EQ(hw.mmu_config().type(), "complex");
  EXPECT_EQ(hw.interrupt_controller_config().name(), "interrupt controller");
  EXPECT_EQ(hw.interrupt_controller_config().num_interrupts(), 48);
  EXPECT_EQ(hw.compiler_config().linebuffer_latency(), 6);
  EXPECT_EQ(hw.compiler_config().ulx_api_translator_config(), proto::CompilerConfig_TranslatorConfig_API_DEFAULT);
  EXPECT_EQ(hw.mipi_config().mipi_output_first_dma_channel_id(), 14);
  EXPECT_EQ(hw.cache_config().type(), "bypass");

  proto::StencilProcessorConfig stp;
  EXPECT_EQ(stp.name(), "STP");
  EXPECT_EQ(stp.type(), "managed");
  EXPECT_EQ(stp.num_scalar_temp_registers(), 14);
  EXPECT_FLOAT_EQ(stp.request_throttle_rate(), 1.0f);
  EXPECT_FLOAT_EQ(stp.request_throttle_window(), 10.0f);
  EXPECT_EQ(stp.sheet_generator_config().transaction_register_base(), 2048);
  EXPECT_TRUE(stp.sheet_generator_config().check_unimplemented_fields());

  proto::LineBufferPoolConfig lbp;
  EXPECT_EQ(lbp.lbp_version(), proto::LineBufferPoolConfig_LbpVersion_VAPORA);
  EXPECT_EQ(lbp.max_num_line_buffer_fb_rows(), 4095);
}

TEST(HardwareConfigNetrund, GoldenBytes) {
  proto::HardwareConfig hw;
  // Zero differs from the default of -1, but presence alone decides what is written in proto2.
  hw.set_hardware_id(0);
  EXPECT_TRUE(hw.IsInitialized());
  EXPECT_EQ(ToHex(hw.SerializeAsString()), "68 00");

  // Serialisation is in number order: stp_clock_period_ps (25) after memory_space_size (24).
  hw.set_hardware_id(3);
  // 512 and the 2000 below equal their defaults and still appear in the bytes, because they were
  // set explicitly. 2000 is encoded as d0 0f, since 15 * 128 + 80 = 2000.
  hw.set_memory_space_size(512);
  hw.set_stp_clock_period_ps(500);
  hw.set_clock_period_ps(2000);
  EXPECT_EQ(ToHex(hw.SerializeAsString()), "60 d0 0f 68 03 c0 01 80 04 c8 01 f4 03");

  // A negative int32 is a ten-byte varint.
  proto::HardwareConfig negative;
  negative.set_hardware_id(-1);
  // The value is sign-extended to 64 bits before encoding: nine bytes carry 63 bits and the final
  // 01 carries the last one.
  EXPECT_EQ(ToHex(negative.SerializeAsString()), "68 ff ff ff ff ff ff ff ff ff 01");

  // Repeated messages and floats.
  proto::HardwareConfig units;
  units.set_hardware_id(1);
  units.add_stencil_processor_config()->set_request_throttle_rate(0.5f);
  units.add_line_buffer_pool_config()->set_lbp_version(proto::LineBufferPoolConfig_LbpVersion_OSKEL);
  // The first entry is 6 bytes: tag d5 01 (field 26, 32-bit) and 0.5 in little-endian order. In
  // the second, 40 00 writes lbp_version as 0, which must be explicit because the default is
  // VAPORA.
  EXPECT_EQ(ToHex(units.SerializeAsString()), "12 06 d5 01 00 00 00 3f 22 02 40 00 68 01");
}

TEST(HardwareConfigNetrund, RequiredHardwareId) {
  const std::string bytes = FromHex("08 02");  // num_stencil_processors: 2, no hardware_id
  proto::HardwareConfig hw;
  EXPECT_FALSE(hw.ParseFromString(bytes));
  EXPECT_TRUE(hw.ParsePartialFromString(bytes));
  EXPECT_EQ(hw.num_stencil_processors(), 2);
  EXPECT_FALSE(hw.IsInitialized());
  // The error string names the missing required fields, so this also shows that hardware_id is the
  // only one.
  EXPECT_EQ(hw.InitializationErrorString(), "hardware_id");
}

TEST(HardwareConfigNetrund, KeepsCommandProcessorFields) {
  const std::string bytes = FromHex(ipu_proto_test::kCmdrunnerHardwareConfig);
  proto::HardwareConfig hw;
  ASSERT_TRUE(hw.ParseFromString(bytes));
  EXPECT_EQ(hw.hardware_id(), 7);
  // TARVOS_MAJOR arrives as the plain number 1.
  EXPECT_EQ(hw.hardware_version_major(), 1);
  ASSERT_EQ(hw.stencil_processor_config_size(), 1);
  const auto& stp = hw.stencil_processor_config(0);
  // Unknown fields are stored per message, so each nesting level has to be asked separately: 28 on
  // the stencil processor, 8 on its sheet generator and four on the top level.
  EXPECT_EQ(UnknownNumbers(stp.GetReflection()->GetUnknownFields(stp)), std::vector<int>{28});
  const auto& sg = stp.sheet_generator_config();
  EXPECT_EQ(UnknownVarint(sg.GetReflection()->GetUnknownFields(sg), 8), 1);
  EXPECT_EQ(UnknownNumbers(hw.GetReflection()->GetUnknownFields(hw)), (std::vector<int>{26, 30, 31, 32}));

  // Written back unchanged, also after a copy and a merge.
  EXPECT_EQ(ToHex(hw.SerializeAsString()), ToHex(bytes));
  // The identical bytes rely on the unknown numbers being higher than the known ones present in
  // the same message, since unknown fields are written last.
  proto::HardwareConfig copy = hw;
  EXPECT_EQ(ToHex(copy.SerializeAsString()), ToHex(bytes));
  proto::HardwareConfig merged;
  // Merging into an empty message must carry over the unknown fields at both nested levels too, or
  // the command processor's settings would be lost.
  merged.MergeFrom(hw);
  EXPECT_EQ(ToHex(merged.SerializeAsString()), ToHex(bytes));
}

TEST(HardwareConfigNetrund, ReadsOwnDefaultsOnSharedBytes) {
  proto::HardwareConfig hw;
  ASSERT_TRUE(hw.ParseFromString(FromHex(ipu_proto_test::kMmuWithoutType)));
  EXPECT_TRUE(hw.has_mmu_config());
  EXPECT_EQ(hw.mmu_config().name(), "M");
  // The has_ check separates a default from a value that was sent; type() alone cannot tell them
  // apart.
  EXPECT_FALSE(hw.mmu_config().has_type());
  EXPECT_EQ(hw.mmu_config().type(), "complex");
}

// The bytes produced here are the fixture that the command processor's test parses, where 9 ends
// up as an unknown field.
TEST(HardwareConfigNetrund, WritesAnyHardwareVersionMajor) {
  proto::HardwareConfig hw;
  hw.set_hardware_id(2);
  hw.set_hardware_version_major(9);
  EXPECT_EQ(ToHex(hw.SerializeAsString()), ToHex(FromHex(ipu_proto_test::kNetrundHardwareVersionMajor9)));
}

TEST(HardwareConfigNetrund, ClosedEnumKeepsUnknownValue) {
  // line_buffer_pool_config { lbp_version: 3 }, hardware_id: 0
  const std::string bytes = FromHex("22 02 40 03 68 00");
  proto::HardwareConfig hw;
  ASSERT_TRUE(hw.ParseFromString(bytes));
  const auto& lbp = hw.line_buffer_pool_config(0);
  // The entry itself is still added to the repeated field; only its lbp_version is unset. The
  // getter then gives VAPORA, the declared default, and not the enum's zero value OSKEL.
  EXPECT_FALSE(lbp.has_lbp_version());
  EXPECT_EQ(lbp.lbp_version(), proto::LineBufferPoolConfig_LbpVersion_VAPORA);
  EXPECT_EQ(UnknownVarint(lbp.GetReflection()->GetUnknownFields(lbp), 8), 3);
  EXPECT_EQ(ToHex(hw.SerializeAsString()), ToHex(bytes));
}

// Both excluded names exist in both revisions with different declarations: int32 against an enum,
// and "complex" against "simple" as the default.
TEST(HardwareConfigNetrund, SharedFieldsMatchTheOtherRevision) {
  // Everything but this revision's own differences is declared as in the other revision.
  EXPECT_EQ(ipu_proto_test::SharedFingerprint(proto::HardwareConfig::descriptor()->file(),
                                            {
                                        "proto.HardwareConfig.hardware_version_major",
                                        "proto.MmuConfig.type",
                                            }),
            ipu_proto_test::kHardwareConfigSharedFingerprint);
}

}  // namespace
