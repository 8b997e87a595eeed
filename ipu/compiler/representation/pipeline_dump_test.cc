/*
 * Checks the pipeline's dumps against exact expected strings, so a change of a single space in a
 * dump shows up here. The first fixture extends one parsed compute stage with two DMA stages and
 * four buffers, and compares the listing and the graph in its full and simple forms. The second
 * works in a temporary directory, where it writes pipeline texts, plain and with symbols resolved,
 * and reads them back. Stage and buffer ids in the expected graph follow the order of creation in
 * the setup, so that order is part of the expectations.
 */
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ipu_components.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/parser_test_util.h"
#include "ipu/hal/linebuffer_size.h"

#include "platform/temp_folder.h"
namespace {

using parser_testing::ParsedPipeline;

constexpr char kBlur[] =
    "[blur]\n!visa\n"
    ".buffer __in IN[0].b16 1/1:1/1 [-1..1][-1..1][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __tmp OUT[1].b16 2/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __k CONST[2].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] 0 4 16\n"
    ".buffer __loc LOCAL[3].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] 0 4 16\n"
    "mov t1 <- 1;\n";

// A compute stage "blur" reading __in and __k and writing __tmp (twice as wide), a DMA stage that
// preloads __k, one that writes __tmp out, and a local buffer; __tmp is sized and __in mapped.
class PipelineDumpTest : public ir_testing::FatalTextTest {
 protected:
  // The reference points into the parsed pipeline, so parsed_ has to be declared, and therefore
  // constructed, before graph_.
  PipelineDumpTest() : parsed_(kBlur), graph_(parsed_.pipeline()) {}

  void SetUp() override {
    ASSERT_TRUE(parsed_.ok()) << parsed_.error();
    // Parsing has already created the compute stage as stage 0; the DMA stages made below become
    // stages 1 and 2, as the expected graph labels them.
    blur_ = graph_.stages()[0];
    blur_->set_image_region(base::ImageRegion(0, 63, 0, 15));
    preload_ = CreateDmaOperation("__k");
    load_ = graph_.CreateDmaStage(preload_.get());
    store_operation_ = CreateDmaOperation("dma_out");
    // CreateDmaOperation() fills in the output name, as the listing of the preload shows, so an
    // operation that reads a buffer must set the input and clear the output. The distinct origin
    // values 3 and 4 would reveal swapped coordinates in the listing.
    store_operation_->input_name = "__tmp";
    store_operation_->output_name = "";
    store_operation_->origin_x = 3;
    store_operation_->origin_y = 4;
    store_operation_->gather_mode = true;
    store_ = graph_.CreateDmaStage(store_operation_.get());
    // The creation order fixes the ids 0 to 3 that the graph test expects, and the order of the
    // buffer lines there.
    in_ = graph_.CreateBuffer("__in", PipelineBuffer::INPUT_OUTPUT);
    tmp_ = graph_.CreateBuffer("__tmp", PipelineBuffer::INPUT_OUTPUT);
    k_ = graph_.CreateBuffer("__k", PipelineBuffer::CONSTANTS);
    loc_ = graph_.CreateBuffer("__loc", PipelineBuffer::LOCAL);
    in_->AddReader(blur_);
    k_->AddReader(blur_);
    k_->AddWriter(load_);
    tmp_->AddWriter(blur_);
    tmp_->AddReader(store_);
    loc_->AddWriter(blur_);
    loc_->AddReader(blur_);
    // The region has 128 columns against the 64 of the compute stage, which agrees with the scale
    // of 2/1 that the program declares for this buffer.
    tmp_->set_image_region(base::ImageRegion(0, 127, 0, 15));
    tmp_->set_component_range(base::Range(0, 0));
    tmp_->preferred_mapping().mapping = LineBufferSize::FullWidth(6, 2);
    tmp_bytes_ = ComputeLineBufferSize(tmp_->preferred_mapping().mapping, tmp_->image_region(),
                                       tmp_->component_range());
    // A size above 1024 bytes makes the graph show at least 2K, which cannot be confused with the
    // 0K of the buffers without a size.
    ASSERT_GT(tmp_bytes_, 1024);
  }

  // The record's text is taken from the program itself, so the listing test checks where the
  // params appear and not how a record is formatted.
  std::string Params(const std::string& name) {
    return ", params: " + blur_->program()->GetIOBufferWithName(name)->DebugString();
  }

