/*
 * Checks the buffer sizes and conversions against numbers written out by hand and independent
 * references. A HostBuffer is built from a layout and filled with a byte pattern, the copy runs
 * into a vector preset to a marker value, and the whole vector is compared, so wrong values and
 * stray writes both show. The references read the buffer one component at a time instead of by
 * rows. The death tests alter arguments or layout fields and match the exact text of the failing
 * check, which also pins the order of the checks.
 */
#include "ml/ocr/ipu/ocr_ipu_buffers.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"

namespace tessarel_nn {
namespace {

// A death-test pattern that matches the failed check's whole text (message included), wherever it
// stands in the output.
std::string CheckText(const std::string& text) {
  // The newline is part of the match, so the end of the message is tested too; checks that stream
  // no message are therefore listed with the space that follows their values.
  const std::string exact = base_testing::ExactRegex("Check failed: " + text + "\n");
  return exact.substr(1, exact.size() - 2);
}

// A description in host memory whose bytes the test owns.
class HostBuffer {
 public:
  explicit HostBuffer(const DmaBufferLayout& layout) : desc_(layout) {
    desc_.AllocateHostMemory();
  }
  ~HostBuffer() { desc_.FreeHostMemory(); }
  // The destructor frees the memory, so a copy would free the same block a second time.
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;

  BufferDescription& desc() { return desc_; }
  // Fills every byte with a pattern that differs between neighbouring bytes and rows.
  void FillPattern(uint32_t seed) {
    uint8_t* bytes = desc_.GetBaseAddressAsPointer();
    for (int64_t i = 0; i < desc_.ComputeSize(); ++i) {
      // 131 is odd, so i * 131 repeats only after 256 bytes, and the i >> 8 term then shifts the
      // pattern: with seed 3, bytes 0, 1 and 256 hold 21, 152 and 50.
      bytes[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8) * 29) & 0xFF);
    }
  }

 private:
  BufferDescription desc_;
};

DmaBufferLayout DetectorOutputLayout(int64_t planes, int64_t components_per_plane) {
  return DmaBufferLayout::CreateWithLayout(BUFFER_LAYOUT_LINEAR, 16, 128, planes, 8,
                                           components_per_plane);
}

// 224 rows are 28 steps of 8 lines, and 32 values of 16 bits give the 64-byte row the copy
// requires.
DmaBufferLayout LstmOutputLayout() { return DmaBufferLayout::Create(32, 224, 1, 16); }

// Marks bytes a copy must leave alone; the expected output starts from the same value, so
// untouched bytes compare equal.
constexpr uint8_t kCanary = 0xA5;

TEST(OcrIpuBufferSizes, LaunchesOfEightImages) {
  struct Case {
    int batch_size;
    int input_bytes;
    int output_bytes;
  };
  // The totals are literals rather than products of the header's constants, so a changed constant
  // shows up here. 7 and 8 images share one launch, 9 need a second, and 100 need 13: 13 * 524288
  // = 6815744.
  const Case cases[] = {
      {0, 0, 0},
      {1, 524288, 14336},
      {7, 524288, 14336},
      {8, 524288, 14336},
      {9, 1048576, 28672},
      {16, 1048576, 28672},
      {17, 1572864, 43008},
      {100, 6815744, 186368},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batch_size);
    EXPECT_EQ(c.input_bytes, DetectorInputBytes(c.batch_size));
    EXPECT_EQ(c.output_bytes, DetectorOutputBytes(c.batch_size));
  }
  EXPECT_EQ(2688, RecognizerInputBytesPerLine());
  EXPECT_EQ(16, tessarel_text_recognizer::kBatchesPerRun *
                    tessarel_text_recognizer::kCnnBatchSetsPerRun);
  EXPECT_EQ(28, tessarel_text_recognizer::kOutputHeight * tessarel_text_recognizer::kLstmChunkSize);
}

// The detector's caller layout written out from the IPU's: component k of pixel (column, row) of
// image i, read through the description, lands at i * 1792 + row * 112 + column * 7 + k.
std::vector<uint8_t> ReferenceDetectorOutput(int batch_size, const BufferDescription& ipu) {
  // The 64 bytes after the eighth image catch a write past the end of a full launch.
  std::vector<uint8_t> out(8 * 1792 + 64, kCanary);
  for (int i = 0; i < batch_size; ++i) {
    for (int row = 0; row < 16; ++row) {
      for (int column = 0; column < 16; ++column) {
        for (int k = 0; k < 7; ++k) {
          // Image 1, row 2, column 3, channel 4 goes to 1792 + 224 + 21 + 4 = 2041 and is read
          // from pixel (3, 18).
          out[i * 1792 + row * 112 + column * 7 + k] =
              static_cast<uint8_t>(ipu.ReadComponent(column, 16 * i + row, k));
        }
      }
    }
  }
  return out;
}

