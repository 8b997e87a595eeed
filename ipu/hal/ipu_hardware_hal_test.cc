/*
 * Drives the hardware HAL against a simulated IPU and checks three things: what each call returns,
 * what it logs, and the exact requests and record bytes that reach the device. The fixture
 * supplies the HAL, the device and a simulated clock. Tests plant failures or schedule interrupts
 * on the device, call the HAL, then take the recorded requests and log lines. Taking empties the
 * store, so each take covers what happened since the last one. Expected DMA records are assembled
 * from small builders that write fields at fixed byte offsets, once for the older and once for the
 * newer layout. The wait tests build on state the HAL keeps between calls, so the order of their
 * waits matters.
 */
#include "ipu/hal/ipu_hardware_hal.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/hal/hal_test_fixture.h"
#include "ipu/hal/hal_test_util.h"
#include "ipu/hal/ipu_hardware_setup.h"
#include "ipu/hal/ipu_runtime_hwcfg.h"
#include "ipu/hal/value_types_test_util.h"
#include "platform/device_files.h"
#include "platform/ipu/ipu_driver_interface.h"
#include "platform/ipu/simulated_ipu.h"

namespace {

namespace ipu_driver = platform::ipu_driver;

using ::ipu_hal_testing::Count;
using ::ipu_hal_testing::Get;
using ::ipu_hal_testing::Golden;
using ::ipu_hal_testing::HalTest;
using ::ipu_hal_testing::kError;
using ::ipu_hal_testing::kHal;
using ::ipu_hal_testing::kPath;
using ::ipu_hal_testing::kWarning;
using ::ipu_hal_testing::Last;
using ::ipu_hal_testing::LogLine;
using ::ipu_hal_testing::Request;
using ::ipu_hal_testing::TakeLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
using ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
using ulx_hal::DMA_CHANNEL_TERMINAL_MIPI;
using ulx_hal::DMA_CHANNEL_TERMINAL_STP;
using ulx_hal::DmaChannelConfig;
using ulx_hal::DmaChannelTerminal;

// --- The slot table -----------------------------------------------------------------------------

// The vtable slot of a virtual member function (Itanium C++ ABI: the pointer holds 1 + the byte
// offset of the slot).
template <typename F>
int64_t Slot(F function) {
  // Two words, in the order the ABI lays out a member function pointer: the function word first,
  // then the adjustment applied to this. Reordering the fields would make the slot computation
  // read the adjustment.
  struct Representation {
    uintptr_t pointer;
    ptrdiff_t adjustment;
  };
  // Stops the build on an ABI whose member pointers have another size, where the memcpy below
  // would read or leave out the wrong bytes.
  static_assert(sizeof(F) == sizeof(Representation), "Itanium member function pointer");
  Representation representation;
  // Copying the bytes is the defined way to look inside a member pointer, since the language
  // allows no cast from it to an integer.
  memcpy(&representation, &function, sizeof(representation));
  // For a non-virtual function the first word is a code address, normally even, so a clear low bit
  // means that there is no slot to report.
  EXPECT_EQ(representation.pointer & 1, 1u) << "not virtual";
  // With 8-byte pointers a stored value of 17 gives (17 - 1) / 8 = slot 2, the first one after the
  // destructors.
  return static_cast<int64_t>((representation.pointer - 1) / sizeof(void*));
}

// Pins the vtable order of HalInterface: the list names the virtual functions in the order of
// their slots, and each must sit exactly two places after its index. Adding, removing or moving a
// virtual function in the interface shifts the ones behind it and fails here, which matters to
// code built separately against the same vtable.
TEST(HalInterfaceTest, VirtualOperationsKeepTheirSlots) {
  using H = HalInterface;
  // Slots 0 and 1 are the two destructors.
  const std::vector<int64_t> slots = {
      Slot(&H::Initialize), Slot(&H::UnnamedOperation0), Slot(&H::ResetIpu), Slot(&H::ResetDma),
      Slot(&H::ResetDmaChannel), Slot(&H::AttachDmaBuffer), Slot(&H::StartDmaTransfer),
      Slot(&H::BindDmaInterrupt), Slot(&H::WriteToBuffer), Slot(&H::ReadFromBuffer),
      Slot(&H::StartProcessor), Slot(&H::StopProcessor), Slot(&H::GetProgramState),
      Slot(&H::GetProgramCounter), Slot(&H::UnnamedQuery0), Slot(&H::UnnamedQuery1),
      Slot(&H::UnnamedQuery2), Slot(&H::GetAllProcessorStates), Slot(&H::ResumeProcessor),
      Slot(&H::ResetProcessor), Slot(&H::ResetAllProcessors), Slot(&H::PollInterrupt),
      Slot(&H::WaitForInterrupts), Slot(&H::WaitForAllStpsIdle),
      Slot(&H::PerformanceMonitorAllocate), Slot(&H::PerformanceMonitorRelease),
      Slot(&H::PerformanceMonitorConfigWrite), Slot(&H::PerformanceMonitorValueRead),
      Slot(&H::PerformanceMonitorValueWrite), Slot(&H::PerformanceMonitorEnable),
      Slot(&H::GetProcessorIdle), Slot(&H::AcknowledgeInterrupts), Slot(&H::SetupLineBuffer),
      Slot(&H::UnnamedOperation1), Slot(&H::UnnamedOperation2), Slot(&H::ConfigureMipiInputStream),
      Slot(&H::EnableMipiInputStream), Slot(&H::EnableMipiInputStreams),
      Slot(&H::EnableAllMipiInputStreams), Slot(&H::DisableMipiInputStream),
      Slot(&H::DisableMipiInputStreams), Slot(&H::DisableAllMipiInputStreams),
      Slot(&H::ResetMipiInputStream), Slot(&H::CleanupMipiInputStream),
      Slot(&H::MipiInputInterruptHookA), Slot(&H::MipiInputInterruptHookB),
      Slot(&H::MipiInputInterruptReleaseA), Slot(&H::MipiInputInterruptReleaseB),
      Slot(&H::BindMipiInputStreamInterrupt),
      Slot(&H::UnnamedOperation7), Slot(&H::ConfigureMipiOutputStream),
      Slot(&H::EnableMipiOutputStream), Slot(&H::EnableMipiOutputStreams),
      Slot(&H::EnableAllMipiOutputStreams), Slot(&H::DisableMipiOutputStream),
      Slot(&H::DisableMipiOutputStreams), Slot(&H::DisableAllMipiOutputStreams),
      Slot(&H::ResetMipiOutputStream), Slot(&H::CleanupMipiOutputStream),
      Slot(&H::MipiOutputInterruptHook), Slot(&H::MipiOutputInterruptRelease), Slot(&H::UnnamedOperation10),
      Slot(&H::BindMipiOutputStreamInterrupt), Slot(&H::UnnamedOperation11),
      Slot(&H::BindStpInterrupt),
      Slot(static_cast<int (H::*)(int32_t, const std::string&)>(&H::SetupStencilProcessor)),
      Slot(static_cast<int (H::*)(int32_t, const std::vector<uint8_t>&)>(
          &H::SetupStencilProcessor)),
      Slot(&H::ClearStpPcHistogram), Slot(&H::EnableStpPcHistogram), Slot(&H::ReadStpPcHistogram),
      Slot(&H::SetStpProgramName), Slot(&H::WriteNamedBuffer), Slot(&H::WriteBlobToMemory),
      Slot(&H::ReadBlobFromMemory), Slot(&H::AllocateProcessor), Slot(&H::AllocateLineBufferPool),
      Slot(&H::AllocateDmaChannel), Slot(&H::AllocateInterrupt), Slot(&H::AllocateMipiInputStream),
      Slot(&H::AllocateMipiOutputStream), Slot(&H::AllocateBulkResources),
      Slot(&H::ReleaseProcessor), Slot(&H::FreeLineBufferPool), Slot(&H::ReleaseDmaChannel),
      Slot(&H::ReleaseInterrupt), Slot(&H::ReleaseMipiInputStream),
      Slot(&H::ReleaseMipiOutputStream), Slot(&H::UnnamedQuery3), Slot(&H::UnnamedQuery4),
      Slot(&H::UnnamedOperation12), Slot(&H::UnnamedOperation13), Slot(&H::UnnamedOperation14),
      Slot(&H::UnnamedQuery5), Slot(&H::OnDeviceDelete)};
  // Checked first so that an entry dropped from the list or added to it is reported as a wrong
  // count rather than as a run of shifted slots.
  ASSERT_EQ(slots.size(), 94u);
  // Index 0 must be slot 2 and index 93 slot 95; the index is printed so that the first mismatch
  // points to the function that moved.
  for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], static_cast<int64_t>(i) + 2) << i;
}