  ParsedPipeline parsed_;
  Pipeline& graph_;
  // The stages are created from raw pointers to these operations, so the fixture keeps ownership
  // and the operations must stay alive while the pipeline is dumped.
  std::unique_ptr<DmaOperation> preload_;
  std::unique_ptr<DmaOperation> store_operation_;
  PipelineStage* blur_ = nullptr;
  PipelineStage* load_ = nullptr;
  PipelineStage* store_ = nullptr;
  PipelineBuffer* in_ = nullptr;
  PipelineBuffer* tmp_ = nullptr;
  PipelineBuffer* k_ = nullptr;
  PipelineBuffer* loc_ = nullptr;
  int32_t tmp_bytes_ = 0;
};

// The local buffer is expected in neither list. Sizes appear for __tmp alone because it is the one
// buffer with a region, and the params are missing below the DMA stages, which have no program.
TEST_F(PipelineDumpTest, ListingShowsStagesOperationsAndBuffers) {
  const std::string bytes = ", bytes=" + std::to_string(tmp_bytes_);
  EXPECT_EQ(graph_.ToString(),
            "## Pipeline contents:\n"
            "* Stages:\n"
            "  " + blur_->ToString() + "\n"
            "    input buffers: \n"
            "      " + in_->ToString() + Params("__in") + "\n"
            "      " + k_->ToString() + Params("__k") + "\n"
            "    output buffers: \n"
            "      " + tmp_->ToString() + Params("__tmp") + bytes + "\n"
            "  " + load_->ToString() + "\n"
            "    dma operation: in:  out: __k origin: 0:0 gather_mode: 0\n"
            "    input buffers: \n"
            "    output buffers: \n"
            "      " + k_->ToString() + "\n"
            "  " + store_->ToString() + "\n"
            "    dma operation: in: __tmp out:  origin: 3:4 gather_mode: 1\n"
            "    input buffers: \n"
            "      " + tmp_->ToString() + bytes + "\n"
            "    output buffers: \n");
}

TEST_F(PipelineDumpTest, GraphOfStagesAndBuffers) {
  mapping::ComputeNode compute(5, 5, StencilProcessorDescription());
  blur_->MapToIpuNode(&compute, 0);
  mapping::StorageNode storage(2, LbpDescription());
  in_->preferred_mapping().address.slice_id_width = 1;
  in_->preferred_mapping().address.slice_id_lsb = 3;
  // A buffer may have no slots at all, so the slots are brought in line with the slice fields set
  // above before slot 0 is mapped.
  in_->ResizeIpuNodes();
  in_->MapToIpuNode(&storage, 0);
  // The allocation supplies the line buffer id, so the expected "(2:7:1:3)" reads as storage node
  // 2, line buffer 7, slice id width 1 and lowest bit 3.
  storage.allocation_map()[mapping::BufferSlice{in_, 0}] = mapping::LineBufferAllocation{7, 0};
  // This is the same rounding up as in the dump: 1025 bytes would already count as 2.
  const std::string kib = std::to_string((tmp_bytes_ + 1023) / 1024);
  EXPECT_EQ(graph_.ToDotString(false),
            "digraph G {\n"
            "  bgcolor=white;\n"
            "  size=11;\n"
            "  stage0 [label=\"0:blur\\n(5)(0,63:0,15)\" shape=ellipse, color=black];\n"
            "  stage1 [label=\"1:__k\\n(0,-1:0,-1)\" shape=box, color=black];\n"
            "  stage2 [label=\"2:dma_out\\n(0,-1:0,-1)\" shape=box, color=black];\n"
            "  buffer0 [label=\"0:__in(2:7:1:3) \\n(0,-1:0,-1)(0:-1)[UNKNOWN:0K]\" shape=plaintext, fontcolor=black];\n"
            "  buffer1 [label=\"1:__tmp\\n(0,127:0,15)(0:0)[FB:6:2:" + kib +
                "K]\" shape=plaintext, fontcolor=black];\n"
            "  buffer2 [label=\"2:__k\\n(0,-1:0,-1)(0:-1)[UNKNOWN:0K]\" shape=plaintext, fontcolor=red];\n"
            "  buffer3 [label=\"3:__loc\\n(0,-1:0,-1)(0:-1)[UNKNOWN:0K]\" shape=plaintext, fontcolor=red];\n"
            "  buffer0 -> stage0;\n"
            "  stage0 -> buffer1[label=\"2/1:1/1\"];\n"
            "  buffer1 -> stage2;\n"
            "  stage1 -> buffer2;\n"
            "  buffer2 -> stage0;\n"
            "  stage0 -> buffer3;\n"
            "  buffer3 -> stage0;\n"
            "}\n");
  // The simple graph hides constant and local buffers and the DMA stage that preloads one.
  EXPECT_EQ(graph_.ToDotString(true),
            "digraph G {\n"
            "  bgcolor=white;\n"
            "  size=11;\n"
            "  stage0 [label=\"0:blur\\n(5)(0,63:0,15)\" shape=ellipse, color=black];\n"
            "  stage2 [label=\"2:dma_out\\n(0,-1:0,-1)\" shape=box, color=black];\n"
            "  buffer0 [label=\"0:__in(2:7:1:3) \\n(0,-1:0,-1)(0:-1)[UNKNOWN:0K]\" shape=plaintext, fontcolor=black];\n"
            "  buffer1 [label=\"1:__tmp\\n(0,127:0,15)(0:0)[FB:6:2:" + kib +
                "K]\" shape=plaintext, fontcolor=black];\n"
            "  buffer0 -> stage0;\n"
            "  stage0 -> buffer1[label=\"2/1:1/1\"];\n"
            "  buffer1 -> stage2;\n"
            "}\n");
  // Both nodes are local variables that die at the end of this test, before the fixture's pipeline
  // does, so the mappings are removed while the nodes still exist.
  blur_->UnmapIpuNode(0);
  in_->UnmapIpuNode(0);
}

TEST_F(PipelineDumpTest, DotFilesAndTheirFailures) {
  std::string pattern_path = platform_testing::TempPath("pipeline_dump_test.XXXXXX");
  // mkdtemp() replaces the X characters in place, so it needs a writable buffer, and the directory
  // name is read from that buffer only after the call.
  char* pattern = pattern_path.data();
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string path = dir + "/graph.simple.dot";
  ASSERT_TRUE(graph_.ToDot(path, true));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), graph_.ToDotString(true));
  unlink(path.c_str());
  rmdir(dir.c_str());
  // The directory has just been removed, so the file cannot be created and the failure must come
  // back as false.
  EXPECT_FALSE(graph_.ToDot(dir + "/graph.dot", false));
}

