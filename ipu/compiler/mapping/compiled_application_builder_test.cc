// The compiled application of pipelines read from text, given DMA stages, mapped by the simple mapper
// and then built: blobs, their locations, parameters and the checks of the build.
#include "ipu/compiler/mapping/compiled_application_builder.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/assembler/assembler.h"
#include "ipu/compiler/mapping/mapping_test_util.h"
#include "ipu/compiler/mapping/simple_pipeline_mapper.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/parser_test_util.h"
#include "ipu/compiler/representation/parser_util.h"
#include "ipu/compiler/representation/pipeline.h"

namespace {

using mapping::CompiledApplication;
using mapping::DataBlob;

constexpr char kFile[] = "compiled_application_builder.cc";

// One ".buffer" line: name, type text, x offsets, z range, base address (rows of its memory).
std::string BufferLine(const std::string& name, const std::string& type, int index, const std::string& x,
                       const std::string& z, int64_t address, int64_t count) {
  std::ostringstream os;
  os << ".buffer __" << name << " " << type << "[" << index << "].b16 1/1:1/1 " << x << "[0..0][" << z
     << "][0..4294967295][0..4294967295] " << address << " " << count << " 16\n";
  return os.str();
}

// blur reads the image, a 8-entry table at row 0, constants at scalar address 70 (beyond the 64
// scalar-data entries: constant memory) and block constants at vector row 3; a late-bound gain sits
// at entry 2 of the constants. tone reads the same table as 16 entries at row 2.
std::string TablePipelineText() {
  return "[blur]\n!pisa\n" + BufferLine("in", "IN", 0, "[-1..1]", "0..0", -1, -1) +
         BufferLine("curve", "LUT", 1, "[0..0]", "0..7", 0, 8) + BufferLine("k", "CONST", 2, "[0..0]", "0..3", 70, 4) +
         BufferLine("bc", "BLOCK_CONST", 3, "[0..0]", "0..2", 3, 3) + BufferLine("a", "OUT", 4, "[0..0]", "0..0", -1, -1) +
         ".external_type __curve INT 16\n.external_type __k INT 16\n.external_type __bc INT 16\n"
         ".set __gain=0 __k[2]\n.set __s=3\n"
         "add t1 <- t2, __s | mov st1 <- __t;\n"
         "dump <- \"h\", __hidden;\n"
         "[tone]\n!pisa\n" + BufferLine("a", "IN", 0, "[0..0]", "0..0", -1, -1) +
         BufferLine("curve", "LUT", 1, "[0..0]", "0..15", 2, 16) + BufferLine("out", "OUT", 2, "[0..0]", "0..0", -1, -1) +
         ".external_type __curve INT 16\n.set __s=3\nadd t1 <- t2, __s;\n";
}

// A pipeline, its programs, load/store DMA stages, preload DMA stages for its tables, mapped onto
// six 16x16 stencil processors with 64 scalar-data entries.
class BuiltPipeline {
 public:
  explicit BuiltPipeline(const std::string& text) {
    std::string error;
    EXPECT_TRUE(ParsePipelineFromString(text, &pipeline_, &error)) << error;
    for (PipelineStage* stage : pipeline_.stages()) programs_.emplace_back(stage->program());
    AddDma("load", "__in", true);
    AddDma("store", "__out", false);
    pipeline_.CreatePreloadDmaStages();
    pipeline_.ConnectStages();
    for (PipelineBuffer* buffer : pipeline_.buffers()) mapping_testing::SizeBuffer(buffer, 64, 16);
    description_ = mapping_testing::MakeTestIpuDescription(6, 7, true);
    description_.stp_desc.simd_width_ = 16;
    description_.stp_desc.simd_height_ = 16;
    description_.stp_desc.scalar_memory_entries_ = 64;
    target_ = mapping_testing::MakeTestIpuTarget(description_);
    translation::TranslatorOptions options;
    mapping::SimplePipelineMapper mapper(&pipeline_, target_.get(), options);
    mapper.MapPipeline();
  }

  std::unique_ptr<CompiledApplication> Build() {
    return std::unique_ptr<CompiledApplication>(mapping::BuildCompiledApplication(&pipeline_, &description_));
  }
  Pipeline& pipeline() { return pipeline_; }
  int32_t StpOf(const std::string& stage_name) {
    for (PipelineStage* stage : pipeline_.compute_stages()) {
      if (stage->name() == stage_name) return stage->GetMappedComputeNode()->GetComputeNodeId();
    }
    ADD_FAILURE() << stage_name;
    return -1;
  }

 private:
  void AddDma(const std::string& name, const std::string& buffer, bool is_input) {
    operations_.push_back(CreateDmaOperation(name));
    DmaOperation* operation = operations_.back().get();
    operation->output_name = is_input ? buffer : "";
    operation->input_name = is_input ? "" : buffer;
    operation->buffer = std::make_unique<BufferDescription>(DmaBufferLayout::Create1D(4096, 8));
    pipeline_.CreateDmaStage(operation);
  }