TEST(CopyDetectorOutput, MatchesReferenceForEveryLaunchSize) {
  // Packed planes, and planes whose rows are padded to the DMA's alignment.
  DmaBufferLayout padded = DetectorOutputLayout(7, 1);
  padded.ComputeDmaAlignedLayout();
  // Without real padding the loop would test the packed layout twice and never show that the copy
  // follows the row stride.
  ASSERT_GT(padded.row_stride_in_bytes_, 16);
  for (const DmaBufferLayout& layout : {DetectorOutputLayout(7, 1), padded}) {
    HostBuffer ipu(layout);
    ipu.FillPattern(layout.row_stride_in_bytes_);
    for (int batch_size = 1; batch_size <= 8; ++batch_size) {
      SCOPED_TRACE(testing::Message() << "row stride " << layout.row_stride_in_bytes_
                                      << ", batch " << batch_size);
      std::vector<uint8_t> out(8 * 1792 + 64, kCanary);
      CopyDetectorOutput(batch_size, ipu.desc(), out.data());
      EXPECT_EQ(ReferenceDetectorOutput(batch_size, ipu.desc()), out);
    }
  }
}

TEST(CopyDetectorOutput, OneImageFillsExactlyItsBytes) {
  HostBuffer ipu(DetectorOutputLayout(7, 1));
  ipu.FillPattern(3);
  // Three distinct values show the weight of each index: the next column moves 7 bytes, the next
  // row 112, and the last component of the last cell is byte 15 * 112 + 15 * 7 + 6 = 1791.
  ipu.desc().WriteComponent(1, 0, 0, 0x11);
  ipu.desc().WriteComponent(0, 1, 0, 0x22);
  ipu.desc().WriteComponent(15, 15, 6, 0x33);
  std::vector<uint8_t> out(2 * 1792, kCanary);
  CopyDetectorOutput(1, ipu.desc(), out.data());
  EXPECT_EQ(0x11, out[7]);
  EXPECT_EQ(0x22, out[112]);
  EXPECT_EQ(0x33, out[1791]);
  for (size_t i = 1792; i < out.size(); ++i) ASSERT_EQ(kCanary, out[i]) << i;
}

