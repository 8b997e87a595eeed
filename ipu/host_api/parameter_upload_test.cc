// Upload of data blobs and STP programs on the simulated IPU: both roads against one expectation of
// the STP memories, the vector memory image packing, scalar run coalescing, the bounds of every
// write and the wait for the upload's completion.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/host_api/job_test_fixture.h"
#include "ipu/host_api/parameter_utils.h"
#include "platform/ipu/ipu_driver_interface.h"

namespace {

namespace ipu_driver = platform::ipu_driver;

using common::hardware::MemoryIdentifier;
using common::hardware::MemoryType;
using common::hardware::STP_NODE;
using common::software::DataType;
using host_api_testing::JobTest;
using host_api_testing::Logged;
using platform::StpMemoryKind;

// Entry i of a blob's host data holds `seed` + i (16-bit entries; wider entries hold it in their
// low half).
void FillBlob(mapping::DataBlob* blob, int seed) {
  const int32_t entries = blob->host_size_in_bytes() / 2;
  auto* data = reinterpret_cast<uint16_t*>(blob->host_address());
  for (int32_t i = 0; i < entries; ++i) data[i] = static_cast<uint16_t>(seed + i);
}

class UploadTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    const StencilProcessorDescription& stp = device_->ipu_desc().stp_desc;
    ASSERT_EQ(stp.simd_width_, 16);
    ASSERT_EQ(stp.simd_height_, 16);
    ASSERT_EQ(stp.lane_group_width_, 4);
    ASSERT_EQ(stp.lane_group_height_, 2);
    NewGraph();
  }

  // Re-acquires the device with the upload road that TESSAREL_USE_CSR_FOR_UPLOAD selects.
  void SelectRoad(bool csr) {
    if (csr) {
      setenv("TESSAREL_USE_CSR_FOR_UPLOAD", "1", 1);
    } else {
      unsetenv("TESSAREL_USE_CSR_FOR_UPLOAD");
    }
    ResetUseDmaForUploadForTesting();
    InitializeDevice(2, 2, 4);
  }

  mapping::DataBlob* Blob(const std::string& name, DataType type, std::vector<int32_t> extents, MemoryType memory,
                          int32_t stp, int32_t offset, int seed) {
    if (graph_->application == nullptr) graph_->application = std::make_unique<mapping::CompiledApplication>(1);
    auto* blob = new mapping::DataBlob(name + "_blob", name + "_buffer");
    blob->set_data_type(type);
    blob->SetDimensions(static_cast<int32_t>(extents.size()));
    for (size_t i = 0; i < extents.size(); ++i) blob->SetExtent(static_cast<int32_t>(i), extents[i]);
    blob->AddLocation({MemoryIdentifier(STP_NODE, stp, memory, 0), offset});
    blob->AddParameter(name, 0);
    graph_->application->AddDataBlob(blob);
    AllocateDataBlobHostMemory(graph_->application.get());
    FillBlob(blob, seed);
    return blob;
  }

  static std::vector<uint8_t> Program(uint8_t seed) {
    std::vector<uint8_t> bytes(64);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
  }

  // The upload of the job's programs and parameters by the road UseDmaForUpload chooses.
  int Upload(UlxJob* job) {
    DeviceConfigurationTimers timers;
    if (UseDmaForUpload()) {
      if (int status = ConfigureStpProgramsViaDma(device_.get(), device_->hal(), job->stp_programs_for_dma_upload(),
                                                  &timers)) {
        return status;
      }
      return TransferDataBlobsViaDma(job, device_.get(), device_->hal(), graph_->application.get(), &timers);
    }
    if (int status = ConfigureStpProgramsViaCsr(device_->hal(), job->stp_programs_for_register_upload(), &timers)) {
      return status;
    }
    return TransferDataBlobs(device_->hal(), graph_->application.get());
  }

  std::vector<uint8_t> Memory(uint32_t stp, StpMemoryKind kind, uint32_t offset, size_t size) {
    std::vector<uint8_t> bytes(size);
    EXPECT_TRUE(ipu_->ReadStpMemory(stp, kind, 0, offset, bytes.data(), size));
    return bytes;
  }
  uint16_t Lane(uint32_t stp, uint32_t plane, uint32_t x, uint32_t y) {
    uint16_t value = 0;
    EXPECT_TRUE(ipu_->ReadStpLane(stp, 0, plane, x, y, &value));
    return value;
  }
  static size_t Count(const std::vector<platform::SimulatedIpu::Request>& requests, unsigned long request) {
    size_t n = 0;
    for (const auto& r : requests) n += r.request == request ? 1 : 0;
    return n;
  }

  // A locked image of the device's pool, zeroed.
  VectorRamImage* Image() {
    VectorRamImage* image = device_->AcquireVramImage(absl::Seconds(1));
    EXPECT_NE(image, nullptr);
    image->Lock();
    memset(image->ImageDescriptionForHost().GetBaseAddressAsPointer(), 0,
           static_cast<size_t>(image->ImageDescriptionForHost().ComputeSize()));
    images_.push_back(image);
    return image;
  }
  uint16_t ImageEntry(VectorRamImage* image, int64_t byte) {
    uint16_t value = 0;
    memcpy(&value, image->ImageDescriptionForHost().GetBaseAddressAsPointer() + byte, 2);
    return value;
  }
  void TearDown() override {
    for (VectorRamImage* image : images_) {
      image->Unlock();
      device_->ReleaseVramImage(image);
    }
    JobTest::TearDown();
  }

  std::vector<VectorRamImage*> images_;
};

