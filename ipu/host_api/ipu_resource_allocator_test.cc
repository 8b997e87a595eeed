/*
 * Exercises SimpleIpuResourceAllocator against a simulated IPU on a registered test path. Two HAL
 * clients of one hardware setup compete for it: the allocator works through hal_, while other_
 * takes resources beforehand so that the driver refuses them. The tests compare three views of an
 * outcome: the status with the id lists, the owner that the simulated IPU records for each
 * resource, and the error lines in the captured log. An allocator allocates only once, so a test
 * that needs another round builds a new allocator, mostly through ReopenHal, which also closes the
 * old client and so frees what it held.
 */
#include "ipu/host_api/ipu_resource_allocator.h"

#include <memory>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/hal/hardware_device.h"
#include "ipu/host_api/log_lines_test_util.h"
#include "platform/device_files.h"
#include "platform/ipu/ipu_driver_interface.h"
#include "platform/ipu/simulated_ipu.h"

namespace {

namespace ipu_driver = platform::ipu_driver;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using platform::IpuResource;

// Names the simulated device between SetUp, which registers it, and TearDown, which removes it, so
// that each test gets a fresh IPU.
constexpr char kPath[] = "/dev/tessarel-allocator-test";

// Only error lines logged from the allocator's own source file count, so messages of the HAL or
// the simulated device cannot upset the exact comparisons.
std::vector<std::string> ErrorLines() {
  return host_api_testing::TakeLogLines(host_api_testing::kLogError, "ipu_resource_allocator.cc");
}

// The default simulated IPU (8 STPs, 9 LBPs, 16 DMA channels, MIPI inputs and shared MIPI outputs);
// `other_` is a second client of the device, as another process would be.
class AllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_testing::InstallAndroidLogCapture();
    clock_ = std::make_shared<platform::ManualDeviceClock>();
    ipu_ = std::make_shared<platform::SimulatedIpu>(platform::IpuCapabilities(), clock_);
    // The device must be registered before the hardware setup opens the path.
    platform::RegisterDevice(kPath, ipu_);
    setup_ = CreateIpuHardwareSetup(kPath);
    ASSERT_NE(setup_, nullptr);
    CompilerConfiguration compiler_config{6, 3};
    FillIpuDescription(setup_->hardware_config(), &compiler_config, &desc_);
    // Clients of the device in open order: the setup is 1, the HAL 2, the other client 3.
    hal_ = setup_->CreateHal();
    // Opened after hal_ on purpose: swapping the two would swap their client numbers and make
    // mine_ point at the wrong client.
    other_ = setup_->CreateHal();
    mine_ = 2;
    ASSERT_EQ(hal_->Initialize(), 0);
    ASSERT_EQ(other_->Initialize(), 0);
    allocator_ = std::make_unique<SimpleIpuResourceAllocator>(&desc_, hal_.get());
    // Drops what the set-up itself logged, so that a test sees only its own lines.
    base_testing::TakeAndroidLog();
  }
  // Tears down in the reverse order of use: the allocator holds plain pointers to desc_ and the
  // HAL, so it goes before the HAL, and the path is removed after the clients are gone.
  void TearDown() override {
    allocator_.reset();
    other_.reset();
    hal_.reset();
    setup_.reset();
    platform::UnregisterDevice(kPath);
  }
  // The other client takes an STP with its interrupt, or a DMA channel with its interrupt.
  void OtherHoldsStp(int32_t stp) {
    ASSERT_EQ(other_->AllocateProcessor(stp), 0);
    // STP ids count from 1, so STP 1 has the first STP interrupt itself and STP 4 has that id plus
    // 3.
    ASSERT_EQ(other_->AllocateInterrupt(desc_.interrupt_desc.first_stp_interrupt + stp - 1), 0);
  }
  void OtherHoldsDma(int32_t channel) {
    ASSERT_EQ(other_->AllocateDmaChannel(channel), 0);
    // A DMA channel and its interrupt have the same id.
    ASSERT_EQ(other_->AllocateInterrupt(channel), 0);
  }
  int Owner(IpuResource kind, uint32_t id) { return ipu_->ResourceOwner(kind, id); }
  // A new client for the allocator (the old one is closed, giving back what it held).
  void ReopenHal() {
    allocator_.reset();
    hal_ = setup_->CreateHal();
    // opened_ must follow each client opened: SetUp leaves it at 3, so the first reopened HAL is
    // client 4. A test that opens a client by hand has to raise opened_ as well, or later
    // ownership checks compare with the wrong number.
    mine_ = ++opened_;
    allocator_ = std::make_unique<SimpleIpuResourceAllocator>(&desc_, hal_.get());
  }
  // A DMA channel that the tests' MIPI requests (on interface 0) never take: the last channel of the
  // last MIPI input interface.
  int32_t SpareChannel() const {
    // The channels of an interface are consecutive: with first channel 8 and 4 streams they would
    // be 8 to 11, and the answer 11.
    const MipiInterfaceDescription& last = desc_.mipi_desc.input_interfaces.back();
    return last.first_dma_channel_id + last.num_streams - 1;
  }
  // Nothing of the IPU belongs to the allocator's client.
  void ExpectNothingHeld() {
    // Asks the simulated IPU rather than the allocator's lists, so a resource that was dropped
    // from a list but never given back still shows. The scan covers ids 0 to 63 of each kind.
    for (IpuResource kind : {IpuResource::kStp, IpuResource::kLbp, IpuResource::kDmaChannel,
                             IpuResource::kInterrupt, IpuResource::kMipiInputStream,
                             IpuResource::kMipiOutputStream}) {
      for (uint32_t id = 0; id < 64; ++id) {
        EXPECT_NE(Owner(kind, id), mine_) << static_cast<int>(kind) << " " << id;
      }
    }
  }
  // Looks only at the lists that may be read after a failure; the other accessors stop the program
  // unless the allocation succeeded.
  void ExpectEmptyLists() {
    EXPECT_THAT(allocator_->interrupt_ids(), IsEmpty());
    EXPECT_THAT(allocator_->mipi_input_stream_ids(), IsEmpty());
    EXPECT_THAT(allocator_->mipi_output_stream_ids(), IsEmpty());
  }

  // Shared with the simulated IPU, so a test can read exactly how long the driver waited.
  std::shared_ptr<platform::ManualDeviceClock> clock_;
  std::shared_ptr<platform::SimulatedIpu> ipu_;
  std::unique_ptr<HardwareSetup> setup_;
  // The allocator keeps a pointer to it, so it has to outlive allocator_.
  IpuDescription desc_;
  std::unique_ptr<HalInterface> hal_;
  std::unique_ptr<HalInterface> other_;
  std::unique_ptr<SimpleIpuResourceAllocator> allocator_;
  // Client number of hal_, as Owner reports it.
  int mine_ = 0;
  // Number of the client opened last.
  int opened_ = 3;
};