// Covers the operations that have a fixed answer in the HAL's header. The two empty checks at the
// end prove that none of them sent a request and that just the three queries logged something.
TEST_F(HalTest, OperationsOfOtherBackEndsAnswerWithoutTheDevice) {
  EXPECT_EQ(hal_->UnnamedQuery0(), 0);
  EXPECT_EQ(hal_->UnnamedQuery1(), 0);
  EXPECT_EQ(hal_->UnnamedQuery2(), 0);
  // The source file expected here is the header, because the shared NotImplemented helper is
  // defined inline there. It logs an error and still answers 0, so a caller cannot tell the
  // failure from the return value.
  EXPECT_THAT(TakeLog(), ElementsAre(LogLine{kError, "ipu_hardware_hal.h", "Not implemented"},
                                     LogLine{kError, "ipu_hardware_hal.h", "Not implemented"},
                                     LogLine{kError, "ipu_hardware_hal.h", "Not implemented"}));
  // Calls through a pointer to a member of the interface still dispatch virtually, so these loops
  // reach the overrides of the hardware HAL.
  for (int (HalInterface::*operation)() :
       {&HalInterface::UnnamedOperation1, &HalInterface::UnnamedOperation2, &HalInterface::UnnamedOperation11}) {
    EXPECT_EQ((hal_.get()->*operation)(), 0);
  }
  for (int (HalInterface::*hook)(int32_t) :
       {&HalInterface::MipiInputInterruptHookA, &HalInterface::MipiInputInterruptHookB,
        &HalInterface::MipiInputInterruptReleaseA, &HalInterface::MipiInputInterruptReleaseB,
        &HalInterface::MipiOutputInterruptHook, &HalInterface::MipiOutputInterruptRelease}) {
    EXPECT_EQ((hal_.get()->*hook)(0), 0);
  }
  // A mask with all 64 bits set is accepted too: the mask is ignored, because a wait has already
  // acknowledged what it delivered.
  EXPECT_EQ(hal_->AcknowledgeInterrupts(~uint64_t{0}), 0);
  EXPECT_EQ(hal_->SetStpProgramName(1, "program"), 0);
  EXPECT_EQ(hal_->UnnamedQuery3(), nullptr);
  EXPECT_EQ(hal_->UnnamedQuery4(), nullptr);
  EXPECT_EQ(hal_->UnnamedQuery5(), nullptr);
  hal_->OnDeviceDelete();
  // Taken after the whole series, so a request sent by one of the calls above would show up here.
  EXPECT_THAT(device_->TakeRequests(), IsEmpty());
  EXPECT_THAT(TakeLog(), IsEmpty());
}

// These operations end the program instead of returning an error. The expected text includes the
// source file, which tells the inline stubs of the header from the checks in the implementation.
TEST_F(HalTest, UnsupportedOperationsStop) {
  const char kHeader[] = "ipu_hardware_hal.h";
  EXPECT_FATAL(hal_->UnnamedOperation0(), kHeader, "Unimplemented code ");
  EXPECT_FATAL(hal_->UnnamedOperation7(), kHeader, "Unimplemented code ");
  EXPECT_FATAL(hal_->UnnamedOperation10(), kHeader, "Unimplemented code ");
  EXPECT_FATAL(hal_->UnnamedOperation12(), kHeader, "Unimplemented code ");
  EXPECT_FATAL(hal_->UnnamedOperation13(), kHeader, "Unimplemented code ");
  EXPECT_FATAL(hal_->UnnamedOperation14(), kHeader, "Unimplemented code ");
  // The message is streamed in two pieces, and the first ends in a space, so the joined text has a
  // single space between them.
  EXPECT_FATAL(hal_->WriteNamedBuffer(1, "b", 0, 0, 0, 0), kHeader,
               "Unimplemented code Named buffers are not supported in hardware HAL");
  ulx_hal::TriggeredInterrupts triggered;
  // The wait set is a complete one, which shows that polling is refused as such and not because of
  // its arguments.
  EXPECT_FATAL(hal_->PollInterrupt(WaitSet({{3, 1, false}}, absl::Seconds(1)), &triggered), kHal,
               "Check failed: false ");
  // The HAL is constructed inside the checked statement because the constructor itself must stop:
  // -1 is what a failed open returns, and it is caught before a request can use it.
  EXPECT_FATAL({ IpuHardwareHal hal(-1, &desc()); }, kHal, "Check failed: fd_ != -1 (-1 vs. -1) ");
}

// --- Device operations --------------------------------------------------------------------------

TEST_F(HalTest, DeviceRequestFailuresAreLoggedAndReturned) {
  // Each planted failure is used up by the next request with that code. One failure per code is
  // therefore enough for the first round of calls, and the second round further down succeeds.
  device_->FailNextRequests(ipu_driver::kGetCapabilities, EIO);
  device_->FailNextRequests(ipu_driver::kResetIpu, EIO);
  device_->FailNextRequests(ipu_driver::kResetDma, EPERM);
  // A new HAL that has not been initialized yet, so that the planted capability failure meets the
  // Initialize call below.
  std::unique_ptr<HalInterface> hal = setup_.CreateHal();
  EXPECT_EQ(hal->Initialize(), -EIO);
  EXPECT_EQ(hal->ResetIpu(), -EIO);
  EXPECT_EQ(hal->ResetDma(), -EPERM);
  EXPECT_EQ(hal->ResetDmaChannel(0, 3), -EPERM);  // the channel is not allocated
  // No failure is planted for this request or for the channel reset before it; the device itself
  // refuses both with EPERM because this HAL does not hold channel 3.
  EXPECT_EQ(hal->StartDmaTransfer(0, 3), -EPERM);
  EXPECT_THAT(TakeLog(), ElementsAre(LogLine{kError, kHal, "unable to get IPU capabilities, error = -5"},
                                     LogLine{kError, kHal, "IPU reset failed, error = -5"},
                                     LogLine{kError, kHal, "DMA reset failed, error = -1"},
                                     LogLine{kError, kHal, "dma channel reset failed, error = -1"},
                                     LogLine{kError, kHal, "start dma transfer failed, error = -1"}));
  EXPECT_EQ(hal->ResetIpu(), 0);
  EXPECT_EQ(hal->ResetDma(), 0);
  const std::vector<Request> requests = device_->TakeRequests();
  // Seven requests: the capabilities, the two resets, the channel reset and the start, then the
  // two resets again. Failed requests are recorded as well, which puts the channel reset at index
  // 3 and the start at index 4.
  ASSERT_EQ(requests.size(), 7u);
  // The request codes are written out as numbers so that a change of the driver interface's
  // constants is noticed here too. The channel id travels as the request's argument itself, not in
  // a record.
  EXPECT_EQ(requests[3].request, 0x40047402u);
  EXPECT_EQ(requests[3].value, 3u);
  EXPECT_EQ(requests[4].request, 0x40047004u);
  EXPECT_THAT(TakeLog(), IsEmpty());
}

// Copies between host addresses. The buffer description passed along is a default one, so the
// result must come from the two addresses and the size alone.
TEST_F(HalTest, HostBufferCopies) {
  std::vector<uint8_t> mapped(8, 0);
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(hal_->WriteToBuffer(BufferDescription(), mapped.data(), 8, data.data()), 0);
  EXPECT_EQ(mapped, data);
  std::vector<uint8_t> back(8, 0);
  EXPECT_EQ(hal_->ReadFromBuffer(BufferDescription(), mapped.data(), 8, back.data()), 0);
  EXPECT_EQ(back, data);
  // Source and destination may be the same address, as when a caller has filled the mapped memory
  // in place; the call must still answer 0.
  EXPECT_EQ(hal_->WriteToBuffer(BufferDescription(), mapped.data(), 8, mapped.data()), 0);
  // A null pointer on either side is a caller error and stops the program even though the other
  // arguments are valid.
  EXPECT_FATAL(hal_->WriteToBuffer(BufferDescription(), nullptr, 8, data.data()), kHal,
               "Check failed: dst_address != nullptr ");
  EXPECT_FATAL(hal_->WriteToBuffer(BufferDescription(), mapped.data(), 8, nullptr), kHal,
               "Check failed: data != nullptr ");
  EXPECT_FATAL(hal_->ReadFromBuffer(BufferDescription(), nullptr, 8, back.data()), kHal,
               "Check failed: src_address != nullptr ");
  EXPECT_FATAL(hal_->ReadFromBuffer(BufferDescription(), mapped.data(), 8, nullptr), kHal,
               "Check failed: data != nullptr ");
}

// --- Resources ----------------------------------------------------------------------------------