// One compiled application, uploaded by either road, leaves the same bytes in every STP memory.
class UploadRoadTest : public UploadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UploadRoadTest, EveryStpMemoryHoldsTheApplication) {
  SelectRoad(GetParam());
  graph_->AddProgramBinary(1, {"kernel_a", 0, Program(3)});
  graph_->AddProgramBinary(2, {"kernel_b", 0, Program(90)});
  Blob("weights", common::software::DATA_TYPE_INT16, {16, 16, 2}, common::hardware::STP_VECTOR_MEMORY, 1, 3 * 512,
       100);
  Blob("bias", common::software::DATA_TYPE_INT16, {16, 16, 1}, common::hardware::STP_VECTOR_MEMORY, 2, 0, 7000);
  Blob("gain", common::software::DATA_TYPE_INT16, {3}, common::hardware::STP_SCALAR_CONSTANT_MEMORY, 1, 8, 40);
  Blob("shift", common::software::DATA_TYPE_UINT16, {2}, common::hardware::STP_SCALAR_CONSTANT_MEMORY, 1, 14, 50);
  Blob("mode", common::software::DATA_TYPE_UINT8, {1}, common::hardware::STP_SCALAR_CONSTANT_MEMORY, 1, 30, 9);
  Blob("state", common::software::DATA_TYPE_INT16, {4}, common::hardware::STP_SCALAR_DATA_MEMORY, 2, 16, 60);
  // Lookup tables: 16 entries fill two planes of 8-lane groups, 11 entries a plane and three lanes.
  Blob("curve", common::software::DATA_TYPE_INT16, {16}, common::hardware::STP_VECTOR_BROADCAST_MEMORY, 1, 6 * 512,
       300);
  Blob("gamma", common::software::DATA_TYPE_UINT16, {11}, common::hardware::STP_VECTOR_BROADCAST_MEMORY, 2, 512, 900);
  UlxJob* job = CreateJob();
  ASSERT_EQ(Upload(job), 0);

