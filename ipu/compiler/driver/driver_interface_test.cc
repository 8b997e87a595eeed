// The compiler driver on pipelines read from text: option overrides per pipeline and per stage, the
// dump files of each step, and a two-stage vISA pipeline compiled in graph compilation's calling
// order down to mapped VLIW programs that assemble, round-trip and compute its output image on the
// stencil processors' functional model; a convolution of the OCR kind compiles too.
#include "ipu/compiler/driver/driver_interface.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/assembler/assembler.h"
#include "ipu/compiler/assembler/disassembler.h"
#include "ipu/compiler/back_end/lowered_kernel_test_util.h"
#include "ipu/compiler/machine_specific/lowering_util.h"
#include "ipu/compiler/mapping/ipu_target.h"
#include "ipu/compiler/mapping/mapping_test_util.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/pipeline_helpers.h"
#include "ipu/compiler/translation/testing/dump_folder_test_util.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator_util.h"
#include "platform/ipu_core/pixel_port.h"
#include "platform/ipu_core/stencil_core.h"

namespace translation {
namespace {

using post_processing_testing::DmaPipeline;
using testing::ListFolder;
using testing::MakeDumpFolder;

std::string MakeSubFolder(const std::string& parent, const std::string& name) {
  std::string path = parent + "/" + name;
  EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string Option(const TranslatorOptions& options, const std::string& name) {
  std::ostringstream text;
  options.Print(text);
  std::istringstream lines(text.str());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, name.size() + 1, name + " ") == 0) return line.substr(name.size() + 1);
  }
  ADD_FAILURE() << name;
  return "";
}

// A kernel reading `in` at the offsets of a cross and writing `out`; `lines` are extra directives.
std::string CrossKernel(const std::string& name, const std::string& in, const std::string& out,
                        const std::string& lines = "") {
  std::string text = "[" + name + "]\n!visa\n" + lines;
  int temp = 1;
  std::string sum = "0";
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}}) {
    const std::string t = "t" + std::to_string(temp++), s = "t" + std::to_string(temp++);
    text += "input.b16 " + t + " <- " + in + ", x, 1, " + std::to_string(x) + ", 1, y, 1, " + std::to_string(y) +
            ", 1, 0;\nadd.b16 " + s + " <- " + sum + ", " + t + ";\n";
    sum = s;
  }
  return text + "output.b16 " + out + ", x, 1, 0, 1, y, 1, 0, 1, 0 <- " + sum + ";\nterminate;\n";
}

TEST(DriverInterfaceTest, OptionPropertiesApplyInOrderAndPerStage) {
  DmaPipeline p(CrossKernel("one", "__a", "__b",
                            ".property __translator_option_unroll_loops=1\n"
                            ".property __translator_option_max_unrolled_visa_size=100\n"
                            ".property __translator_option_max_unrolled_visa_size=\"300\"\n"
                            ".property __translator_optio=1\n"
                            ".property __translator_option_preload_max_loop_iterations=6\n") +
                CrossKernel("two", "__b", "__c",
                            ".property __translator_option_preload_max_loop_iterations=9\n"
                            ".property __translator_option_optimize_shifts=\"\"\n"
                            ".property __translator_option_dump_path=\"/elsewhere\"\n"));
  TranslatorOptions options;
  options.dump_path_ = "folder";
  ParseTranslatorOptionProperties(&p.pipeline(), &options);
  EXPECT_EQ(Option(options, "unroll_loops"), "1");
  EXPECT_EQ(Option(options, "max_unrolled_visa_size"), "300");
  // The later stage wins in the pipeline options.
  EXPECT_EQ(Option(options, "preload_max_loop_iterations"), "9");
  // An empty string list is skipped; a program never sets the dump folder.
  EXPECT_EQ(Option(options, "optimize_shifts"), "1");
  EXPECT_EQ(options.dump_path_, "folder");
  // Each stage's own options keep its own values.
  TranslatorOptions one;
  ApplyTranslatorOptionProperties(p.Stage("one")->program(), &one);
  EXPECT_EQ(Option(one, "preload_max_loop_iterations"), "6");
  EXPECT_EQ(Option(one, "unroll_loops"), "1");
  TranslatorOptions two;
  ApplyTranslatorOptionProperties(p.Stage("two")->program(), &two);
  EXPECT_EQ(Option(two, "preload_max_loop_iterations"), "9");
  EXPECT_EQ(Option(two, "unroll_loops"), "0");
}

