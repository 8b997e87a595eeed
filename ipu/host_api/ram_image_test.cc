// Instruction and vector memory images: the byte order of a loaded program, the description of an
// image, file-loaded images and their refusals, and the host description of a vector image.
#include "ipu/host_api/ram_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/host_api/host_api_test_env.h"
#include "ipu/host_api/memory_allocator.h"
#include "ipu/host_api/ulx_device_buffer.h"
#include "ipu/link/testing/log_recorder.h"
#include "ipu/profiler/profiler_test_util.h"

namespace {

// The image bytes as the host sees them (the image ends unlocked: lock, read, unlock).
std::vector<uint8_t> ImageBytes(StpRamImage* image) {
  image->Lock();
  const auto* bytes = reinterpret_cast<const uint8_t*>(image->description().base_address_);
  const uint64_t size = static_cast<uint64_t>(image->description().width_) * 8;
  std::vector<uint8_t> copy(bytes, bytes + size);
  image->Unlock();
  return copy;
}

std::vector<uint8_t> Program(size_t n) {
  std::vector<uint8_t> program(n);
  for (size_t i = 0; i < n; ++i) program[i] = static_cast<uint8_t>(i);
  return program;
}

class RamImageTest : public host_api_testing::HostApiMemoryTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HostApiMemoryTest::SetUp();
    // The images take their buffers from the session's allocator: heap memory here, so that every
    // test sees the same kind whatever ran before.
    FLAGS_ulx_force_malloc = true;
  }
  void TearDown() override {
    FLAGS_ulx_force_malloc = false;
    HostApiMemoryTest::TearDown();
  }
  profiler_test::TempDir dir_;
};

TEST_F(RamImageTest, ProgramBytesAreReversedPerSixteenAndWrapToWholeWords) {
  for (const size_t n : {40u, 64u, 1u, 33u}) {
    SCOPED_TRACE(n);
    InstructionRamImage image;
    LoadInstructionRamImage(&image, Program(n));
    EXPECT_TRUE(image.initialized());
    EXPECT_FALSE(image.locked());
    const uint64_t size = (n + 31) / 32 * 32;
    EXPECT_EQ(image.description().width_, static_cast<int64_t>(size / 8));
    EXPECT_EQ(image.description().height_, 4);
    EXPECT_EQ(image.description().layout_, BUFFER_LAYOUT_TILED);
    const std::vector<uint8_t> bytes = ImageBytes(&image);
    ASSERT_EQ(bytes.size(), size);
    for (uint64_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], (i ^ 15) % n) << "byte " << i;
  }
  // The 40-byte program spelled out.
  InstructionRamImage image;
  LoadInstructionRamImage(&image, Program(40));
  const std::vector<uint8_t> bytes = ImageBytes(&image);
  const std::vector<uint8_t> expected = {15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0,
                                         31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                                         7,  6,  5,  4,  3,  2,  1,  0,  39, 38, 37, 36, 35, 34, 33, 32,
                                         23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8};
  EXPECT_EQ(bytes, expected);
}

TEST_F(RamImageTest, DescriptionsAndSharing) {
  InstructionRamImage image;
  image.Allocate(4096);
  image.SetDescription(4096);
  EXPECT_EQ(image.description().width_, 512);
  EXPECT_EQ(image.description().height_, 4);
  EXPECT_EQ(image.description().memory_space_, BUFFER_MEMORY_SPACE_NONE);
  // Heap buffers cannot be shared: the description has no descriptor.
  EXPECT_FALSE(image.description().shareable_);
  EXPECT_EQ(image.description().share_fd_, -1);

  // From the session's ION allocator (heap 2: the system-contiguous type) the description carries
  // the buffer's descriptor.
  FLAGS_ulx_force_malloc = false;
  InstructionRamImage ion;
  ion.Allocate(4096);
  ion.SetDescription(4096);
  EXPECT_EQ(UlxDeviceBufferHandle(ion.buffer())->TypeName(), "ion");
  EXPECT_TRUE(ion.description().shareable_);
  EXPECT_GE(ion.description().share_fd_, 0);
  EXPECT_EQ(ion.description().share_offset_bytes_, 0);
  FLAGS_ulx_force_malloc = true;

  VectorRamImage vector;
  vector.Setup(16, 16, 3);
  EXPECT_TRUE(vector.initialized());
  BufferDescription host = vector.ImageDescriptionForHost();
  EXPECT_EQ(host.memory_space_, BUFFER_MEMORY_SPACE_NONE);
  EXPECT_EQ(host.layout_, BUFFER_LAYOUT_TILED);
  EXPECT_EQ(host.width_, 16);
  EXPECT_EQ(host.planes_, 3);
  EXPECT_EQ(vector.description().width_, host.ComputeSize() / 8);
  vector.Lock();
  host = vector.ImageDescriptionForHost();
  EXPECT_EQ(host.memory_space_, BUFFER_MEMORY_SPACE_HOST);
  EXPECT_EQ(host.base_address_, vector.description().base_address_);
  EXPECT_TRUE(vector.locked());
  vector.Unlock();
  EXPECT_FALSE(vector.locked());
  EXPECT_EQ(vector.description().memory_space_, BUFFER_MEMORY_SPACE_HOST);  // kept after unlock
}

TEST_F(RamImageTest, FileImagesEqualLoadedOnesAndShortFilesAreRefused) {
  InstructionRamImage loaded;
  LoadInstructionRamImage(&loaded, Program(40));
  const std::vector<uint8_t> bytes = ImageBytes(&loaded);
  const std::string path = dir_.Path("program.img");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  InstructionRamImage from_file;
  ASSERT_EQ(LoadInstructionRamImageFromFile(&from_file, path, bytes.size()), ULX_SUCCESS);
  EXPECT_EQ(ImageBytes(&from_file), bytes);
  EXPECT_FALSE(from_file.initialized());  // left as it was

  // A longer file: its first bytes are the image, the rest is not read.
  const std::string longer = dir_.Path("longer.img");
  std::vector<uint8_t> padded = bytes;
  padded.resize(bytes.size() + 40, 0xee);
  std::ofstream(longer, std::ios::binary).write(reinterpret_cast<const char*>(padded.data()), padded.size());
  InstructionRamImage from_longer;
  ASSERT_EQ(LoadInstructionRamImageFromFile(&from_longer, longer, bytes.size()), ULX_SUCCESS);
  EXPECT_EQ(ImageBytes(&from_longer), bytes);

  oskel_testing::LogRecorder log;
  InstructionRamImage refused;
  EXPECT_EQ(LoadInstructionRamImageFromFile(&refused, path, bytes.size() + 32), ULX_INVALID_ARGUMENT);
  EXPECT_EQ(LoadInstructionRamImageFromFile(&refused, dir_.Path("missing"), 64), ULX_INVALID_ARGUMENT);
  EXPECT_TRUE(log.Has(base_logging::ERROR, "Error reading: " + path + " 96"));
  EXPECT_EQ(refused.buffer(), nullptr);  // nothing was allocated
}

TEST_F(RamImageTest, InstructionImagesHaveNoHostDescription) {
  InstructionRamImage image;
  EXPECT_DEATH(image.ImageDescriptionForHost(),
               "Unimplemented code ImageDescriptionForHost should not be used for InstructionRam buffers");
}

}  // namespace
