// The stage merger on pipelines read from text: vISA kernels that read one buffer and write another,
// merged under each strategy and under merge hints, with the refusals and failures of the merge.
#include "ipu/compiler/mapping/pipeline_stage_merger.h"

#include <string>
#include <vector>

#include "base/logging.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/parser_test_util.h"
#include "ipu/compiler/representation/program_properties.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace mapping {
namespace {

// One buffer of a generated kernel. The offsets are inclusive and matter for inputs: -1..1 means
// three reads per pixel. Outputs keep the defaults, so they are declared with the range 0..0 and
// written at the pixel itself.
struct KernelBuffer {
  std::string name;
  bool is_input;
  int low = 0;  // x offsets read
  int high = 0;
};

// A kernel: for each input, reads it at its offsets and adds; writes the sum to every output.
std::string KernelText(const std::string& name, const std::vector<KernelBuffer>& buffers,
                       const std::vector<std::string>& properties = {}) {
  // The result is plain vISA text: name, properties, buffers, then instructions. Some tests patch
  // this text by exact match, so a change in spacing or operand order here must be carried over to
  // them.
  std::string text = "[" + name + "]\n!visa\n";
  for (const std::string& property : properties) text += ".property " + property + "\n";
  // Inputs and outputs share one running index in list order. With one input followed by one
  // output they become IN[0] and OUT[1], which the divisor test searches for literally.
  int index = 0;
  for (const KernelBuffer& b : buffers) {
    text += ".buffer " + b.name + (b.is_input ? " IN[" : " OUT[") + std::to_string(index++) + "].b16 1/1:1/1 [" +
            std::to_string(b.low) + ".." + std::to_string(b.high) +
            "][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
  }
  // The sum starts as the literal 0, so a kernel without inputs would still write a defined value.
  // For one input read at -1..1, t1, t3 and t5 hold the reads, t2, t4 and t6 the running sums, and
  // t6 is written.
  std::string sum = "0";
  int temp = 1;
  for (const KernelBuffer& b : buffers) {
    if (!b.is_input) continue;
    for (int dx = b.low; dx <= b.high; ++dx) {
      const std::string t = "t" + std::to_string(temp++);
      text += "input.b16 " + t + " <- " + b.name + ", x, 1, " + std::to_string(dx) + ", 1, y, 1, 0, 1, 0;\n";
      const std::string s = "t" + std::to_string(temp++);
      text += "add.b16 " + s + " <- " + sum + ", " + t + ";\n";
      sum = s;
    }
  }
  // The outputs are written only after every input has been added, so each output receives the
  // same final sum whatever the order of the list.
  for (const KernelBuffer& b : buffers) {
    if (b.is_input) continue;
    text += "output.b16 " + b.name + ", x, 1, 0, 1, y, 1, 0, 1, 0 <- " + sum + ";\n";
  }
  return text + "terminate.b16;\n";
}

// Holds what the merger needs besides a pipeline. Tests may change stp_desc_ before they call
// Merge(), and read log_ after it to find out why a merge was refused.
class PipelineStageMergerTest : public ir_testing::FatalTextTest {
 protected:
  PipelineStageMergerTest() {
    stp_desc_.simd_width_ = 16;
    stp_desc_.simd_height_ = 16;
  }
  // Reads the pipeline, connects it, merges it with the strategy and lists the stage programs.
  std::string Merge(parser_testing::ParsedPipeline* parsed, int32_t strategy) {
    // A parse error is reported here but does not stop the helper, so tests that depend on the
    // parse for more than the stage list assert it themselves.
    EXPECT_TRUE(parsed->ok()) << parsed->error();
    parsed->pipeline().ConnectStages();
    // The refusal messages appear only at the raised verbose level. Taking the log once before
    // Transform() throws away older entries, so log_ ends up with the lines of this merge alone,
    // and the level is put back before the result is listed.
    base_logging::SetVerboseModuleLevel("pipeline_stage_merger", 2);
    base_testing::TakeAndroidLog();
    PipelineStageMerger(&parsed->pipeline(), stp_desc_, options_, strategy).Transform();
    base_logging::SetVerboseModuleLevel("pipeline_stage_merger", 0);
    log_.clear();
    for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) log_ += entry.text + "\n";
    return Stages(parsed->pipeline());
  }
  // Stages are separated by a blank and the parts of a merged name by a dot, so "a.b c" means two
  // stages, the first of them fused from a and b.
  static std::string Stages(const Pipeline& pipeline) {
    std::string text;
    for (const PipelineStage* stage : pipeline.compute_stages()) {
      text += (text.empty() ? "" : " ") + stage->program()->name();
    }
    return text;
  }