TEST(DriverInterfaceTest, DumpNamesAndTheGraph0Copy) {
  struct Case {
    const char* what;
    std::string program;
    const char* pipeline_name;
    const char* expected_file;
    bool copy;
  };
  const Case cases[] = {
      {"vISA, named", CrossKernel("k", "__a", "__b"), "graph.pb", "graph.init.visa", false},
      {"vISA, unnamed", CrossKernel("k", "__a", "__b"), "", "pipeline.init.visa", false},
      {"pISA, named", "[k]\n!pisa\nnop.b16;\n", "graph.pb", "graph.init.pisa", true},
      {"pISA, a name with slashes", "[k]\n!pisa\nnop.b16;\n", "/../up/graph.pb", "_.._up_graph.init.pisa", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DmaPipeline p(c.program);
    p.pipeline().set_name(c.pipeline_name);
    const std::string parent = MakeDumpFolder();
    TranslatorOptions options;
    options.dump_path_ = MakeSubFolder(parent, "graph0");
    DumpPipelinePrograms(&p.pipeline(), options, "init");
    EXPECT_EQ(ListFolder(options.dump_path_), std::vector<std::string>{c.expected_file});
    const std::vector<std::string> parent_files = ListFolder(parent);
    EXPECT_EQ(Has(parent_files, c.expected_file), c.copy);
    EXPECT_NE(ReadFile(options.dump_path_ + "/" + c.expected_file).find("[k]"), std::string::npos);
    // The per-stage listing is for pISA pipelines only.
    DumpPipelineStagePrograms(&p.pipeline(), options, "lowered");
    const std::string prefix = std::string(c.expected_file).substr(0, std::string(c.expected_file).find(".init"));
    EXPECT_EQ(Has(ListFolder(options.dump_path_), prefix + ".lowered.pisa"), c.copy);
  }
  DmaPipeline p(CrossKernel("k", "__a", "__b"));
  TranslatorOptions options;
  options.dump_path_.clear();
  EXPECT_DEATH(DumpPipelineGraph(&p.pipeline(), options), "Check failed: !options.dump_path_.empty\\(\\) ");
}

// The two stages of the compilation below: a cross-shaped sum of `__a` into `__b`, and of `__b` into
// `__c`.
std::string TwoStages(const std::string& extra_lines = "") {
  return CrossKernel("blur", "__a", "__b", extra_lines) + CrossKernel("sharpen", "__b", "__c");
}

// Graph compilation's calling order on a two-stage vISA pipeline with its load and store.
struct Compilation {
  // The two stages with their load and store, or `kernels` whose transfers the caller adds.
  explicit Compilation(const std::string& folder, const std::string& extra_lines = "", int preset = 0,
                       const std::string& kernels = "")
      : p(kernels.empty() ? TwoStages(extra_lines) : kernels) {
    if (kernels.empty()) {
      p.AddDma("__a", true, 0, 0, 64, 32);
      p.AddDma("__c", false, 0, 0, 64, 32);
    }
    p.pipeline().set_name("two_stages.graph");
    base.FromPreset(preset);
    base.generate_final_pisa_ = true;
    base.insert_traversal_code_ = true;
    base.dump_path_ = folder;
    description = mapping_testing::MakeTestIpuDescription(4, 5, true);
    description.stp_desc = testing::DefaultStencilProcessorDescription();
    description.isa_version = description.stp_desc.isa_version_;
    target = mapping_testing::MakeTestIpuTarget(description);
  }
  // Steps 2 to 6 of graph compilation: options, initialisation, transformation, translation.
  void Translate() {
    Pipeline* pipeline = &p.pipeline();
    pipeline_options = base;
    ParseTranslatorOptionProperties(pipeline, &pipeline_options);
    DumpPipelinePrograms(pipeline, pipeline_options, "init");
    pipeline->ConnectStages();
    InitializePipeline(pipeline, description, pipeline_options, true);
    TransformPipeline(pipeline, description, pipeline_options);
    TranslatePipeline(pipeline, description, base, true);
  }
  void Run() {
    Translate();
    Pipeline* pipeline = &p.pipeline();
    DumpPipelinePrograms(pipeline, pipeline_options, "final");
    PostProcessPipeline(pipeline, description, target.get(), pipeline_options);
    // Graph compilation's symbol values: the stage symbols after mapping, then the line-buffer
    // addresses of its device-side data.
    mapping::SetMetaImageRegionSymbols(pipeline, true);
    for (PipelineStage* stage : pipeline->compute_stages()) lowered_kernel_testing::DefineSymbols(stage->program());
    if (!pipeline_options.dump_path_.empty()) {
      DumpPipelineGraph(pipeline, pipeline_options);
      DumpPipelineStagePrograms(pipeline, pipeline_options, "lowered");
    }
    for (PipelineStage* stage : pipeline->compute_stages()) FinalizeProgram(stage->program());
  }
  DmaPipeline p;
  TranslatorOptions base;
  TranslatorOptions pipeline_options;
  IpuDescription description;
  std::unique_ptr<mapping::IpuTarget> target;
};

// Every compute program carries its step symbols and ends in VLIW words without dependency
// operands that assemble, and whose disassembly assembles to the same bytes.
void ExpectFinishedPrograms(Compilation& c) {
  for (PipelineStage* stage : c.p.pipeline().compute_stages()) {
    Program* program = stage->program();
    SCOPED_TRACE(program->name());
    EXPECT_TRUE(program->HasSymbol("__" + program->name() + ".step.0"));
    EXPECT_TRUE(program->HasSymbol("__" + program->name() + ".step.1"));
    EXPECT_NE(program->ToString().find("// PERF: cycles: "), std::string::npos);
    for (const Instruction* word : program->instructions()) {
      ASSERT_EQ(word->Opcode(), OPCODE_VLIW);
      for (const Instruction* slot : word->Slots()) {
        for (const Operand* input : slot->Inputs()) EXPECT_NE(input->Type(), OPERAND_TYPE_DEPENDENCY);
        for (const Operand* output : slot->Outputs()) EXPECT_NE(output->Type(), OPERAND_TYPE_DEPENDENCY);
      }
    }
    assembler::Assembler assembler(c.description.isa_version);
    assembler.Initialize();
    const assembler::ProgramBinary binary = assembler.Assemble(program);
    ASSERT_EQ(binary.bytes.size(), 16u * program->instructions().size());
    assembler::Disassembler disassembler;
    disassembler.Initialize();
    testing::ProgramPtr back(disassembler.Disassemble(binary));
    ASSERT_NE(back, nullptr);
    const assembler::ProgramBinary again = assembler.Assemble(back.get());
    std::ostringstream mismatches;
    EXPECT_FALSE(ReportAssemblyMismatches(program, back.get(), binary.bytes, again.bytes, mismatches))
        << mismatches.str();
    EXPECT_EQ(again.bytes.size(), binary.bytes.size());
  }
}

TEST(DriverInterfaceTest, TwoStagePipelineCompilesEndToEnd) {
  const std::string folder = MakeDumpFolder();
  Compilation c(folder, ".property __translator_option_validate_pisa=1\n");
  c.Run();
  Pipeline& pipeline = c.p.pipeline();
  EXPECT_TRUE(pipeline.IsMapped());
  const std::vector<std::string> files = ListFolder(folder);
  for (const char* name : {"two_stages.init.visa", "two_stages.init", "two_stages.translator_options.txt",
                           "two_stages.final.pisa", "two_stages.dot", "two_stages.simple.dot",
                           "two_stages.lowered.pisa", "blur_0000_initial.tmp.visa", "sharpen_0000_initial.tmp.visa",
                           "blur.annotated.pisa", "sharpen.annotated.pisa"}) {
    EXPECT_TRUE(Has(files, name)) << name;
  }
  int stage_option_files = 0;
  for (const std::string& name : files) {
    if (name.find(".translator_options.txt") != std::string::npos && name != "two_stages.translator_options.txt") {
      ++stage_option_files;
    }
  }
  EXPECT_EQ(stage_option_files, 2);
  // Every compute program has passed every phase it runs, down to "final".
  for (const char* name : {"blur", "sharpen"}) {
    bool final_dump = false;
    for (const std::string& file : files) {
      if (file.compare(0, strlen(name) + 1, std::string(name) + "_") == 0 && file.find("_final.tmp.visa") != std::string::npos) {
        final_dump = true;
      }
    }
    EXPECT_TRUE(final_dump) << name;
  }
  ExpectFinishedPrograms(c);
}

// Presets 1 to 6 compile the same pipeline with traversal code and loop pipelining on; the
// pipelined phases run and every program still ends in words that assemble and round-trip. Preset 2
// (the software pipeliner, stage-merging strategy 2) compiles the two stages merged into one.
TEST(DriverInterfaceTest, EveryPresetCompilesEndToEnd) {
  for (int preset = 1; preset <= 6; ++preset) {
    SCOPED_TRACE("preset " + std::to_string(preset));
    const std::string folder = MakeDumpFolder();
    Compilation c(folder, "", preset);
    ASSERT_TRUE(c.base.pipeline_loops_);
    ASSERT_TRUE(c.base.insert_traversal_code_);
    c.Run();
    EXPECT_TRUE(c.p.pipeline().IsMapped());
    std::vector<std::string> programs;
    for (PipelineStage* stage : c.p.pipeline().compute_stages()) programs.push_back(stage->program()->name());
    if (preset == 2) {
      ASSERT_TRUE(c.base.use_new_pipeliner_);
      EXPECT_EQ(programs, std::vector<std::string>{"blur.sharpen"});
    } else {
      EXPECT_EQ(programs, (std::vector<std::string>{"blur", "sharpen"}));
    }
    const std::vector<std::string> files = ListFolder(folder);
    for (const std::string& name : programs) {
      bool pipelined = false;
      for (const std::string& file : files) {
        if (file.compare(0, name.size() + 1, name + "_") == 0 &&
            file.find("_loop_pipelining.tmp.visa") != std::string::npos) {
          pipelined = true;
        }
      }
      EXPECT_TRUE(pipelined) << name;
    }
    ExpectFinishedPrograms(c);
  }
}

TEST(DriverInterfaceTest, WithoutADumpFolderNothingIsWritten) {
  const std::string folder = MakeDumpFolder();
  Compilation c("");
  const std::vector<std::string> here = ListFolder(".");
  c.Run();
  EXPECT_TRUE(c.p.pipeline().IsMapped());
  EXPECT_EQ(ListFolder("."), here);
  EXPECT_TRUE(ListFolder(folder).empty());
}

// A stage that cannot be assembled (words of three slots without final pISA) is warned about and
// dumped, and the compilation goes on.
TEST(DriverInterfaceTest, RoundTripSkipsAStageItCannotAssemble) {
  const std::string folder = MakeDumpFolder();
  Compilation c(folder, ".property __translator_option_validate_pisa=1\n");
  c.base.generate_final_pisa_ = false;
  ::testing::internal::CaptureStderr();
  c.Translate();
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const char* stage : {"blur", "sharpen"}) {
    EXPECT_NE(log.find(std::string("Warning: Skipping assembler loop test for stage ") + stage +
                       ": HW pISA requires 4 slots (missing generate_final_pisa?)"),
              std::string::npos)
        << log;
  }
  EXPECT_TRUE(Has(ListFolder(folder), "two_stages.skipped_assembly.pisa"));
}

