// Memory allocators and the session: the type each allocator resolves to (also with
// ulx_force_malloc), the ION descriptor each ION allocator owns, the remote allocator with and
// without a command issuer, the session's allocator made once under concurrent first calls, and the
// tracker of live buffer handles.
#include "ipu/host_api/memory_allocator.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/command/queue/testing/manual_issuer.h"
#include "ipu/host_api/device_buffer_remote.h"
#include "ipu/host_api/host_api_test_env.h"
#include "ipu/host_api/session.h"
#include "platform/ion/simulated_ion.h"

namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The descriptors open in this process.
std::set<int> OpenDescriptors() {
  std::set<int> fds;
  for (int fd = 0; fd < 1024; ++fd) {
    if (IsOpen(fd)) fds.insert(fd);
  }
  return fds;
}

// The ION heaps are those of every memory test: the heap query is made once per process.
class MemoryAllocatorTest : public host_api_testing::HostApiMemoryTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HostApiMemoryTest::SetUp();
  }
  void TearDown() override {
    FLAGS_ulx_force_malloc = false;
    UlxSession::Get()->set_issuer(nullptr);
    HostApiMemoryTest::TearDown();
  }
};

TEST_F(MemoryAllocatorTest, TypesResolveAndMakeTheirBuffers) {
  ipu_testing::ManualIssuer issuer;
  UlxSession::Get()->set_issuer(&issuer);
  struct Row {
    UlxMemoryAllocatorType asked;
    bool force_malloc;
    UlxMemoryAllocatorType resolved;
    const char* buffer_type;
  };
  const Row rows[] = {
      {ULX_MEMORY_ALLOCATOR_MALLOC, false, 1, "malloc"}, {ULX_MEMORY_ALLOCATOR_ION, false, 2, "ion"},
      {ULX_MEMORY_ALLOCATOR_DEFAULT, false, 2, "ion"},   {ULX_MEMORY_ALLOCATOR_REMOTE, false, 4, "remote"},
      {ULX_MEMORY_ALLOCATOR_ION, true, 1, "malloc"},     {ULX_MEMORY_ALLOCATOR_DEFAULT, true, 1, "malloc"},
      {ULX_MEMORY_ALLOCATOR_REMOTE, true, 1, "malloc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "type " << row.asked << (row.force_malloc ? " forced" : ""));
    FLAGS_ulx_force_malloc = row.force_malloc;
    UlxMemoryAllocator* allocator = nullptr;
    ASSERT_EQ(UlxGetMemoryAllocator(row.asked, &allocator), ULX_SUCCESS);
    ASSERT_NE(allocator, nullptr);
    EXPECT_EQ(allocator->type(), row.resolved);
    std::unique_ptr<ulx_internal::DeviceBuffer> buffer = allocator->CreateUnallocatedDeviceBuffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->TypeName(), row.buffer_type);
    EXPECT_EQ(buffer->size_bytes(), 0u);
    buffer.reset();
    EXPECT_EQ(UlxDeleteMemoryAllocator(allocator), ULX_SUCCESS);
  }
  // Types outside the list are refused.
  UlxMemoryAllocator* untouched = reinterpret_cast<UlxMemoryAllocator*>(0x1);
  FLAGS_ulx_force_malloc = false;
  EXPECT_EQ(UlxGetMemoryAllocator(0, &untouched), ULX_INVALID_ARGUMENT);
  EXPECT_EQ(UlxGetMemoryAllocator(5, &untouched), ULX_INVALID_ARGUMENT);
  EXPECT_EQ(untouched, reinterpret_cast<UlxMemoryAllocator*>(0x1));
}

TEST_F(MemoryAllocatorTest, RemoteAllocatorsNeedAnIssuerWithAQueue) {
  UlxMemoryAllocator* allocator = reinterpret_cast<UlxMemoryAllocator*>(0x1);
  // No issuer installed: a failure, not a fatal stop, and the out pointer stays.
  EXPECT_EQ(UlxGetMemoryAllocator(ULX_MEMORY_ALLOCATOR_REMOTE, &allocator), ULX_FAILURE);
  EXPECT_EQ(allocator, reinterpret_cast<UlxMemoryAllocator*>(0x1));
  // An issuer that has no queue to give.
  ipu_testing::ManualIssuer issuer;
  issuer.allocate_result = false;
  UlxSession::Get()->set_issuer(&issuer);
  EXPECT_EQ(UlxGetMemoryAllocator(ULX_MEMORY_ALLOCATOR_REMOTE, &allocator), ULX_FAILURE);
  issuer.allocate_result = true;
  ASSERT_EQ(UlxGetMemoryAllocator(ULX_MEMORY_ALLOCATOR_REMOTE, &allocator), ULX_SUCCESS);
  // Deleting it touches no descriptor and gives the queue back.
  const std::set<int> before = OpenDescriptors();
  EXPECT_EQ(UlxDeleteMemoryAllocator(allocator), ULX_SUCCESS);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(issuer.calls().back(), "ReleaseQueue 0");
}