  StencilProcessorDescription stp_desc_;
  translation::TranslatorOptions options_;
  std::string log_;
};

// a writes __mid, b reads it (at offsets 0..0 or -1..1) and writes __out; c reads __in as a does.
TEST_F(PipelineStageMergerTest, StrategiesMergeWhatTheyAllow) {
  // The hint is placed on a only, which shows that one program of a pair is enough to ask for the
  // merge. Each case builds a fresh pipeline, as merging rewrites the one it is given.
  struct Case {
    const char* name;
    int32_t strategy;
    int low;
    int high;
    const char* hint;  // a merge-hint group on a, or null
    const char* stages;
    const char* refusal;
  };
  // The expected names also show the order of the work. In the conservative halo case a and c,
  // which share __in, are already fused when b is tried, so the refusal names a.c. The read at
  // -1..1 differs from the single-pixel write of __mid, which only the aggressive strategy
  // accepts.
  const Case cases[] = {
      {"no merge", PipelineStageMerger::NO_MERGE, 0, 0, nullptr, "a b c", "Cannot merge a & b due to no merge strategy"},
      {"hinted pair under no merge", PipelineStageMerger::NO_MERGE, 0, 0, "\"a\",\"b\"", "a.b c", nullptr},
      {"one-name hint", PipelineStageMerger::NO_MERGE, 0, 0, "\"a\"", "a b c", nullptr},
      {"conservative, equal access", PipelineStageMerger::CONSERVATIVE_MERGE, 0, 0, nullptr, "a.c.b", nullptr},
      {"conservative, halo read", PipelineStageMerger::CONSERVATIVE_MERGE, -1, 1, nullptr, "a.c b",
       "Cannot merge a.c & b due to different access pattern"},
      {"aggressive", PipelineStageMerger::AGGRESSIVE_MERGE, -1, 1, nullptr, "a.c.b", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> hint;
    if (c.hint != nullptr) hint.push_back(std::string("__hint_stage_merge_group=") + c.hint);
    parser_testing::ParsedPipeline parsed(
        KernelText("a", {{"__in", true}, {"__mid", false}}, hint) +
        KernelText("b", {{"__mid", true, c.low, c.high}, {"__out", false}}) +
        KernelText("c", {{"__in", true}, {"__side", false}}));
    EXPECT_EQ(Merge(&parsed, c.strategy), c.stages);
    // Cases without a refusal text leave the log unchecked; the stage list alone decides them.
    if (c.refusal != nullptr) {
      EXPECT_NE(log_.find(c.refusal), std::string::npos) << log_;
    }
  }
}

// Two 3 x 3 stages merged vertically (the halo read of __mid keeps it a line buffer of the merged
// kernel) compute on the stencil core, sheet after sheet, the pixels of the two stages run one after
// the other.
TEST_F(PipelineStageMergerTest, MergedChainComputesWhatTheStagesComputed) {
  // The kernels are executed here and not just merged, so the small description set by the fixture
  // is replaced before Merge() passes it on.
  stp_desc_ = translation::testing::DefaultStencilProcessorDescription();
  const std::string a = translation::testing::Stencil3x3Text("a", "__in", "__mid", 1);
  const std::string b = translation::testing::Stencil3x3Text("b", "__mid", "__out", 3);
  parser_testing::ParsedPipeline parsed(a + b);
  // This has to be an assertion, because the code below takes the first compute stage to be the
  // fused kernel.
  ASSERT_EQ(Merge(&parsed, PipelineStageMerger::AGGRESSIVE_MERGE), "a.b");
  // The reference kernels are parsed again from the same text, since the merge has changed the
  // programs held by the pipeline. The chain keeps raw pointers, so both programs and the parsed
  // pipeline must outlive the comparison.
  translation::testing::ProgramPtr up = translation::testing::ParseTestProgram(a);
  translation::testing::ProgramPtr down = translation::testing::ParseTestProgram(b);
  translation::testing::KernelChain chain;
  chain.upstream = up.get();
  chain.downstream = down.get();
  chain.combined = parsed.pipeline().compute_stages()[0]->program();
  chain.source = "__in";
  chain.between = "__mid";
  chain.result = "__out";
  // A fixed formula makes the run repeatable. The added 40 keeps values non-negative for
  // coordinates down to -40, and the product of x and y terms makes neighbours differ unevenly:
  // (0,0) gives 5120 % 23 = 14, while (1,0) gives 5245 % 23 = 1.
  chain.source_pixel = [](int64_t x, int64_t y) { return ((x + 40) * 5 + (y + 40) * (x + 41) * 3) % 23; };
  EXPECT_TRUE(translation::testing::ExpectCombinedKernelComputesChain(stp_desc_, chain));
}

// Names come in the pipeline's own buffer order, so the expectations that use this also pin that
// order.
std::string BufferNames(const Pipeline& pipeline) {
  std::string text;
  for (const PipelineBuffer* buffer : pipeline.buffers()) text += (text.empty() ? "" : " ") + buffer->name();
  return text;
}

// The buffer between merged stages is promoted into the merged program and leaves the pipeline,
// unless another stage reads it (it stays an output of the merged stage) or it is padded.
TEST_F(PipelineStageMergerTest, PromotedBuffersLeaveThePipelineUnlessNeeded) {
  {
    parser_testing::ParsedPipeline parsed(KernelText("a", {{"__in", true}, {"__mid", false}}) +
                                          KernelText("b", {{"__mid", true}, {"__out", false}}));
    EXPECT_EQ(Merge(&parsed, PipelineStageMerger::AGGRESSIVE_MERGE), "a.b");
    // With b as its only reader, __mid is gone from both places: the pipeline's buffer list and
    // the inputs and outputs of the merged program.
    EXPECT_EQ(BufferNames(parsed.pipeline()), "__in __out");
    const PipelineStage* merged = parsed.pipeline().compute_stages()[0];
    EXPECT_TRUE(merged->is_merged());
    EXPECT_EQ(merged->program()->GetIOBufferWithName("__mid"), nullptr);
    EXPECT_EQ(merged->input_buffers().size(), 1u);
    EXPECT_EQ(merged->output_buffers().size(), 1u);
  }
  {
    // Only the hinted pair merges; z keeps reading __mid.
    parser_testing::ParsedPipeline parsed(
        KernelText("a", {{"__in", true}, {"__mid", false}}, {"__hint_stage_merge_group=\"a\",\"b\""}) +
        KernelText("b", {{"__mid", true}, {"__out", false}}) +
        KernelText("z", {{"__mid", true, -1, 1}, {"__other", false}}));
    // No merging is allowed by the strategy, so the hint alone fuses a and b and z stays separate.
    // That leaves __mid with a reader outside the merged stage.
    EXPECT_EQ(Merge(&parsed, PipelineStageMerger::NO_MERGE), "a.b z");
    PipelineBuffer* mid = parsed.pipeline().FindBufferByName("__mid");
    ASSERT_NE(mid, nullptr);
    const PipelineStage* merged = parsed.pipeline().compute_stages()[0];
    EXPECT_EQ(mid->GetUniqueWriter(), merged);
    // The read that came from b is now served inside the merged program. Only z may remain as a
    // reader; otherwise the merged stage would appear to consume its own output.
    EXPECT_FALSE(mid->HasReader(merged));
    EXPECT_EQ(mid->readers().size(), 1u);
    EXPECT_EQ(merged->program()->GetIOBufferWithName("__mid")->type_, IO_OUTPUT);
  }
  {
    parser_testing::ParsedPipeline parsed(KernelText("a", {{"__in", true}, {"__mid", false}}) +
                                          KernelText("b", {{"__mid", true}, {"__out", false}}));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // The padding is set between ConnectStages() and Transform(), a point that Merge() does not
    // offer, so its steps are written out here.
    PaddingParameter padding;
    padding.method = PADDING_CONSTANT;
    parsed.pipeline().ConnectStages();
    parsed.pipeline().FindBufferByName("__mid")->SetPadding(padding);
    base_logging::SetVerboseModuleLevel("pipeline_stage_merger", 2);
    base_testing::TakeAndroidLog();
    PipelineStageMerger(&parsed.pipeline(), stp_desc_, options_, PipelineStageMerger::AGGRESSIVE_MERGE).Transform();
    base_logging::SetVerboseModuleLevel("pipeline_stage_merger", 0);
    EXPECT_EQ(Stages(parsed.pipeline()), "a.b");
    // The stages still fuse; padding only keeps __mid from being promoted, so it remains a buffer
    // of the pipeline.
    EXPECT_EQ(BufferNames(parsed.pipeline()), "__mid __in __out");
    bool logged = false;
    for (const auto& entry : base_testing::TakeAndroidLog()) {
      // The search is for a part of the message, because more text may follow the colon.
      logged = logged || entry.text.find("Buffer has padding method. Shouldn't do promotion: ") != std::string::npos;
    }
    EXPECT_TRUE(logged);
  }
}

// Start-address alignments with zero offsets merge to the least common multiple of their factors; a
// non-zero offset refuses the merge.
TEST_F(PipelineStageMergerTest, AlignmentsMergeToTheirCommonMultiple) {
  // Builds the four alignment properties of a kernel. The y offset is fixed at 0, so x_offset
  // alone decides whether the alignment has an offset.
  auto aligned = [](int x, int y, int x_offset) {
    return std::vector<std::string>{"__start_address_alignment_x=" + std::to_string(x),
                                    "__start_address_alignment_y=" + std::to_string(y),
                                    "__start_address_alignment_x_offset=" + std::to_string(x_offset),
                                    "__start_address_alignment_y_offset=0"};
  };
  {
    // Factors 2 and 3 in x give 6, and 1 and 2 in y give 2. An address aligned to the result
    // therefore satisfies both original kernels.
    parser_testing::ParsedPipeline parsed(KernelText("a", {{"__in", true}, {"__mid", false}}, aligned(2, 1, 0)) +
                                          KernelText("b", {{"__mid", true}, {"__out", false}}, aligned(3, 2, 0)));
    EXPECT_EQ(Merge(&parsed, PipelineStageMerger::AGGRESSIVE_MERGE), "a.b");
    const StartAddressAlignment alignment = parsed.pipeline().compute_stages()[0]->program()->GetStartAddressAlignment();
    EXPECT_EQ(alignment.x_factor, 6);
    EXPECT_EQ(alignment.y_factor, 2);
  }
  {
    parser_testing::ParsedPipeline parsed(KernelText("a", {{"__in", true}, {"__mid", false}}, aligned(2, 1, 0)) +
                                          KernelText("b", {{"__mid", true}, {"__out", false}}, aligned(3, 1, 1)));
    // The log prints x factor:y factor/x offset:y offset for each side, so aligned(2, 1, 0) reads
    // 2:1/0:0 and aligned(3, 1, 1) reads 3:1/1:0. The offset of 1 on the consumer alone is enough
    // to refuse.
    EXPECT_EQ(Merge(&parsed, PipelineStageMerger::AGGRESSIVE_MERGE), "a b");
    EXPECT_NE(log_.find("Cannot merge a & b due to different alignment: , prod 2:1/0:0, cons 3:1/1:0"),
              std::string::npos)
        << log_;
  }
}

// Merged names join their components; each component finds the merged stage.
TEST_F(PipelineStageMergerTest, MergedNamesAreFoundByEachComponent) {
  parser_testing::ParsedPipeline parsed(KernelText("a", {{"__in", true}, {"__m1", false}}) +
                                        KernelText("b", {{"__m1", true}, {"__m2", false}}) +
                                        KernelText("c", {{"__m2", true}, {"__out", false}}));
  EXPECT_EQ(Merge(&parsed, PipelineStageMerger::AGGRESSIVE_MERGE), "a.b.c");
  // This second merger serves only for lookups on the pipeline that is already merged; its
  // Transform() is not called.
  PipelineStageMerger merger(&parsed.pipeline(), stp_desc_, options_, PipelineStageMerger::NO_MERGE);
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_EQ(merger.FindStageByName(name), parsed.pipeline().compute_stages()[0]) << name;
  }
  // Lookup compares single components, so the joined prefix "a.b" finds nothing although the stage
  // is called a.b.c.
  EXPECT_EQ(merger.FindStageByName("a.b"), nullptr);
  EXPECT_EQ(merger.FindStageByName("d"), nullptr);
}

