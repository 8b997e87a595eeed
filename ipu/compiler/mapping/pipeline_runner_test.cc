// The pipeline runner on small pipelines whose buffer statistics are worked out by hand in each test.
// Every pipeline is 64 columns wide and runs along y; "rows a..b" are inclusive.
#include "ipu/compiler/mapping/pipeline_runner.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "ipu/compiler/analysis/access_analysis_test_util.h"
#include "ipu/compiler/analysis/traversal_loop_info.h"
#include "ipu/compiler/mapping/buffer_sizing_test_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"

namespace mapping {
namespace {

using analysis::BUFFER_READ_FINISH;
using analysis::BUFFER_READ_START;
using analysis::BUFFER_WRITE_FINISH;
using analysis::BUFFER_WRITE_START;

// "min m, write w, read r, reuse u, current c, previous p" plus ", candidate" and ", disabled".
std::string Stats(const BufferStats& stats) {
  std::ostringstream os;
  os << "min " << stats.min_required_lines << ", write " << stats.write_lines << ", read " << stats.read_lines
     << ", reuse " << stats.reuse_lines << ", current " << stats.lines_from_current << ", previous "
     << stats.lines_from_prev;
  if (stats.sliding_buffer_candidate) os << ", candidate";
  if (stats.sliding_buffer_disabled) os << ", disabled";
  return os.str();
}

// The runner's verbose lines captured so far, without their prefixes.
std::vector<std::string> TakeRunnerLines() {
  std::vector<std::string> lines;
  for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) {
    // "pipeline_runner.cc:<line> " comes first.
    const std::string line = entry.text.substr(entry.text.find(' ') + 1);
    lines.push_back(line.substr(0, line.find('\n')));
  }
  return lines;
}

// The lines that contain `text`.
std::vector<std::string> Containing(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> result;
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) result.push_back(line);
  }
  return result;
}

class PipelineRunnerTest : public sizing_testing::SizingFixture {
 protected:
  std::unique_ptr<PipelineRunner> RunY(const std::set<PipelineBuffer*>& candidates = {}) {
    pipeline_.UpdateTopologicalOrder();
    std::unique_ptr<PipelineRunner> runner = BuildPipelineRunner(&pipeline_, candidates, false);
    runner->Run();
    return runner;
  }
  // With the runner's steps logged.
  std::unique_ptr<PipelineRunner> RunYLogged(const std::set<PipelineBuffer*>& candidates = {}) {
    base_logging::SetVerboseModuleLevel("pipeline_runner", 3);
    base_testing::TakeAndroidLog();
    std::unique_ptr<PipelineRunner> runner = RunY(candidates);
    base_logging::SetVerboseModuleLevel("pipeline_runner", 0);
    lines_ = TakeRunnerLines();
    return runner;
  }

  // An input DMA over rows load_top..load_bottom writes "img" (rows 0..31) four rows a step; a kernel
  // stepping eight rows reads rows -2..9 around each step.
  std::unique_ptr<PipelineRunner> RunTwoStages(int64_t load_top, int64_t load_bottom) {
    load_ = Dma("load", "img", true, 4, load_top, load_bottom);
    kernel_ = Kernel("k", {{"img", IO_INPUT}}, 8, 0, 31);
    img_ = Buffer("img", load_, {kernel_}, 0, 31);
    ReadRows(kernel_, "img", -2, 9);
    return RunY();
  }
  static constexpr char kTwoStageStats[] =
      "min 14, write 4, read (12:12), reuse (4:4), current (2:2), previous (10:10)";

  std::vector<std::string> lines_;
  PipelineStage* load_ = nullptr;
  PipelineStage* kernel_ = nullptr;
  PipelineBuffer* img_ = nullptr;
};

