/*
 * Runs the ION functions against a simulated device and checks their results, the requests they
 * send and the lines they log. A global environment registers a recording device as "/dev/ion"
 * before the first test; each test then opens its own descriptor, and each request is noted,
 * possibly made to fail, and otherwise forwarded to the simulator. The request list, the armed
 * failures and the captured log are shared by all tests in the process, so a test starts by
 * probing the interface and discarding what has piled up. The build flag picks both the simulated
 * kernel and the set of tests compiled.
 */
#include "ipu/hal/ion/ion.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/device_files.h"
#include "platform/ion/simulated_ion.h"

// Built twice: ION_TEST_LEGACY 1 runs on a simulated kernel with the legacy interface, 0 on one with
// the newer interface (the interface probe is answered once per process).
#ifndef ION_TEST_LEGACY
#error "ION_TEST_LEGACY must be 0 or 1"
#endif

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The macro as a constant, so that both branches of an ordinary `if` are compiled in each build.
constexpr bool kLegacy = ION_TEST_LEGACY != 0;

// Repeated because ion.cc keeps its own in an unnamed namespace. Spelled out as numbers, they also
// check independently what is sent to the device.
constexpr unsigned long kIonAlloc = 0xc0204900;
constexpr unsigned long kIonFree = 0xc0044901;
constexpr unsigned long kIonShare = 0xc0084904;
constexpr unsigned long kIonImport = 0xc0084905;
constexpr unsigned long kIonCustom = 0xc0104906;
constexpr unsigned long kIonAllocNewer = 0xc0184900;
constexpr unsigned long kIonHeapQuery = 0xc0184908;

// One request as the device received it.
struct Recorded {
  unsigned long request;
  int32_t handle;  // the handle of a free or share request, else 0
  // Used by ElementsAre and by the comparison of whole request lists.
  bool operator==(const Recorded& other) const {
    return request == other.request && handle == other.handle;
  }
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// Recorded. A mismatch then shows the request in hex, the form used in the constants above.
void PrintTo(const Recorded& r, std::ostream* os) {
  *os << "{0x" << std::hex << r.request << std::dec << ", handle " << r.handle << "}";
}

// "/dev/ion" for the tests: a simulated ION that records every request and can be told to fail
// one request, or to answer a share with a negative descriptor.
class RecordingIon : public platform::SimulatedDevice {
 public:
  RecordingIon()
      : inner_(std::make_shared<platform::SimulatedIon>(kLegacy ? platform::IonInterface::kLegacy
                                                                : platform::IonInterface::kNewer)) {}

  // Each open gets its own File, but all of them report to this one device, so requests of several
  // clients land in a single list in the order they arrive. A refused open is passed on as null.
  std::unique_ptr<platform::DeviceFile> Open(int flags) override {
    std::unique_ptr<platform::DeviceFile> inner = inner_->Open(flags);
    if (inner == nullptr) return nullptr;
    return std::make_unique<File>(this, std::move(inner));
  }

  platform::SimulatedIon& inner() { return *inner_; }

  // Hands the list over and empties it under one lock, so the next call returns only what was sent
  // in between.
  std::vector<Recorded> TakeRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Recorded> result;
    result.swap(requests_);
    return result;
  }
  // One error is kept per request number, and arming it again replaces it. It stays armed until
  // such a request arrives, so a test that never sends one would pass the failure on to a later
  // test.
  void FailNext(unsigned long request, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[request] = error;
  }
  void NegativeShareNext() {
    std::lock_guard<std::mutex> lock(mutex_);
    negative_share_ = true;
  }