  EXPECT_EQ(Memory(1, StpMemoryKind::kInstruction, 0, 64), Program(3));
  EXPECT_EQ(Memory(2, StpMemoryKind::kInstruction, 0, 64), Program(90));
  // Every lane of the array in every vector memory plane: a vector blob holds entry (x, y) of its
  // plane in lane (x, y); a table holds its entries k to k + 7 of plane k / 8 in the eight lanes of
  // every lane group (lane (x mod 4) + 4 (y mod 2)); nothing else is written.
  auto expected = [](uint32_t stp, uint32_t plane, uint32_t x, uint32_t y) -> int {
    const uint32_t lane = (y % 2) * 4 + x % 4;
    if (stp == 1 && (plane == 3 || plane == 4)) return 100 + (plane - 3) * 256 + y * 16 + x;
    if (stp == 1 && (plane == 6 || plane == 7)) return 300 + (plane - 6) * 8 + lane;
    if (stp == 2 && plane == 0) return 7000 + y * 16 + x;
    if (stp == 2 && plane == 1) return 900 + lane;
    if (stp == 2 && plane == 2) return lane < 3 ? 908 + lane : 0;
    return 0;
  };
  for (uint32_t stp : {1u, 2u}) {
    for (uint32_t plane = 0; plane < 128; ++plane) {
      for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
          ASSERT_EQ(Lane(stp, plane, x, y), expected(stp, plane, x, y)) << stp << " " << plane << " " << x << " " << y;
        }
      }
    }
  }
  const std::vector<uint8_t> constants = Memory(1, StpMemoryKind::kConstant, 8, 24);
  const std::vector<uint8_t> expected_constants = {40, 0, 41, 0, 42, 0, 50, 0, 51, 0, 0, 0,
                                                   0,  0, 0,  0, 0,  0, 0,  0, 0,  0, 9, 0};
  EXPECT_EQ(constants, expected_constants);
  EXPECT_EQ(Memory(2, StpMemoryKind::kScalar, 16, 8), (std::vector<uint8_t>{60, 0, 61, 0, 62, 0, 63, 0}));
  EXPECT_TRUE(job->vector_parameters_uploaded || !UseDmaForUpload());
  EXPECT_EQ(device_->NumVramImages(), UseDmaForUpload() ? 4u : 0u);
}

// A 1-D late parameter shorter than its blob is all the blob holds: the upload writes its entries
// and none of the blob's earlier contents (here the values it was made with, never uploaded).
TEST_P(UploadRoadTest, AShorterLateParameterUploadsOnlyItsOwnEntries) {
  SelectRoad(GetParam());
  Blob("gain", common::software::DATA_TYPE_INT16, {4}, common::hardware::STP_SCALAR_CONSTANT_MEMORY, 1, 8, 40);
  Blob("mode", common::software::DATA_TYPE_UINT8, {4}, common::hardware::STP_SCALAR_CONSTANT_MEMORY, 1, 30, 9);
  Blob("curve", common::software::DATA_TYPE_INT16, {16}, common::hardware::STP_VECTOR_BROADCAST_MEMORY, 1, 6 * 512,
       300);
  UlxJob* job = CreateJob();
  auto set = [job](const char* name, uint64_t n, UlxNumericType type, const void* values) {
    UlxShape shape{};
    shape.dim[shape.dimensions++] = {ULX_ACTUAL_SIZE, n, 0};
    return SetLateBoundParameter(job, UlxParameterSetting{nullptr, name, UlxParameterType{shape, type}, values});
  };
  const int16_t gain[2] = {-1, -2};
  const uint8_t mode[1] = {7};
  const int16_t curve[3] = {11, 12, 13};
  ASSERT_EQ(set("gain", 2, ULX_INT16, gain), ULX_SUCCESS);
  ASSERT_EQ(set("mode", 1, ULX_UINT8, mode), ULX_SUCCESS);
  ASSERT_EQ(set("curve", 3, ULX_INT16, curve), ULX_SUCCESS);
  ASSERT_EQ(Upload(job), 0);
  EXPECT_EQ(Memory(1, StpMemoryKind::kConstant, 8, 8), (std::vector<uint8_t>{0xff, 0xff, 0xfe, 0xff, 0, 0, 0, 0}));
  EXPECT_EQ(Memory(1, StpMemoryKind::kConstant, 30, 8), (std::vector<uint8_t>{7, 0, 0, 0, 0, 0, 0, 0}));
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      const uint32_t lane = (y % 2) * 4 + x % 4;
      ASSERT_EQ(Lane(1, 6, x, y), lane < 3 ? 11 + lane : 0) << x << " " << y;
      ASSERT_EQ(Lane(1, 7, x, y), 0) << x << " " << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, UploadRoadTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Csr" : "Dma"; });

TEST_F(UploadTest, VectorBlobsAreTiledFourByFour) {
  const StencilProcessorDescription& stp = device_->ipu_desc().stp_desc;
  mapping::DataBlob* blob =
      Blob("w", common::software::DATA_TYPE_INT16, {16, 16, 2}, common::hardware::STP_VECTOR_MEMORY, 1, 1024, 0);
  VectorRamImage* image = Image();
  ASSERT_TRUE(WriteVectorBlobToVramImage(stp, image, *blob, blob->locations()[0]));
  // Entry (p, y, x) lands at 1024 + p * 512 + (y / 4) * 128 + (x / 4) * 32 + (y % 4) * 8 + (x % 4) * 2.
  struct Case {
    int p, y, x;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{0, 0, 5}, Case{0, 3, 2}, Case{0, 6, 13}, Case{1, 15, 15}, Case{1, 4, 4}}) {
    EXPECT_EQ(ImageEntry(image, 1024 + c.p * 512 + (c.y / 4) * 128 + (c.x / 4) * 32 + (c.y % 4) * 8 + (c.x % 4) * 2),
              c.p * 256 + c.y * 16 + c.x)
        << c.p << " " << c.y << " " << c.x;
  }
  EXPECT_EQ(ImageEntry(image, 1022), 0);
  EXPECT_EQ(ImageEntry(image, 1024 + 1024), 0);
}