// a -> b, a -> c and b -> c: a and c are never merged vertically; a hint asking for it fails the
// compilation.
TEST_F(PipelineStageMergerTest, MultiplePathsRefuseTheMergeAndFailAHint) {
  // The texts of b and c are shared by both halves. The text of a is put in front each time, so
  // the stages are a, b, c at indices 0, 1, 2, and only the hint differs.
  const std::string text = KernelText("b", {{"__ab", true}, {"__bc", false}}) +
                           KernelText("c", {{"__ac", true}, {"__bc", true}, {"__out", false}});
  {
    parser_testing::ParsedPipeline parsed(KernelText("a", {{"__in", true}, {"__ab", false}, {"__ac", false}}) + text);
    ASSERT_TRUE(parsed.ok());
    parsed.pipeline().ConnectStages();
    const std::vector<PipelineStage*>& stages = parsed.pipeline().compute_stages();
    base_logging::SetVerboseModuleLevel("pipeline_stage_merger", 2);
    base_testing::TakeAndroidLog();
    PipelineStageMerger merger(&parsed.pipeline(), stp_desc_, options_, PipelineStageMerger::AGGRESSIVE_MERGE);
    // Data flows from a to c directly through __ac and also by way of b. Fusing a and c would make
    // b both a consumer and a producer of the merged stage, a cycle. Fusing a and b is fine, as
    // nothing lies between them.
    EXPECT_FALSE(merger.CanMergeVertically(stages[0], stages[2]));
    EXPECT_TRUE(merger.CanMergeVertically(stages[0], stages[1]));
    // The horizontal merge is refused for another reason: c consumes what a produces, so the two
    // cannot run side by side as independent work.
    EXPECT_FALSE(merger.CanMergeHorizontally(stages[0], stages[2]));
    base_logging::SetVerboseModuleLevel("pipeline_stage_merger", 0);
    std::string log;
    for (const auto& entry : base_testing::TakeAndroidLog()) log += entry.text + "\n";
    EXPECT_NE(log.find("Cannot merge a & c due to multiple paths in DAG"), std::string::npos) << log;
    EXPECT_NE(log.find("Cannot merge a & c due to producer/consumer relation."), std::string::npos) << log;
  }
  parser_testing::ParsedPipeline parsed(
      KernelText("a", {{"__in", true}, {"__ab", false}, {"__ac", false}}, {"__hint_stage_merge_group=\"a\",\"c\""}) +
      text);
  // A hint that cannot be honoured must not be dropped silently. The merge itself is merely
  // refused; the failure comes from the check that both names ended up in the same stage.
  EXPECT_FATAL(Merge(&parsed, PipelineStageMerger::NO_MERGE), "pipeline_stage_merger.cc",
               "Check failed: stage_one == stage_two Stages failed to merge: a & c");
}