// A disassembly that does not assemble to the first binary (made so here through the round trip's
// test seam, which changes one immediate of the first stage's disassembly) is reported on the
// standard error stream with the stage's name, the word and both texts; the pipeline is dumped as
// "failed_assembly" and the compilation stops.
TEST(DriverInterfaceTest, RoundTripMismatchDumpsThePipelineAndStops) {
  const std::string folder = MakeDumpFolder();
  int edited_programs = 0;
  SetRoundTripEditForTesting([&edited_programs](Program* disassembled) {
    if (edited_programs++ > 0) return;
    for (Instruction* word : disassembled->instructions()) {
      for (Instruction* slot : word->Slots()) {
        if (slot->Opcode() != OPCODE_mov || slot->Inputs().empty() || !IsPlainConstant(slot->Input(0))) continue;
        ReplaceInput(slot, 0, CreateConstantOperand(OPERAND_CONSTANT_Constant, ReadConstant(slot->Input(0)) ^ 1));
        return;
      }
    }
    ADD_FAILURE() << "no immediate to change";
  });
  Compilation c(folder, ".property __translator_option_validate_pisa=1\n");
  EXPECT_DEATH(c.Translate(),
               "Error: Mismatch in stage blur: VLIW [0-9]+:\nOriginal: [^\n]*mov[^\n]*\nDisassembled: [^\n]*mov.*"
               "Check failed: false Re-assembled program does not match first assembly");
  SetRoundTripEditForTesting(nullptr);
  const std::vector<std::string> files = ListFolder(folder);
  ASSERT_TRUE(Has(files, "two_stages.failed_assembly.pisa"));
  const std::string dump = ReadFile(folder + "/two_stages.failed_assembly.pisa");
  EXPECT_NE(dump.find("[blur]"), std::string::npos);
  EXPECT_NE(dump.find("[sharpen]"), std::string::npos);
  // Without the edit the same compilation passes its round trip.
  Compilation again(MakeDumpFolder(), ".property __translator_option_validate_pisa=1\n");
  again.Translate();
  EXPECT_FALSE(Has(ListFolder(again.base.dump_path_), "two_stages.failed_assembly.pisa"));
}