TEST_F(UploadTest, BroadcastBlobsFillLaneGroupsByPartition) {
  const StencilProcessorDescription& stp = device_->ipu_desc().stp_desc;
  // Lane groups of 4 x 2 lanes (L = 8): 8 lane-group rows, 4 lane-group columns per 512-byte plane.
  auto group = [this](VectorRamImage* image, int plane, int row, int column) {
    // Rows are packed in pairs: (r, c0), (r + 1, c0), (r, c1), ... 16 bytes a group.
    const int64_t byte = plane * 512 + (row / 2) * 128 + column * 32 + (row % 2) * 16;
    std::vector<uint16_t> lanes;
    for (int i = 0; i < 8; ++i) lanes.push_back(ImageEntry(image, byte + i * 2));
    return lanes;
  };
  {
    // One partition, 8 + 3 entries: plane 0 has all of chunk 0 in every lane group (rows 2 to 7 by
    // replication), the partial plane 1 has the rest zero-padded in every group it packs.
    mapping::DataBlob* blob = Blob("one", common::software::DATA_TYPE_INT16, {11},
                                   common::hardware::STP_VECTOR_BROADCAST_MEMORY, 1, 0, 1);
    VectorRamImage* image = Image();
    ASSERT_TRUE(WriteBroadcastBlobToVramImage(stp, image, *blob, blob->locations()[0]));
    const std::vector<uint16_t> first = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<uint16_t> last = {9, 10, 11, 0, 0, 0, 0, 0};
    for (int row = 0; row < 8; ++row) {
      for (int column = 0; column < 4; ++column) {
        EXPECT_EQ(group(image, 0, row, column), first) << row << " " << column;
        EXPECT_EQ(group(image, 1, row, column), last) << row << " " << column;
      }
    }
    EXPECT_EQ(ImageEntry(image, 1024), 0);
  }
  {
    // Two partitions: the group in row r and column c holds partition ((c % 2) * 8 + r % 8) % 2, i.e.
    // entries q, q + 2, ...; rows 2 to 7 repeat rows 0 and 1.
    mapping::DataBlob* blob = Blob("two", common::software::DATA_TYPE_INT16, {16},
                                   common::hardware::STP_VECTOR_BROADCAST_MEMORY, 1, 512, 0);
    PartitionParameters partitions;
    partitions.partition_bits_ = 1;
    blob->set_partition_parameters(partitions);
    VectorRamImage* image = Image();
    ASSERT_TRUE(WriteBroadcastBlobToVramImage(stp, image, *blob, blob->locations()[0]));
    const std::vector<uint16_t> even = {0, 2, 4, 6, 8, 10, 12, 14};
    const std::vector<uint16_t> odd = {1, 3, 5, 7, 9, 11, 13, 15};
    for (int row = 0; row < 8; ++row) {
      for (int column = 0; column < 4; ++column) {
        EXPECT_EQ(group(image, 1, row, column), row % 2 == 0 ? even : odd) << row << " " << column;
      }
    }
    EXPECT_EQ(ImageEntry(image, 0), 0);
  }
}