TEST_F(HalTest, ResourceFailuresLogTheirTextsAtTheirLevels) {
  // One resource operation with the request it must send, the id it is given, and the level and
  // text it must log when the device refuses.
  struct Case {
    int (HalInterface::*operation)(int32_t);
    unsigned long request;
    int32_t id;
    int level;
    std::string text;
  };
  // Ends the warnings of the first four allocations. The allocations of MIPI streams log at error
  // level and go without it.
  const std::string note = " (Note: IPU Runtime may be able to recover)";
  const std::vector<Case> cases = {
      {&HalInterface::AllocateProcessor, ipu_driver::kAllocateStp, 3, kWarning,
       "stp3: unable to allocate processor , error = -16" + note},
      {&HalInterface::AllocateLineBufferPool, ipu_driver::kAllocateLbp, 2, kWarning,
       "lbp2: unable to allocate line buffer pool, error = -16" + note},
      {&HalInterface::AllocateDmaChannel, ipu_driver::kAllocateDmaChannel, 5, kWarning,
       "dma_ch5: unable to allocate dma channel, error = -16" + note},
      {&HalInterface::AllocateInterrupt, ipu_driver::kAllocateInterrupt, 7, kWarning,
       "int7: unable to allocate interrupt , error = -16" + note},
      {&HalInterface::AllocateMipiInputStream, ipu_driver::kAllocateMipiInput, 1, kError,
       "mipi input stream1: unable to allocate stream , error = -16"},
      {&HalInterface::AllocateMipiOutputStream, ipu_driver::kAllocateMipiOutput, 2, kError,
       "mipi output stream2: unable to allocate stream , error = -16"},
      {&HalInterface::ReleaseProcessor, ipu_driver::kReleaseStp, 3, kError,
       "stp3: unable to release processor , error = -16"},
      {&HalInterface::FreeLineBufferPool, ipu_driver::kReleaseLbp, 2, kError,
       "lbp2: unable to release line buffer pool , error = -16"},
      {&HalInterface::ReleaseDmaChannel, ipu_driver::kReleaseDmaChannel, 5, kError,
       "dma_ch5: unable to release dma channel , error = -16"},
      {&HalInterface::ReleaseInterrupt, ipu_driver::kReleaseInterrupt, 7, kError,
       "int7: unable to release interrupt , error = -16"},
      {&HalInterface::ReleaseMipiInputStream, ipu_driver::kReleaseMipiInput, 1, kError,
       "mipi input stream1: unable to release stream , error = -16"},
      {&HalInterface::ReleaseMipiOutputStream, ipu_driver::kReleaseMipiOutput, 2, kError,
       "mipi output stream2: unable to release stream , error = -16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The failure is planted on the request code of the table, so a HAL that sent another code
    // would succeed and fail the next check. EBUSY is 16, hence the -16 in the texts.
    device_->FailNextRequests(c.request, EBUSY);
    EXPECT_EQ((hal_.get()->*c.operation)(c.id), -EBUSY);
    EXPECT_THAT(TakeLog(), ElementsAre(LogLine{c.level, kHal, c.text}));
    const std::vector<Request> requests = device_->TakeRequests();
    // Exactly one request even on failure: a refused allocation or release is not retried.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].request, c.request);
    EXPECT_EQ(requests[0].value, static_cast<uint64_t>(c.id));
  }
  // Without a failure: 0 and nothing logged, and the device knows the owner.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ((hal_.get()->*cases[i].operation)(cases[i].id), 0);
  // The loop above ran the first six cases, which are the allocations; the loop below runs the six
  // releases with the same ids. The table must keep that order. The simulated device reports this
  // HAL as owner 2 and a free resource as 0.
  EXPECT_EQ(device_->ResourceOwner(platform::IpuResource::kMipiOutputStream, 2), 2);
  for (size_t i = 6; i < 12; ++i) EXPECT_EQ((hal_.get()->*cases[i].operation)(cases[i].id), 0);
  EXPECT_EQ(device_->ResourceOwner(platform::IpuResource::kStp, 3), 0);
  EXPECT_THAT(TakeLog(), IsEmpty());
}

// Processor ids start at 1, but the device's mask starts at bit 0, so the HAL shifts that one mask
// right by one. Processors 1 and 2 are 0b110 for the caller and 0b11 in the record; the other
// three masks go through unchanged.
TEST_F(HalTest, BulkResourcesShiftTheProcessorMask) {
  ASSERT_EQ(hal_->AllocateBulkResources(0b110, 0b1, 0b10, 0b100, 5000), 0);
  const std::vector<Request> requests = device_->TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request, 0x40287053u);
  // Five 64-bit fields in a row: the processor, line-buffer pool, DMA channel and interrupt masks,
  // then the time-out in nanoseconds.
  EXPECT_EQ(requests[0].record,
            Golden(40).U64(0, 0b11).U64(8, 1).U64(16, 2).U64(24, 4).U64(32, 5000).bytes());
  EXPECT_EQ(device_->ResourceOwner(platform::IpuResource::kStp, 1), 2);
  EXPECT_EQ(device_->ResourceOwner(platform::IpuResource::kStp, 2), 2);
  EXPECT_EQ(device_->ResourceOwner(platform::IpuResource::kStp, 3), 0);

  // Held by another HAL until the time-out: the numbers from the processor mask on are hexadecimal.
  std::unique_ptr<HalInterface> other = NewHal();
  // The request asks for processor 3, which is free, and for pool 0, which the first HAL holds, so
  // it cannot be met. The clock is simulated, which is why the time that passes can be compared
  // exactly with the time-out.
  const int64_t start = Now();
  EXPECT_EQ(other->AllocateBulkResources(0b1000, 0b1, 0, 0, 5000), -ETIMEDOUT);
  EXPECT_EQ(Now() - start, 5000);
  // The text shows the caller's mask, 0x8, and not the shifted one. 0x1388 is 5000, and 0xffffff92
  // is -110, or -ETIMEDOUT, as an unsigned 32-bit number. A zero mask is printed without the 0x
  // prefix.
  EXPECT_THAT(TakeLog(),
              ElementsAre(LogLine{kWarning, kHal,
                                  "Unable to allocate bulk resources; stp_id_mask = 0x8 "
                                  "lbp_id_mask = 0x1 dma_channel_id_mask = 0 interrupt_id_mask = 0 "
                                  "timeout_ns = 0x1388 , error = 0xffffff92"}));
  // A bulk allocation takes everything or nothing: the free processor 3 must not stay with the HAL
  // whose request timed out.
  EXPECT_EQ(device_->ResourceOwner(platform::IpuResource::kStp, 3), 0);
}

// --- DMA set-up records -------------------------------------------------------------------------

// A 6 x 4 image of two 16-bit planes (rows of 12 bytes, planes of 48).
BufferDescription Image() {
  // The base address is just a recognizable pattern to compare in the records. It does not point
  // to memory, so a test that lets the device finish a transfer and read data back has to replace
  // it, as the read-back failure test does.
  BufferDescription buffer(DmaBufferLayout::Create(6, 4, 2, 16));
  buffer.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
  buffer.base_address_ = 0x1122334455667788;
  return buffer;
}

// The same geometry, but reached through a file descriptor and an offset instead of an address.
// Descriptor 42 need not be open, since the tests using it check the set-up record and start no
// transfer.
BufferDescription SharedImage() {
  BufferDescription buffer(DmaBufferLayout::Create(6, 4, 2, 16));
  buffer.shareable_ = true;
  buffer.share_fd_ = 42;
  buffer.share_offset_bytes_ = 4096;
  return buffer;
}

// Builds a valid configuration with a different small value in most fields, so that a field
// written to the wrong offset shows up in the record comparison. The values also keep the set-up
// rules: the image x offset of 4 is aligned, and 3 outstanding requests stay within the limit of
// 8. Callers change single fields to vary it.
DmaChannelConfig Config(DmaChannelTerminal source, DmaChannelTerminal destination,
                        const BufferDescription& buffer) {
  DmaChannelConfig config;
  config.source_terminal = source;
  config.destination_terminal = destination;
  config.lb_address.pool_id = 2;
  config.lb_address.lb_id = 3;
  config.lb_address.ptr_id = 1;
  config.buffer_description = buffer;
  // For a line buffer these are plain coordinates. For a processor terminal, y selects the memory
  // instead and x is the offset in it, so the tests with such a terminal replace this value.
  config.lb_offset = {8, 4};
  config.image_offset = {4, 0};
  config.sheet_size = {16, 4};
  config.stripe_height = 8;
  config.gather_mode = true;
  config.noc_outstanding = 3;
  config.retry_interval = 7;
  config.noc_terminal_index = 9;
  return config;
}

// The format part of Image() at offset 8 with the image offset (4, 0).
Golden& Format(Golden& g) {
  // Plane stride at 8, width and height at 16 and 20, the image offset at 24 and 28, row stride at
  // 32 and RGBA packing at 36. The single bytes from 40 on are bits per component, planes,
  // components, the tiled flag and the raw-packing flag.
  return g.U64(8, 48).U32(16, 6).U32(20, 4).U32(24, 4).U32(28, 0).U32(32, 12).U32(36, 0)
      .U8(40, 16).U8(41, 2).U8(42, 1).U8(43, 0).U8(44, 0);
}

// A DRAM terminal given by address: kind 1, the address 8 bytes in and the length 24 bytes in. The
// length is the whole image, two planes of 48 bytes or 96. The position is a parameter because the
// same part serves as source or destination.
Golden& AddressPart(Golden& g, size_t at) {
  return g.U32(at, 1).U64(at + 8, 0x1122334455667788).U64(at + 24, 96);
}

// A DRAM terminal given by a shared buffer: kind 2, with the descriptor at 8 and the byte offset
// in it at 16. The length stays at 24, where the address form has it.
Golden& SharedPart(Golden& g, size_t at) {
  return g.U32(at, 2).U32(at + 8, 42).U64(at + 16, 4096).U64(at + 24, 96);
}

// A line-buffer terminal: pool, line buffer, pointer, the x and y offsets and the gather flag. The
// newer layout continues with the NoC terminal index, for which the older one has no field; its
// slice fields, at 28 and 32, are added by the one test that sets them.
Golden& LbpPart(Golden& g, size_t at, bool newer) {
  g.U32(at, 2).U32(at + 4, 3).U32(at + 8, 1).U32(at + 12, 8).U32(at + 16, 4).U8(at + 20, 1);
  if (newer) g.U32(at + 24, 9);
  return g;
}

// The 136-byte record: channel and transfer type, the format, two terminal parts of 32 bytes at 48
// (source) and 80 (destination), then sheet size, stripe height, outstanding requests and retry
// interval from 112 on. The last two bytes are notify-on-done, 1 here, and auto-start, 0, as the
// helper of the record tests passes them.
Golden Older(uint32_t channel, uint32_t type) {
  Golden g(136);
  g.U32(0, channel).U32(4, type);
  Format(g);
  g.U32(112, 16).U32(116, 4).U32(120, 8).U32(124, 3).U32(128, 7).U8(132, 1).U8(133, 0);
  return g;
}

