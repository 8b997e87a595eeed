/*
 * Runs the setup against simulated device nodes registered under the paths it opens, so no IPU is
 * needed. A test usually adds nodes through IpuNodes, configures a setup from NewSetup and then
 * compares the return value, the requests the simulated IPU received, the files still open and the
 * exact log lines. The sleeper from NewSetup records each wait instead of sleeping, and its
 * callback lets a test change the nodes between two opens. Node registrations and the captured log
 * are shared by the whole process, so tests clear or undo what could leak into the next check.
 */
#include "ipu/command/hal/ipu_hardware_setup.h"

#include <errno.h>

#include <memory>
#include <string>
#include <vector>

#include "base/vlog_is_on.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/command/base/testing/log_lines.h"
#include "ipu/command/hal/hal_test_devices.h"
#include "ipu/hal/hal.h"
#include "ipu/hal/value_types_test_util.h"
#include "platform/ipu/ipu_driver_interface.h"

namespace {

namespace ipu_driver = platform::ipu_driver;

using cmdrunner_hal_testing::CapabilitiesOf;
using cmdrunner_hal_testing::FailingNode;
using cmdrunner_hal_testing::IpuNodes;
using cmdrunner_hal_testing::kError;
using cmdrunner_hal_testing::kInfo;
using cmdrunner_hal_testing::LogLine;
using cmdrunner_hal_testing::TakeLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Request = platform::SimulatedIpu::Request;

// Log lines are matched with the name of the source file that wrote them, so renaming the setup's
// source file means changing this too.
constexpr char kSetup[] = "ipu_hardware_setup.cc";
constexpr int kVerbose = 3;  // verbose messages go to the Android log at DEBUG

::testing::Environment* const capture_environment =
    ::testing::AddGlobalTestEnvironment(new ipu_hal_testing::CaptureEnvironment);

// Keeps the order of the requests, so ElementsAre on the result checks the number of requests as
// well as their kind.
std::vector<unsigned long> RequestNumbers(const std::vector<Request>& requests) {
  std::vector<unsigned long> numbers;
  for (const Request& request : requests) numbers.push_back(request.request);
  return numbers;
}

// Fixture with the simulated nodes and the recorded waits. Setups made by NewSetup write into
// sleeps_ through a pointer to the fixture, so they must not outlive it; the tests hold them in
// local variables.
class IpuHardwareSetupTest : public ::testing::Test {
 protected:
  // Throws away lines logged earlier, so that the exact log comparisons see what this test caused
  // and nothing else.
  void SetUp() override { TakeLog(); }

  // A setup whose waits are recorded; `on_sleep` runs after each (the chip may power on there).
  std::unique_ptr<IpuHardwareSetup> NewSetup(std::function<void(int)> on_sleep = nullptr) {
    return std::make_unique<IpuHardwareSetup>([this, on_sleep](absl::Duration duration) {
      // Recorded before the callback runs, so the callback gets 1 during the first wait, 2 during
      // the second.
      sleeps_.push_back(duration);
      if (on_sleep) on_sleep(static_cast<int>(sleeps_.size()));
    });
  }

