// The back end through its phase dumps and the program it leaves: the dump order with and without
// final pISA, the program's ending, the listings with and without a dump folder, the slot and
// predicate checks, the small steps on programs read from text, and a lowered kernel that computes
// on the stencil core after the back end what it computed before.
#include "ipu/compiler/back_end/translator_back_end.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/back_end/lowered_kernel_test_util.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/very_large_instruction_word.h"
#include "ipu/compiler/translation/core_memory_mapper.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace translation {
namespace {

using testing::ParseTestProgram;
using testing::ProgramPtr;

constexpr char kKernel[] =
    "[k]\n!visa\n"
    ".buffer __in IN[0].b16 1/1:1/1 [-1..1][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    "input.b16 t1 <- __in, x, 1, -1, 1, y, 1, 0, 1, 0;\n"
    "input.b16 t2 <- __in, x, 1, 1, 1, y, 1, 0, 1, 0;\n"
    "input.b16 t3 <- __in, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
    "add.b16 t4 <- t1, t2;\nsub.b16 t5 <- t4, t3;\nshl.b16 t6 <- t5, 2;\n"
    "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t6;\n";

// Fresh folders under the test's temporary directory, removed with everything in them at exit.
std::string MakeDumpFolder() {
  struct Folders {
    std::vector<std::string> paths;
    ~Folders() {
      for (const std::string& path : paths) std::filesystem::remove_all(path);
    }
  };
  static Folders folders;
  std::string pattern = ::testing::TempDir() + "backend_XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const char* made = mkdtemp(buffer.data());
  EXPECT_NE(made, nullptr);
  if (made == nullptr) return "";
  folders.paths.push_back(made);
  return made;
}

std::vector<std::string> Files(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The phase names of the dumps in `folder`, in their numbered order ("k_0003_vliwify.tmp.visa").
std::vector<std::string> DumpedPhases(const std::string& folder) {
  std::vector<std::string> phases;
  for (const std::string& name : Files(folder)) {
    const std::string suffix = ".tmp.visa";
    if (name.size() < 7 + suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    phases.push_back(name.substr(7, name.size() - 7 - suffix.size()));
  }
  return phases;
}

std::vector<int> SlotOpcodes(const Instruction* word) {
  std::vector<int> opcodes;
  for (const Instruction* slot : word->Slots()) opcodes.push_back(slot->Opcode());
  return opcodes;
}

// Maps, lowers and runs the back end on the kernel; the program is left as the back end leaves it.
void Compile(Program* program, const StencilProcessorDescription& d, const TranslatorOptions& options) {
  CoreMemoryMapper mapper(program, d, options);
  mapper.Translate();
  lowered_kernel_testing::LowerKernel(program, d, options);
  PhaseDumper dumper(*program, options);
  TranslateBackEnd(program, d, options, mapper, &dumper);
}

TEST(TranslateBackEndTest, DumpsEndingsAndListingsFollowFinalPisa) {
  struct Case {
    bool final_pisa;
    std::vector<std::string> phases;
  };
  const Case cases[] = {
      {false,
       {"rename_registers", "rename_predicates", "eliminate_identical_moves", "lower_synonyms", "renamed_spill_slots",
        "instruction_bundling", "vliwify"}},
      {true,
       {"rename_registers", "rename_predicates", "eliminate_identical_moves", "lower_synonyms", "renamed_spill_slots",
        "patch_startio_targets", "instruction_bundling", "vliwify", "lower_memory_move", "lower_branches",
        "create_broadcast_lane"}},
  };
  const StencilProcessorDescription d = testing::DefaultStencilProcessorDescription();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.final_pisa);
    TranslatorOptions options;
    options.dump_path_ = MakeDumpFolder();
    options.generate_final_pisa_ = c.final_pisa;
    ProgramPtr program = ParseTestProgram(kKernel);
    Compile(program.get(), d, options);
    const std::string text = program->ToString();
    EXPECT_EQ(DumpedPhases(options.dump_path_), c.phases);
    // The last dump is the program as its phase left it: the words without the comment lines the
    // back end adds after it.
    const std::string last = ReadFile(options.dump_path_ + "/k_" + (c.final_pisa ? "0010" : "0006") + "_" +
                                      c.phases.back() + ".tmp.visa");
    EXPECT_NE(last.find("!pisa"), std::string::npos) << last;
    EXPECT_EQ(last.find("PERF: cycles"), std::string::npos) << last;

    const auto& words = program->instructions();
    ASSERT_GE(words.size(), 3u);
    for (const Instruction* word : words) ASSERT_EQ(word->Opcode(), OPCODE_VLIW) << text;
    const Instruction* last_word = words.back();
    if (c.final_pisa) {
      const Instruction* branch_word = *std::prev(words.end(), 2);
      EXPECT_EQ(SlotOpcodes(branch_word), (std::vector<int>{OPCODE_set, OPCODE_branch, OPCODE_nop, OPCODE_nop}))
          << text;
      EXPECT_EQ(SlotOpcodes(last_word), (std::vector<int>{OPCODE_set, OPCODE_nop, OPCODE_nop, OPCODE_nop})) << text;
      ASSERT_TRUE(program->properties().HasIntegerProperty("__option_final_pisa"));
      EXPECT_EQ(program->properties().GetIntegerProperty("__option_final_pisa"), 1);
    } else {
      EXPECT_EQ(SlotOpcodes(last_word), (std::vector<int>{OPCODE_terminate, OPCODE_nop, OPCODE_nop})) << text;
      EXPECT_FALSE(program->properties().HasIntegerProperty("__option_final_pisa"));
    }
    // The histogram lines in byte order, then the cycles line: one cycle per word.
    const std::vector<std::string>& comments = program->comments();
    ASSERT_GE(comments.size(), 2u);
    EXPECT_EQ(comments.back(), "PERF: cycles: " + std::to_string(words.size()));
    std::vector<std::string> mnemonics;
    for (auto line = comments.begin(); line != comments.end() - 1; ++line) {
      ASSERT_EQ(line->rfind("PERF: ", 0), 0u) << *line;
      mnemonics.push_back(line->substr(6, line->rfind(": ") - 6));
    }
    EXPECT_TRUE(std::is_sorted(mnemonics.begin(), mnemonics.end())) << text;
    const std::vector<std::string> files = Files(options.dump_path_);
    EXPECT_NE(std::find(files.begin(), files.end(), "k.stall_map.csv"), files.end());
    // Dependencies are gone from the finished program.
    for (const Instruction* word : words) {
      for (const Operand* input : word->Inputs()) {
        if (input != nullptr) { EXPECT_NE(input->Type(), OPERAND_TYPE_DEPENDENCY) << word->ToString(); }
      }
    }
  }
}

// With print_profile the resource summary becomes a comment line; with a dump folder the table and
// profile files follow, without one nothing is written and only the opcode histogram's "PERF: "
// lines are added (no cycle count).
TEST(TranslateBackEndTest, ProfileWithAndWithoutDumpFolder) {
  const StencilProcessorDescription d = testing::DefaultStencilProcessorDescription();
  for (bool with_folder : {false, true}) {
    SCOPED_TRACE(with_folder);
    TranslatorOptions options;
    options.print_profile_ = true;
    options.generate_final_pisa_ = true;
    options.dump_path_ = with_folder ? MakeDumpFolder() : "";
    ProgramPtr program = ParseTestProgram(kKernel);
    Compile(program.get(), d, options);
    std::vector<std::string> resources;
    int perf_lines = 0;
    int cycle_lines = 0;
    for (const std::string& line : program->comments()) {
      if (line.rfind("Resources: ", 0) == 0) resources.push_back(line);
      if (line.rfind("PERF: ", 0) == 0) ++perf_lines;
      if (line.rfind("PERF: cycles: ", 0) == 0) ++cycle_lines;
    }
    ASSERT_EQ(resources.size(), 1u);
    // The summary counts the words up to the ending, before the broadcast lane.
    EXPECT_EQ(resources[0].rfind("Resources: kernel:k, cycles:0, iram:", 0), 0u) << resources[0];
    EXPECT_GT(perf_lines, 1);
    EXPECT_EQ(cycle_lines, with_folder ? 1 : 0);
    if (!with_folder) continue;
    const std::string table = ReadFile(options.dump_path_ + "/k_resources.csv");
    EXPECT_EQ(table.rfind("kernel,cycles,iram,scalar_ram,vector_ram\nk,0,", 0), 0u) << table;
    const std::string profile = ReadFile(options.dump_path_ + "/k.profile");
    EXPECT_EQ(profile.rfind("   0  ", 0), 0u) << profile;
  }
}

// Listing files of a program whose name holds "/" stay in the dump folder.
TEST(TranslateBackEndTest, ListingNamesStayInTheDumpFolder) {
  TranslatorOptions options;
  options.dump_path_ = MakeDumpFolder();
  ProgramPtr program = ParseTestProgram("[k]\n!pisa\nnop | nop | nop;\n");
  program->set_name("a/b");
  WriteStallMap(options, program.get());
  WriteAnnotatedListing(options, program.get());
  EXPECT_EQ(Files(options.dump_path_), (std::vector<std::string>{"a_b.annotated.pisa", "a_b.stall_map.csv"}));
  EXPECT_EQ(ReadFile(options.dump_path_ + "/a_b.annotated.pisa"), program->ToString(true, true));
}

// The annotated listing is the numbered text form with each instruction's annotations, and its
// slots', after its line: the "lbp" note of a stall in a word, a note of a word itself.
TEST(TranslateBackEndTest, AnnotatedListingShowsTheAnnotations) {
  ProgramPtr program = ParseTestProgram("[k]\n!pisa\nnop | nop | nop;\nnop | stall.b16 <- interlock1 | nop;\n");
  Instruction* second = program->instructions().back();
  Instruction* stall = second->Slots()[1];
  ASSERT_EQ(stall->Opcode(), OPCODE_stall);
  stall->annotations().emplace("lbp", "ldsheet x:y");
  second->annotations().emplace("cycles", "2");
  const std::string plain = program->ToString(true, true);
  const std::string listing = AnnotatedListing(program.get());
  const size_t line = plain.find("     1, ");
  ASSERT_NE(line, std::string::npos) << plain;
  const size_t end = plain.find('\n', line);
  EXPECT_EQ(listing, plain.substr(0, end) + " // cycles: 2 // lbp: ldsheet x:y" + plain.substr(end)) << listing;
}

TEST(TranslateBackEndTest, ProgramEndingsBySetting) {
  struct Case {
    bool final_pisa;
    bool blocking;
    int memory_slot_config;
    std::vector<std::vector<int>> words;
  };
  const int nop = OPCODE_nop;
  const Case cases[] = {
      {false, false, 0, {{OPCODE_terminate, nop, nop}}},
      {false, true, 2, {{OPCODE_terminate, nop, nop, nop}}},
      {true, false, 0, {{OPCODE_branch, nop, nop}, {nop, nop, nop}}},
      {true, true, 1, {{OPCODE_stall, nop, nop, nop}, {OPCODE_branch, nop, nop, nop}, {nop, nop, nop, nop}}},
  };
  StencilProcessorDescription d = testing::DefaultStencilProcessorDescription();
  d.reserved_ = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.final_pisa) + std::to_string(c.blocking) + std::to_string(c.memory_slot_config));
    TranslatorOptions options;
    options.generate_final_pisa_ = c.final_pisa;
    options.generate_blocking_kernel_ = c.blocking;
    options.memory_slot_config_ = c.memory_slot_config;
    ProgramPtr program = ParseTestProgram("[k]\n!pisa\nnop | nop | nop;\n");
    AppendProgramEnd(options, d, program.get());
    std::vector<std::vector<int>> words;
    for (const Instruction* word : program->instructions()) words.push_back(SlotOpcodes(word));
    words.erase(words.begin());
    EXPECT_EQ(words, c.words);
    for (const Instruction* word : program->instructions()) {
      const Instruction* first = word->Slots().front();
      if (first->Opcode() == OPCODE_stall) { EXPECT_EQ(first->Input(0)->ToString(), "src9"); }
      if (first->Opcode() == OPCODE_branch) {
        ASSERT_EQ(first->Inputs().size(), 3u);
        EXPECT_EQ(first->Input(0)->ConstantType(), OPERAND_CONSTANT_Null);
        EXPECT_EQ(first->Input(1)->ConstantType(), OPERAND_CONSTANT_ScalarPredicateConstant);
        EXPECT_EQ(first->ReadConstantInput(1), -1);
        EXPECT_EQ(first->Input(2)->ConstantType(), OPERAND_CONSTANT_Zero);
      }
    }
  }
}