TEST_F(AllocatorTest, CountingSkipsHeldIdsAndNeverTakesMipiChannels) {
  ASSERT_EQ(desc_.num_stps, 8);
  ASSERT_GE(desc_.mipi_desc.num_mipi_input_interfaces, 1);
  const int32_t held_dma = SpareChannel();
  OtherHoldsStp(1);
  OtherHoldsDma(held_dma);
  ASSERT_EQ(other_->AllocateLineBufferPool(0), 0);
  const MipiInterfaceDescription& in = desc_.mipi_desc.input_interfaces[0];
  IpuMipiStreamCounts mipi;
  mipi.input = {2};
  // Enough channels to pass the MIPI channels of the interface and the held one.
  const int32_t wanted_dma = in.first_dma_channel_id + 3;
  // With STP 1 and LBP 0 held elsewhere, two STPs become 2 and 3 and one LBP becomes 1. If the
  // interface began at channel 4, seven channels would be wanted: 0 to 3, then 6 onwards, since 4
  // and 5 serve the two MIPI streams.
  ASSERT_EQ(allocator_->AllocateNumberOfResources({2, 1, wanted_dma}, mipi, false), ULX_SUCCESS);
  EXPECT_EQ(allocator_->alloc_state(), SimpleIpuResourceAllocator::kAllocSuccess);
  EXPECT_THAT(allocator_->stp_ids(), ElementsAre(2, 3));
  EXPECT_THAT(allocator_->lbp_ids(), ElementsAre(1));
  EXPECT_THAT(allocator_->mipi_input_stream_ids(),
              ElementsAre(in.first_stream_id, in.first_stream_id + 1));
  EXPECT_THAT(allocator_->mipi_input_dma_channel_ids(),
              ElementsAre(in.first_dma_channel_id, in.first_dma_channel_id + 1));
  // These are the interrupts of the DMA channels that serve the streams, hence equal to the
  // channel ids. The stream's own interrupt is a different id, checked by its owner at the end of
  // the test.
  EXPECT_THAT(allocator_->mipi_input_interrupt_ids(),
              ElementsAre(in.first_dma_channel_id, in.first_dma_channel_id + 1));
  std::vector<int32_t> expected_dma;
  // Rebuilds the expected choice independently: ascending ids without the held channel and the two
  // MIPI channels, until the wanted number is reached.
  for (int32_t c = 0; static_cast<int32_t>(expected_dma.size()) < wanted_dma; ++c) {
    if (c == held_dma || c == in.first_dma_channel_id || c == in.first_dma_channel_id + 1) continue;
    expected_dma.push_back(c);
  }
  EXPECT_EQ(allocator_->dma_channel_ids(), expected_dma);
  const int32_t first_stp_irq = desc_.interrupt_desc.first_stp_interrupt;
  // STPs 2 and 3 give the first STP interrupt plus 1 and plus 2. The list has the STP interrupts
  // before those of the core DMA channels and leaves the MIPI ones out.
  std::vector<int32_t> expected_irqs = {first_stp_irq + 1, first_stp_irq + 2};
  expected_irqs.insert(expected_irqs.end(), expected_dma.begin(), expected_dma.end());
  EXPECT_EQ(allocator_->interrupt_ids(), expected_irqs);
  EXPECT_EQ(Owner(IpuResource::kStp, 2), mine_);
  EXPECT_EQ(Owner(IpuResource::kMipiInputStream, in.first_stream_id), mine_);
  EXPECT_EQ(Owner(IpuResource::kInterrupt,
                  desc_.interrupt_desc.first_mipi_input_interrupt + in.first_stream_id),
            mine_);
}

