// Late parameters of jobs and the storage layout of transfer nodes.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/host_api/job.h"
#include "ipu/host_api/job_flags.h"
#include "ipu/host_api/job_test_fixture.h"
#include "ipu/host_api/log_lines_test_util.h"
#include "ipu/host_api/parameter_utils.h"
#include "ipu/profiler/profiler_test_util.h"
#include "ipu/simulator/utils/image_file.h"

namespace {

using common::hardware::STP_SCALAR_CONSTANT_MEMORY;
using common::hardware::STP_SCALAR_DATA_MEMORY;
using common::hardware::STP_VECTOR_MEMORY;
using common::software::DATA_TYPE_INT16;
using common::software::DATA_TYPE_INT8;
using host_api_testing::Fatal;
using host_api_testing::JobTest;
using host_api_testing::kLogError;
using host_api_testing::TakeLogLines;
using ::testing::ElementsAre;
using ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
using ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
using ulx_hal::DMA_CHANNEL_TERMINAL_MIPI;

// The empty braces zero the count and the unused entries, and dimensions++ then acts as both write
// position and final count. Actual({16, 8}) ends with dimensions 2, extents 16 and 8, and 0 in
// dim[2] and dim[3]; a refused RAW10 case further down depends on those missing extents reading 0.
UlxShape Actual(std::initializer_list<uint64_t> extents) {
  UlxShape shape{};
  for (uint64_t e : extents) shape.dim[shape.dimensions++] = {ULX_ACTUAL_SIZE, e, 0};
  return shape;
}

// The leading null is the node member, which late parameters require to be null. The value is held
// by pointer, so the array behind it has to outlive the call that reads it.
UlxParameterSetting Setting(const char* name, UlxShape shape, UlxNumericType type, const void* value) {
  return UlxParameterSetting{nullptr, name, UlxParameterType{shape, type}, value};
}

// The blob's host copy as 16-bit entries.
std::vector<int16_t> Entries(const mapping::DataBlob* blob) {
  // The length follows the current host size, not the blob's declared extents, so a copy that
  // shrinks the host memory shows up as a shorter vector: 8 bytes give 4 entries.
  std::vector<int16_t> entries(static_cast<size_t>(blob->host_size_in_bytes()) / 2);
  // memcpy avoids reading the byte buffer through an int16_t pointer, which would assume alignment
  // and break the aliasing rules.
  std::memcpy(entries.data(), blob->host_address(), entries.size() * 2);
  return entries;
}

// Starts each test from a job that counts its parameters as already on the device, so that an
// applied setting is visible as a flag turning false and a refused one as a flag staying true. The
// blobs differ in element type, rank, memory and processor to reach the separate copy paths.
class LateParametersTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    NewGraph();
    // Two blobs share the name and differ in the processor number given last, so a test can tell a
    // write to one processor from a write to both.
    gain_ = AddBlob("gain", DATA_TYPE_INT16, {1}, STP_SCALAR_CONSTANT_MEMORY, 1);
    gain2_ = AddBlob("gain", DATA_TYPE_INT16, {1}, STP_SCALAR_CONSTANT_MEMORY, 2);
    lut_ = AddBlob("lut", DATA_TYPE_INT16, {6}, STP_SCALAR_DATA_MEMORY);
    narrow_ = AddBlob("narrow", DATA_TYPE_INT8, {5}, STP_VECTOR_MEMORY);
    coeffs_ = AddBlob("coeffs", DATA_TYPE_INT16, {4, 2}, STP_SCALAR_DATA_MEMORY);
    job_ = CreateJob();
    // Both flags are raised by hand. Left false, they could not show whether a setting had
    // invalidated the uploaded values.
    job_->parameters_transferred = true;
    job_->vector_parameters_uploaded = true;
    // Drops what the setup logged, so that a later exact match on the log sees the test's own
    // lines. The whole capture is taken, including entries of other priorities.
    TakeLogLines(kLogError);
  }
  void TearDown() override {
    // The flag is global to the process; left set, it would make the following tests dump into
    // this test's folder.
    FLAGS_dump_path = "";
    JobTest::TearDown();
  }

  mapping::DataBlob* gain_ = nullptr;
  mapping::DataBlob* gain2_ = nullptr;
  mapping::DataBlob* lut_ = nullptr;
  mapping::DataBlob* narrow_ = nullptr;
  mapping::DataBlob* coeffs_ = nullptr;
  UlxJob* job_ = nullptr;
};