// The round trip's comparison: word by word over the first binary; a differing byte or a word the
// re-assembly lacks is reported with the stage's name, the word's number and both instruction texts;
// bytes past the end of the first binary are not compared.
TEST(DriverInterfaceTest, RoundTripReportsEveryDifferingWord) {
  testing::ProgramPtr original =
      testing::ParseTestProgram("[blur]\n!visa\nadd.b16 t1 <- 1, 2;\nadd.b16 t2 <- t1, 3;\nsub.b16 t3 <- t2, 4;\n");
  testing::ProgramPtr back =
      testing::ParseTestProgram("[back]\n!visa\nadd.b16 t1 <- 1, 2;\nadd.b16 t2 <- t1, 5;\n");
  const auto line = [](const Instruction* inst) { return inst->ToString(); };
  const std::vector<const Instruction*> o(original->instructions().begin(), original->instructions().end());
  const std::vector<const Instruction*> d(back->instructions().begin(), back->instructions().end());
  std::vector<uint8_t> first(48);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 7 + 1);
  struct Case {
    const char* what;
    std::vector<uint8_t> second;
    std::string expected;
  };
  std::vector<uint8_t> same_longer = first;
  same_longer.resize(80, 0xee);
  std::vector<uint8_t> last_byte_of_word_1 = first;
  last_byte_of_word_1[31] ^= 1;
  std::vector<uint8_t> short_by_one_byte(first.begin(), first.end() - 1);
  const Case cases[] = {
      {"equal", first, ""},
      {"longer, equal over the first", same_longer, ""},
      {"last byte of word 1", last_byte_of_word_1,
       "Error: Mismatch in stage blur: VLIW 1:\nOriginal: " + line(o[1]) + "\nDisassembled: " + line(d[1]) + "\n"},
      // Word 2 is past the disassembly's end: its text is empty.
      {"one byte short", short_by_one_byte,
       "Error: Mismatch in stage blur: VLIW 2:\nOriginal: " + line(o[2]) + "\nDisassembled: \n"},
      {"empty", {},
       "Error: Mismatch in stage blur: VLIW 0:\nOriginal: " + line(o[0]) + "\nDisassembled: " + line(d[0]) +
           "\nError: Mismatch in stage blur: VLIW 1:\nOriginal: " + line(o[1]) + "\nDisassembled: " + line(d[1]) +
           "\nError: Mismatch in stage blur: VLIW 2:\nOriginal: " + line(o[2]) + "\nDisassembled: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream errors;
    EXPECT_EQ(ReportAssemblyMismatches(original.get(), back.get(), first, c.second, errors), !c.expected.empty());
    EXPECT_EQ(errors.str(), c.expected);
  }
}

