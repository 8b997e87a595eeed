// Linearising on pipelines read from text: a buffer read far down the stage graph is passed on
// through the stages between writer and reader in ".bypass." buffers.
#include "ipu/compiler/mapping/pipeline_linearizer.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/visa_preprocessor.h"

namespace mapping {
namespace {

using post_processing_testing::DmaPipeline;
using post_processing_testing::StageNames;

using Read = post_processing_testing::PlaneAccess;

// SumKernel writing plane 0 of each output.
std::string Sum(const std::string& name, const std::vector<Read>& reads, const std::vector<std::string>& outputs) {
  std::vector<Read> writes;
  for (const std::string& out : outputs) writes.push_back({out, 0});
  return post_processing_testing::SumKernel(name, reads, writes);
}

class PipelineLinearizerTest : public ir_testing::FatalTextTest {
 protected:
  // A -> B -> C -> D, A also writing __feat; `b_reads_feat` makes B a reader of it; D reads the
  // planes `d_planes` of __feat.
  std::unique_ptr<DmaPipeline> Chain(bool b_reads_feat, const std::vector<int>& d_planes = {0}) {
    std::vector<Read> b_reads = {{"__ab"}};
    if (b_reads_feat) b_reads.push_back({"__feat"});
    std::vector<Read> d_reads = {{"__cd"}};
    for (int plane : d_planes) d_reads.push_back({"__feat", plane});
    auto p = std::make_unique<DmaPipeline>(Sum("A", {{"__in"}}, {"__ab", "__feat"}) + Sum("B", b_reads, {"__bc"}) +
                                           Sum("C", {{"__bc"}}, {"__cd"}) + Sum("D", d_reads, {"__out"}));
    p->AddDma("__in", true, 0, 0, 64, 32);
    p->AddDma("__out", false, 0, 0, 64, 32);
    p->Connect();
    return p;
  }
  void Linearize(DmaPipeline* p) { PipelineLinearizer(&p->pipeline(), stp_desc_, options_).Transform(); }

