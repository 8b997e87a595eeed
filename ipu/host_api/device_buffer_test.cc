// Device buffer implementations: heap and ION memory in this process (byte counts, profiler events,
// ION heaps and flags on both kernel interfaces, sharing, the copies through the device's hardware
// abstraction on the simulated IPU, the guarded copy) and remote buffers over the command queue
// against a command processor on the simulated link.
#include "ipu/host_api/device_buffer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/command/queue/oskel_buffer.h"
#include "ipu/command/queue/testing/fake_command_processor.h"
#include "ipu/command/queue/testing/link_command_issuer.h"
#include "ipu/hal/ion/ion.h"
#include "ipu/host_api/device.h"
#include "ipu/host_api/device_buffer_remote.h"
#include "ipu/host_api/host_api_test_env.h"
#include "ipu/link/testing/log_recorder.h"
#include "ipu/profiler/profiler.h"
#include "ipu/profiler/profiler_test_util.h"
#include "ipu/proto/proto_test_util.h"
#include "ipu/proto/wire_fixtures.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/simulated_ipu.h"
#include "platform/oskelcomm/simulated_link.h"
#include "proto/profiler/profiler.pb.h"

#include "platform/temp_folder.h"
namespace ulx_internal {
namespace {

using ::testing::ElementsAre;

// Death tests run their statement in a child process. A plain fork carries over only the calling
// thread, so a child of a process with more threads could hang on a lock one of them held. The
// "threadsafe" style starts the test binary anew for the child and runs the test again up to the
// death statement, fixture SetUp included. Googletest owns the environment once it is registered.
class DeathTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
::testing::Environment* const death_test_environment =
    ::testing::AddGlobalTestEnvironment(new DeathTestEnvironment);

// The product i * 13 alone repeats every 256 bytes, since 13 * 256 is 0 modulo 256. Adding i >> 7
// breaks that: with seed 5, byte 0 is 5 and byte 256 is 7, so data displaced by 256 bytes does not
// compare equal. Different seeds tell one copy's bytes from those of the copy before it.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 7));
  return bytes;
}

// F_GETFD only reads the descriptor's flags, so the probe changes nothing; it fails when the
// number is not an open descriptor. A closed number that has been handed out again would count as
// open, so call this before opening anything else.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// One event of a profile file: type, size after the change, change, description.
struct BufferEvent {
  // The tests below expect 7 for heap buffers and 6 for ION buffers.
  int type;
  uint64_t size;
  // Signed, because a release is recorded as a negative change.
  int64_t difference;
  std::string description;
  // Needed by ElementsAre and EXPECT_EQ; the stream operator below makes their failure messages
  // readable.
  bool operator==(const BufferEvent& o) const {
    return type == o.type && size == o.size && difference == o.difference && description == o.description;
  }
};
std::ostream& operator<<(std::ostream& os, const BufferEvent& e) {
  return os << "{" << e.type << " " << e.size << " " << e.difference << " " << e.description << "}";
}

// Reads the whole file and keeps the record order, which lets the tests check the sequence of
// changes as well as their values. The sizes come from an extension of the record, the description
// from the record itself.
std::vector<BufferEvent> BufferEvents(const std::string& path) {
  std::vector<BufferEvent> events;
  for (const profiler::ProfilerTimeslice& record : profiler_test::ReadRecords<profiler::ProfilerTimeslice>(path)) {
    const profiler::TessarelTimeslice& t = record.GetExtension(profiler::TessarelTimeslice::tessarel);
    events.push_back({t.type(), t.device_buffer().size_bytes(), t.device_buffer().difference(), record.description()});
  }
  return events;
}

class DeviceBufferTest : public host_api_testing::HostApiMemoryTest {
 protected:
  // The profiler is process-wide state, so it is reset after each test, and before the base
  // fixture is torn down.
  void TearDown() override {
    Profiler::ResetForTesting();
    HostApiMemoryTest::TearDown();
  }
  // Resets the profiler before naming the output file, so the recording does not carry on from an
  // earlier one. A test resets the profiler again before it reads the file back.
  std::string StartProfile() {
    const std::string path = dir_.Path("profile");
    Profiler::ResetForTesting();
    EXPECT_TRUE(Profiler::SetOutputFile(path));
    return path;
  }