// With propagate_bounds each stage starts from the bounds map its predecessor in topological order
// ended with (none before the first); without it each keeps its own.
TEST(DriverInterfaceTest, BoundsMapsPropagateOnlyWhenAsked) {
  for (bool propagate : {false, true}) {
    SCOPED_TRACE(propagate);
    DmaPipeline p(CrossKernel("one", "__a", "__b") + CrossKernel("two", "__b", "__c") +
                  CrossKernel("three", "__c", "__d"));
    p.AddDma("__a", true, 0, 0, 64, 32);
    p.AddDma("__d", false, 0, 0, 64, 32);
    TranslatorOptions options;
    options.generate_final_pisa_ = true;
    options.insert_traversal_code_ = true;
    options.dump_path_.clear();
    options.propagate_bounds_ = propagate;
    IpuDescription description = mapping_testing::MakeTestIpuDescription(4, 5, true);
    description.stp_desc = testing::DefaultStencilProcessorDescription();
    p.pipeline().ConnectStages();
    InitializePipeline(&p.pipeline(), description, options, true);
    for (const char* name : {"one", "two", "three"}) {
      Bounds bounds;
      p.Stage(name)->program()->bounds_map().emplace(std::string("__own.") + name, bounds);
    }
    TranslatePipeline(&p.pipeline(), description, options, true);
    for (const char* name : {"one", "two", "three"}) {
      EXPECT_EQ(p.Stage(name)->program()->bounds_map().count(std::string("__own.") + name), propagate ? 0u : 1u)
          << name;
    }
  }
}