TEST(TranslateBackEndTest, HistogramPutsUpperCaseFirst) {
  ProgramPtr program = ParseTestProgram("[k]\n!pisa\nnop | nop | nop;\n");
  for (int i = 0; i < 2; ++i) {
    Instruction* add = CreateInstruction(OPCODE_add);
    add->set_program(program.get());
    program->Append(add);
  }
  AddOpcodeHistogram(program.get());
  EXPECT_EQ(program->comments(), (std::vector<std::string>{"PERF: VLIW: 1", "PERF: add: 2"}));
  AddCycleCount(program.get());
  EXPECT_EQ(program->comments().back(), "PERF: cycles: 3");
}

TEST(TranslateBackEndTest, FinalizeRenamesScalarSlotOpcodes) {
  ProgramPtr program = ParseTestProgram("[k]\n!pisa\nsnop | srdstat.b16 st1 <- st2 | add.b16 t1 <- t2, t3;\n");
  FinalizeVliwSlots(program.get());
  const Instruction* word = program->instructions().front();
  EXPECT_EQ(SlotOpcodes(word), (std::vector<int>{OPCODE_nop, OPCODE_rdstat, OPCODE_add}));
  const Instruction* rdstat = word->Slots()[1];
  EXPECT_EQ(rdstat->ToString(), "rdstat.b16 st1 <- st2");
}

