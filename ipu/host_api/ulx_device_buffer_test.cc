// Device buffer handles: the two creation paths and their thresholds, lock, unlock, share and delete
// with the mapping map and the descriptors, the copy state and residency, the content hash and the
// debug text.
#include "ipu/host_api/ulx_device_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/cityhash.h"
#include "gtest/gtest.h"
#include "ipu/host_api/host_api_test_env.h"
#include "ipu/host_api/memory_allocator.h"
#include "ipu/host_api/session.h"
#include "ipu/link/testing/log_recorder.h"

namespace {

// F_GETFD only reads the descriptor's flags, so the probe changes nothing; on a closed number it
// fails. A later open may reuse the number, so the check belongs straight after the close.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Gives each test a malloc allocator and a log recorder on top of the base environment, and puts
// the two creation flags back afterwards.
class UlxDeviceBufferTest : public host_api_testing::HostApiMemoryTest {
 protected:
  void SetUp() override {
    // The threadsafe style runs each death test in a freshly started copy of the test program, so
    // threads already running here cannot leave it with locks held by nobody.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HostApiMemoryTest::SetUp();
    ASSERT_EQ(UlxGetMemoryAllocator(ULX_MEMORY_ALLOCATOR_MALLOC, &heap_allocator_), ULX_SUCCESS);
  }
  void TearDown() override {
    // The flags are process-wide. Resetting them here covers a test that a failed ASSERT leaves
    // early, which would otherwise pass its setting on to the next test.
    FLAGS_ulx_force_malloc = false;
    FLAGS_ion_device_buffer_hack = true;
    EXPECT_EQ(UlxDeleteMemoryAllocator(heap_allocator_), ULX_SUCCESS);
    HostApiMemoryTest::TearDown();
  }
  // Returns a value, so it cannot use ASSERT, which needs a void function: after a failed creation
  // the caller gets whatever the handle holds, null unless the call set it. The caller deletes the
  // buffer.
  UlxDeviceBufferHandle Heap(uint64_t size) {
    UlxDeviceBufferHandle buffer = nullptr;
    EXPECT_EQ(UlxCreateDeviceBufferManaged(heap_allocator_, size, 64, 0, 0, &buffer), ULX_SUCCESS);
    return buffer;
  }

