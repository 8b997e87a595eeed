/*
 * Takes a UlxDevice through acquisition, use, reset and deletion against a simulated IPU
 * registered under a device path. A test fills in a UlxDeviceDescription, acquires into
 * device_out_, and then checks the ids the device reports, the captured log lines and the owners
 * recorded by the simulated IPU. An acquisition that is refused or fails must return ULX_TIMEOUT,
 * leave a null device and hold nothing. Flags, environment and registered devices are
 * process-wide, so the fixture and some tests put them back for the next test.
 */
#include "ipu/host_api/device.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "ipu/hal/hardware_device.h"
#include "ipu/host_api/host_api_test_env.h"
#include "ipu/host_api/log_lines_test_util.h"
#include "ipu/host_api/ram_image.h"
#include "ipu/profiler/profiler_test_util.h"
#include "platform/ipu/ipu_driver_interface.h"

namespace {

namespace ipu_driver = platform::ipu_driver;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using platform::IpuResource;

std::vector<std::string> Lines(int priority) { return host_api_testing::TakeLogLines(priority); }
constexpr int kInfo = host_api_testing::kLogInfo, kWarning = host_api_testing::kLogWarning,
              kError = host_api_testing::kLogError;

// A job as the stripe hooks see it: its monitor, and every block instance in use.
class TestJob : public StripeJob {
 public:
  // The monitor is built from the device, so a job can be made only once an acquisition has
  // succeeded.
  explicit TestJob(UlxDevice* device) : monitor_(device) {}
  PerformanceMonitor* performance_monitor() override { return &monitor_; }
  // With true for each instance, the number of values recorded depends only on the core masks and
  // on the stripes run.
  bool UsesPerformanceMonitorBlock(int32_t, int32_t) const override { return true; }
  std::map<int32_t, std::string> StpProgramsForDmaUpload() const override { return {}; }
  std::string GraphName() const override { return "graph"; }
  PerformanceMonitor monitor_;
};

// The simulated IPU of the memory tests, on a manual clock so that blocking requests time out at
// once; `other_` is a second client of the device (another process).
class DeviceTest : public host_api_testing::HostApiMemoryTest {
 protected:
  void SetUp() override {
    HostApiMemoryTest::SetUp();
    base_testing::InstallAndroidLogCapture();
    // The simulated IPU shares this clock, so a test can measure how long a request waited by
    // reading NowNs() before and after it.
    clock_ = std::make_shared<platform::ManualDeviceClock>();
    ipu_ = std::make_shared<platform::SimulatedIpu>(platform::IpuCapabilities(), clock_);
    platform::RegisterDevice(kIpuPath, ipu_);
    // UseDmaForUpload() depends on TESSAREL_USE_CSR_FOR_UPLOAD. The reset comes before an
    // acquisition that follows a change of the variable, so that the answer fits the current
    // environment.
    ResetUseDmaForUploadForTesting();
  }
  void TearDown() override {
    // Covers tests that end while holding a device, early exits through ASSERT included. A test
    // that deletes the device itself must set device_out_ to null afterwards, or it would be
    // deleted a second time here.
    if (device_out_ != nullptr) {
      EXPECT_EQ(UlxDeleteDevice(device_out_), ULX_SUCCESS);
    }
    // The HAL was created by other_setup_, so it goes first, and both go before the base fixture
    // is taken down.
    other_.reset();
    other_setup_.reset();
    // Tests change this flag to 0 or 1, while others count on two sets.
    base_flags::SetFlag(&FLAGS_vram_image_sets, 2);
    FLAGS_performance_monitor_config = "";
    FLAGS_performance_monitor_out = "";
    unsetenv("TESSAREL_USE_CSR_FOR_UPLOAD");
    ResetUseDmaForUploadForTesting();
    HostApiMemoryTest::TearDown();
  }
  // Asks for counts of STPs, LBPs and DMA channels, in that order, and for no MIPI streams; fields
  // not named here stay zero or null. Tests of other modes start from this too and overwrite the
  // mode and the fields that go with it.
  static UlxDeviceDescription Number(int32_t stps, int32_t lbps, int32_t dma) {
    UlxDeviceDescription d = {};
    d.resource_description_mode = ULX_NUMBER_OF_RESOURCES_DESCRIPTION;
    d.resources.number = {stps, lbps, dma};
    d.io_resource_description_mode = ULX_NO_RESOURCES_DESCRIPTION;
    d.device_path = kIpuPath;
    return d;
  }
  // Empties the log first, so that the lines read afterwards belong to this acquisition. The
  // default time-out is 1000000 ns, or 1 ms. A device still in device_out_ would be overwritten
  // and lost, so loops delete it before the next call.
  UlxError Acquire(const UlxDeviceDescription& d, int64_t timeout_ns = 1000000) {
    base_testing::TakeAndroidLog();
    return UlxGetDeviceWithOptionsBlocking(&d, 0, nullptr, timeout_ns, &device_out_);
  }
  // Created on first use, so a test that does not call this has no second client on the IPU. The
  // setup is kept alongside the HAL that came from it.
  HalInterface* Other() {
    if (other_ == nullptr) {
      other_setup_ = CreateIpuHardwareSetup(kIpuPath);
      other_ = other_setup_->CreateHal();
    }
    return other_.get();
  }
  // Nothing of the IPU is held, except by the other client.
  void ExpectNothingHeld() {
    for (IpuResource kind : {IpuResource::kStp, IpuResource::kLbp, IpuResource::kDmaChannel,
                             IpuResource::kInterrupt, IpuResource::kMipiInputStream,
                             IpuResource::kMipiOutputStream}) {
      for (uint32_t id = 0; id < 64; ++id) {
        const int owner = ipu_->ResourceOwner(kind, id);
        // An owner of 0 or less counts as nobody. As other_client_ starts at -2, it cannot match a
        // positive owner, so until a test sets it any holder at all is a failure. The message
        // gives the kind and id, and the loop goes on to show the others.
        EXPECT_TRUE(owner <= 0 || owner == other_client_) << static_cast<int>(kind) << " " << id;
      }
    }
  }

