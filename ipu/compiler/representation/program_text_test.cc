/*
 * Checks that a program survives being printed, parsed, written to disk and cloned. The usual path
 * is to parse a text, change the program in memory, print it and compare the result with the
 * expected text or with a second parse. Cloning belongs here because a clone is built by reading
 * the printed text back, with the state the text cannot hold copied separately. Clone also
 * requires the preload list property on the source, so tests set it, even to an empty list, before
 * they clone.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ipu_components.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/parser_test_corpus.h"
#include "ipu/compiler/representation/parser_test_util.h"

#include "platform/temp_folder.h"
namespace {

using parser_testing::ParsedPipeline;

class ProgramTextTest : public ir_testing::FatalTextTest {
 protected:
  // mkdtemp writes the final name over the X characters in place, so it needs a writable string
  // and not a literal. The result is copied to dir_ before that string goes away.
  void SetUp() override {
    std::string pattern_path = platform_testing::TempPath("program_text_test.XXXXXX");
    char* pattern = pattern_path.data();
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // rmdir removes only an empty directory, so the files go first. A file that was not made through
  // Path() would keep the directory from being removed.
  void TearDown() override {
    for (const std::string& path : files_) unlink(path.c_str());
    rmdir(dir_.c_str());
  }
  // Notes the file for removal before it exists. If it is never created, the unlink in TearDown
  // fails and the result is ignored.
  std::string Path(const std::string& name) {
    files_.push_back(dir_ + "/" + name);
    return files_.back();
  }
  // A file that cannot be opened reads as an empty string, just like an empty file, so compare the
  // result with text that is not empty.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
  std::vector<std::string> files_;
};

// The source has b before a at the same place. Labels are printed sorted by value and then by
// name, so a comes first. The parser also fills in .b16 where the text gives no modifier.
TEST_F(ProgramTextTest, NumbersLabelsAndIndentation) {
  ParsedPipeline pipeline(
      "[p]\n!visa\n.set __k=1\nb:\na:\nblock_start handle1 <- t0;\nnop;\nblock_start handle2 <- t0;\n"
      "block_end <- handle2;\nmid:\nblock_end <- handle1;\nend:\n");
  ASSERT_TRUE(pipeline.ok()) << pipeline.error();
  Program* program = pipeline.program();
  // A block end steps back before it is printed and a start steps in after, so both stand in the
  // same column. Instruction 2 is at level 1 and opens level 2, then instruction 3 returns to
  // level 1.
  EXPECT_EQ(program->ToString(true, true),
            "[p]\n!visa\n.set __k=1\n"
            "a:\nb:\n"
            "     0, block_start.b16 handle1 <- t0;\n"
            "     1,   nop.b16;\n"
            "     2,   block_start.b16 handle2 <- t0;\n"
            "     3,   block_end.b16 <- handle2;\n"
            "mid:\n"
            "     4, block_end.b16 <- handle1;\n"
            "end:\n");
  EXPECT_EQ(program->ToString(false, false),
            "[p]\n!visa\n.set __k=1\na:\nb:\nblock_start.b16 handle1 <- t0;\nnop.b16;\n"
            "block_start.b16 handle2 <- t0;\nblock_end.b16 <- handle2;\nmid:\nblock_end.b16 <- handle1;\nend:\n");
  EXPECT_EQ(program->ToString(), program->ToString(false, true));

  // A label left behind past the end by an edit is printed after the last instruction and survives
  // a clone; the reader gives it the instruction count.
  program->symbol_table().AddSymbol("__gone", 9);
  program->properties().SetStringProperty(representation::kPreloadBufferList, {});
  EXPECT_NE(program->ToString().find("end:\n__gone:\n"), std::string::npos);
  Program* clone = program->Clone(1);
  EXPECT_EQ(clone->symbol_table().GetSymbolInfo("__gone").value, 5);
  DeleteProgramAndOperands(clone);
}

TEST_F(ProgramTextTest, ProgramsWithoutTextHeaderCannotBePrinted) {
  Program none;
  none.set_type(PROGRAM_NONE);
  EXPECT_FATAL(none.HeaderToString(), "program_text.cc", "Not valid to create header string for PROGRAM_NONE type");
  Program precompiled("graph");
  // A program built with a name is of the precompiled type, number 3, which has no text directive.
  // ToString() begins with the header and so fails in the same way.
  EXPECT_FATAL(precompiled.ToString(), "program_text.cc", "Unimplemented/Invalid program type: 3");
}

TEST_F(ProgramTextTest, SymbolBoundsKeepFullPrecision) {
  ParsedPipeline pipeline("[p]\n!visa\n");
  ASSERT_TRUE(pipeline.ok());
  Program* program = pipeline.program();
  const double inf = std::numeric_limits<double>::infinity();
  // The pairs cover each form a bound can be written in. Whole numbers below 2^53 are printed as
  // integers, such as -3. The literal 9007199254740993.0 rounds to 2^53 and so just misses that
  // range, taking the exponent form like 0.1 and 1e20. Infinity is written as 1.0e9999, which
  // overflows back to infinity when read. The smallest double, 5e-324, needs only a few digits to
  // read back exactly.
  const std::vector<std::pair<std::string, Bounds>> bounds = {
      {"__a", Bounds(0.1, 1e20)},
      {"__b", Bounds(-inf, inf)},
      {"__c", Bounds(-3.0, 9007199254740993.0)},
      {"__d", Bounds(-1.0 / 3.0, 5e-324)},
      {"__e", Bounds(int64_t{-7}, int64_t{4096})},
  };
  for (const auto& entry : bounds) program->symbol_bounds()[entry.first] = entry.second;
  ParsedPipeline again(program->ToString());
  ASSERT_TRUE(again.ok()) << again.error();
  for (const auto& entry : bounds) EXPECT_EQ(again.program()->symbol_bounds().at(entry.first), entry.second);
  EXPECT_NE(program->HeaderToString().find(".symbol_bound __e -7 4096\n"), std::string::npos);
}

TEST_F(ProgramTextTest, StringsReadBackAsTheyWere) {
  // Holds the characters that need escaping, alone and combined. The last text is a backslash
  // followed by the letter n, which would come back as a line break if the backslash itself were
  // not escaped. Each text is tried both as a property value and as an instruction operand.
  const std::vector<std::string> texts = {"plain", "a\"b", "c\\d", "e\nf", "\\\"", "x\\", "\\n"};
  auto* program = new Program();
  program->set_name("strings");
  program->properties().SetStringProperty("__texts", texts);
  for (const std::string& text : texts) {
    Instruction* dump = new dumpInstruction();
    dump->set_program(program);
    dump->AddInput(new StringOperand(text));
    // The parser adds b16 where none is given. Setting it here lets the text of the reread program
    // match the original.
    dump->AddModifier(INSTRUCTION_MODIFIER_b16);
    program->Append(dump);
  }
  ParsedPipeline pipeline(program->ToString());
  ASSERT_TRUE(pipeline.ok()) << pipeline.error();
  EXPECT_EQ(pipeline.program()->properties().GetStringProperty("__texts"), texts);
  size_t i = 0;
  for (const Instruction* dump : pipeline.program()->instructions()) {
    EXPECT_EQ(static_cast<StringOperand*>(dump->Input(0))->text(), texts[i++]);
  }
  EXPECT_EQ(pipeline.Text(), program->ToString());
  DeleteProgramAndOperands(program);
}

TEST_F(ProgramTextTest, WritesFilesWholeAndReportsFailures) {
  ParsedPipeline pipeline(parser_testing::kVisaCorpus);
  ASSERT_TRUE(pipeline.ok());
  const std::string path = Path("corpus.visa");
  // Fills the file with other content first, so that the write after it has to truncate. Any x
  // left over would show up in the comparison.
  ASSERT_TRUE(Program::WriteStringToFile(path, std::string(100000, 'x')));
  ASSERT_TRUE(pipeline.program()->WriteToFile(path));
  EXPECT_EQ(Read(path), parser_testing::kVisaCorpus);
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // The mask can only be read by setting a new one, so it is set to 0 for a moment and put back at
  // once.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);

  std::string large(8 << 20, 'a');
  // Puts a changing letter at the start of each 4096-byte block: a, b, c and so on, starting again
  // after 26 blocks. With one repeated letter, a chunk written twice or out of order could go
  // unnoticed.
  for (size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>('a' + i / 4096 % 26);
  const std::string large_path = Path("large.txt");
  ASSERT_TRUE(Program::WriteStringToFile(large_path, large));
  EXPECT_EQ(Read(large_path), large);

  // Empties the log, so that the single entry expected below can only come from the failing write.
  base_testing::TakeAndroidLog();
  // The parent directory does not exist, and opening with O_CREAT makes only the file. The path
  // does not go through Path(), as there will be nothing to remove.
  const std::string missing = dir_ + "/missing/p.visa";
  EXPECT_FALSE(pipeline.program()->WriteToFile(missing));
  const std::vector<base_testing::AndroidLogEntry> log = base_testing::TakeAndroidLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].priority, 6);
  EXPECT_NE(log[0].text.find("Failed to create output file " + missing + ": No such file or directory"),
            std::string::npos)
      << log[0].text;
}

TEST_F(ProgramTextTest, CloneOfEveryCorpusProgramPrintsAlike) {
  for (const char* corpus : {parser_testing::kVisaCorpus, parser_testing::kPisaCorpus,
                             parser_testing::kPipelineCorpus}) {
    ParsedPipeline pipeline(corpus);
    ASSERT_TRUE(pipeline.ok());
    for (size_t i = 0; i < pipeline.size(); ++i) {
      Program* program = pipeline.program(i);
      if (!program->properties().HasStringProperty(representation::kPreloadBufferList)) {
        // Added to the source and not to the clone, because Clone checks for it and both texts
        // must contain it to be equal.
        program->properties().SetStringProperty(representation::kPreloadBufferList, {});
      }
      Program* clone = program->Clone(static_cast<int32_t>(i) + 1);
      EXPECT_EQ(clone->ToString(), program->ToString());
      EXPECT_EQ(clone->clone_number(), static_cast<int32_t>(i) + 1);
      EXPECT_TRUE(clone->is_cloned());
      EXPECT_EQ(clone->GetInstructionCount(), program->GetInstructionCount());
      // front() is fatal on an empty program, so the check for separate instruction objects is
      // left out for those.
      if (program->GetInstructionCount() > 0) {
        EXPECT_NE(clone->front(), program->front());
      }
      DeleteProgramAndOperands(clone);
    }
  }
}

// Sets state beyond the instructions on the source and checks that it arrives in the clone. A new
// field of the program or its buffer records that the text does not show needs copying in Clone
// and a check here.
TEST_F(ProgramTextTest, CloneCarriesWhatTheTextDoesNot) {
  ParsedPipeline pipeline(
      "[p]\n!visa\n"
      ".buffer __in IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __gl GROUP_LOCAL[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] 0 1 16\n"
      ".buffer __p.ipu_params CONST[2].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] 0 1 16\n"
      ".buffer __t LUT[3].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] 0 1 16\n"
      ".property __preload_buffer_list=\"__in\",\"__absent\"\n"
      "mov t1 <- 1;\nadd t2 <- t1, t1;\n");
  ASSERT_TRUE(pipeline.ok()) << pipeline.error();
  Program* program = pipeline.program();
  // The clone shares this pipeline, and its operands are recorded in the pipeline's table, which
  // is read further down.
  program->set_pipeline(&pipeline.pipeline());
  program->comments() = {"first", "second"};
  program->set_has_block_gates();
  program->traversal_method().stride_x = 32;
  program->set_has_buffer_access_lists(true);
  program->buffer_access_list_1().emplace_back("__in", 0);
  program->buffer_access_list_2().emplace_back("__t", 2);
  InputOutputBuffer* in = program->GetIOBufferWithName("__in");
  in->in_access_ = {1, 2, 3, 4, 5};
  in->out_access_ = {6, 7, 8, 9, 10};
  in->scale_factor_x_.SetLateBound("__p.ipu_params");
  // Points at an operand of the source program. The clone gets the buffer name but null here, as a
  // copied pointer would lead into another program's operands.
  in->scale_factor_x_.buffer_operand_ = program->front()->Output(0);
  in->scale_factor_y_.max_ = 4;

  Program* clone = program->Clone(5);
  EXPECT_EQ(clone->comments(), program->comments());
  EXPECT_TRUE(clone->has_block_gates());
  EXPECT_EQ(clone->traversal_method().stride_x, 32);
  EXPECT_EQ(clone->pipeline(), &pipeline.pipeline());
  EXPECT_TRUE(clone->has_buffer_access_lists());
  EXPECT_EQ(clone->buffer_access_list_1(), program->buffer_access_list_1());
  EXPECT_EQ(clone->buffer_access_list_2(), program->buffer_access_list_2());
  const InputOutputBuffer* cloned_in = clone->GetIOBufferWithName("__in");
  EXPECT_EQ(cloned_in->in_access_, in->in_access_);
  EXPECT_EQ(cloned_in->out_access_, in->out_access_);
  EXPECT_TRUE(cloned_in->scale_factor_x_.is_late_bound_);
  EXPECT_EQ(cloned_in->scale_factor_x_.buffer_name_, "__p.ipu_params");
  EXPECT_EQ(cloned_in->scale_factor_x_.buffer_operand_, nullptr);
  EXPECT_EQ(cloned_in->scale_factor_y_.max_, 4);
  // Preloaded: the listed buffer, the group-local one and the parameter buffer.
  EXPECT_TRUE(clone->GetIOBufferWithName("__in")->preload_);
  // This buffer is not in the preload list; its group-local type is enough. The listed name
  // __absent has no record and is passed over, and __t meets none of the conditions.
  EXPECT_TRUE(clone->GetIOBufferWithName("__gl")->preload_);
  EXPECT_TRUE(clone->GetIOBufferWithName("__p.ipu_params")->preload_);
  EXPECT_FALSE(clone->GetIOBufferWithName("__t")->preload_);
  // The operand table names the clone's outputs after the source's, marked with the clone number.
  const Pipeline::OperandTable& table = pipeline.pipeline().operand_table();
  // The record holds the program name with the clone number, the place of the instruction in the
  // code and the source's name for the operand. The add is second, so t2 has 1.
  EXPECT_EQ(table.at(clone->front()->Output(0)->id()), (OperandRecord{"p@5", 0, "t1"}));
  EXPECT_EQ(table.at(clone->back()->Output(0)->id()), (OperandRecord{"p@5", 1, "t2"}));
  DeleteProgramAndOperands(clone);

  EXPECT_FATAL(
      {
        ParsedPipeline other("[q]\n!visa\nnop;\n");
        other.program()->Clone(1);
      },
      "program_clone.cc",
      "Check failed: cloned_program->properties().HasStringProperty( representation::kPreloadBufferList) ");
  // A space in the name prints but does not parse. This program lacks the preload list as well, so
  // the expected message also shows that parsing comes before that check. The pattern allows other
  // output between the printed text and the error.
  Program unreadable;
  unreadable.set_name("bad name");
  EXPECT_EXIT(unreadable.Clone(1), ::testing::KilledBySignal(SIGABRT),
              ::testing::ContainsRegex(ir_testing::Escaped("[bad name]\n!visa\n\n") + "(.|\n)*" +
                                       ir_testing::Escaped("Error parsing program: Line 1: syntax error")));
}

// Cloning a stage clones its program too and adds the new stage to the same pipeline. Afterwards
// both stages count as cloned, the source included.
TEST_F(ProgramTextTest, CloneStageRunsACloneOfItsProgram) {
  ParsedPipeline pipeline("[p]\n!visa\n.property __preload_buffer_list=\"\"\nmov t1 <- 1;\n");
  ASSERT_TRUE(pipeline.ok());
  Pipeline& graph = pipeline.pipeline();
  PipelineStage* stage = graph.stages()[0];
  stage->set_merged(true);
  stage->dependencies().AddDependency("__in", "__out");
  PipelineStage* clone = graph.CloneStage(stage, 2);
  EXPECT_EQ(clone->stage_id(), 1);
  EXPECT_NE(clone->program(), stage->program());
  EXPECT_EQ(clone->program()->clone_number(), 2);
  EXPECT_EQ(clone->program()->ToString(), stage->program()->ToString());
  EXPECT_TRUE(clone->is_merged());
  EXPECT_TRUE(clone->is_cloned());
  EXPECT_TRUE(stage->is_cloned());
  EXPECT_EQ(clone->dependencies().dependencies(), stage->dependencies().dependencies());
  // The dependencies are equal in content but belong to the new stage. Copying the object whole
  // would leave it pointing at the source.
  EXPECT_EQ(clone->dependencies().stage(), clone);
  EXPECT_TRUE(clone->input_buffers().empty());

  std::unique_ptr<DmaOperation> operation = CreateDmaOperation("dma");
  PipelineStage* dma = graph.CreateDmaStage(operation.get());
  // A DMA stage is not a compute stage, so it is refused.
  EXPECT_FATAL(graph.CloneStage(dma, 1), "pipeline_clone.cc", "Check failed: stage->IsComputeStage() ");
  mapping::ComputeNode node(0, 0, StencilProcessorDescription());
  stage->MapToIpuNode(&node, 0);
  EXPECT_FATAL(graph.CloneStage(stage, 1), "pipeline_clone.cc", "Check failed: !stage->GetMappedIpuNode() ");
  // The node is a local that is destroyed before the pipeline, so the stage must let go of it
  // first.
  stage->UnmapIpuNode(0);
}

}  // namespace