TEST_F(MemoryAllocatorTest, EachIonAllocatorOwnsItsDescriptor) {
  const std::set<int> before = OpenDescriptors();
  UlxMemoryAllocator* first = nullptr;
  UlxMemoryAllocator* second = nullptr;
  ASSERT_EQ(UlxGetMemoryAllocator(ULX_MEMORY_ALLOCATOR_ION, &first), ULX_SUCCESS);
  ASSERT_EQ(UlxGetMemoryAllocator(ULX_MEMORY_ALLOCATOR_ION, &second), ULX_SUCCESS);
  std::set<int> opened = OpenDescriptors();
  for (int fd : before) opened.erase(fd);
  ASSERT_EQ(opened.size(), 2u);
  // Buffers of the first use its descriptor.
  std::unique_ptr<ulx_internal::DeviceBuffer> buffer = first->CreateUnallocatedDeviceBuffer();
  ASSERT_EQ(buffer->Allocate(4096, 0), 0);
  buffer.reset();
  ASSERT_EQ(UlxDeleteMemoryAllocator(first), ULX_SUCCESS);
  std::set<int> left = OpenDescriptors();
  for (int fd : before) left.erase(fd);
  EXPECT_EQ(left.size(), 1u);
  EXPECT_TRUE(opened.count(*left.begin()));
  ASSERT_EQ(UlxDeleteMemoryAllocator(second), ULX_SUCCESS);
  EXPECT_EQ(OpenDescriptors(), before);

  // Without an ION device the allocator cannot be made.
  platform::UnregisterDevice(platform::kIonDevicePath);
  UlxMemoryAllocator* none = nullptr;
  EXPECT_EQ(UlxGetMemoryAllocator(ULX_MEMORY_ALLOCATOR_ION, &none), ULX_FAILURE);
  EXPECT_EQ(none, nullptr);
  platform::RegisterDevice(platform::kIonDevicePath, ion_);
}

// In a process of its own, where the session has no allocator yet.
TEST(SessionAllocatorTest, TheSessionsAllocatorIsMadeOnceUnderConcurrentFirstCalls) {
  EXPECT_EXIT(
      {
        auto ion = std::make_shared<platform::SimulatedIon>(platform::IonInterface::kLegacy,
                                                            host_api_testing::HostApiMemoryTest::TestHeaps());
        platform::RegisterDevice(platform::kIonDevicePath, ion);
        const std::set<int> before = OpenDescriptors();
        std::vector<UlxMemoryAllocator*> seen(8, nullptr);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < seen.size(); ++i) {
          threads.emplace_back([&seen, i] { seen[i] = UlxOskelGetMemoryAllocator(); });
        }
        for (std::thread& t : threads) t.join();
        bool ok = seen[0] != nullptr && seen[0]->type() == ULX_MEMORY_ALLOCATOR_ION &&
                  UlxSession::Get()->mem_allocator() == seen[0];
        for (UlxMemoryAllocator* a : seen) ok = ok && a == seen[0];
        // One allocator: one ION descriptor opened.
        ok = ok && OpenDescriptors().size() == before.size() + 1;
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(MemoryAllocatorTest, TrackingIsExactAndItsBreachesAreFatal) {
  UlxSession* session = UlxSession::Get();
  auto* handle = reinterpret_cast<UlxDeviceBuffer*>(0x1000);
  session->TrackDeviceBuffer(handle);
  EXPECT_TRUE(session->IsTracked(handle));
  EXPECT_DEATH(session->TrackDeviceBuffer(handle), "Check failed: InsertIfNotPresent\\(m, value\\) duplicate value: 0x1000");
  session->UntrackDeviceBuffer(handle);
  EXPECT_FALSE(session->IsTracked(handle));
  EXPECT_DEATH(session->UntrackDeviceBuffer(handle),
               "Check failed: gtl::ContainsKey\\(ulx_device_buffer_tracker_, ulx_device_buffer\\) ");
}

TEST(SessionAllocatorTest, TheSessionsAllocatorIsRetriedAfterAFailure) {
  EXPECT_EXIT(
      {
        // No ION device: logged, null, and a later call (with the device there) succeeds.
        const bool failed = UlxOskelGetMemoryAllocator() == nullptr;
        auto ion = std::make_shared<platform::SimulatedIon>(platform::IonInterface::kLegacy,
                                                            host_api_testing::HostApiMemoryTest::TestHeaps());
        platform::RegisterDevice(platform::kIonDevicePath, ion);
        UlxMemoryAllocator* made = UlxOskelGetMemoryAllocator();
        exit(failed && made != nullptr && made == UlxOskelGetMemoryAllocator() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "UlxOskelGetMemoryAllocator failed to create memory allocator");
}

}  // namespace
