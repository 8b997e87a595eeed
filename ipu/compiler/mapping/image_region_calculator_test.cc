// Image-region calculation on pipelines read from text with load and store DMA stages.
#include "ipu/compiler/mapping/image_region_calculator.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/pipeline_utils.h"

namespace mapping {
namespace {

using post_processing_testing::BlurKernel;
using post_processing_testing::DmaPipeline;
using post_processing_testing::Kernel;
using post_processing_testing::Text;

class ImageRegionCalculatorTest : public ir_testing::FatalTextTest {
 protected:
  void Calculate(DmaPipeline* p) { ImageRegionCalculator(&p->pipeline(), options_).CalculateImageRegions(); }
  // Loads "__a", 32 wide and `image_h` high from (0, 0) and padded by `method` with `value` (a
  // constant or a period) outside it, through `p`'s kernel into "__b", 16 x `store_h` from (0, 0),
  // and calculates the regions.
  void CalculatePaddedRead(DmaPipeline* p, int64_t image_h, int64_t store_h, PaddingMode method, int32_t value) {
    p->AddDma("__a", true, 0, 0, 32, image_h);
    p->AddDma("__b", false, 0, 0, 16, store_h);
    p->Connect();
    PaddingParameter padding;
    padding.method = method;
    padding.value_or_period = value;
    padding.padding_region = base::ImageRegion(0, 31, 0, image_h - 1);
    p->pipeline().FindBufferByName("__a")->SetPadding(padding);
    Calculate(p);
  }
  translation::TranslatorOptions options_;
};

TEST_F(ImageRegionCalculatorTest, RegionsFlowBackwardsFromTheOutputTransfer) {
  // load a -> blur -> b -> pointwise -> c -> store, with origins that round towards minus infinity.
  struct Case {
    int32_t x, y;
    const char* store, *c, *b, *a, *blur;
  } cases[] = {
      {0, 0, "(0,31:0,15)", "(0,31:0,15)", "(0,31:0,15)", "(-4,32:-4,16)", "(0,31:0,15)"},
      {-3, 5, "(-4,28:4,20)", "(-4,28:4,20)", "(-4,28:4,20)", "(-8,29:0,21)", "(-4,28:4,20)"},
      {-1, -8, "(-4,30:-8,7)", "(-4,30:-8,7)", "(-4,30:-8,7)", "(-8,31:-12,8)", "(-4,30:-8,7)"},
      {7, -5, "(4,38:-8,10)", "(4,38:-8,10)", "(4,38:-8,10)", "(0,39:-12,11)", "(4,38:-8,10)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    DmaPipeline p(BlurKernel("blur", "__a", "__b", 1) + Kernel("pointwise", "__b", "__c"));
    p.AddDma("__a", true, -16, -16, 128, 64);
    p.AddDma("__c", false, c.x, c.y, 32, 16);
    p.Connect();
    Calculate(&p);
    EXPECT_EQ(Text(p.Stage("store___c")->image_region()), c.store);
    EXPECT_EQ(p.Region("__c"), c.c);
    EXPECT_EQ(p.Region("__b"), c.b);
    EXPECT_EQ(p.Region("__a"), c.a);
    EXPECT_EQ(Text(p.Stage("blur")->image_region()), c.blur);
    EXPECT_EQ(Text(p.Stage("pointwise")->image_region()), c.c);
    // The load keeps its transfer region, its top rounded down to the traversal stride.
    EXPECT_EQ(Text(p.Stage("load___a")->image_region()), "(-16,111:-16,47)");
  }
}

TEST_F(ImageRegionCalculatorTest, BufferIsMovedIntoItsDmaWriter) {
  struct Case {
    int32_t store_x;
    int64_t store_w;
    const char* a;
    int32_t store_y = 0;
    int64_t store_h = 16;
  } cases[] = {
      // Needed (40,54) lies right of the load's (0,31): flush right, left rounded down to 4.
      {40, 15, "(16,31:0,7)"},
      // Needed (-40,-29) lies left: flush left.
      {-40, 12, "(0,11:0,7)"},
      // Overlapping: the intersection.
      {24, 16, "(24,31:0,7)"},
      // Needed rows (20,23) lie below the load's (0,7): flush to the bottom with the load's columns.
      {8, 16, "(0,31:4,7)", 20, 4},
      // Needed rows (-20,-15) lie above: flush to the top.
      {0, 8, "(0,31:0,5)", -20, 6},
      // Taller than the load: cut to its rows.
      {0, 8, "(0,31:0,7)", 12, 40},
      // Right of and below the load: flush right, with the load's rows.
      {40, 15, "(16,31:0,7)", 20, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    DmaPipeline p(Kernel("f", "__a", "__b"));
    p.AddDma("__a", true, 0, 0, 32, 8);
    p.AddDma("__b", false, c.store_x, c.store_y, c.store_w, c.store_h);
    p.Connect();
    Calculate(&p);
    EXPECT_EQ(p.Region("__a"), c.a);
  }
}

// A kernel that reads `in` at the offset (dx, dy) and writes what it read to `out`.
std::string OffsetKernel(const std::string& in, const std::string& out, int dx, int dy) {
  const std::string x = std::to_string(dx), y = std::to_string(dy);
  return "[f]\n!visa\n.buffer " + in + " IN[0].b16 1/1:1/1 [" + x + ".." + x + "][" + y + ".." + y +
         "][0..0][0..4294967295][0..4294967295] -1 -1 16\n.buffer " + out +
         " OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\ninput.b16 t1 <- " + in +
         ", x, 1, " + x + ", 1, y, 1, " + y + ", 1, 0;\noutput.b16 " + out + ", x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;\n"
         "terminate.b16;\n";
}

// A read of a padded input wholly outside its padding region reads padding only: along each axis on
// which it misses the region it moves flush to the nearest edge, keeping its size up to the
// region's; along an axis on which they overlap it stays (the load then cuts it to its rows).
TEST_F(ImageRegionCalculatorTest, ReadsOutsideThePaddingRegionMoveIntoIt) {
  struct Case {
    int dx, dy;
    int64_t store_h;
    const char* a;
  } cases[] = {
      {0, 4, 4, "(0,15:4,7)"},       // overlapping: the intersection
      {0, 9, 4, "(0,15:4,7)"},       // below: rows 9..12 to 4..7
      {0, 9, 16, "(0,15:0,7)"},      // below, taller than the image: all its rows
      {2, -12, 4, "(0,17:0,3)"},     // above: rows -12..-9 to 0..3, columns 2..17 stay
      {40, 9, 4, "(16,31:4,7)"},     // right of and below
      {-40, -12, 4, "(0,15:0,3)"},   // left of and above
      {-40, 6, 4, "(0,15:4,7)"},     // left, rows 6..9 overlapping: they stay, the load cuts them
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
    DmaPipeline p(OffsetKernel("__a", "__b", c.dx, c.dy));
    CalculatePaddedRead(&p, 8, c.store_h, PADDING_CONSTANT, 9);
    EXPECT_EQ(p.Region("__a"), c.a);
  }
}

// A stage that writes 38 columns of its output at a time (offsets 0 to 37) has no region for an
// output narrower than that: the calculation would stop at the padded read of its input, so a
// transfer from outside is checked first. A wide enough output calculates.
TEST_F(ImageRegionCalculatorTest, AnOutputSmallerThanItsWritersWritesIsFoundBeforeTheCalculation) {
  struct Case {
    int64_t store_w;
    const char* refusal;
  } cases[] = {
      {32, "buffer __b of region (0,31:0,7) is smaller than what stage inc writes of it at a time: the stage's "
           "region for it would be (0,-6:0,7)"},
      {37, "the stage's region for it would be (0,-1:0,7)"},
      {38, ""},
      {48, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store_w);
    DmaPipeline p(Kernel("inc", "__a", "__b"));
    p.AddDma("__a", true, 0, 0, 64, 8);
    p.AddDma("__b", false, 0, 0, c.store_w, 8);
    p.Connect();
    PaddingParameter padding;
    padding.method = PADDING_CONSTANT;
    padding.padding_region = base::ImageRegion(0, 63, 0, 7);
    p.pipeline().FindBufferByName("__a")->SetPadding(padding);
    p.Stage("inc")->program()->GetIOBufferWithName("__b")->ExtendWriteOffsets(0, 37, 0, 0);
    const std::string refusal = ImageRegionCalculator(&p.pipeline(), options_).RegionsThatCannotBeCalculated();
    if (*c.refusal == '\0') {
      EXPECT_EQ(refusal, "");
      Calculate(&p);
      EXPECT_EQ(p.Region("__b"), "(0," + std::to_string(c.store_w - 1) + ":0,7)");
      EXPECT_TRUE(p.Stage("inc")->image_region().IsValid());
    } else {
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
      EXPECT_FATAL(Calculate(&p), "common.cc", "Check failed: IsValid() ");
    }
  }
}

// A read of a periodically padded input also takes the image positions its padding repeats: the
// image's first period rows (columns) for a read before the image, its last period ones for a read
// past it, and only those a read shorter than the period reaches. The image is 32 x 8 from (0, 0);
// the top is then rounded down to a multiple of 4.
TEST_F(ImageRegionCalculatorTest, PeriodicPaddingReadsTheImagePositionsItRepeats) {
  struct Case {
    int dx, dy, period;
    int64_t store_h;
    const char* a;
  } cases[] = {
      {0, 5, 8, 8, "(0,15:0,7)"},      // rows 5..12: 8..12 repeat 0..4
      {0, 6, 5, 4, "(0,15:0,7)"},      // rows 6..9: 8..9 repeat 3..4 (top 3 rounded down)
      {0, 5, 8, 3, "(0,15:4,7)"},      // rows 5..7: no padding read, the intersection
      {0, -5, 8, 8, "(0,15:0,7)"},     // rows -5..2: -5..-1 repeat 3..7
      {0, -3, 8, 4, "(0,15:0,7)"},     // rows -3..0: -3..-1 repeat 5..7
      {0, -3, 4, 4, "(0,15:0,3)"},     // with period 4: 1..3
      {0, 9, 3, 4, "(0,15:4,7)"},      // below: rows 9..12 repeat 6, 7, 5, 6 (flush: 4..7)
      {0, 9, 8, 2, "(0,15:0,7)"},      // below: rows 9..10 repeat 1..2, beside the flush rows 6..7
      {24, 0, 16, 8, "(16,31:0,7)"},   // columns 24..39: 32..39 repeat 16..23
      {24, 0, 32, 8, "(0,31:0,7)"},    // with period 32: 0..7
      {0, 9, 16, 2, "(0,15:4,7)"},     // a period longer than the image: rows below 0 are left out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy) + " period " + std::to_string(c.period));
    DmaPipeline p(OffsetKernel("__a", "__b", c.dx, c.dy));
    CalculatePaddedRead(&p, 8, c.store_h, PADDING_PERIODIC, c.period);
    EXPECT_EQ(p.Region("__a"), c.a);
  }
}

// Repeat-image padding repeats the whole image, a period of its width along x and of its height
// along y: a read also takes the image positions its padding repeats. The image is 32 x 8 from
// (0, 0); the top is then rounded down to a multiple of 4.
TEST_F(ImageRegionCalculatorTest, RepeatImagePaddingReadsTheImagePositionsItRepeats) {
  struct Case {
    int dx, dy;
    int64_t store_h;
    const char* a;
  } cases[] = {
      {-20, 0, 8, "(0,27:0,7)"},   // columns -20..-5 repeat 12..27, beside the flush columns 0..15
      {24, 0, 8, "(0,31:0,7)"},    // columns 24..39: 32..39 repeat 0..7
      {44, 4, 4, "(12,31:4,7)"},   // columns 44..59 repeat 12..27, beside the flush columns 16..31
      {0, 9, 2, "(0,15:0,7)"},     // rows 9..10 repeat 1..2, beside the flush rows 6..7
      {0, 17, 1, "(0,15:0,7)"},    // row 17 repeats 1, two images down
      {0, -3, 2, "(0,15:0,6)"},    // rows -3..-2 repeat 5..6, beside the flush rows 0..1
      {0, 1, 4, "(0,15:0,4)"},     // rows 1..4: no padding read, the intersection
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
    DmaPipeline p(OffsetKernel("__a", "__b", c.dx, c.dy));
    CalculatePaddedRead(&p, 8, c.store_h, PADDING_REPEAT_IMAGE, 0);
    EXPECT_EQ(p.Region("__a"), c.a);
  }
}

// A full-width line buffer padded periodically and read past its image's top or bottom keeps a
// period of rows more than its readers' windows need, unless it holds no more rows than they do; a
// read past the image along an axis on which the period is longer than the image is refused with
// the buffer, the positions read (whole traversal steps), the image's and the period. Image 32 x 64.
TEST_F(ImageRegionCalculatorTest, PeriodicPaddingKeepsItsRowsAndRefusesAPeriodLongerThanTheImage) {
  struct Case {
    int dx, dy, period;
    int64_t store_h;
    int64_t extra_rows;  // for windows of 4 rows
    const char* refusal;
  } cases[] = {
      {0, 5, 8, 64, 8, ""},   // rows 5..68: 64..68 repeat 56..60
      {0, -5, 8, 16, 8, ""},  // rows -5..10: -5..-1 repeat 3..7
      {0, 5, 1, 64, 0, ""},   // period 1: the last row, the last written
      {0, 0, 8, 16, 0, ""},   // rows 0..15: no padding
      {0, 60, 80, 4, 0,       // a buffer of rows 60..63 holds no more than the windows
       "buffer __a is read at rows 60..75, past its image's rows 0..63 (64 rows), with periodic padding of period 80, "
       "longer than the image: the rows it would repeat lie outside it"},
      {24, 0, 40, 16, 0,
       "buffer __a is read at columns 24..39, past its image's columns 0..31 (32 columns), with periodic padding of "
       "period 40, longer than the image: the columns it would repeat lie outside it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy) + " period " + std::to_string(c.period));
    DmaPipeline p(OffsetKernel("__a", "__b", c.dx, c.dy));
    CalculatePaddedRead(&p, 64, c.store_h, PADDING_PERIODIC, c.period);
    PipelineBuffer* a = p.pipeline().FindBufferByName("__a");
    EXPECT_EQ(PeriodicPaddingRows(a, 4), c.extra_rows) << p.Region("__a");
    EXPECT_EQ(PeriodicPaddingRows(a, a->image_region().bottom - a->image_region().top + 1), 0);
    EXPECT_EQ(PeriodLongerThanImage(p.pipeline()), c.refusal);
  }
}

TEST_F(ImageRegionCalculatorTest, ClonedOutputBuffersSplitTheOutputTransfer) {
  DmaPipeline p(Kernel("f", "__a", "__b"));
  p.AddDma("__a", true, 0, 0, 96, 16);
  p.AddDma("__b", false, 0, 0, 96, 16);
  p.Connect();
  Pipeline& pipeline = p.pipeline();
  PipelineStage* f = p.Stage("f");
  PipelineStage* store = p.Stage("store___b");
  PipelineBuffer* a = pipeline.FindBufferByName("__a");
  pipeline.UpdatePreloadBufferLists();
  std::vector<PipelineBuffer*> clones{pipeline.FindBufferByName("__b")};
  for (int32_t i = 1; i < 3; ++i) {
    PipelineStage* clone = pipeline.CloneStage(f, i);
    PipelineBuffer* b = pipeline.CloneBuffer(clones[0]);
    a->AddReader(clone);
    b->AddWriter(clone);
    b->AddReader(store);
    clone->dependencies().Reset(clone);
    clones.push_back(b);
  }
  Calculate(&p);
  const DmaOperation* operation = p.Operation("store___b");
  EXPECT_EQ(operation->split_width, 32);
  EXPECT_EQ(operation->split_boundary, ComputeSplitBoundary({0, 95, 0, 15}, 3, 32, 64));
  const std::vector<base::ImageRegion> strips =
      SplitImageRegionVertically({0, 95, 0, 15}, 3, 32, operation->split_boundary, true);
  int64_t next_left = 0;
  for (size_t i = 0; i < clones.size(); ++i) {
    EXPECT_EQ(clones[i]->image_region(), strips[i]) << i;
    EXPECT_EQ(clones[i]->image_region().left, next_left) << i;
    next_left = clones[i]->image_region().right + 1;
  }
  EXPECT_EQ(next_left, 96);
  // Every clone of the stage iterates over its own strip.
  EXPECT_EQ(Text(pipeline.compute_stages()[2]->image_region()), Text(strips[2]));
}

TEST_F(ImageRegionCalculatorTest, TwoGroupsOfDmaInputsStop) {
  DmaPipeline p(Kernel("f", "__a", "__b") + Kernel("g", "__a", "__c"));
  p.AddDma("__a", true, 0, 0, 32, 16);
  p.AddDma("__b", false, 0, 0, 32, 16);
  p.Connect();
  p.pipeline().FindBufferByName("__c")->AddReader(p.Stage("store___b"));
  EXPECT_FATAL(Calculate(&p), "image_region_calculator.cc",
               "Check failed: cluster_map.size() <= 1 A DMA stage reads buffers of more than one name: store___b");
}

TEST_F(ImageRegionCalculatorTest, SkipOutputPixels) {
  const auto run = [this](const std::string& entry, int32_t store_x) {
    DmaPipeline p(Kernel("f", "__a", "__b",
                         ".property __translator_option_skip_output_pixels=\"" + entry + "\"\n"));
    p.AddDma("__a", true, -8, -8, 64, 32);
    p.AddDma("__b", false, store_x, -2, 16, 8);
    p.Connect();
    Calculate(&p);
    return Text(p.Stage("f")->image_region());
  };
  // The output region starts at -4 (rounded from -2): 4 skipped columns reach 0, rows are only
  // raised for the matching prefix.
  EXPECT_EQ(run("__b:4:2", -2), "(0,13:-2,5)");
  EXPECT_EQ(run("__b:4:4", -4), "(0,11:0,5)");
  EXPECT_EQ(run("__x:4:4", -4), "(-4,11:-4,5)");
  EXPECT_FATAL(run("__b:5:0", -4), "image_region_calculator.cc", "Check failed: output_region.left <= 0 ");
}

TEST_F(ImageRegionCalculatorTest, SkipOutputPixelsEntriesAreParsedStrictly) {
  struct Case {
    const char* entry;
    const char* why;
  } cases[] = {
      {"__b:1", "expected <buffer prefix>:<columns>:<rows>"},
      {"__b:1:2:3", "expected <buffer prefix>:<columns>:<rows>"},
      {":1:2", "empty buffer prefix"},
      {"__b:-1:0", "columns must be a decimal count from 0 to 65535"},
      {"__b:1x:0", "columns must be a decimal count from 0 to 65535"},
      {"__b:65536:0", "columns must be a decimal count from 0 to 65535"},
      {"__b:0:", "rows must be a decimal count from 0 to 65535"},
      {"__b:0: 1", "rows must be a decimal count from 0 to 65535"},
  };
  for (const Case& c : cases) {
    SkipOutputPixels skip;
    std::string error;
    EXPECT_FALSE(ParseSkipOutputPixels(c.entry, &skip, &error)) << c.entry;
    EXPECT_EQ(error, std::string("Invalid value '") + c.entry +
                         "' for program property __translator_option_skip_output_pixels: " + c.why);
  }
  SkipOutputPixels skip;
  std::string error;
  ASSERT_TRUE(ParseSkipOutputPixels("__b.part:65535:0", &skip, &error)) << error;
  EXPECT_EQ(skip.prefix, "__b.part");
  EXPECT_EQ(skip.columns, 65535);
  EXPECT_EQ(skip.rows, 0);

  DmaPipeline p(Kernel("f", "__a", "__b", ".property __translator_option_skip_output_pixels=\"__b:x:0\"\n"));
  p.AddDma("__a", true, 0, 0, 32, 16);
  p.AddDma("__b", false, 0, 0, 32, 16);
  p.Connect();
  EXPECT_FATAL(Calculate(&p), "image_region_calculator.cc",
               "Check failed: ParseSkipOutputPixels(entry, &skip, &error) Invalid value '__b:x:0' for program "
               "property __translator_option_skip_output_pixels: columns must be a decimal count from 0 to 65535");
}

TEST_F(ImageRegionCalculatorTest, FractionalInputsWidenTheirRegion) {
  struct Case {
    int32_t store_x;
    const char* a;
  } cases[] = {
      {0, "(0,62:0,15)"},  // (0,42) already aligned: 20 more columns
      {8, "(4,66:0,15)"},  // (5,47): left moves by 1, 19 more columns
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    DmaPipeline p(BlurKernel("f", "__a", "__b", 0, "", 2, 3));
    p.AddDma("__a", true, 0, 0, 128, 16);
    p.AddDma("__b", false, c.store_x, 0, 64, 16);
    p.Connect();
    Calculate(&p);
    EXPECT_EQ(p.Region("__a"), c.a);
  }
}

TEST_F(ImageRegionCalculatorTest, GatheredDataSizesTheCoordinateBuffer) {
  // c computes coordinates from a; the coordinate DMA sends them; the data DMA delivers d gathered in
  // 8 x 8 blocks; k reads d and writes o.
  DmaPipeline p(Kernel("c", "__a", "__coords") + Kernel("k", "__d", "__o"));
  p.AddDma("__a", true, 0, 0, 64, 32);
  p.AddDma("__coords", false, 0, 0, 16, 16);
  p.AddDma("__d", true, 0, 0, 64, 32);
  p.AddDma("__o", false, 0, 0, 64, 32);
  for (const char* name : {"store___coords", "load___d"}) {
    DmaOperation* operation = p.Operation(name);
    operation->gather_mode = true;
    operation->gather_channel_info.present = true;
    operation->gather_channel_info.fifo_id = 7;
    operation->gather_channel_info.type =
        name[0] == 's' ? GatherChannelInfo::kGatherCoordinate : GatherChannelInfo::kGatherData;
    operation->gather_channel_info.block_width = 8;
    operation->gather_channel_info.block_height = 8;
  }
  p.Connect();
  Calculate(&p);
  EXPECT_EQ(p.Region("__d"), "(0,63:0,31)");
  EXPECT_EQ(p.Region("__coords"), "(0,7:0,15)");
  EXPECT_EQ(Text(p.Stage("store___coords")->image_region()), "(0,7:0,15)");
  EXPECT_EQ(Text(p.Stage("load___d")->image_region()), "(0,63:0,31)");
  // The coordinate kernel runs over the coordinate region and reads that much of a.
  EXPECT_EQ(Text(p.Stage("c")->image_region()), "(0,7:0,15)");
  EXPECT_EQ(p.Region("__a"), "(0,7:0,15)");
}

}  // namespace
}  // namespace mapping