// The 152-byte record: the terminal parts have 40 bytes each, so the destination moves to 88 and
// the common tail to 128. The order of the fields is otherwise that of the older record.
Golden Newer(uint32_t channel, uint32_t type) {
  Golden g(152);
  g.U32(0, channel).U32(4, type);
  Format(g);
  g.U32(128, 16).U32(132, 4).U32(136, 8).U32(140, 3).U32(144, 7).U8(148, 1).U8(149, 0);
  return g;
}

// Compares whole set-up records. Its tests choose the hardware themselves with SetUpDevice, so the
// set-up of the base fixture is replaced by an empty one.
class DmaRecordTest : public HalTest {
 protected:
  void SetUp() override {}

  // Sets up channel 5 on a fresh HAL and returns the record the device received.
  std::vector<uint8_t> Received(const DmaChannelConfig& config) {
    // A new HAL for each record, because a DRAM destination given by address leaves channel 5
    // waiting for its read-back, and a second set-up on the same HAL would stop the program. The
    // HAL of the call before is gone by then, and channel 5 must be free again.
    std::unique_ptr<HalInterface> hal = NewHal();
    EXPECT_EQ(hal->AllocateDmaChannel(5), 0);
    // Drops the requests of initialization and allocation, so that the set-up is the one request
    // left to count.
    device_->TakeRequests();
    EXPECT_EQ(hal->AttachDmaBuffer(0, 5, config, false, true), 0);
    EXPECT_THAT(TakeLog(), IsEmpty());
    const std::vector<Request> requests = device_->TakeRequests();
    EXPECT_EQ(requests.size(), 1u);
    // The ASSERT macros cannot be used in a function that returns a value, so the count above is
    // only expected and the access has to be guarded here.
    return requests.empty() ? std::vector<uint8_t>() : requests[0].record;
  }
};

// Goes through the six supported transfers: type 0 is DRAM to line buffer, 1 DRAM to processor, 2
// line buffer to DRAM, 3 MIPI to line buffer, 4 line buffer to MIPI and 5 MIPI to DRAM. Types 0
// and 2 are checked with both forms of a DRAM terminal.
TEST_F(DmaRecordTest, OlderRecordPerTransferTypeAndTerminalKind) {
  SetUpDevice(8);  // hardware version 1
  Golden g = Older(5, 0);
  AddressPart(g, 48);
  LbpPart(g, 80, false);
  EXPECT_EQ(Received(Config(DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, Image())),
            g.bytes());

  g = Older(5, 0);
  SharedPart(g, 48);
  LbpPart(g, 80, false);
  EXPECT_EQ(Received(Config(DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, SharedImage())),
            g.bytes());

  DmaChannelConfig to_stp = Config(DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_STP, Image());
  to_stp.lb_offset = {64, 12};
  // A length set in the configuration takes the place of the image size: the record must carry 40
  // and not 96.
  to_stp.length_in_bytes = 40;
  g = Older(5, 1);
  g.U32(48, 1).U64(56, 0x1122334455667788).U64(72, 40);
  // The processor part holds the memory kind, the processor's number, the offset in that memory
  // and a sub-kind. The number 2 comes from the pool id field, 64 from the x offset, and y = 12
  // becomes kind 4 with sub-kind 0.
  g.U32(80, 4).U32(84, 2).U32(88, 64).U8(92, 0);
  EXPECT_EQ(Received(to_stp), g.bytes());

  // With the line buffer as source the two parts change places: the line buffer is at 48 and the
  // DRAM side at 80.
  g = Older(5, 2);
  LbpPart(g, 48, false);
  AddressPart(g, 80);
  EXPECT_EQ(Received(Config(DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_DRAM, Image())),
            g.bytes());

  g = Older(5, 2);
  LbpPart(g, 48, false);
  SharedPart(g, 80);
  EXPECT_EQ(Received(Config(DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_DRAM, SharedImage())),
            g.bytes());

  g = Older(5, 3);
  // A MIPI terminal adds no fields of its own, so just the other end of the transfer is expected
  // in the record.
  LbpPart(g, 80, false);
  EXPECT_EQ(Received(Config(DMA_CHANNEL_TERMINAL_MIPI, DMA_CHANNEL_TERMINAL_LBP, Image())),
            g.bytes());

  g = Older(5, 4);
  LbpPart(g, 48, false);
  EXPECT_EQ(Received(Config(DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_MIPI, Image())),
            g.bytes());

  g = Older(5, 5);
  AddressPart(g, 80);
  EXPECT_EQ(Received(Config(DMA_CHANNEL_TERMINAL_MIPI, DMA_CHANNEL_TERMINAL_DRAM, Image())),
            g.bytes());
}

// The same six transfers on hardware version 2, with the destination part at 88, the NoC terminal
// index in the line-buffer and processor parts, and a line buffer that spans slices.
TEST_F(DmaRecordTest, NewerRecordPerTransferTypeAndTerminalKind) {
  SetUpDevice(11);  // hardware version 2
  DmaChannelConfig spanning = Config(DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, Image());
  // Spanning needs the newer record, which sends the lowest bit of the slice id at 28 and its
  // width at 32 of the part. On the older hardware a non-zero width stops the program.
  spanning.lb_address.slice_id_width = 2;
  spanning.lb_address.slice_id_lsb = 5;
  Golden g = Newer(5, 0);
  AddressPart(g, 48);
  LbpPart(g, 88, true).U32(88 + 28, 5).U32(88 + 32, 2);
  EXPECT_EQ(Received(spanning), g.bytes());

  DmaChannelConfig to_stp =
      Config(DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_STP, SharedImage());
  // y = 16 selects kind 4 with sub-kind 1. No length is set here, so the record falls back to the
  // image's 96 bytes.
  to_stp.lb_offset = {64, 16};
  g = Newer(5, 1);
  SharedPart(g, 48);
  g.U32(88, 4).U32(92, 2).U32(96, 64).U8(100, 1).U32(104, 9);
  EXPECT_EQ(Received(to_stp), g.bytes());

  g = Newer(5, 2);
  LbpPart(g, 48, true);
  AddressPart(g, 88);
  EXPECT_EQ(Received(Config(DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_DRAM, Image())),
            g.bytes());

  g = Newer(5, 2);
  LbpPart(g, 48, true);
  SharedPart(g, 88);
  EXPECT_EQ(Received(Config(DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_DRAM, SharedImage())),
            g.bytes());

  g = Newer(5, 3);
  LbpPart(g, 88, true);
  EXPECT_EQ(Received(Config(DMA_CHANNEL_TERMINAL_MIPI, DMA_CHANNEL_TERMINAL_LBP, Image())),
            g.bytes());

  g = Newer(5, 4);
  LbpPart(g, 48, true);
  EXPECT_EQ(Received(Config(DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_MIPI, Image())),
            g.bytes());

  g = Newer(5, 5);
  SharedPart(g, 88);
  EXPECT_EQ(Received(Config(DMA_CHANNEL_TERMINAL_MIPI, DMA_CHANNEL_TERMINAL_DRAM, SharedImage())),
            g.bytes());
}

TEST_F(DmaRecordTest, StpMemoryKindsAndTheFormatOfLayouts) {
  SetUpDevice(8);
  // The y offset stands for a memory in steps of 4. The values 12 and 16 share kind 4 and differ
  // in the sub-kind alone, and 20 is the first step that is refused, as the test of caller errors
  // shows.
  const struct {
    int32_t y;
    uint32_t kind;
    uint8_t sub_kind;
  } kinds[] = {{0, 1, 0}, {4, 2, 0}, {8, 3, 0}, {12, 4, 0}, {16, 4, 1}};
  for (const auto& k : kinds) {
    DmaChannelConfig config = Config(DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_STP, Image());
    config.lb_offset = {4, k.y};
    const std::vector<uint8_t> record = Received(config);
    // Stops on a record of the wrong size before the fixed offsets are read from it.
    ASSERT_EQ(record.size(), 136u);
    EXPECT_EQ(Get<uint32_t>(record, 80), k.kind) << k.y;
    EXPECT_EQ(record[92], k.sub_kind) << k.y;
  }
  // A tiled source: 1 and 1 in the component and tiled bytes; packings and raw packing are carried.
  BufferDescription tiled = Image();
  tiled.layout_ = BUFFER_LAYOUT_TILED;
  tiled.rgba_packing_ = BUFFER_RGBA_PACKING_ARGB;
  tiled.is_raw_packing_ = true;
  std::vector<uint8_t> record =
      Received(Config(DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, tiled));
  EXPECT_EQ(Get<uint32_t>(record, 36), 2u);
  EXPECT_EQ(record[42], 1);
  EXPECT_EQ(record[43], 1);
  EXPECT_EQ(record[44], 1);
  // Plane strides are sent as 32 bits.
  BufferDescription huge = Image();
  huge.planes_ = 1;
  // The stride needs 33 bits. Cut to its low 32 bits it leaves 48.
  huge.plane_stride_in_bytes_ = (int64_t{1} << 32) + 48;
  record = Received(Config(DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, huge));
  // Reads the full 64-bit field, so the check also proves that the upper half is sent as zero.
  EXPECT_EQ(Get<uint64_t>(record, 8), 48u);
}

// --- DMA set-up rules ---------------------------------------------------------------------------