// The stall that waits for a line-buffer access carries the access's text; the map lists it at its
// word's position.
TEST(TranslateBackEndTest, StallsNameTheAccessTheyWaitFor) {
  ProgramPtr program = ParseTestProgram(
      "[k]\n!visa\nadd.s.b16 st3 <- st1, 4;\nmul.s.b16 st4 <- st3, st2;\nstartio.b16 dep5 <- __in, st4, 7;\n"
      "stall.b16 <- dep5;\n");
  AnnotateStalls(program.get());
  Instruction* stall = program->instructions().back();
  ASSERT_EQ(stall->annotations().count("lbp"), 1u);
  EXPECT_EQ(stall->annotations().at("lbp"), "startio b16 ((st1+4)*st2):7");
  // A second pass keeps the first text.
  stall->annotations()["lbp"] = "kept";
  AnnotateStalls(program.get());
  EXPECT_EQ(stall->annotations().at("lbp"), "kept");

  ProgramPtr words = ParseTestProgram("[k]\n!pisa\nnop | nop | nop;\nnop | stall.b16 <- 3 | nop;\n");
  TranslatorOptions options;
  options.dump_path_ = MakeDumpFolder();
  words->instructions().back()->Slots()[1]->annotations()["lbp"] = "ldsheet 0:4";
  words->instructions().back()->position_ = 12;
  WriteStallMap(options, words.get());
  EXPECT_EQ(ReadFile(options.dump_path_ + "/k.stall_map.csv"), "12,ldsheet 0:4\n");
}