TEST(CopyDetectorOutputDeathTest, StopsOnEachBrokenGeometry) {
  struct Case {
    const char* name;
    int batch_size;
    void (*change)(DmaBufferLayout*);
    std::string text;
  };
  // The first three cases keep the good layout and break the count; the others use a valid count
  // of 8 so that the geometry checks are reached.
  const Case cases[] = {
      {"no images", 0, [](DmaBufferLayout*) {},
       "batch_size > 0 (0 vs. 0) Batch size must be >= 1."},
      {"negative", -3, [](DmaBufferLayout*) {},
       "batch_size > 0 (-3 vs. 0) Batch size must be >= 1."},
      {"nine images", 9, [](DmaBufferLayout*) {},
       "batch_size <= tessarel_rpn_detector::kNumBatchesPerRun (9 vs. 8) Can only run batch size "
       "= 8 using all STP's."},
      {"width", 8, [](DmaBufferLayout* l) { l->width_ = 32; },
       "16 == ipu_output_buffer_desc.width_ (16 vs. 32) "},
      {"height", 8, [](DmaBufferLayout* l) { l->height_ = 64; },
       "16 * tessarel_rpn_detector::kNumBatchesPerRun == ipu_output_buffer_desc.height_ (128 vs. "
       "64) "},
      {"components", 8, [](DmaBufferLayout* l) { l->planes_ = 2; l->components_per_plane_ = 3; },
       "7 == ipu_output_buffer_desc.planes_ * ipu_output_buffer_desc.components_per_plane_ (7 vs. "
       "6) "},
      {"bits", 8, [](DmaBufferLayout* l) { l->bits_per_component_ = 16; },
       "8 == ipu_output_buffer_desc.bits_per_component_ (8 vs. 16) "},
      // Checked in order: the width is named before the bits.
      {"width before bits", 8,
       [](DmaBufferLayout* l) { l->width_ = 8; l->bits_per_component_ = 16; },
       "16 == ipu_output_buffer_desc.width_ (16 vs. 8) "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DmaBufferLayout layout = DetectorOutputLayout(7, 1);
    c.change(&layout);
    layout.ComputeLayout();
    HostBuffer ipu(layout);
    std::vector<uint8_t> out(8 * 1792);
    EXPECT_DEATH(CopyDetectorOutput(c.batch_size, ipu.desc(), out.data()), CheckText(c.text));
  }
}

DmaBufferLayout CnnInputLayout(int lines) { return DmaBufferLayout::Create(2688, lines, 1, 8); }

TEST(CopyRecognizerCnnInput, CopiesTheLinesToTheStartAndNothingElse) {
  std::vector<uint8_t> source(16 * 2688);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  for (int batch_size : {0, 1, 5, 15, 16}) {
    SCOPED_TRACE(batch_size);
    HostBuffer cnn(CnnInputLayout(16));
    uint8_t* bytes = cnn.desc().GetBaseAddressAsPointer();
    std::fill(bytes, bytes + cnn.desc().ComputeSize(), kCanary);
    CopyRecognizerCnnInput(batch_size, source.data(), &cnn.desc());
    const int64_t copied = int64_t{batch_size} * 2688;
    for (int64_t i = 0; i < cnn.desc().ComputeSize(); ++i) {
      ASSERT_EQ(i < copied ? source[i] : kCanary, bytes[i]) << i;
    }
  }
}

TEST(CopyRecognizerCnnInputDeathTest, StopsOnCountLayoutAndSize) {
  std::vector<uint8_t> source(17 * 2688);
  {
    // Has 17 lines of room, so that the count limit is what stops the call and not the size check.
    HostBuffer cnn(CnnInputLayout(17));
    EXPECT_DEATH(CopyRecognizerCnnInput(17, source.data(), &cnn.desc()),
                 CheckText("batch_size <= tessarel_text_recognizer::kBatchesPerRun * "
                           "tessarel_text_recognizer::kCnnBatchSetsPerRun (17 vs. 16) "));
    EXPECT_DEATH(CopyRecognizerCnnInput(-1, source.data(), &cnn.desc()),
                 CheckText("batch_size >= 0 (-1 vs. 0) "));
  }
  {
    HostBuffer tiled(DmaBufferLayout::CreateWithLayout(BUFFER_LAYOUT_TILED, 2688, 16, 1, 8, 1));
    EXPECT_DEATH(CopyRecognizerCnnInput(1, source.data(), &tiled.desc()),
                 CheckText("BUFFER_LAYOUT_LINEAR == destination_buffer_desc->layout_ (0 vs. 1) "
                           "Unsupported layout for output buffer."));
  }
  {
    // Room for four lines only.
    HostBuffer small(CnnInputLayout(4));
    // An exact fit is allowed: 4 * 2688 = 10752 equals the size, while a fifth line brings the
    // need to 13440.
    CopyRecognizerCnnInput(4, source.data(), &small.desc());
    EXPECT_DEATH(CopyRecognizerCnnInput(5, source.data(), &small.desc()),
                 CheckText("bytes <= destination_buffer_desc->ComputeSize() (13440 vs. 10752) "));
  }
}

// The recognizer's caller layout written out from the replica's: value c of step t of line j of
// the chunk, read through the description from row 8t + j, lands at element
// (t * total_batches + batch_start + j) * 32 + c.
std::vector<uint16_t> ReferenceLstmOutput(int batch_size, const BufferDescription& ipu,
                                          int batch_start, int total_batches,
                                          std::vector<uint16_t> out) {
  for (int t = 0; t < 28; ++t) {
    for (int j = 0; j < batch_size; ++j) {
      for (int c = 0; c < 32; ++c) {
        out[(t * total_batches + batch_start + j) * 32 + c] =
            static_cast<uint16_t>(ipu.ReadComponent(c, 8 * t + j, 0));
      }
    }
  }
  return out;
}

TEST(CopyRecognizerLstmOutput, MatchesReferenceForChunksOfAnyPlace) {
  struct Case {
    int batch_size;
    int batch_start;
    int total_batches;
  };
  // The chunks cover a whole output (1 of 1, 8 of 8), its start, its middle and its end; 8 at 12
  // of 20 and 2 at 98 of 100 finish exactly at the total, the furthest place the checks allow.
  const Case cases[] = {
      {1, 0, 1}, {8, 0, 8}, {1, 8, 9}, {5, 3, 20}, {8, 12, 20}, {3, 0, 100}, {2, 98, 100},
  };
  HostBuffer ipu(LstmOutputLayout());
  // The copy stops the process on any other stride, so this ends the test with a plain failure
  // first.
  ASSERT_EQ(64, ipu.desc().row_stride_in_bytes_);
  ipu.FillPattern(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.batch_size << " lines at " << c.batch_start << " of "
                                    << c.total_batches);
    const std::vector<uint16_t> blank(28 * c.total_batches * 32, 0xBEEF);
    std::vector<uint16_t> out = blank;
    CopyRecognizerLstmOutput(c.batch_size, ipu.desc(), c.batch_start, c.total_batches, out.data());
    EXPECT_EQ(ReferenceLstmOutput(c.batch_size, ipu.desc(), c.batch_start, c.total_batches, blank),
              out);
  }
}