  profiler_test::TempDir dir_;
};

TEST_F(DeviceBufferTest, HeapBuffersCountTheirBytesAndReportEveryChange) {
  const std::string profile = StartProfile();
  // The count covers the whole process, so expectations are relative to this starting value rather
  // than to zero.
  const uint64_t before = DeviceBufferMalloc::current_allocation_bytes();
  {
    DeviceBufferMalloc plain;
    ASSERT_EQ(plain.Allocate(100, 0), 0);
    EXPECT_EQ(plain.size_bytes(), 100u);
    DeviceBufferMalloc aligned;
    // Heap 7 and flags 3 are arbitrary here: they mean nothing to heap memory and must not make
    // the call fail.
    ASSERT_EQ(aligned.AllocateAligned(256, 4096, 7, 3), 0);
    void* address = nullptr;
    ASSERT_EQ(aligned.Map(256, &address), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(address) % 4096, 0u);
    // 100 bytes of the plain buffer and 256 of the aligned one: the count adds the requested
    // sizes, with no rounding up to the alignment of 4096.
    EXPECT_EQ(DeviceBufferMalloc::current_allocation_bytes(), before + 356);
    int32_t share = 0;
    EXPECT_EQ(aligned.GetShareFd(&share), -1);
    EXPECT_EQ(aligned.CloseSharedFd(share), -1);
    EXPECT_EQ(aligned.TypeName(), "malloc");
    EXPECT_EQ(aligned.Unmap(256, &address), 0);

    // A failing allocation counts nothing.
    DeviceBufferMalloc refused;
    // An alignment of 3 is no power of two, which gives -22 (EINVAL); the size of 2^62 bytes below
    // cannot be had and gives -12 (ENOMEM).
    EXPECT_EQ(refused.AllocateAligned(64, 3, 0, 0), -22);
    EXPECT_EQ(refused.Allocate(uint64_t{1} << 62, 0), -12);
    EXPECT_EQ(DeviceBufferMalloc::current_allocation_bytes(), before + 356);
  }
  // Leaving the block destroys the buffers in reverse order of declaration. The refused one
  // reports nothing, then the aligned one gives back 256 and the plain one 100, which is the order
  // of the last two events expected below.
  EXPECT_EQ(DeviceBufferMalloc::current_allocation_bytes(), before);
  Profiler::ResetForTesting();
  const uint64_t b = before;
  EXPECT_THAT(BufferEvents(profile),
              ElementsAre(BufferEvent{7, b + 100, 100, "malloc"}, BufferEvent{7, b + 356, 256, "malloc"},
                          BufferEvent{7, b + 100, -256, "malloc"}, BufferEvent{7, b, -100, "malloc"}));
}

// Heap masks by type become masks of heap ids; the cached flag is added except for DMA heaps; on
// the legacy interface the buffer is imported and flags 2 make unlock flush the cache.
TEST_F(DeviceBufferTest, IonBuffersOnTheLegacyInterface) {
  struct Row {
    const char* name;
    // A mask by heap type, not an id: 1 asks for type 0, 4 for type 2 and 16 for type 4. With 0
    // the buffer picks its default.
    int32_t heap;
    int32_t flags;
    uint32_t heap_id;     // the heap the driver took
    // Bit 0 is cached and bit 1 explicit synchronisation. Asking for 2 on the carveout type gives
    // 2 | 1 = 3, while on the DMA type it stays 2.
    int32_t used_flags;
    // A flush on unlock takes both bits: the row with flags 3 expects one, the row with flags 2
    // none, as uncached memory has nothing to write back.
    int flushes_on_unlock;
  };
  const Row rows[] = {
      {"heap 0 is the carveout type", 0, 0, 2, 1, 0},
      {"carveout type asked", 4, 0, 2, 1, 0},
      {"DMA heaps stay uncached", 16, 0, 1, 0, 0},
      {"system type", 1, 0, 0, 1, 0},
      {"explicit cache synchronisation", 4, 2, 2, 3, 1},
      {"synchronisation without the cache", 16, 2, 1, 2, 0},
  };
  const std::string profile = StartProfile();
  const uint64_t before = DeviceBufferIon::current_allocation_bytes();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeviceBufferIon buffer(ion_fd_);
    ASSERT_EQ(buffer.AllocateAligned(5000, 64, row.heap, row.flags), 0);
    EXPECT_EQ(buffer.flags(), row.used_flags);
    // The legacy interface hands out an import handle, for which 0 would mean none.
    EXPECT_NE(buffer.handle(), 0);
    platform::IonBufferInfo info;
    // Asks the simulated driver what it was really given, so the test does not rest on the
    // buffer's own account of its flags and heap.
    ASSERT_TRUE(platform::GetSimulatedIonBufferInfo(buffer.buffer_fd(), &info));
    EXPECT_EQ(info.heap_id, row.heap_id);
    EXPECT_EQ(info.flags, static_cast<uint32_t>(row.used_flags));
    // The 5000 bytes asked for are counted, not a size rounded up to whole pages. The total is the
    // same for each row because the previous row's buffer is destroyed at the end of its
    // iteration.
    EXPECT_EQ(DeviceBufferIon::current_allocation_bytes(), before + 5000);
    // The simulated device's flush count keeps growing from row to row, so each row measures the
    // difference from here.
    const int flushes = ion_->FlushCount();
    EXPECT_EQ(buffer.BeginCpuAccess(), 0);
    EXPECT_EQ(buffer.EndCpuAccess(), 0);
    EXPECT_EQ(ion_->FlushCount() - flushes, row.flushes_on_unlock);
    EXPECT_EQ(buffer.SyncCache(), 0);
    // SyncCache flushes whatever the flags are, so each row ends one above its unlock count: 2 for
    // the flags 3 row and 1 for the others.
    EXPECT_EQ(ion_->FlushCount() - flushes, row.flushes_on_unlock + 1);
  }
  EXPECT_EQ(DeviceBufferIon::current_allocation_bytes(), before);
  // Type mask 4 is bit 2, the carveout type, and two heap ids carry it: 2 and 3, hence 0b1100. The
  // rows above show the driver taking id 2 of these.
  EXPECT_EQ(DeviceBufferIon::HeapIdMask(ion_fd_, 4), 0b1100u);  // id 9 lies past the heap count
  EXPECT_EQ(DeviceBufferIon::HeapIdMask(ion_fd_, 16), 0b10u);
  // The import handles were released along with their buffers.
  EXPECT_EQ(ion_->HandleCount(), 0);
  Profiler::ResetForTesting();
  const std::vector<BufferEvent> events = BufferEvents(profile);
  // Six rows with one allocation and one release each.
  ASSERT_EQ(events.size(), 12u);
  EXPECT_EQ(events[0], (BufferEvent{6, before + 5000, 5000, "ion"}));
  EXPECT_EQ(events[1], (BufferEvent{6, before, -5000, "ion"}));