// An input DMA writes "img" (rows 0..31) four rows a step; a kernel stepping eight rows reads rows -2..9
// around each step, twelve rows of which the next step reads four again.
//
// The kernel's first window (-2..9) reaches past the top, so it reads once rows 0..11 are written
// and then releases rows 0..5 (its next window starts at 6). The DMA writes 12..15 and 16..19 (rows
// 6..19 held: 14), which the window 6..17 waits for; of that window rows 16..17 come from the
// DMA's latest step (16..19, previous to its cursor now at 20..23) and ten from earlier ones. Window
// 14..25 likewise waits for 24..27 (rows 14..27 held: 14 again), and 22..33 reaches past the bottom,
// so only the two windows inside the image are counted.
TEST_F(PipelineRunnerTest, TwoStagesReadingInY) {
  std::unique_ptr<PipelineRunner> runner = RunTwoStages(0, 31);
  EXPECT_EQ(Stats(runner->GetBufferStats(img_)), kTwoStageStats);
  EXPECT_TRUE(runner->FindStageRunner(load_)->IsFinished());
  EXPECT_TRUE(runner->FindStageRunner(kernel_)->IsFinished());
}

// The same pipeline with the DMA starting eight rows above the buffer and going on 32 rows below it.
// Its first two writes lie outside the image and pass although nothing has been read; they hold no
// lines, so the statistics are those of the pipeline above. Once the kernel has finished, the DMA
// (at rows 32..35 of its 56) is the only stage left, and the run is complete.
TEST_F(PipelineRunnerTest, WritesOutsideTheImagePassAndUnfinishedInputDmasDoNotHoldTheRun) {
  std::unique_ptr<PipelineRunner> runner = RunTwoStages(-8, 63);
  EXPECT_EQ(Stats(runner->GetBufferStats(img_)), kTwoStageStats);
  EXPECT_TRUE(runner->FindStageRunner(kernel_)->IsFinished());
  const StageRunner* dma = runner->FindStageRunner(load_);
  EXPECT_FALSE(dma->IsFinished());
  EXPECT_EQ(dma->current_iteration(), 10);
  EXPECT_EQ(dma->max_iteration(), 17);
}

// A kernel that reads rows 0..11 of its own accumulator around each four-row step before writing the
// step's four rows. Another reader would wait for twelve written rows first; the writer's own reads
// never wait, so it holds only the four rows from its read position to the end of its write (4
// rows at every step). Its reads are compared with its current write: four rows from it, eight from
// before, in the two windows inside rows 0..15.
TEST_F(PipelineRunnerTest, ABufferReadOnlyByItsWriterNeverBlocks) {
  PipelineStage* kernel = Kernel("x", {{"acc", IO_ACCUMULATOR}}, 4, 0, 15);
  PipelineBuffer* acc = Buffer("acc", kernel, {kernel}, 0, 15, PipelineBuffer::ACCUMULATOR);
  ReadRows(kernel, "acc", 0, 11);
  Order(kernel, {{"acc", BUFFER_READ_START}, {"acc", BUFFER_WRITE_START}, {"acc", BUFFER_WRITE_FINISH},
                 {"acc", BUFFER_READ_FINISH}});
  std::unique_ptr<PipelineRunner> runner = RunY();
  EXPECT_EQ(Stats(runner->GetBufferStats(acc)),
            "min 4, write 4, read (12:12), reuse (8:8), current (4:4), previous (8:8)");
  EXPECT_TRUE(runner->FindStageRunner(kernel)->IsFinished());
}