TEST_F(AllocatorTest, FailedCountingLeavesNothingAndLogsTheKind) {
  struct Case {
    IpuCoreResourceCounts core;
    std::string error;
  };
  // Each case passes the kinds before the one it names. With STP 4 held only 7 of 8 are free, with
  // LBP 3 held only 8 of 9, and 16 channels cannot be had once one is held and another serves the
  // MIPI stream.
  const std::vector<Case> cases = {
      {{8, 0, 0}, "stp: unable to allocate 8 processors"},
      {{1, 9, 0}, "lbp: unable to allocate 9 line buffer pools"},
      {{1, 1, 16}, "dma_ch: unable to allocate 16 channels"},
  };
  OtherHoldsStp(4);
  ASSERT_EQ(other_->AllocateLineBufferPool(3), 0);
  OtherHoldsDma(SpareChannel());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // An allocator allocates only once, so each case needs a new one. The HAL stays the same, so
    // anything a failed case left behind would show in the ownership scan.
    allocator_ = std::make_unique<SimpleIpuResourceAllocator>(&desc_, hal_.get());
    IpuMipiStreamCounts mipi;
    mipi.input = {1};
    EXPECT_EQ(allocator_->AllocateNumberOfResources(c.core, mipi, false),
              ULX_RESOURCES_UNAVAILABLE);
    EXPECT_EQ(allocator_->alloc_state(), SimpleIpuResourceAllocator::kAllocFailed);
    EXPECT_THAT(ErrorLines(), ElementsAre(c.error));
    ExpectEmptyLists();
    ExpectNothingHeld();
  }
}