// A stage that reads a mirror-padded buffer skips shift optimisation and loop pipelining; the same
// stage reading a buffer without padding runs both.
TEST(DriverInterfaceTest, MirrorPaddingSkipsShiftOptimisationAndLoopPipelining) {
  for (int method : {PADDING_NO_PAD, PADDING_MIRROR_IMAGE, PADDING_MIRROR_INTERIOR}) {
    SCOPED_TRACE(method);
    const std::string folder = MakeDumpFolder();
    DmaPipeline p(CrossKernel("k", "__a", "__b"));
    p.AddDma("__a", true, 0, 0, 64, 32);
    p.AddDma("__b", false, 0, 0, 64, 32);
    p.pipeline().ConnectStages();
    PaddingParameter padding;
    padding.method = static_cast<PaddingMode>(method);
    p.pipeline().FindBufferByName("__a")->SetPadding(padding);
    TranslatorOptions options;
    options.generate_final_pisa_ = true;
    options.pipeline_loops_ = true;
    options.dump_path_ = folder;
    IpuDescription description = mapping_testing::MakeTestIpuDescription(4, 5, true);
    description.stp_desc = testing::DefaultStencilProcessorDescription();
    InitializePipeline(&p.pipeline(), description, options, true);
    TranslatePipeline(&p.pipeline(), description, options, true);
    const std::vector<std::string> files = ListFolder(folder);
    const auto dumped = [&](const std::string& phase) {
      return std::any_of(files.begin(), files.end(), [&](const std::string& file) {
        return file.find("_" + phase + ".tmp.visa") != std::string::npos;
      });
    };
    const bool mirror = method != PADDING_NO_PAD;
    EXPECT_EQ(dumped("optimize_shifts"), !mirror);
    EXPECT_EQ(dumped("loop_pipelining"), !mirror);
    EXPECT_TRUE(dumped("final"));
  }
}

// Without prepare_programs the pipeline is prepared for vISA simulation: programs read without
// buffer records get them from their I/O instructions; the preparation returns the buffer names of
// all stages and leaves records that exist as they are.
TEST(DriverInterfaceTest, InitializationForVisaSimulation) {
  DmaPipeline p(TwoStages());
  const std::vector<PipelineStage*> stages = p.pipeline().compute_stages();
  IpuDescription description = mapping_testing::MakeTestIpuDescription(4, 5, true);
  description.stp_desc = testing::DefaultStencilProcessorDescription();
  TranslatorOptions options;
  options.dump_path_.clear();
  for (PipelineStage* stage : stages) ASSERT_TRUE(stage->program()->io_buffers().empty());
  InitializePipeline(&p.pipeline(), description, options, false);
  EXPECT_TRUE(stages[0]->program()->HasIOBufferWithName("__a"));
  EXPECT_TRUE(stages[0]->program()->HasIOBufferWithName("__b"));
  EXPECT_TRUE(stages[1]->program()->HasIOBufferWithName("__c"));
  EXPECT_EQ(p.pipeline().PrepareForVisaSimulation(), (std::set<std::string>{"__a", "__b", "__c"}));
  // A program that has its records keeps them as they are.
  stages[1]->program()->GetIOBufferWithName("__c")->max_z_ = 3;
  p.pipeline().PrepareForVisaSimulation();
  EXPECT_EQ(stages[1]->program()->GetIOBufferWithName("__c")->max_z_, 3);
}

// pISA stages are prepared at initialisation but not translated, and get no options dump.
TEST(DriverInterfaceTest, PisaStagesArePreparedButNotTranslated) {
  const std::string folder = MakeDumpFolder();
  DmaPipeline p("[k]\n!pisa\nnop.b16;\n");
  p.pipeline().ConnectStages();
  TranslatorOptions options;
  options.dump_path_ = folder;
  IpuDescription description = mapping_testing::MakeTestIpuDescription(4, 5, true);
  Program* program = p.pipeline().compute_stages()[0]->program();
  InitializePipeline(&p.pipeline(), description, options, true);
  EXPECT_TRUE(program->properties().HasStringProperty("__preload_buffer_list"));
  const std::string before = program->ToString();
  TranslatePipeline(&p.pipeline(), description, options, true);
  EXPECT_EQ(ListFolder(folder), (std::vector<std::string>{"pipeline.init", "pipeline.translator_options.txt"}));
  EXPECT_TRUE(program->HasSymbol("__k.step.0"));
  EXPECT_EQ(program->instructions().size(), 1u);
}


// A stencil processor running a compiled stage as the IPU runs it: the sheet registers are the
// lanes' data memory, the scalar memory holds the sheet-generator registers from the transaction
// register base on, and the halo lanes of the shift array execute the instructions that may write
// shift-class registers (a sheet loaded with its halo is read into the shift array whole, so
// neighbour reads past the array's edge see the image).
platform::StencilCoreConfig CompiledStageConfig(const StencilProcessorDescription& description) {
  platform::StencilCoreConfig config = testing::CoreConfig(description);
  config.transaction_register_base = description.transaction_register_base_;
  config.sheets_in_data_memory = true;
  config.execute_in_halo = true;
  return config;
}