// A diamond: a DMA writes "a" (rows 0..7, four a step), k1 reads it and writes "b", k2 reads "b" and
// then "a". "a" is a sliding-buffer candidate, so its writer may only go ahead while every other
// reader waits at a read of one of its buffers; k2 waits for "b", whose writer is k1. At the start
// nothing can move: the DMA (sliding check), k1 and k2 (nothing written). Policy 1 cannot pass the
// sliding check either; policy 2 gives up the sliding buffer and forces the first write of "a" (four
// rows held). From then on the stages move in step, each reading the four rows just written: both
// buffers need four rows, all of every read from the writer's latest step.
TEST_F(PipelineRunnerTest, SlidingBufferCandidateIsGivenUpUnderForcedWrite) {
  PipelineStage* load = Dma("load", "a", true, 4, 0, 7);
  PipelineStage* k1 = Kernel("k1", {{"a", IO_INPUT}, {"b", IO_OUTPUT}}, 4, 0, 7);
  PipelineStage* k2 = Kernel("k2", {{"a", IO_INPUT}, {"b", IO_INPUT}}, 4, 0, 7);
  PipelineBuffer* a = Buffer("a", load, {k1, k2}, 0, 7);
  PipelineBuffer* b = Buffer("b", k1, {k2}, 0, 7);
  Order(k1, {{"a", BUFFER_READ_START}, {"a", BUFFER_READ_FINISH}, {"b", BUFFER_WRITE_START},
             {"b", BUFFER_WRITE_FINISH}});
  Order(k2, {{"b", BUFFER_READ_START}, {"b", BUFFER_READ_FINISH}, {"a", BUFFER_READ_START},
             {"a", BUFFER_READ_FINISH}});
  std::unique_ptr<PipelineRunner> runner = RunYLogged({a});
  const std::vector<std::string> disabling = Containing(lines_, "Disabling sliding buffer");
  EXPECT_EQ(Stats(runner->GetBufferStats(a)),
            "min 4, write 4, read (4:4), reuse (0:0), current (4:4), previous (0:0), candidate, disabled");
  EXPECT_EQ(Stats(runner->GetBufferStats(b)),
            "min 4, write 4, read (4:4), reuse (0:0), current (4:4), previous (0:0)");
  ASSERT_EQ(disabling.size(), 1u);
  EXPECT_EQ(disabling[0], "  Disabling sliding buffer for buffer0(a}");

  // Not a candidate, the same pipeline runs in step from the start and keeps its numbers.
  std::unique_ptr<PipelineRunner> plain = BuildPipelineRunner(&pipeline_, {}, false);
  plain->Run();
  EXPECT_EQ(Stats(plain->GetBufferStats(a)),
            "min 4, write 4, read (4:4), reuse (0:0), current (4:4), previous (0:0)");
}