class PipelineTextTest : public ir_testing::FatalTextTest {
 protected:
  void SetUp() override {
    std::string pattern_path = platform_testing::TempPath("pipeline_text_test.XXXXXX");
    char* pattern = pattern_path.data();
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // rmdir() removes only an empty directory, so a test has to take back each file it writes
  // through Take(), which unlinks it.
  void TearDown() override { rmdir(dir_.c_str()); }
  // The text of the file, which is then removed; "<missing>" when there is none.
  static std::string Take(const std::string& path) {
    // A missing file and an empty one stay distinguishable: the first gives the marker, the second
    // an empty string. Because a file is removed once read, the same path can be written and
    // checked again without leftovers.
    std::ifstream in(path);
    if (!in) return "<missing>";
    std::stringstream text;
    text << in.rdbuf();
    unlink(path.c_str());
    return text.str();
  }

  std::string dir_;
};

TEST_F(PipelineTextTest, DumpsNameTheirFilesByProgramType) {
  ParsedPipeline visa("[a]\n!visa\nnop;\n[b]\n!visa\nmov t1 <- 2;\n");
  ASSERT_TRUE(visa.ok());
  visa.pipeline().comments() = {"made by a test"};
  std::unique_ptr<DmaOperation> operation = CreateDmaOperation("dma");
  // The DMA stage is there to show that it leaves no trace in the text, which holds just the
  // comment and the two programs.
  visa.pipeline().CreateDmaStage(operation.get());
  std::ostringstream numbered;
  visa.pipeline().WritePipelineText(numbered, true);
  // The numbering starts again at 0 in the second program.
  EXPECT_EQ(numbered.str(),
            "// made by a test\n[a]\n!visa\n     0, nop.b16;\n[b]\n!visa\n     0, mov.b16 t1 <- 2;\n");
  ASSERT_TRUE(visa.pipeline().DumpPipelineText(dir_ + "/p"));
  EXPECT_EQ(Take(dir_ + "/p.visa"), visa.Text());
  EXPECT_EQ(Take(dir_ + "/p.pisa"), "<missing>");

  ParsedPipeline pisa("[a]\n!pisa\n.set __s=3\nmov t1 <- __s;\n");
  ASSERT_TRUE(pisa.ok());
  ASSERT_TRUE(pisa.pipeline().DumpPipelineText(dir_ + "/q"));
  EXPECT_EQ(Take(dir_ + "/q.pisa"), pisa.Text());
  // The resolved dump goes to the same file name as the plain one. The earlier Take() removed that
  // file, so the text read next can only come from this call.
  ASSERT_TRUE(pisa.pipeline().DumpResolvedPipelineText(dir_ + "/q"));
  EXPECT_EQ(Take(dir_ + "/q.pisa"), "[a]\n!pisa\n.set __s=3\nmov.b16 t1 <- 3          ;\n");

  Pipeline empty;
  ASSERT_TRUE(empty.DumpPipelineText(dir_ + "/r"));
  // An empty result, rather than the marker, proves that the file was created although there was
  // nothing to write.
  EXPECT_EQ(Take(dir_ + "/r.pisa"), "");
  ASSERT_TRUE(empty.WritePipelineTextFile(dir_ + "/s.txt"));
  EXPECT_EQ(Take(dir_ + "/s.txt"), "");

  // The subdirectory does not exist, so both the plain and the resolved dump have to report the
  // failed write.
  EXPECT_FALSE(visa.pipeline().DumpPipelineText(dir_ + "/missing/p"));
  EXPECT_FALSE(visa.pipeline().DumpResolvedPipelineText(dir_ + "/missing/p"));
}

TEST_F(PipelineTextTest, ResolvedTextHasTheSymbolValuesInTheWords) {
  ParsedPipeline pipeline("[k]\n!pisa\n.set __s=3\nadd t1 <- t2, __s | mov st1 <- __s;\n"
                          "[v]\n!visa\n.set __s=4\nadd t1 <- t2, __s;\n");
  ASSERT_TRUE(pipeline.ok()) << pipeline.error();
  std::ostringstream os;
  pipeline.pipeline().WriteResolvedPipelineText(os, false);
  // Only the pisa program gets the value 3 in place of its symbol; the visa program in the same
  // pipeline keeps __s in its text.
  EXPECT_EQ(os.str(),
            "[k]\n!pisa\n.set __s=3\nadd.b16 t1 <- t2, 3       | mov.b16 st1 <- 3         ;\n"
            "[v]\n!visa\n.set __s=4\nadd.b16 t1 <- t2, __s;\n");
  // The word consumes the constants in place of the symbol, which nothing reads any more.
  Instruction* word = pipeline.program(0)->front();
  EXPECT_EQ(word->Input(1)->ToString(), "3");
  EXPECT_EQ(word->Input(1)->consumers().count(word), 1u);
  // The word lists the inputs of its slots one after the other: 0 and 1 belong to the add, 2 to
  // the mov. The word and its slot must therefore share the same operand after the replacement.
  EXPECT_EQ(word->Input(2), word->Slots()[1]->Input(0));
  EXPECT_TRUE(pipeline.program(0)->GetSymbolOperand("__s")->consumers().empty());
  ASSERT_TRUE(pipeline.pipeline().WriteResolvedPipelineTextFile(dir_ + "/r.txt"));
  EXPECT_EQ(Take(dir_ + "/r.txt"), os.str());

  ParsedPipeline late("[k]\n!pisa\n.set __l=1 null[-1]\nadd t1 <- t2, __l;\n");
  ASSERT_TRUE(late.ok());
  std::ostringstream unused;
  // A symbol that does not resolve to a constant stops the dump with a fatal check, so no text
  // with a leftover symbol is produced.
  EXPECT_FATAL(late.pipeline().WriteResolvedPipelineText(unused, false), "resolve_vliw_symbols.cc",
               "Check failed: input->IsConstant() Unresolved symbol __l");
}

}  // namespace