  std::vector<std::unique_ptr<Program>> programs_;
  std::vector<std::unique_ptr<DmaOperation>> operations_;
  Pipeline pipeline_;
  IpuDescription description_;
  std::unique_ptr<mapping::IpuTarget> target_;
};


template <typename T>
std::string Text(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// Every parameter of the application, "name [info] blob@index ..." in name order.
std::string Parameters(const CompiledApplication& app) {
  std::ostringstream os;
  for (const auto& entry : app.parameter_infos()) {
    os << entry.first << " " << entry.second;
    for (const mapping::CompiledMemoryBlob* blob : app.GetBlobsWithParameter(entry.first)) {
      os << " " << blob->name() << "@" << blob->ToDataBlob()->GetParameterLocation(entry.first);
    }
    os << "\n";
  }
  return os.str();
}

// Every symbol that a stage program's instructions read has a value in the program or a parameter.
void ExpectEverySymbolOperandResolved(Pipeline& pipeline, const CompiledApplication& app) {
  for (PipelineStage* stage : pipeline.compute_stages()) {
    const Program* program = stage->program();
    for (const Instruction* inst : program->instructions()) {
      std::vector<const Operand*> operands;
      mapping::BuilderForPipeline::CollectSymbolOperands(inst, &operands);
      for (const Operand* operand : operands) {
        const std::string name = operand->ToString();
        const bool has_value = program->symbol_table().HasSymbol(name) &&
                               !program->symbol_table().IsLateBoundSymbol(name);
        EXPECT_TRUE(has_value || app.HasParameter(name)) << name << " in " << stage->name();
      }
    }
  }
}

class CompiledApplicationBuilderTest : public ir_testing::FatalTextTest {};

TEST_F(CompiledApplicationBuilderTest, BlobsOfTablesAndConstants) {
  BuiltPipeline built(TablePipelineText());
  // The table is split in 2 partitions of granularity 4 in both readers.
  for (PipelineStage* stage : built.pipeline().compute_stages()) {
    stage->program()->GetIOBufferWithName("__curve")->partition_parameters_ = PartitionParameters(2, 4);
  }
  std::unique_ptr<CompiledApplication> app = built.Build();
  EXPECT_EQ(app->blobs()[0]->ToDataBlob()->partition_parameters(), PartitionParameters(2, 4));
  EXPECT_EQ(app->blobs()[1]->ToDataBlob()->partition_parameters(), PartitionParameters());
  ASSERT_EQ(built.StpOf("blur"), 1);
  ASSERT_EQ(built.StpOf("tone"), 2);
  std::ostringstream blobs;
  for (const mapping::CompiledMemoryBlob* blob : app->blobs()) {
    const DataBlob* data = blob->ToDataBlob();
    blobs << *blob << " dims " << data->dimensions();
    for (int32_t i = 0; i < data->dimensions(); ++i) blobs << " " << data->extent(i);
    blobs << "\n";
  }
  // The table read as 8 and as 16 entries is one 16-entry blob with a location per reader (row 2
  // of 256 lanes x 2 bytes on STP 2); the constants at scalar address 70 > 64 land in constant
  // memory at (70 - 64) x 2; the block constants at vector row 3 at 3 x 256 x 2.
  EXPECT_EQ(blobs.str(),
            "[__curve.data:__curve:data:int16:null:size 0:stp1[stp_vector_broadcast][0]:"
            "stp2[stp_vector_broadcast][1024]:] dims 1 16\n"
            "[__k.data:__k:data:int16:null:size 0:stp1[stp_const][12]:] dims 1 4\n"
            "[__bc.data:__bc:data:int16:null:size 0:stp1[stp_vector_memory][1536]:] dims 3 16 16 3\n");
  EXPECT_EQ(app->program_type(), built.pipeline().GetProgramType());
  EXPECT_FALSE(app->emulate_32bit_io());
  EXPECT_FALSE(app->blobs_indexed());
}

TEST_F(CompiledApplicationBuilderTest, ParametersOfTheStagePrograms) {
  BuiltPipeline built(TablePipelineText());
  std::unique_ptr<CompiledApplication> app = built.Build();
  // Buffer symbols with a blob: late, scalar, at 0; the late-bound gain: early, not scalar, at its
  // buffer index; __s (an external symbol and an operand of both stages) once; the undeclared
  // operands __t and __hidden (a dump in a pISA word: the word's inputs carry its operands); nothing
  // of buffers without a blob.
  EXPECT_EQ(Parameters(*app),
            "__bc [int16:early 0:scalar 1:size 0] __bc.data@0\n"
            "__curve [int16:early 0:scalar 1:size 0] __curve.data@0\n"
            "__gain [int16:early 1:scalar 0:size 0] __k.data@2\n"
            "__hidden [int16:early 1:scalar 1:size 0]\n"
            "__k [int16:early 0:scalar 1:size 0] __k.data@0\n"
            "__s [int16:early 1:scalar 1:size 0]\n"
            "__t [int16:early 1:scalar 1:size 0]\n");
  ExpectEverySymbolOperandResolved(built.pipeline(), *app);
}

// The symbol inputs of an instruction and its slots; pseudo-instructions give none.
TEST_F(CompiledApplicationBuilderTest, SymbolOperandsSkipPseudoInstructions) {
  parser_testing::ParsedPipeline parsed("[v]\n!visa\n.set __s=1\nadd t1 <- __s, __u;\ndump <- \"h\", __hidden;\n"
                                        "assert __s;\nmov t2 <- t1;\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const Program* program = parsed.program();
  std::vector<std::string> collected;
  for (const Instruction* inst : program->instructions()) {
    std::vector<const Operand*> operands;
    mapping::BuilderForPipeline::CollectSymbolOperands(inst, &operands);
    std::string names;
    for (const Operand* operand : operands) names += operand->ToString() + " ";
    collected.push_back(names);
  }
  EXPECT_EQ(collected, (std::vector<std::string>{"__s __u ", "", "", ""}));
}

TEST_F(CompiledApplicationBuilderTest, ConstantsSplitBetweenScalarDataAndConstantMemory) {
  const struct {
    int64_t address;
    const char* location;
  } kCases[] = {{0, "stp1[stp_scalar][0]"}, {64, "stp1[stp_scalar][128]"}, {65, "stp1[stp_const][2]"}};
  for (const auto& c : kCases) {
    BuiltPipeline built("[p]\n!pisa\n" + BufferLine("in", "IN", 0, "[0..0]", "0..0", -1, -1) +
                        BufferLine("k", "CONST", 1, "[0..0]", "0..1", c.address, 2) +
                        BufferLine("out", "OUT", 2, "[0..0]", "0..0", -1, -1) + ".external_type __k UINT 8\nnop;\n");
    std::unique_ptr<CompiledApplication> app = built.Build();
    ASSERT_EQ(app->blobs().size(), 1u);
    const DataBlob* blob = app->blobs()[0]->ToDataBlob();
    EXPECT_EQ(Text(blob->locations()[0]), c.location) << c.address;
    EXPECT_EQ(blob->data_type(), common::software::DATA_TYPE_UINT8);
    EXPECT_EQ(blob->name(), "__k.data");
  }
}

TEST_F(CompiledApplicationBuilderTest, BuildStopsOnInconsistentPrograms) {
  const std::string in = BufferLine("in", "IN", 0, "[0..0]", "0..0", -1, -1);
  const std::string out = BufferLine("out", "OUT", 2, "[0..0]", "0..0", -1, -1);
  {
    // One name, late bound in one stage and a plain external symbol in the other.
    BuiltPipeline built("[p]\n!pisa\n" + in + BufferLine("k", "CONST", 1, "[0..0]", "0..3", 0, 4) +
                        BufferLine("m", "OUT", 2, "[0..0]", "0..0", -1, -1) +
                        ".external_type __k INT 16\n.set __p=0 __k[1]\nnop;\n"
                        "[q]\n!pisa\n" + BufferLine("m", "IN", 0, "[0..0]", "0..0", -1, -1) + out +
                        ".set __p=1\nnop;\n");
    EXPECT_FATAL(built.Build(), kFile,
                 "Check failed: application_->GetParameterInfo(parameter_name) == parameter_info "
                 "([int16:early 1:scalar 0:size 0] vs. [int16:early 1:scalar 1:size 0]) ");
  }
  {
    BuiltPipeline built("[p]\n!pisa\n" + in + BufferLine("k", "CONST", 1, "[0..0]", "0..3", 0, 4) + out + "nop;\n");
    EXPECT_FATAL(built.Build(), kFile,
                 "Check failed: common::software::DATA_TYPE_UNKNOWN != data_type Unknown data type for symbol: __k");
  }
  {
    // The text form keeps z ranges from 0; a pass could move one.
    BuiltPipeline built("[p]\n!pisa\n" + in + BufferLine("k", "CONST", 1, "[0..0]", "0..3", 0, 4) + out +
                        ".external_type __k INT 16\nnop;\n");
    built.pipeline().compute_stages()[0]->program()->GetIOBufferWithName("__k")->min_z_ = 1;
    EXPECT_FATAL(built.Build(), kFile,
                 "Check failed: range.start() == 0 A constant buffer or LUT has a non-zero offset, which is "
                 "currentlyunsupported.");
  }
}

}  // namespace