// Kernel A writes "b1" and then "b2", four rows a step over rows 0..15. Kernel B reads "b2" (rows 0..11
// around each step) before "b1" (its step's four rows); an output DMA C also reads "b1".
//
// A writes 0..3 of both; C reads b1's 0..3. A's next write of b1 (4..7) must wait: B has not
// released b1's rows 0..3 and is not waiting for 4..7. B waits for b2's 12 rows, C for b1's 4..7:
// nothing moves. B waits for A and A for B (who could read b1): a two-stage component. Policy 1 takes
// B first (excess 0: a read) and then A (excess 8 - 0 - 4 = 4): A's write goes ahead because C waits
// for it, and b1 grows to 8 rows. The same happens at 8..11 (b1: 12 rows); b2 grows along (its one
// reader waits for each write). Once b2 holds rows 0..11, B reads: of b2's window 0..11, four rows
// come from A's latest step (8..11) and eight from before; of b1's rows 0..3 none come from A's
// latest step (8..11), while C's reads and B's last one (12..15) come wholly from it. Later writes
// fit in the rows already held.
TEST_F(PipelineRunnerTest, MutualWaitIsBrokenByPolicyOneInOrderOfExcess) {
  PipelineStage* writer = Kernel("A", {{"b1", IO_OUTPUT}, {"b2", IO_OUTPUT}}, 4, 0, 15);
  PipelineStage* reader = Kernel("B", {{"b1", IO_INPUT}, {"b2", IO_INPUT}}, 4, 0, 15);
  PipelineStage* store = Dma("C", "b1", false, 4, 0, 15);
  PipelineBuffer* b1 = Buffer("b1", writer, {reader, store}, 0, 15);
  PipelineBuffer* b2 = Buffer("b2", writer, {reader}, 0, 15);
  ReadRows(reader, "b2", 0, 11);
  Order(writer, {{"b1", BUFFER_WRITE_START}, {"b1", BUFFER_WRITE_FINISH}, {"b2", BUFFER_WRITE_START},
                 {"b2", BUFFER_WRITE_FINISH}});
  Order(reader, {{"b2", BUFFER_READ_START}, {"b1", BUFFER_READ_START}, {"b1", BUFFER_READ_FINISH},
                 {"b2", BUFFER_READ_FINISH}});
  std::unique_ptr<PipelineRunner> runner = RunYLogged();
  EXPECT_EQ(Stats(runner->GetBufferStats(b1)),
            "min 12, write 4, read (4:4), reuse (0:0), current (0:4), previous (0:4)");
  EXPECT_EQ(Stats(runner->GetBufferStats(b2)),
            "min 12, write 4, read (12:12), reuse (8:8), current (4:4), previous (8:8)");
  // Twice: B tried first, then A, which goes ahead; policy 2 is never needed.
  EXPECT_EQ(Containing(lines_, "SCC:"), std::vector<std::string>(2, "SCC: stage1 stage0"));
  EXPECT_EQ(Containing(lines_, "write_policy 1"),
            std::vector<std::string>({"Running B: cur iter 0, max iter 3, cur pos 0, write_policy 1",
                                      "Running A: cur iter 1, max iter 3, cur pos 0, write_policy 1",
                                      "Running B: cur iter 0, max iter 3, cur pos 0, write_policy 1",
                                      "Running A: cur iter 2, max iter 3, cur pos 0, write_policy 1"}));
  EXPECT_TRUE(Containing(lines_, "write_policy 2").empty());
  EXPECT_EQ(Containing(lines_, "Force Write").size(), 2u);
}

// A software-pipelined kernel read from text (its loads run one 16-column step ahead, its stores one
// behind; buffers "__in" and "__out") between an input and an output DMA of 16 x 8 transfers, all
// over 64 x 64 pixels. As after lowering, its access lists and access regions are stored in the
// program. Along x, the write cursor of "__out" starts one step left of the kernel's origin, so the
// kernel starts at iteration -1 with a write left of the image (which passes) while its read of
// "__in" waits for iteration 0. Then every stage moves in step, one 16-column step at a time (16
// columns held, each read wholly from the writer's latest step); along y likewise with 8 rows.
TEST_F(PipelineRunnerTest, SoftwarePipelinedKernelFromTextRunsAlongXAndY) {
  toolkit_testing::ParsedProgram program(access_testing::PipelinedNest());
  program->traversal_method().stride_x = 16;
  program->traversal_method().stride_y = 8;
  analysis::StoreBufferAccessLists(program.get());
  analysis::UpdateBufferAccessRegions(program.get());
  PipelineStage* load = Dma("load", "__in", true, 8, 0, 63, 16);
  PipelineStage* kernel = pipeline_.CreateComputeStage(program.get());
  kernel->set_image_region(base::ImageRegion(0, 63, 0, 63));
  PipelineStage* store = Dma("store", "__out", false, 8, 0, 63, 16);
  PipelineBuffer* in = Buffer("__in", load, {kernel}, 0, 63);
  PipelineBuffer* out = Buffer("__out", kernel, {store}, 0, 63);
  pipeline_.UpdateTopologicalOrder();

  std::unique_ptr<PipelineRunner> x = BuildPipelineRunner(&pipeline_, {}, true);
  const StageRunner* kernel_runner = x->FindStageRunner(kernel);
  EXPECT_EQ(kernel_runner->current_iteration(), -1);
  EXPECT_EQ(kernel_runner->max_iteration(), 3);
  std::vector<std::string> accesses;
  for (const StageRunner::Access& access : kernel_runner->accesses()) {
    std::ostringstream os;
    os << access;
    accesses.push_back(os.str());
  }
  EXPECT_EQ(accesses, std::vector<std::string>({"buffer0:read_start:0, s(0:15),b(0:15)[16]",
                                                "buffer0:read_finish:0, s(0:15),b(0:15)[16]",
                                                "buffer1:write_start, s(-16:-1),b(-16:-1)[16]",
                                                "buffer1:write_finish, s(-16:-1),b(-16:-1)[16]"}));
  x->Run();
  const std::string in_step = "min 16, write 16, read (16:16), reuse (0:0), current (16:16), previous (0:0)";
  EXPECT_EQ(Stats(x->GetBufferStats(in)), in_step);
  EXPECT_EQ(Stats(x->GetBufferStats(out)), in_step);

  std::unique_ptr<PipelineRunner> y = BuildPipelineRunner(&pipeline_, {}, false);
  y->Run();
  const std::string row_step = "min 8, write 8, read (8:8), reuse (0:0), current (8:8), previous (0:0)";
  EXPECT_EQ(Stats(y->GetBufferStats(in)), row_step);
  EXPECT_EQ(Stats(y->GetBufferStats(out)), row_step);
}

