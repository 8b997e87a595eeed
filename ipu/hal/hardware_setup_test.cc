/*
 * Checks how a hardware configuration record becomes an IpuDescription, and how IpuHardwareSetup
 * obtains that record from a simulated device or a configuration file. The FillIpuDescription
 * tests pass built-in records, some of them altered, straight to the fill functions. The fixture
 * tests register a simulated device under a path, so that ConfigureHardware and the HALs reach it
 * as they would a device node. The log is shared state: TakeLog hands over what has gathered, so
 * an exact comparison holds only if earlier lines were taken first.
 */
#include "ipu/hal/hardware_setup.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/hal/hal.h"
#include "ipu/hal/hal_test_util.h"
#include "ipu/hal/hardware_device.h"
#include "ipu/hal/ipu_hardware_setup.h"
#include "ipu/hal/ipu_runtime_hwcfg.h"
#include "ipu/hal/value_types_test_util.h"
#include "platform/device_files.h"
#include "platform/ipu/ipu_driver_interface.h"
#include "platform/ipu/simulated_ipu.h"

namespace {

namespace ipu_driver = platform::ipu_driver;

using ::ipu_hal_testing::LogLine;
using ::ipu_hal_testing::TakeLog;
using ::testing::ElementsAre;
using ::testing::Field;

// Every call fills a new description, since the MIPI tables are appended to and a second fill
// would double them. The compiler settings go to `pair` when one is given, otherwise to a local
// that is dropped.
IpuDescription Filled(const hwcfg::HardwareConfig& config, CompilerConfiguration* pair = nullptr) {
  IpuDescription description;
  CompilerConfiguration compiler_config;
  FillIpuDescription(config, pair != nullptr ? pair : &compiler_config, &description);
  return description;
}

TEST(FillIpuDescriptionTest, HardwareIdEight) {
  CompilerConfiguration compiler_config{0, 0};
  const IpuDescription d = Filled(GetIpuRuntimeHwConfig(8), &compiler_config);
  EXPECT_EQ(compiler_config, CompilerConfiguration(12, 6));
  EXPECT_EQ(d.hardware_id, 8);
  EXPECT_EQ(d.isa_version, 1);
  EXPECT_EQ(d.hardware_version_major, 1);
  EXPECT_EQ(d.num_stps, 8);
  EXPECT_EQ(d.num_lbps, 9);
  EXPECT_EQ(d.master_clock_period_ps, 1666);
  // The record's -1 is copied as it stands: it neither turns into the master clock period of 1666
  // nor leaves the description's initial 2000 in place.
  EXPECT_EQ(d.stp_clock_period_ps, -1);
  EXPECT_EQ(d.num_interrupts, 48);
  EXPECT_FALSE(d.has_jqs);

  // A wide mesh of max(9, 8 + 1) nodes.
  ASSERT_NE(dynamic_cast<const WideMeshNocDescription*>(d.noc_desc.get()), nullptr);
  EXPECT_EQ(d.noc_desc->num_noc_nodes(), 9);
  EXPECT_FALSE(d.noc_desc->clockwise_ids().empty());

  // Three inputs of 4 streams on channels 0-11; two outputs of 4 streams sharing channels 12-15.
  EXPECT_EQ(d.mipi_desc.num_mipi_input_interfaces, 3);
  EXPECT_EQ(d.mipi_desc.max_num_mipi_input_interfaces_active, 2);
  EXPECT_EQ(d.mipi_desc.num_mipi_output_interfaces, 2);
  EXPECT_EQ(d.mipi_desc.max_row_length_pixels, 16384);
  EXPECT_TRUE(d.mipi_desc.mipi_output_interfaces_share_dma_channels);
  EXPECT_THAT(d.mipi_desc.input_interfaces,
              ElementsAre(MipiInterfaceDescription{0, 4, 0, 0}, MipiInterfaceDescription{1, 4, 4, 4},
                          MipiInterfaceDescription{2, 4, 8, 8}));
  // Stream ids keep counting across interfaces even where the DMA channels are shared, so the
  // second output begins at stream 4 but again at channel 12.
  EXPECT_THAT(d.mipi_desc.output_interfaces,
              ElementsAre(MipiInterfaceDescription{0, 4, 0, 12},
                          MipiInterfaceDescription{1, 4, 4, 12}));

  // DMA 0-15, STPs 16-23, BIF 24, MMU 25, 12 input streams 26-37, 8 output streams 38-45.
  const InterruptDescription& i = d.interrupt_desc;
  EXPECT_EQ(i.first_dma_channel_interrupt, 0);
  EXPECT_EQ(i.first_stp_interrupt, 16);
  EXPECT_EQ(i.bif_interrupt, 24);
  EXPECT_EQ(i.mmu_interrupt, 25);
  EXPECT_EQ(i.first_mipi_input_interrupt, 26);
  EXPECT_EQ(i.first_mipi_output_interrupt, 38);
  // This counts the interrupts that were given a number: 16 + 8 + 1 + 1 + 12 + 8 = 46. The
  // configured total in d.num_interrupts stays 48, which leaves two without a source.
  EXPECT_EQ(i.num_interrupts, 46);

  const StencilProcessorDescription& s = d.stp_desc;
  const int64_t* r = s.number_of_register_;
  EXPECT_EQ(r[OPERAND_REGISTER_NONE], 0);
  EXPECT_EQ(r[OPERAND_REGISTER_Temp], 6);
  EXPECT_EQ(r[OPERAND_REGISTER_Shift], 4);
  // The record has no field for predicate registers. The expected 10 equals the 6 temp plus the 4
  // shift registers, and the 14 scalar predicates below equal the 14 scalar temps.
  EXPECT_EQ(r[OPERAND_REGISTER_Predicate], 10);
  EXPECT_EQ(r[OPERAND_REGISTER_ScalarTemp], 14);
  EXPECT_EQ(r[OPERAND_REGISTER_ScalarPredicate], 14);
  EXPECT_EQ(r[OPERAND_REGISTER_Broadcast], 0);
  EXPECT_EQ(r[OPERAND_REGISTER_Interlock], 8);
  EXPECT_EQ(r[OPERAND_REGISTER_Spill], 64);
  EXPECT_EQ(r[OPERAND_REGISTER_ScalarSpill], 1024);
  EXPECT_EQ(r[OPERAND_REGISTER_ScalarConst], 0);
  EXPECT_EQ(r[OPERAND_REGISTER_Sheet], 64);
  EXPECT_EQ(r[OPERAND_REGISTER_SheetGenerator], 8);
  EXPECT_EQ(r[OPERAND_REGISTER_Vote], 0);
  EXPECT_EQ(s.lanes_per_sram_bank_, 8);
  EXPECT_EQ(s.instruction_width_in_words_, 8);
  EXPECT_EQ(s.request_throttle_rate_, 0.5f);
  // The window is a float in the record but an int32_t in the description, so only whole values
  // can come through the fill unchanged.
  EXPECT_EQ(s.request_throttle_window_, 2);
  // Comes from the compiler section of the record, not from the stencil processor's; it is the
  // same 12 as the first half of compiler_config.
  EXPECT_EQ(s.linebuffer_latency_, 12);
  EXPECT_EQ(s.reserved_, 5);
  EXPECT_EQ(s.sheet_request_delay_, 29);
  EXPECT_EQ(s.vote_delay_cycles_, 6);
  EXPECT_EQ(s.isa_version_, 1);
  // The halo is added once, not once per side: 16 lanes and a halo of 4 make 20.
  EXPECT_EQ(s.GetSheetWidth(true), 20);
  EXPECT_EQ(s.GetSheetHeight(false), 16);

  EXPECT_EQ(d.lbp_desc.max_num_line_buffers, 8);
  EXPECT_EQ(d.lbp_desc.max_num_line_buffer_channels, 256);
  EXPECT_EQ(d.lbp_desc.size_kbytes, 256);
  EXPECT_EQ(d.lbp_desc.lbp_version, 0);
  EXPECT_FALSE(d.lbp_desc.DoesSupportLineBufferChaining());
  EXPECT_EQ(d.dma_desc.num_channels, 16);
  EXPECT_EQ(d.dma_desc.reserved_64, 64);
  EXPECT_EQ(d.dma_desc.max_noc_outstanding, 8);
  EXPECT_EQ(d.dma_desc.mipi_input_noc_outstanding, 8);
  EXPECT_EQ(d.dma_desc.max_mipi_input_stripe_height, 28);
  EXPECT_EQ(d.dma_desc.default_retry_interval, 100);
  EXPECT_TRUE(d.dma_desc.aligned_offsets);
}

// MipiConfig itself defaults to 3 input interfaces, so the zero count here shows that a record
// without MIPI leaves the MIPI description untouched instead of copying those defaults.
TEST(FillIpuDescriptionTest, FieldsWithoutMipiKeepTheDefaults) {
  const IpuDescription d = Filled(GetIpuRuntimeHwConfig(16));
  EXPECT_EQ(d.mipi_desc.num_mipi_input_interfaces, 0);
  EXPECT_TRUE(d.mipi_desc.input_interfaces.empty());
  EXPECT_EQ(d.interrupt_desc.first_stp_interrupt, 32);
  // 32 DMA channels, 12 stencil processors, then one interrupt each for BIF and MMU. Without MIPI
  // no stream interrupts follow.
  EXPECT_EQ(d.interrupt_desc.num_interrupts, 32 + 12 + 2);
  EXPECT_TRUE(d.has_jqs);
  EXPECT_TRUE(d.stp_desc.flip_scale_supported_);
  EXPECT_TRUE(d.dma_desc.lbp_spanning_supported);
  EXPECT_FALSE(d.dma_desc.aligned_offsets);
  // The 12 stencil processors alone would need 12 + 1 = 13 nodes, so the 14 comes from the number
  // of line-buffer pools.
  EXPECT_EQ(d.noc_desc->num_noc_nodes(), 14);
}

TEST(FillIpuDescriptionTest, NocKindAndNodes) {
  struct Case {
    const char* type;
    int stps, lbps;
    bool wide_mesh;
    int nodes;
  };
  // The type is compared exactly: a trailing blank or a capital letter yields the ring, just as
  // "ring" and "simple" do. Both kinds size themselves by the same rule, the larger of lbps and
  // stps + 1: 14 and 16 give 16, 2 and 2 give 3, 12 and 3 give 13.
  const Case cases[] = {
      {"wide_mesh", 14, 16, true, 16}, {"wide_mesh", 2, 2, true, 3},
      {"wide_mesh ", 2, 3, false, 3},  {"Wide_mesh", 2, 3, false, 3},
      {"ring", 8, 9, false, 9},        {"simple", 12, 3, false, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    hwcfg::HardwareConfig config = GetIpuRuntimeHwConfig(11);
    config.noc_config.type = c.type;
    config.num_stencil_processors = c.stps;
    config.num_line_buffer_pools = c.lbps;
    const IpuDescription d = Filled(config);
    // The NoC description is tested against both classes, so a case passes only if it is the
    // expected kind and not the other one as well.
    EXPECT_EQ(dynamic_cast<const WideMeshNocDescription*>(d.noc_desc.get()) != nullptr,
              c.wide_mesh);
    EXPECT_EQ(dynamic_cast<const BidirRingNocDescription*>(d.noc_desc.get()) != nullptr,
              !c.wide_mesh);
    EXPECT_EQ(d.noc_desc->num_noc_nodes(), c.nodes);
  }
  // A fresh description holds an empty ring.
  const IpuDescription fresh;
  ASSERT_NE(dynamic_cast<const BidirRingNocDescription*>(fresh.noc_desc.get()), nullptr);
  EXPECT_EQ(fresh.noc_desc->num_noc_nodes(), 0);
  EXPECT_EQ(fresh.stp_clock_period_ps, 2000);
}

TEST(FillIpuDescriptionDeathTest, MipiInterfacesMustFitTheDmaChannels) {
  // Hardware id 5: input channel 0 and output channel 1 of 2.
  const IpuDescription d = Filled(GetIpuRuntimeHwConfig(5));
  EXPECT_THAT(d.mipi_desc.input_interfaces, ElementsAre(MipiInterfaceDescription{0, 1, 0, 0}));
  EXPECT_THAT(d.mipi_desc.output_interfaces, ElementsAre(MipiInterfaceDescription{0, 1, 0, 1}));
  hwcfg::HardwareConfig moved = GetIpuRuntimeHwConfig(5);
  // The two DMA channels have ids 0 and 1. Moving the output from channel 1 to 2 makes the highest
  // id equal to the channel count, and the check demands a count strictly above it, hence "2 vs.
  // 2".
  moved.mipi_config.mipi_output_first_dma_channel_id = 2;
  MipiDescription mipi;
  EXPECT_FATAL(FillMipiDescription(moved, &mipi), "hardware_setup.cc",
               "Check failed: hw_cfg.dma_config.num_channels > std::max(max_input_dma_channel_id, "
               "max_output_dma_channel_id) (2 vs. 2) ");
  // Unshared outputs occupy one channel block each.
  hwcfg::HardwareConfig unshared = GetIpuRuntimeHwConfig(8);
  // The inputs still end at channel 11. The first output now takes 12 to 15 and the second 16 to
  // 19, so the highest id is 19 with only 16 channels present.
  unshared.mipi_config.mipi_output_interfaces_share_dma_channels = false;
  EXPECT_FATAL(Filled(unshared), "hardware_setup.cc",
               "Check failed: hw_cfg.dma_config.num_channels > std::max(max_input_dma_channel_id, "
               "max_output_dma_channel_id) (16 vs. 19) ");
}

// An IpuHardwareSetup on a simulated device.
class IpuHardwareSetupTest : public ::testing::Test {
 protected:
  // Differs from the default path /dev/tessarel, so these tests do not depend on whether the
  // machine has a node there.
  static constexpr char kPath[] = "/dev/tessarel-setup-test";

  IpuHardwareSetupTest() {
    platform::IpuCapabilities caps;
    // The device reports major version 3 while the built-in record for hardware id 12 says 2,
    // which lets a test tell which of the two a version came from.
    caps.version_major = 3;
    caps.version_minor = 2;
    caps.version_build = 9;
    caps.hardware_id = 12;
    caps.num_stps = 6;
    caps.num_lbps = 7;
    caps.num_interrupts = 40;
    caps.num_dma_channels = 20;
    device_ = std::make_shared<platform::SimulatedIpu>(caps);
    platform::RegisterDevice(kPath, device_);
    // Drops whatever was logged before the test body, so that exact log comparisons see only the
    // test's own lines.
    TakeLog();
  }
  // The registration lives outside the fixture and has to be undone before the next test puts its
  // own device under the same path.
  ~IpuHardwareSetupTest() override { platform::UnregisterDevice(kPath); }

  // Kept so that a test can change capabilities, inject failures or read back requests on the very
  // device that the setup reaches through kPath.
  std::shared_ptr<platform::SimulatedIpu> device_;
};

TEST_F(IpuHardwareSetupTest, CountsComeFromTheDeviceAndTheRestFromTheBuiltInConfiguration) {
  IpuHardwareSetup setup;
  ASSERT_EQ(setup.ConfigureHardware(kPath), 0);
  EXPECT_EQ(setup.GetHardwareId(), 12);
  EXPECT_EQ(setup.GetHardwareVersionMajor(), 3);
  EXPECT_EQ(setup.GetHardwareVersionMinor(), 2);
  EXPECT_EQ(setup.GetHardwareVersionBuild(), 9);
  // The description's version is the built-in configuration's.
  EXPECT_EQ(setup.GetIpuDescription()->hardware_version_major, 2);
  EXPECT_EQ(setup.GetNumStps(), 6);
  EXPECT_EQ(setup.GetNumLbps(), 7);
  EXPECT_EQ(setup.GetNumInterrupts(), 40);
  EXPECT_EQ(setup.GetNumDmaChannels(), 20);
  EXPECT_EQ(setup.GetDmaDescription()->num_channels, 20);
  // The 20 DMA channels take interrupts 0 to 19. The device's channel count must therefore be in
  // the record before the description is filled, or the numbering would rest on the built-in
  // count.
  EXPECT_EQ(setup.GetInterruptDescription()->first_stp_interrupt, 20);
  // The larger of 7 pools and 6 + 1 processors, both taken from the device's counts.
  EXPECT_EQ(setup.GetIpuDescription()->noc_desc->num_noc_nodes(), 7);
  EXPECT_EQ(setup.GetMasterClockPeriodPs(), 1388);
  EXPECT_EQ(setup.GetStpClockPeriodPs(), -1);
  EXPECT_EQ(setup.GetLbpSizeKbytes(), 256);
  EXPECT_EQ(setup.GetMaxNumLineBuffers(), 8);
  EXPECT_EQ(setup.GetMaxNumLineBufferConsumers(), 8);
  EXPECT_EQ(setup.GetMaxNumLineBufferChannels(), 256);
  EXPECT_EQ(setup.GetMaxNumLineBufferFbRows(), 4095);
  EXPECT_EQ(setup.GetExecutionPlatform(), proto::HardwareConfig::DEVICE);
  EXPECT_EQ(setup.GetNumMipiInputInterfaces(), 3);
  EXPECT_EQ(setup.GetNumMipiOutputInterfaces(), 2);
  EXPECT_EQ(setup.GetMipiInputInterface(2), (MipiInterfaceDescription{2, 4, 8, 8}));
  EXPECT_EQ(setup.GetMipiOutputInterface(1), (MipiInterfaceDescription{1, 4, 4, 12}));
  EXPECT_EQ(setup.GetMipiDescriptionCopy().output_interfaces.size(), 2u);
  EXPECT_EQ(setup.GetStpDescription().lane_group_width_, 4);
  EXPECT_EQ(setup.GetLbpDescription().lbp_version, 1);
  // The device's counts are written into the record too, so a caller that fills its own
  // description from hardware_config() gets the same 6 processors.
  EXPECT_EQ(setup.hardware_config().num_stencil_processors, 6);
  // A built-in value; the record's plain default would be 128.
  EXPECT_EQ(setup.hardware_config().dram_config.latency_in_cycles, 119);
  // The descriptor used for the capabilities is closed again; one request was made.
  const std::vector<platform::SimulatedIpu::Request> requests = device_->TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request, 0x80247001u);
}

TEST_F(IpuHardwareSetupTest, AHardwareConfigurationFileReplacesTheBuiltInOneWhereItFits) {
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char folder[] = "/tmp/hwcfg-setup-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/board.hwcfg";
  // Configures a fresh setup from the given text and checks that its description is filled exactly
  // when the result is 0. scalar_memory_entries_ is 0 until the fill, so it tells a filled
  // description from an untouched one.
  auto configure = [&](const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before ConfigureHardware reads it.
    std::ofstream(path) << text;
    IpuHardwareSetup setup;
    setup.SetHardwareConfigPath(path);
    const int result = setup.ConfigureHardware(kPath);
    EXPECT_EQ(setup.GetStpDescription().scalar_memory_entries_ > 0, result == 0);
    return result;
  };
  {
    // Fields left out take the record's defaults, hence 1 pool, 16 channels and major version 0
    // below. The interrupt count has to be given: its default of 48 exceeds the device's 40 and
    // would be refused.
    std::ofstream(path) << "hardware_id: 12 num_stencil_processors: 2 clock_period_ps: 999\n"
                           "interrupt_controller_config { num_interrupts: 40 }\n"
                           "compiler_config { linebuffer_latency: 9 }\n";
    std::unique_ptr<HardwareSetup> setup = CreateIpuHardwareSetup(kPath, path);
    ASSERT_NE(setup, nullptr);
    // The file's values, not the built-in configuration's nor the device's counts.
    EXPECT_EQ(setup->GetNumStps(), 2);
    EXPECT_EQ(setup->GetNumLbps(), 1);
    EXPECT_EQ(setup->GetNumDmaChannels(), 16);
    EXPECT_EQ(setup->GetMasterClockPeriodPs(), 999);
    EXPECT_EQ(setup->GetIpuDescription()->hardware_version_major, 0);
    EXPECT_EQ(setup->GetStpDescription().linebuffer_latency_, 9);
    // Where it runs is the device's answer.
    EXPECT_EQ(setup->GetExecutionPlatform(), proto::HardwareConfig::DEVICE);
    // The hardware abstraction works on the device as before.
    std::unique_ptr<HalInterface> hal = setup->CreateHal();
    ASSERT_NE(hal, nullptr);
    ASSERT_EQ(hal->Initialize(), 0);
    // Processor ids start at 1, so 2 is the last one that the file's count covers.
    EXPECT_EQ(hal->AllocateProcessor(2), 0);
    EXPECT_TRUE(TakeLog().empty());
  }
  // `file` is the source expected to log the refusal: the setup for a mismatch with the device,
  // the reader for a value it rejects itself. `log` is the part of the message after the path.
  struct Row {
    const char* name;
    const char* text;
    const char* file;
    const char* log;
  };
  constexpr char kSetup[] = "ipu_hardware_setup.cc";
  // The first four rows leave the interrupt count at its default of 48, also above the device's
  // 40, yet each logs just its own complaint. The interrupt limit is thus checked after the
  // others, and the first mismatch ends the configuration.
  for (const Row& row : {
           Row{"another hardware id", "hardware_id: 8", kSetup,
               " describes hardware id 8; the IPU reports hardware id 12"},
           Row{"more processors than the device", "hardware_id: 12 num_stencil_processors: 7", kSetup,
               ": num_stencil_processors 7 exceeds the IPU's 6"},
           Row{"more pools", "hardware_id: 12 num_line_buffer_pools: 8", kSetup,
               ": num_line_buffer_pools 8 exceeds the IPU's 7"},
           Row{"more channels", "hardware_id: 12 dma_config { num_channels: 21 }", kSetup,
               ": dma_config.num_channels 21 exceeds the IPU's 20"},
           Row{"more interrupts", "hardware_id: 12 interrupt_controller_config { num_interrupts: 41 }", kSetup,
               ": interrupt_controller_config.num_interrupts 41 exceeds the IPU's 40"},
           Row{"a file the reader refuses", "hardware_id: 12 num_stencil_processors: 0",
               "hardware_config_file.cc",
               ": num_stencil_processors must be at least 1"},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(configure(row.text), -EINVAL);
    EXPECT_THAT(TakeLog(), ElementsAre(LogLine{6, row.file, std::string("Hardware configuration file ") +
                                                          path + row.log}));
  }
  // Leaves the folder empty, which rmdir needs at the end of the test.
  unlink(path.c_str());
  // A named file that cannot be read is an error, with no fallback to the built-in configuration.
  // The reader logs first, then the factory adds the return code; -2 is -ENOENT.
  EXPECT_EQ(CreateIpuHardwareSetup(kPath, path), nullptr);
  EXPECT_THAT(TakeLog(), ElementsAre(Field(&LogLine::file, "hardware_config_file.cc"),
                                     LogLine{6, "hardware_device.cc",
                                             "ConfigureHardware failed with return code -2"}));
  rmdir(folder);
}

TEST_F(IpuHardwareSetupTest, ExecutionPlatform) {
  struct Case {
    bool qemu, fpga;
    proto::HardwareConfig::ExecutionPlatform platform;
  };
  // Emulation takes precedence: with both flags set the platform is EMULATION, and FPGA is
  // reported only when on_qemu is false.
  for (const Case& c : {Case{true, true, proto::HardwareConfig::EMULATION},
                        Case{true, false, proto::HardwareConfig::EMULATION},
                        Case{false, true, proto::HardwareConfig::FPGA},
                        Case{false, false, proto::HardwareConfig::DEVICE}}) {
    // Starting from the current capabilities keeps the hardware id and counts valid, and both
    // flags are overwritten on each pass, so nothing carries over from the case before.
    platform::IpuCapabilities caps = device_->capabilities();
    caps.on_qemu = c.qemu;
    caps.on_fpga = c.fpga;
    device_->SetCapabilities(caps);
    IpuHardwareSetup setup;
    ASSERT_EQ(setup.ConfigureHardware(kPath), 0);
    EXPECT_EQ(setup.GetExecutionPlatform(), c.platform);
  }
}

TEST_F(IpuHardwareSetupTest, FailuresAreReturnedAfterAnErrorLog) {
  {
    IpuHardwareSetup setup;
    // A failed open returns plain -1 and the reason appears only in the log, whereas the later
    // failures return a negative errno value.
    EXPECT_EQ(setup.ConfigureHardware("/dev/no-such-ipu"), -1);
    EXPECT_THAT(TakeLog(), ElementsAre(LogLine{6, "ipu_hardware_setup.cc",
                                               "Failed to open IPU device. Error: No such file or "
                                               "directory File: /dev/no-such-ipu"}));
  }
  {
    // The injected error is used up by this one request: the next block gets its capabilities and
    // fails only on the hardware id.
    device_->FailNextRequests(ipu_driver::kGetCapabilities, EIO);
    IpuHardwareSetup setup;
    EXPECT_EQ(setup.ConfigureHardware(kPath), -EIO);
    EXPECT_THAT(TakeLog(), ElementsAre(LogLine{6, "ipu_hardware_setup.cc",
                                               "Failed to get IPU capabilities. Error: "
                                               "Input/output error"}));
    // A failed capability request leaves the description unfilled, the state in which CreateHal
    // stops the program.
    EXPECT_EQ(setup.GetIpuDescription()->stp_desc.scalar_memory_entries_, 0);
  }
  {
    // The id stays 4 for the rest of the test, so the factory call at the end meets the same
    // failure. Its -22 is -EINVAL.
    device_->SetHardwareId(4);
    IpuHardwareSetup setup;
    EXPECT_EQ(setup.ConfigureHardware(kPath), -EINVAL);
    EXPECT_THAT(TakeLog(),
                ElementsAre(LogLine{6, "ipu_hardware_setup.cc",
                                    "No built-in hardware configuration for IPU hardware id 4"}));
  }
  EXPECT_EQ(CreateIpuHardwareSetup(kPath), nullptr);
  EXPECT_THAT(TakeLog(),
              ElementsAre(LogLine{6, "ipu_hardware_setup.cc",
                                  "No built-in hardware configuration for IPU hardware id 4"},
                          LogLine{6, "hardware_device.cc",
                                  "ConfigureHardware failed with return code -22"}));
}

TEST_F(IpuHardwareSetupTest, CreateIpuHardwareSetupAndItsHals) {
  std::unique_ptr<HardwareSetup> setup = CreateIpuHardwareSetup(kPath);
  ASSERT_NE(setup, nullptr);
  std::unique_ptr<HalInterface> first = setup->CreateHal();
  std::unique_ptr<HalInterface> second = setup->CreateHal();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Each HAL is a client of its own: resources one holds are busy for the other.
  ASSERT_EQ(first->Initialize(), 0);
  EXPECT_EQ(first->AllocateProcessor(1), 0);
  // `second` has not been initialized, yet its request reaches the device and is turned down
  // there, because `first` holds the processor.
  EXPECT_EQ(second->AllocateProcessor(1), -EBUSY);
  EXPECT_EQ(device_->ResourceOwner(platform::IpuResource::kStp, 1), 2);
  // Destroying a HAL gives back what it held: the owner drops to 0, meaning free, and `second` can
  // then take processor 1.
  first.reset();
  EXPECT_EQ(device_->ResourceOwner(platform::IpuResource::kStp, 1), 0);
  EXPECT_EQ(second->AllocateProcessor(1), 0);

  // The device going away after configuration: no HAL.
  platform::UnregisterDevice(kPath);
  // CreateHal needs the device at each call, since every HAL gets a descriptor of its own; the
  // stored description alone is not enough.
  EXPECT_EQ(setup->CreateHal(), nullptr);
}

TEST(IpuHardwareSetupDefaultPathTest, AnEmptyPathSelectsTheDefaultDevice) {
  // The test puts a simulated device under the default path, so it gives way when a node exists
  // there and no simulated device is registered for it.
  if (platform::FindDevice("/dev/tessarel") == nullptr && access("/dev/tessarel", F_OK) == 0) {
    GTEST_SKIP() << "a real IPU node exists";
  }
  IpuHardwareSetup setup;
  EXPECT_EQ(setup.device_path(), "/dev/tessarel");
  setup.SetDevicePath("/dev/elsewhere");
  EXPECT_EQ(setup.device_path(), "/dev/elsewhere");
  auto device = std::make_shared<platform::SimulatedIpu>();
  platform::RegisterDevice("/dev/tessarel", device);
  // An empty argument selects the default path again; it does not mean keeping the /dev/elsewhere
  // stored just before.
  EXPECT_EQ(setup.ConfigureHardware(""), 0);
  EXPECT_EQ(setup.device_path(), "/dev/tessarel");
  EXPECT_EQ(setup.GetHardwareId(), 8);
  // There is no fixture here to undo the registration, so the test does it itself.
  platform::UnregisterDevice("/dev/tessarel");
}

TEST_F(IpuHardwareSetupTest, MisuseStops) {
  IpuHardwareSetup unconfigured;
  // CreateHal requires a successful ConfigureHardware first. The check reads
  // scalar_memory_entries_, which is still at its initial 0 here.
  EXPECT_FATAL(unconfigured.CreateHal(), "ipu_hardware_setup.cc",
               "Check failed: ipu_desc_.stp_desc.scalar_memory_entries_ > 0 (0 vs. 0) ");
  IpuHardwareSetup setup;
  ASSERT_EQ(setup.ConfigureHardware(kPath), 0);
  // With three input interfaces the valid indexes are 0 to 2, so 3 is the first one past the
  // table; the next line tries the other end with a negative index. Each death test runs its
  // statement in a child process, so `setup` survives the first for use in the second.
  EXPECT_DEATH(setup.GetMipiInputInterface(3), "");
  EXPECT_DEATH(setup.GetMipiOutputInterface(-1), "");
}

}  // namespace