TEST_F(UploadTest, PackBroadcastLaneGroupRowsOrdersGroupsByColumnThenRow) {
  // Four partitions, 2 x 2 lane groups of 4 lanes, two columns: (r0 c0), (r1 c0), (r0 c1), (r1 c1)
  // hold partitions 0, 1, 8 % 4 = 0, 9 % 4 = 1; a chunk that ends early zero-pads.
  const std::vector<uint16_t> chunk = {10, 11, 12, 13, 14, 15, 16, 17, 18};
  std::vector<uint16_t> out(16, 0xffff);
  uint8_t* end = PackBroadcastLaneGroupRows(reinterpret_cast<uint8_t*>(out.data()),
                                            reinterpret_cast<const uint8_t*>(chunk.data()), 18, 4, 0, 2, 4);
  EXPECT_EQ(end, reinterpret_cast<uint8_t*>(out.data() + 16));
  EXPECT_EQ(out, (std::vector<uint16_t>{10, 14, 18, 0, 11, 15, 0, 0, 10, 14, 18, 0, 11, 15, 0, 0}));
}

struct ScalarRunCase {
  const char* name;
  DataType second_type;
  int32_t second_offset;
  bool emulate;
  size_t writes;
};

class ScalarRunTest : public UploadTest, public ::testing::WithParamInterface<ScalarRunCase> {};

