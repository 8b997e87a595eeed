// Traversal-loop access analysis on small kernels: accesses before, in and after the x loop of a
// raster scan (stride 16 x 8), kernels without traversal loops, and the results written into the
// program's buffer records and access lists.
#include "ipu/compiler/analysis/traversal_loop_info.h"

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/analysis/access_analysis_test_util.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/traversal_code_insertion.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace analysis {
namespace {

using toolkit_testing::ParsedProgram;

using access_testing::kBuffers;
using access_testing::Nest;
using access_testing::PipelinedNest;
using access_testing::Sheet;

// Iterations are derived from these values: an x offset is split into whole strides of 16 plus a
// remainder. Set them before calling Create, because the object it returns is already analysed.
void SetStride(Program* program) {
  program->traversal_method().stride_x = 16;
  program->traversal_method().stride_y = 8;
}

// Each case puts a single sheet access before, in or after the x loop and checks the split of its
// x offset into iteration and remainder. Division rounds down: 20 gives iteration 1 and columns
// 4..19, while -1 gives iteration -1 and columns 15..30, since -1 = -16 + 15. After the loop the
// counter has already advanced one stride, so offset 0 belongs to iteration 1 and offset -16 to
// iteration 0.
TEST(TraversalLoopInfoTest, AccessIterationsAndRegionsByPlaceInTheNest) {
  struct Case {
    const char* name;
    std::string pre, kernel, post;
    const char* access;  // printed prefix of the access
    bool is_pre, is_kernel, is_post;
    int32_t iteration;
    // Bounds are inclusive and listed as x low, x high, y low, y high. Only x is reduced by the
    // iteration; a y offset goes straight into the rows, so 3 gives rows 3..10.
    base::ImageRegion region;
  };
  // Left open after the comma so that a case can append its own offset, the closing semicolon and
  // the access that uses st7.
  const std::string in_kernel = "add.b16 st7 <- sx, ";
  // The address registers depend on the place: code before the loop builds on st4, code in the
  // loop on sx and code after it on st6.
  const Case cases[] = {
      {"post-loop at 0", "", "", Sheet("stsheet", "t9", 1, "st6", "sy"), "stsheet", false, false, true, 1,
       {0, 15, 0, 7}},
      {"post-loop at -16", "", "", "add.b16 st8 <- st6, -16;\n" + Sheet("stsheet", "t9", 1, "st8", "sy"), "stsheet",
       false, false, true, 0, {0, 15, 0, 7}},
      {"kernel at -16", "", in_kernel + "-16;\n" + Sheet("stsheet", "t9", 1, "st7", "sy"), "", "stsheet", false,
       true, false, -1, {0, 15, 0, 7}},
      {"kernel at 20, row 3", "", in_kernel + "20;\nadd.b16 st10 <- sy, 3;\n" + Sheet("ldsheet", "t9", 0, "st7", "st10"),
       "", "ldsheet", false, true, false, 1, {4, 19, 3, 10}},
      {"pre-loop at 16", "add.b16 st8 <- st4, 16;\n" + Sheet("ldsheet", "t9", 0, "st8", "sy"), "", "", "ldsheet", true,
       false, false, 1, {0, 15, 0, 7}},
      {"pre-loop at -1", "add.b16 st8 <- st4, -1;\n" + Sheet("ldsheet", "t9", 0, "st8", "sy"), "", "", "ldsheet", true,
       false, false, -1, {15, 30, 0, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedProgram p(Nest(c.pre, c.kernel, c.post));
    SetStride(p.get());
    auto info = TraversalLoopInfo::Create(p.get());
    ASSERT_NE(dynamic_cast<PipelinedLoopInfo*>(info.get()), nullptr);
    // The prefix may be as short as the opcode because each case contains only one sheet access.
    Instruction* access = p.Find(c.access);
    EXPECT_EQ(info->IsPreloopInstruction(access), c.is_pre);
    EXPECT_EQ(info->IsKernelInstruction(access), c.is_kernel);
    EXPECT_EQ(info->IsPostloopInstruction(access), c.is_post);
    const InstructionAccessInfo& stored = info->instruction_access_info().at(access);
    EXPECT_EQ(stored.iteration, c.iteration);
    EXPECT_EQ(stored.access_region, c.region);
    // A single access is its own base.
    EXPECT_EQ(info->GetIteration(access), c.iteration);
    EXPECT_EQ(info->GetIterationInfo(access), c.region);
  }
}

// Pipelining splits one logical load and one logical store across the loop boundary. The kernel
// loads for the next iteration (1) while the pre-loop load covers iteration 0; the kernel stores
// for the previous one (-1) and the post-loop store finishes iteration 0.
TEST(TraversalLoopInfoTest, SoftwarePipelinedLoadsAndStoresShareBaseIterations) {
  ParsedProgram p(PipelinedNest());
  SetStride(p.get());
  auto info = TraversalLoopInfo::Create(p.get());
  Instruction* pre_load = p.Find("ldsheet.b16 t20");
  Instruction* kernel_load = p.Find("ldsheet.b16 t21");
  Instruction* kernel_store = p.Find("stsheet.b16 t22");
  Instruction* post_store = p.Find("stsheet.b16 t23");

  EXPECT_EQ(info->GetIteration(pre_load), 0);
  EXPECT_EQ(info->GetIteration(kernel_load), 1);
  EXPECT_EQ(info->GetIteration(kernel_store), -1);
  EXPECT_EQ(info->GetIteration(post_store), 0);

  const BufferAccessInfo& in = info->GetBufferAccessInfo(0, true);
  EXPECT_TRUE(in.is_input);
  EXPECT_EQ(in.sheet_accesses, (std::vector<Instruction*>{pre_load, kernel_load}));
  EXPECT_EQ(in.iterations, base::Range(0, 1));
  // Each region is relative to its own access's base iteration, so two loads one stride apart both
  // contribute columns 0..15 and the union does not grow to 0..31.
  EXPECT_EQ(in.access_region, base::ImageRegion(0, 15, 0, 7));
  const BufferAccessInfo& out = info->GetBufferAccessInfo(1, false);
  EXPECT_FALSE(out.is_input);
  EXPECT_EQ(out.sheet_accesses, (std::vector<Instruction*>{kernel_store, post_store}));
  EXPECT_EQ(out.iterations, base::Range(-1, 0));
  // Nothing writes the input or reads the output.
  EXPECT_TRUE(info->GetBufferAccessInfo(0, false).sheet_accesses.empty());
  // A direction without accesses still has an entry, and its range is the empty (0, -1), which
  // differs from (0, 0), a real access at iteration 0.
  EXPECT_EQ(info->GetBufferAccessInfo(1, true).iterations, base::Range(0, -1));

  // Only kernel accesses count here, so the result is 1 although the buffer's full range starts at
  // 0 with the pre-loop load.
  EXPECT_EQ(info->GetMinIteration(0, true), 1);
  EXPECT_EQ(info->GetMinIteration(1, false), -1);
  EXPECT_EQ(info->GetMinIteration(1, true), 0);
  EXPECT_EQ(info->GetPreloopAccesses(0, true), std::vector<Instruction*>{pre_load});
  EXPECT_EQ(info->GetKernelAccesses(0, true), std::vector<Instruction*>{kernel_load});
  EXPECT_EQ(info->GetPostloopAccesses(1, false), std::vector<Instruction*>{post_store});
  EXPECT_EQ(info->GetAccessesByIteration(1, false),
            (std::map<int32_t, Instruction*>{{-1, kernel_store}, {0, post_store}}));

  // Addresses: the counter of the access's place and the stride times the iteration (one less
  // after the loop, whose counter is already past the last iteration).
  const translation::OperandWithOffset pre_x = info->GetAddressX(pre_load, 2);
  // Input 1 of the load is its x address, produced by an add on the pre-loop counter. Following
  // that add's first input therefore yields the counter itself, which must be the base, with 2 *
  // 16 = 32 as offset.
  EXPECT_EQ(pre_x.base, pre_load->Input(1)->producer()->Input(0));
  EXPECT_EQ(pre_x.offset, 32);
  EXPECT_EQ(info->GetAddressX(kernel_load, -1).base, p.Find("loop.b16 handle5")->Output(1));
  EXPECT_EQ(info->GetAddressX(kernel_load, -1).offset, -16);
  EXPECT_EQ(info->GetAddressX(post_store, 1).base, p.Find("endloop.b16 null, st6")->Output(1));
  // After the loop the offset is (1 - 1) * 16 = 0, matching the case above in which a post-loop
  // access at offset 0 belongs to iteration 1.
  EXPECT_EQ(info->GetAddressX(post_store, 1).offset, 0);
  // The row address comes from the outer loop's counter and the y stride, 3 * 8 = 24, and takes no
  // instruction because it does not depend on the access's place.
  EXPECT_EQ(info->GetAddressY(3).base, p.Find("loop.b16 handle2")->Output(1));
  EXPECT_EQ(info->GetAddressY(3).offset, 24);

  UpdateBufferAccessRegions(p.get());
  const InputOutputBuffer& in_record = p->GetIOBuffer(0);
  EXPECT_EQ(in_record.in_access_.x_low, 0);
  EXPECT_EQ(in_record.in_access_.x_high, 15);
  EXPECT_EQ(in_record.in_access_.y_high, 7);
  // The record holds the low end of the whole range, 0 from the pre-loop load, and not the kernel
  // minimum of 1. For the output the low end is -1, from the kernel store.
  EXPECT_EQ(in_record.input_access_iteration_, 0);
  EXPECT_EQ(p->GetIOBuffer(1).output_access_iteration_, -1);
  EXPECT_EQ(p->GetIOBuffer(1).out_access_.x_high, 15);
}

// The loads sit at x offsets 0, 16 and 32, so their own iterations are 0, 1 and 2, yet the base
// iterations come out as 0, 1 and 1. The third access keeps its true position by having the
// missing stride added to its region: 32 - 1 * 16 = 16, hence columns 16..31.
TEST(TraversalLoopInfoTest, KernelAccessesAtThreeIterationsTakeTheRunningMinimumFromTheBack) {
  std::string kernel;
  for (int i = 0; i < 3; ++i) {
    kernel += "add.b16 st" + std::to_string(30 + i) + " <- sx, " + std::to_string(16 * i) + ";\n" +
              Sheet("ldsheet", "t" + std::to_string(40 + i), 0, "st" + std::to_string(30 + i), "sy");
  }
  ParsedProgram p(Nest("", kernel, ""));
  SetStride(p.get());
  auto info = TraversalLoopInfo::Create(p.get());
  std::vector<int32_t> bases;
  for (Instruction* inst : info->GetBufferAccessInfo(0, true).sheet_accesses) bases.push_back(info->GetIteration(inst));
  EXPECT_EQ(bases, (std::vector<int32_t>{0, 1, 1}));
  // The range covers base iterations, so it ends at 1 even though the last load's own iteration is
  // 2.
  EXPECT_EQ(info->GetBufferAccessInfo(0, true).iterations, base::Range(0, 1));
  // The third access reads one stride further right than its base iteration's position.
  EXPECT_EQ(info->GetIterationInfo(p.Find("ldsheet.b16 t42")), base::ImageRegion(16, 31, 0, 7));
  EXPECT_EQ(info->GetBufferAccessInfo(0, true).access_region, base::ImageRegion(0, 31, 0, 7));
  // Three kernel accesses at iterations 0, 1, 2 map their base iterations to the last one.
  EXPECT_EQ(info->GetAccessesByIteration(0, true),
            (std::map<int32_t, Instruction*>{{0, p.Find("ldsheet.b16 t40")}, {1, p.Find("ldsheet.b16 t42")}}));
}

// Both accesses use the same x address, 20, so any difference between their regions comes from the
// padding of their buffers alone.
TEST(TraversalLoopInfoTest, PeriodicPaddingOfPeriodZeroReadsTheWideRegion) {
  ParsedProgram p(Nest("", "add.b16 st7 <- sx, 20;\n" + Sheet("ldsheet", "t8", 0, "st7", "sy") +
                               Sheet("stsheet", "t9", 1, "st7", "sy"), ""));
  SetStride(p.get());
  Pipeline pipeline;
  PaddingParameter periodic;
  periodic.method = PADDING_PERIODIC;
  periodic.value_or_period = 0;
  // Pipeline buffers carry the same names as the program's .buffer declarations. Padding and
  // pipeline have to be in place before Create, which does the whole analysis.
  pipeline.CreateBuffer("__in", PipelineBuffer::INPUT_OUTPUT)->SetPadding(periodic);
  PaddingParameter period_four = periodic;
  period_four.value_or_period = 4;
  pipeline.CreateBuffer("__out", PipelineBuffer::INPUT_OUTPUT)->SetPadding(period_four);
  p->set_pipeline(&pipeline);
  auto info = TraversalLoopInfo::Create(p.get());
  // The x and y bounds differ by one, as the region has always been given.
  EXPECT_EQ(info->GetBufferAccessInfo(0, true).access_region, base::ImageRegion(-16384, 16384, -16384, 16383));
  // The wide region leaves the iteration untouched: it still follows from the address, 20 = 1 * 16
  // + 4.
  EXPECT_EQ(info->GetIteration(p.Find("ldsheet")), 1);
  // Another period takes the access's own region.
  EXPECT_EQ(info->GetBufferAccessInfo(1, false).access_region, base::ImageRegion(4, 19, 0, 7));
  // The pipeline is declared after the program and so is destroyed first. Without this reset the
  // program would hold a dangling pointer during its own destruction.
  p->set_pipeline(nullptr);
}

TEST(TraversalLoopInfoTest, LoopsInsertedByTheTraversalPassAreFound) {
  translation::testing::ProgramPtr program = translation::testing::ParseTestProgram(
      std::string("[k]\n!visa\n") + kBuffers + "add.b16 st1 <- sx, 16;\nadd.b16 st2 <- sy, 2;\n" +
      Sheet("ldsheet", "t3", 0, "st1", "st2"));
  SetStride(program.get());
  translation::testing::RunPass<translation::TraversalCodeInsertion>(program.get());
  auto info = TraversalLoopInfo::Create(program.get());
  ASSERT_NE(dynamic_cast<PipelinedLoopInfo*>(info.get()), nullptr);
  Instruction* load = info->GetBufferAccessInfo(0, true).sheet_accesses.at(0);
  EXPECT_TRUE(info->IsKernelInstruction(load));
  EXPECT_EQ(info->GetIteration(load), 1);
  EXPECT_EQ(info->GetIterationInfo(load), base::ImageRegion(0, 15, 2, 9));
}

TEST(TraversalLoopInfoTest, WithoutTraversalLoopsEveryAccessIsAKernelAccessAtIterationZero) {
  // Buffer 0 is read at half resolution in x and y (divisor 2), so each access reaches one more
  // column and row. Physical accesses and accesses with enable 0 are left out.
  ParsedProgram p(
      ".buffer __in IN[0].b16 1/2:1/2 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      "add.b16 st1 <- sx, 4;\n" +
      Sheet("ldsheet", "t2", 0, "st1", "sy") + Sheet("ldsheet", "t3", 0, "sx", "sy", "0") +
      "ldsheet.b16.phys t4 <- 0, sx, sy, 0, 1, 0, 0, 0, 0, 0, 16, 8;\n" + Sheet("stsheet", "t5", 1, "sx", "3"));
  SetStride(p.get());
  auto info = TraversalLoopInfo::Create(p.get());
  ASSERT_NE(dynamic_cast<NoTraversalLoopInfo*>(info.get()), nullptr);
  const BufferAccessInfo& in = info->GetBufferAccessInfo(0, true);
  // Three ldsheets name buffer 0, but only t2 qualifies. This is an ASSERT because the following
  // lines index element 0.
  ASSERT_EQ(in.sheet_accesses.size(), 1u) << p->ToString();
  EXPECT_EQ(info->GetIteration(in.sheet_accesses[0]), 0);
  // The x offset 4 stays in the region since the iteration is fixed at 0. Columns 4..19 and rows
  // 0..7 each gain one at the high end from the half resolution.
  EXPECT_EQ(in.access_region, base::ImageRegion(4, 20, 0, 8));
  EXPECT_EQ(in.iterations, base::Range(0, 0));
  // The y address is the literal 3 with no position operand, and it still counts as an offset:
  // rows 3..10.
  EXPECT_EQ(info->GetBufferAccessInfo(1, false).access_region, base::ImageRegion(0, 15, 3, 10));
  EXPECT_FALSE(TraversalLoopInfo::IsInstructionInteresting(p.Find("ldsheet.b16 t3")));
  EXPECT_EQ(info->GetAddressX(in.sheet_accesses[0], 2).offset, 32);
  // With no loop counter to build on, the base is the position operand itself; the offset is still
  // the stride times the iteration.
  EXPECT_TRUE(info->GetAddressX(in.sheet_accesses[0], 2).base->IsPosition());
  EXPECT_EQ(info->GetAddressY(-1).offset, -8);
}

TEST(TraversalLoopInfoTest, ProgramWithoutSheetAccessesGetsEmptyEntries) {
  ParsedProgram p(std::string(kBuffers) + "add.b16 st1 <- sx, 4;\n");
  SetStride(p.get());
  // These values are deliberately unlike any result of this program, so that the checks after the
  // update can tell a field that was overwritten from one left alone.
  p->GetIOBuffer(0).input_access_iteration_ = 5;
  p->GetIOBuffer(0).in_access_ = BufferAccessRegion{1, 2, 3, 4, 0};
  auto info = TraversalLoopInfo::Create(p.get());
  for (int64_t index : {0, 1}) {
    for (bool is_input : {true, false}) {
      const BufferAccessInfo& entry = info->GetBufferAccessInfo(index, is_input);
      EXPECT_EQ(entry.is_input, is_input);
      EXPECT_EQ(entry.iterations, base::Range(0, -1));
      EXPECT_EQ(entry.access_region, base::ImageRegion(0, -1, 0, -1));
      EXPECT_EQ(info->GetMinIteration(index, is_input), 0);
    }
  }
  UpdateBufferAccessRegions(p.get());
  // Without accesses the region is replaced by the empty one, but the iteration keeps its earlier
  // value 5. A reader of the record has to look at the region first to know whether the iteration
  // means anything.
  EXPECT_EQ(p->GetIOBuffer(0).in_access_, (BufferAccessRegion{0, -1, 0, -1, 0}));
  EXPECT_EQ(p->GetIOBuffer(0).input_access_iteration_, 5);
}

TEST(TraversalLoopInfoTest, AccessEventsAreOrderedByPositionThenNameAndType) {
  // Loads of __in at positions 4 (pre-loop, base 0) and 7 (kernel, base 1: only creates no entry
  // since one exists); stores of __out in the kernel (base -1, ignored) and after the loop (base 0).
  ParsedProgram p(PipelinedNest());
  SetStride(p.get());
  auto info = TraversalLoopInfo::Create(p.get());
  const std::vector<BufferAccessEvent> events = info->GetBufferAccessEvents(true);
  EXPECT_EQ(events, (std::vector<BufferAccessEvent>{{"__in", BUFFER_READ_START},
                                                    {"__in", BUFFER_READ_FINISH},
                                                    {"__out", BUFFER_WRITE_START},
                                                    {"__out", BUFFER_WRITE_FINISH}}));

  // Events at one position keep the order of name and type; a flagged commit (input 6 set) counts
  // only in the second list.
  ParsedProgram q(std::string(kBuffers) + Sheet("stsheet", "t1", 1, "sx", "sy") + Sheet("ldsheet", "t2", 0, "sx", "sy") +
                  "commit.b16 t3 <- 1, sx, sy, 0, 1, 1, 1, 0, 0, 0, 16, 8;\n");
  SetStride(q.get());
  StoreBufferAccessLists(q.get());
  EXPECT_TRUE(q->has_buffer_access_lists());
  // The commit is ignored in this list, so the store at position 0 is both first and last write,
  // and the load at position 1 follows. At one position START precedes FINISH, as in the enum's
  // order.
  EXPECT_EQ(q->buffer_access_list_1(), (Program::BufferAccessList{{"__out", BUFFER_WRITE_START},
                                                     {"__out", BUFFER_WRITE_FINISH},
                                                     {"__in", BUFFER_READ_START},
                                                     {"__in", BUFFER_READ_FINISH}}));
  // Here the commit at position 2 counts as well and becomes the last write, which moves
  // WRITE_FINISH behind both read events.
  EXPECT_EQ(q->buffer_access_list_2(), (Program::BufferAccessList{{"__out", BUFFER_WRITE_START},
                                                                  {"__in", BUFFER_READ_START},
                                                                  {"__in", BUFFER_READ_FINISH},
                                                                  {"__out", BUFFER_WRITE_FINISH}}));
}

// Each EXPECT_DEATH statement runs in a child process, so the abort does not end the test. The
// expected text is a regular expression, hence the escaped parentheses and bars.
TEST(TraversalLoopInfoDeathTest, BrokenAccessesStop) {
  {
    ParsedProgram p(std::string(kBuffers) + Sheet("ldsheet", "t1", 0, "sx", "sy", "1", 0));
    SetStride(p.get());
    EXPECT_DEATH(TraversalLoopInfo::Create(p.get()),
                 "Check failed: access_region.IsValid\\(\\) Instruction has invalid access region: ");
  }
  {
    // A pre-loop access two iterations before the kernel's.
    ParsedProgram p(Nest("add.b16 st8 <- st4, -32;\n" + Sheet("ldsheet", "t9", 0, "st8", "sy"),
                         Sheet("ldsheet", "t10", 0, "sx", "sy"), ""));
    SetStride(p.get());
    // The pre-loop load has iteration -2 and the kernel load 0, a difference of 2. A difference of
    // 1, as between the two loads of the pipelined nest, is accepted.
    EXPECT_DEATH(TraversalLoopInfo::Create(p.get()),
                 "Check failed: diff == 0 \\|\\| diff == 1 Invalid base iteration difference: 2");
  }
  {
    ParsedProgram p(std::string(kBuffers) + "add.b16 st1 <- sx, 4;\n");
    SetStride(p.get());
    auto info = TraversalLoopInfo::Create(p.get());
    // Instruction 0 is an add. GetIteration answers 0 for such an instruction, but
    // GetIterationInfo has no region to return and stops, so callers must test
    // IsInstructionInteresting first.
    EXPECT_DEATH(info->GetIterationInfo(p.At(0)), "Check failed: IsInstructionInteresting\\(inst\\)");
  }
}

}  // namespace
}  // namespace analysis
