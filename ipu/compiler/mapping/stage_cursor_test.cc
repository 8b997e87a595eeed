// Stage cursors over a small pipeline: an input DMA writing "img" in 32 x 4 transfers, a kernel
// stepping 16 x 8 that reads "img" and writes "out".
#include "ipu/compiler/mapping/stage_cursor.h"

#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/pipeline_test_util.h"

namespace mapping {
namespace {

// Readers and writers are attached by hand, and both stages start at 0, so ranges are easy to work
// out: in x, step n covers 32n..32n+31 for the DMA stage and 16n..16n+15 for the kernel.
class StageCursorTest : public pipeline_testing::PipelineFixture {
 protected:
  void SetUp() override {
    load_ = AddDma("load", "img", true);
    load_->dma_operation()->transfer_region.width = 32;
    load_->dma_operation()->transfer_region.height = 4;
    load_->set_image_region(base::ImageRegion(0, 127, 0, 63));
    kernel_ = AddProgram("k", {{"img", IO_INPUT}, {"out", IO_OUTPUT}});
    kernel_->program()->traversal_method().stride_x = 16;
    kernel_->program()->traversal_method().stride_y = 8;
    kernel_->set_image_region(base::ImageRegion(0, 127, 0, 63));
    img_ = pipeline_.CreateBuffer("img", PipelineBuffer::INPUT_OUTPUT);
    img_->AddWriter(load_);
    img_->AddReader(kernel_);
    out_ = pipeline_.CreateBuffer("out", PipelineBuffer::INPUT_OUTPUT);
    out_->AddWriter(kernel_);
  }
  // The text holds position, buffer range and stride but not the iteration, which the tests check
  // separately.
  static std::string Text(const StageCursor& cursor) {
    std::ostringstream os;
    os << cursor;
    return os.str();
  }