TEST(CopyRecognizerLstmOutput, LastLineOfNineWritesOnlyItsElements) {
  HostBuffer ipu(LstmOutputLayout());
  ipu.FillPattern(5);
  std::vector<uint16_t> out(28 * 9 * 32, 0xBEEF);
  CopyRecognizerLstmOutput(1, ipu.desc(), 8, 9, out.data());
  for (size_t e = 0; e < out.size(); ++e) {
    const size_t step = e / (9 * 32);
    const size_t line = (e / 32) % 9;
    if (line == 8) {
      ASSERT_EQ(ipu.desc().ReadComponent(e % 32, 8 * step, 0), out[e]) << e;
    } else {
      ASSERT_EQ(0xBEEF, out[e]) << e;
    }
  }
}

TEST(CopyRecognizerLstmOutputDeathTest, StopsOnEachBrokenArgumentInOrder) {
  struct Case {
    const char* name;
    int batch_size;
    int batch_start;
    int total_batches;
    void (*change)(DmaBufferLayout*);
    std::string text;
  };
  auto none = [](DmaBufferLayout*) {};
  // Each case passes the checks that stand before the one it names; a start of -1 meets the upper
  // bounds and is caught by the last check.
  const Case cases[] = {
      {"start past the end", 1, 4, 4, none, "batch_start < total_batches (4 vs. 4) "},
      {"more lines than the total", 5, 0, 4, none, "batch_size <= total_batches (5 vs. 4) "},
      {"chunk past the end", 3, 2, 4, none, "batch_size + batch_start <= total_batches (5 vs. 4) "},
      {"more lines than a replica", 9, 0, 20, none, "batch_size <= kMaxBatchesPerBuffer (9 vs. 8) "},
      {"no lines", 0, 0, 4, none, "batch_size >= 1 (0 vs. 1) "},
      {"width", 1, 0, 4, [](DmaBufferLayout* l) { l->width_ = 16; },
       "kOutputWidth == ipu_output_buffer_desc.width_ (32 vs. 16) "},
      {"height", 1, 0, 4, [](DmaBufferLayout* l) { l->height_ = 112; },
       "kOutputHeight * kLstmChunkSize * kMaxBatchesPerBuffer == ipu_output_buffer_desc.height_ "
       "(224 vs. 112) "},
      {"planes", 1, 0, 4, [](DmaBufferLayout* l) { l->planes_ = 2; },
       "1 == ipu_output_buffer_desc.planes_ (1 vs. 2) "},
      {"bits", 1, 0, 4, [](DmaBufferLayout* l) { l->bits_per_component_ = 8; },
       "16 == ipu_output_buffer_desc.bits_per_component_ (16 vs. 8) "},
      {"layout", 1, 0, 4, [](DmaBufferLayout* l) { l->layout_ = BUFFER_LAYOUT_TILED; },
       "BUFFER_LAYOUT_LINEAR == ipu_output_buffer_desc.layout_ (0 vs. 1) "},
      {"encoding", 1, 0, 4, [](DmaBufferLayout* l) { l->encoding_ = BUFFER_ENCODING_RAW12; },
       "BUFFER_ENCODING_FLAT == ipu_output_buffer_desc.encoding_ (0 vs. 2) "},
      {"row stride", 1, 0, 4, [](DmaBufferLayout* l) { l->ComputeDmaAlignedLayout(); l->row_stride_in_bytes_ = 128; },
       "sizeof(uint16_t) * kOutputWidth == ipu_output_buffer_desc.row_stride_in_bytes_ (64 vs. "
       "128) "},
      {"negative start", 1, -1, 4, none, "batch_start >= 0 (-1 vs. 0) "},
      // In order: the line counts before the geometry.
      {"count before geometry", 0, 0, 4, [](DmaBufferLayout* l) { l->width_ = 16; },
       "batch_size >= 1 (0 vs. 1) "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DmaBufferLayout layout = LstmOutputLayout();
    // No ComputeLayout follows, so the changed fields reach the checks as set, including the
    // 128-byte stride.
    c.change(&layout);
    BufferDescription desc(layout);
    // The checks come before any memory is touched; a description of a large enough host block
    // keeps any wrongly reached copy inside memory the test owns.
    std::vector<uint8_t> memory(1 << 16);
    // The vector owns the memory, so nothing has to be freed through the description. Its 65536
    // bytes exceed the 224 * 128 = 28672 that the rows span at the 128-byte stride.
    desc.base_address_ = reinterpret_cast<int64_t>(memory.data());
    desc.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
    std::vector<uint16_t> out(28 * 32 * 32);
    EXPECT_DEATH(CopyRecognizerLstmOutput(c.batch_size, desc, c.batch_start, c.total_batches,
                                          out.data()),
                 CheckText(c.text));
  }
}

}  // namespace
}  // namespace tessarel_nn
