/*
 * Checks the record-to-message conversion from four sides: which fields are present for a default
 * record, whether changed values arrive, which versions are accepted, and that an unlisted version
 * ends the process. Presence is tested apart from value, because a protobuf getter returns the
 * default for an absent field and a value check alone could not tell the two cases apart. Each
 * test builds its own record and message, so their order does not matter.
 */
#include "ipu/command/processor/hardware_config_helpers.h"

#include <string>

#include "gtest/gtest.h"

namespace {

// Fixes the boundary between written and unwritten fields. A setter added to or removed from the
// conversion for one of the fields below makes this test fail.
TEST(HardwareConfigToProtoTest, DefaultRecordWritesItsFieldsAndLeavesTheOthersAbsent) {
  RuntimeHardwareConfig record;
  InitHardwareConfigRecord(&record);
  proto::HardwareConfig message;
  message.set_memory_space_size(99);  // overwritten: the message is cleared first
  HardwareConfigToProto(record, &message);

  EXPECT_TRUE(message.has_hardware_version_major());
  EXPECT_EQ(message.hardware_version_major(), proto::HardwareConfig::OSKEL_MAJOR);
  EXPECT_TRUE(message.has_num_stencil_processors());
  EXPECT_EQ(message.num_stencil_processors(), 1);
  EXPECT_TRUE(message.has_hardware_id());
  // The default ID is negative, so this also shows that the sign survives the copy.
  EXPECT_EQ(message.hardware_id(), -1);
  EXPECT_TRUE(message.has_ddr_type());
  EXPECT_EQ(message.ddr_type(), proto::HardwareConfig::LPDDR5);
  EXPECT_TRUE(message.has_voltage_in_volts());
  EXPECT_FLOAT_EQ(message.voltage_in_volts(), 0.75f);
  // ASSERT rather than EXPECT: the lines after it index entry 0, which must not be attempted on an
  // empty list.
  ASSERT_EQ(message.stencil_processor_config_size(), 1);
  EXPECT_EQ(message.stencil_processor_config(0).name(), "STP");
  EXPECT_EQ(message.stencil_processor_config(0).type(), "managed");
  ASSERT_EQ(message.line_buffer_pool_config_size(), 1);
  EXPECT_EQ(message.line_buffer_pool_config(0).name(), "LBP");
  EXPECT_EQ(message.line_buffer_pool_config(0).type(), "infinite");
  ASSERT_TRUE(message.has_jqs_memory_map());
  EXPECT_TRUE(message.jqs_memory_map().has_system_memory_base());
  EXPECT_TRUE(message.jqs_memory_map().has_unmapped_base());
  EXPECT_EQ(message.jqs_memory_map().unmapped_base(), 0x48060000u);
  EXPECT_TRUE(message.has_mipi_config());
  EXPECT_TRUE(message.mipi_config().has_mipi_output_interfaces_share_dma_channels());

  // Not written: absent, read as their schema defaults.
  EXPECT_FALSE(message.has_cache_config());
  EXPECT_FALSE(message.has_fbc_config());
  EXPECT_FALSE(message.has_bif_config());
  EXPECT_FALSE(message.has_memory_base_addr());
  EXPECT_FALSE(message.has_memory_space_size());
  // The 99 stored before the call would show up here if the message were not cleared; 512 is what
  // the getter supplies for the absent field.
  EXPECT_EQ(message.memory_space_size(), 512);
  const proto::StencilProcessorConfig& stp = message.stencil_processor_config(0);
  EXPECT_FALSE(stp.has_instruction_width_in_words());
  EXPECT_FALSE(stp.has_vote_delay_cycles());
  EXPECT_FALSE(stp.has_array_word_delay_cycles());
  // Within one submessage, a written flag and unwritten ones are told apart: presence of the
  // submessage says nothing about its individual fields.
  EXPECT_TRUE(stp.sheet_generator_config().has_lbp_spanning_supported());
  EXPECT_FALSE(stp.sheet_generator_config().has_num_sheet_generator_registers());
  EXPECT_FALSE(stp.sheet_generator_config().has_check_unimplemented_fields());
  EXPECT_FALSE(message.line_buffer_pool_config(0).has_lbp_version());
  EXPECT_FALSE(message.dma_config().has_max_planes());
  EXPECT_FALSE(message.dma_config().has_max_dram_input_stripe_height());
  EXPECT_TRUE(message.dma_config().has_max_mipi_output_stripe_height());
  EXPECT_FALSE(message.dram_config().has_latency_in_ps());
  EXPECT_TRUE(message.dram_config().has_enable_shadow_memory());
  // Holds only if no required field of the message or its submessages was left unset, so the
  // result can be serialized.
  EXPECT_TRUE(message.IsInitialized());
}

TEST(HardwareConfigToProtoTest, RecordValuesReachTheMessage) {
  RuntimeHardwareConfig record;
  InitHardwareConfigRecord(&record);
  record.num_stencil_processors = 4;
  // Set to 9, a value other than the default, so that the read of 6 below proves the field was
  // dropped and not merely equal.
  record.stencil_processor_config.vote_delay_cycles = 9;
  record.hardware_id = 8;
  record.hardware_version_major = proto::HardwareConfig::ORMSGATE_MAJOR;
  record.dma_config.num_channels = 32;
  record.mipi_config.mipi_output_first_dma_channel_id = 12;
  record.jqs_memory_map.ipu_base = 0xd000;
  record.compiler_config.ulx_api_translator_config = proto::CompilerConfig::TARVOS;
  proto::HardwareConfig message;
  HardwareConfigToProto(record, &message);

  EXPECT_EQ(message.num_stencil_processors(), 4);
  // The count of 4 must not multiply the entries.
  EXPECT_EQ(message.stencil_processor_config_size(), 1);
  // Not carried: a reader sees the schema default 6.
  EXPECT_FALSE(message.stencil_processor_config(0).has_vote_delay_cycles());
  EXPECT_EQ(message.stencil_processor_config(0).vote_delay_cycles(), 6);
  EXPECT_EQ(message.hardware_id(), 8);
  EXPECT_EQ(message.hardware_version_major(), proto::HardwareConfig::ORMSGATE_MAJOR);
  EXPECT_EQ(message.dma_config().num_channels(), 32);
  EXPECT_EQ(message.mipi_config().mipi_output_first_dma_channel_id(), 12);
  EXPECT_EQ(message.jqs_memory_map().ipu_base(), 0xd000u);
  EXPECT_EQ(message.compiler_config().ulx_api_translator_config(), proto::CompilerConfig::TARVOS);
}

TEST(CheckHardwareVersionMajorTest, AcceptsTheListedVersions) {
  const proto::HardwareConfig::HardwareVersionMajor listed[] = {
      proto::HardwareConfig::OSKEL_MAJOR,    proto::HardwareConfig::TARVOS_MAJOR,
      proto::HardwareConfig::VAPORA_MAJOR,   proto::HardwareConfig::BELLCOURT_MAJOR,
      proto::HardwareConfig::ZEPHYRA_MAJOR,  proto::HardwareConfig::QUILLA_MAJOR,
      proto::HardwareConfig::ORMSGATE_MAJOR,
  };
  for (const proto::HardwareConfig::HardwareVersionMajor version : listed) {
    const uint32_t value = static_cast<uint32_t>(version);
    CheckHardwareVersionMajor(value);
    // An accepted version reaches the message as that very enumerator.
    RuntimeHardwareConfig record;
    record.hardware_version_major = value;
    proto::HardwareConfig message;
    // Starts from the highest version, so a conversion that left the message untouched would fail
    // for the lower ones. For version 0, which is also the default, the presence check is what
    // proves the write.
    message.set_hardware_version_major(proto::HardwareConfig::ORMSGATE_MAJOR);
    HardwareConfigToProto(record, &message);
    EXPECT_TRUE(message.has_hardware_version_major()) << value;
    EXPECT_EQ(message.hardware_version_major(), version) << value;
  }
}

// EXPECT_DEATH runs the call in a child process and matches its error output, so the fatal log
// does not end the test run itself.
TEST(HardwareConfigToProtoDeathTest, VersionOutsideTheListStops) {
  RuntimeHardwareConfig record;
  // The first number past ORMSGATE_MAJOR, which is 6. The newline in the expected text pins the
  // end of the number, so a message ending in 71 would not match.
  record.hardware_version_major = 7;
  proto::HardwareConfig message;
  EXPECT_DEATH(HardwareConfigToProto(record, &message), "Invalid HardwareVersionMajor of 7\n");
}

}  // namespace