  // A heap type no heap has: the driver refuses, nothing is counted.
  DeviceBufferIon none(ion_fd_);
  EXPECT_LT(none.AllocateAligned(64, 64, 1 << 3, 0), 0);
  EXPECT_EQ(DeviceBufferIon::current_allocation_bytes(), before);
}

TEST_F(DeviceBufferTest, IonMappingsAndSharing) {
  const uint64_t before = DeviceBufferIon::current_allocation_bytes();
  // Declared outside the block so that the descriptor number can still be used after the buffer
  // that owned it is gone.
  int shared_fd = -1;
  {
    DeviceBufferIon buffer(ion_fd_);
    ASSERT_EQ(buffer.Allocate(8192, 0), 0);
    void* address = nullptr;
    ASSERT_EQ(buffer.Map(8192, &address), 0);
    void* again = nullptr;
    ASSERT_EQ(buffer.Map(8192, &again), 0);
    EXPECT_EQ(again, address);  // the mapping is kept
    memset(address, 0x5a, 8192);
    // A second page, mapped on its own, sees the same memory.
    void* page = nullptr;
    // The offset of 4096 selects the second of the buffer's two pages. The buffer does not keep
    // this mapping, so the test removes it itself with munmap.
    ASSERT_EQ(buffer.MapWithOffset(4096, PROT_READ, MAP_SHARED, 4096, &page), 0);
    EXPECT_EQ(static_cast<uint8_t*>(page)[0], 0x5a);
    munmap(page, 4096);
    EXPECT_EQ(buffer.Unmap(8192, &address), 0);
    EXPECT_EQ(address, nullptr);

    ASSERT_EQ(buffer.GetShareFd(&shared_fd), 0);
    // The shared descriptor is the buffer's own and no duplicate, which is why closing it through
    // CloseSharedFd must keep the destructor from closing that number once more.
    EXPECT_EQ(shared_fd, buffer.buffer_fd());
    EXPECT_EQ(buffer.CloseSharedFd(shared_fd), 0);
    EXPECT_FALSE(IsOpen(shared_fd));
  }
  // Destruction did not close the descriptor again, and the count still fell.
  EXPECT_EQ(DeviceBufferIon::current_allocation_bytes(), before);

  // Bound to a descriptor from elsewhere: the buffer owns and closes it.
  DeviceBufferIon source(ion_fd_);
  ASSERT_EQ(source.Allocate(4096, 0), 0);
  // Binding passes ownership of the descriptor, so the source is shared through a duplicate;
  // otherwise two buffers would both close the same number.
  const int dup_fd = dup(source.buffer_fd());
  {
    DeviceBufferIon bound(ion_fd_);
    ASSERT_EQ(bound.BindSharedFd(dup_fd), 0);
    // A descriptor alone does not tell the buffer its size, so a bound buffer reports 0.
    EXPECT_EQ(bound.size_bytes(), 0u);
    EXPECT_TRUE(IsOpen(dup_fd));
  }
  EXPECT_FALSE(IsOpen(dup_fd));
}

