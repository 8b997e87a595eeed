/*
 * Checks how a hardware configuration becomes an IpuDescription, and how the use_command_queues
 * flag is parsed and printed. DeviceConfig takes the settings of a hardware id and overrides three
 * counts, and Fill runs the conversion on a new description, so the cases share no description.
 * The expected numbers cover MIPI channel layout, interrupt numbering, the choice and size of the
 * NoC, and the copied fields. Many of them are the settings of a particular hardware id, so a
 * change to those settings shows up here as well.
 */
#include "ipu/command/hal/hardware_setup.h"

#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/command/base/testing/log_lines.h"
#include "ipu/command/hal/ipu_runtime_hwcfg.h"
#include "ipu/compiler/representation/isa_enums.h"

namespace {

using ::testing::ElementsAre;

// A configuration of `hardware_id` with the counts a device reported written in, as the set-up does.
RuntimeHardwareConfig DeviceConfig(unsigned hardware_id, int32_t stps, int32_t lbps,
                                   int32_t dma_channels) {
  // The settings arrive by value, so the overrides below stay within this one test's
  // configuration.
  RuntimeHardwareConfig config = GetRuntimeHardwareConfig(hardware_id);
  config.num_stencil_processors = stps;
  config.num_line_buffer_pools = lbps;
  config.dma_config.num_channels = dma_channels;
  return config;
}

// Builds a new description on every call, which FillIpuDescription needs because it appends the
// MIPI interfaces. A null compiler_config means the test does not care, and a local object takes
// that output.
IpuDescription Fill(const RuntimeHardwareConfig& config,
                    CompilerConfiguration* compiler_config = nullptr) {
  CompilerConfiguration ignored;
  IpuDescription description;
  FillIpuDescription(config, compiler_config != nullptr ? compiler_config : &ignored, &description);
  return description;
}

// Covers outputs that share DMA channels. Inputs end at 0 + 3 * 4 - 1 = 11 and the shared outputs
// at 12 + 4 - 1 = 15, so 16 channels are just enough.
TEST(FillIpuDescriptionTest, SharedMipiOutputsOfHardwareId8) {
  const RuntimeHardwareConfig config = DeviceConfig(8, 8, 9, 16);
  EXPECT_EQ(GetMaxMipiDmaChannelId(config), 15);
  const IpuDescription d = Fill(config);
  const MipiDescription& mipi = d.mipi_desc;
  EXPECT_EQ(mipi.max_row_length_pixels, 16384);
  EXPECT_EQ(mipi.num_mipi_input_interfaces, 3);
  EXPECT_EQ(mipi.max_num_mipi_input_interfaces_active, 2);
  EXPECT_EQ(mipi.num_mipi_output_interfaces, 2);
  EXPECT_TRUE(mipi.mipi_output_interfaces_share_dma_channels);
  // Inputs on channels 0 to 11, both outputs on 12 to 15.
  EXPECT_THAT(mipi.input_interfaces,
              ElementsAre(MipiInterfaceDescription{0, 4, 0, 0}, MipiInterfaceDescription{1, 4, 4, 4},
                          MipiInterfaceDescription{2, 4, 8, 8}));
  EXPECT_THAT(mipi.output_interfaces, ElementsAre(MipiInterfaceDescription{0, 4, 0, 12},
                                                  MipiInterfaceDescription{1, 4, 4, 12}));
  // DMA 0-15, processors 16-23, bus interface 24, MMU 25, 12 input streams, 8 output streams.
  const InterruptDescription& irq = d.interrupt_desc;
  EXPECT_EQ(irq.first_dma_channel_interrupt, 0);
  EXPECT_EQ(irq.first_stp_interrupt, 16);
  EXPECT_EQ(irq.bif_interrupt, 24);
  EXPECT_EQ(irq.mmu_interrupt, 25);
  EXPECT_EQ(irq.first_mipi_input_interrupt, 26);
  // 26 + 12 input streams gives 38, and 8 output streams after that give 46 in total. The outputs
  // count 4 streams each although they use the same four channels.
  EXPECT_EQ(irq.first_mipi_output_interrupt, 38);
  EXPECT_EQ(irq.num_interrupts, 46);
  // The larger of 9 pools and 8 processors + 1; here both come to 9.
  EXPECT_EQ(d.noc_desc->num_noc_nodes(), 9);
  // The description holds a pointer to the base type, so the cast is what tells a mesh from a
  // ring.
  EXPECT_NE(dynamic_cast<WideMeshNocDescription*>(d.noc_desc.get()), nullptr);
}

// The smallest layout: one input stream on channel 0 and one output stream on channel 1. Two DMA
// channels, two processors, the bus interface and the MMU take interrupts 0 to 5, so the MIPI
// streams get 6 and 7.
TEST(FillIpuDescriptionTest, SingleStreamMipiOfHardwareId5) {
  const RuntimeHardwareConfig config = DeviceConfig(5, 2, 3, 2);
  EXPECT_EQ(GetMaxMipiDmaChannelId(config), 1);
  const IpuDescription d = Fill(config);
  EXPECT_THAT(d.mipi_desc.input_interfaces, ElementsAre(MipiInterfaceDescription{0, 1, 0, 0}));
  EXPECT_THAT(d.mipi_desc.output_interfaces, ElementsAre(MipiInterfaceDescription{0, 1, 0, 1}));
  EXPECT_EQ(d.interrupt_desc.first_mipi_input_interrupt, 6);
  EXPECT_EQ(d.interrupt_desc.first_mipi_output_interrupt, 7);
  EXPECT_EQ(d.interrupt_desc.num_interrupts, 8);
  EXPECT_NE(dynamic_cast<BidirRingNocDescription*>(d.noc_desc.get()), nullptr);
}

TEST(FillIpuDescriptionTest, WithoutMipiTheInterfacesStayEmpty) {
  // Hardware id 11 with 32 channels and 14 processors: bus interface 46, MMU 47, 48 ids.
  const RuntimeHardwareConfig config = DeviceConfig(11, 14, 16, 32);
  // The value for a configuration without MIPI; with it no channel is claimed, and
  // FillIpuDescription skips its channel check altogether.
  EXPECT_EQ(GetMaxMipiDmaChannelId(config), -1);
  const IpuDescription d = Fill(config);
  EXPECT_TRUE(d.mipi_desc.input_interfaces.empty());
  EXPECT_TRUE(d.mipi_desc.output_interfaces.empty());
  EXPECT_EQ(d.mipi_desc.num_mipi_input_interfaces, 0);
  EXPECT_EQ(d.interrupt_desc.bif_interrupt, 46);
  EXPECT_EQ(d.interrupt_desc.mmu_interrupt, 47);
  EXPECT_EQ(d.interrupt_desc.num_interrupts, 48);
  // 16 pools outnumber 14 processors + 1, so the pools decide.
  EXPECT_EQ(d.noc_desc->num_noc_nodes(), 16);
  EXPECT_TRUE(d.has_jqs);
}

// Hardware id 13 is used with few and with many processors so that each side of the maximum wins
// once: 3 pools against 2 + 1, then 3 pools against 8 + 1.
TEST(FillIpuDescriptionTest, NocNodesAreTheLargerOfPoolsAndProcessorsPlusOne) {
  EXPECT_EQ(Fill(DeviceConfig(13, 2, 3, 32)).noc_desc->num_noc_nodes(), 3);
  EXPECT_EQ(Fill(DeviceConfig(13, 8, 3, 32)).noc_desc->num_noc_nodes(), 9);
  const IpuDescription d = Fill(DeviceConfig(13, 2, 3, 32));
  // Three nodes give seven ids: two full rounds and a return to node 0.
  EXPECT_EQ(d.noc_desc->clockwise_ids(), (std::vector<int32_t>{0, 1, 2, 0, 1, 2, 0}));
}

// Fields are overwritten with unusual values before the conversion, so a field that kept its
// default or was copied from the wrong source does not match by accident.
TEST(FillIpuDescriptionTest, CopiesTheConfiguration) {
  RuntimeHardwareConfig config = DeviceConfig(19, 4, 5, 16);
  // 2.9 tells truncation, which gives 2, from rounding, which would give 3.
  config.stencil_processor_config.request_throttle_window = 2.9f;
  config.stencil_processor_config.array_word_delay_cycles = 7;
  config.stp_clock_period_ps = 777;
  config.temperature_in_c = 85;
  config.voltage_in_volts = 1.9f;
  config.process_in_nm = 5;
  config.ddr_type = proto::HardwareConfig::LPDDR4X;
  CompilerConfiguration compiler_config;
  const IpuDescription d = Fill(config, &compiler_config);

  // The same latency of 12 must also reach stp.linebuffer_latency_, checked further down; one
  // setting feeds both structures.
  EXPECT_EQ(compiler_config, CompilerConfiguration(12, proto::CompilerConfig::ORMSGATE));
  EXPECT_EQ(d.hardware_id, 19);
  EXPECT_EQ(d.isa_version, proto::HardwareConfig::BELLCOURT);
  EXPECT_EQ(d.hardware_version_major, proto::HardwareConfig::ORMSGATE_MAJOR);
  EXPECT_EQ(d.num_stps, 4);
  EXPECT_EQ(d.num_lbps, 5);

  const StencilProcessorDescription& stp = d.stp_desc;
  EXPECT_EQ(stp.simd_width_, 16);
  EXPECT_EQ(stp.simd_height_, 16);
  EXPECT_EQ(stp.halo_width_, 4);
  EXPECT_EQ(stp.lanes_per_sram_bank_, 8);
  EXPECT_EQ(stp.number_of_register_[OPERAND_REGISTER_Temp], 6);
  EXPECT_EQ(stp.number_of_register_[OPERAND_REGISTER_Shift], 4);
  // 6 temp and 4 shift registers added together.
  EXPECT_EQ(stp.number_of_register_[OPERAND_REGISTER_Predicate], 10);
  EXPECT_EQ(stp.number_of_register_[OPERAND_REGISTER_ScalarTemp], 14);
  EXPECT_EQ(stp.number_of_register_[OPERAND_REGISTER_ScalarPredicate], 14);
  EXPECT_EQ(stp.number_of_register_[OPERAND_REGISTER_Interlock], 8);
  EXPECT_EQ(stp.number_of_register_[OPERAND_REGISTER_Spill], 64);
  EXPECT_EQ(stp.number_of_register_[OPERAND_REGISTER_Sheet], 64);
  EXPECT_EQ(stp.number_of_register_[OPERAND_REGISTER_ScalarSpill], 1024);
  EXPECT_EQ(stp.number_of_register_[OPERAND_REGISTER_SheetGenerator], 8);
  EXPECT_EQ(stp.scalar_memory_entries_, 1024);
  EXPECT_EQ(stp.instruction_memory_entries_, 2048);
  EXPECT_EQ(stp.sheet_request_delay_, 29);
  EXPECT_TRUE(stp.lbp_spanning_supported_);
  EXPECT_TRUE(stp.flip_scale_supported_);
  EXPECT_TRUE(stp.padding_supported_);
  EXPECT_TRUE(stp.check_unimplemented_fields_);
  EXPECT_TRUE(stp.lbp_stride_supported_);
  EXPECT_TRUE(stp.one_d_supported_);
  EXPECT_TRUE(stp.scalar_egress_supported_);
  EXPECT_EQ(stp.vote_delay_cycles_, 6);
  EXPECT_EQ(stp.array_word_delay_cycles_, 7);
  EXPECT_EQ(stp.request_throttle_rate_, 0.5f);
  EXPECT_EQ(stp.request_throttle_window_, 2);  // truncated
  EXPECT_EQ(stp.isa_version_, proto::HardwareConfig::BELLCOURT);
  EXPECT_EQ(stp.linebuffer_latency_, 12);
  // FillStpDescription does not assign this field, so 5 is what the description was constructed
  // with.
  EXPECT_EQ(stp.reserved_, 5);

  EXPECT_EQ(d.lbp_desc.max_num_line_buffers, 8);
  EXPECT_EQ(d.lbp_desc.max_num_line_buffer_channels, 256);
  EXPECT_EQ(d.lbp_desc.size_kbytes, 256);
  EXPECT_EQ(d.lbp_desc.lbp_version, 1);
  EXPECT_EQ(d.dma_desc.num_channels, 16);
  EXPECT_FALSE(d.dma_desc.aligned_offsets);
  EXPECT_TRUE(d.dma_desc.lbp_spanning_supported);
  EXPECT_EQ(d.dma_desc.mipi_input_noc_outstanding, 8);
  EXPECT_EQ(d.dma_desc.max_noc_outstanding, 8);
  EXPECT_EQ(d.dma_desc.max_mipi_input_stripe_height, 28);
  EXPECT_EQ(d.dma_desc.default_retry_interval, 100);
  EXPECT_EQ(d.master_clock_period_ps, 952);
  EXPECT_EQ(d.stp_clock_period_ps, 777);
  EXPECT_EQ(d.temperature_in_c, 85);
  // Exact comparison of floats holds here because the value is copied without arithmetic.
  EXPECT_EQ(d.voltage_in_volts, 1.9f);
  EXPECT_EQ(d.process_in_nm, 5);
  EXPECT_EQ(d.ddr_type, proto::HardwareConfig::LPDDR4X);
  // Comes from the interrupt controller's settings, not from the numbering in interrupt_desc.
  EXPECT_EQ(d.num_interrupts, 60);
  EXPECT_TRUE(d.has_jqs);
}

// Leaves the physical values alone, so it pins what the settings of hardware id 3 supply,
// including -1 for the processor clock period.
TEST(FillIpuDescriptionTest, DefaultSiliconValues) {
  const IpuDescription d = Fill(DeviceConfig(3, 2, 3, 2));
  EXPECT_EQ(d.temperature_in_c, 125);
  EXPECT_EQ(d.voltage_in_volts, 0.75f);
  EXPECT_EQ(d.process_in_nm, 8);
  EXPECT_EQ(d.ddr_type, proto::HardwareConfig::LPDDR5);
  EXPECT_EQ(d.stp_clock_period_ps, -1);
  EXPECT_FALSE(d.has_jqs);
}

// One channel short: 15 channels have ids 0 to 14, but the shared outputs need 15.
// GetMaxMipiDmaChannelId still answers, and only the fill aborts.
TEST(FillIpuDescriptionDeathTest, MipiInterfacesNeedTheirDmaChannels) {
  RuntimeHardwareConfig config = DeviceConfig(8, 8, 9, 15);
  EXPECT_EQ(GetMaxMipiDmaChannelId(config), 15);
  // The pattern quotes the checked expression, so renaming the variables in that CHECK requires
  // the same change here.
  EXPECT_DEATH(Fill(config),
               cmdrunner_testing::LogLinePattern(
                   'F', "hardware_setup.cc",
                   "Check failed: hw_cfg.dma_config.num_channels > std::max(max_input_dma_channel_id, "
                   "max_output_dma_channel_id) (15 vs. 15) "));
}

// Looks the flag up by name, so the parsing and printing functions are exercised through Abseil as
// on a command line. The flag is global to the process; the last valid case sets "default", so it
// ends the test at its default value.
TEST(UseCommandQueuesFlagTest, ParsesThreeValuesIgnoringCase) {
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag("use_command_queues");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->DefaultValue(), "default");
  EXPECT_EQ(flag->Help(), "Use command queues in ulx runtime");
  std::string error;
  struct Case {
    const char* text;
    UseCommandQueues value;
  };
  for (const Case& c : {Case{"TRUE", UseCommandQueues::kTrue}, Case{"False", UseCommandQueues::kFalse},
                        Case{"default", UseCommandQueues::kDefault}}) {
    EXPECT_TRUE(flag->ParseFrom(c.text, &error)) << c.text;
    EXPECT_EQ(absl::GetFlag(FLAGS_use_command_queues), c.value) << c.text;
  }
  EXPECT_FALSE(flag->ParseFrom("yes", &error));
  // A substring match, because Abseil may put its own text around the message from AbslParseFlag.
  EXPECT_THAT(error, ::testing::HasSubstr("unknown value for enumeration"));
  EXPECT_EQ(AbslUnparseFlag(UseCommandQueues::kTrue), "true");
  // 7 is no enumerator, so it is printed as a number.
  EXPECT_EQ(AbslUnparseFlag(static_cast<UseCommandQueues>(7)), "7");
}

}  // namespace