  PipelineStage* load_ = nullptr;
  PipelineStage* kernel_ = nullptr;
  PipelineBuffer* img_ = nullptr;
  PipelineBuffer* out_ = nullptr;
};

TEST_F(StageCursorTest, DmaCursorCoversItsPositionAtEveryStep) {
  auto cursor = StageCursor::CreateWriteCursor(true, load_, img_, false);
  EXPECT_EQ(Text(*cursor), "s(0:31),b(0:31)[32]");
  EXPECT_EQ(cursor->PeekNext(), base::Range(32, 63));
  cursor->Advance();
  EXPECT_EQ(Text(*cursor), "s(32:63),b(32:63)[32]");
  EXPECT_EQ(cursor->PeekPrevious(), base::Range(0, 31));
  EXPECT_EQ(cursor->iteration(), 1);
  EXPECT_EQ(cursor->StrideInBuffer(), 32);
  // Two steps back from iteration 1 reach iteration -1, left of the image: the cursor is not
  // clamped to the image region.
  cursor->Retreat();
  cursor->Retreat();
  EXPECT_EQ(Text(*cursor), "s(-32:-1),b(-32:-1)[32]");
  // The read flag makes no difference to a DMA stage's ranges, so the writer can be given a read
  // cursor; the transfer height of 4 gives rows 0..3.
  auto y = StageCursor::CreateReadCursor(false, load_, img_, false);
  EXPECT_EQ(Text(*y), "s(0:3),b(0:3)[4]");
}

TEST_F(StageCursorTest, ComputeCursorsFollowTheAccessRegionAndIteration) {
  InputOutputBuffer* out = kernel_->program()->GetIOBufferWithName("out");
  // Columns -2..13 and rows 1..6, relative to the start of a step.
  out->out_access_ = BufferAccessRegion{-2, 13, 1, 6, 0};
  out->output_access_iteration_ = 2;
  // x: two strides right of the origin step; the region moves with the step's start.
  auto x = StageCursor::CreateWriteCursor(true, kernel_, out_, false);
  EXPECT_EQ(x->iteration(), 2);
  // The origin step 0..15 advanced twice is 32..47; the region's left end becomes -2 + 32 = 30 and
  // its width of 16 ends at 45.
  EXPECT_EQ(Text(*x), "s(32:47),b(30:45)[16]");
  // y: no access iteration.
  auto y = StageCursor::CreateWriteCursor(false, kernel_, out_, false);
  EXPECT_EQ(y->iteration(), 0);
  // The access iteration of 2 applies to x only, so y stays at its origin step and covers the six
  // rows 1..6, fewer than the stride of 8.
  EXPECT_EQ(Text(*y), "s(0:7),b(1:6)[8]");

  // Without an access region the step maps through the read mapping: half the rows.
  InputOutputBuffer* img = kernel_->program()->GetIOBufferWithName("img");
  // With divisor 2, rows 0..7 map to 0..3, the stride of 8 becomes 4, and the next step, rows
  // 8..15, maps to 4..7.
  img->divisor_y_ = 2;
  auto read_y = StageCursor::CreateReadCursor(false, kernel_, img_, false);
  EXPECT_EQ(Text(*read_y), "s(0:7),b(0:3)[8]");
  EXPECT_EQ(read_y->StrideInBuffer(), 4);
  read_y->Advance();
  EXPECT_EQ(read_y->buffer_range(), base::Range(4, 7));
}

TEST_F(StageCursorTest, SyncToEndsAtTheLastStepNotPastTheOther) {
  auto writer = StageCursor::CreateWriteCursor(true, load_, img_, false);
  writer->Advance();  // columns 32..63
  auto reader = StageCursor::CreateReadCursor(true, kernel_, img_, false);
  // The reader advances past the writer's end 63 to 64..79, then retreats once to 48..63, which is
  // iteration 3.
  reader->SyncTo(*writer);
  EXPECT_EQ(reader->buffer_range(), base::Range(48, 63));
  EXPECT_EQ(reader->iteration(), 3);
  // From beyond, it moves back.
  reader->Advance();
  // Now at iteration 5, columns 80..95, so only the backward half of the sync has work to do.
  reader->Advance();
  reader->SyncTo(*writer);
  EXPECT_EQ(reader->iteration(), 3);
  // Equal ranges: the step whose range is the other's.
  auto twin = StageCursor::CreateReadCursor(true, kernel_, img_, false);
  twin->Advance();
  twin->Advance();
  // The twin stands at 32..47 and the reader at 48..63; one retreat makes the ends equal and the
  // walk stops there.
  reader->SyncTo(*twin);
  EXPECT_EQ(reader->buffer_range(), twin->buffer_range());
}

TEST_F(StageCursorTest, AdvanceToBufferStartsAtTheImageRegion) {
  img_->set_image_region(base::ImageRegion(40, 127, 0, 63));
  // Steps 0..15 and 16..31 end before column 40; 32..47 is the first to reach it, although it
  // starts 8 columns earlier.
  auto reader = StageCursor::CreateReadCursor(true, kernel_, img_, true);
  EXPECT_EQ(reader->buffer_range(), base::Range(32, 47));
}

TEST_F(StageCursorTest, BrokenCursorsStop) {
  // The x range is empty while y covers rows 0..5, so the region is neither valid nor wholly
  // unset.
  kernel_->program()->GetIOBufferWithName("out")->out_access_ = BufferAccessRegion{0, -1, 0, 5, 0};
  EXPECT_DEATH(StageCursor::CreateWriteCursor(true, kernel_, out_, false),
               "Check failed: access_region == base::ImageRegion\\(0, -1, 0, -1\\) Access region partially set: ");
  // A width of 0 becomes the stride in x; the stride check stops before any walk could loop
  // without moving.
  load_->dma_operation()->transfer_region.width = 0;
  EXPECT_DEATH(StageCursor::CreateWriteCursor(true, load_, img_, false),
               "Check failed: cursor->stride_ > 0 Stage .* has the traversal stride 0 in x");
}

}  // namespace
}  // namespace mapping