TEST_F(DeviceBufferTest, CopiesMoveRealBytesThroughTheDevicesHal) {
  UlxDevice* device = Device();
  ASSERT_TRUE(device->initialized());
  ASSERT_NE(device->hal(), nullptr);
  // Both kinds run the same steps through the base interface, since they share their copy code.
  for (const bool ion : {false, true}) {
    SCOPED_TRACE(ion ? "ion" : "malloc");
    std::unique_ptr<DeviceBuffer> buffer;
    if (ion) {
      buffer = std::make_unique<DeviceBufferIon>(ion_fd_);
    } else {
      buffer = std::make_unique<DeviceBufferMalloc>();
    }
    ASSERT_EQ(buffer->AllocateAligned(1000, 64, 0, 0), 0);
    const std::vector<uint8_t> bytes = Pattern(1000, ion ? 3 : 9);
    ASSERT_EQ(buffer->CopyHostToDevice(bytes.data(), device), 0);
    // Zeroed, so the comparison below can pass only if the bytes really came back.
    std::vector<uint8_t> back(1000, 0);
    ASSERT_EQ(buffer->CopyDeviceToHost(device, back.data()), 0);
    EXPECT_EQ(back, bytes);
    void* mapping = nullptr;
    ASSERT_EQ(buffer->Map(1000, &mapping), 0);
    // The copy to the device goes through the buffer's mapping, so the caller's bytes must be
    // found there as well.
    EXPECT_EQ(0, memcmp(mapping, bytes.data(), bytes.size()));

    // Started from caller memory, finished: the device holds the new bytes.
    const std::vector<uint8_t> next = Pattern(1000, 77);
    ASSERT_EQ(buffer->CopyHostToDeviceStart(next.data(), device), 0);
    ASSERT_EQ(buffer->CopyHostToDeviceFinish(device, absl::Seconds(1)), 0);
    ASSERT_EQ(buffer->CopyDeviceToHost(device, back.data()), 0);
    EXPECT_EQ(back, next);
    // The own mapping as source, and no address: nothing to copy.
    EXPECT_EQ(buffer->CopyHostToDeviceStart(mapping, device), 0);
    EXPECT_EQ(buffer->CopyHostToDevice(nullptr, device), 0);
    EXPECT_EQ(buffer->CopyDeviceToHost(device, nullptr), 0);
    buffer->Unmap(1000, &mapping);
  }
}