  IpuNodes nodes_;
  std::vector<absl::Duration> sleeps_;
};

// Both nodes work and report different ids, so an id of 8 proves that the answer came from
// "/dev/tessarel" and not from the chip, which reports 19.
TEST_F(IpuHardwareSetupTest, AutomaticChoicePrefersTessarel) {
  nodes_.AddTessarel(CapabilitiesOf(8));
  nodes_.AddChip(CapabilitiesOf(19), /*powered_on=*/true);
  auto setup = NewSetup();
  ASSERT_EQ(setup->ConfigureHardware(""), 0);
  EXPECT_EQ(setup->device_path(), "/dev/tessarel");
  EXPECT_EQ(setup->GetHardwareId(), 8);
  EXPECT_THAT(RequestNumbers(nodes_.tessarel_ipu->TakeRequests()), ElementsAre(ipu_driver::kGetCapabilities));
  // The existence test on "/dev/tessarel" already succeeds, so the choice never gets as far as
  // opening the chip's node.
  EXPECT_EQ(nodes_.chip->opens(), 0);
  EXPECT_EQ(nodes_.LiveFiles(), 0);
  EXPECT_THAT(TakeLog(), IsEmpty());
}

// With no "/dev/tessarel", the choice falls to "/dev/ipu". The request number matters here: each
// node has its own, and the setup must pick the one that fits the node it opened.
TEST_F(IpuHardwareSetupTest, AutomaticChoiceTakesTheChipIpuWhenItsStateManagerExists) {
  nodes_.AddChip(CapabilitiesOf(19), /*powered_on=*/true);
  auto setup = NewSetup();
  ASSERT_EQ(setup->ConfigureHardware(""), 0);
  EXPECT_EQ(setup->device_path(), "/dev/ipu");
  EXPECT_EQ(setup->GetHardwareId(), 19);
  EXPECT_THAT(RequestNumbers(nodes_.chip_ipu->TakeRequests()), ElementsAre(ipu_driver::kGetCapabilitiesChip));
  EXPECT_EQ(nodes_.LiveFiles(), 0);
  // The chip is already powered on, so the first open succeeds and the retry loop is not entered.
  EXPECT_THAT(sleeps_, IsEmpty());
}

// The -1 comes from SetDevicePath and is passed on unchanged. The path keeps its initial value, as
// neither existence test let it be replaced.
TEST_F(IpuHardwareSetupTest, NoNodeAtAll) {
  auto setup = NewSetup();
  EXPECT_EQ(setup->ConfigureHardware(""), -1);
  EXPECT_EQ(setup->device_path(), "/dev/tessarel");
  EXPECT_THAT(TakeLog(), ElementsAre(LogLine{kError, kSetup, "No valid tessarel/ipu device."}));
}

// "/dev/ipu" appears 20 ms after the first open: the retry after 15 ms fails, the one after 30 ms
// succeeds.
TEST_F(IpuHardwareSetupTest, RetriesUntilTheChipIpuAppears) {
  nodes_.AddChip(CapabilitiesOf(19), /*powered_on=*/false);
  // Powers the chip on inside the second wait, which comes before the second retry's open. The
  // first open and the first retry therefore fail with ENOENT, the second retry succeeds, and no
  // third wait is recorded.
  auto setup = NewSetup([this](int sleeps) {
    if (sleeps == 2) nodes_.PowerOnChip();
  });
  ASSERT_EQ(setup->ConfigureHardware(""), 0);
  EXPECT_THAT(sleeps_, ElementsAre(absl::Milliseconds(15), absl::Milliseconds(15)));
  EXPECT_THAT(TakeLog(), ElementsAre(LogLine{kInfo, kSetup, "Retrying open of /dev/ipu: Attempt #1"},
                                     LogLine{kInfo, kSetup, "Retrying open of /dev/ipu: Attempt #2"}));
  EXPECT_THAT(RequestNumbers(nodes_.chip_ipu->TakeRequests()), ElementsAre(ipu_driver::kGetCapabilitiesChip));
  EXPECT_EQ(nodes_.LiveFiles(), 0);
}

// The full retry path: one open, then three rounds of wait, log line and open, each ending in
// ENOENT. The final message is the powered-off one because the last error is still ENOENT.
TEST_F(IpuHardwareSetupTest, PoweredOffChipAfterThreeRetries) {
  nodes_.AddChip(CapabilitiesOf(19), /*powered_on=*/false);
  auto setup = NewSetup();
  // A path given by the caller gets the same retries as a chosen one, since they depend on the
  // path, the error and the state manager's node.
  EXPECT_EQ(setup->ConfigureHardware("/dev/ipu"), -ENOENT);
  EXPECT_THAT(sleeps_, ElementsAre(absl::Milliseconds(15), absl::Milliseconds(15),
                                   absl::Milliseconds(15)));
  EXPECT_THAT(TakeLog(),
              ElementsAre(LogLine{kInfo, kSetup, "Retrying open of /dev/ipu: Attempt #1"},
                          LogLine{kInfo, kSetup, "Retrying open of /dev/ipu: Attempt #2"},
                          LogLine{kInfo, kSetup, "Retrying open of /dev/ipu: Attempt #3"},
                          LogLine{kError, kSetup,
                                  "Attempt to use Vapora IPU while powered off: No such file or "
                                  "directory [2]"}));
  // The configuration failed without changing anything; the next one may succeed.
  EXPECT_EQ(setup->GetHardwareId(), 0);
  // The same setup object is used again. The empty path leads back to "/dev/ipu" because the state
  // manager exists and "/dev/tessarel" does not.
  nodes_.PowerOnChip();
  EXPECT_EQ(setup->ConfigureHardware(""), 0);
  EXPECT_EQ(setup->GetHardwareId(), 19);
}

// The error changes from ENOENT to EACCES during the retries. That must stop the loop after one
// wait, return the newer error and select the message that does not speak of a powered-off chip.
TEST_F(IpuHardwareSetupTest, RetryThatFailsOtherwiseEndsTheRetries) {
  nodes_.AddChip(CapabilitiesOf(19), /*powered_on=*/false);
  auto setup = NewSetup([](int sleeps) {
    if (sleeps == 1) {
      // From the first wait on, the path exists but its open fails with EACCES, so the first retry
      // sees a different error from the first open.
      platform::RegisterDevice(IpuHardwareSetup::kIpuDevicePath,
                               std::make_shared<FailingNode>(EACCES));
    }
  });
  EXPECT_EQ(setup->ConfigureHardware(""), -EACCES);
  EXPECT_EQ(sleeps_.size(), 1u);
  EXPECT_THAT(TakeLog(),
              ElementsAre(LogLine{kInfo, kSetup, "Retrying open of /dev/ipu: Attempt #1"},
                          LogLine{kError, kSetup,
                                  "Failed to open Vapora IPU device: Permission denied [13]"}));
}

// Retrying needs all three conditions at once: the chip's path, ENOENT and an existing state
// manager. Each case here breaks at least one of them, so there is one open, one general error
// line and no wait.
TEST_F(IpuHardwareSetupTest, OtherOpenFailuresAreNotRetried) {
  struct Case {
    const char* path;
    bool state_manager;
    int error;
    const char* log;
  };
  const Case cases[] = {
      // A given path skips the existence tests.
      {"/dev/tessarel", true, -ENOENT,
       "Failed to open IPU device. File: /dev/tessarel: No such file or directory [2]"},
      // Without the state manager a missing chip IPU is not powered off but absent.
      {"/dev/ipu", false, -ENOENT,
       "Failed to open IPU device. File: /dev/ipu: No such file or directory [2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Set explicitly for each case, because a registration made for one case would still be there
    // for the next.
    if (c.state_manager) {
      platform::RegisterDevice(IpuHardwareSetup::kStateManagerPath,
                               std::make_shared<platform::SimulatedStateManager>());
    } else {
      platform::UnregisterDevice(IpuHardwareSetup::kStateManagerPath);
    }
    auto setup = NewSetup();
    EXPECT_EQ(setup->ConfigureHardware(c.path), c.error);
    EXPECT_THAT(TakeLog(), ElementsAre(LogLine{kError, kSetup, c.log}));
    EXPECT_THAT(sleeps_, IsEmpty());
  }
  // Here the node exists, so the automatic choice accepts it, and the failure comes from the open
  // that follows.
  platform::RegisterDevice(IpuHardwareSetup::kTessarelDevicePath,
                           std::make_shared<FailingNode>(EBUSY));
  auto setup = NewSetup();
  EXPECT_EQ(setup->ConfigureHardware(""), -EBUSY);
  EXPECT_THAT(TakeLog(), ElementsAre(LogLine{
                             kError, kSetup,
                             "Failed to open IPU device. File: /dev/tessarel: Device or resource "
                             "busy [16]"}));
}

// A path other than the IPU nodes is refused before anything is opened.
TEST_F(IpuHardwareSetupTest, RefusesOtherDevicePaths) {
  // Wraps a working simulated IPU, so opening it would succeed; the refusal can come from the name
  // alone.
  auto other = std::make_shared<cmdrunner_hal_testing::CountingNode>(
      std::make_shared<platform::SimulatedIpu>(CapabilitiesOf(8)));
  platform::RegisterDevice("/dev/tessarel0", other);
  nodes_.AddTessarel(CapabilitiesOf(8));
  auto setup = NewSetup();
  // In turn: an allowed path with one character more, a detour through "..", a name without its
  // directory, and an unrelated device.
  for (const char* path : {"/dev/tessarel0", "/dev/ipu/../tessarel", "tessarel", "/dev/null"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(setup->ConfigureHardware(path), -EINVAL);
    EXPECT_THAT(TakeLog(), ElementsAre(LogLine{kError, kSetup,
                                               std::string("Invalid tessarel/ipu device path: ") +
                                                   path}));
  }
  EXPECT_EQ(other->opens(), 0);
  EXPECT_EQ(nodes_.tessarel->opens(), 0);
  // The refusal comes before SetDevicePath, so the rejected strings are not stored.
  EXPECT_EQ(setup->device_path(), "/dev/tessarel");
  // Registered by hand above rather than through nodes_, so it is removed by hand too.
  platform::UnregisterDevice("/dev/tessarel0");
}

// Opens that succeed are followed by requests that fail. Each device fails with its own error,
// which shows that the driver's errno is returned negated, and the live-file count shows that the
// descriptor is closed on this path as well.
TEST_F(IpuHardwareSetupTest, FailedCapabilityRequestClosesTheDevice) {
  nodes_.AddTessarel(CapabilitiesOf(8));
  nodes_.AddChip(CapabilitiesOf(19), /*powered_on=*/true);
  nodes_.tessarel_ipu->FailNextRequests(ipu_driver::kGetCapabilities, EIO);
  nodes_.chip_ipu->FailNextRequests(ipu_driver::kGetCapabilitiesChip, ENODEV);
  auto setup = NewSetup();
  EXPECT_EQ(setup->ConfigureHardware("/dev/tessarel"), -EIO);
  EXPECT_EQ(setup->ConfigureHardware("/dev/ipu"), -ENODEV);
  // These messages end with the error text but no number in brackets, unlike the open failures:
  // they are built with StrError instead of the errno-appending message.
  EXPECT_THAT(TakeLog(),
              ElementsAre(LogLine{kError, kSetup,
                                  "Failed to get Tessarel capabilities. Error: Input/output error"},
                          LogLine{kError, kSetup,
                                  "Failed to get IPU capabilities. Error: No such device"}));
  EXPECT_EQ(nodes_.tessarel->opens(), 1);
  EXPECT_EQ(nodes_.chip->opens(), 1);
  EXPECT_EQ(nodes_.LiveFiles(), 0);
}

// What the device reports is checked against this program's configurations.
TEST_F(IpuHardwareSetupTest, RefusesDevicesWithoutAConfiguration) {
  // The rest of the record stays that of id 8, so the id alone causes the refusal: 10 has no row
  // in the built-in table.
  platform::IpuCapabilities unknown = CapabilitiesOf(8);
  unknown.hardware_id = 10;  // netrund knows it, this program does not
  platform::IpuCapabilities short_of_channels = CapabilitiesOf(8);
  // The configuration of id 8 puts 4 output streams from channel 12 on, which ends at 12 + 4 - 1 =
  // 15. Fifteen channels are numbered 0 to 14, one short.
  short_of_channels.num_dma_channels = 15;  // the MIPI interfaces use channels 0 to 15
  struct Case {
    platform::IpuCapabilities caps;
    const char* log;
  };
  const Case cases[] = {
      {unknown, "invalid hardware id 10"},
      {short_of_channels,
       "IPU hardware id 8 reports 15 DMA channels; its MIPI interfaces need 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    IpuNodes nodes;
    nodes.AddTessarel(c.caps);
    auto setup = NewSetup();
    EXPECT_EQ(setup->ConfigureHardware(""), -EINVAL);
    EXPECT_THAT(TakeLog(), ElementsAre(LogLine{kError, kSetup, c.log}));
    EXPECT_EQ(nodes.LiveFiles(), 0);
    // The capability request itself succeeded, so these zeros show that the reported values were
    // not stored before the checks had passed.
    EXPECT_EQ(setup->GetHardwareId(), 0);
    EXPECT_EQ(setup->GetNumDmaChannels(), 0);
    EXPECT_EQ(setup->GetHardwareVersionMajor(), 0);
  }
}

// Each reported count differs from the built-in one for id 11, which has 14 stencil processors, 16
// line buffer pools, 60 interrupts and 32 DMA channels. A getter that returned the built-in value
// would therefore fail the test.
TEST_F(IpuHardwareSetupTest, DeviceCountsOverrideTheConfiguration) {
  platform::IpuCapabilities caps = CapabilitiesOf(11);
  caps.version_major = 2;
  caps.version_minor = 7;
  caps.version_build = 42;
  caps.num_stps = 4;
  caps.num_lbps = 6;
  caps.num_interrupts = 40;
  caps.num_dma_channels = 20;
  nodes_.AddTessarel(caps);
  auto setup = NewSetup();
  ASSERT_EQ(setup->ConfigureHardware(""), 0);
  EXPECT_EQ(setup->GetHardwareVersionMajor(), 2);
  EXPECT_EQ(setup->GetHardwareVersionMinor(), 7);
  EXPECT_EQ(setup->GetHardwareVersionBuild(), 42);
  EXPECT_EQ(setup->GetNumStps(), 4);
  EXPECT_EQ(setup->GetNumLbps(), 6);
  EXPECT_EQ(setup->GetNumInterrupts(), 40);
  EXPECT_EQ(setup->GetNumDmaChannels(), 20);
  EXPECT_EQ(setup->GetInterruptDescription()->bif_interrupt, 24);
  EXPECT_EQ(setup->GetIpuDescription()->noc_desc->num_noc_nodes(), 6);
  // Everything else comes from the configuration of hardware id 11.
  EXPECT_EQ(setup->GetMasterClockPeriodPs(), 1470);
  EXPECT_EQ(setup->GetStpClockPeriodPs(), -1);
  EXPECT_EQ(setup->GetMaxNumLineBuffers(), 8);
  EXPECT_EQ(setup->GetMaxNumLineBufferConsumers(), 8);
  EXPECT_EQ(setup->GetMaxNumLineBufferChannels(), 256);
  // No rule sets this for id 11, so it is the default that the configuration starts with; ids 3, 5
  // and 7 get 255 instead.
  EXPECT_EQ(setup->GetMaxNumLineBufferFbRows(), 4095);
  EXPECT_EQ(setup->GetLbpSizeKbytes(), 256);
  // The description keeps the built-in version, whose minor number is 1, while
  // GetHardwareVersionMinor above returns the 7 that the driver reported. The two come from
  // different sources and may disagree.
  EXPECT_EQ(setup->GetIpuDescription()->hardware_version_major, 2);
  EXPECT_EQ(setup->GetIpuDescription()->hardware_version_minor, 1);
  EXPECT_EQ(setup->GetTemperatureInC(), 125);
  EXPECT_EQ(setup->GetVoltageInVolts(), 0);  // 0.75 volts
  EXPECT_EQ(setup->GetProcessInNm(), 8);
  // The 12 is the line buffer latency given to every id except 3, 5 and 7; TARVOS comes from the
  // row of id 11.
  EXPECT_EQ(setup->compiler_config(), CompilerConfiguration(12, proto::CompilerConfig::TARVOS));
  EXPECT_EQ(setup->GetNumMipiInputInterfaces(), 0);
  EXPECT_EQ(setup->GetStpDescription().scalar_memory_entries_, 1024);
  EXPECT_EQ(setup->GetLbpDescription().size_kbytes, 256);
  EXPECT_EQ(setup->GetDmaDescription()->num_channels, 20);
  EXPECT_EQ(setup->hardware_config().dma_config.num_channels, 20);
}

TEST_F(IpuHardwareSetupTest, VerboseLineOfTheCapabilities) {
  platform::IpuCapabilities caps = CapabilitiesOf(19);
  caps.version_minor = 3;
  caps.version_build = 9;
  caps.on_qemu = true;
  nodes_.AddChip(caps, /*powered_on=*/true);
  // The capabilities are logged with VLOG(1), so the level has to be raised for this module. The
  // former level is put back right after the configuration.
  const int previous = base_logging::SetVerboseModuleLevel("ipu_hardware_setup", 1);
  auto setup = NewSetup();
  ASSERT_EQ(setup->ConfigureHardware(""), 0);
  base_logging::SetVerboseModuleLevel("ipu_hardware_setup", previous);
  EXPECT_THAT(TakeLog(),
              ElementsAre(LogLine{kVerbose, kSetup,
                                  "version = 6.3.9 running on QEMU = true hardware id = 19"}));
}

// Walks through all four combinations of the two flags. QEMU decides alone when it is set; the
// FPGA flag counts only without it.
TEST_F(IpuHardwareSetupTest, ExecutionPlatformFromTheDeviceFlags) {
  struct Case {
    bool qemu, fpga;
    proto::HardwareConfig::ExecutionPlatform platform;
  };
  for (const Case& c : {Case{true, true, proto::HardwareConfig::EMULATION},
                        Case{true, false, proto::HardwareConfig::EMULATION},
                        Case{false, true, proto::HardwareConfig::FPGA},
                        Case{false, false, proto::HardwareConfig::DEVICE}}) {
    SCOPED_TRACE(std::to_string(c.qemu) + std::to_string(c.fpga));
    platform::IpuCapabilities caps = CapabilitiesOf(5);
    caps.on_qemu = c.qemu;
    caps.on_fpga = c.fpga;
    IpuNodes nodes;
    nodes.AddTessarel(caps);
    auto setup = NewSetup();
    // Before the configuration no platform has been stored, which tells an unconfigured setup from
    // one on a real device.
    EXPECT_EQ(setup->GetExecutionPlatform(), proto::HardwareConfig::UNKNOWN);
    ASSERT_EQ(setup->ConfigureHardware("/dev/tessarel"), 0);
    EXPECT_EQ(setup->GetExecutionPlatform(), c.platform);
    // The two descriptions differ in their last value, 0 against 1, which follows the first output
    // channel of 1 that the configuration of id 5 sets.
    EXPECT_EQ(setup->GetMipiInputInterface(0), (MipiInterfaceDescription{0, 1, 0, 0}));
    EXPECT_EQ(setup->GetMipiOutputInterface(0), (MipiInterfaceDescription{0, 1, 0, 1}));
  }
}

// Each hardware abstraction has a descriptor of its own and asks for the capabilities with the
// request of the node it is open on.
TEST_F(IpuHardwareSetupTest, CreateHalOnTheChosenNode) {
  nodes_.AddChip(CapabilitiesOf(19), /*powered_on=*/true);
  auto setup = NewSetup();
  ASSERT_EQ(setup->ConfigureHardware(""), 0);
  // Drops the request made by ConfigureHardware, so that the list read below holds just those of
  // the two hardware abstractions.
  nodes_.chip_ipu->TakeRequests();
  std::unique_ptr<HalInterface> first = setup->CreateHal();
  std::unique_ptr<HalInterface> second = setup->CreateHal();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Two files for two objects: the setup itself holds none after configuring.
  EXPECT_EQ(nodes_.LiveFiles(), 2);
  EXPECT_EQ(first->GetCapabilities(), 0);
  EXPECT_EQ(second->GetCapabilities(), 0);
  const std::vector<Request> requests = nodes_.chip_ipu->TakeRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request, ipu_driver::kGetCapabilitiesChip);
  EXPECT_EQ(requests[1].request, ipu_driver::kGetCapabilitiesChip);
  // Different clients mean separate opens; a shared or duplicated descriptor would not meet this.
  EXPECT_NE(requests[0].client, requests[1].client);
  first.reset();
  second.reset();
  EXPECT_EQ(nodes_.LiveFiles(), 0);

  // Without the node there is no hardware abstraction, and nothing is logged.
  platform::UnregisterDevice(IpuHardwareSetup::kIpuDevicePath);
  TakeLog();
  EXPECT_EQ(setup->CreateHal(), nullptr);
  EXPECT_THAT(TakeLog(), IsEmpty());
}

// Counterpart of the chip test above: it covers the other branch of the request choice in
// CreateHal.
TEST_F(IpuHardwareSetupTest, CreateHalOnTessarelUsesItsRequest) {
  nodes_.AddTessarel(CapabilitiesOf(8));
  auto setup = NewSetup();
  ASSERT_EQ(setup->ConfigureHardware("/dev/tessarel"), 0);
  nodes_.tessarel_ipu->TakeRequests();
  std::unique_ptr<HalInterface> hal = setup->CreateHal();
  ASSERT_NE(hal, nullptr);
  EXPECT_EQ(hal->GetCapabilities(), 0);
  EXPECT_THAT(RequestNumbers(nodes_.tessarel_ipu->TakeRequests()), ElementsAre(ipu_driver::kGetCapabilities));
}

// Uses the public default constructor and no nodes. The check on the description comes before the
// open, so the process ends with that message and not with a null result.
TEST(IpuHardwareSetupDeathTest, CreateHalNeedsAConfiguredSetup) {
  IpuHardwareSetup setup;
  EXPECT_DEATH(setup.CreateHal(),
               cmdrunner_testing::LogLinePattern(
                   'F', kSetup, "Check failed: ipu_desc_.stp_desc.scalar_memory_entries_ > 0 "));
}

// SetDevicePath does no filtering of its own; ConfigureHardware would refuse this path. The failed
// open leaves errno for the caller and logs nothing.
TEST_F(IpuHardwareSetupTest, SetDevicePathTakesAGivenPathAsItIs) {
  auto setup = NewSetup();
  ASSERT_EQ(setup->SetDevicePath("/dev/x"), 0);
  EXPECT_EQ(setup->device_path(), "/dev/x");
  EXPECT_EQ(setup->OpenDevice(), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_THAT(TakeLog(), IsEmpty());
}

}  // namespace