  std::shared_ptr<platform::ManualDeviceClock> clock_;
  UlxDevice* device_out_ = nullptr;
  std::unique_ptr<HardwareSetup> other_setup_;
  std::unique_ptr<HalInterface> other_;
  int other_client_ = -2;  // none yet
  profiler_test::TempDir dir_;
};

// The input of one acquisition followed by the result expected from it. In number mode a, b and c
// each need an element, as the test reads index 0; modes that take no list leave them empty.
struct ModeRow {
  std::string name;
  int32_t core_mode;
  int32_t io_mode;
  // Number form: counts; specific form: ids.
  std::vector<int32_t> a, b, c;     // STPs, LBPs, DMA channels
  std::vector<int32_t> in, out;     // MIPI input and output counts or ids
  std::vector<int32_t> stps, lbps;  // expected
  // Only the number of core channels is compared, whereas the MIPI channels are compared id by id.
  size_t core_dma;
  std::vector<int32_t> mipi_in_dma, mipi_out_dma;
};

TEST_F(DeviceTest, EveryRowOfTheModeTable) {
  // Short names for the table. They go straight into the mode fields, so they have to agree with
  // the ULX description mode constants.
  constexpr int32_t NO = 0, ALL = 1, NUMBER = 2, SPECIFIC = 3, AVAILABLE = 4;
  const std::vector<int32_t> all_stps = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<int32_t> all_lbps = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<int32_t> all_in = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // MIPI streams take their channels from the same 16 DMA channels as the core. Input stream n
  // uses channel n and output stream n uses 12 + n, so output 1 is channel 13. The "available"
  // mode gives the core what the streams leave: 16 - 1 - 2 = 13 with one input and two outputs, 16
  // - 12 - 4 = 0 with all of them. A count of 0 for an interface yields no channel.
  const std::vector<ModeRow> rows = {
      {"no/number", NO, NUMBER, {}, {}, {}, {2}, {}, {}, {}, 0, {0, 1}, {}},
      {"no/specific", NO, SPECIFIC, {}, {}, {}, {5}, {1}, {}, {}, 0, {5}, {13}},
      {"all/no", ALL, NO, {}, {}, {}, {}, {}, all_stps, all_lbps, 16, {}, {}},
      {"number/no", NUMBER, NO, {2}, {1}, {3}, {}, {}, {1, 2}, {0}, 3, {}, {}},
      {"number/number", NUMBER, NUMBER, {1}, {1}, {1}, {1}, {0, 0}, {1}, {0}, 1, {0}, {}},
      {"specific/no", SPECIFIC, NO, {3}, {2}, {4}, {}, {}, {3}, {2}, 1, {}, {}},
      {"specific/specific", SPECIFIC, SPECIFIC, {2}, {}, {}, {4}, {}, {2}, {}, 0, {4}, {}},
      {"available/no", AVAILABLE, NO, {}, {}, {}, {}, {}, all_stps, all_lbps, 16, {}, {}},
      {"available/all", AVAILABLE, ALL, {}, {}, {}, {}, {}, all_stps, all_lbps, 0, all_in,
       {12, 13, 14, 15}},
      {"available/number", AVAILABLE, NUMBER, {}, {}, {}, {1}, {2}, all_stps, all_lbps, 13, {0},
       {12, 13}},
  };
  for (const ModeRow& row : rows) {
    SCOPED_TRACE(row.name);
    UlxDeviceDescription d = {};
    d.resource_description_mode = row.core_mode;
    d.io_resource_description_mode = row.io_mode;
    d.device_path = kIpuPath;
    if (row.core_mode == NUMBER) {
      d.resources.number = {row.a[0], row.b[0], row.c[0]};
    } else if (row.core_mode == SPECIFIC) {
      // The description points into the row's vectors, which outlive the call. An empty list is
      // passed with length 0, whatever data() returns for it.
      d.resources.specific = {row.a.data(), static_cast<int32_t>(row.a.size()),
                              row.b.data(), static_cast<int32_t>(row.b.size()),
                              row.c.data(), static_cast<int32_t>(row.c.size())};
    }
    if (row.io_mode == NUMBER) {
      d.io_resources.number = {row.in.data(), static_cast<int32_t>(row.in.size()),
                               row.out.data(), static_cast<int32_t>(row.out.size())};
    } else if (row.io_mode == SPECIFIC) {
      d.io_resources.specific = {row.in.data(), static_cast<int32_t>(row.in.size()),
                                 row.out.data(), static_cast<int32_t>(row.out.size())};
    }
    // An assertion, because the checks below dereference device_out_.
    ASSERT_EQ(Acquire(d), ULX_SUCCESS);
    const SimpleIpuResourceAllocator& a = *device_out_->resource_allocator();
    EXPECT_EQ(a.stp_ids(), row.stps);
    EXPECT_EQ(a.lbp_ids(), row.lbps);
    EXPECT_EQ(a.dma_channel_ids().size(), row.core_dma);
    EXPECT_EQ(a.mipi_input_dma_channel_ids(), row.mipi_in_dma);
    EXPECT_EQ(a.mipi_output_dma_channel_ids(), row.mipi_out_dma);
    EXPECT_EQ(device_out_->ipu_target()->GetNumComputeNodes(), static_cast<int32_t>(row.stps.size()));
    const std::vector<std::string> info = Lines(kInfo);
    // The resource list and the acquisition time must be the last two INFO lines, in that order;
    // earlier lines are not checked. With fewer than two lines, size() - 2 would wrap around.
    ASSERT_GE(info.size(), 2u);
    EXPECT_THAT(info[info.size() - 2], HasSubstr(" resources=STP Ids: ["));
    EXPECT_THAT(info.back(), HasSubstr("Time to acquire IPU (blocking bulk allocation): "));
    EXPECT_EQ(UlxDeleteDevice(device_out_), ULX_SUCCESS);
    device_out_ = nullptr;
    // Each row must start from a free IPU, since rows that ask for counts expect the lowest ids,
    // such as STPs 1 and 2.
    ExpectNothingHeld();
  }
}

TEST_F(DeviceTest, TheResourceLineListsEveryIdInOrder) {
  UlxDeviceDescription d = Number(2, 1, 1);
  ASSERT_EQ(Acquire(d), ULX_SUCCESS);
  // The log prints the handle as a pointer, whose text differs between platforms, so the expected
  // text comes from the same stream formatting.
  std::ostringstream handle;
  handle << static_cast<const void*>(device_out_);
  // A comma follows each id, the last one included, while an empty list prints as plain brackets.
  EXPECT_THAT(Lines(kInfo),
              testing::Contains("IPU Device: handle=" + handle.str() +
                                " resources=STP Ids: [1,2,] LBP Ids: [0,] Core DMA Channel Ids: "
                                "[0,] MIPI Input Dma Channel Ids: [] MIPI Output Dma Channel Ids: []"));
}

TEST_F(DeviceTest, RefusedDescriptionsHoldNothing) {
  // The descriptions below keep pointers to these two arrays, so they have to live until the loop
  // over the cases is done.
  const int32_t zero_stp[] = {0};
  const int32_t counts[] = {1, 1, 1, 1};
  struct Case {
    std::string name;
    UlxDeviceDescription description;
    std::string error;
  };
  std::vector<Case> cases;
  {
    UlxDeviceDescription d = Number(0, 0, 0);
    d.resource_description_mode = ULX_NO_RESOURCES_DESCRIPTION;
    cases.push_back({"no/no", d,
                     "Unsupported resource description modes: resource_description_mode=0 "
                     "io_resource_description_mode=0"});
  }
  {
    UlxDeviceDescription d = Number(0, 0, 0);
    d.resource_description_mode = 5;
    cases.push_back({"mode 5", d,
                     "Unsupported resource description modes: resource_description_mode=5 "
                     "io_resource_description_mode=0"});
  }
  cases.push_back({"too many stps", Number(9, 0, 0),
                   "Invalid device description: num_stps: count 9 outside 0..8"});
  cases.push_back({"negative lbps", Number(0, -1, 0),
                   "Invalid device description: num_lbps: count -1 outside 0..9"});
  {
    UlxDeviceDescription d = Number(0, 0, 0);
    d.resource_description_mode = ULX_SPECIFIC_RESOURCES_DESCRIPTION;
    // STP ids start at 1, so id 0 is refused although a count of 0 is accepted. LBP ids start at
    // 0.
    d.resources.specific = {zero_stp, 1, nullptr, 0, nullptr, 0};
    cases.push_back({"stp 0", d, "Invalid device description: stp_ids: id 0 outside 1..8"});
  }
  {
    UlxDeviceDescription d = Number(0, 0, 0);
    d.io_resource_description_mode = ULX_NUMBER_OF_RESOURCES_DESCRIPTION;
    // The second argument is the number of interfaces, not of streams: four entries exceed the
    // limit of three, though each asks for just one stream.
    d.io_resources.number = {counts, 4, nullptr, 0};
    cases.push_back({"too many interfaces", d,
                     "Invalid device description: mipi_input_stream_counts: count 4 outside 0..3"});
  }
  {
    UlxDeviceDescription d = Number(0, 0, 0);
    d.resource_description_mode = ULX_ALL_RESOURCES_DESCRIPTION;
    cases.push_back({"negative time-out", d, "Invalid device description: negative time-out -1ns"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The description in this case is acceptable and only the time-out is not. It is picked by the
    // case's name, so the two strings must stay the same.
    const int64_t timeout = c.name == "negative time-out" ? -1 : 1000;
    // A refusal has no error code of its own and looks like a real time-out to the caller. Only
    // the first ERROR line tells the cases apart.
    EXPECT_EQ(Acquire(c.description, timeout), ULX_TIMEOUT);
    EXPECT_EQ(device_out_, nullptr);
    const std::vector<std::string> errors = Lines(kError);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), c.error);
    ExpectNothingHeld();
  }
}

TEST_F(DeviceTest, AcquisitionFailuresEndAsTimeOutAndHoldNothing) {
  // Each cause: the real cause at ERROR, then the WARNING, ULX_TIMEOUT and a null device.
  {
    UlxDeviceDescription d = Number(1, 0, 0);
    d.device_path = "/dev/tessarel-nowhere";
    EXPECT_EQ(Acquire(d, 5000), ULX_TIMEOUT);
    EXPECT_EQ(device_out_, nullptr);
  }
  // The warning repeats the time-out asked for, even though the cause here is a path at which no
  // device is registered.
  EXPECT_THAT(Lines(kWarning),
              ElementsAre("Timeout when trying to get IPU device; timeout value(ns): 5000"));
  // An I/O error from the driver while its capabilities are read also reaches the caller as a
  // time-out.
  ipu_->FailNextRequests(ipu_driver::kGetCapabilities, EIO);
  EXPECT_EQ(Acquire(Number(1, 0, 0)), ULX_TIMEOUT);
  EXPECT_EQ(device_out_, nullptr);
  ExpectNothingHeld();

  // Another process holds STP 1 (with its interrupt).
  ASSERT_EQ(Other()->AllocateProcessor(1), 0);
  ASSERT_EQ(Other()->AllocateInterrupt(16), 0);
  // Asked of the simulated IPU rather than assumed, so that ExpectNothingHeld() can pass over what
  // the other client keeps.
  other_client_ = ipu_->ResourceOwner(IpuResource::kStp, 1);
  UlxDeviceDescription all = Number(0, 0, 0);
  all.resource_description_mode = ULX_ALL_RESOURCES_DESCRIPTION;
  const int64_t before = clock_->NowNs();
  // Asking for all resources waits for STP 1, which is not given up, so the manual clock moves by
  // exactly 40000000 ns, shown as 40ms in the error.
  EXPECT_EQ(Acquire(all, 40000000), ULX_TIMEOUT);
  EXPECT_EQ(clock_->NowNs() - before, 40000000);  // the driver waited the whole time-out
  EXPECT_EQ(device_out_, nullptr);
  const std::vector<std::string> errors = Lines(kError);
  EXPECT_THAT(errors, testing::Contains("WaitForSpecificCoreResources failed; timeout value: 40ms"));
  ExpectNothingHeld();
  const int64_t strict_before = clock_->NowNs();
  // Asking by count does not wait: one of the eight STPs is taken, so the request for 8 fails with
  // the clock unmoved, despite the same time-out.
  EXPECT_EQ(Acquire(Number(8, 0, 0), 40000000), ULX_TIMEOUT);
  EXPECT_EQ(clock_->NowNs(), strict_before);  // at once
  EXPECT_THAT(Lines(kError), testing::Contains("stp: unable to allocate 8 processors"));
  ExpectNothingHeld();
}

TEST_F(DeviceTest, ResetDeleteAndTraceDir) {
  ASSERT_EQ(Acquire(Number(1, 1, 1)), ULX_SUCCESS);
  EXPECT_EQ(UlxDeviceSetTraceDir(device_out_, "/tmp/trace"), ULX_SUCCESS);
  EXPECT_EQ(device_out_->trace_dir(), "/tmp/trace");
  EXPECT_EQ(UlxResetDevice(device_out_), ULX_SUCCESS);
  const std::vector<std::string> info = Lines(kInfo);
  ASSERT_FALSE(info.empty());
  EXPECT_THAT(info.back(), HasSubstr("Time to reset IPU: "));
  // A failed reset does not cost the device its resources: STP 1 still belongs to its client
  // afterwards, and the deletion works as usual.
  ipu_->FailNextRequests(ipu_driver::kResetIpu, EIO);
  EXPECT_EQ(UlxResetDevice(device_out_), ULX_FAILURE);
  EXPECT_EQ(ipu_->ResourceOwner(IpuResource::kStp, 1), 2);  // the device's HAL
  EXPECT_EQ(UlxDeleteDevice(device_out_), ULX_SUCCESS);
  device_out_ = nullptr;
  ExpectNothingHeld();
  // A device that did not come from an acquisition fails a check instead of returning an error.
  // The child process of the death test takes the abort.
  EXPECT_DEATH(
      {
        UlxDevice uninitialised;
        UlxResetDevice(&uninitialised);
      },
      "Check failed: initialized_");
}

TEST_F(DeviceTest, TheDefaultDevicePath) {
  // A null path selects this default one, so the same simulated IPU is registered there as well.
  // The device still reports an empty path, and the owner of STP 1 shows that the request reached
  // ipu_.
  platform::RegisterDevice(platform::kIpuDevicePath, ipu_);
  UlxDeviceDescription d = Number(1, 0, 0);
  d.device_path = nullptr;
  ASSERT_EQ(Acquire(d), ULX_SUCCESS);
  EXPECT_EQ(device_out_->device_path(), "");
  EXPECT_EQ(ipu_->ResourceOwner(IpuResource::kStp, 1), 2);
  EXPECT_EQ(UlxDeleteDevice(device_out_), ULX_SUCCESS);
  device_out_ = nullptr;
  // TearDown does not deal with this path, so the registration is withdrawn here.
  platform::UnregisterDevice(platform::kIpuDevicePath);
}

TEST_F(DeviceTest, VramPoolSizeAndTimeOut) {
  struct Case {
    int64_t sets;
    int32_t stps;
    const char* csr;
    size_t images;
  };
  // The pool holds sets * STPs images while uploads go by DMA: 2 * 3 = 6 and 1 * 2 = 2, and none
  // if either factor is 0. The value "0" counts like an unset variable, whereas "1" turns DMA
  // upload off and leaves the pool empty in spite of 2 * 3.
  const std::vector<Case> cases = {{2, 3, nullptr, 6}, {1, 2, "0", 2}, {0, 3, nullptr, 0},
                                   {2, 0, nullptr, 0}, {2, 3, "1", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.images);
    base_flags::SetFlag(&FLAGS_vram_image_sets, c.sets);
    if (c.csr != nullptr) setenv("TESSAREL_USE_CSR_FOR_UPLOAD", c.csr, 1);
    ResetUseDmaForUploadForTesting();
    ASSERT_EQ(Acquire(Number(c.stps, 0, 0)), ULX_SUCCESS);
    EXPECT_EQ(UseDmaForUpload(), c.csr == nullptr || std::string(c.csr) == "0");
    EXPECT_EQ(device_out_->NumVramImages(), c.images);
    EXPECT_EQ(UlxDeleteDevice(device_out_), ULX_SUCCESS);
    device_out_ = nullptr;
    // A case with a null csr does not touch the variable, so it must not find the value of the
    // case before it.
    unsetenv("TESSAREL_USE_CSR_FOR_UPLOAD");
  }

  base_flags::SetFlag(&FLAGS_vram_image_sets, 2);
  ResetUseDmaForUploadForTesting();
  // Two sets for one STP make a pool of two images, so the third request below finds none free and
  // returns null once its time-out has passed.
  ASSERT_EQ(Acquire(Number(1, 0, 0)), ULX_SUCCESS);
  VectorRamImage* first = device_out_->AcquireVramImage(absl::Milliseconds(1));
  VectorRamImage* second = device_out_->AcquireVramImage(absl::Milliseconds(1));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  base_testing::TakeAndroidLog();
  EXPECT_EQ(device_out_->AcquireVramImage(absl::Milliseconds(1)), nullptr);
  EXPECT_THAT(Lines(kError), ElementsAre("Timed out waiting for a VRAM buffer"));
  device_out_->ReleaseVramImage(second);
  // Only the released image is free, so the pool has to hand out exactly that one. Both images are
  // then still taken when TearDown deletes the device, which has to succeed all the same.
  EXPECT_EQ(device_out_->AcquireVramImage(absl::Milliseconds(1)), second);
  // Releasing must remove exactly one entry from the images in use, so an image that was not
  // handed out ends the process.
  EXPECT_DEATH(device_out_->ReleaseVramImage(nullptr),
               "Check failed: used_vram_images_.erase\\(image\\) == 1");
}

TEST_F(DeviceTest, OptionsSetFlagsOfTheWholeProcessThroughTheFlagsParser) {
  // A flag of the host API and one of the hardware abstraction; the first string is the program's.
  std::string program = "--vram_image_sets=9", vram = "--vram_image_sets=1", hal = "--sram_write_pad_to_align";
  // The first entry is skipped like a program name: it says 9, yet the flag ends up as 1 and the
  // pool holds 1 * 1 image. The vector needs writable characters, hence the named strings.
  char* argv[] = {program.data(), vram.data(), hal.data()};
  UlxDeviceDescription d = Number(1, 0, 0);
  ASSERT_EQ(UlxGetDeviceWithOptionsBlocking(&d, 3, argv, 1000, &device_out_), ULX_SUCCESS);
  EXPECT_EQ(base_flags::GetFlag(FLAGS_vram_image_sets), 1);
  EXPECT_EQ(device_out_->NumVramImages(), 1u);
  std::string value;
  // Read by name and as text, where a boolean flag given without a value shows up as "true".
  ASSERT_TRUE(base_flags::GetCommandLineOption("sram_write_pad_to_align", &value));
  EXPECT_EQ(value, "true");
  EXPECT_EQ(std::string(argv[1]), vram) << "the caller's vector keeps its order";
  // Options stay in force after the device is gone, and TearDown restores only the flags it names,
  // so this one is put back here.
  base_flags::SetCommandLineOption("sram_write_pad_to_align", "false");
  ASSERT_EQ(UlxDeleteDevice(device_out_), ULX_SUCCESS);
  device_out_ = nullptr;

  // What the parser refuses ends the process as a refused command line does.
  const std::pair<std::string, std::string> refused[] = {
      {"--no_such_flag=1", "ERROR: unknown command line flag 'no_such_flag'"},
      {"--v=3", "ERROR: unknown command line flag 'v'"},
      {"--vram_image_sets=many", "ERROR: illegal value 'many' specified for int64 flag 'vram_image_sets'"}};
  // The pair is copied because the table is const and the argument vector needs writable
  // characters. The parser exits with code 1, which EXPECT_EXIT observes in a child process, so
  // device_out_ stays null here.
  for (auto [bad, error] : refused) {
    SCOPED_TRACE(bad);
    char* bad_argv[] = {program.data(), bad.data()};
    EXPECT_EXIT(UlxGetDeviceWithOptionsBlocking(&d, 2, bad_argv, 1000, &device_out_),
                ::testing::ExitedWithCode(1), error);
  }
}

TEST_F(DeviceTest, BadPerformanceMonitorFilesFailAcquisition) {
  struct Case {
    std::string name;
    std::string text;  // none: the file does not exist
    std::string error;
  };
  const std::string path = dir_.Path("pmon.txt");
  // Position 1:49 is the closing brace, the token after the bad value, which fills columns 37 to
  // 47. Entries are numbered from 0: in the last case the first entry is fine and the second,
  // number 1, is refused.
  const std::vector<Case> cases = {
      {"missing", "", "Can't open --performance_monitor_config='" + path + "' No such file or directory"},
      {"syntax", "performance_monitor_config { block: NOT_A_BLOCK }",
       "Can't parse --performance_monitor_config='" + path + "': 1:49: Unknown enumeration value of \"NOT_A_BLOCK\" for field \"block\"."},
      {"range", "performance_monitor_config { block: PERFORMANCE_MONITOR_DMA channel_id_1: 16 }",
       "Invalid --performance_monitor_config='" + path +
           "': performance_monitor_config 0: channel_id_1 out of range"},
      {"sel", "performance_monitor_config { block: PERFORMANCE_MONITOR_BIF }\n"
              "performance_monitor_config { block: PERFORMANCE_MONITOR_BIF inc { sel: 64 } }",
       "Invalid --performance_monitor_config='" + path + "': performance_monitor_config 1: inc out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so the old file is removed first; otherwise a "missing" case could
    // find what an earlier one wrote.
    std::remove(path.c_str());
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the acquisition reads it.
    if (!c.text.empty()) std::ofstream(path) << c.text;
    FLAGS_performance_monitor_config = path;
    EXPECT_EQ(Acquire(Number(2, 1, 1)), ULX_TIMEOUT);
    EXPECT_EQ(device_out_, nullptr);
    const std::vector<std::string> errors = Lines(kError);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), c.error);
    ExpectNothingHeld();
  }
}