TEST(TranslateBackEndDeathTest, StallWithoutAccessStops) {
  ProgramPtr program = ParseTestProgram("[k]\n!visa\nadd.b16 t1 <- t2, t3;\nstall.b16 <- t1;\n");
  EXPECT_DEATH(AnnotateStalls(program.get()), "Can't find producer for stall");
}

TEST(TranslateBackEndDeathTest, RegisterAndSlotCountsAreChecked) {
  StencilProcessorDescription d = testing::DefaultStencilProcessorDescription();
  ProgramPtr program = ParseTestProgram("[k]\n!visa\nadd.b16 t1 <- t2, t3;\n");
  StencilProcessorDescription few = d;
  few.number_of_register_[OPERAND_REGISTER_Predicate] =
      d.number_of_register_[OPERAND_REGISTER_Temp] + d.number_of_register_[OPERAND_REGISTER_Shift] - 1;
  EXPECT_DEATH(RenamePredicates(program.get(), few),
               "Check failed: stp_desc.number_of_register_\\[OPERAND_REGISTER_Temp\\] \\+ "
               "stp_desc.number_of_register_\\[OPERAND_REGISTER_Shift\\] <= "
               "stp_desc.number_of_register_\\[OPERAND_REGISTER_Predicate\\] ");
  const TranslatorOptions options;
  EXPECT_DEATH(RenameSpillSlots(options, program.get(), d, -1, -1, 0), "sheet_slot_count >= 0");
  EXPECT_DEATH(RenameSpillSlots(options, program.get(), d, 0, -1, -1), "spill_slot_count >= 0");
  EXPECT_DEATH(RenameSpillSlots(options, program.get(), d, 0, 0, -1), "scalar_slot_count >= 0 .*add.b16");
}