TEST_F(HalTest, ChannelIdsOutsideTheTableAreRefused) {
  const DmaChannelConfig config = Config(DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_DRAM, Image());
  // 16 is the first id behind the table and -1 the one before it, so both ends of the range check
  // are covered. On this device the table has 16 channels, 0 to 15.
  EXPECT_EQ(hal_->AttachDmaBuffer(0, 16, config, false, true), -EINVAL);
  EXPECT_EQ(hal_->AttachDmaBuffer(0, -1, config, false, true), -EINVAL);
  EXPECT_THAT(TakeLog(), ElementsAre(LogLine{kError, kHal, "setup dma channel16 failed, error = -22"},
                                     LogLine{kError, kHal, "setup dma channel-1 failed, error = -22"}));
  // Before Initialize the table is empty.
  std::unique_ptr<HalInterface> uninitialized = setup_.CreateHal();
  // Even channel 0 is refused, because it is Initialize that gives the table its size.
  EXPECT_EQ(uninitialized->AttachDmaBuffer(0, 0, config, false, true), -EINVAL);
  // The range is checked before anything is sent, so the refused set-ups leave no request behind.
  EXPECT_THAT(device_->TakeRequests(), IsEmpty());
}

TEST_F(HalTest, TiledDramWritesAreRefusedBeforeIsaTwo) {
  BufferDescription tiled = Image();
  tiled.layout_ = BUFFER_LAYOUT_TILED;
  const DmaChannelConfig config = Config(DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_DRAM, tiled);
  ASSERT_EQ(hal_->AllocateDmaChannel(1), 0);
  EXPECT_EQ(hal_->AttachDmaBuffer(0, 1, config, false, true), -EINVAL);  // older record
  EXPECT_THAT(TakeLog(), ElementsAre(LogLine{kError, kHal,
                                             "TILED_4x4 layout is not supported for DRAM writes"}));

  // The newer record refuses it only while the ISA version is below 2.
  IpuDescription newer_isa1 = desc();
  // The HAL picks the record form and the ISA rule from the description it was given, so a changed
  // copy of the description is enough to reach the newer path on the same simulated device. The
  // copy is declared before the HAL because it must outlive it.
  newer_isa1.hardware_version_major = 2;
  newer_isa1.isa_version = 1;
  IpuHardwareHal isa1(platform::Open(kPath, O_RDWR), &newer_isa1);
  ASSERT_EQ(isa1.Initialize(), 0);
  // The HALs of this test are alive together and each holds its own channel, hence the ids 1, 2
  // and 3.
  ASSERT_EQ(isa1.AllocateDmaChannel(2), 0);
  EXPECT_EQ(isa1.AttachDmaBuffer(0, 2, config, false, true), -EINVAL);
  // A second copy is needed rather than a change of the first: the earlier HAL keeps a pointer to
  // its description and would see the change.
  IpuDescription newer_isa2 = newer_isa1;
  newer_isa2.isa_version = 2;
  IpuHardwareHal isa2(platform::Open(kPath, O_RDWR), &newer_isa2);
  ASSERT_EQ(isa2.Initialize(), 0);
  ASSERT_EQ(isa2.AllocateDmaChannel(3), 0);
  device_->TakeRequests();
  EXPECT_EQ(isa2.AttachDmaBuffer(0, 3, config, false, true), 0);
  const std::vector<Request> requests = device_->TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  // The request code proves that the newer record was used, so the tiled layout was accepted by
  // the ISA rule and not by way of the older path.
  EXPECT_EQ(requests[0].request, ipu_driver::kDmaSetupNewer);
}

// The destination is host memory, so a successful set-up marks the channel as waiting for a
// read-back. A set-up refused by the driver must not leave that mark, or the second attempt would
// stop the program instead of answering 0.
TEST_F(HalTest, FailedSetUpLeavesTheChannelFree) {
  ASSERT_EQ(hal_->AllocateDmaChannel(1), 0);
  const DmaChannelConfig config = Config(DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_DRAM, Image());
  device_->FailNextRequests(ipu_driver::kDmaSetupOlder, EBUSY);
  EXPECT_EQ(hal_->AttachDmaBuffer(0, 1, config, false, true), -EBUSY);
  EXPECT_THAT(TakeLog(), ElementsAre(LogLine{kError, kHal, "setup dma channel1 failed, error = -16"}));
  EXPECT_EQ(hal_->AttachDmaBuffer(0, 1, config, false, true), 0);
}

// Breaks the rules of a DMA set-up one at a time and expects the text of the matching check. It
// runs on the older hardware, where a line buffer that spans slices is one of the refused cases.
TEST_F(HalTest, CallerErrorsInDmaSetUpStop) {
  ASSERT_EQ(hal_->AllocateDmaChannel(1), 0);
  const DmaChannelConfig base = Config(DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, Image());
  struct Case {
    std::string text;
    DmaChannelConfig config;
  };
  std::vector<Case> cases;
  // Each case starts from a copy of the valid base and changes what its rule needs, so no other
  // check should fire first.
  auto add = [&](const std::string& text, auto change) {
    DmaChannelConfig config = base;
    change(config);
    cases.push_back({text, config});
  };
  add("Check failed: false Unsupported DMA configuration", [](DmaChannelConfig& c) {
    c.source_terminal = DMA_CHANNEL_TERMINAL_STP;
    c.destination_terminal = DMA_CHANNEL_TERMINAL_DRAM;
  });
  // Both ends are DRAM now, a pair that has no transfer type, just like processor to DRAM above.
  add("Check failed: false Unsupported DMA configuration",
      [](DmaChannelConfig& c) { c.destination_terminal = DMA_CHANNEL_TERMINAL_DRAM; });
  add("Check failed: false Invalid STP SRAM type", [](DmaChannelConfig& c) {
    c.destination_terminal = DMA_CHANNEL_TERMINAL_STP;
    c.lb_offset.y = 20;
  });
  add("Check failed: linebuffer_address.slice_id_width == 0 (1 vs. 0) LBP spanning not supported "
      "for DMA",
      [](DmaChannelConfig& c) { c.lb_address.slice_id_width = 1; });
  add("Check failed: false Invalid memory space",
      [](DmaChannelConfig& c) { c.buffer_description.memory_space_ = BUFFER_MEMORY_SPACE_NONE; });
  // The value is cast because no valid packing is meant: it has to reach the branch for unknown
  // packings.
  add("Check failed: 0 Invalid packing format", [](DmaChannelConfig& c) {
    c.buffer_description.rgba_packing_ = static_cast<BufferRgbaPacking>(3);
  });
  add("Check failed: 0 Invalid layout", [](DmaChannelConfig& c) {
    c.buffer_description.layout_ = BUFFER_LAYOUT_TILED_PLANE_INTERLEAVED;
    c.buffer_description.planes_ = 1;
  });
  // The base's x offset of 4 passes this check, while 2 is off the alignment.
  add("Check failed: IsAlignedToNocWidth(image_offset.x) ",
      [](DmaChannelConfig& c) { c.image_offset.x = 2; });
  add("Check failed: dma_channel_config.sheet_size.x > 0 (0 vs. 0) ",
      [](DmaChannelConfig& c) { c.sheet_size.x = 0; });
  add("Check failed: dma_channel_config.sheet_size.y > 0 (-4 vs. 0) ",
      [](DmaChannelConfig& c) { c.sheet_size.y = -4; });
  add("Check failed: dma_channel_config.stripe_height > 0 (0 vs. 0) ",
      [](DmaChannelConfig& c) { c.stripe_height = 0; });
  add("Check failed: dma_channel_config.noc_outstanding > 0 (0 vs. 0) ",
      [](DmaChannelConfig& c) { c.noc_outstanding = 0; });
  // The limit comes from the description, 8 here, and is inclusive: 9 is the first value refused.
  add("Check failed: dma_channel_config.noc_outstanding <= "
      "ipu_desc_->dma_desc.max_noc_outstanding (9 vs. 8) ",
      [](DmaChannelConfig& c) { c.noc_outstanding = 9; });
  add("Check failed: dma_channel_config.retry_interval > 0 (0 vs. 0) ",
      [](DmaChannelConfig& c) { c.retry_interval = 0; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The alignment check is made in the shared interface code, so its message names that source
    // file; the other messages come from the HAL itself.
    const char* file = c.text.find("IsAligned") != std::string::npos ? "hal_interface.cc" : kHal;
    EXPECT_FATAL(hal_->AttachDmaBuffer(0, 1, c.config, false, true), file, c.text);
  }
  EXPECT_FATAL(hal_->AttachDmaBuffer(1, 1, base, false, true), kHal,
               "Check failed: dma_id == 0 (1 vs. 0) ");
  // Starting and binding have their own check of the DMA id, separate from the one in the set-up.
  EXPECT_FATAL(hal_->StartDmaTransfer(2, 1), kHal, "Check failed: dma_id == 0 (2 vs. 0) ");
  EXPECT_FATAL(hal_->BindDmaInterrupt(1, 1, 0), kHal, "Check failed: dma_id == 0 (1 vs. 0) ");
  // A DRAM destination by address waits for its read-back: the channel cannot be set up again.
  const DmaChannelConfig out = Config(DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_DRAM, Image());
  ASSERT_EQ(hal_->AttachDmaBuffer(0, 1, out, false, true), 0);
  EXPECT_FATAL(hal_->AttachDmaBuffer(0, 1, out, false, true), kHal,
               "Check failed: dma_channels_[channel_id].buf == nullptr ");
}

// A reset drops the transfers of the channels it resets: their pending read-back is forgotten, so
// the channels can be set up again. A failed reset keeps it.
TEST_F(HalTest, ResetsForgetThePendingReadBacksOfTheirChannels) {
  const DmaChannelConfig out = Config(DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_DRAM, Image());
  ASSERT_EQ(hal_->AllocateDmaChannel(1), 0);
  ASSERT_EQ(hal_->AllocateDmaChannel(2), 0);
  // The three calls that can drop a transfer of channel 1, from the narrowest to the widest. They
  // are held as functions so that one sequence can test them in turn.
  const struct {
    const char* name;
    std::function<int()> reset;
  } resets[] = {
      {"channel", [&] { return hal_->ResetDmaChannel(0, 1); }},
      {"dma", [&] { return hal_->ResetDma(); }},
      {"ipu", [&] { return hal_->ResetIpu(); }},
  };
  for (const auto& r : resets) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(hal_->AttachDmaBuffer(0, 1, out, false, true), 0);
    // If the reset kept the pending read-back, the set-up on the next line would stop the program.
    ASSERT_EQ(r.reset(), 0);
    EXPECT_EQ(hal_->AttachDmaBuffer(0, 1, out, false, true), 0);
    // The second set-up left the channel waiting again, so it is cleared before the next round
    // begins.
    ASSERT_EQ(hal_->ResetDma(), 0);
  }
  // Resetting another channel keeps channel 1 waiting, and so does a reset the device refuses.
  ASSERT_EQ(hal_->AttachDmaBuffer(0, 1, out, false, true), 0);
  // Channel 2 was allocated for this: its reset succeeds and must leave the mark of channel 1
  // alone.
  ASSERT_EQ(hal_->ResetDmaChannel(0, 2), 0);
  EXPECT_FATAL(hal_->AttachDmaBuffer(0, 1, out, false, true), kHal,
               "Check failed: dma_channels_[channel_id].buf == nullptr ");
  // When the device refuses the reset, the transfer may still deliver its data, so the host buffer
  // must stay on record.
  device_->FailNextRequests(ipu_driver::kResetDma, EIO);
  EXPECT_EQ(hal_->ResetDma(), -EIO);
  EXPECT_FATAL(hal_->AttachDmaBuffer(0, 1, out, false, true), kHal,
               "Check failed: dma_channels_[channel_id].buf == nullptr ");
  // A channel outside the table is passed on and changes nothing here.
  EXPECT_EQ(hal_->ResetDmaChannel(0, 40), -EINVAL);
}

