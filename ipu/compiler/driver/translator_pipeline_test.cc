// The vISA phase pipeline through its dump folder and the programs it leaves: the phase table as
// data, the phases that run and their numbers under the options, the fatal set-up and instruction
// checks, and whole kernels translated to VLIW words that assemble and round-trip.
#include "ipu/compiler/driver/translator_pipeline.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/assembler/assembler.h"
#include "ipu/compiler/assembler/disassembler.h"
#include "ipu/compiler/back_end/lowered_kernel_test_util.h"
#include "ipu/compiler/machine_specific/emulate_32bit_arithmetic.h"
#include "ipu/compiler/machine_specific/emulate_floating_point.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/constant_folding.h"
#include "ipu/compiler/translation/testing/dump_folder_test_util.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator.h"

namespace translation {
namespace {

using testing::Input;
using testing::ListFolder;
using testing::MakeDumpFolder;
using testing::Output;
using testing::ParseTestProgram;
using testing::ProgramPtr;

// Runs small kernels through the phase pipeline and checks what it leaves behind. Kernel text is
// parsed into a program, TranslateVisaProgram rewrites that program in place, and the dump files
// in a fresh folder are turned back into an ordered list of phase names, which tests compare with
// the phase table or use to open one dump. Other tests read the resulting VLIW words, the refusal
// text or the captured output, or call the clean-up and the instruction checks directly. Dump
// files carry the program's name, so the [k] header in the text and the k used when reading the
// folder must agree.
constexpr char kBuffers[] =
    ".buffer __in IN[0].b16 1/1:1/1 [-1..1][-1..1][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

// The five reads use offsets from -1 to 1, which is why __in in kBuffers declares those ranges
// while __out has only 0..0. With t1 to t5 all 10, t6 is 20, t7 is 10, t8 and t9 are 20, t10 is
// 30, t11 is 120 and the output is 123. The kernel has no floating-point instruction, and
// PhasesRunAsTheirGatesSay relies on that when it expects no emulate_floating_point dump.
std::string CrossKernel() {
  return Input("t1", -1, 0) + Input("t2", 1, 0) + Input("t3", 0, -1) + Input("t4", 0, 1) + Input("t5", 0, 0) +
         "add.b16 t6 <- t1, t2;\nsub.b16 t7 <- t6, t5;\nadd.b16 t8 <- t3, t4;\nmax.b16 t9 <- t8, 7;\n"
         "add.b16 t10 <- t7, t9;\nshl.b16 t11 <- t10, 2;\nadd.b16 t12 <- t11, 3;\n" + Output("t12") +
         "terminate;\n";
}



// The phase table, row by row: number, dump name, gate, debug line.
TEST(VisaPipelineTest, PhaseTableHoldsTheRowsInOrder) {
  // There is no number field: a row's place in the array gives it, so index 0 must match the row
  // numbered 1 and index 86 the row numbered 87.
  struct Expected {
    const char* name;
    const char* gate;
    const char* line;
  };
  // The texts are compared character by character, so spellings such as lower_divison and "select
  // hosting" are pinned as they stand, and the names also become part of the dump file names. A
  // missing gate or line is an empty string and not null, because EXPECT_STREQ treats the two as
  // different.
  const Expected expected[] = {
      {"initial", "", ""},
      {"scalarize", "", ""},
      {"eliminate_alignment_checks", "", ""},
      {"fold_constants", "", "After constant folding (%ld):\n"},
      {"dead_code_elimination_1", "", ""},
      {"accumulate_subsample", "", "After AccumulateSubsample (%ld):\n"},
      {"find_io_buffers", "", ""},
      {"loop_unrolling", "unroll_loops", ""},
      {"local_memory", "", "After local memory preparation (%ld):\n"},
      {"inner_loop_merging", "pipeline_inner_loops", ""},
      {"memory_dependencies", "", "After memory dependency insertion (%ld):\n"},
      {"block_merging", "merge_blocks", ""},
      {"optimize_bitwidths", "", "After bitwidth optimization (%ld):\n"},
      {"peephole", "", "After peep hole (%ld):\n"},
      {"eliminate_common_code", "", "After common code elimination (%ld):\n"},
      {"dump_dependency", "", ""},
      {"hoist_selects", "", "After select hosting (%ld):\n"},
      {"second_peephole", "", "After instruction second peep hole (%ld):\n"},
      {"eliminate_moves", "", "After move elimination (%ld):\n"},
      {"insert_shifts", "", "After shift insertion (%ld):\n"},
      {"lower_looped_shifts", "", "After shift lowering (%ld):\n"},
      {"hoist_inputs", "early_loop_hoisting", ""},
      {"constant_folding", "", ""},
      {"select_tree_optimization", "optimize_select_tree", ""},
      {"translate_broadcast", "", ""},
      {"sanitize_input_operands", "", ""},
      {"32bit_io_emulation", "emulate_32bit", ""},
      {"8bit_io_emulation", "emulate_8bit", ""},
      {"dynamic_input_emulation", "", "After dynamic input emulation (%ld):\n"},
      {"fractional_input_emulation", "", "After fractional input emulation (%ld):\n"},
      {"address_optimization", "", ""},
      {"reorder_io", "", "After reordering I/O (%ld):\n"},
      {"core_memory_mapping", "", ""},
      {"translate_io", "", "After I/O translation (%ld):\n"},
      {"translate_atomics", "", ""},
      {"lower_share_group", "", ""},
      {"dead_code_elimination_2", "", ""},
      {"second_eliminate_common_code", "", "After common code elimination (%ld):\n"},
      {"lower_position_operands", "", ""},
      {"insert_traversal_code", "insert_traversal_code", "After inserting traversal code (%ld):\n"},
      {"table_lookups", "", "After table lookups (%ld):\n"},
      {"vectorize_constant_loads", "", ""},
      {"preload_sheets", "", ""},
      {"physical_address_optimization", "", ""},
      {"mega_ops_pre_sched", "", "After creating mega ops (%ld):\n"},
      {"mega_ops", "", "After creating mega ops (%ld):\n"},
      {"crack_mega_ops", "", ""},
      {"hoist_sheet_loads", "", ""},
      {"lower_assemble", "lower_assemble", ""},
      {"emulate_repeat_image_padding", "", ""},
      {"optimize_shifts", "optimize_shifts", ""},
      {"sheet_reuse", "reuse_sheets and insert_traversal_code", "After creating sheet reuse (%ld):\n"},
      {"eliminate_dead_stores", "", "After dead store elimination (%ld):\n"},
      {"component_store_pipelining", "pipeline_loops", "After Z loop pipelining (%ld):\n"},
      {"inner_loop_pipelining", "pipeline_loops and pipeline_inner_loops", "After inner loop pipelining (%ld):\n"},
      {"loop_pipelining", "pipeline_loops", "After loop pipelining (%ld):\n"},
      {"memory_footprint_reduction", "memory_footprint_reduction", "After memory footprint reduction (%ld):\n"},
      {"memory_dependency", "", "After memory dependency insertion (%ld):\n"},
      {"minimize_liveness", "minimize_liveness", "After liveness minimization (%ld):\n"},
      {"lower_multiply", "use_specialized_multiplies", ""},
      {"emulate_floating_point", "emulate_floating_point", "After floating point emulation (%ld):\n"},
      {"complex_math", "", "After complex math emulation (%ld):\n"},
      {"emulate_32bit", "emulate_32bit", "After 32bit emulation (%ld):\n"},
      {"emulate_8bit", "emulate_8bit", ""},
      {"lower_divison", "", ""},
      {"pointer_update_insertion", "insert_pointer_updates", "After inserting pointer updates (%ld):\n"},
      {"replace_position_operands", "insert_traversal_code or generate_final_pisa",
       "After replacing position operands (%ld):\n"},
      {"eliminate_typed_moves", "", "After typed move elimination (%ld):\n"},
      {"lower_vote", "", ""},
      {"lower_dump", "lower_dump", "After LowerDump (%ld):\n"},
      {"emulate_mirror_padding", "", ""},
      {"parameter_buffer_allocation", "", "After parameter buffer allocation (%ld):\n"},
      {"homogenize_operand_types", "", "After homogenize operand types (%ld):\n"},
      {"fuse_instructions", "fuse_instructions", "After instruction fusion (%ld):\n"},
      {"schedule_interlocks", "", "After interlock scheduling (%ld):\n"},
      {"emulate_upsample", "", ""},
      {"lower_array_transforms", "", ""},
      {"lower_shift", "", ""},
      {"lower_memory_copy", "generate_final_pisa", ""},
      {"lower_sheet_accesses", "generate_final_pisa", ""},
      {"optimize_shg_writes", "generate_final_pisa", ""},
      {"make_patchable", "generate_final_pisa", ""},
      {"lower_immediates", "generate_final_pisa", ""},
      {"lower_loops", "generate_final_pisa", ""},
      {"lower_select", "", ""},
      {"lower_predicates", "", ""},
      {"final", "", ""},
  };
  const std::vector<VisaPhase>& table = VisaPhaseTable();
  // This has to end the test on a mismatch: the loop below is bounded by the table's size but also
  // indexes the expected array, so a longer table would read past its end, and a shorter one would
  // leave rows unchecked.
  ASSERT_EQ(table.size(), 87u);
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(table[i].number, static_cast<int>(i) + 1);
    EXPECT_STREQ(table[i].name, expected[i].name);
    EXPECT_STREQ(table[i].gate, expected[i].gate);
    EXPECT_STREQ(table[i].debug_line, expected[i].line);
  }
}

// The options by name, from their printed form.
std::map<std::string, std::string> OptionValues(const TranslatorOptions& options) {
  std::ostringstream text;
  options.Print(text);
  std::map<std::string, std::string> values;
  std::istringstream lines(text.str());
  std::string line;
  while (std::getline(lines, line)) {
    // The split is at the first blank, so a line "unroll_loops 1" gives the key unroll_loops with
    // the value 1, and a value that itself contains blanks stays whole. A line without a blank
    // becomes a key with an empty value, which GateHolds reads as off.
    const size_t blank = line.find(' ');
    values[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
  }
  return values;
}

// Whether a gate text ("", "a", "a and b", "a or b") holds for the options.
bool GateHolds(const std::string& gate, const std::map<std::string, std::string>& values) {
  if (gate.empty()) return true;
  // A name that the printed options don't contain fails the test at this point and does not merely
  // count as off. Otherwise a misspelt gate would look like a phase that is correctly switched
  // off.
  const auto on = [&](const std::string& name) {
    const auto it = values.find(name);
    EXPECT_NE(it, values.end()) << name;
    return it != values.end() && it->second == "1";
  };
  // One joint is understood. "reuse_sheets and insert_traversal_code" splits into its two names,
  // while a third name would stay glued to the second half and fail the lookup.
  for (const char* joint : {" and ", " or "}) {
    const size_t at = gate.find(joint);
    if (at == std::string::npos) continue;
    // Both halves are looked up before they are combined, so an unknown name in the second half is
    // reported even when the first half already decides the result.
    const bool a = on(gate.substr(0, at)), b = on(gate.substr(at + strlen(joint)));
    return std::string(joint) == " and " ? a && b : a || b;
  }
  return on(gate);
}

// The phase names of the dump files of program `name`, in number order; every number from 0000 on
// is present once.
std::vector<std::string> DumpedPhases(const std::string& folder, const std::string& name) {
  std::vector<std::string> phases;
  const std::string prefix = name + "_";
  const std::string suffix = ".tmp.visa";
  // The count of names collected so far serves as the next expected number, so this depends on
  // ListFolder returning the files in name order. The zero padding to four digits makes name order
  // and number order the same.
  for (const std::string& file : ListFolder(folder)) {
    // The underscore in the prefix keeps out the other files written beside the dumps:
    // k.annotated.pisa and k.stall_map.csv start with "k." and not with "k_".
    if (file.compare(0, prefix.size(), prefix) != 0) continue;
    // Five characters are the four digits and their underscore. For program k the shortest name
    // let through has 2 + 5 + 9 = 16 characters, which keeps the length computed for the phase
    // name below from wrapping around.
    if (file.size() < prefix.size() + 5 + suffix.size()) continue;
    char number[8];
    snprintf(number, sizeof(number), "%04d", static_cast<int>(phases.size()));
    // A gap or a repeated number shows up here, because the file's number then differs from the
    // count. The name is still collected, so the comparison of the lists can report which phase is
    // involved.
    EXPECT_EQ(file.substr(prefix.size(), 5), std::string(number) + "_") << file;
    // For k_0000_initial.tmp.visa, 23 characters long, the phase name starts at position 7 and has
    // 23 - 2 - 5 - 9 = 7 characters, which is "initial".
    phases.push_back(file.substr(prefix.size() + 5, file.size() - prefix.size() - 5 - suffix.size()));
  }
  return phases;
}

// The phases of the back end, dumped between "lower_predicates" and "final".
std::vector<std::string> BackEndPhases(const std::vector<std::string>& phases) {
  const auto from = std::find(phases.begin(), phases.end(), "lower_predicates");
  const auto to = std::find(phases.begin(), phases.end(), "final");
  // An empty result stands for a missing marker or markers in the wrong order, and also for
  // nothing between them. PhasesRunAsTheirGatesSay treats all of these as a failure.
  if (from == phases.end() || to == phases.end() || from > to) return {};
  return std::vector<std::string>(from + 1, to);
}

// The position of a name in phases is also its dump number, because DumpedPhases checks that the
// numbers run from 0000 without gaps. DumpText uses this to rebuild a file name.
struct Translated {
  ProgramPtr program;
  std::string folder;
  std::vector<std::string> phases;
};

// The options are taken by value, so setting the dump folder here leaves the caller's object as it
// was and the same options can serve for several runs. Each call makes its own folder, which keeps
// the dumps of two runs with the same program name apart.
Translated Translate(const std::string& body, TranslatorOptions options,
                     const StencilProcessorDescription& d = testing::DefaultStencilProcessorDescription()) {
  Translated result;
  result.folder = MakeDumpFolder();
  options.dump_path_ = result.folder;
  result.program = ParseTestProgram(std::string("[k]\n!visa\n") + kBuffers + body);
  // No refusal string is passed, so a program that needs too many memory slots ends the process
  // here instead of coming back half translated.
  TranslateVisaProgram(result.program.get(), d, options);
  result.phases = DumpedPhases(result.folder, "k");
  return result;
}

// For the defaults and each gate flipped: the vISA phases dumped are exactly the
// table's rows whose option gates hold (rows with conditions on the program apart), in the table's
// order, numbered without gaps, followed by the back end's phases and "final". The kernel ends in
// VLIW words either way.
TEST(VisaPipelineTest, PhasesRunAsTheirGatesSay) {
  struct Case {
    const char* what;
    void (*set)(TranslatorOptions*);
  };
  // Each entry changes the defaults through a captureless lambda, which converts to the plain
  // function pointer in Case. The gates that join two options get entries setting one of them as
  // well as both, such as traversal code alone and traversal code with sheet reuse.
  const Case cases[] = {
      {"defaults with final pISA", [](TranslatorOptions*) {}},
      {"unroll_loops", [](TranslatorOptions* o) { o->unroll_loops_ = true; }},
      {"pipeline_inner_loops", [](TranslatorOptions* o) { o->pipeline_inner_loops_ = true; }},
      {"merge_blocks", [](TranslatorOptions* o) { o->merge_blocks_ = true; }},
      {"early_loop_hoisting", [](TranslatorOptions* o) { o->early_loop_hoisting_ = true; }},
      {"optimize_select_tree", [](TranslatorOptions* o) { o->optimize_select_tree_ = true; }},
      {"emulate_32bit off", [](TranslatorOptions* o) { o->emulate_32bit_ = false; }},
      {"emulate_8bit off", [](TranslatorOptions* o) { o->emulate_8bit_ = false; }},
      {"lower_assemble off", [](TranslatorOptions* o) { o->lower_assemble_ = false; }},
      {"memory_footprint_reduction", [](TranslatorOptions* o) { o->memory_footprint_reduction_ = true; }},
      {"minimize_liveness off", [](TranslatorOptions* o) { o->minimize_liveness_ = false; }},
      {"use_specialized_multiplies off", [](TranslatorOptions* o) { o->use_specialized_multiplies_ = false; }},
      {"emulate_floating_point without floating point", [](TranslatorOptions* o) { o->emulate_floating_point_ = true; }},
      {"lower_dump off", [](TranslatorOptions* o) { o->lower_dump_ = false; }},
      {"fuse_instructions off", [](TranslatorOptions* o) { o->fuse_instructions_ = false; }},
      {"traversal code", [](TranslatorOptions* o) { o->insert_traversal_code_ = true; }},
      {"traversal code and sheet reuse", [](TranslatorOptions* o) { o->insert_traversal_code_ = true; o->reuse_sheets_ = true; }},
      {"traversal code and pointer updates", [](TranslatorOptions* o) { o->insert_traversal_code_ = true; o->insert_pointer_updates_ = true; }},
      {"pointer updates", [](TranslatorOptions* o) { o->insert_pointer_updates_ = true; }},
  };
  // Rows whose gate also asks about the program (mirror padding, loops found, instruction kinds).
  const std::set<std::string> program_conditions = {"optimize_shifts",       "component_store_pipelining",
                                                    "inner_loop_pipelining", "loop_pipelining",
                                                    "emulate_floating_point", "emulate_32bit"};
  std::vector<std::string> back_end;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TranslatorOptions options;
    // This is set before the case's own change, so each case runs the rows gated by
    // generate_final_pisa. It also means that the "or" gate of replace_position_operands holds in
    // all of them, whatever insert_traversal_code says.
    options.generate_final_pisa_ = true;
    c.set(&options);
    const Translated t = Translate(CrossKernel(), options);
    ASSERT_FALSE(t.phases.empty());
    // The gate values are read after the case has made its change, from the same options that were
    // translated. The folder that Translate fills in on its copy is not in them, and no gate asks
    // for it.
    const auto values = OptionValues(options);
    std::vector<std::string> visa_phases;
    for (const std::string& phase : t.phases) {
      // The back end continues the same numbering after this phase, so its names have to be cut
      // off before the comparison with the table. If the phase were missing, the back end's names
      // would end up in the list and the comparison would fail.
      if (phase == "lower_predicates") break;
      if (program_conditions.count(phase) == 0) visa_phases.push_back(phase);
    }
    visa_phases.push_back("lower_predicates");
    std::vector<std::string> expected;
    for (const VisaPhase& row : VisaPhaseTable()) {
      // Rows that also depend on the program are left out on both sides, since the options alone
      // can't tell whether they ran. "final" is left out because it comes after the back end's
      // phases; it is checked separately as the last dump.
      if (program_conditions.count(row.name) != 0 || std::string(row.name) == "final") continue;
      if (GateHolds(row.gate, values)) expected.push_back(row.name);
    }
    EXPECT_EQ(visa_phases, expected);
    EXPECT_EQ(t.phases.back(), "final");
    EXPECT_EQ(t.phases[0], "initial");
    EXPECT_EQ(t.phases[1], "scalarize");
    EXPECT_EQ(t.phases[2], "eliminate_alignment_checks");
    // The first case's list is kept for the check after the loop, while each case is still tested
    // on its own for having back-end phases at all.
    if (back_end.empty()) back_end = BackEndPhases(t.phases);
    EXPECT_FALSE(BackEndPhases(t.phases).empty());
    // No floating-point instruction: neither the emulation nor its dump.
    EXPECT_EQ(std::count(t.phases.begin(), t.phases.end(), "emulate_floating_point"), 0);
    for (const Instruction* word : t.program->instructions()) ASSERT_EQ(word->Opcode(), OPCODE_VLIW);
  }
  EXPECT_EQ(back_end.front(), "rename_registers");
}

// Unrolling a loop adds "loop_unrolling" as dump 0008 and moves every later dump on by one.
TEST(VisaPipelineTest, AGatedPhaseTakesANumberOnlyWhenItRuns) {
  TranslatorOptions options;
  options.generate_final_pisa_ = true;
  const Translated off = Translate(CrossKernel(), options);
  options.unroll_loops_ = true;
  const Translated on = Translate(CrossKernel(), options);
  // The sizes are compared first and end the test on a mismatch, so that the iterator ranges below
  // are known to line up: one more phase on one side, everything else paired.
  ASSERT_EQ(on.phases.size(), off.phases.size() + 1);
  // Index 7 is the dump numbered 0007, because numbering starts at 0000 and the seven rows before
  // loop_unrolling have no gate.
  EXPECT_EQ(on.phases[7], "loop_unrolling");
  EXPECT_EQ(std::vector<std::string>(on.phases.begin(), on.phases.begin() + 7),
            std::vector<std::string>(off.phases.begin(), off.phases.begin() + 7));
  // From here on each phase sits one place later than without unrolling. For example,
  // local_memory, the next row of the table, moves from index 7 to index 8.
  EXPECT_EQ(std::vector<std::string>(on.phases.begin() + 8, on.phases.end()),
            std::vector<std::string>(off.phases.begin() + 7, off.phases.end()));
  // The dump holds the program after its phase: the first is the program as it came in.
  std::ifstream initial(on.folder + "/k_0000_initial.tmp.visa");
  std::stringstream text;
  text << initial.rdbuf();
  EXPECT_NE(text.str().find("terminate"), std::string::npos);
  EXPECT_NE(text.str().find("!visa"), std::string::npos);
}

// The translated kernel assembles; its disassembly assembles to the same bytes; it has no
// dependency operands left; the back end's comment lines are there; the annotated listing and the
// stall map are written beside the dumps.
TEST(VisaPipelineTest, KernelEndsInWordsThatAssembleAndRoundTrip) {
  TranslatorOptions options;
  options.generate_final_pisa_ = true;
  const Translated t = Translate(CrossKernel(), options);
  const std::vector<std::string> files = ListFolder(t.folder);
  EXPECT_EQ(std::count(files.begin(), files.end(), "k.annotated.pisa"), 1);
  EXPECT_EQ(std::count(files.begin(), files.end(), "k.stall_map.csv"), 1);
  Program* program = t.program.get();
  // The text came in with a !visa header, so this shows that the program's type was switched along
  // with its instructions.
  EXPECT_EQ(program->Type(), PROGRAM_PISA);
  const std::string text = program->ToString();
  EXPECT_NE(text.find("// PERF: cycles: "), std::string::npos) << text;
  // Symbols are defined before the program is handed to the assembler; the other tests that
  // assemble follow the same order. The printed text was taken before this step, so failure
  // messages show the program as the pipeline left it.
  EXPECT_GT(lowered_kernel_testing::DefineSymbols(program), 0);
  for (const Instruction* word : program->instructions()) {
    ASSERT_EQ(word->Opcode(), OPCODE_VLIW) << text;
    for (const Instruction* slot : word->Slots()) {
      // The instructions proper sit in the slots of a VLIW word, so the operands are checked one
      // level down. An entry in the input list may be null and is then skipped.
      for (const Operand* input : slot->Inputs()) {
        if (input != nullptr) { EXPECT_NE(input->Type(), OPERAND_TYPE_DEPENDENCY) << slot->ToString(); }
      }
    }
  }
  assembler::Assembler assembler(testing::DefaultStencilProcessorDescription().isa_version_);
  assembler.Initialize();
  const assembler::ProgramBinary binary = assembler.Assemble(program);
  // Each VLIW word takes 16 bytes, so three words would give 48. The check ends the test because a
  // disassembly of a binary with the wrong size would say nothing.
  ASSERT_EQ(binary.bytes.size(), 16u * program->instructions().size());
  assembler::Disassembler disassembler;
  disassembler.Initialize();
  ProgramPtr back(disassembler.Disassemble(binary));
  ASSERT_NE(back, nullptr);
  // The comparison is between bytes and not between printed programs, so a difference in names or
  // comments after disassembly doesn't matter as long as the encoding is the same.
  EXPECT_EQ(assembler.Assemble(back.get()).bytes, binary.bytes) << back->ToString();
}

// Eight planes of a buffer read with a y divisor of 8, summed: each raw sheet is expanded in y by
// neighbour reads of shift registers into a temporary. With the default description and options
// the program allocates and ends in VLIW words that assemble.
TEST(VisaPipelineTest, PlaneReadsWithAYDivisorAllocate) {
  std::string text =
      "[k]\n!visa\n"
      ".buffer __a IN[0].b16 1/1:1/8 [0..0][0..0][0..7][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
  // This writes one read for each plane, with plane 0 in t10 and plane 7 in t17. In the incoming
  // text all eight come before the first addition, so their values are held together.
  for (int p = 0; p < 8; ++p) {
    text += "input.b16 t" + std::to_string(10 + p) + " <- __a, x, 1, 0, 1, y, 1, 0, 8, " + std::to_string(p) + ";\n";
  }
  text += "add.b16 t2 <- t10, t11;\n";
  for (int p = 2; p < 8; ++p) {
    // t(p + 1) holds the sum of planes 0 to p: for p = 2, t3 is t2 + t12, and for p = 7, t8 is t7
    // + t17, which is the value written out.
    text += "add.b16 t" + std::to_string(p + 1) + " <- t" + std::to_string(p) + ", t" + std::to_string(10 + p) + ";\n";
  }
  text += "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t8;\nterminate.b16;\n";
  TranslatorOptions options;
  options.generate_final_pisa_ = true;
  options.dump_path_.clear();
  ProgramPtr program = ParseTestProgram(text);
  // With a refusal string a shortage of memory slots comes back as false with a reason, so the
  // test can print it instead of ending the whole run.
  std::string refusal;
  ASSERT_TRUE(TranslateVisaProgram(program.get(), testing::DefaultStencilProcessorDescription(), options, &refusal))
      << refusal;
  ASSERT_FALSE(program->instructions().empty());
  for (const Instruction* word : program->instructions()) ASSERT_EQ(word->Opcode(), OPCODE_VLIW);
  EXPECT_GT(lowered_kernel_testing::DefineSymbols(program.get()), 0);
  assembler::Assembler assembler(testing::DefaultStencilProcessorDescription().isa_version_);
  assembler.Initialize();
  EXPECT_EQ(assembler.Assemble(program.get()).bytes.size(), 16u * program->instructions().size());
}

// One lane of a vector the kernel computes, broadcast to a scalar: with the default description and
// options each kernel ends in VLIW words that assemble (a vector register once reached the scalar
// lane, which the assembler refused: "Unknown register"). A lane of a loop's vector that scalar
// instructions read is refused with the reason.
TEST(VisaPipelineTest, ComputedVectorsBroadcastToScalarsAssembleOrAreRefused) {
  // The head goes in front of each body and supplies t1, the read of component 0. A body has to
  // leave its result in t3, because the output line added after it reads that name.
  const std::string head =
      "[k]\n!visa\n"
      ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..3][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".property __start_address_alignment_x = 16\n.property __start_address_alignment_y = 16\n"
      ".property __start_address_alignment_x_offset = 0\n.property __start_address_alignment_y_offset = 0\n"
      "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, 0;\n";
  // The loop starts with t1, component 0, and its counter st2 runs over 1, 2 and 3, so t6 is the
  // signed maximum of all four components. With 4, 9, 2 and 7 the running value is 4, then 9, and
  // stays 9.
  const std::string max_over_planes =
      "mov.b16 st1 <- 1;\nloop.b16 handle1, st2, null, null, t10 <- null, st1, 4, 1, t1;\n"
      "input.b16 t4 <- __a, x, 1, 0, 1, y, 1, 0, 1, st2;\nmax.b16.s t7 <- t10, t4;\n"
      "endloop.b16 null, st3, null, null, t6 <- handle1, st2, 4, 1, t7;\n";
  struct Case {
    const char* name;
    std::string body;     // to t3
    const char* refusal;  // the start of the reason, or none
  };
  // What decides is where the vector comes from and who reads the scalar. A lane of a plain sum
  // may feed scalar code such as the shl into st6. A lane of a loop's result is accepted when a
  // vector instruction reads it, as in the later loop, but refused when the scalar add into st6
  // does, or when the lane number st7 is only known at run time.
  const Case cases[] = {
      {"a sum read beside the vector",
       "add.b16 t2 <- t1, 5;\nbroadcast.b16.s st5 <- t2, 0, 0, 16, 16;\nadd.b16 t3 <- t2, st5;\n", nullptr},
      {"a sum read by scalar code",
       "add.b16 t2 <- t1, 5;\nbroadcast.b16.s st5 <- t2, 1, 2, 16, 16;\nshl.b16 st6 <- st5, 1;\n"
       "add.b16 t3 <- t2, st6;\n",
       nullptr},
      {"a loop's maximum read in a later loop",
       max_over_planes + "broadcast.b16.s st5 <- t6, 1, 2, 16, 16;\nmov.b16 st11 <- 0;\n"
                         "loop.b16 handle2, st12, null, null, t20 <- null, st11, 3, 1, t6;\n"
                         "sub.b16 t21 <- t20, st5;\n"
                         "endloop.b16 null, st13, null, null, t3 <- handle2, st12, 3, 1, t21;\n",
       nullptr},
      {"a 32-bit product",
       "mul.b32.s t2 <- t1, 1000;\nbroadcast.b32.s st5 <- t2, 1, 2, 16, 16;\nadd.b32.s t6 <- t2, st5;\n"
       "shr.b32.s t3 <- t6, 4;\n",
       nullptr},
      {"a loop's maximum read by scalar code",
       max_over_planes + "broadcast.b16.s st5 <- t6, 1, 2, 16, 16;\nadd.b16 st6 <- st5, 1;\nsub.b16 t3 <- t1, st6;\n",
       "program k broadcasts lane (1, 2) of a vector it computes to a scalar that scalar instructions or memory "
       "accesses read: "},
      {"a loop's maximum at a lane chosen at run time",
       max_over_planes + "and.b16 st7 <- st3, 7;\nbroadcast.b16.s st5 <- t6, st7, 2, 16, 16;\nsub.b16 t3 <- t1, st5;\n",
       "program k broadcasts lane (st7, 2) of a vector it computes to a scalar at a lane chosen at run time: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TranslatorOptions options;
    options.generate_final_pisa_ = true;
    options.dump_path_.clear();
    ProgramPtr program =
        ParseTestProgram(head + c.body + "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t3;\nterminate.b16;\n");
    std::string refusal;
    const bool translated =
        TranslateVisaProgram(program.get(), testing::DefaultStencilProcessorDescription(), options, &refusal);
    if (c.refusal != nullptr) {
      EXPECT_FALSE(translated);
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test. What follows the colon in the reason is left open.
      EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << refusal;
      // A refused program is unusable, so nothing below may look at its instructions.
      continue;
    }
    ASSERT_TRUE(translated) << refusal;
    for (const Instruction* word : program->instructions()) ASSERT_EQ(word->Opcode(), OPCODE_VLIW);
    lowered_kernel_testing::DefineSymbols(program.get());
    assembler::Assembler assembler(testing::DefaultStencilProcessorDescription().isa_version_);
    assembler.Initialize();
    EXPECT_EQ(assembler.Assemble(program.get()).bytes.size(), 16u * program->instructions().size());
  }
}

// With the debug-output switch on: the phases' lines with their instruction counts, and "Done" only
// with a dump folder. Without a dump folder nothing is written.
TEST(VisaPipelineTest, DebugLinesAndDoneLine) {
  for (bool with_folder : {true, false}) {
    SCOPED_TRACE(with_folder ? "with a dump folder" : "without a dump folder");
    TranslatorOptions options;
    options.generate_final_pisa_ = true;
    options.show_debug_output_ = true;
    // The folder is made in both rounds, even when its path is not given to the options. That lets
    // the last check see that a run without a dump path leaves it empty.
    const std::string folder = MakeDumpFolder();
    options.dump_path_ = with_folder ? folder : "";
    ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + kBuffers + CrossKernel());
    ::testing::internal::CaptureStdout();
    TranslateVisaProgram(program.get(), testing::DefaultStencilProcessorDescription(), options);
    // gtest keeps one capture of standard output at a time, so each capture has to be collected
    // before the next round starts one. No check that could leave the test early stands between
    // the two calls.
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The switch is held outside this test's options object, so it is turned off again before
    // other tests run and print.
    SetDebugOutput(false);
    EXPECT_NE(out.find("After constant folding ("), std::string::npos);
    EXPECT_NE(out.find("After interlock scheduling ("), std::string::npos);
    EXPECT_EQ(out.find("Done "), with_folder ? out.find("Done ") : std::string::npos);
    EXPECT_EQ(out.find("Done ") != std::string::npos, with_folder) << out;
    EXPECT_EQ(ListFolder(folder).empty(), !with_folder);
  }
}

// A pass that only counts its runs.
class CountingPass : public BaseTranslation {
 public:
  using BaseTranslation::BaseTranslation;
  // The program is left untouched, so any change seen after RunPassAndReschedule comes from the
  // steps that follow the pass.
  void Translate() override { ++runs; }
  int runs = 0;
};

// The pass runs once, then the clean-up folds constants and removes dead code and copies, and the
// program is rescheduled either way.
TEST(VisaPipelineTest, RunPassAndRescheduleCleansUpAfterThePass) {
  for (bool working_set : {false, true}) {
    SCOPED_TRACE(working_set);
    // Each statement has its own clean-up step. 3 + 4 folds to 7, the product t9 is read by nobody
    // and goes as dead code, and the copy t3 gives way to t1. What is left is in effect t4 = t1 +
    // 7, which the text checks below look for.
    ProgramPtr program = ParseTestProgram(Input("t1", 0, 0) +
                                          "add.b16 t2 <- 3, 4;\nmul.b16 t9 <- t1, t1;\nmov.b16 t3 <- t1;\n"
                                          "add.b16 t4 <- t3, t2;\n" + Output("t4") + "terminate;\n");
    CountingPass pass(program.get());
    RunPassAndReschedule(testing::DefaultStencilProcessorDescription(), TranslatorOptions(), &pass, working_set);
    EXPECT_EQ(pass.runs, 1);
    const std::string text = program->ToString();
    EXPECT_EQ(text.find("mul.b16"), std::string::npos) << text;
    EXPECT_EQ(text.find("mov.b16"), std::string::npos) << text;
    EXPECT_EQ(text.find("3, 4"), std::string::npos) << text;
    EXPECT_NE(text.find(", 7;"), std::string::npos) << text;
  }
}

// The emulation passes with their clean-up, over every opcode of their tables: each 32-bit result
// read by a 16-bit instruction, the program then folded, verified, printed and destroyed. Every
// operand that an instruction still lists stays alive through all of it (a wide clz's Null high
// output, and the halves of an i2f's 32-bit source, were released while still listed: the address
// sanitizer stops at the first read of one).
TEST(VisaPipelineTest, EmulationKeepsEveryListedOperandAlive) {
  // 70000 doesn't fit in 16 bits: it splits into a high half of 1 and a low half of 4464, so the
  // emulation has to work on both halves. The head also supplies a second wide value and a
  // predicate for the bodies that need them.
  const std::string head = Input("t1", 0, 0) + Input("t2", 0, 0) +
                           "add.b32.s t10 <- t1, 70000;\nsub.b32 t11 <- t2, 3;\nslt.b32.s p1 <- t10, t11;\n";
  std::vector<std::string> bodies;
  for (const char* op : {"add", "sub", "mul", "div", "rem", "avg", "absadd", "max", "min", "shl", "shr", "and", "or",
                         "xor"}) {
    // The operators with two sources are tried both signed with two registers and unsigned with a
    // constant, so that each goes through the emulation with both kinds of second operand.
    bodies.push_back(std::string(op) + ".b32.s t12 <- t10, t11;\n");
    bodies.push_back(std::string(op) + ".b32 t12 <- t10, 5;\n");
  }
  for (const char* op : {"abs", "clz", "not", "mov", "mmov", "set", "copy"}) {
    bodies.push_back(std::string(op) + ".b32.s t12 <- t10;\n");
  }
  for (const char* op : {"seq", "sne", "slt", "sle"}) {
    bodies.push_back(std::string(op) + ".b32.s p2 <- t10, t11;\nsel.b32 t12 <- p2, t10, t11;\n");
  }
  // These forms don't fit the patterns above: neighbour reads, three-source operators, conversions
  // between integer and floating point, and a dump, which has no result and so needs a mov to
  // define t12. Each entry ends up defining t12 for the shared tail.
  bodies.insert(bodies.end(), {"rdnx.b32 t12 <- t10, 1;\n", "rdny.b32 t12 <- t10, -2;\n",
                               "rdnxyi.b32 t12 <- t10, 0x103;\n", "shift.b32 t12 <- t10, 3, -1;\n",
                               "sel.b32.s t12 <- p1, t10, t11;\n", "mad.b32.s t12 <- t10, t11, t10;\n",
                               "msub.b32 t12 <- t10, 3, t11;\n", "broadcast.b32 t12 <- t10, 0, 0, 16, 16;\n",
                               "i2f.s.fp.b32 t13 <- t10, 32;\nf2i.s.b32 t12 <- t13, 32;\n",
                               "i2f.s.fp.b32 t13 <- t1, 16;\nf2i.s.b32 t12 <- t13, 32;\n",
                               "i2f.b32.s t13 <- t10, 32;\nf2i.b32.s t12 <- t13, 32;\n",
                               "dump.b32 <- t10, t1;\nmov.b32 t12 <- t11;\n"});
  for (bool extended : {false, true}) {
    for (const std::string& body : bodies) {
      SCOPED_TRACE(body + (extended ? " (extended ISA)" : ""));
      // The tail reads t12 with a 16-bit add, so only the low half of the wide result is used. The
      // code that computes the high half becomes removable, and the clean-up then has operands to
      // release.
      ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + kBuffers + head + body +
                                            "add.b16 t14 <- t12, 1;\n" + Output("t14") + "terminate;\n");
      TranslatorOptions options;
      options.tarvos_extended_isa_ = extended;
      const StencilProcessorDescription& d = testing::DefaultStencilProcessorDescription();
      // Floating point is emulated first, in the same order as the two rows of the phase table, so
      // the 32-bit pass sees whatever wide instructions remain. One clean-up uses working-set
      // scheduling and the other the list scheduler, which covers both ways of rescheduling.
      if (HasFloatingPointInstructions(program.get())) {
        EmulateFloatingPoint pass(program.get());
        RunPassAndReschedule(d, options, &pass, true);
      }
      Emulate32bitArithmetic pass(program.get(), extended);
      RunPassAndReschedule(d, options, &pass, false);
      ConstantFolding(program.get()).Translate();
      VerifyProgram(program.get(), false);
      // Printing visits the operands of the instructions, so it is part of the test and not only a
      // source for the failure message. The program is then destroyed at the end of each round.
      const std::string text = program->ToString();
      EXPECT_NE(text.find("output.b16 __out"), std::string::npos) << text;
      for (const Instruction* inst : program->instructions()) {
        const int opcode = inst->Opcode();
        // Conversions, pack and floating-point instructions may still carry a width of 32 after
        // the pass. For the remaining instructions a width of 32 means that the emulation left one
        // behind.
        if (opcode == OPCODE_i2f || opcode == OPCODE_f2i || opcode == OPCODE_pack || inst->IsFloatingPoint()) continue;
        EXPECT_NE(inst->modifiers().width(), 32) << inst->ToString();
      }
    }
  }
}