using DeviceBufferDeathTest = DeviceBufferTest;

// The death statements run in a child, so the objects here keep their state and one buffer can
// serve several checks. The order still matters: the Map check needs the heap buffer unallocated,
// while the last check needs it allocated.
TEST_F(DeviceBufferDeathTest, BrokenPreconditionsStopTheProgram) {
  std::vector<uint8_t> memory(64);
  // The same buffer with other offsets; overlapping ranges of two buffers.
  EXPECT_DEATH(GuardedCopy(8, memory.data(), 0, memory.data(), 8),
               "Copying different regions within a buffer is not allowed");
  // The ranges start 8 bytes apart but are 16 long, so they share 8 bytes. The parentheses are
  // escaped because the expected text is a regular expression.
  EXPECT_DEATH(GuardedCopy(16, memory.data(), 0, memory.data() + 8, 0),
               "Check failed: std::abs\\(dest_start_address - src_start_address\\) >= size_bytes ");
  EXPECT_DEATH(GuardedCopy(8, nullptr, 0, memory.data(), 0), "Check failed: src != nullptr ");
  GuardedCopy(8, memory.data(), 4, memory.data(), 4);  // the same region: nothing to do
  std::vector<uint8_t> other(64, 1);
  // Writes bytes 32 to 63 of the target. Byte 32 must hold the source's 1, and byte 31, just
  // before the range, must still be 0.
  GuardedCopy(32, other.data(), 0, memory.data(), 32);
  EXPECT_EQ(memory[32], 1);
  EXPECT_EQ(memory[31], 0);

  DeviceBufferMalloc heap;
  void* address = nullptr;
  EXPECT_DEATH(heap.Map(8, &address), "Check failed: host_vaddr_ != nullptr ");
  EXPECT_DEATH(heap.SyncCache(), "Unimplemented code ");
  EXPECT_DEATH(heap.BindSharedFd(3), "Unimplemented code ");
  DeviceBufferIon ion(ion_fd_);
  ASSERT_EQ(ion.Allocate(4096, 0), 0);
  EXPECT_DEATH(ion.MapWithOffset(4096, PROT_EXEC, MAP_SHARED, 0, &address), "Check failed: 0 == \\(prot & 0x4\\) ");
  // The offset 100 is no multiple of the page size, which mmap requires.
  EXPECT_DEATH(ion.MapWithOffset(16, PROT_READ, MAP_SHARED, 100, &address), "0 == a % b");
  EXPECT_DEATH(ion.BindSharedFd(dup(0)), "Device buffer is already bound to an ION buffer");
  DeviceBufferIon fresh(ion_fd_);
  EXPECT_DEATH(fresh.BindSharedFd(-1), "Shared fd is invalid");
  // A device that was never opened: the copy reaches it and stops at the device's own check.
  UlxDevice closed;
  ASSERT_EQ(heap.Allocate(8, 0), 0);
  EXPECT_DEATH(heap.CopyHostToDeviceFinish(&closed, absl::Seconds(1)), "Check failed: initialized_ ");
}