 private:
  class File : public platform::DeviceFile {
   public:
    File(RecordingIon* device, std::unique_ptr<platform::DeviceFile> inner)
        : device_(device), inner_(std::move(inner)) {}
    int Ioctl(unsigned long request, void* arg) override {
      {
        // Covers the bookkeeping only: the block closes before the request is forwarded, so the
        // simulator runs without this lock held.
        std::lock_guard<std::mutex> lock(device_->mutex_);
        int32_t handle = 0;
        // The free and share records both start with the 32-bit handle, so the first word can be
        // read for either. Other records start with something else, such as a length, and are
        // noted with handle 0.
        if (request == kIonFree || request == kIonShare) handle = *static_cast<int32_t*>(arg);
        // Noted before a failure is injected, so a request that fails still shows up in the list.
        device_->requests_.push_back({request, handle});
        auto failure = device_->failures_.find(request);
        if (failure != device_->failures_.end()) {
          // Behaves like a failing system call, -1 with errno set, which ion.cc turns into -errno.
          // Erasing the entry makes the failure happen once.
          errno = failure->second;
          device_->failures_.erase(failure);
          return -1;
        }
        if (request == kIonShare && device_->negative_share_) {
          device_->negative_share_ = false;
          // Word 1 of the share record is the descriptor, at offset 4. Returning 0 makes the
          // request look successful, so the sign test in ion_share has to catch it. The simulator
          // never sees the request and creates no descriptor.
          static_cast<int32_t*>(arg)[1] = -3;
          return 0;
        }
      }
      return inner_->Ioctl(request, arg);
    }

   private:
    // Not owned: the device has to outlive the files it has opened.
    RecordingIon* device_;
    std::unique_ptr<platform::DeviceFile> inner_;
  };

  std::shared_ptr<platform::SimulatedIon> inner_;
  std::mutex mutex_;
  std::vector<Recorded> requests_;
  std::map<unsigned long, int> failures_;
  bool negative_share_ = false;
};

// Only observes the device; ownership is in the shared pointer given to RegisterDevice.
RecordingIon* device = nullptr;

class IonEnvironment : public ::testing::Environment {
 public:
  // googletest runs this before the first suite is set up, which the fixture relies on: its SetUp
  // already opens "/dev/ion".
  void SetUp() override {
    auto recording = std::make_shared<RecordingIon>();
    device = recording.get();
    platform::RegisterDevice("/dev/ion", recording);
  }
};

// Initialised before main, as this file has no main in which to add the environment. googletest
// takes ownership of the object.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new IonEnvironment);

class IonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With the "threadsafe" style the child of a death test is a fresh run of the binary, not a
    // fork of the current state. The probe test needs that, since its child must start with
    // nothing probed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    base_testing::InstallAndroidLogCapture();
  }
  void SetUp() override {
    fd_ = ion_open();
    ASSERT_GE(fd_, 0);
    // Drops what was logged up to this point, so TakeErrors sees only the test's own lines.
    // Requests are not dropped until Probed.
    base_testing::TakeAndroidLog();
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp has failed, and then `fd_` is negative and
    // there is nothing to close.
    if (fd_ >= 0) {
      EXPECT_EQ(ion_close(fd_), 0);
    }
  }
  // Probes the interface (once per process) and forgets the requests and log lines so far.
  void Probed() {
    // Whichever test runs first in the process sends the probe request. Forcing it here and
    // discarding it keeps the expected request lists independent of test order.
    EXPECT_EQ(ion_is_legacy(fd_), kLegacy);
    device->TakeRequests();
    base_testing::TakeAndroidLog();
  }
  // The messages logged since the last call, all at ERROR by ion.cc, without the file and line.
  static std::vector<std::string> TakeErrors() {
    std::vector<std::string> errors;
    // The line number is matched but dropped, so moving code within ion.cc does not change the
    // expected texts.
    const std::regex prefix("^ion\\.cc:[0-9]+ ");
    for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) {
      // 6 is ERROR among Android's log priorities.
      EXPECT_EQ(entry.priority, 6) << entry.text;
      EXPECT_TRUE(std::regex_search(entry.text, prefix)) << entry.text;
      std::string text = std::regex_replace(entry.text, prefix, "");
      if (!text.empty() && text.back() == '\n') text.pop_back();
      errors.push_back(text);
    }
    return errors;
  }
  // Writes `text` through one mapping of `buffer` and reads it back through a mapping of `other`.
  static std::string WriteAndReadBack(int buffer, int other, size_t size, const char* text) {
    // Both mappings are shared and made separately, so the text can be read back only if the two
    // descriptors refer to the same buffer.
    auto* writer = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED,
                                           buffer, 0));
    auto* reader = static_cast<char*>(mmap(nullptr, size, PROT_READ, MAP_SHARED, other, 0));
    // This text equals no expected string, so a failed mapping fails the caller's comparison.
    if (writer == MAP_FAILED || reader == MAP_FAILED) return "<mmap failed>";
    // Writing near the end shows that the full size is mapped: for 12288 bytes the text starts at
    // 12224. It must fit into 64 bytes with its terminator.
    strcpy(writer + size - 64, text);
    // Copied into a string before the mapping it comes from is removed.
    std::string seen = reader + size - 64;
    munmap(writer, size);
    munmap(reader, size);
    return seen;
  }

  int fd_ = -1;
};