TEST_F(AllocatorTest, BestEffortTakesWhatIsFreeButMipiStaysStrict) {
  for (int32_t stp = 1; stp <= 8; ++stp) OtherHoldsStp(stp);
  OtherHoldsDma(SpareChannel());
  ASSERT_EQ(allocator_->AllocateAvailableCoreResources(), ULX_SUCCESS);
  EXPECT_THAT(allocator_->stp_ids(), IsEmpty());
  EXPECT_EQ(allocator_->lbp_ids().size(), 9u);
  // One of the 16 channels is held elsewhere and no MIPI stream was asked for, so 15 remain.
  EXPECT_EQ(allocator_->dma_channel_ids().size(), 15u);
  EXPECT_THAT(ErrorLines(), IsEmpty());

  // A MIPI input stream held elsewhere fails even a best-effort request.
  other_.reset();
  // The order sets the client numbers: the reopened HAL becomes 4 and the new other client 5,
  // which is why opened_ is raised by hand below.
  ReopenHal();
  other_ = setup_->CreateHal();
  ++opened_;
  const MipiInterfaceDescription& in = desc_.mipi_desc.input_interfaces[0];
  // The stream is taken together with its interrupt because the allocator stops the program when
  // one of the two is granted and the other refused.
  ASSERT_EQ(other_->AllocateMipiInputStream(in.first_stream_id), 0);
  ASSERT_EQ(other_->AllocateInterrupt(desc_.interrupt_desc.first_mipi_input_interrupt +
                                      in.first_stream_id),
            0);
  IpuMipiStreamCounts mipi;
  // Asks for every stream of the interface, so the held one cannot be passed over in favour of
  // another.
  mipi.input = {in.num_streams};
  EXPECT_EQ(allocator_->AllocateAvailableCoreResourcesWithMipi(mipi), ULX_RESOURCES_UNAVAILABLE);
  EXPECT_THAT(ErrorLines(),
              ElementsAre("mipi: unable to allocate " + std::to_string(in.num_streams) +
                          " streams (dma channels & interrupts) for mipi input interface 0"));
  ExpectEmptyLists();
}

// Since the output interfaces use the same channels, a request for all streams may take those of
// output interface 0 only, while every input interface is still asked in full.
TEST_F(AllocatorTest, SharedMipiOutputChannelsAskOnlyTheFirstOutputInterface) {
  ASSERT_TRUE(desc_.mipi_desc.mipi_output_interfaces_share_dma_channels);
  ASSERT_GE(desc_.mipi_desc.num_mipi_output_interfaces, 2);
  ASSERT_EQ(allocator_->AllocateAvailableResources(), ULX_SUCCESS);
  const MipiInterfaceDescription& out0 = desc_.mipi_desc.output_interfaces[0];
  std::vector<int32_t> streams, channels;
  for (int32_t k = 0; k < out0.num_streams; ++k) {
    streams.push_back(out0.first_stream_id + k);
    channels.push_back(out0.first_dma_channel_id + k);
  }
  EXPECT_EQ(allocator_->mipi_output_stream_ids(), streams);
  EXPECT_EQ(allocator_->mipi_output_dma_channel_ids(), channels);
  int32_t input_streams = 0;
  for (const auto& in : desc_.mipi_desc.input_interfaces) input_streams += in.num_streams;
  EXPECT_EQ(static_cast<int32_t>(allocator_->mipi_input_stream_ids().size()), input_streams);
  // Core channels are the rest.
  EXPECT_EQ(allocator_->dma_channel_ids().size() + allocator_->mipi_input_dma_channel_ids().size() +
                channels.size(),
            16u);
}