TEST_P(ScalarRunTest, ContiguousSixteenBitBlobsGoOutInOneWrite) {
  const ScalarRunCase& c = GetParam();
  Blob("a", common::software::DATA_TYPE_INT16, {2}, common::hardware::STP_SCALAR_CONSTANT_MEMORY, 1, 0, 1);
  Blob("b", c.second_type, {2}, common::hardware::STP_SCALAR_CONSTANT_MEMORY, 1, c.second_offset, 5);
  graph_->application->set_emulate_32bit_io(c.emulate);
  UlxJob* job = CreateJob();
  ipu_->TakeRequests();
  DeviceConfigurationTimers timers;
  ASSERT_EQ(TransferDataBlobsViaDma(job, device_.get(), device_->hal(), graph_->application.get(), &timers), 0);
  EXPECT_EQ(Count(ipu_->TakeRequests(), ipu_driver::kStpLinearWrite), c.writes);
  EXPECT_EQ(Memory(1, StpMemoryKind::kConstant, 0, 4), (std::vector<uint8_t>{1, 0, 2, 0}));
  EXPECT_EQ(Memory(1, StpMemoryKind::kConstant, c.second_offset, 2), (std::vector<uint8_t>{5, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScalarRunTest,
    ::testing::Values(ScalarRunCase{"Adjacent", common::software::DATA_TYPE_UINT16, 4, false, 1},
                      ScalarRunCase{"Gap", common::software::DATA_TYPE_INT16, 6, false, 2},
                      ScalarRunCase{"EightBit", common::software::DATA_TYPE_INT8, 4, false, 2},
                      ScalarRunCase{"ThirtyTwoBit", common::software::DATA_TYPE_INT32, 4, false, 2},
                      ScalarRunCase{"ThirtyTwoBitEmulated", common::software::DATA_TYPE_INT32, 4, true, 1}),
    [](const ::testing::TestParamInfo<ScalarRunCase>& info) { return info.param.name; });

TEST_F(UploadTest, WritesPastTheirTargetAreRefusedNamingTheBlob) {
  struct Case {
    const char* blob;
    std::function<void()> build;
  };
  const std::vector<Case> cases = {
      // The second plane would end past the image's 128 planes.
      {"late_blob",
       [&] {
         Blob("late", common::software::DATA_TYPE_INT16, {16, 16, 2}, common::hardware::STP_VECTOR_MEMORY, 1,
              127 * 512, 1);
       }},
      // Two broadcast planes from the last one.
      {"wide_blob",
       [&] {
         Blob("wide", common::software::DATA_TYPE_INT16, {9}, common::hardware::STP_VECTOR_BROADCAST_MEMORY, 1,
              127 * 512, 1);
       }},
      // More scalar bytes than the scalar memory holds.
      {"long_blob",
       [&] {
         Blob("long", common::software::DATA_TYPE_INT16, {1100}, common::hardware::STP_SCALAR_CONSTANT_MEMORY, 1, 0,
              1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blob);
    NewGraph();
    c.build();
    UlxJob* job = CreateJob();
    ipu_->TakeRequests();
    DeviceConfigurationTimers timers;
    EXPECT_EQ(TransferDataBlobsViaDma(job, device_.get(), device_->hal(), graph_->application.get(), &timers), 1);
    EXPECT_EQ(Count(ipu_->TakeRequests(), ipu_driver::kStpLinearWrite), 0u);
    EXPECT_TRUE(Logged("Data blob " + std::string(c.blob)));
    EXPECT_EQ(device_->NumVramImages(), 4u);
    EXPECT_EQ(Lane(1, 127, 0, 0), 0);
    DeleteJob(job);
  }
}

TEST_F(UploadTest, ThePartitionedTableOfALoadedGraphFailsTheRegisterRoad) {
  SelectRoad(true);
  mapping::DataBlob* blob =
      Blob("split", common::software::DATA_TYPE_INT16, {16}, common::hardware::STP_VECTOR_BROADCAST_MEMORY, 1, 0, 1);
  blob->set_partition_parameters(PartitionParameters(2, 1));
  ipu_->TakeRequests();
  EXPECT_EQ(TransferDataBlobs(device_->hal(), graph_->application.get()), 1);
  EXPECT_TRUE(Logged("Data blob split_blob: partitioned blobs cannot be transferred via CSR"));
  EXPECT_TRUE(ipu_->TakeRequests().empty());
  EXPECT_EQ(Lane(1, 0, 0, 0), 0);
}

TEST_F(UploadTest, AFailedWaitFailsTheUploadAndTheUnrecoverableStateGoesOn) {
  graph_->AddProgramBinary(1, {"kernel_a", 0, Program(3)});
  UlxJob* job = CreateJob();
  DeviceConfigurationTimers timers;
  for (auto [error, status] : {std::pair{ENOTRECOVERABLE, 0}, std::pair{ETIMEDOUT, 1}}) {
    SCOPED_TRACE(error);
    ipu_->FailNextRequests(ipu_driver::kWaitInterrupts, error);
    EXPECT_EQ(ConfigureStpProgramsViaDma(device_.get(), device_->hal(), job->stp_programs_for_dma_upload(), &timers),
              status);
  }
  EXPECT_EQ(ConfigureStpProgramsViaDma(device_.get(), device_->hal(), job->stp_programs_for_dma_upload(), &timers), 0);
}

// A DMA set-up the device refuses fails the upload (and so the job's configuration) with the
// refusal logged, instead of stopping the program, and the next upload goes through. Refused: a
// program one instruction longer than the instruction memory (the device's own rule), and set-ups
// the device fails on purpose, of a program and of the vector parameters.
TEST_F(UploadTest, ARefusedDmaSetUpFailsTheUpload) {
  // The set-up record the HAL issues for this device's version.
  const unsigned long setup_request =
      device_->ipu_desc().hardware_version_major >= 2 ? ipu_driver::kDmaSetupNewer : ipu_driver::kDmaSetupOlder;
  const StencilProcessorDescription& stp = device_->ipu_desc().stp_desc;
  const size_t instruction_bytes = static_cast<size_t>(stp.instruction_width_in_words_) * 2;
  const std::vector<uint8_t> filling(stp.instruction_memory_entries_ * instruction_bytes, 0x5a);
  std::vector<uint8_t> too_long = filling;
  too_long.resize(filling.size() + instruction_bytes, 0xa5);
  auto logged_all = [](std::vector<std::string> texts) {
    const std::vector<base_testing::AndroidLogEntry> log = base_testing::TakeAndroidLog();
    for (const std::string& text : texts) {
      bool found = false;
      for (const base_testing::AndroidLogEntry& entry : log) found = found || entry.text.find(text) != std::string::npos;
      EXPECT_TRUE(found) << text;
    }
  };
  struct Case {
    const char* name;
    const std::vector<uint8_t>* program;
    bool fail_setup;      // the device fails the set-up with EIO
    const char* refusal;  // null: the upload succeeds
  };
  const std::vector<uint8_t> short_program = Program(3);
  const Case cases[] = {
      {"program filling the instruction memory", &filling, false, nullptr},
      {"program longer than the instruction memory", &too_long, false, "bytes refused by the device, error = -22"},
      {"program set-up failed", &short_program, true, "bytes refused by the device, error = -5"},
  };
  DeviceConfigurationTimers timers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewGraph();
    graph_->AddProgramBinary(1, {"kernel_a", 0, *c.program});
    UlxJob* job = CreateJob();
    if (c.fail_setup) ipu_->FailNextRequests(setup_request, EIO);
    base_testing::TakeAndroidLog();
    EXPECT_EQ(ConfigureStpProgramsViaDma(device_.get(), device_->hal(), job->stp_programs_for_dma_upload(), &timers),
              c.refusal == nullptr ? 0 : 1);
    if (c.refusal != nullptr) {
      logged_all({"STP upload to stp1[stp_inst][0] of ", c.refusal});
    } else {
      EXPECT_EQ(Memory(1, StpMemoryKind::kInstruction, static_cast<uint32_t>(filling.size()) - 64, 64),
                std::vector<uint8_t>(64, 0x5a));
    }
    DeleteJob(job);
  }
  NewGraph();
  graph_->AddProgramBinary(1, {"kernel_a", 0, Program(3)});
  Blob("table", common::software::DATA_TYPE_INT16, {16, 16, 1}, common::hardware::STP_VECTOR_MEMORY, 1, 0, 9);
  UlxJob* job = CreateJob();
  EXPECT_EQ(ConfigureStpProgramsViaDma(device_.get(), device_->hal(), job->stp_programs_for_dma_upload(), &timers), 0);
  EXPECT_EQ(Memory(1, StpMemoryKind::kInstruction, 0, 64), Program(3));
  ipu_->FailNextRequests(setup_request, EIO);
  base_testing::TakeAndroidLog();
  EXPECT_EQ(TransferDataBlobsViaDma(job, device_.get(), device_->hal(), graph_->application.get(), &timers), 1);
  logged_all({"STP upload to stp1[stp_vector_memory][0] of ", "bytes refused by the device, error = -5"});
  EXPECT_EQ(Lane(1, 0, 0, 0), 0);
  EXPECT_EQ(TransferDataBlobsViaDma(job, device_.get(), device_->hal(), graph_->application.get(), &timers), 0);
  EXPECT_EQ(Lane(1, 0, 0, 0), 9);
  DeleteJob(job);
}

using UploadDeathTest = UploadTest;

TEST_F(UploadDeathTest, MisshapenBlobsAndMissingChannelsStop) {
  graph_->application = std::make_unique<mapping::CompiledApplication>(0);
  mapping::DataBlob* narrow =
      Blob("narrow", common::software::DATA_TYPE_INT16, {8, 16, 1}, common::hardware::STP_VECTOR_MEMORY, 1, 0, 1);
  const StencilProcessorDescription& stp = device_->ipu_desc().stp_desc;
  VectorRamImage* image = Image();
  EXPECT_DEATH(WriteVectorBlobToVramImage(stp, image, *narrow, narrow->locations()[0]), "data_blob->extent\\(0\\)");
  // The vISA road reaches the HAL's named-buffer write, which the hardware HAL refuses.
  EXPECT_DEATH(TransferDataBlobsForVisaProgram(device_->hal(), graph_->application.get()),
               "Named buffers are not supported in hardware HAL");

  // A device without general DMA channels cannot upload by DMA.
  for (VectorRamImage* held : images_) {
    held->Unlock();
    device_->ReleaseVramImage(held);
  }
  images_.clear();
  InitializeDevice(1, 1, 0);
  EXPECT_DEATH(GetStpUploadDmaChannel(device_.get()),
               "No general dma channels were allocated to device; cannot perform STP Upload via DMA");
}

}  // namespace