class CompiledStageCore : public platform::StencilCore {
 public:
  CompiledStageCore(const StencilProcessorDescription& description, platform::LineBufferPort* port)
      : platform::StencilCore(CompiledStageConfig(description)) {
    set_line_buffer_port(port);
  }
  // Runs the program once over its traversal: up to the word that branches back to its start.
  bool RunOnce(Program* program) {
    Start(program);
    const int64_t restart = static_cast<int64_t>(program->instructions().size()) - 2;
    for (int64_t step = 0; step < 1000000; ++step) {
      if (GetPc() == restart) return true;
      if (Step()) break;
    }
    ADD_FAILURE() << program->name() << " did not reach its end: " << invalid_program_message();
    return false;
  }
};

using platform::PixelPort;
using Image = PixelPort::Image;

// A 10-bit test image over the rectangle, with a margin of 16 on every side.
Image TestImage(int64_t width, int64_t height) {
  Image image;
  for (int64_t y = -16; y < height + 16; ++y) {
    for (int64_t x = -16; x < width + 16; ++x) image[{x, y}] = (x * 7 + y * 13 + 300) & 0x3ff;
  }
  return image;
}

// What a stage of CrossKernel computes: at every pixel whose cross lies in `in`, the 16-bit sum
// of the cross. (The stencil core reads a vISA `input` relative to each lane, so it cannot run a
// vISA kernel over a whole image.)
Image CrossSum(const Image& in) {
  Image out;
  for (const auto& [at, value] : in) {
    int64_t sum = 0;
    bool inside = true;
    for (const auto& [dx, dy] : std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}}) {
      const auto it = in.find({at.first + dx, at.second + dy});
      inside = inside && it != in.end();
      if (it != in.end()) sum += it->second;
    }
    if (inside) out[at] = sum & 0xffff;
  }
  return out;
}

// The line buffer the mapping assigned to every buffer of the compute stages: the pool and number
// in the records of the stages that read or write it, which agree (and the programs' "lb_addr"
// symbols were made from them).
std::map<std::string, PixelPort::Address> MappedLineBuffers(Pipeline* pipeline) {
  std::map<std::string, PixelPort::Address> line_buffers;
  for (PipelineStage* stage : pipeline->compute_stages()) {
    Program* program = stage->program();
    for (const InputOutputBuffer& record : program->io_buffers()) {
      EXPECT_TRUE(record.HasLineBufferAddress()) << program->name() << ": " << record.name_;
      const LinebufferAccess& access = record.GetLineBufferAddress();
      const PixelPort::Address address{access.pool_id, access.lb_id};
      const auto [it, added] = line_buffers.emplace(record.name_, address);
      EXPECT_TRUE(added || it->second == address) << record.name_ << " on two line buffers";
      EXPECT_TRUE(program->HasSymbol("__" + program->name() + "." + record.name_ + ".lb_addr")) << record.name_;
    }
  }
  return line_buffers;
}

// The compiled pipeline's run: every compute stage's final pISA program on its stencil processor in
// topological order, over the line buffers that the mapping assigned.
std::map<std::string, Image> RunCompiledPipeline(Pipeline* pipeline, const StencilProcessorDescription& description,
                                                 const std::map<std::string, Image>& inputs) {
  const std::map<std::string, PixelPort::Address> line_buffers = MappedLineBuffers(pipeline);
  PixelPort port;
  for (const auto& [name, image] : inputs) port.Fill(line_buffers.at(name), image);
  for (PipelineStage* stage : pipeline->topological_order()) {
    if (stage->IsDmaStage()) continue;
    CompiledStageCore core(description, &port);
    if (!core.RunOnce(stage->program())) break;
  }
  std::map<std::string, Image> images;
  for (const auto& [name, address] : line_buffers) images[name] = port.Get(address);
  return images;
}

// Every pixel of the image rectangle of `expected` and `got`.
void ExpectSameImage(const Image& expected, const Image& got, int64_t width, int64_t height) {
  int differing = 0;
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      const auto e = expected.find({x, y});
      const auto g = got.find({x, y});
      ASSERT_NE(e, expected.end()) << x << ", " << y;
      if (g != got.end() && g->second == e->second) continue;
      if (++differing <= 5) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << "): expected " << e->second << ", got "
                      << (g == got.end() ? std::string("nothing") : std::to_string(g->second));
      }
    }
  }
  EXPECT_EQ(differing, 0);
}