// Binding needs both the channel and the interrupt to be held by this HAL. Unbinding a channel
// that has no interrupt is answered with 0 and a warning, whereas a channel that is not held is an
// error.
TEST_F(HalTest, InterruptBinding) {
  ASSERT_EQ(hal_->AllocateDmaChannel(3), 0);
  ASSERT_EQ(hal_->AllocateInterrupt(7), 0);
  EXPECT_EQ(hal_->BindDmaInterrupt(0, 3, -1), 0);  // nothing bound
  EXPECT_EQ(hal_->BindDmaInterrupt(0, 3, 7), 0);
  EXPECT_EQ(device_->GetDmaChannelState(3).interrupt_id, 7);
  EXPECT_EQ(hal_->BindDmaInterrupt(0, 3, 8), -EPERM);  // interrupt 8 not held
  // There is no second warning in the log, so interrupt 7 was still bound here: the refused
  // binding to interrupt 8 did not disturb the earlier one.
  EXPECT_EQ(hal_->BindDmaInterrupt(0, 3, -1), 0);
  EXPECT_EQ(device_->GetDmaChannelState(3).interrupt_id, -1);
  EXPECT_EQ(hal_->BindDmaInterrupt(0, 4, -1), -EPERM);  // channel 4 not held
  EXPECT_THAT(TakeLog(),
              ElementsAre(LogLine{kWarning, kHal, "dma3: no interrupt to unbind"},
                          LogLine{kError, kHal, "dma3: bind to int8 failed, error = -1"},
                          LogLine{kError, kHal, "dma4: unbind failed, error = -1"}));
  const std::vector<Request> requests = device_->TakeRequests();
  ASSERT_GE(requests.size(), 3u);
  const Request* bind = Last(requests, ipu_driver::kDmaBindInterrupt);
  ASSERT_NE(bind, nullptr);
  // Two 32-bit fields, the channel and then the interrupt. The last bind request is the refused
  // one, so it shows interrupt 8.
  EXPECT_EQ(bind->record, Golden(8).U32(0, 3).U32(4, 8).bytes());
  const Request* unbind = Last(requests, ipu_driver::kDmaUnbindInterrupt);
  ASSERT_NE(unbind, nullptr);
  // Unbinding takes no record; the channel id is the argument, here 4 from the last and refused
  // call.
  EXPECT_EQ(unbind->value, 4u);
}

// --- A round trip through the device ------------------------------------------------------------

class RoundTripTest : public HalTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override { SetUpDevice(GetParam()); }
};

// Sends an image from host memory into a line buffer and back into a second host buffer. It
// follows the full order a caller needs: allocate, bind, set up, start, wait. The data reaches the
// destination in the wait, not in the transfer.
TEST_P(RoundTripTest, HostBufferIntoTheDeviceAndBack) {
  const int32_t interrupt_in = desc().interrupt_desc.GetDmaInterruptId(0);
  const int32_t interrupt_out = desc().interrupt_desc.GetDmaInterruptId(1);
  ASSERT_EQ(hal_->AllocateDmaChannel(0), 0);
  ASSERT_EQ(hal_->AllocateDmaChannel(1), 0);
  ASSERT_EQ(hal_->AllocateInterrupt(interrupt_in), 0);
  ASSERT_EQ(hal_->AllocateInterrupt(interrupt_out), 0);
  ASSERT_EQ(hal_->BindDmaInterrupt(0, 0, interrupt_in), 0);
  ASSERT_EQ(hal_->BindDmaInterrupt(0, 1, interrupt_out), 0);

  // A 16 x 4 image of 8-bit pixels in host memory, into line buffer 2 of pool 1 and out again into
  // a second host buffer.
  BufferDescription source(DmaBufferLayout::Create(16, 4, 1, 8));
  source.AllocateHostMemory();
  // The values run from 1 to 190 without repeating, so a swapped or missing byte is noticed and
  // none can be mistaken for the zeros in the destination.
  for (int i = 0; i < 64; ++i) source.GetBaseAddressAsPointer()[i] = static_cast<uint8_t>(3 * i + 1);
  BufferDescription destination(DmaBufferLayout::Create(16, 4, 1, 8));
  destination.AllocateHostMemory();
  memset(destination.GetBaseAddressAsPointer(), 0, 64);

  DmaChannelConfig in = Config(DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, source);
  in.lb_address.pool_id = 1;
  in.lb_address.lb_id = 2;
  in.lb_offset = {0, 0};
  in.image_offset = {0, 0};
  in.gather_mode = false;
  // Copied from the first configuration so that the second transfer reads the same line buffer
  // with the same geometry that the first one fills.
  DmaChannelConfig out = in;
  out.source_terminal = DMA_CHANNEL_TERMINAL_LBP;
  out.destination_terminal = DMA_CHANNEL_TERMINAL_DRAM;
  out.buffer_description = destination;
  // This channel starts as part of its set-up, while the other one is started by its own call, so
  // both ways are covered. The line buffer is thus filled before the second transfer reads it.
  ASSERT_EQ(hal_->AttachDmaBuffer(0, 0, in, /*auto_start=*/true, /*notify_on_done=*/true), 0);
  ASSERT_EQ(hal_->AttachDmaBuffer(0, 1, out, false, true), 0);
  ASSERT_EQ(hal_->StartDmaTransfer(0, 1), 0);
  // Nothing reaches the host buffer before the wait.
  EXPECT_EQ(destination.GetBaseAddressAsPointer()[0], 0);

  const ulx_hal::WaitInterrupts wait =
      WaitSet({{interrupt_in, 1, false}, {interrupt_out, 1, false}}, absl::Milliseconds(10));
  ulx_hal::TriggeredInterrupts triggered;
  ASSERT_EQ(hal_->WaitForInterrupts(wait, &triggered), 0);
  EXPECT_TRUE(triggered.HasInterrupt(interrupt_in));
  EXPECT_TRUE(triggered.HasInterrupt(interrupt_out));
  EXPECT_EQ(triggered.pending()[0].timestamp_ns, 1000000);
  // With both required interrupts in, the wait is complete and no time is carried over to a later
  // one.
  EXPECT_EQ(triggered.remaining_time(), absl::ZeroDuration());
  EXPECT_EQ(memcmp(destination.GetBaseAddressAsPointer(), source.GetBaseAddressAsPointer(), 64), 0);

  const std::vector<Request> requests = device_->TakeRequests();
  const unsigned long setup = GetParam() >= 11 ? ipu_driver::kDmaSetupNewer : ipu_driver::kDmaSetupOlder;
  EXPECT_EQ(Count(requests, setup), 2);
  // The first set-up is needed, as it is the one with auto-start. Last would return that of
  // channel 1.
  const Request* first_setup = nullptr;
  for (const Request& r : requests) {
    if (r.request == setup) {
      first_setup = &r;
      break;
    }
  }
  ASSERT_NE(first_setup, nullptr);
  const size_t flags = GetParam() >= 11 ? 148 : 132;
  EXPECT_EQ(first_setup->record[flags], 1);      // notify on done
  EXPECT_EQ(first_setup->record[flags + 1], 1);  // auto start
  // Two channels finished, but just channel 1 has a host buffer waiting, so a single status query
  // is expected.
  EXPECT_EQ(Count(requests, ipu_driver::kDmaReadBackStatus), 1);
  const Request* read_back = Last(requests, ipu_driver::kDmaReadBack);
  ASSERT_NE(read_back, nullptr);
  // The read-back names the channel, the host address at 8 and the length at 16: 16 x 4 pixels of
  // one byte make 64.
  EXPECT_EQ(read_back->record,
            Golden(24).U32(0, 1)
                .U64(8, reinterpret_cast<uintptr_t>(destination.GetBaseAddressAsPointer()))
                .U64(16, 64)
                .bytes());

  // The channel is free for a new set-up once read back.
  EXPECT_EQ(hal_->AttachDmaBuffer(0, 1, out, false, true), 0);
  // Freed after the last wait on purpose. The set-up just above registered the destination for
  // another read-back, and a further wait could write to it.
  source.FreeHostMemory();
  destination.FreeHostMemory();
}