// The text of dump `phase` of program "k" in `t`'s folder.
std::string DumpText(const Translated& t, const std::string& phase) {
  const auto at = std::find(t.phases.begin(), t.phases.end(), phase);
  // A phase that wasn't dumped gives an empty text. Callers have to check for that, since two
  // missing dumps would otherwise compare as equal.
  if (at == t.phases.end()) return "";
  char number[8];
  snprintf(number, sizeof(number), "%04d", static_cast<int>(at - t.phases.begin()));
  std::ifstream file(t.folder + "/k_" + number + "_" + phase + ".tmp.visa");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A loop over the input's components 0 to `end` - 1, summing them: after lowering (no preloading),
// the counter addresses the sheet load in the loop. Inner-loop pipelining dumps its row whenever such a loop exists, but
// software-pipelines it only from three iterations on; two iterations leave the program as the
// row before it left it.
TEST(VisaPipelineTest, InnerLoopPipeliningNeedsThreeIterations) {
  // Two is the last count that is left alone, three the first that is pipelined, and five a longer
  // loop beyond that limit. With the components 5, 6 and 7 and an end of 3, the kernel sums 0 + 5
  // + 6 + 7 = 18.
  for (int end : {2, 3, 5}) {
    SCOPED_TRACE(end);
    const std::string e = std::to_string(end);
    const std::string body =
        "mov.b16 t0 <- 0;\nmov.b16 st1 <- 0;\n"
        "loop.b16 handle2, st2, null, null, t1 <- null, st1, " + e + ", 1, t0;\n"
        "input.b16 t3 <- __in, x, 1, 0, 1, y, 1, 0, 1, st2;\nadd.b16 t4 <- t1, t3;\n"
        "endloop.b16 null, st5, null, null, t5 <- handle2, st2, " + e + ", 1, t4;\n" + Output("t5") + "terminate;\n";
    // The steps of Translate are repeated here because that helper puts kBuffers in front of the
    // body, and its __in has the single component 0, while this loop needs one with components 0
    // to 7.
    Translated t;
    t.folder = MakeDumpFolder();
    TranslatorOptions options;
    options.generate_final_pisa_ = true;
    options.pipeline_loops_ = true;
    options.pipeline_inner_loops_ = true;
    // Zero iterations allowed for preloading keeps the sheet load inside the loop, where the
    // counter addresses it. The checks below count on finding exactly one load before the
    // pipelining phase.
    options.preload_max_loop_iterations_ = 0;
    options.dump_path_ = t.folder;
    t.program = ParseTestProgram(
        "[k]\n!visa\n.buffer __in IN[0].b16 1/1:1/1 [0..0][0..0][0..7][0..4294967295][0..4294967295] -1 -1 16\n"
        ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n" + body);
    TranslateVisaProgram(t.program.get(), testing::DefaultStencilProcessorDescription(), options);
    t.phases = DumpedPhases(t.folder, "k");
    const auto row = std::find(t.phases.begin(), t.phases.end(), "inner_loop_pipelining");
    ASSERT_NE(row, t.phases.end());
    // Stepping back by one is valid because "initial" is the first dump, so the row found is never
    // the first. The dump before it is the pipelining phase's input, whichever phase happened to
    // write it.
    const std::string before = DumpText(t, *(row - 1));
    const std::string after = DumpText(t, *row);
    ASSERT_FALSE(before.empty());
    const auto loads = [](const std::string& text) {
      int count = 0;
      // The search resumes one character after each hit, so each occurrence of the word in the
      // dump is counted once and the loop ends when none is left.
      for (size_t at = text.find("ldsheet"); at != std::string::npos; at = text.find("ldsheet", at + 1)) ++count;
      return count;
    };
    ASSERT_EQ(loads(before), 1) << before;
    if (end < 3) {
      // The whole text is compared, so even a reordering or a renamed register in the
      // two-iteration program would count as a change.
      EXPECT_EQ(after, before);
    } else {
      // The first iteration's load moves in front of the loop; the body loads the next one.
      EXPECT_EQ(loads(after), 2) << after;
      EXPECT_LT(after.find("ldsheet"), after.find("loop.b16")) << after;
    }
    for (const Instruction* word : t.program->instructions()) ASSERT_EQ(word->Opcode(), OPCODE_VLIW);
  }
}

// The statement has to define t3, which the output reads, and may use t1 and t2 as its sources.
// The surrounding instructions are harmless to the checks under test, so a stop can be put down to
// the statement.
std::string KernelWith(const std::string& statement) {
  return Input("t1", 0, 0) + Input("t2", 1, 0) + statement + Output("t3") + "terminate;\n";
}

TEST(VisaPipelineDeathTest, SetUpAndInstructionChecksStop) {
  TranslatorOptions options;
  options.generate_final_pisa_ = true;
  options.dump_path_.clear();
  // EXPECT_DEATH runs the call in a child process, so the stop doesn't end the test program. A new
  // program is parsed for each call, since translation changes it in place.
  const auto translate = [&](const TranslatorOptions& o, const StencilProcessorDescription& d) {
    ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + kBuffers + CrossKernel());
    TranslateVisaProgram(program.get(), d, o);
  };
  const StencilProcessorDescription d = testing::DefaultStencilProcessorDescription();
  // The two sizes reach different checks: 24 is 16 + 8 and so not a power of two, while 8 is one
  // but is smaller than NOC_DATA_BLOCK_SIZE.
  for (int page_size : {24, 8}) {
    TranslatorOptions o = options;
    o.constant_table_page_size_ = page_size;
    EXPECT_DEATH(translate(o, d), page_size == 24 ? "Check failed: base::is_power_of_two\\(page_size\\) "
                                                  : "page_size >= NOC_DATA_BLOCK_SIZE");
  }
  // Each description is a copy of the default with a single field changed, so the stop can only
  // come from that field. A lane group width of 3 fails a divisibility check.
  StencilProcessorDescription uneven = d;
  uneven.lane_group_width_ = 3;
  EXPECT_DEATH(translate(options, uneven), "0 == a % b");
  // A halo width of 3 ends in the power-of-two check on max_range, while the lane group width is
  // back at its default.
  StencilProcessorDescription halo = d;
  halo.halo_width_ = 3;
  EXPECT_DEATH(translate(options, halo), "Check failed: base::is_power_of_two\\(max_range\\) ");
}

TEST(VisaPipelineDeathTest, InstructionChecksNameTheInstruction) {
  ProgramPtr shrw = ParseTestProgram(KernelWith("shrw.b16 t3 <- t1, t2;\n"));
  TranslatorOptions options;
  // The parentheses and bars are escaped because the expected message is a regular expression.
  // After the condition comes the instruction itself, so the message has to name shrw before it
  // gives the reason.
  EXPECT_DEATH(CheckExtendedIsaUse(shrw.get(), options),
               "Check failed: inst->Opcode\\(\\) != OPCODE_satu && inst->Opcode\\(\\) != OPCODE_shrw && "
               "inst->Opcode\\(\\) != OPCODE_shlw && \\(inst->Opcode\\(\\) != OPCODE_avg \\|\\| "
               "!inst->is_signed\\(\\)\\) shrw.* requires the Tarvos extended ISA");
  options.tarvos_extended_isa_ = true;
  // The same program passes once the option is set, which shows that the option and not the
  // instruction's form decided. There is nothing to assert: a failed check would end the process
  // here.
  CheckExtendedIsaUse(shrw.get(), options);
  ProgramPtr unsigned_avg = ParseTestProgram(KernelWith("avg.b16 t3 <- t1, t2;\n"));
  // avg is restricted only in its signed form, so the unsigned one has to pass under default
  // options, and the signed one below has to stop.
  CheckExtendedIsaUse(unsigned_avg.get(), TranslatorOptions());
  ProgramPtr signed_avg = ParseTestProgram(KernelWith("avg.s.b16 t3 <- t1, t2;\n"));
  EXPECT_DEATH(CheckExtendedIsaUse(signed_avg.get(), TranslatorOptions()), "requires the Tarvos extended ISA");

  // The program uses b16 throughout, so this call has to return. It shows that the check looks at
  // widths only and doesn't mind the shrw that the other check refused.
  CheckNoWideModifiers(shrw.get());
  for (const char* width : {"b8", "b32", "b64"}) {
    // Only the tested statement carries the other width, so the add named at the end of the
    // expected message is the instruction that the check has to stop at.
    ProgramPtr wide = ParseTestProgram(KernelWith(std::string("add.") + width + " t3 <- t1, t2;\n"));
    EXPECT_DEATH(CheckNoWideModifiers(wide.get()),
                 std::string("Check failed: !inst->HasModifier\\(INSTRUCTION_MODIFIER_") + width + "\\) add");
  }
}

}  // namespace
}  // namespace translation