  UlxMemoryAllocator* heap_allocator_ = nullptr;
  oskel_testing::LogRecorder log_;
};

// The 1024 and 1025 rows pin both sides of the size threshold. The two rows with flags 1 show that
// size decides first: 10 bytes are refused, 2048 bytes go to ION.
TEST_F(UlxDeviceBufferTest, SimplePathChoosesByTheSizeAndTheFlag) {
  struct Row {
    const char* name;
    uint64_t size;
    uint32_t flags;
    bool hack;
    UlxError status;
    const char* type;
  };
  const Row rows[] = {
      {"1024 bytes: heap", 1024, 0, true, ULX_SUCCESS, "malloc"},
      {"1025 bytes: the session's ION allocator", 1025, 0, true, ULX_SUCCESS, "ion"},
      {"flags on a small buffer are refused", 10, 1, true, ULX_INVALID_ARGUMENT, ""},
      {"flags on a large buffer are ignored", 2048, 1, true, ULX_SUCCESS, "ion"},
      {"the flag off: heap at any size", 4096, 0, false, ULX_SUCCESS, "malloc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FLAGS_ion_device_buffer_hack = row.hack;
    UlxDeviceBufferHandle buffer = nullptr;
    ASSERT_EQ(UlxOskelCreateDeviceBufferSimple(row.size, row.flags, &buffer), row.status);
    if (row.status != ULX_SUCCESS) {
      EXPECT_EQ(buffer, nullptr);
      // The recorder covers the whole test, but only one row expects a refusal, so the line found
      // belongs to that row.
      EXPECT_TRUE(log_.Has(base_logging::ERROR, "Invalid flag passed to UlxOskelCreateDeviceBufferSimple"));
      continue;
    }
    EXPECT_EQ(buffer->TypeName(), row.type);
    EXPECT_EQ(buffer->size_bytes(), row.size);
    EXPECT_TRUE(UlxSession::Get()->IsTracked(buffer));
    EXPECT_EQ(UlxDeleteDeviceBuffer(buffer), ULX_SUCCESS);
    EXPECT_FALSE(UlxSession::Get()->IsTracked(buffer));
  }
}

// Both successful creations pass the same ION allocator and the same arguments, so the change of
// type from "ion" to "malloc" can come only from the flag.
TEST_F(UlxDeviceBufferTest, ManagedPathUsesTheAllocatorUnlessMallocIsForced) {
  UlxMemoryAllocator* ion = nullptr;
  ASSERT_EQ(UlxGetMemoryAllocator(ULX_MEMORY_ALLOCATOR_ION, &ion), ULX_SUCCESS);
  UlxDeviceBufferHandle buffer = nullptr;
  ASSERT_EQ(UlxCreateDeviceBufferManaged(ion, 4096, 64, 4, 2, &buffer), ULX_SUCCESS);
  EXPECT_EQ(buffer->TypeName(), "ion");
  EXPECT_EQ(UlxDeleteDeviceBuffer(buffer), ULX_SUCCESS);
  FLAGS_ulx_force_malloc = true;
  ASSERT_EQ(UlxCreateDeviceBufferManaged(ion, 4096, 64, 4, 2, &buffer), ULX_SUCCESS);
  EXPECT_EQ(buffer->TypeName(), "malloc");
  EXPECT_EQ(UlxDeleteDeviceBuffer(buffer), ULX_SUCCESS);
  FLAGS_ulx_force_malloc = false;

  // A failing allocation: status 4, its line, no handle.
  UlxDeviceBufferHandle none = nullptr;
  // Alignment 3 is the only argument that differs from Heap(64), and it is not a power of two:
  // that makes the allocation fail, not the size.
  EXPECT_EQ(UlxCreateDeviceBufferManaged(heap_allocator_, 64, 3, 0, 0, &none), ULX_OUT_OF_MEMORY);
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(log_.Has(base_logging::ERROR,
                       "allocate DeviceBufferManaged failed; size: 64 (Note: In async mode, retry allocation may succeed!)"));
  EXPECT_EQ(UlxDeleteMemoryAllocator(ion), ULX_SUCCESS);
}

TEST_F(UlxDeviceBufferTest, LockUnlockShareAndDelete) {
  UlxMemoryAllocator* ion = nullptr;
  ASSERT_EQ(UlxGetMemoryAllocator(ULX_MEMORY_ALLOCATOR_ION, &ion), ULX_SUCCESS);
  UlxDeviceBufferHandle buffer = nullptr;
  ASSERT_EQ(UlxCreateDeviceBufferManaged(ion, 8192, 64, 0, 0, &buffer), ULX_SUCCESS);

  void* first = nullptr;
  ASSERT_EQ(UlxLockDeviceBuffer(buffer, &first), ULX_SUCCESS);
  EXPECT_TRUE(buffer->IsLocked());
  void* second = nullptr;
  ASSERT_EQ(UlxLockDeviceBuffer(buffer, &second), ULX_SUCCESS);
  EXPECT_EQ(second, first);
  // The lock is a flag, not a count: two locks came before, and this single unlock already clears
  // it.
  EXPECT_EQ(UlxUnlockDeviceBuffer(buffer), ULX_SUCCESS);
  EXPECT_FALSE(buffer->IsLocked());
  ASSERT_EQ(UlxLockDeviceBuffer(buffer, &second), ULX_SUCCESS);
  EXPECT_EQ(second, first);  // unlocking kept the mapping
  EXPECT_EQ(UlxDeviceBuffer::FromHostAddress(first), buffer);

  int32_t fd = -1;
  int32_t again = -1;
  ASSERT_EQ(UlxShareDeviceBuffer(buffer, &fd), ULX_SUCCESS);
  ASSERT_EQ(UlxShareDeviceBuffer(buffer, &again), ULX_SUCCESS);
  EXPECT_EQ(again, fd);
  EXPECT_TRUE(IsOpen(fd));
  EXPECT_EQ(UlxDeleteDeviceBuffer(buffer), ULX_SUCCESS);
  // The buffer owns the descriptor it handed out, so deleting the buffer closes it; a user that
  // needs it longer must duplicate it first.
  EXPECT_FALSE(IsOpen(fd));
  // The memory behind this address is gone, so the test uses the address only as a key for the
  // lookup.
  EXPECT_EQ(UlxDeviceBuffer::FromHostAddress(first), nullptr);

  // A shared descriptor that cannot be closed: the handle goes, the status says so.
  ASSERT_EQ(UlxCreateDeviceBufferManaged(ion, 4096, 64, 0, 0, &buffer), ULX_SUCCESS);
  ASSERT_EQ(UlxShareDeviceBuffer(buffer, &fd), ULX_SUCCESS);
  // Closes the descriptor behind the buffer's back. The buffer still has the number cached, so its
  // own close during deletion fails with EBADF, the 9 in the expected line.
  close(fd);
  EXPECT_EQ(UlxDeleteDeviceBuffer(buffer), ULX_FAILURE);
  EXPECT_TRUE(log_.Has(base_logging::ERROR, "Closing shared file-descriptor for DeviceBuffer failed; errno: -9"));
  EXPECT_EQ(UlxDeleteMemoryAllocator(ion), ULX_SUCCESS);

  // Heap memory cannot be shared; a buffer never mapped or shared is deleted quietly.
  UlxDeviceBufferHandle heap = Heap(64);
  EXPECT_EQ(UlxShareDeviceBuffer(heap, &fd), ULX_FAILURE);
  EXPECT_EQ(UlxDeleteDeviceBuffer(heap), ULX_SUCCESS);
}

TEST_F(UlxDeviceBufferTest, CopiesKeepTheirStateAndResidency) {
  UlxDevice* device = Device();
  UlxDeviceBufferHandle buffer = Heap(300);
  EXPECT_TRUE(buffer->on_host());
  EXPECT_FALSE(buffer->on_device());
  std::vector<uint8_t> bytes(300);
  // The bytes wrap at 256: index 37 gives 259, stored as 3. As 7 is odd, no value repeats within
  // 256 bytes, so a shifted copy would show in the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(buffer->CopyHostToDevice(bytes.data(), device), 0);
  EXPECT_TRUE(buffer->on_device());
  void* mapping = nullptr;
  ASSERT_EQ(buffer->Mmap(&mapping), 0);
  EXPECT_EQ(0, memcmp(mapping, bytes.data(), bytes.size()));
  // Hash stops the program on a buffer that was never mapped; the Mmap call above guarantees the
  // mapping.
  EXPECT_EQ(buffer->Hash(), CityHash64(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

  buffer->ClearResidency();
  EXPECT_FALSE(buffer->on_host());
  EXPECT_FALSE(buffer->on_device());
  EXPECT_EQ(buffer->CopyHostToDeviceWait(device, absl::Seconds(1)), 0);  // nothing started
  EXPECT_FALSE(buffer->on_device());
  // Residency was cleared above, so the on_device seen after the wait must come from this copy.
  // The state stays kActive until the wait on the same device returns.
  ASSERT_EQ(buffer->CopyHostToDeviceAsync(bytes.data(), device), 0);
  EXPECT_EQ(buffer->copy_state(), UlxDeviceBuffer::CopyState::kActive);
  ASSERT_EQ(buffer->CopyHostToDeviceWait(device, absl::Seconds(1)), 0);
  EXPECT_EQ(buffer->copy_state(), UlxDeviceBuffer::CopyState::kIdle);
  EXPECT_TRUE(buffer->on_device());
  buffer->SetOnDevice();
  EXPECT_FALSE(buffer->on_host());
  EXPECT_EQ(UlxDeleteDeviceBuffer(buffer), ULX_SUCCESS);
}

TEST_F(UlxDeviceBufferTest, DebugStringLayout) {
  UlxDeviceBufferHandle buffer = Heap(25);
  void* mapping = nullptr;
  ASSERT_EQ(UlxLockDeviceBuffer(buffer, &mapping), ULX_SUCCESS);
  // 25 bytes are just enough to start a second row of the dump, which holds 24 per row. The last
  // value is 24 * 11 = 264, stored as 8, so the second row also shows a single digit padded to two
  // places.
  for (int i = 0; i < 25; ++i) static_cast<uint8_t*>(mapping)[i] = static_cast<uint8_t>(i * 11);
  char handle[32];
  char address[32];
  snprintf(handle, sizeof(handle), "0x%jx", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(buffer)));
  snprintf(address, sizeof(address), "0x%jx", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(mapping)));
  // The handle is printed as the object's own address. locked=1 comes from the lock above, and the
  // residency values are those of a new buffer.
  const std::string head = std::string("Buffer Handle=") + handle + " size_bytes=25 host_vaddress=" + address +
                           " locked=1 on_device=0 on_host=1 hash=" +
                           std::to_string(CityHash64(static_cast<const char*>(mapping), 25));
  EXPECT_EQ(buffer->DebugString(false), head);
  EXPECT_EQ(buffer->DebugString(true),
            head + " Hex contents:\n   0  b 16 21 2c 37 42 4d 58 63 6e 79 84 8f 9a a5 b0 bb c6 d1 dc e7 f2 fd "
                   "\n   8 ");
  EXPECT_EQ(UlxUnlockDeviceBuffer(buffer), ULX_SUCCESS);
  EXPECT_EQ(UlxDeleteDeviceBuffer(buffer), ULX_SUCCESS);
}

// Each EXPECT_DEATH statement runs in a child process, so what it does to the buffer never reaches
// this one. The expected texts are regular expressions, hence the escaped parentheses.
TEST_F(UlxDeviceBufferTest, BrokenPreconditionsStopTheProgram) {
  UlxDevice* device = Device();
  UlxDeviceBufferHandle buffer = Heap(64);
  EXPECT_DEATH(buffer->Hash(), "was not mmap'd;  cannot create a hash value of its contents");
  EXPECT_DEATH(buffer->CopyHostToDevice(nullptr, nullptr), "Check failed: device != nullptr ");
  std::vector<uint8_t> bytes(64, 1);
  // Started outside a death check, so the copy stays pending for the next three: neither kind of
  // copy may start over it, and no other device may wait for it.
  ASSERT_EQ(buffer->CopyHostToDeviceAsync(bytes.data(), device), 0);
  EXPECT_DEATH(buffer->CopyHostToDeviceAsync(bytes.data(), device),
               "CopyHostToDeviceAsync Buffer copy \\(from host-to-device\\) already active");
  EXPECT_DEATH(buffer->CopyHostToDevice(bytes.data(), device),
               "CopyHostToDevice Buffer copy \\(from host-to-device\\) already active");
  UlxDevice other;
  EXPECT_DEATH(buffer->CopyHostToDeviceWait(&other, absl::Seconds(1)),
               "Check failed: pending_device_ == device CopyHostToDeviceWait CopyHostToDevice; defer/enqueue and wait "
               "are on different devices");
  // Completes the pending copy in this process before the buffer is deleted.
  ASSERT_EQ(buffer->CopyHostToDeviceWait(device, absl::Seconds(1)), 0);
  EXPECT_DEATH(UlxDeleteDeviceBuffer(nullptr), "Check failed: buffer_handle != nullptr ");
  // The handle passed for the result is overwritten in the child at most, so the buffer is still
  // there to be deleted below.
  EXPECT_DEATH(UlxCreateDeviceBufferManaged(nullptr, 64, 64, 0, 0, &buffer), "Check failed: memory_allocator != nullptr ");
  EXPECT_EQ(UlxDeleteDeviceBuffer(buffer), ULX_SUCCESS);
}

}  // namespace