// With a shared destination the device writes into the buffer itself, so the HAL registers no host
// memory and the wait sends neither a status query nor a read-back.
TEST_P(RoundTripTest, SharedDestinationIsWrittenByTheDeviceAndNotReadBack) {
  ASSERT_EQ(hal_->AllocateDmaChannel(0), 0);
  ASSERT_EQ(hal_->AllocateDmaChannel(1), 0);
  const int32_t interrupt = desc().interrupt_desc.GetDmaInterruptId(1);
  ASSERT_EQ(hal_->AllocateInterrupt(interrupt), 0);
  ASSERT_EQ(hal_->BindDmaInterrupt(0, 1, interrupt), 0);
  BufferDescription source(DmaBufferLayout::Create(16, 4, 1, 8));
  source.AllocateHostMemory();
  for (int i = 0; i < 64; ++i) source.GetBaseAddressAsPointer()[i] = static_cast<uint8_t>(i ^ 0x5a);
  const int memfd = memfd_create("round-trip", MFD_CLOEXEC);
  // The file holds the 4096 bytes in front of the image and the 64 bytes of the image. A non-zero
  // offset shows that the offset in the record is honoured.
  ASSERT_EQ(ftruncate(memfd, 4096 + 64), 0);
  BufferDescription shared(DmaBufferLayout::Create(16, 4, 1, 8));
  shared.shareable_ = true;
  shared.share_fd_ = memfd;
  shared.share_offset_bytes_ = 4096;

  DmaChannelConfig in = Config(DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, source);
  in.lb_offset = {0, 0};
  in.image_offset = {0, 0};
  DmaChannelConfig out = in;
  out.source_terminal = DMA_CHANNEL_TERMINAL_LBP;
  out.destination_terminal = DMA_CHANNEL_TERMINAL_DRAM;
  out.buffer_description = shared;
  // No notification is asked for, as nothing waits for this transfer; the only interrupt bound is
  // that of channel 1.
  ASSERT_EQ(hal_->AttachDmaBuffer(0, 0, in, true, false), 0);
  ASSERT_EQ(hal_->AttachDmaBuffer(0, 1, out, true, true), 0);
  ulx_hal::TriggeredInterrupts triggered;
  ASSERT_EQ(hal_->WaitForInterrupts(WaitSet({{interrupt, 1, false}}, absl::Seconds(1)), &triggered),
            0);
  std::vector<uint8_t> written(64);
  // Read through the descriptor at the image's offset, which proves that the device's write went
  // to the shared file.
  ASSERT_EQ(pread(memfd, written.data(), 64, 4096), 64);
  EXPECT_EQ(memcmp(written.data(), source.GetBaseAddressAsPointer(), 64), 0);
  const std::vector<Request> requests = device_->TakeRequests();
  EXPECT_EQ(Count(requests, ipu_driver::kDmaReadBackStatus), 0);
  EXPECT_EQ(Count(requests, ipu_driver::kDmaReadBack), 0);
  close(memfd);
  source.FreeHostMemory();
}

INSTANTIATE_TEST_SUITE_P(BothRecordForms, RoundTripTest, ::testing::Values(8, 11),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Gives the cases readable names such as HardwareId8 in place of an
                           // index.
                           return "HardwareId" + std::to_string(info.param);
                         });

// A wait can succeed in the driver and still fail while the data is fetched. The error is then
// returned, and the channel stays registered so that a later wait can try again: the status query
// fails first, then the copy, and the third wait delivers.
TEST_F(HalTest, ReadBackFailuresAreReturned) {
  ASSERT_EQ(hal_->AllocateDmaChannel(1), 0);
  ASSERT_EQ(hal_->AllocateInterrupt(1), 0);
  ASSERT_EQ(hal_->BindDmaInterrupt(0, 1, 1), 0);
  // 96 bytes hold the two planes of 48. The data is really copied here, so the image needs true
  // memory behind it.
  std::vector<uint8_t> host(96, 0);
  BufferDescription image = Image();
  image.base_address_ = reinterpret_cast<int64_t>(host.data());
  // No transfer fills this line buffer beforehand, so the device is told its layout directly. Pool
  // 2 and line buffer 3 are the ones named by the shared configuration.
  ASSERT_TRUE(device_->SetLineBufferLayout(2, 3, 0, 16, 2, 4));
  const DmaChannelConfig out = Config(DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_DRAM, image);
  ASSERT_EQ(hal_->AttachDmaBuffer(0, 1, out, true, true), 0);
  const ulx_hal::WaitInterrupts wait = WaitSet({{1, 1, false}}, absl::Seconds(1));
  ulx_hal::TriggeredInterrupts triggered;
  device_->FailNextRequests(ipu_driver::kDmaReadBackStatus, EIO);
  EXPECT_EQ(hal_->WaitForInterrupts(wait, &triggered), -EIO);
  // The wait before has already consumed the interrupt. Without a new one this wait would time out
  // and not reach the read-back.
  device_->RaiseInterrupt(1);
  device_->FailNextRequests(ipu_driver::kDmaReadBack, EFAULT);
  EXPECT_EQ(hal_->WaitForInterrupts(wait, &triggered), -EFAULT);
  EXPECT_THAT(TakeLog(),
              ElementsAre(LogLine{kError, kHal, "error getting status for dma channel_id 1 err = -5"},
                          LogLine{kError, kHal, "error reading data for dma channel_id 1 err = -14"}));
  device_->RaiseInterrupt(1);
  EXPECT_EQ(hal_->WaitForInterrupts(wait, &triggered), 0);
  // The device has nothing left to hand over, so the third wait fetched the data that the two
  // failed ones had left behind.
  EXPECT_EQ(device_->GetDmaChannelState(1).read_back_bytes, 0u);
}

// --- Waits --------------------------------------------------------------------------------------

TEST_F(HalTest, WaitRecordAsTheDeviceReceivesIt) {
  // In each entry the number is a count, where 0 means not required, and the flag marks an
  // interrupt that may end the wait early. The three entries cover required, early-ending and both
  // at once.
  const ulx_hal::WaitInterrupts wait =
      WaitSet({{3, 1, false}, {17, 0, true}, {20, 2, true}}, absl::Milliseconds(1));
  ulx_hal::TriggeredInterrupts triggered;
  triggered.AddInterrupt(20, 5, 0, 0);  // already arrived
  EXPECT_EQ(hal_->WaitForInterrupts(wait, &triggered), -ETIMEDOUT);
  std::vector<Request> requests = device_->TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request, ipu_driver::kWaitInterrupts);
  // A header of 24 bytes is followed by 24 bytes for each interrupt, so the entries begin at 24,
  // 48 and 72. The time-out, 1 ms or 1000000 ns, is at 8 in the header.
  Golden g(24 + 3 * 24);
  g.U32(0, 3).U32(4, 2).U64(8, 1000000);
  // The id is 16 bytes into an entry and the flags at 20: bit 0 for ending early and bit 1 for
  // required, so 3 for interrupt 20. The byte at 21 marks an interrupt that has already arrived,
  // taken here from the caller's triggered record.
  g.U32(24 + 16, 3).U8(24 + 20, 2);
  g.U32(48 + 16, 17).U8(48 + 20, 1);
  g.U32(72 + 16, 20).U8(72 + 20, 3).U8(72 + 21, 1);
  EXPECT_EQ(requests[0].record, g.bytes());
  EXPECT_EQ(triggered.remaining_time(), absl::ZeroDuration());
  EXPECT_THAT(TakeLog(), IsEmpty());  // failures of the wait itself are not logged

  // Without a time-out the record carries the largest time.
  const ulx_hal::WaitInterrupts forever = WaitSet({{5, 1, false}}, absl::InfiniteDuration());
  // Raised before the wait, so that the wait without a time-out can return at once.
  device_->RaiseInterrupt(5);
  ASSERT_EQ(hal_->WaitForInterrupts(forever, &triggered), 0);
  requests = device_->TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Get<int64_t>(requests[0].record, 8), INT64_MAX);

  // Filled by hand and not completed, which the check refuses: the HAL relies on a finished set.
  ulx_hal::WaitInterrupts unfinished(&desc().interrupt_desc);
  unfinished.AddWaitInterrupt(3, 1, false);
  EXPECT_FATAL(hal_->WaitForInterrupts(unfinished, &triggered), kHal, "Check failed: initialized_ ");
}