TEST_F(AllocatorTest, SpecificAllocationAndItsRefusals) {
  const MipiInterfaceDescription& in = desc_.mipi_desc.input_interfaces[0];
  // The ids are listed out of order to show that the lists keep the order of the request.
  ASSERT_EQ(allocator_->AllocateSpecificResources({{3, 1}, {2}, {0}}, {{in.first_stream_id}, {}}),
            ULX_SUCCESS);
  EXPECT_THAT(allocator_->stp_ids(), ElementsAre(3, 1));
  EXPECT_THAT(allocator_->lbp_ids(), ElementsAre(2));
  EXPECT_THAT(allocator_->dma_channel_ids(), ElementsAre(0));
  EXPECT_THAT(allocator_->mipi_input_dma_channel_ids(), ElementsAre(in.first_dma_channel_id));

  // The channel just after the last MIPI input channel. The case below pairs it with the free
  // channel before it, so one channel is granted before the other is refused.
  const int32_t held_dma = SpareChannel() + 1;
  OtherHoldsStp(5);
  ASSERT_EQ(other_->AllocateLineBufferPool(5), 0);
  OtherHoldsDma(held_dma);
  struct Case {
    IpuCoreResourceIds core;
    IpuMipiStreamIds mipi;
    std::vector<std::string> errors;
  };
  // Most cases put a grantable id before the refused one, so the test also shows that a partly
  // granted request is undone. Stream 999 lies outside every interface and is refused with an
  // additional line of its own.
  const std::vector<Case> cases = {
      {{{4, 5}, {}, {}}, {}, {"stp: unable to allocate specific processors"}},
      {{{4}, {4, 5}, {}}, {}, {"lbp: unable to allocate specific line buffer pools"}},
      {{{}, {4}, {held_dma - 1, held_dma}}, {}, {"dma_ch: unable to allocate specific channels"}},
      {{}, {{999}, {}},
       {"Invalid Mipi Input stream id: 999",
        "mipi: unable to allocate  specific streams (& dma channels & interrupts) for mipi input"}},
      {{}, {{}, {999}},
       {"Invalid Mipi Output stream id: 999",
        "mipi: unable to allocate  specific streams (& dma channels & interrupts) for mipi output"}},
      // A stream granted, then its core request refused: the stream goes back too.
      {{{5}, {}, {}}, {{in.first_stream_id + 1}, {}},
       {"stp: unable to allocate specific processors"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errors.back());
    // Closing the previous client frees what it held, including the successful allocation above,
    // and gives a new allocator that has not allocated yet.
    ReopenHal();
    EXPECT_EQ(allocator_->AllocateSpecificResources(c.core, c.mipi), ULX_RESOURCES_UNAVAILABLE);
    EXPECT_EQ(ErrorLines(), c.errors);
    ExpectEmptyLists();
    for (IpuResource kind : {IpuResource::kStp, IpuResource::kLbp, IpuResource::kDmaChannel,
                             IpuResource::kMipiInputStream}) {
      for (uint32_t id = 0; id < 16; ++id) EXPECT_NE(Owner(kind, id), mine_) << id;
    }
  }
}

TEST_F(AllocatorTest, BlockingAllocationWaitsAndTimesOut) {
  OtherHoldsStp(2);
  const int64_t before = clock_->NowNs();
  // A single held STP is enough to refuse the request, since a blocking allocation grants all the
  // ids or none.
  EXPECT_EQ(allocator_->AllocateAllCoreResourcesBlocking(absl::Milliseconds(30)),
            ULX_RESOURCES_UNAVAILABLE);
  EXPECT_EQ(clock_->NowNs() - before, 30'000'000);  // the driver waited the whole time-out
  EXPECT_THAT(ErrorLines(), ElementsAre("WaitForSpecificCoreResources failed; timeout value: 30ms"));
  EXPECT_EQ(allocator_->alloc_state(), SimpleIpuResourceAllocator::kAllocFailed);
  ExpectNothingHeld();

  // Once the other client lets go, the same request is granted.
  other_.reset();
  ReopenHal();
  ASSERT_EQ(allocator_->TryAllocateAllCoreResources(), ULX_SUCCESS);
  EXPECT_EQ(allocator_->stp_ids(), std::vector<int32_t>({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(allocator_->lbp_ids().size(), 9u);
  EXPECT_EQ(allocator_->dma_channel_ids().size(), 16u);
  // 8 STP interrupts and 16 DMA channel interrupts; line-buffer pools add none.
  EXPECT_EQ(allocator_->interrupt_ids().size(), 24u);
  EXPECT_EQ(Owner(IpuResource::kStp, 8), mine_);
  EXPECT_EQ(Owner(IpuResource::kInterrupt, desc_.interrupt_desc.first_stp_interrupt + 7), mine_);
}

TEST_F(AllocatorTest, SpecificBlockingAllocationRefusesNegativeTimeOut) {
  // The death check runs its statement in a child process, so the allocator here is still unused
  // and can allocate next. A zero time-out is accepted; only a negative one stops the program.
  EXPECT_DEATH(allocator_->AllocateSpecificCoreResourcesBlocking({{1}, {}, {}}, absl::Seconds(-1)),
               "Check failed: timeout >= absl::ZeroDuration\\(\\) Error: expected non-negative "
               "timeout; actual = -1s");
  ASSERT_EQ(allocator_->AllocateSpecificCoreResourcesBlocking({{2}, {1}, {3}}, absl::ZeroDuration()),
            ULX_SUCCESS);
  EXPECT_THAT(allocator_->stp_ids(), ElementsAre(2));
  EXPECT_THAT(allocator_->dma_channel_ids(), ElementsAre(3));
  // A second allocation on the same allocator stops the program, even after a successful first
  // one.
  EXPECT_DEATH(allocator_->AllocateSpecificCoreResourcesBlocking({{1}, {}, {}}, absl::ZeroDuration()),
               "Check failed: kAllocNotAlloc == alloc_state_");
}

TEST_F(AllocatorTest, BindInterrupts) {
  EXPECT_EQ(allocator_->BindInterrupts(), ULX_INVALID_ARGUMENT);
  // A bind that comes too early leaves the state alone, so the allocation further down is still
  // possible.
  EXPECT_EQ(allocator_->alloc_state(), SimpleIpuResourceAllocator::kAllocNotAlloc);
  EXPECT_DEATH(allocator_->stp_ids(), "Check failed: kAllocSuccess == alloc_state_");

  const MipiInterfaceDescription& in = desc_.mipi_desc.input_interfaces[0];
  IpuMipiStreamCounts mipi;
  mipi.input = {1};
  ASSERT_EQ(allocator_->AllocateNumberOfResources({1, 1, 2}, mipi, false), ULX_SUCCESS);
  ASSERT_EQ(allocator_->BindInterrupts(), ULX_SUCCESS);
  EXPECT_EQ(ipu_->GetDmaChannelState(0).interrupt_id, 0);
  EXPECT_EQ(ipu_->GetDmaChannelState(1).interrupt_id, 1);
  // A MIPI stream needs two bindings: the interrupt of its DMA channel, checked here, and the
  // interrupt of the stream itself, checked next.
  EXPECT_EQ(ipu_->GetDmaChannelState(in.first_dma_channel_id).interrupt_id, in.first_dma_channel_id);
  EXPECT_EQ(ipu_->GetMipiStreamState(false, in.first_stream_id).interrupt_id,
            desc_.interrupt_desc.first_mipi_input_interrupt + in.first_stream_id);

  // A failed bind (the MIPI stream's) unbinds the channels bound before it and releases everything.
  ReopenHal();
  ASSERT_EQ(allocator_->AllocateNumberOfResources({1, 1, 2}, mipi, false), ULX_SUCCESS);
  ipu_->FailNextRequests(ipu_driver::kMipiInputBind, EIO);
  // Empties the request record, so that the count below covers only BindInterrupts.
  ipu_->TakeRequests();
  EXPECT_EQ(allocator_->BindInterrupts(), ULX_FAILURE);
  EXPECT_EQ(allocator_->alloc_state(), SimpleIpuResourceAllocator::kAllocFailed);
  int dma_binds = 0;
  // Two binds mean that channels 0 and 1 came before the failing stream, and that the stream's own
  // DMA channel was not bound any more.
  for (const auto& request : ipu_->TakeRequests()) dma_binds += request.request == ipu_driver::kDmaBindInterrupt;
  EXPECT_EQ(dma_binds, 2);
  EXPECT_EQ(ipu_->GetDmaChannelState(0).interrupt_id, -1);
  EXPECT_EQ(ipu_->GetDmaChannelState(1).interrupt_id, -1);
  ExpectEmptyLists();
  for (uint32_t id = 0; id < 16; ++id) EXPECT_NE(Owner(IpuResource::kDmaChannel, id), mine_) << id;
  // After the failure nothing is held, so another bind is refused just as it was before the
  // allocation.
  EXPECT_EQ(allocator_->BindInterrupts(), ULX_INVALID_ARGUMENT);
}

TEST_F(AllocatorTest, AFailedReleaseStopsTheProgram) {
  // A counting request that fails after taking an STP releases it; the driver refuses.
  OtherHoldsDma(SpareChannel());
  // The driver failure is armed inside the statement, so only the child process sees it. All 16
  // channels cannot be had, so STP 1, taken first, must be given back, and the refused release is
  // fatal.
  EXPECT_DEATH(
      {
        ipu_->FailNextRequests(ipu_driver::kReleaseStp, EIO);
        IpuMipiStreamCounts none;
        allocator_->AllocateNumberOfResources({1, 0, 16}, none, false);
      },
      "ipu_resource_allocator.cc:[0-9]+ stp1: unable to release processor\n.*Check failed: false");
}

}  // namespace