// On the newer ION interface (probed once per process, so in a process of its own): the warning,
// no synchronisation flag, no import, and unlock does nothing.
TEST(DeviceBufferIonNewerTest, NewerInterfaceDefaultsToTheDriversCache) {
  // Assertions made in the child would not reach the parent, so the child folds its conditions
  // into one flag and reports it as its exit code. The simulated device is registered before
  // ion_open, so that the open finds it and the probe sees the newer interface.
  EXPECT_EXIT(
      {
        auto ion = std::make_shared<platform::SimulatedIon>(platform::IonInterface::kNewer,
                                                            host_api_testing::HostApiMemoryTest::TestHeaps());
        platform::RegisterDevice(platform::kIonDevicePath, ion);
        oskel_testing::LogRecorder log;
        const int fd = ion_open();
        DeviceBufferIon buffer(fd);
        bool ok = fd >= 0 && buffer.AllocateAligned(4096, 64, 4, 2) == 0 && buffer.flags() == 1 &&
                  buffer.handle() == 0 && buffer.EndCpuAccess() == 0 && buffer.SyncCache() == 0 &&
                  ion->FlushCount() == 0 &&
                  log.Has(base_logging::WARNING,
                          "Userspace cache management is not supported with this ION version, defaulting to ION cache");
        platform::IonBufferInfo info;
        ok = ok && platform::GetSimulatedIonBufferInfo(buffer.buffer_fd(), &info) && info.flags == 1 && info.heap_id == 2;
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// Remote buffers over the command queue, against a command processor on the simulated link.

constexpr int32_t kService = 13;

// Joins a buffer factory to a command processor over a simulated link in a private directory. One
// factory object serves as both the buffer and the transfer factory. The buffers hold plain
// pointers to it; those made in a test body are destroyed before TearDown frees the factory.
class RemoteBufferTest : public ::testing::Test {
 protected:
  // Each step relies on the one before: the run directory and the link come first, then the
  // processor that serves kService, then the issuer that connects to it, and last the queue on
  // that issuer, which the factory takes over.
  void SetUp() override {
    std::string pattern_path = platform_testing::TempPath("remote-buffer-XXXXXX");
    char* pattern = pattern_path.data();
    // mkdtemp replaces the six X characters in place, so it needs a writable string that stays
    // alive until the result is copied into run_dir_.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    run_dir_ = pattern;
    setenv(platform::oskelcomm::kRunDirVariable, run_dir_.c_str(), 1);
    platform::oskelcomm::InstallSimulatedLink(run_dir_);
    processor_ = ipu_testing::FakeCommandProcessor::Start(
        kService, ipu_proto_test::FromHex(ipu_proto_test::kCmdrunnerHardwareConfig));
    ASSERT_NE(processor_, nullptr);
    issuer_ = ipu_testing::LinkCommandIssuer::Connect(kService);
    ASSERT_NE(issuer_, nullptr);
    std::unique_ptr<ipu::CommandQueueInterface> queue = ipu::CreateCommandQueue(issuer_.get());
    ASSERT_NE(queue, nullptr);
    factory_ = std::make_unique<ipu::OskelBufferFactory>(std::move(queue));
  }
  void TearDown() override {
    // The timeout is process-wide, so a test that shortened it must not affect the next one.
    DeviceBufferRemote::SetDeviceToHostTimeoutForTesting(absl::Seconds(10));
    // The reverse of SetUp: the factory owns the queue, which was built on a plain pointer to the
    // issuer, so it goes before the issuer, and the issuer goes before the processor it is
    // connected to.
    factory_.reset();
    issuer_.reset();
    processor_.reset();
    platform::oskelcomm::UninstallSimulatedLink();
    std::filesystem::remove_all(run_dir_);
  }
  // Allocate passes alignment 1 on to AllocateAligned. A failed allocation is recorded but does
  // not end the test, and the buffer is returned all the same.
  std::unique_ptr<DeviceBufferRemote> NewBuffer(uint64_t size) {
    auto buffer = std::make_unique<DeviceBufferRemote>(factory_.get(), factory_.get());
    EXPECT_EQ(buffer->Allocate(size, 0), 0);
    return buffer;
  }
  // Reads the far side's copy directly from the processor, bypassing the transfers under test.
  std::vector<uint8_t> FarBytes(int32_t id) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(processor_->BufferBytes(id, &bytes));
    return bytes;
  }
  // The far side frees a buffer some time after the local object is gone, so this polls: 2000
  // tries 5 ms apart give it at least 10 s before the answer is false.
  bool WaitForBufferCount(size_t count) {
    for (int i = 0; i < 2000; ++i) {
      if (processor_->buffer_count() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::string run_dir_;
  std::unique_ptr<ipu_testing::FakeCommandProcessor> processor_;
  std::unique_ptr<ipu_testing::LinkCommandIssuer> issuer_;
  std::unique_ptr<ipu::OskelBufferFactory> factory_;
  oskel_testing::LogRecorder log_;
};

TEST_F(RemoteBufferTest, HostBufferIsTheMappingAndCopiesReachTheFarSide) {
  std::unique_ptr<DeviceBufferRemote> buffer = NewBuffer(256);  // alignment 1 is accepted
  EXPECT_EQ(buffer->TypeName(), "remote");
  EXPECT_EQ(buffer->size_bytes(), 256u);
  int32_t id = 0;
  ASSERT_EQ(buffer->GetShareFd(&id), 0);
  EXPECT_EQ(id, 3);
  void* mapping = nullptr;
  ASSERT_EQ(buffer->Map(256, &mapping), 0);
  const std::vector<uint8_t> bytes = Pattern(256, 5);
  memcpy(mapping, bytes.data(), bytes.size());
  // The synchronous copy moves nothing; a finish without a start sends the mapping.
  EXPECT_EQ(buffer->CopyHostToDevice(mapping, nullptr), 0);
  // The mapping already holds the pattern, yet the far side is still zero, which shows that
  // CopyHostToDevice sent nothing.
  EXPECT_EQ(FarBytes(id), std::vector<uint8_t>(256, 0));
  ASSERT_EQ(buffer->CopyHostToDeviceFinish(nullptr, absl::Seconds(20)), 0);
  EXPECT_EQ(FarBytes(id), bytes);

  // Started from caller memory.
  const std::vector<uint8_t> next = Pattern(256, 99);
  // The mapping keeps the seed 5 pattern, as this copy reads the caller's memory directly. The
  // later read into the mapping therefore has to change it to pass.
  ASSERT_EQ(buffer->CopyHostToDeviceStart(next.data(), nullptr), 0);
  ASSERT_EQ(buffer->CopyHostToDeviceFinish(nullptr, absl::Seconds(20)), 0);
  EXPECT_EQ(FarBytes(id), next);
  // Back into caller memory and into the mapping.
  std::vector<uint8_t> back(256, 0);
  ASSERT_EQ(buffer->CopyDeviceToHost(nullptr, back.data()), 0);
  EXPECT_EQ(back, next);
  ASSERT_EQ(buffer->CopyDeviceToHost(nullptr, nullptr), 0);
  EXPECT_EQ(0, memcmp(mapping, next.data(), next.size()));

  // Sharing closes nothing; destruction frees the far-side buffer.
  EXPECT_EQ(buffer->CloseSharedFd(id), 0);
  // Only the far-side half counts at the processor, so one remote buffer is one entry.
  EXPECT_EQ(processor_->buffer_count(), 1u);
  buffer.reset();
  EXPECT_TRUE(WaitForBufferCount(0));
}

TEST_F(RemoteBufferTest, FailuresAreMinusOneWithTheirLines) {
  // No far-side buffer: the allocation fails and keeps nothing.
  processor_->FailAllocations(true);
  DeviceBufferRemote refused(factory_.get(), factory_.get());
  EXPECT_EQ(refused.AllocateAligned(64, 8, 0, 0), -1);
  processor_->FailAllocations(false);

  // A far side that does not answer: the read gives up and a late answer leaves the memory alone.
  std::unique_ptr<DeviceBufferRemote> buffer = NewBuffer(128);
  DeviceBufferRemote::SetDeviceToHostTimeoutForTesting(absl::Milliseconds(20));
  processor_->Hold();
  // The fill of 0xee differs from the zeros of a fresh far-side buffer, so a late write into this
  // memory would show.
  std::vector<uint8_t> target(128, 0xee);
  EXPECT_EQ(buffer->CopyDeviceToHost(nullptr, target.data()), -1);
  EXPECT_TRUE(log_.Has(base_logging::ERROR, "Device-to-host copy timed out."));
  const int delivered = issuer_->delivered_count();
  processor_->Resume();
  // Waits until two more deliveries than before have arrived, so the late answer has had its
  // chance to write before the target is checked.
  ASSERT_TRUE(issuer_->WaitForDelivered(delivered + 2, absl::Seconds(20)));
  EXPECT_EQ(target, std::vector<uint8_t>(128, 0xee));

  // A write that does not finish in time.
  processor_->Hold();
  ASSERT_EQ(buffer->CopyHostToDeviceStart(nullptr, nullptr), 0);
  // The finish gives up its transfer even when the wait runs out, so nothing stays pending in the
  // buffer.
  EXPECT_EQ(buffer->CopyHostToDeviceFinish(nullptr, absl::Milliseconds(20)), -1);
  EXPECT_TRUE(log_.Has(base_logging::ERROR, "Host-to-device copy timed out."));
  processor_->Resume();
}

TEST_F(RemoteBufferTest, BrokenPreconditionsStopTheProgram) {
  DeviceBufferRemote empty(factory_.get(), factory_.get());
  int32_t id = 0;
  void* address = nullptr;
  EXPECT_DEATH(empty.GetShareFd(&id), "Check failed: device_buf_ ");
  EXPECT_DEATH(empty.Map(8, &address), "Check failed: host_vaddr_ != nullptr ");
  std::unique_ptr<DeviceBufferRemote> buffer = NewBuffer(64);
  EXPECT_DEATH(buffer->AllocateAligned(64, 8, 0, 0), "Check failed: !device_buf_ ");
  EXPECT_DEATH(buffer->CloseSharedFd(99), "Check failed: share_fd == device_buf_->GetId\\(\\) ");
  ASSERT_EQ(buffer->Map(64, &address), 0);
  // The mapping's own address is refused as a destination; a caller who wants the mapping filled
  // passes null.
  EXPECT_DEATH(buffer->CopyDeviceToHost(nullptr, address), "Check failed: host_vaddr != host_vaddr_ ");
  // This start runs in the test process itself, leaving a copy pending, so that the second start
  // in the child meets it.
  ASSERT_EQ(buffer->CopyHostToDeviceStart(nullptr, nullptr), 0);
  EXPECT_DEATH(buffer->CopyHostToDeviceStart(nullptr, nullptr), "Check failed: !host_to_device_copy_ ");
  EXPECT_DEATH(buffer->SyncCache(), "Unimplemented code ");
  // Completes the copy started above, so the buffer is not destroyed with a transfer in flight.
  ASSERT_EQ(buffer->CopyHostToDeviceFinish(nullptr, absl::Seconds(20)), 0);
}

}  // namespace
}  // namespace ulx_internal
