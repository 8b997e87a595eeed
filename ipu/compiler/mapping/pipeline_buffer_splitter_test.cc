// Buffer splitting on pipelines read from text: a multi-plane buffer whose far reader reads only
// some planes becomes ".splitted_one" and ".splitted_two".
#include "ipu/compiler/mapping/pipeline_buffer_splitter.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/translation/translator.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace mapping {
namespace {

using post_processing_testing::DmaPipeline;
using post_processing_testing::StageNames;
using post_processing_testing::SumKernel;
using Access = post_processing_testing::PlaneAccess;

std::vector<Access> Planes(const std::string& buffer, const std::vector<int>& planes) {
  std::vector<Access> accesses;
  for (int plane : planes) accesses.push_back({buffer, plane});
  return accesses;
}

class PipelineBufferSplitterTest : public ir_testing::FatalTextTest {
 protected:
  // A writes planes 0-3 of __f; B (distance 1) reads all of them; C (distance 2) reads `c_planes`.
  // With `dma_reads_f` an output DMA stage reads __f as well.
  std::unique_ptr<DmaPipeline> Pipeline3(const std::vector<int>& c_planes, bool dma_reads_f = false) {
    std::vector<Access> a_writes = Planes("__f", {0, 1, 2, 3});
    a_writes.insert(a_writes.begin(), Access{"__ab"});
    std::vector<Access> b_reads = Planes("__f", {0, 1, 2, 3});
    b_reads.insert(b_reads.begin(), Access{"__ab"});
    std::vector<Access> c_reads = Planes("__f", c_planes);
    c_reads.insert(c_reads.begin(), Access{"__bc"});
    auto p = std::make_unique<DmaPipeline>(SumKernel("A", {{"__in"}}, a_writes) + SumKernel("B", b_reads, {{"__bc"}}) +
                                           SumKernel("C", c_reads, {{"__out"}}));
    p->AddDma("__in", true, 0, 0, 64, 32);
    p->AddDma("__out", false, 0, 0, 64, 32);
    if (dma_reads_f) p->AddDma("__f", false, 0, 0, 64, 32);
    p->Connect();
    return p;
  }
  // The programs carry their buffer records, as after pipeline initialisation.
  void Split(DmaPipeline* p) {
    for (PipelineStage* stage : p->pipeline().compute_stages()) {
      translation::ReprocessVisaProgram(stage->program(), stp_desc_, options_);
    }
    PipelineBufferSplitter(&p->pipeline(), stp_desc_, options_).Transform();
  }

  StencilProcessorDescription stp_desc_ = translation::testing::DefaultStencilProcessorDescription();
  translation::TranslatorOptions options_;
};

TEST_F(PipelineBufferSplitterTest, FarReaderPlanesGoToTheSecondBuffer) {
  std::unique_ptr<DmaPipeline> p = Pipeline3({2, 3});
  Split(p.get());
  Pipeline& pipeline = p->pipeline();
  EXPECT_EQ(pipeline.FindBufferByName("__f"), nullptr);
  PipelineBuffer* one = pipeline.FindBufferByName("__f.splitted_one");
  PipelineBuffer* two = pipeline.FindBufferByName("__f.splitted_two");
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(StageNames(one->writers()), std::vector<std::string>{"A"});
  EXPECT_EQ(StageNames(two->writers()), std::vector<std::string>{"A"});
  EXPECT_EQ(StageNames(one->readers()), std::vector<std::string>{"B"});
  EXPECT_EQ(StageNames(two->readers()), (std::vector<std::string>{"B", "C"}));
  // Planes 0 and 1 keep their numbers in the first buffer; 2 and 3 become 0 and 1 of the second.
  const std::string a = p->Stage("A")->program()->ToString();
  const std::string c = p->Stage("C")->program()->ToString();
  for (const auto& [buffer, plane] : std::vector<std::pair<std::string, int>>{
           {"__f.splitted_one", 0}, {"__f.splitted_one", 1}, {"__f.splitted_two", 0}, {"__f.splitted_two", 1}}) {
    EXPECT_NE(a.find("output.b16 " + buffer + ", x, 1, 0, 1, y, 1, 0, 1, " + std::to_string(plane) + " <- "),
              std::string::npos)
        << a;
  }
  EXPECT_NE(c.find(" <- __f.splitted_two, x, 1, 0, 1, y, 1, 0, 1, 0;"), std::string::npos) << c;
  EXPECT_NE(c.find(" <- __f.splitted_two, x, 1, 0, 1, y, 1, 0, 1, 1;"), std::string::npos) << c;
  EXPECT_EQ(c.find("__f.splitted_one"), std::string::npos) << c;
  // Dependencies were reset from the new edges.
  EXPECT_EQ(p->Stage("C")->dependencies().dependencies().at("__out"),
            (std::vector<std::string>{"__bc", "__f.splitted_two"}));
}

TEST_F(PipelineBufferSplitterTest, NotSplit) {
  {
    // The far reader reads every plane that is written.
    std::unique_ptr<DmaPipeline> p = Pipeline3({0, 1, 2, 3});
    Split(p.get());
    EXPECT_NE(p->pipeline().FindBufferByName("__f"), nullptr);
    EXPECT_EQ(p->pipeline().FindBufferByName("__f.splitted_one"), nullptr);
  }
  {
    // A DMA stage reads the buffer.
    std::unique_ptr<DmaPipeline> p = Pipeline3({2, 3}, true);
    Split(p.get());
    EXPECT_EQ(p->pipeline().FindBufferByName("__f.splitted_one"), nullptr);
  }
  {
    // The only reader is a direct consumer.
    DmaPipeline p(SumKernel("A", {{"__in"}}, Planes("__f", {0, 1})) + SumKernel("B", {{"__f", 1}}, {{"__out"}}));
    p.AddDma("__in", true, 0, 0, 64, 32);
    p.AddDma("__out", false, 0, 0, 64, 32);
    p.Connect();
    Split(&p);
    EXPECT_EQ(p.pipeline().FindBufferByName("__f.splitted_one"), nullptr);
  }
}

TEST_F(PipelineBufferSplitterTest, FarReaderOfAnUnwrittenPlaneStops) {
  std::unique_ptr<DmaPipeline> p = Pipeline3({2, 5});
  EXPECT_FATAL(Split(p.get()), "pipeline_buffer_splitter.cc",
               "Check failed: read_indexes == base::GetIntersectSet(write_indexes, read_indexes) Buffer __f: write "
               "indexes not a superset of read indexes. write indexes [0 1 2 3 ], read indexes [2 5 ]");
}

}  // namespace
}  // namespace mapping
