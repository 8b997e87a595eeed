/*
 * Checks the conversions against a simulated ION device, captured Android log lines and counts of
 * open descriptors. The ION tests share one simulated device for the whole process, installed on
 * first demand, so their order matters. They take a descriptor count as a baseline, run a
 * conversion and compare, which shows leaks on success and on failure alike. The model and request
 * tests need no device: they convert small hand-made inputs and compare the messages field by
 * field. Tables of cases change one thing at a time from a good input, so a failing case points at
 * one rule.
 */
#include "nn/driver/tessarel_util.h"

#include <android/log.h>
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "ipu/hal/ion/ion.h"
#include "nn/driver/oskel_ion_utils.h"
#include "platform/device_files.h"
#include "platform/hidl/native_handle.h"
#include "platform/ion/simulated_ion.h"
#include "platform/nnapi_common/testing/nnapi_models.h"

namespace tessarel_util {
namespace {

using ::android::hardware::hidl_memory;
using ::android::hardware::hidl_vec;
using V1_0::OperandLifeTime;
using V1_0::OperandType;

// The count includes the two dot entries and the descriptor that opendir itself holds, so it is
// too high by a constant. Only the difference between two calls means something.
int OpenFdCount() {
  DIR* dir = opendir("/proc/self/fd");
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// The match is exact in priority, tag and whole text, so a changed space or full stop in a driver
// message fails the test.
bool Logged(const std::vector<base_testing::AndroidLogEntry>& log, const char* tag, const std::string& text) {
  return std::find(log.begin(), log.end(), base_testing::AndroidLogEntry{ANDROID_LOG_ERROR, tag, text}) != log.end();
}

// The simulated "/dev/ion" for the whole binary: the driver's ION client stays open once opened.
class IonFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { base_testing::InstallAndroidLogCapture(); }
  // The pointer starts null, which is how InstallIon knows that no device is registered. It is
  // allocated once and never deleted, so static destruction at exit doesn't touch it.
  static std::shared_ptr<platform::SimulatedIon>& Ion() {
    static auto* ion = new std::shared_ptr<platform::SimulatedIon>();
    return *ion;
  }
  // Safe to repeat: a second call finds the device and keeps it, along with its handles. It is
  // left out of the suite setup because the first test needs a time without a device.
  static void InstallIon() {
    if (Ion() == nullptr) {
      Ion() = std::make_shared<platform::SimulatedIon>();
      platform::RegisterDevice(platform::kIonDevicePath, Ion());
    }
  }
  // A buffer of `size` bytes shared as a descriptor, allocated through a client of its own.
  static int AllocateIonFd(size_t size) {
    const int client = ion_open();
    int fd = -1;
    EXPECT_EQ(ion_alloc_fd(client, size, 0, 1u, 0, &fd), 0);
    // The shared descriptor keeps the buffer alive after its client is closed; the caller must
    // close that descriptor.
    ion_close(client);
    return fd;
  }
};

// Must run before any test that calls InstallIon, since its first expectation needs the ION path
// to be unregistered. From there it goes through success, three injected faults and a foreign
// descriptor.
TEST_F(IonFixture, ConvertIonBufferFdReSharesAndFailsWithoutLeaks) {
  // No ION device yet: the client cannot be opened.
  EXPECT_EQ(tessarel_common::convertIonBufferFd(0), -1);
  EXPECT_TRUE(Logged(base_testing::TakeAndroidLog(), "OskelIonUtils", "Could not open /dev/ion"));

  InstallIon();
  const int fd = AllocateIonFd(4096);
  ASSERT_GE(fd, 0);
  // Success: a new descriptor of the same bytes, no handle kept.
  const int shared = tessarel_common::convertIonBufferFd(fd);
  ASSERT_GE(shared, 0);
  EXPECT_NE(shared, fd);
  // Zero handles shows that the handle made by the import was freed again after sharing; the new
  // descriptor alone holds the buffer.
  EXPECT_EQ(Ion()->HandleCount(), 0);
  auto* a = static_cast<char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  auto* b = static_cast<char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, shared, 0));
  // Written through one mapping and read through the other, so the two descriptors must lead to
  // the same memory and not to a copy.
  std::memcpy(a, "same", 4);
  EXPECT_EQ(std::memcmp(b, "same", 4), 0);
  munmap(a, 4096);
  munmap(b, 4096);
  close(shared);
  // Discards what has been logged so far, so that the cases below match only their own lines.
  base_testing::TakeAndroidLog();