TEST_F(LateParametersTest, Int16ScalarsInEveryBlobOrOneProcessor) {
  const int16_t value = -1234;
  // An empty shape has 0 dimensions, which marks the value as a scalar. The name matches gain_ and
  // gain2_, so one setting changes both.
  UlxParameterSetting setting = Setting("gain", UlxShape{}, ULX_INT16, &value);
  ASSERT_EQ(UlxSetLateParameters(job_, &setting, 1), ULX_SUCCESS);
  EXPECT_EQ(gain_->ReadParameter("gain", 0), -1234);
  EXPECT_EQ(gain2_->ReadParameter("gain", 0), -1234);
  EXPECT_FALSE(job_->parameters_transferred);

  // The second argument selects the processor: 2 reaches gain2_ and leaves gain_ at -1234, while
  // -1 below means no restriction. The values -32768 and 32767 are the two ends of int16_t and
  // must still be accepted.
  SetDataBlobParameterInt16(job_, 2, "gain", -32768);
  EXPECT_EQ(gain_->ReadParameter("gain", 0), -1234);
  EXPECT_EQ(gain2_->ReadParameter("gain", 0), -32768);
  SetDataBlobParameterInt16(job_, -1, "gain", 32767);
  EXPECT_EQ(gain_->ReadParameter("gain", 0), 32767);

  // A name no blob holds, or a processor without the parameter: nothing changes.
  const std::vector<int16_t> before = Entries(lut_);
  // This setter has no result to check, so the proof that nothing was written is the comparison
  // with the earlier entries. UlxSetLateParameters differs: there an unknown name gives
  // ULX_NOT_FOUND.
  SetDataBlobParameterInt16(job_, -1, "missing", 5);
  SetDataBlobParameterInt16(job_, 2, "lut", 5);
  EXPECT_EQ(Entries(lut_), before);

  // A count of 0 changes nothing.
  job_->parameters_transferred = true;
  // The flag was raised again just before, because the first call of this test had cleared it.
  // With a count of 0 a null settings pointer is accepted.
  EXPECT_EQ(UlxSetLateParameters(job_, nullptr, 0), ULX_SUCCESS);
  EXPECT_TRUE(job_->parameters_transferred);
}

TEST_F(LateParametersTest, ScalarAndRangeStops) {
  const uint16_t unsigned_value = 3;
  UlxParameterSetting setting = Setting("gain", UlxShape{}, ULX_UINT16, &unsigned_value);
  // EXPECT_DEATH runs the call in a child process, so job_ and setting are unchanged here and can
  // be reused for the next stop. The value 3 would fit an int16_t; the element type alone causes
  // the failure.
  EXPECT_DEATH(UlxSetLateParameters(job_, &setting, 1), Fatal("job", "Check failed: type.element_type == ULX_INT16 "));
  // Corrects the type first, so that the next failure can come only from the node that is set.
  setting.type.element_type = ULX_INT16;
  UlxNode* node = Node(ULX_TRANSFER_DRAM_INPUT);
  setting.node = node;
  EXPECT_DEATH(UlxSetLateParameters(job_, &setting, 1), Fatal("job", "Check failed: !param.node "));
  // 32768 is one above the int16_t maximum and -32769 one below the minimum. Both stop the process
  // instead of wrapping or being clamped.
  EXPECT_DEATH(SetDataBlobParameterInt16(job_, -1, "gain", 32768),
               Fatal("parameter_utils",
                     "Check failed: value <= std::numeric_limits<int16_t>::max() Param: gain, value: 32768"));
  EXPECT_DEATH(SetDataBlobParameterInt16(job_, -1, "gain", -32769),
               Fatal("parameter_utils",
                     "Check failed: value >= std::numeric_limits<int16_t>::min() Param: gain, value: -32769"));
}