TEST_F(DeviceTest, PerformanceMonitorValuesAcrossJobsAndTheOutputFile) {
  const std::string config = dir_.Path("pmon.txt");
  const std::string out = dir_.Path("pmon.out");
  std::ofstream(config) << "performance_monitor_config { block: PERFORMANCE_MONITOR_DMA "
                           "core_mask: 1 mode: PERFORMANCE_MONITOR_INCREMENT label: \"dma\" }\n"
                           "performance_monitor_config { block: PERFORMANCE_MONITOR_STP "
                           "core_mask: 5 mode: PERFORMANCE_MONITOR_ACCUMULATE }\n";
  FLAGS_performance_monitor_config = config;
  FLAGS_performance_monitor_out = out;
  // Four STPs give ids 1 to 4. Bit n of an STP core mask stands for STP n + 1, so mask 5, with
  // bits 0 and 2 set, picks STPs 1 and 3, both of which the device holds.
  ASSERT_EQ(Acquire(Number(4, 1, 1)), ULX_SUCCESS);
  ASSERT_EQ(device_out_->performance_monitor_configs().performance_monitor_config_size(), 2);

  // Three stripes of job 0, one of job 1; each job has its own monitor.
  int64_t count = 10;
  for (int job_index = 0; job_index < 2; ++job_index) {
    TestJob job(device_out_);
    const int stripes = job_index == 0 ? 3 : 1;
    for (int stripe = 0; stripe < stripes; ++stripe) {
      // A stripe runs in a fixed order: BeginStripe, Configure, Collect, EndStripe. The counter is
      // set by hand in between, after Configure has enabled it and before Collect reads it.
      ASSERT_EQ(device_out_->BeginStripe(&job), ULX_SUCCESS);
      ASSERT_EQ(job.monitor_.Configure(31), 0);
      EXPECT_TRUE(ipu_->GetPerformanceMonitorCore(2, 0).enabled);
      ASSERT_TRUE(ipu_->SetPerformanceMonitorCounterValue(2, 0, 0, count, -3));
      ASSERT_EQ(job.monitor_.Collect(), 0);
      // The last argument marks the job's final stripe. It moves job_id on by one and takes
      // stripe_id back to 0, which gives 2 and 0 after both jobs.
      ASSERT_EQ(device_out_->EndStripe(&job, stripe == stripes - 1), ULX_SUCCESS);
      ++count;
    }
    // Each monitor is released before the next job configures its own on the same device.
    job.monitor_.Release();
  }
  EXPECT_EQ(device_out_->job_id(), 2);
  EXPECT_EQ(device_out_->stripe_id(), 0);
  // The output file is written during deletion, so it can be read only after this call.
  ASSERT_EQ(UlxDeleteDevice(device_out_), ULX_SUCCESS);
  device_out_ = nullptr;

  proto::PerformanceMonitorConfigs written;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(profiler_test::ReadFile(out), &written));
  ASSERT_EQ(written.performance_monitor_config_size(), 2);
  const auto& dma = written.performance_monitor_config(0);
  EXPECT_EQ(dma.label(), "dma");
  ASSERT_EQ(dma.value_size(), 4);
  // Each row is job, stripe and count. Stripe numbers start again at 0 with the second job, while
  // the count runs on to 13.
  const int expected[4][3] = {{0, 0, 10}, {0, 1, 11}, {0, 2, 12}, {1, 0, 13}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(dma.value(i).job_id(), expected[i][0]);
    EXPECT_EQ(dma.value(i).stripe_id(), expected[i][1]);
    EXPECT_EQ(dma.value(i).count(), expected[i][2]);
    EXPECT_EQ(dma.value(i).accumulator(), -3);
    EXPECT_TRUE(dma.value(i).has_core_id());  // the DMA range is cores 0 and 1
  }
  // Core mask 5 on the STP block: STPs 1 and 3, each stripe.
  const auto& stp = written.performance_monitor_config(1);
  // Two STPs over four stripes make 8 values; the first two are STPs 1 and 3 of the first stripe.
  ASSERT_EQ(stp.value_size(), 8);
  EXPECT_EQ(stp.value(0).core_id(), 1);
  EXPECT_EQ(stp.value(1).core_id(), 3);
  EXPECT_FALSE(stp.value(0).has_accumulator());  // zero accumulators are left out
}