  // Taken after the first successful conversion, so the driver's open ION client is already part
  // of the baseline.
  const int fds = OpenFdCount();
  struct Case {
    platform::SimulatedIon::Request fault;
    std::string text;
    bool succeeds;
    int handles_left;
  };
  const std::vector<Case> cases = {
      {platform::SimulatedIon::Request::kImport, "Could not import shared fd " + std::to_string(fd), false, 0},
      {platform::SimulatedIon::Request::kShare, "Could not share the imported fd" + std::to_string(fd), false, 0},
      // The handle stays in the client (the leak the line names); the call still succeeds.
      {platform::SimulatedIon::Request::kFree,
       "Could not release ion buffer fd, this an ion leak" + std::to_string(fd), true, 1},
  };
  // The failed free comes last in the table because its leftover handle stays in the client;
  // placed earlier, it would upset the zero counts expected of the other cases.
  for (const Case& c : cases) {
    Ion()->FailNext(c.fault, EINVAL);
    const int result = tessarel_common::convertIonBufferFd(fd);
    EXPECT_EQ(result >= 0, c.succeeds) << c.text;
    EXPECT_TRUE(Logged(base_testing::TakeAndroidLog(), "OskelIonUtils", c.text)) << c.text;
    EXPECT_EQ(Ion()->HandleCount(), c.handles_left) << c.text;
    // Closing the successful result leaves the leftover handle as the only cause of the one extra
    // descriptor counted after the loop.
    if (result >= 0) close(result);
  }
  // The leaked handle keeps one descriptor of the buffer inside the simulated driver.
  EXPECT_EQ(OpenFdCount(), fds + 1);
  // A descriptor that is not an ION buffer is refused by the import.
  const int plain = memfd_create("plain", MFD_CLOEXEC);
  EXPECT_EQ(tessarel_common::convertIonBufferFd(plain), -1);
  EXPECT_TRUE(Logged(base_testing::TakeAndroidLog(), "OskelIonUtils",
                     "Could not import shared fd " + std::to_string(plain)));
  close(plain);
  close(fd);
}

using nnapi_testing::AshmemMemory;
using nnapi_testing::MakeOperand;
using nnapi_testing::OemModel;
using nnapi_testing::OemOperation;

hidl_memory MmapFdMemory(int fd, uint64_t size, uint64_t offset, const char* name = "mmap_fd") {
  // A native handle stores its descriptors first and its integers after them, so data[0] is the
  // descriptor and data[1] to data[3] are the integers.
  native_handle_t* handle = native_handle_create(1, 3);
  handle->data[0] = fd;
  handle->data[1] = PROT_READ | PROT_WRITE;
  // Splits the offset the way MapIonFd joins it: 4096 gives low 4096 and high 0, while 1 shifted
  // left by 32 gives low 0 and high 1.
  handle->data[2] = static_cast<int>(offset & 0xffffffffu);
  handle->data[3] = static_cast<int>(offset >> 32);
  hidl_memory memory(name, handle, size);
  native_handle_delete(handle);
  return memory;
}