// The compiled pipeline computes on the stencil processors what its vISA stages compute: every
// output pixel of the image, under the default options and every preset. (The presets' traversal
// code widens the input window to the sheet-reuse alignment and assembles it from partial sheets
// placed round the shift array's ring; the loop pipelining preloads the next tile's sheets.)
TEST(DriverInterfaceTest, CompiledPipelineComputesWhatItsVisaStagesCompute) {
  const std::map<std::string, Image> inputs = {{"__a", TestImage(64, 32)}};
  const Image expected = CrossSum(CrossSum(inputs.at("__a")));
  for (int preset = 0; preset <= 6; ++preset) {
    SCOPED_TRACE("preset " + std::to_string(preset));
    Compilation c("", "", preset);
    c.Translate();
    Pipeline* pipeline = &c.p.pipeline();
    PostProcessPipeline(pipeline, c.description, c.target.get(), c.pipeline_options);
    mapping::SetMetaImageRegionSymbols(pipeline, true);
    const std::map<std::string, Image> got = RunCompiledPipeline(pipeline, c.description.stp_desc, inputs);
    ExpectSameImage(expected, got.at("__c"), 64, 32);
  }
}

// A pipeline of the OCR kind: one stage convolving a four-plane image with four planes of weights
// in a loop over the planes, plus a neighbour tap; it compiles down to finished programs under the
// default options and every preset (with loop pipelining, the reloads of the traversal loop wait
// for the inner loop that reads the preloaded sheets, not for an instruction inside it).
TEST(DriverInterfaceTest, ConvolutionWithSeveralInputsAndALoopCompiles) {
  const std::string kernel =
      "[conv]\n!visa\nmov.b16 t0 <- 0;\nmov.b16 st1 <- 0;\n"
      "loop.b16 handle2, st2, null, null, t1 <- null, st1, 4, 1, t0;\n"
      "input.b16 t3 <- __img, x, 1, 0, 1, y, 1, 0, 1, st2;\n"
      "input.b16 t6 <- __w, x, 1, 0, 1, y, 1, 0, 1, st2;\n"
      "mul.b16 t7 <- t3, t6;\nadd.b16 t4 <- t1, t7;\n"
      "endloop.b16 null, st5, null, null, t5 <- handle2, st2, 4, 1, t4;\n"
      "input.b16 t8 <- __img, x, 1, 1, 1, y, 1, 0, 1, 0;\nadd.b16 t9 <- t5, t8;\n"
      "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t9;\nterminate;\n";
  for (int preset = 0; preset <= 6; ++preset) {
    SCOPED_TRACE("preset " + std::to_string(preset));
    const std::string folder = MakeDumpFolder();
    Compilation c(folder, "", preset, kernel);
    c.p.AddDma("__img", true, 0, 0, 64, 32, 4);
    c.p.AddDma("__w", true, 0, 0, 64, 32, 4);
    c.p.AddDma("__out", false, 0, 0, 64, 32);
    c.Run();
    EXPECT_TRUE(c.p.pipeline().IsMapped());
    ExpectFinishedPrograms(c);
    EXPECT_TRUE(Has(ListFolder(folder), "conv.annotated.pisa"));
  }
}


// A lane-local array beyond "local_buffer_threshold" has neither lane memory nor a line buffer: the
// translation of its stage is refused, or stops with the same reason without a refusal.
TEST(DriverInterfaceDeathTest, ALocalBufferWithoutAPlaceIsRefused) {
  const std::string local =
      "[loc]\n!visa\n"
      ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, 0;\nand.s.b16 st9 <- sx, 127;\nstore.b16 __buf, st9 <- t1;\n"
      "load.b16 t2 <- __buf, st9;\noutput.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t2;\nterminate.b16;\n";
  const std::string reason =
      "the local buffer __buf of program loc needs 128 entries, more than local_buffer_threshold (64) lets lane "
      "memory hold, and has no line buffer";
  const auto translate = [&](std::string* refusal) {
    DmaPipeline p(local);
    p.AddDma("__a", true, 0, 0, 64, 32);
    p.AddDma("__b", false, 0, 0, 64, 32);
    TranslatorOptions options;
    options.generate_final_pisa_ = true;
    options.dump_path_.clear();
    IpuDescription description = mapping_testing::MakeTestIpuDescription(4, 5, true);
    description.stp_desc = testing::DefaultStencilProcessorDescription();
    p.pipeline().ConnectStages();
    InitializePipeline(&p.pipeline(), description, options, true);
    return TranslatePipeline(&p.pipeline(), description, options, true, refusal);
  };
  std::string refusal;
  EXPECT_FALSE(translate(&refusal));
  EXPECT_EQ(refusal, "stage loc: " + reason);
  EXPECT_DEATH(translate(nullptr), "the local buffer __buf of program loc needs 128 entries, more than "
                                   "local_buffer_threshold .64. lets lane memory hold, and has no line buffer");
}

}  // namespace
}  // namespace translation