// A wait that ended by time-out or by cancelling is over: the next wait on the same set gets the
// full 5 ms, although the remaining time is still reported to the caller.
TEST_F(HalTest, TimedOutAndCancelledWaitsStartOverWithTheFullTimeOut) {
  const ulx_hal::WaitInterrupts wait = WaitSet({{3, 1, false}}, absl::Milliseconds(5));
  ulx_hal::TriggeredInterrupts triggered;
  int64_t start = Now();
  EXPECT_EQ(hal_->WaitForInterrupts(wait, &triggered), -ETIMEDOUT);
  EXPECT_EQ(Now() - start, 5000000);
  EXPECT_EQ(triggered.remaining_time(), absl::ZeroDuration());

  device_->ScheduleCancelWaits(Now() + 2000000);
  start = Now();
  EXPECT_EQ(hal_->WaitForInterrupts(wait, &triggered), -ECANCELED);
  EXPECT_EQ(Now() - start, 2000000);
  // Cancelled 2 ms into a wait of 5 ms, which leaves 3.
  EXPECT_EQ(triggered.remaining_time(), absl::Milliseconds(3));

  // 4 ms lies between the 3 ms left over and the full 5 ms, so the wait below can succeed only if
  // the time-out started over.
  device_->ScheduleInterrupt(Now() + 4000000, 3);
  start = Now();
  EXPECT_EQ(hal_->WaitForInterrupts(wait, &triggered), 0);
  EXPECT_EQ(Now() - start, 4000000);  // the full 5 ms again, not the 3 ms left
  EXPECT_TRUE(triggered.HasInterrupt(3));
  const std::vector<Request> requests = device_->TakeRequests();
  ASSERT_EQ(Count(requests, ipu_driver::kWaitInterrupts), 3);
  for (const Request& r : requests) EXPECT_EQ(Get<int64_t>(r.record, 8), 5000000);

  // Another error of the driver comes back as it is.
  device_->FailNextRequests(ipu_driver::kWaitInterrupts, EINVAL);
  EXPECT_EQ(hal_->WaitForInterrupts(wait, &triggered), -EINVAL);
}

// A signal that interrupts the request is hidden from the caller: the HAL sends the request again
// with the time that is left, all within one call. Interrupt 4 arrives before the signal and
// interrupt 3 after it, so the answers of both requests have to come together in one result.
TEST_F(HalTest, InterruptedWaitsAreRepeatedWithTheTimeLeft) {
  const ulx_hal::WaitInterrupts wait = WaitSet({{3, 1, false}, {4, 1, false}}, absl::Milliseconds(10));
  device_->ScheduleInterrupt(Now() + 1000000, 4, -7, 0x1234);
  device_->ScheduleInterruptWaits(Now() + 2000000);
  device_->ScheduleInterrupt(Now() + 6000000, 3);
  ulx_hal::TriggeredInterrupts triggered;
  const int64_t start = Now();
  ASSERT_EQ(hal_->WaitForInterrupts(wait, &triggered), 0);
  EXPECT_EQ(Now() - start, 6000000);
  const std::vector<Request> requests = device_->TakeRequests();
  ASSERT_EQ(Count(requests, ipu_driver::kWaitInterrupts), 2);
  EXPECT_EQ(requests[0].error, EINTR);
  // 10 ms less the 2 ms that passed before the signal.
  EXPECT_EQ(Get<int64_t>(requests[1].record, 8), 8000000);
  EXPECT_EQ(Get<uint32_t>(requests[1].record, 16), 1u);  // the device's resume mark
  // Each interrupt is recorded once, with what the device reported.
  ASSERT_EQ(triggered.history().size(), 2u);
  // In order of arrival. The values -7 and 0x1234 were given to the scheduled interrupt 4 and must
  // survive the repeated request.
  EXPECT_EQ(triggered.history()[0], (ulx_hal::InterruptRecord{4, start + 1000000, -7, 0x1234}));
  EXPECT_EQ(triggered.history()[1], (ulx_hal::InterruptRecord{3, start + 6000000, 0, 0}));
  EXPECT_EQ(triggered.remaining_time(), absl::ZeroDuration());
}

TEST_F(HalTest, AWaitThatReturnedEarlyGoesOnWithTheTimeLeft) {
  // DMA interrupt 3 is needed; the priority interrupt of processor 1 ends a wait early.
  const int32_t stp_interrupt = desc().interrupt_desc.GetStpInterruptId(1);
  // The count of 0 makes the processor's interrupt not required, and the flag lets it end the wait
  // even so.
  const ulx_hal::WaitInterrupts wait =
      WaitSet({{3, 1, false}, {stp_interrupt, 0, true}}, absl::Milliseconds(10));
  device_->ScheduleInterrupt(Now() + 2000000, stp_interrupt, 0, 77);
  ulx_hal::TriggeredInterrupts triggered;
  triggered.SetInterruptDescription(&desc().interrupt_desc);
  const int64_t start = Now();
  // The answer is 0 although the required interrupt 3 has not come; the caller learns that from
  // the triggered record.
  ASSERT_EQ(hal_->WaitForInterrupts(wait, &triggered), 0);
  EXPECT_EQ(Now() - start, 2000000);
  ASSERT_EQ(triggered.stp_interrupts().size(), 1u);
  EXPECT_EQ(triggered.stp_interrupts()[0].interrupt.data, 77);
  // The time left is kept for the next wait on this set: 10 ms less the 2 ms spent.
  EXPECT_EQ(triggered.remaining_time(), absl::Milliseconds(8));
  // The caller must take a handled interrupt off the record. The next wait marks what is still on
  // it as having arrived already.
  triggered.RemoveInterrupt(stp_interrupt);

  // The same wait again continues with the time left. The interrupt taken off the record is no
  // longer flagged as triggered, so the processor's next one ends this wait early too.
  device_->ScheduleInterrupt(Now() + 2000000, stp_interrupt, 0, 78);
  ASSERT_EQ(hal_->WaitForInterrupts(wait, &triggered), 0);
  EXPECT_EQ(Now() - start, 4000000);
  ASSERT_EQ(triggered.stp_interrupts().size(), 1u);
  EXPECT_EQ(triggered.stp_interrupts()[0].interrupt.data, 78);
  EXPECT_EQ(triggered.remaining_time(), absl::Milliseconds(6));
  triggered.RemoveInterrupt(stp_interrupt);

  // And again: it ends at the first wait's deadline.
  EXPECT_EQ(hal_->WaitForInterrupts(wait, &triggered), -ETIMEDOUT);
  // 2 + 2 + 6 ms: early returns do not extend the deadline of the first wait.
  EXPECT_EQ(Now() - start, 10000000);
  const std::vector<Request> requests = device_->TakeRequests();
  ASSERT_EQ(Count(requests, ipu_driver::kWaitInterrupts), 3);
  EXPECT_EQ(Get<int64_t>(requests[1].record, 8), 8000000);
  // The processor's interrupt is the second entry, which begins at 48, and its arrival mark is 21
  // bytes in.
  EXPECT_EQ(requests[1].record[48 + 21], 0);  // the processor's entry: not triggered
  EXPECT_EQ(Get<int64_t>(requests[2].record, 8), 6000000);

  // A different set of interrupts builds a new record with its own time-out.
  const ulx_hal::WaitInterrupts other = WaitSet({{3, 1, false}}, absl::Milliseconds(1));
  device_->RaiseInterrupt(3);
  ASSERT_EQ(hal_->WaitForInterrupts(other, &triggered), 0);
  // Kept in a variable because the pointer returned by Last points into this list.
  const std::vector<Request> last_requests = device_->TakeRequests();
  const Request* last = Last(last_requests, ipu_driver::kWaitInterrupts);
  ASSERT_NE(last, nullptr);
  // The header and a single entry, 24 bytes each, so the record for the two earlier interrupts was
  // not reused.
  EXPECT_EQ(last->record.size(), 48u);
  EXPECT_EQ(Get<int64_t>(last->record, 8), 1000000);
}

// A caller that waits again with a fresh triggered record (the command processor does) keeps what the
// early return had already answered: the required interrupt that arrived then is not waited for again.
TEST_F(HalTest, AFreshRecordContinuesWithWhatTheEarlyReturnAnswered) {
  const int32_t stp_interrupt = desc().interrupt_desc.GetStpInterruptId(1);
  const ulx_hal::WaitInterrupts wait =
      WaitSet({{3, 1, false}, {4, 1, false}, {stp_interrupt, 0, true}}, absl::Milliseconds(10));
  // Interrupt 3 comes before the early return at 2 ms and interrupt 4 after it, so the first wait
  // can answer just one of the two required ones.
  device_->ScheduleInterrupt(Now() + 1000000, 3);
  device_->ScheduleInterrupt(Now() + 2000000, stp_interrupt, 0, 5);
  device_->ScheduleInterrupt(Now() + 3000000, 4);
  const int64_t start = Now();
  ulx_hal::TriggeredInterrupts first;
  first.SetInterruptDescription(&desc().interrupt_desc);
  ASSERT_EQ(hal_->WaitForInterrupts(wait, &first), 0);
  EXPECT_EQ(Now() - start, 2000000);
  EXPECT_TRUE(first.HasInterrupt(3));
  // An empty record that knows nothing of interrupt 3. That it was answered has to come from the
  // wait record the HAL keeps between calls.
  ulx_hal::TriggeredInterrupts second;
  second.SetInterruptDescription(&desc().interrupt_desc);
  ASSERT_EQ(hal_->WaitForInterrupts(wait, &second), 0);
  // Interrupt 3 is not raised again, so a wait that still asked for it would run on to the
  // time-out instead of ending at 3 ms.
  EXPECT_EQ(Now() - start, 3000000);
  EXPECT_TRUE(second.HasInterrupt(4));
  const std::vector<Request> requests = device_->TakeRequests();
  ASSERT_EQ(Count(requests, ipu_driver::kWaitInterrupts), 2);
  EXPECT_EQ(requests[1].record[24 + 21], 1);  // interrupt 3: answered already
}

}  // namespace