TEST_F(LateParametersTest, ArraysBeyondTheDmaLimitsAreRefused) {
  const int16_t values[6] = {1, 2, 3, 4, 5, 6};
  // One more than the device's own limit, read from its description, so the shape stays just out
  // of range whatever device the fixture sets up.
  const uint64_t too_many_planes = static_cast<uint64_t>(device_->ipu_desc().dma_desc.max_planes) + 1;
  const std::vector<int16_t> coeffs_before = Entries(coeffs_);

  // Alone: nothing changed, so the parameters on the device stay valid.
  UlxParameterSetting big = Setting("coeffs", Actual({4, 2, too_many_planes}), ULX_INT16, values);
  // The shape claims far more elements than the 6 in values, so the refusal has to come before any
  // value is read.
  EXPECT_EQ(UlxSetLateParameters(job_, &big, 1), ULX_NOT_SUPPORTED);
  EXPECT_THAT(TakeLogLines(kLogError, "job.cc"),
              ElementsAre("Ulx Parameter Setting: coeffs does not satisfy dma hardware restrictions."));
  EXPECT_TRUE(job_->parameters_transferred);
  EXPECT_EQ(Entries(coeffs_), coeffs_before);

  // After a setting that was applied: that one stays, and must be uploaded again.
  UlxParameterSetting settings[] = {Setting("lut", Actual({6}), ULX_INT16, values), big};
  // Settings are applied in order and the call stops at the first refusal, without undoing earlier
  // ones. Here lut has new values on the host, so the false flag is what gets them uploaded even
  // though the call reports an error.
  EXPECT_EQ(UlxSetLateParameters(job_, settings, 2), ULX_NOT_SUPPORTED);
  EXPECT_THAT(Entries(lut_), ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_EQ(Entries(coeffs_), coeffs_before);
  EXPECT_FALSE(job_->parameters_transferred);
}

TEST_F(LateParametersTest, OneDimensionalCopiesClipToTheShorterSide) {
  const int16_t first[6] = {10, 11, 12, 13, 14, 15};
  // A one-dimensional parameter may differ in length from its blob; the copy takes the smaller of
  // the two counts. Parameters of higher rank get no such tolerance, as the two-dimensional test
  // shows.
  UlxParameterSetting setting = Setting("lut", Actual({6}), ULX_INT16, first);
  ASSERT_EQ(UlxSetLateParameters(job_, &setting, 1), ULX_SUCCESS);
  EXPECT_THAT(Entries(lut_), ElementsAre(10, 11, 12, 13, 14, 15));

  // Fewer elements: the blob holds the parameter's own, and its host size is theirs, so that no
  // entry of the earlier value is uploaded again.
  const int16_t shorter[4] = {-1, -2, -3, -4};
  setting = Setting("lut", Actual({4}), ULX_INT16, shorter);
  ASSERT_EQ(UlxSetLateParameters(job_, &setting, 1), ULX_SUCCESS);
  EXPECT_THAT(Entries(lut_), ElementsAre(-1, -2, -3, -4));
  // 4 elements of 2 bytes each. With the old 12 bytes, the entries 14 and 15 would still follow
  // the new values.
  EXPECT_EQ(lut_->host_size_in_bytes(), 8);

  // More elements: only the blob's.
  const int16_t longer[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  setting = Setting("lut", Actual({9}), ULX_INT16, longer);
  ASSERT_EQ(UlxSetLateParameters(job_, &setting, 1), ULX_SUCCESS);
  // min(9, 6) = 6 elements are copied, so 7, 8 and 9 are dropped. The limit is the blob's declared
  // extent and not the 8 bytes left by the shorter value, so the host copy grows back to 12 bytes.
  EXPECT_THAT(Entries(lut_), ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_TRUE(job_->vector_parameters_uploaded);  // not a vector memory blob
}

TEST_F(LateParametersTest, NarrowValuesWidenIntoSixteenBitMemories) {
  const int8_t values[5] = {-3, 5, 127, -128, 0};
  UlxParameterSetting setting = Setting("narrow", Actual({5}), ULX_INT8, values);
  ASSERT_EQ(UlxSetLateParameters(job_, &setting, 1), ULX_SUCCESS);
  // 5 one-byte values take 5 entries of 2 bytes, so the host size is twice the parameter's own
  // size.
  ASSERT_EQ(narrow_->host_size_in_bytes(), 10);
  // The bytes are compared one by one because Entries would hide the rule behind odd numbers: -3
  // is stored as fd 00, which reads as 253 in 16 bits, whereas sign extension would have given fd
  // ff.
  const auto* bytes = narrow_->host_address();
  // Each value's 8 bits in the low byte of its own 16-bit entry: copied, neither extended nor scaled.
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 10),
            (std::vector<uint8_t>{0xfd, 0, 5, 0, 127, 0, 0x80, 0, 0, 0}));
  EXPECT_FALSE(job_->vector_parameters_uploaded);  // a vector memory blob changed
  EXPECT_FALSE(job_->parameters_transferred);
}

TEST_F(LateParametersTest, TwoDimensionalParametersFillWholeBlobs) {
  const int16_t values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  UlxParameterSetting setting = Setting("coeffs", Actual({4, 2}), ULX_INT16, values);
  ASSERT_EQ(UlxSetLateParameters(job_, &setting, 1), ULX_SUCCESS);
  // The values land in the order given, with dimension 0 running fastest, and the two extents
  // match the blob's 4 and 2 exactly.
  EXPECT_THAT(Entries(coeffs_), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
  // One dimension fewer than the blob when the blob's last extent is 1.
  mapping::DataBlob* column = AddBlob("column", DATA_TYPE_INT16, {3, 1}, STP_SCALAR_DATA_MEMORY);
  // Rank 1 against rank 2 passes because 1 == 2 - 1 and the blob's last extent is 1, so no element
  // is left without a value.
  setting = Setting("column", Actual({3}), ULX_INT16, values);
  ASSERT_EQ(SetLateBoundParameter(job_, setting), ULX_SUCCESS);
  EXPECT_THAT(Entries(column), ElementsAre(1, 2, 3));

  // 2 x 4 has the same 8 elements as the blob's 4 x 2, but extents are compared dimension by
  // dimension, and i=0 already fails with 2 against 4.
  setting = Setting("coeffs", Actual({2, 4}), ULX_INT16, values);
  EXPECT_DEATH(SetLateBoundParameter(job_, setting),
               Fatal("parameter_utils",
                     "Check failed: static_cast<int>(type.shape.dim[i].extent) == data_blob->extent(i) i=0, for coeffs"));
  // Also 8 elements and one dimension fewer, yet refused: the blob's last extent is 2, and leaving
  // a dimension out is allowed only when that extent is 1.
  setting = Setting("coeffs", Actual({8}), ULX_INT16, values);
  EXPECT_DEATH(SetLateBoundParameter(job_, setting),
               Fatal("parameter_utils",
                     "Check failed: (parameter_dimensions == blob_dimensions) || ((parameter_dimensions >= 1) && "
                     "(parameter_dimensions == blob_dimensions - 1) && (data_blob->extent(blob_dimensions - 1) == 1))"
                     "  for coeffs"));
}

TEST_F(LateParametersTest, ANameNoBlobHoldsIsRefused) {
  // The settings before it stay applied and must reach the device; the application is unchanged.
  const int16_t values[2] = {7, 8};
  UlxParameterSetting settings[2] = {Setting("lut", Actual({2}), ULX_INT16, values),
                                     Setting("absent", Actual({2}), ULX_INT16, values)};
  TakeLogLines(kLogError);
  // lut comes first and is written before the lookup of absent fails, which is why the checks
  // below expect both an error and changed entries.
  EXPECT_EQ(UlxSetLateParameters(job_, settings, 2), ULX_NOT_FOUND);
  EXPECT_THAT(TakeLogLines(kLogError, "parameter_utils.cc"),
              ElementsAre("Parameter not found in application blobs: absent"));
  EXPECT_THAT(Entries(lut_), ElementsAre(7, 8));
  EXPECT_FALSE(job_->parameters_transferred);
  // Called directly, the helper returns the same code, so UlxSetLateParameters passes the result
  // on rather than making it up.
  EXPECT_EQ(SetLateBoundParameter(job_, settings[1]), ULX_NOT_FOUND);
}

TEST_F(LateParametersTest, TypeMismatchChangesNoBlob) {
  // "mixed" lives in an int16 blob first and an int8 blob second.
  mapping::DataBlob* first = AddBlob("mixed", DATA_TYPE_INT16, {2}, STP_SCALAR_DATA_MEMORY);
  // The order matters: the int16 blob matches the setting and is met first, so a loop that checked
  // and wrote blob by blob would already have changed it on reaching the int8 one.
  mapping::DataBlob* second = AddBlob("mixed", DATA_TYPE_INT8, {2}, STP_VECTOR_MEMORY);
  // The addresses are kept as well as the contents, to notice host memory that was replaced by a
  // new block even if its values looked the same.
  const uint8_t* first_memory = first->host_address();
  const uint8_t* second_memory = second->host_address();
  const int16_t values[2] = {7, 8};
  UlxParameterSetting setting = Setting("mixed", Actual({2}), ULX_INT16, values);
  EXPECT_EQ(UlxSetLateParameters(job_, &setting, 1), ULX_NOT_SUPPORTED);
  EXPECT_THAT(TakeLogLines(kLogError, "parameter_utils.cc"),
              ElementsAre("Late bound parameter type doesn't match program type: mixed, program type int8, "
                          "parameter type int16"));
  EXPECT_EQ(first->host_address(), first_memory);
  EXPECT_THAT(Entries(first), ElementsAre(0, 0));
  EXPECT_EQ(second->host_address(), second_memory);
  // No blob was written, so what the device holds is still valid and neither flag may be cleared.
  EXPECT_TRUE(job_->parameters_transferred);
  EXPECT_TRUE(job_->vector_parameters_uploaded);

  // An int8 value into an int16 blob.
  const int8_t narrow[6] = {1, 2, 3, 4, 5, 6};
  // The int8 setting that narrow_ accepts is refused here. Widening fits an int8 blob into a
  // 16-bit memory; it does not convert between a parameter's type and a different program type.
  setting = Setting("lut", Actual({6}), ULX_INT8, narrow);
  EXPECT_EQ(SetLateBoundParameter(job_, setting), ULX_NOT_SUPPORTED);
  EXPECT_THAT(TakeLogLines(kLogError),
              ElementsAre("Late bound parameter type doesn't match program type: lut, program type int16, "
                          "parameter type int8"));
}

TEST_F(LateParametersTest, ValuesDumpedUnderTheDumpPath) {
  profiler_test::TempDir dir;
  FLAGS_dump_path = dir.Path("dumps");
  const int16_t values[8] = {1, -2, 3, -4, 5, -6, 7, -8};
  UlxParameterSetting setting = Setting("coeffs", Actual({4, 2}), ULX_INT16, values);
  ASSERT_EQ(UlxSetLateParameters(job_, &setting, 1), ULX_SUCCESS);
  BufferDescription read;
  // The dump goes to the dump path, then a folder named after the graph, then the parameter's name
  // with .tmp. Neither folder is created by the test.
  ASSERT_TRUE(LoadTmpImage(dir.Path("dumps/graph/coeffs.tmp"), &read));
  EXPECT_EQ(read.width_, 4);
  EXPECT_EQ(read.height_, 2);
  std::vector<int64_t> samples;
  for (int64_t y = 0; y < 2; ++y) {
    // The cast reads the low 16 bits as signed again, so a component returned as 65534 compares as
    // -2. Looping over x inside y restores the order of the values array.
    for (int64_t x = 0; x < 4; ++x) samples.push_back(static_cast<int16_t>(read.ReadComponent(x, y, 0)));
  }
  // The samples have been copied out by now; reading a component after this call would touch
  // released memory.
  read.FreeHostMemory();
  EXPECT_THAT(samples, ElementsAre(1, -2, 3, -4, 5, -6, 7, -8));

  // Names that would leave the dump folder are not used as paths; the value is still set.
  AddBlob("../escape", DATA_TYPE_INT16, {2}, STP_SCALAR_DATA_MEMORY);
  setting = Setting("../escape", Actual({2}), ULX_INT16, values);
  TakeLogLines(kLogError);
  ASSERT_EQ(UlxSetLateParameters(job_, &setting, 1), ULX_SUCCESS);
  EXPECT_THAT(TakeLogLines(kLogError, "job.cc"),
              ElementsAre("Ulx Parameter Setting: ../escape of graph graph is not a plain file name; not dumped."));
  // From the folder dumps/graph, the name ../escape would end up at exactly this path.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("dumps/escape.tmp")));
  // Now the parameter name is plain and the graph name holds the slash, so the check has to cover
  // both parts of the path. The value is set all the same, as the entries of lut_ show.
  graph_->name = "sub/graph";
  setting = Setting("lut", Actual({2}), ULX_INT16, values);
  ASSERT_EQ(UlxSetLateParameters(job_, &setting, 1), ULX_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("dumps/sub")));
  EXPECT_THAT(Entries(lut_), ElementsAre(1, -2));
}

// PatchImageDataStorage on payloads bound to one 4 KiB buffer.
class PatchImageDataStorageTest : public JobTest {
 protected:
  // The address is kept as an integer so that the tests can compare plain byte offsets instead of
  // a mapping address that changes from run to run.
  void SetUp() override {
    JobTest::SetUp();
    buffer_ = Buffer(4096);
    void* address = nullptr;
    ASSERT_EQ(buffer_->Mmap(&address), 0);
    base_ = reinterpret_cast<int64_t>(address);
  }
  // Describes an input, from DRAM to LBP. The four strides start at 0, which leaves a stride to be
  // computed from shape and element type; a test overwrites just the ones it is about. The payload
  // refers to buffer_ without owning it.
  JobPayload Payload(UlxNumericType storage, UlxNumericType kernel, int32_t layout, int32_t conversion,
                     UlxShape shape) const {
    JobPayload payload;
    payload.name = "node";
    payload.dma.source_terminal = DMA_CHANNEL_TERMINAL_DRAM;
    payload.dma.destination_terminal = DMA_CHANNEL_TERMINAL_LBP;
    payload.dma.buffer_config = {ULX_DEVICE_BUFFER, buffer_, 0, {0, 0, 0, 0}};
    payload.shape = shape;
    payload.storage_element_type = storage;
    payload.kernel_element_type = kernel;
    payload.layout = layout;
    payload.conversion = conversion;
    return payload;
  }
  UlxDeviceBufferHandle buffer_ = nullptr;
  int64_t base_ = 0;
};

TEST_F(PatchImageDataStorageTest, ConversionsLayoutsAndStrides) {
  // The cases below are filled in by position, so the order of these fields is part of the table.
  struct Case {
    const char* name;
    UlxNumericType storage, kernel;
    int32_t layout, conversion;
    UlxShape shape;
    int64_t offset;
    // In bytes, by dimension: pixel group, row, plane, component. A shorter list leaves the rest
    // at 0, so {0, 40, 512} sets the row and plane strides only.
    std::vector<int64_t> strides;
    // Expected: bits, layout, encoding, pixel-group stride (bits), row and plane strides, and the byte
    // at which the second pixel group of row 1 of plane 1 (plane 0 for single planes) starts.
    int64_t bits;
    BufferLayout buffer_layout;
    BufferEncoding encoding;
    int64_t group_stride, row_stride, plane_stride, byte;
  };
  // Linear: 16 pixels of 2 bytes make a row of 32, 8 rows make 256, and row 1 plus one pixel is
  // 34. RAW10: 4 pixels share 40 bits or 5 bytes, so a row is 4 x 5 = 20 and the group starts at
  // 20 + 5 = 25. Tiled: 8 rows take two strides of 160, so one stride spans four rows, and the
  // byte is 8 for four pixels plus 2.
  const Case cases[] = {
      {"linear", ULX_UINT16, ULX_UINT16, ULX_LAYOUT_LINEAR, ULX_CONVERT_NONE, Actual({16, 8}), 0, {},
       16, BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_FLAT, 16, 32, 256, 34},
      {"offset", ULX_UINT16, ULX_UINT16, ULX_LAYOUT_PLANAR, ULX_CONVERT_NONE, Actual({16, 8}), 64, {},
       16, BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_FLAT, 16, 32, 256, 98},
      {"row stride", ULX_INT8, ULX_INT8, ULX_LAYOUT_LINEAR, ULX_CONVERT_NONE, Actual({16, 8}), 0, {1, 48},
       8, BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_FLAT, 8, 48, 384, 49},
      {"plane stride", ULX_UINT16, ULX_UINT16, ULX_LAYOUT_LINEAR, ULX_CONVERT_NONE, Actual({16, 8, 3}), 0,
       {0, 40, 512}, 16, BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_FLAT, 16, 40, 512, 512 + 42},
      {"component stride", ULX_UINT16, ULX_UINT16, ULX_LAYOUT_LINEAR_PLANAR, ULX_CONVERT_NONE,
       Actual({16, 8, 1, 1}), 0, {0, 0, 0, 2}, 16, BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_FLAT, 16, 32, 256, 34},
      {"low bits", ULX_UINT8, ULX_UINT16, ULX_LAYOUT_LINEAR, ULX_CONVERT_LOWBITS, Actual({16, 8}), 0, {},
       8, BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_FLAT, 8, 16, 128, 17},
      {"raw10", ULX_UINT10, ULX_UINT16, ULX_LAYOUT_RAW10, ULX_CONVERT_LOWBITS, Actual({16, 8}), 0, {},
       10, BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_RAW10, 40, 20, 160, 25},
      {"tiled", ULX_UINT16, ULX_UINT16, ULX_LAYOUT_TILED, ULX_CONVERT_NONE, Actual({16, 8}), 0, {0, 160},
       16, BUFFER_LAYOUT_TILED, BUFFER_ENCODING_FLAT, 16, 160, 320, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobPayload payload = Payload(c.storage, c.kernel, c.layout, c.conversion, c.shape);
    payload.dma.buffer_config.offset = c.offset;
    for (size_t i = 0; i < c.strides.size(); ++i) payload.dma.buffer_config.strides[i] = c.strides[i];
    const BufferDescription desc = PatchImageDataStorage(payload, false);
    EXPECT_EQ(desc.bits_per_component_, c.bits);
    EXPECT_EQ(desc.layout_, c.buffer_layout);
    EXPECT_EQ(desc.encoding_, c.encoding);
    EXPECT_EQ(desc.is_raw_packing_, c.encoding == BUFFER_ENCODING_RAW10);
    EXPECT_EQ(desc.pixelgroup_stride_in_bits_, c.group_stride);
    EXPECT_EQ(desc.row_stride_in_bytes_, c.row_stride);
    EXPECT_EQ(desc.plane_stride_in_bytes_, c.plane_stride);
    EXPECT_EQ(desc.memory_space_, BUFFER_MEMORY_SPACE_HOST);
    // The buffer offset goes into the base address and not into the strides, so the offset case
    // keeps the strides of the linear one and its byte moves from 34 to 98.
    EXPECT_EQ(desc.base_address_, base_ + c.offset);
    // A single plane has no plane 1 to ask for; with several planes, using plane 1 brings the
    // plane stride into the computed byte.
    const int64_t plane = desc.planes_ > 1 ? 1 : 0;
    EXPECT_EQ(desc.ComputeAddress(desc.pixelgroup_size_in_pixels_, 1, plane) - base_, c.byte);
  }
}

TEST_F(PatchImageDataStorageTest, MipiHasNoMemoryAndGatherTakesItsStrides) {
  JobPayload payload = Payload(ULX_UINT16, ULX_UINT16, ULX_LAYOUT_LINEAR, ULX_CONVERT_NONE, Actual({16, 8}));
  // A MIPI source has no address to resolve: the buffer handle is null, and the result must be a
  // description without a memory space rather than a failure.
  payload.dma.source_terminal = DMA_CHANNEL_TERMINAL_MIPI;
  payload.dma.buffer_config = {ULX_MIPI_BUFFER, nullptr, 0, {0, 0, 0, 0}};
  EXPECT_EQ(PatchImageDataStorage(payload, false).memory_space_, BUFFER_MEMORY_SPACE_NONE);

  payload = Payload(ULX_UINT16, ULX_UINT16, ULX_LAYOUT_LINEAR, ULX_CONVERT_NONE, Actual({16, 8}));
  payload.dma.gather_mode = true;
  // A reference into the payload, so the edits below change what PatchImageDataStorage reads.
  BufferDescription& gather = payload.dma.gather_channel_info.buffer_descriptions[0];
  gather = DmaBufferLayout::Create(64, 2, 1, 16);
  // Four 16-bit pixels form one group of 64 bits. These values differ from the 1 pixel and 16 bits
  // that the payload's shape alone would give, so the checks can tell which source was used.
  gather.pixelgroup_size_in_pixels_ = 4;
  gather.pixelgroup_stride_in_bits_ = 64;
  gather.plane_stride_in_bytes_ = 1000;
  payload.dma.buffer_config.strides[1] = 200;  // the row stride; the plane stride stays the gather's
  BufferDescription desc = PatchImageDataStorage(payload, false);
  EXPECT_TRUE(desc.manually_configured);
  EXPECT_EQ(desc.pixelgroup_size_in_pixels_, 4);
  EXPECT_EQ(desc.pixelgroup_stride_in_bits_, 64);
  EXPECT_EQ(desc.row_stride_in_bytes_, 200);
  EXPECT_EQ(desc.plane_stride_in_bytes_, 1000);

  // Ignored for pipeline-IR graphs, and for outputs.
  desc = PatchImageDataStorage(payload, true);
  EXPECT_FALSE(desc.manually_configured);
  EXPECT_EQ(desc.row_stride_in_bytes_, 200);
  // Computed from the payload again: 8 rows of the 200-byte stride. The gather's 1000 no longer
  // counts, while the explicit row stride still does.
  EXPECT_EQ(desc.plane_stride_in_bytes_, 1600);
  // Swapping the terminals turns the same payload into an output, with gather_mode still set, so
  // the direction alone switches the gather description off.
  payload.dma.source_terminal = DMA_CHANNEL_TERMINAL_LBP;
  payload.dma.destination_terminal = DMA_CHANNEL_TERMINAL_DRAM;
  desc = PatchImageDataStorage(payload, false);
  EXPECT_FALSE(desc.manually_configured);
  EXPECT_EQ(desc.pixelgroup_stride_in_bits_, 16);
}

TEST_F(PatchImageDataStorageTest, RefusedNodes) {
  struct Case {
    UlxNumericType storage, kernel;
    int32_t layout, conversion;
    UlxShape shape;
    std::vector<int64_t> strides;
    const char* text;
  };
  // Each entry breaks one rule and names the check that must catch it. Stride 4 means 32 bits
  // where a uint16 pixel has 16; component stride 1 means 8 bits against 16. RAW10 needs groups of
  // 4, and 6 leaves 2 over. With no components dimension the printed product would be 6 x 0 = 0
  // and pass, so that case proves the width is tested by itself.
  const Case cases[] = {
      {ULX_UINT10, ULX_UINT10, ULX_LAYOUT_LINEAR, ULX_CONVERT_NONE, Actual({16, 8}), {},
       "Check failed: (node.kernel_element_type == ULX_INT8) || (node.kernel_element_type == ULX_UINT8) || "
       "(node.kernel_element_type == ULX_INT16) || (node.kernel_element_type == ULX_UINT16) || "
       "(node.kernel_element_type == ULX_INT32) || (node.kernel_element_type == ULX_UINT32) || "
       "(node.kernel_element_type == ULX_FLOAT32) || (node.kernel_element_type == ULX_FLOAT16) "},
      {ULX_UINT16, ULX_UINT16, ULX_LAYOUT_LINEAR, ULX_CONVERT_LOWBITS, Actual({16, 8}), {},
       "Check failed: node.storage_element_type != node.kernel_element_type "},
      {ULX_UINT10, ULX_UINT8, ULX_LAYOUT_RAW10, ULX_CONVERT_LOWBITS, Actual({16, 8}), {},
       "Check failed: ULX_UINT16 == node.kernel_element_type "},
      {ULX_UINT8, ULX_UINT16, ULX_LAYOUT_TILED, ULX_CONVERT_LOWBITS, Actual({16, 8}), {},
       "Check failed: (node.layout == ULX_LAYOUT_LINEAR) || (node.layout == ULX_LAYOUT_PLANAR) || "
       "(node.layout == ULX_LAYOUT_LINEAR_PLANAR) "},
      {ULX_UINT8, ULX_UINT16, ULX_LAYOUT_LINEAR, ULX_CONVERT_NONE, Actual({16, 8}), {},
       "Check failed: node.storage_element_type == node.kernel_element_type "},
      {ULX_UINT16, ULX_UINT16, ULX_LAYOUT_LINEAR, 2, Actual({16, 8}), {},
       "Check failed: ULX_CONVERT_NONE == node.conversion "},
      {ULX_INT32, ULX_INT16, ULX_LAYOUT_LINEAR, ULX_CONVERT_LOWBITS, Actual({16, 8}), {},
       "Check failed: node.conversion == ULX_CONVERT_NONE "},
      {ULX_UINT10, ULX_UINT16, ULX_LAYOUT_RAW10, ULX_CONVERT_LOWBITS, Actual({6, 8, 1, 1}), {},
       "Check failed: 0 == (node.shape.dim[0].extent * node.shape.dim[3].extent) % 4  node.shape.dim[0].extent: 6 "
       "node.shape.dim[1].extent: 8 node.shape.dim[2].extent: 1 node.shape.dim[3].extent: 1"},
      // Without a components dimension the width alone must fill whole groups.
      {ULX_UINT10, ULX_UINT16, ULX_LAYOUT_RAW10, ULX_CONVERT_LOWBITS, Actual({6, 8}), {},
       "Check failed: 0 == (node.shape.dim[0].extent * node.shape.dim[3].extent) % 4  node.shape.dim[0].extent: 6 "
       "node.shape.dim[1].extent: 8 node.shape.dim[2].extent: 0 node.shape.dim[3].extent: 0"},
      {ULX_UINT16, ULX_UINT16, ULX_LAYOUT_UNSUPPORTED, ULX_CONVERT_NONE, Actual({16, 8}), {},
       "Unimplemented code "},
      {ULX_UINT16, ULX_UINT16, ULX_LAYOUT_LINEAR, ULX_CONVERT_NONE, Actual({16, 8}), {4},
       "Check failed: buffer_desc.pixelgroup_stride_in_bits_ == 8 * stride "},
      {ULX_UINT16, ULX_UINT16, ULX_LAYOUT_LINEAR, ULX_CONVERT_NONE, Actual({16, 8}), {0, 0, 0, 1},
       "Check failed: stride * 8 == buffer_desc.bits_per_component_ buffer_desc:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JobPayload payload = Payload(c.storage, c.kernel, c.layout, c.conversion, c.shape);
    for (size_t i = 0; i < c.strides.size(); ++i) payload.dma.buffer_config.strides[i] = c.strides[i];
    // The expected text is full of parentheses and other regex operators, hence ExactRegex.
    // Cutting the first and last character of its pattern lets the file and line stand before the
    // text and a dumped buffer description after it.
    EXPECT_DEATH(PatchImageDataStorage(payload, false),
                 "native : parameter_utils\\.cc:[0-9]+ " +
                     base_testing::ExactRegex(c.text).substr(1, base_testing::ExactRegex(c.text).size() - 2));
  }
  // A plane stride below the planes' own size.
  JobPayload payload = Payload(ULX_UINT16, ULX_UINT16, ULX_LAYOUT_LINEAR, ULX_CONVERT_NONE, Actual({16, 8, 2}));
  // The planes need 32 x 8 = 256 bytes each, so a stride of 100 would make plane 1 overlap plane
  // 0.
  payload.dma.buffer_config.strides[2] = 100;
  EXPECT_DEATH(PatchImageDataStorage(payload, false),
               "native : parameter_utils\\.cc:[0-9]+ Check failed: stride >= buffer_desc.plane_stride_in_bytes_ "
               "stride: 100 buffer_desc: ");
}

}  // namespace