// The kernel computes on the stencil core after the whole back end (lowered vISA in words, closed
// by a terminate word) what it computed when it was lowered.
TEST(TranslateBackEndTest, BackEndKeepsWhatTheKernelComputes) {
  const StencilProcessorDescription d = testing::DefaultStencilProcessorDescription();
  TranslatorOptions options;
  options.dump_path_.clear();
  ProgramPtr program = ParseTestProgram(kKernel);
  CoreMemoryMapper mapper(program.get(), d, options);
  mapper.Translate();
  lowered_kernel_testing::LowerKernel(program.get(), d, options);
  // Values for the line-buffer address symbols, as graph compilation gives them.
  int64_t next_value = 64;
  for (const Instruction* inst : program->instructions()) {
    for (const Operand* input : inst->Inputs()) {
      if (input == nullptr || !input->IsSymbol() || program->HasSymbol(input->ToString())) continue;
      program->AddSymbol(input->ToString(), next_value, false);
      next_value += 16;
    }
  }
  ASSERT_GT(next_value, 64);
  testing::CoreInputRow row;
  for (int64_t y = -8; y < 32; ++y) {
    for (int64_t x = -8; x < 32; ++x) row.pixels.push_back({0, 0, x, y, (x * 7 + y * 13 + 300) & 0x3ff});
  }
  testing::EquivalenceOptions eq;
  eq.line_buffer_transfers = true;
  EXPECT_TRUE(testing::ExpectSameResults(
      d, program.get(),
      [&](Program* p) {
        PhaseDumper dumper(*p, options);
        TranslateBackEnd(p, d, options, mapper, &dumper);
      },
      {row}, eq))
      << program->ToString();
  for (const Instruction* word : program->instructions()) EXPECT_EQ(word->Opcode(), OPCODE_VLIW);
}

}  // namespace
}  // namespace translation