TEST_F(IonTest, ProbeTellsTheInterfaceWithOneFreeOfHandleZero) {
  // A fresh process, so that this probe is the first.
  const std::vector<Recorded> probe = {{kIonFree, 0}};
  // The child reports through its exit code alone, so each condition is folded into `ok`: the
  // first call sends exactly one free of handle 0, and three more calls send nothing.
  EXPECT_EXIT(
      {
        device->TakeRequests();
        bool ok = ion_is_legacy(fd_) == kLegacy;
        ok = ok && device->TakeRequests() == probe;
        for (int i = 0; i < 3; ++i) ok = ok && ion_is_legacy(fd_) == kLegacy;
        ok = ok && device->TakeRequests().empty();
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The child's probe does not count in this process, so this may well be the first one; the call
  // after it must be answered from memory.
  Probed();
  EXPECT_EQ(ion_is_legacy(fd_), kLegacy);
  EXPECT_THAT(device->TakeRequests(), IsEmpty());
  EXPECT_THAT(TakeErrors(), IsEmpty());
}

TEST_F(IonTest, OpenAndClose) {
  EXPECT_TRUE(platform::IsSimulatedDescriptor(fd_));
  // Shows that ion_open asked for close-on-exec.
  EXPECT_NE(fcntl(fd_, F_GETFD) & FD_CLOEXEC, 0);
  const int second = ion_open();
  ASSERT_GE(second, 0);
  EXPECT_NE(second, fd_);
  EXPECT_EQ(ion_close(second), 0);
  // The descriptor is already gone, and the error comes back as the result rather than as -1.
  EXPECT_EQ(ion_close(second), -EBADF);

  // Skipped where the machine has an ION device of its own, because the open could then succeed
  // without the simulated one.
  if (access("/dev/ion", F_OK) != 0) {
    // Holding the shared pointer keeps the recorder alive while it is unregistered, and with it
    // the global `device`. It is registered again at once, since later tests open the same path.
    std::shared_ptr<platform::SimulatedDevice> claimed = platform::FindDevice("/dev/ion");
    platform::UnregisterDevice("/dev/ion");
    EXPECT_EQ(ion_open(), -1);
    platform::RegisterDevice("/dev/ion", claimed);
    // -2 is -ENOENT; the log carries the error that the plain -1 result leaves out.
    EXPECT_THAT(TakeErrors(), ElementsAre("open /dev/ion failed; error = -2"));
  }
}

TEST_F(IonTest, AllocFdGivesAMappableBuffer) {
  Probed();
  int buffer = -1;
  // 10000 bytes round up to three pages of 4096, which gives 12288. Bit 2 of the mask selects heap
  // 2, and the flags arrive unchanged.
  ASSERT_EQ(ion_alloc_fd(fd_, 10000, 4096, 1u << 2, 1, &buffer), 0);
  ASSERT_GE(buffer, 0);
  platform::IonBufferInfo info;
  ASSERT_TRUE(platform::GetSimulatedIonBufferInfo(buffer, &info));
  EXPECT_EQ(info.size, 12288u);
  EXPECT_EQ(info.heap_id, 2u);
  EXPECT_EQ(info.flags, 1u);
  const int copy = dup(buffer);
  EXPECT_EQ(WriteAndReadBack(buffer, copy, 12288, "pixels"), "pixels");
  close(copy);
  close(buffer);

  const std::vector<Recorded> requests = device->TakeRequests();
  if (kLegacy) {
    // Allocate, share, and free the handle the allocation made.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].request, kIonAlloc);
    EXPECT_EQ(requests[1].request, kIonShare);
    // The simulator picks the handle's value, so the test only asks that it is positive and that
    // the free names the same one.
    EXPECT_GT(requests[1].handle, 0);
    EXPECT_EQ(requests[2], (Recorded{kIonFree, requests[1].handle}));
  } else {
    EXPECT_THAT(requests, ElementsAre(Recorded{kIonAllocNewer, 0}));
  }
  EXPECT_EQ(device->inner().HandleCount(), 0);
  EXPECT_THAT(TakeErrors(), IsEmpty());
}

TEST_F(IonTest, AllocFdFailure) {
  Probed();
  int buffer = -1;
  EXPECT_EQ(ion_alloc_fd(fd_, 4096, 0, 0, 0, &buffer), -ENODEV);  // no heap in the mask
  // A failed call leaves the output as it was.
  EXPECT_EQ(buffer, -1);
  if (kLegacy) {
    EXPECT_THAT(TakeErrors(), ElementsAre("ion alloc ioctl failed; ret: -19",
                                          "ion alloc(fd) ioctl failed; ret: -19"));
    // Nothing was allocated, so nothing is freed.
    EXPECT_THAT(device->TakeRequests(), ElementsAre(Recorded{kIonAlloc, 0}));
  } else {
    EXPECT_THAT(TakeErrors(), ElementsAre("ion alloc(fd) ioctl failed; ret: -19"));
    EXPECT_THAT(device->TakeRequests(), ElementsAre(Recorded{kIonAllocNewer, 0}));
  }
  // No place for the descriptor.
  EXPECT_EQ(ion_alloc_fd(fd_, 4096, 0, 1, 0, nullptr), -EINVAL);
  // On the legacy interface the buffer had already been allocated when the null output was
  // refused, so a count of 0 shows that its handle was freed.
  EXPECT_EQ(device->inner().HandleCount(), 0);
}

#if ION_TEST_LEGACY

TEST_F(IonTest, LegacyAllocFdFreesItsHandleOnEveryPath) {
  Probed();
  int buffer = -1;
  // Accepts exactly allocate, share, free in that order, with the share and the free naming the
  // same positive handle.
  auto freed_the_shared_handle = [](const std::vector<Recorded>& requests) {
    return requests.size() == 3 && requests[0].request == kIonAlloc &&
           requests[1].request == kIonShare && requests[1].handle > 0 &&
           requests[2] == Recorded{kIonFree, requests[1].handle};
  };

  // The share fails.
  device->FailNext(kIonShare, EMFILE);
  EXPECT_EQ(ion_alloc_fd(fd_, 4096, 0, 1, 0, &buffer), -EMFILE);
  EXPECT_EQ(buffer, -1);
  EXPECT_TRUE(freed_the_shared_handle(device->TakeRequests()));
  EXPECT_EQ(device->inner().HandleCount(), 0);
  // ion_share logs its own failure and ion_alloc_fd adds the line with "(fd)"; -24 is -EMFILE.
  EXPECT_THAT(TakeErrors(), ElementsAre("ion share ioctl failed; ret: -24",
                                        "ion share(fd) ioctl failed; ret: -24"));

  // The share answers a negative descriptor.
  device->NegativeShareNext();
  // The device reported success, so this -EINVAL comes from ion_share itself.
  EXPECT_EQ(ion_alloc_fd(fd_, 4096, 0, 1, 0, &buffer), -EINVAL);
  EXPECT_EQ(buffer, -1);
  EXPECT_TRUE(freed_the_shared_handle(device->TakeRequests()));
  EXPECT_EQ(device->inner().HandleCount(), 0);
  EXPECT_THAT(TakeErrors(), ElementsAre("share ioctl returned negative fd",
                                        "ion share(fd) ioctl failed; ret: -22"));

  // No place for the descriptor: the share is refused without a request, the handle still freed.
  EXPECT_EQ(ion_alloc_fd(fd_, 4096, 0, 1, 0, nullptr), -EINVAL);
  // With no share request to compare against, the handle count below confirms that the right
  // handle was freed.
  const std::vector<Recorded> requests = device->TakeRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request, kIonAlloc);
  EXPECT_EQ(requests[1].request, kIonFree);
  EXPECT_EQ(device->inner().HandleCount(), 0);
  // One line only: ion_share refuses a null output silently, and ion_alloc_fd reports the result.
  EXPECT_THAT(TakeErrors(), ElementsAre("ion share(fd) ioctl failed; ret: -22"));

  // A failing free does not change the result: the descriptor is the caller's.
  device->FailNext(kIonFree, EIO);
  // The injected failure stops the free before it reaches the simulator, so the handle is still
  // live there and its count is not checked.
  ASSERT_EQ(ion_alloc_fd(fd_, 4096, 0, 1, 0, &buffer), 0);
  EXPECT_GE(buffer, 0);
  close(buffer);
  EXPECT_THAT(TakeErrors(), ElementsAre("ion free ioctl failed; ret: -5"));
  device->TakeRequests();
}

TEST_F(IonTest, LegacyHandlesShareImportFlushAndFree) {
  Probed();
  int handle = 0;
  ASSERT_EQ(ion_alloc(fd_, 8192, 4096, 1u << 0, 1, &handle), 0);
  EXPECT_GT(handle, 0);
  int buffer = -1;
  ASSERT_EQ(ion_share(fd_, handle, &buffer), 0);

  // Another client (another process would do the same with the passed descriptor) imports it.
  const int other = ion_open();
  // Handles belong to the client that made them, so the import gives `other` a handle of its own
  // for the same buffer.
  ASSERT_GE(other, 0);
  int imported = 0;
  ASSERT_EQ(ion_import(other, buffer, &imported), 0);
  EXPECT_GT(imported, 0);
  int shared_again = -1;
  ASSERT_EQ(ion_share(other, imported, &shared_again), 0);
  // The text goes in through the first descriptor and comes out through one made from the imported
  // handle, so the import refers to the same memory and not to a new buffer.
  EXPECT_EQ(WriteAndReadBack(buffer, shared_again, 8192, "frame"), "frame");

  EXPECT_EQ(ion_flush_invalidate_cache(fd_, handle), 0);
  EXPECT_EQ(ion_flush_invalidate_cache(other, imported), 0);
  // The count belongs to the device, so it adds up the flushes of both clients.
  EXPECT_EQ(device->inner().FlushCount(), 2);
  // No such handle exists. The error passes through ion_custom_ioctl and then
  // ion_flush_invalidate_cache, and each of them logs a line.
  EXPECT_EQ(ion_flush_invalidate_cache(fd_, handle + 100), -EINVAL);
  EXPECT_THAT(TakeErrors(), ElementsAre("ion custom ioctl failed; ret: -22",
                                        "ion flush-invalidate cache ioctl failed; ret: -22"));
  // An unknown command also answers -ENOTTY. That does not turn the interface into the newer one,
  // because the probe's answer is already stored.
  EXPECT_EQ(ion_custom_ioctl(fd_, 0x1234, 0), -ENOTTY);
  EXPECT_THAT(TakeErrors(), ElementsAre("ion custom ioctl failed; ret: -25"));

  // One buffer, but one handle for each of the two clients.
  EXPECT_EQ(device->inner().HandleCount(), 2);
  EXPECT_EQ(ion_free(fd_, handle), 0);
  EXPECT_EQ(ion_free(other, imported), 0);
  EXPECT_EQ(device->inner().HandleCount(), 0);
  // The handle was freed above, so a second free is refused by the device and logged.
  EXPECT_EQ(ion_free(fd_, handle), -EINVAL);
  EXPECT_THAT(TakeErrors(), ElementsAre("ion free ioctl failed; ret: -22"));
  EXPECT_EQ(ion_import(fd_, -1, &handle), -EINVAL);
  EXPECT_THAT(TakeErrors(), ElementsAre("ion import ioctl failed; ret: -22"));
  // Bit 7 matches none of the simulator's four heaps, whose ids are 0 to 3.
  EXPECT_EQ(ion_alloc(fd_, 4096, 0, 1u << 7, 0, &handle), -ENODEV);
  EXPECT_THAT(TakeErrors(), ElementsAre("ion alloc ioctl failed; ret: -19"));

  close(buffer);
  close(shared_again);
  EXPECT_EQ(ion_close(other), 0);

  // Null outputs are refused without a request.
  device->TakeRequests();
  EXPECT_EQ(ion_alloc(fd_, 4096, 0, 1, 0, nullptr), -EINVAL);
  EXPECT_EQ(ion_share(fd_, 1, nullptr), -EINVAL);
  EXPECT_EQ(ion_import(fd_, 0, nullptr), -EINVAL);
  EXPECT_THAT(device->TakeRequests(), IsEmpty());
  EXPECT_THAT(TakeErrors(), IsEmpty());
}

// The heap query is sent whatever the interface: the platform's legacy kernels answer it, and a
// kernel without it refuses it (ENOTTY), which is returned silently.
TEST_F(IonTest, HeapQueryIsSentOnTheLegacyInterfaceToo) {
  Probed();
  // 99 is not the real count, so the test can tell a written output from an untouched one.
  int count = 99;
  ASSERT_EQ(ion_query_heap_cnt(fd_, &count), 0);
  EXPECT_EQ(count, 4);
  IonHeapRecord heaps[4];
  ASSERT_EQ(ion_query_get_heaps(fd_, 4, heaps), 0);
  EXPECT_STREQ(heaps[2].name, "carveout");
  device->FailNext(kIonHeapQuery, ENOTTY);
  count = 99;
  EXPECT_EQ(ion_query_heap_cnt(fd_, &count), -ENOTTY);
  EXPECT_EQ(count, 99);
  // The count, the records and the failed count, which is listed because recording comes before
  // the injected failure.
  EXPECT_THAT(device->TakeRequests(), ElementsAre(Recorded{kIonHeapQuery, 0}, Recorded{kIonHeapQuery, 0},
                                                  Recorded{kIonHeapQuery, 0}));
  EXPECT_THAT(TakeErrors(), IsEmpty());
}

#else  // the newer interface

TEST_F(IonTest, OperationsOnlyTheLegacyInterfaceHasAnswerWithoutARequest) {
  Probed();
  // Start values that the refused calls must leave in place, as checked below.
  int handle = 5;
  int buffer = 5;
  EXPECT_EQ(ion_alloc(fd_, 4096, 0, 1, 0, &handle), -EINVAL);
  EXPECT_EQ(ion_share(fd_, 1, &buffer), -EINVAL);
  EXPECT_EQ(ion_import(fd_, 0, &handle), -EINVAL);
  // Even the known flush command is refused, since the interface is tested before the command is
  // looked at.
  EXPECT_EQ(ion_custom_ioctl(fd_, 0x40084505, 0), -EINVAL);
  EXPECT_EQ(handle, 5);
  EXPECT_EQ(buffer, 5);
  EXPECT_THAT(device->TakeRequests(), IsEmpty());
  EXPECT_THAT(TakeErrors(), IsEmpty());

  // Refused without a request like the calls above, but not silently: ion_flush_invalidate_cache
  // logs whatever error it gets back.
  EXPECT_EQ(ion_flush_invalidate_cache(fd_, 1), -EINVAL);
  EXPECT_THAT(device->TakeRequests(), IsEmpty());
  EXPECT_THAT(TakeErrors(), ElementsAre("ion flush-invalidate cache ioctl failed; ret: -22"));

  // The free request is sent whatever the interface; the newer kernel does not know it.
  EXPECT_EQ(ion_free(fd_, 1), -ENOTTY);
  EXPECT_THAT(device->TakeRequests(), ElementsAre(Recorded{kIonFree, 1}));
  EXPECT_THAT(TakeErrors(), ElementsAre("ion free ioctl failed; ret: -25"));
}

TEST_F(IonTest, HeapQuery) {
  Probed();
  int count = 0;
  ASSERT_EQ(ion_query_heap_cnt(fd_, &count), 0);
  ASSERT_EQ(count, 4);
  // Sized from the count just read, because the second query writes that many records into the
  // array.
  std::vector<IonHeapRecord> heaps(count);
  ASSERT_EQ(ion_query_get_heaps(fd_, count, heaps.data()), 0);
  const char* names[] = {"system", "system_contig", "carveout", "dma"};
  // Types are not ids: the last heap has type 4 but id 3. Allocation masks are built from ids, so
  // bit 3 selects it.
  const uint32_t types[] = {0, 1, 2, 4};
  for (int i = 0; i < count; ++i) {
    EXPECT_STREQ(heaps[i].name, names[i]);
    EXPECT_EQ(heaps[i].type, types[i]);
    EXPECT_EQ(heaps[i].heap_id, static_cast<uint32_t>(i));
  }
  // A failing query reports its error and leaves the count alone, silently.
  device->FailNext(kIonHeapQuery, EFAULT);
  count = 7;
  EXPECT_EQ(ion_query_heap_cnt(fd_, &count), -EFAULT);
  EXPECT_EQ(count, 7);
  device->FailNext(kIonHeapQuery, EFAULT);
  // The result is the only sign of this failure, as neither query logs anything.
  EXPECT_EQ(ion_query_get_heaps(fd_, 4, heaps.data()), -EFAULT);
  EXPECT_THAT(TakeErrors(), IsEmpty());
}

TEST_F(IonTest, NewerAllocFdOnEveryHeapAndSharingAcrossClients) {
  Probed();
  // The heap id is the bit position in the mask, so heap 3 is requested with mask 8.
  for (uint32_t heap = 0; heap < 4; ++heap) {
    int buffer = -1;
    ASSERT_EQ(ion_alloc_fd(fd_, 4096, 4096, 1u << heap, 0, &buffer), 0);
    platform::IonBufferInfo info;
    ASSERT_TRUE(platform::GetSimulatedIonBufferInfo(buffer, &info));
    EXPECT_EQ(info.heap_id, heap);
    // The descriptor is all there is to a buffer here: it maps and travels like any other.
    const int passed = fcntl(buffer, F_DUPFD_CLOEXEC, 0);
    EXPECT_EQ(WriteAndReadBack(buffer, passed, 4096, "plane"), "plane");
    close(passed);
    close(buffer);
  }
  // On this interface ion_alloc_fd gets its descriptor in one request and never holds a handle, so
  // there is none to free.
  EXPECT_EQ(device->inner().HandleCount(), 0);
  EXPECT_THAT(TakeErrors(), IsEmpty());
}

#endif  // ION_TEST_LEGACY

}  // namespace