TEST_F(DeviceTest, AnEmptyConfigurationWritesNoOutput) {
  const std::string config = dir_.Path("empty.txt");
  const std::string out = dir_.Path("pmon.out");
  // Creates a file without content. Unlike a missing file it is accepted, as a configuration with
  // no entries.
  std::ofstream(config) << "";
  FLAGS_performance_monitor_config = config;
  FLAGS_performance_monitor_out = out;
  ASSERT_EQ(Acquire(Number(1, 0, 0)), ULX_SUCCESS);
  ASSERT_EQ(UlxDeleteDevice(device_out_), ULX_SUCCESS);
  device_out_ = nullptr;
  EXPECT_FALSE(std::ifstream(out).good());

  // An output that cannot be opened is logged; the deletion goes on.
  std::ofstream(config) << "performance_monitor_config { block: PERFORMANCE_MONITOR_BIF }";
  // The configuration now has one entry, which is enough for the deletion to try the output file
  // although no stripe has run.
  FLAGS_performance_monitor_out = dir_.Path("no-such-folder/pmon.out");
  ASSERT_EQ(Acquire(Number(1, 0, 0)), ULX_SUCCESS);
  // Losing the output does not change the result: the caller gets ULX_SUCCESS, and only the ERROR
  // line tells of it.
  ASSERT_EQ(UlxDeleteDevice(device_out_), ULX_SUCCESS);
  device_out_ = nullptr;
  EXPECT_THAT(Lines(kError), testing::Contains("Can't open --performance_monitor_out='" +
                                               dir_.Path("no-such-folder/pmon.out") +
                                               "' No such file or directory"));
}

}  // namespace