  StencilProcessorDescription stp_desc_ = translation::testing::DefaultStencilProcessorDescription();
  translation::TranslatorOptions options_;
};

// On the stencil core the linearised pipeline writes the same __out: __feat reaches D through the
// bypass copies of B and C as it came from A.
TEST_F(PipelineLinearizerTest, LinearizedPipelineComputesTheSameOutput) {
  const auto source = [](int64_t x, int64_t y) { return ((x + 40) * 3 + (y + 40) * 11) % 29; };
  for (bool b_reads_feat : {true, false}) {
    SCOPED_TRACE(b_reads_feat);
    std::unique_ptr<DmaPipeline> p = Chain(b_reads_feat);
    // The stage programs get their buffer records as the pipeline initialisation gives them.
    for (PipelineStage* stage : p->pipeline().compute_stages()) translation::PreprocessVisaProgram(stage->program());
    const post_processing_testing::PlaneImages before =
        post_processing_testing::RunPipelineStages(stp_desc_, p->pipeline(), "__in", source);
    Linearize(p.get());
    const post_processing_testing::PlaneImages after =
        post_processing_testing::RunPipelineStages(stp_desc_, p->pipeline(), "__in", source);
    ASSERT_EQ(before.count("__out"), 1u);
    ASSERT_EQ(after.count("__out"), 1u);
    EXPECT_EQ(before.at("__out").size(), 48u * 48u);
    EXPECT_TRUE(before.at("__out") == after.at("__out"));
    EXPECT_EQ(after.count("__feat.bypass.1"), 1u);
  }
}

TEST_F(PipelineLinearizerTest, ChainStartsAtTheLastStageThatReadsTheBuffer) {
  for (bool b_reads_feat : {true, false}) {
    SCOPED_TRACE(b_reads_feat);
    std::unique_ptr<DmaPipeline> p = Chain(b_reads_feat);
    Linearize(p.get());
    Pipeline& pipeline = p->pipeline();
    PipelineBuffer* feat = pipeline.FindBufferByName("__feat");
    PipelineBuffer* bypass0 = pipeline.FindBufferByName("__feat.bypass.0");
    PipelineBuffer* bypass1 = pipeline.FindBufferByName("__feat.bypass.1");
    ASSERT_NE(bypass0, nullptr);
    ASSERT_NE(bypass1, nullptr);
    EXPECT_EQ(pipeline.FindBufferByName("__feat.bypass.2"), nullptr);
    // B reads __feat (already or now) and copies it to .bypass.0, C copies on to .bypass.1, which D
    // reads instead.
    EXPECT_EQ(StageNames(feat->readers()), std::vector<std::string>{"B"});
    EXPECT_EQ(StageNames(bypass0->writers()), std::vector<std::string>{"B"});
    EXPECT_EQ(StageNames(bypass0->readers()), std::vector<std::string>{"C"});
    EXPECT_EQ(StageNames(bypass1->writers()), std::vector<std::string>{"C"});
    EXPECT_EQ(StageNames(bypass1->readers()), std::vector<std::string>{"D"});
    EXPECT_TRUE(p->Stage("C")->program()->IsBufferReadable("__feat.bypass.0"));
    EXPECT_TRUE(p->Stage("C")->program()->IsBufferWritable("__feat.bypass.1"));
    EXPECT_TRUE(p->Stage("B")->program()->IsBufferWritable("__feat.bypass.0"));
    EXPECT_TRUE(p->Stage("D")->program()->IsBufferReadable("__feat.bypass.1"));
    EXPECT_FALSE(p->Stage("D")->program()->IsBufferReadable("__feat"));
    // Dependencies: what each stage copies depends on what it reads.
    EXPECT_EQ(p->Stage("C")->dependencies().dependencies().at("__feat.bypass.1"),
              std::vector<std::string>{"__feat.bypass.0"});
  }
}

TEST_F(PipelineLinearizerTest, BypassCopiesEverySampleOfEveryPlane) {
  std::unique_ptr<DmaPipeline> p = Chain(true, {0, 1});
  Linearize(p.get());
  const std::string c = p->Stage("C")->program()->ToString();
  SCOPED_TRACE(c);
  for (int plane : {0, 1}) {
    const std::string grid = ", x, 1, 0, 1, y, 1, 0, 1, " + std::to_string(plane);
    EXPECT_NE(c.find(" <- __feat.bypass.0" + grid + ";"), std::string::npos);
    EXPECT_NE(c.find("output.b16 __feat.bypass.1" + grid + " <- "), std::string::npos);
  }
}

TEST_F(PipelineLinearizerTest, NearOrDmaReadersAreNotLinearized) {
  // A's __feat is read by its direct consumer B and by an output DMA only.
  DmaPipeline p(Sum("A", {{"__in"}}, {"__ab", "__feat"}) + Sum("B", {{"__ab"}, {"__feat"}}, {"__out"}));
  p.AddDma("__in", true, 0, 0, 64, 32);
  p.AddDma("__out", false, 0, 0, 64, 32);
  p.AddDma("__feat", false, 0, 0, 64, 32);
  p.Connect();
  const size_t buffers = p.pipeline().buffers().size();
  Linearize(&p);
  EXPECT_EQ(p.pipeline().buffers().size(), buffers);
}

TEST_F(PipelineLinearizerTest, BufferWrittenWithADivisorIsNotLinearized) {
  std::string a = Sum("A", {{"__in"}}, {"__ab", "__feat"});
  const std::string plain = "output.b16 __feat, x, 1, 0, 1, y, 1, 0, 1, 0";
  a.replace(a.find(plain), plain.size(), "output.b16 __feat, x, 1, 0, 2, y, 1, 0, 1, 0");
  DmaPipeline p(a + Sum("B", {{"__ab"}}, {"__bc"}) + Sum("C", {{"__bc"}}, {"__cd"}) +
                Sum("D", {{"__cd"}, {"__feat"}}, {"__out"}));
  p.AddDma("__in", true, 0, 0, 64, 32);
  p.AddDma("__out", false, 0, 0, 64, 32);
  p.Connect();
  Linearize(&p);
  EXPECT_EQ(p.pipeline().FindBufferByName("__feat.bypass.0"), nullptr);
  EXPECT_EQ(StageNames(p.pipeline().FindBufferByName("__feat")->readers()), std::vector<std::string>{"D"});
}

TEST_F(PipelineLinearizerTest, NonContiguousPlanesStop) {
  std::unique_ptr<DmaPipeline> p = Chain(true, {0, 2});
  EXPECT_FATAL(Linearize(p.get()), "pipeline_linearizer.cc",
               "Check failed: range.GetLength() == contiguous_set.size() ");
}

}  // namespace
}  // namespace mapping