// The same bad hint goes through two gates: ValidateMergeHints() reports it as an error text,
// while the merger stops the process. A null error marks a hint that passes the first gate.
TEST_F(PipelineStageMergerTest, BadHintsAndStrategiesStop) {
  struct Case {
    const char* hint;
    const char* fatal;
    const char* error;
  };
  const Case cases[] = {
      {"\"a\",\"b.c\"", "Check failed: std::string::npos == target.find('.') merge_stage_group cannot specify stage names containing '.'",
       "Invalid value 'b.c' for program property __hint_stage_merge_group of a: stage names cannot contain '.'"},
      {"\"a\",\"b\",\"a\"", "Check failed: merge_set.count(target) == 0 Duplicate entry in merge group: a",
       "Invalid value 'a' for program property __hint_stage_merge_group of a: duplicate stage name"},
      {"\"a\",\"nowhere\"", "Check failed: stage_two != nullptr ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint);
    parser_testing::ParsedPipeline parsed(
        KernelText("a", {{"__in", true}, {"__mid", false}}, {std::string("__hint_stage_merge_group=") + c.hint}) +
        KernelText("b", {{"__mid", true}, {"__out", false}}));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    std::string error;
    // Validation sees a single program, so "nowhere" is accepted as a well-formed name. Only the
    // merger, which knows all the stages, can tell that no stage carries it.
    EXPECT_EQ(ValidateMergeHints(*parsed.program(0), &error), c.error == nullptr);
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_FATAL(Merge(&parsed, PipelineStageMerger::NO_MERGE), "pipeline_stage_merger.cc", c.fatal);
  }
  parser_testing::ParsedPipeline parsed(KernelText("a", {{"__in", true}, {"__mid", false}}));
  // Strategies run from 0 to 2, and the constructor itself rejects 3, so no Transform() call is
  // needed to trigger the failure.
  EXPECT_FATAL(PipelineStageMerger(&parsed.pipeline(), stp_desc_, options_, 3), "pipeline_stage_merger.cc",
               "Check failed: strategy_ >= NO_MERGE && strategy_ <= AGGRESSIVE_MERGE Invalid stage merge strategy 3");
}

// An output that keeps a divisor after the merge (another stage still reads it) gets its value
// through a broadcast of the divisors.
TEST_F(PipelineStageMergerTest, OutputsWithDivisorsAreFedByBroadcasts) {
  // Gives __mid an x divisor of 2 on the writing side. The declared scale and the divisor in the
  // output instruction are changed together so that they agree. Text that does not match is
  // returned unchanged.
  auto halved = [](std::string text) {
    const std::string out = ".buffer __mid OUT[1].b16 1/1:1/1";
    const size_t at = text.find(out);
    if (at != std::string::npos) text.replace(at, out.size(), ".buffer __mid OUT[1].b16 1/2:1/1");
    const std::string write = "output.b16 __mid, x, 1, 0, 1,";
    const size_t w = text.find(write);
    if (w != std::string::npos) text.replace(w, write.size(), "output.b16 __mid, x, 1, 0, 2,");
    return text;
  };
  // Does the same on the reading side, for reads at offset 0 only, since the offset is part of the
  // searched text.
  auto halved_read = [](std::string text) {
    const std::string in = ".buffer __mid IN[0].b16 1/1:1/1";
    const size_t at = text.find(in);
    if (at != std::string::npos) text.replace(at, in.size(), ".buffer __mid IN[0].b16 1/2:1/1");
    size_t r = 0;
    // The number 21 is the length of the searched string. The replacement ends in 2 and no longer
    // matches, so searching again from the same position moves on and the loop ends.
    while ((r = text.find("<- __mid, x, 1, 0, 1,", r)) != std::string::npos) {
      text.replace(r, 21, "<- __mid, x, 1, 0, 2,");
    }
    return text;
  };
  parser_testing::ParsedPipeline parsed(
      halved(KernelText("a", {{"__in", true}, {"__mid", false}}, {"__hint_stage_merge_group=\"a\",\"b\""})) +
      halved_read(KernelText("b", {{"__mid", true}, {"__out", false}})) +
      halved_read(KernelText("z", {{"__mid", true}, {"__other", false}})));
  EXPECT_EQ(Merge(&parsed, PipelineStageMerger::NO_MERGE), "a.b z");
  // The merged code is expected in the program that was parsed first, that of a, because the
  // surviving stage keeps its program.
  const Program* merged = parsed.program(0);
  int broadcasts = 0;
  for (const Instruction* inst : merged->instructions()) {
    if (inst->Opcode() != OPCODE_output || inst->Input(0)->ToString() != "__mid") continue;
    // Input 0 of an output is the buffer, inputs 1 to 9 are the nine address operands from x to
    // the last 0, and input 10 is the value written. That value must come straight from a
    // broadcast.
    const Instruction* broadcast = inst->Input(10)->producer();
    ASSERT_NE(broadcast, nullptr) << merged->ToString();
    ASSERT_EQ(broadcast->Opcode(), OPCODE_broadcast) << merged->ToString();
    // Operands 3 and 4 carry the x and y divisors, here 2 and 1, matching the 1/2:1/1 scale of
    // __mid.
    EXPECT_EQ(broadcast->ReadConstantInput(3), 2);
    EXPECT_EQ(broadcast->ReadConstantInput(4), 1);
    ++broadcasts;
  }
  // The count guards against an empty success: without it the loop would pass if the merged
  // program had no write to __mid at all.
  EXPECT_EQ(broadcasts, 1) << merged->ToString();
}

}  // namespace
}  // namespace mapping