// Two kernels of a cyclic pipeline, each starting with a read of what the other writes: no write to
// force, so even policy 2 cannot move them.
TEST_F(PipelineRunnerTest, UnbreakableCycleStops) {
  PipelineStage* x = Kernel("x", {{"a", IO_OUTPUT}, {"b", IO_INPUT}}, 4, 0, 15);
  PipelineStage* y = Kernel("y", {{"a", IO_INPUT}, {"b", IO_OUTPUT}}, 4, 0, 15);
  Buffer("a", x, {y}, 0, 15);
  pipeline_.UpdateTopologicalOrder();
  Buffer("b", y, {x}, 0, 15);  // closes the cycle after the order was taken
  Order(x, {{"b", BUFFER_READ_START}, {"b", BUFFER_READ_FINISH}, {"a", BUFFER_WRITE_START},
            {"a", BUFFER_WRITE_FINISH}});
  Order(y, {{"a", BUFFER_READ_START}, {"a", BUFFER_READ_FINISH}, {"b", BUFFER_WRITE_START},
            {"b", BUFFER_WRITE_FINISH}});
  std::unique_ptr<PipelineRunner> runner = BuildPipelineRunner(&pipeline_, {}, false);
  EXPECT_DEATH(runner->Run(), "Check failed: advanced Deadlock in pipeline runner!");
}

TEST_F(PipelineRunnerTest, BrokenSetUpsStop) {
  PipelineStage* kernel = Kernel("k", {{"out", IO_OUTPUT}, {"lut", IO_LUT}}, 4, 0, 15);
  PipelineBuffer* out = Buffer("out", kernel, {}, 0, 15);
  PipelineBuffer* lut = pipeline_.CreateBuffer("lut", PipelineBuffer::LUT);
  lut->AddReader(kernel);
  pipeline_.UpdateTopologicalOrder();
  // A written line buffer that nobody reads.
  EXPECT_DEATH(BuildPipelineRunner(&pipeline_, {}, false),
               "Check failed: buffer_runner->read_cursors_.size\\(\\) > 0 buffer0: wr\\(0\\)\\(0:3\\), ");
  PipelineStage* store = Dma("store", "out", false, 4, 0, 15);
  out->AddReader(store);
  pipeline_.UpdateTopologicalOrder();
  std::unique_ptr<PipelineRunner> runner = BuildPipelineRunner(&pipeline_, {}, false);
  EXPECT_DEATH(runner->GetBufferStats(lut), "Check failed: buffer_map_.count\\(buffer\\) ");
  // A DMA transfer of no rows.
  store->dma_operation()->transfer_region.height = 0;
  EXPECT_DEATH(BuildPipelineRunner(&pipeline_, {}, false), "has the traversal stride 0 in y");
}

}  // namespace
}  // namespace mapping