// Walks through an ashmem pool, an ION pool and then the refused ones. The inner blocks end the
// life of their pools before the next count is taken.
TEST_F(IonFixture, PoolsOfBothKindsBecomeLinkBuffers) {
  InstallIon();
  base_testing::TakeAndroidLog();
  {
    int fd = -1;
    hidl_memory memory = AshmemMemory(256, &fd);
    HardwareBufferPool pool;
    ASSERT_TRUE(convertPoolToHardwareBuffer(memory, &pool));
    ASSERT_NE(pool.buffer, nullptr);
    EXPECT_FALSE(pool.buffer->IsIonBuffer());
    EXPECT_EQ(pool.buffer->GetSize(), 256u);
    EXPECT_NE(pool.memory.get(), nullptr);
    // The buffer is a view of the application's bytes.
    auto* bytes = static_cast<char*>(mmap(nullptr, 256, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    // Written through the test's own mapping after the conversion, so the buffer can show these
    // bytes only if it shares the memory.
    std::memcpy(bytes, "pool", 4);
    EXPECT_EQ(std::memcmp(pool.buffer->GetBuffer(), "pool", 4), 0);
    munmap(bytes, 256);
    close(fd);
  }
  const int ion_fd = AllocateIonFd(8192);
  ASSERT_GE(ion_fd, 0);
  {
    HardwareBufferPool pool;
    // The first use opens the process's ION client, which stays open.
    ASSERT_TRUE(convertPoolToHardwareBuffer(MmapFdMemory(ion_fd, 8192, 0), &pool));
    // Assigning an empty pool releases the first buffer, so the count on the next line includes
    // the ION client but no buffer.
    pool = HardwareBufferPool();
    const int fds = OpenFdCount();
    ASSERT_TRUE(convertPoolToHardwareBuffer(MmapFdMemory(ion_fd, 8192, 0), &pool));
    EXPECT_TRUE(pool.buffer->IsIonBuffer());
    EXPECT_EQ(pool.buffer->GetSize(), 8192u);
    EXPECT_EQ(pool.memory.get(), nullptr);
    EXPECT_EQ(OpenFdCount(), fds + 1);  // only the buffer's own descriptor
    pool = HardwareBufferPool();
    EXPECT_EQ(OpenFdCount(), fds);
  }
  struct Case {
    const char* name;
    hidl_memory memory;
    const char* text;
  };
  // Each case breaks one rule. A pool of 4096 bytes at offset 4096 would fit the 8192-byte buffer,
  // so only the offset rule refuses it. The high word case has a low word of zero and is caught
  // only if both words are read. The size case is one byte too large.
  const std::vector<Case> cases = {
      {"offset", MmapFdMemory(ion_fd, 4096, 4096), "Tessarel NN driver does not support offset."},
      {"offset high word", MmapFdMemory(ion_fd, 4096, 1ull << 32), "Tessarel NN driver does not support offset."},
      {"larger than its buffer", MmapFdMemory(ion_fd, 8193, 0), "mmap_fd pool larger than its buffer."},
      {"other type", MmapFdMemory(ion_fd, 4096, 0, "hardware_buffer_blob"), "unsupported hidl_memory type"},
      {"unmappable ashmem", AshmemMemory(0), "Can't map shared memory."},
  };
  // Counted after the table is built, so descriptors held by its memories are in the baseline and
  // in the later counts alike.
  const int case_fds = OpenFdCount();
  for (const Case& c : cases) {
    HardwareBufferPool pool;
    EXPECT_FALSE(convertPoolToHardwareBuffer(c.memory, &pool)) << c.name;
    // A failed conversion must leave the caller's pool as it was, here empty.
    EXPECT_EQ(pool.buffer, nullptr) << c.name;
    EXPECT_TRUE(Logged(base_testing::TakeAndroidLog(), "TESSAREL_NN_CONVERSION", c.text)) << c.name;
    EXPECT_EQ(OpenFdCount(), case_fds) << c.name;  // the re-shared descriptor was closed
  }
  close(ion_fd);
}


TEST(GetOemModelTest, ReadsTheFirstInputOrAnswersMinusOne) {
  struct Case {
    const char* name;
    void (*mutate)(V1_0::Model&);
    int32_t expected;
  };
  // The model has 12 bytes of values, so offset 9 leaves three bytes, one too few. Offset
  // 0xfffffffe plus four would wrap to 2 in 32 bits and look valid, which the 64-bit comparison
  // prevents. Inputs {2, 1} put a TENSOR_INT32 first, which is not accepted as INT32. Index 9 is
  // past the five operands.
  const std::vector<Case> cases = {
      {"INT32 constant at offset 8", [](V1_0::Model&) {}, 3},
      {"value at the last four bytes", [](V1_0::Model& m) { m.operands[0].location.offset = 8; }, 3},
      {"not an OEM operation", [](V1_0::Model& m) { m.operations[0].type = V1_0::OperationType::ADD; }, -1},
      {"no inputs", [](V1_0::Model& m) { m.operations[0].inputs = hidl_vec<uint32_t>(); }, -1},
      {"UINT32 first input", [](V1_0::Model& m) { m.operands[0].type = OperandType::UINT32; }, -1},
      {"tensor first input", [](V1_0::Model& m) { m.operations[0].inputs = std::vector<uint32_t>{2, 1}; }, -1},
      {"offset past the values", [](V1_0::Model& m) { m.operands[0].location.offset = 9; }, -1},
      {"offset far outside", [](V1_0::Model& m) { m.operands[0].location.offset = 0xfffffffeu; }, -1},
      {"first input past the operands", [](V1_0::Model& m) { m.operations[0].inputs = std::vector<uint32_t>{9}; }, -1},
  };
  for (const Case& c : cases) {
    // A fresh model for each case, because the mutation changes it in place.
    V1_0::Model model = OemModel();
    c.mutate(model);
    EXPECT_EQ(getOemModel(model, model.operations[0]), c.expected) << c.name;
  }
}

TEST(ConvertHidlModelTest, DropsTheModelNumberAndShiftsLifetimes) {
  const V1_0::Model model = OemModel();
  tessarel_nn::Model out;
  convertHidlModel(model, 42, &out);
  ASSERT_EQ(out.operands_size(), 5);
  const tessarel_nn::OperandType types[] = {tessarel_nn::INT32, tessarel_nn::TENSOR_OEM_BYTE, tessarel_nn::TENSOR_INT32,
                                            tessarel_nn::TENSOR_OEM_BYTE, tessarel_nn::UINT32};
  // These are the protocol's names, while the conversion works by number. A missing step of one
  // would show up as the neighbouring lifetime, for example MODEL_INPUT arriving as
  // TEMPORARY_VARIABLE.
  const tessarel_nn::OperandLifeTime lifetimes[] = {tessarel_nn::CONSTANT_COPY, tessarel_nn::MODEL_INPUT,
                                                    tessarel_nn::CONSTANT_REFERENCE, tessarel_nn::MODEL_OUTPUT,
                                                    tessarel_nn::NO_VALUE};
  for (int i = 0; i < 5; ++i) {
    const tessarel_nn::Operand& o = out.operands(i);
    EXPECT_EQ(o.type(), types[i]) << i;
    EXPECT_EQ(o.lifetime(), lifetimes[i]) << i;
    EXPECT_EQ(o.numberofconsumers(), 1u);
    EXPECT_EQ(o.scale(), 0.5f);
    EXPECT_EQ(o.zeropoint(), 7);
    // Compared with the source model instead of fixed numbers, since locations must pass through
    // unchanged.
    EXPECT_EQ(o.location().poolindex(), model.operands[i].location.poolIndex);
    EXPECT_EQ(o.location().offset(), model.operands[i].location.offset);
    EXPECT_EQ(o.location().length(), model.operands[i].location.length);
    EXPECT_EQ(static_cast<size_t>(o.dimensions_size()), model.operands[i].dimensions.size());
  }
  EXPECT_EQ(out.operands(2).dimensions(0), 4u);
  EXPECT_TRUE(out.operands(2).has_location());
  ASSERT_EQ(out.operations_size(), 1);
  // Operand 0, the model number, is gone from the inputs although it is still among the five
  // operands. Indexes 1 and 2 therefore keep their meaning, and the number itself is checked below
  // as oemmodel.
  EXPECT_EQ(std::vector<uint32_t>(out.operations(0).inputs().begin(), out.operations(0).inputs().end()),
            (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(out.operations(0).outputs_size(), 1);
  EXPECT_EQ(out.operations(0).outputs(0), 3u);
  EXPECT_EQ(out.operations(0).oemmodel(), 3);
  EXPECT_EQ(out.inputindexes_size(), 1);
  EXPECT_EQ(out.inputindexes(0), 1u);
  EXPECT_EQ(out.outputindexes(0), 3u);
  // The values are compared as 12 raw bytes with an explicit length, because they may contain
  // zeros that would end a C string early.
  EXPECT_EQ(out.operandvalues(), std::string(reinterpret_cast<const char*>(model.operandValues.data()), 12));
  EXPECT_EQ(std::vector<uint64_t>(out.poolsizes().begin(), out.poolsizes().end()), (std::vector<uint64_t>{64, 128}));
  EXPECT_EQ(out.modelid(), 42);
}

TEST(ConvertHidlModelDeathTest, TypeOrLifetimeOutsideNnapiStopsTheProcess) {
  V1_0::Model model = OemModel();
  // NNAPI 1.0 has types 0 to 5 and then the OEM types from 10000 on, so 6 is the first number in
  // the gap.
  model.operands[1].type = static_cast<OperandType>(6);
  tessarel_nn::Model out;
  // The death test runs the conversion in a child process, so this process goes on and its message
  // stays untouched for the second check.
  EXPECT_DEATH(convertHidlModel(model, 1, &out), "Check failed: false +invalid operand type\\.");
  // The model is built anew because the type is converted before the lifetime; with the bad type
  // still in place, the process would stop with the other message.
  model = OemModel();
  // NO_VALUE is 5, so 6 is the first lifetime out of range.
  model.operands[1].lifetime = static_cast<OperandLifeTime>(6);
  EXPECT_DEATH(convertHidlModel(model, 1, &out), "Check failed: false +invalid operand life time\\.");
}

TEST(ConvertHidlRequestTest, PoolSetsAreOrderedAndDistinct) {
  V1_0::Request request;
  // The inputs name pools 2, 0, 2 and 3, out of order and with a repeat, so the expected 0, 2, 3
  // needs both sorting and merging. Within an argument the location reads pool, offset, length.
  request.inputs = std::vector<V1_0::RequestArgument>{
      {false, {2, 0, 16}, std::vector<uint32_t>{16}},
      {false, {0, 4, 8}, {}},
      {false, {2, 16, 16}, {}},
      {true, {3, 0, 0}, {}},  // no value: its pool still counts
  };
  // Pool 1 is named by the output alone, so it would show up in the wrong list if the two sets
  // were mixed.
  request.outputs = std::vector<V1_0::RequestArgument>{{false, {1, 0, 32}, std::vector<uint32_t>{32}}};
  request.pools = std::vector<hidl_memory>{AshmemMemory(16), AshmemMemory(32), AshmemMemory(48), AshmemMemory(4)};
  tessarel_nn::Request out;
  convertHidlRequest(request, 9, &out);
  ASSERT_EQ(out.inputs_size(), 4);
  EXPECT_FALSE(out.inputs(0).hasnovalue());
  EXPECT_EQ(out.inputs(0).location().poolindex(), 2u);
  EXPECT_EQ(out.inputs(1).location().offset(), 4u);
  EXPECT_EQ(out.inputs(2).location().length(), 16u);
  EXPECT_EQ(out.inputs(0).dimensions_size(), 1);
  EXPECT_TRUE(out.inputs(3).hasnovalue());
  EXPECT_EQ(std::vector<int32_t>(out.inputpools().begin(), out.inputpools().end()), (std::vector<int32_t>{0, 2, 3}));
  EXPECT_EQ(std::vector<int32_t>(out.outputpools().begin(), out.outputpools().end()), (std::vector<int32_t>{1}));
  // Sizes are listed for all four pools in request order, unlike the sorted pool sets, so that a
  // pool index finds its size.
  EXPECT_EQ(std::vector<uint64_t>(out.poolsizes().begin(), out.poolsizes().end()),
            (std::vector<uint64_t>{16, 32, 48, 4}));
  EXPECT_EQ(out.modelid(), 9);
}

TEST(ConvertProtoErrorTest, KnownValuesKeptOthersGeneralFailure) {
  // The values 5 and -1 lie just outside the two ends of the accepted range. Status 2 already
  // means GENERAL_FAILURE, so that case passes with or without the fallback.
  const std::vector<std::pair<int32_t, V1_0::ErrorStatus>> cases = {
      {0, V1_0::ErrorStatus::NONE},
      {1, V1_0::ErrorStatus::DEVICE_UNAVAILABLE},
      {2, V1_0::ErrorStatus::GENERAL_FAILURE},
      {3, V1_0::ErrorStatus::OUTPUT_INSUFFICIENT_SIZE},
      {4, V1_0::ErrorStatus::INVALID_ARGUMENT},
      {5, V1_0::ErrorStatus::GENERAL_FAILURE},
      {7, V1_0::ErrorStatus::GENERAL_FAILURE},
      {-1, V1_0::ErrorStatus::GENERAL_FAILURE},
  };
  for (const auto& [status, expected] : cases) EXPECT_EQ(convertProtoError(status), expected) << status;
}

}  // namespace
}  // namespace tessarel_util
