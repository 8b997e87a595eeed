/*
 * Checks the option object from outside, mainly through its printed form, which is compared line
 * by line with a literal list of the defaults. That list is the shared reference: tests take the
 * option names and values from it, change options by name and compare the printed lines again. The
 * preset test builds its expectation from the list plus a map of changes. Range errors, fatal
 * checks and logged errors are tested by their exact text, so a change to a message or to the
 * order of the table has to be repeated here.
 */
#include "ipu/compiler/translation/translator_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ipu/link/testing/log_recorder.h"

namespace translation {
namespace {

using ::testing::HasSubstr;

// The printed form of the defaults, line by line, as the option table gives it.
const std::vector<std::string> kDefaultLines = {
    "use_line_buffer_io 1",
    "preload_table_threshold 256",
    "constant_table_page_size 16",
    "use_halo_emulation 0",
    "register_map_local_memory 1",
    "show_debug_output 0",
    "insert_traversal_code 0",
    "insert_pointer_updates 0",
    "lower_dump 1",
    "do_pipeline_mapping 0",
    "hide_memory_latency 0",
    "pipeline_loops 0",
    "pipeline_inner_loops 0",
    "stage_merge_strategy 0",
    "early_loop_hoisting 0",
    "reuse_sheets 0",
    "reuse_forwarded_sheets 0",
    "use_sheet_repository 1",
    "match_boundaries 1",
    "allow_shifted_dma_stages 1",
    "forward_sheets 0",
    "automatic_super_pixel 0",
    "subsample_rate 0",
    "supersample_rate 0",
    "use_new_pipeliner 0",
    "use_specialized_multiplies 1",
    "emulate_8bit 1",
    "emulate_32bit 1",
    "emulate_floating_point 0",
    "do_spatial_load_balancing 0",
    "clone_pipeline 0",
    "generate_final_pisa 0",
    "fuse_instructions 1",
    "force_input_alignment 0",
    "lower_assemble 1",
    "propagate_bounds 1",
    "register_retyping 1",
    "preload_max_loop_iterations 4",
    "dump_path .",
    "enable_sliding_buffer 1",
    "enable_sliding_buffer_for_accumulator 1",
    "enable_sliding_buffer_for_const_padded_buffers 1",
    "generate_blocking_kernel 0",
    "print_profile 0",
    "optimize_shifts 1",
    "unroll_loops 0",
    "max_unrolled_visa_size 250",
    "merge_blocks 0",
    "align_linebuffer_params 1",
    "ignore_immediate_constraints 0",
    "ignore_port_constraints 0",
    "vliw_early_release 1",
    "use_affinity_mapper 1",
    "validate_pisa 0",
    "local_buffer_threshold 64",
    "use_fb_offset 1",
    "local_buffer_promotion 1",
    "visa_transform_pipeline 0",
    "custom_stride_x 0",
    "custom_stride_y 0",
    "memory_footprint_reduction 0",
    "minimize_liveness 1",
    "cover_input_regions 0",
    "estimated_ipc 2",
    "memory_slot_config 0",
    "dma_transfer_region_width_words 64",
    "dma_transfer_sheet_height_rows 4",
    "dma_transfer_region_height_rows 0",
    "linearize_pipeline 0",
    "optimize_communication 1",
    "emulate_upsample 1",
    "shift_block_constants 0",
    "support_absadd 0",
    "fb_extra_rows ",
    "lbp_spanning ",
    "enforce_padding_method ",
    "skip_output_pixels ",
    "clone_dma_inputs 0",
    "use_late_bound_pipeline_symbols 0",
    "reserve_sheet_as_spill 0",
    "optimize_select_tree 0",
    "tarvos_extended_isa 0",
    "optimize_spills 1",
    "support_alignment_x 4",
    "support_alignment_y 4",
    "use_slot_aware_scheduler 0",
    "affinity_mapper_nodes_to_try 0",
    "affinity_mapper_max_iterations 1",
    "prune_pipeline 1",
    "fast_boundary_matcher 1",
    "enable_dma_gather 0",
    "dump_html 0",
};

// Splits the printed text at line feeds. The line feed is not part of a returned line, and an
// empty text gives an empty list.
std::vector<std::string> PrintedLines(const TranslatorOptions& options) {
  std::ostringstream os;
  options.Print(os);
  const std::string text = os.str();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      // A last line without its line feed is marked, so that it cannot compare equal to the
      // expected line.
      lines.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string Printed(const TranslatorOptions& options) {
  std::ostringstream os;
  options.Print(os);
  return os.str();
}

// The printed value of one option.
std::string ValueOf(const TranslatorOptions& options, const std::string& name) {
  for (const std::string& line : PrintedLines(options)) {
    // The blank after the name is part of the comparison, so "reuse_sheets" does not match a
    // longer name that starts with the same letters. What follows the blank is the value, which
    // may be empty.
    if (line.compare(0, name.size() + 1, name + " ") == 0) return line.substr(name.size() + 1);
  }
  // A missing name fails the test but lets it go on with an empty value.
  ADD_FAILURE() << "no option " << name;
  return "";
}

TEST(TranslatorOptionsTest, DefaultsPrintOneLinePerOptionInTableOrder) {
  const TranslatorOptions options;
  // The count is written out here so that adding or dropping a row of the table shows up at once,
  // next to the list that must change with it.
  EXPECT_EQ(TranslatorOptions::kNumOptions, 92);
  EXPECT_EQ(PrintedLines(options), kDefaultLines);
  // Nothing before the first line or after the last line feed.
  const std::string text = Printed(options);
  // The name and its blank are 19 characters, and the tail compared below is 13 characters
  // including both line feeds.
  EXPECT_EQ(text.compare(0, 19, "use_line_buffer_io "), 0);
  EXPECT_EQ(text.substr(text.size() - 13), "\ndump_html 0\n");
  // These two positions anchor the list itself: other tests index printed lines by number and
  // would look at the wrong option if the list shifted.
  EXPECT_EQ(kDefaultLines[38], "dump_path .");
  EXPECT_EQ(kDefaultLines[73], "fb_extra_rows ");
}

TEST(TranslatorOptionsTest, PrintShowsSetValuesAsFlagsIntegersAndTexts) {
  TranslatorOptions options;
  // One flag, one negative integer, one emptied text and one text with blanks cover the branches
  // of the printer. The integer is outside the range the back end accepts, which printing does not
  // care about.
  options.use_line_buffer_io_ = false;
  options.estimated_ipc_ = -7;
  options.dump_path_ = "";
  options.lbp_spanning_ = "1 2 3";
  const std::vector<std::string> lines = PrintedLines(options);
  ASSERT_EQ(lines.size(), 92u);
  EXPECT_EQ(lines[0], "use_line_buffer_io 0");
  EXPECT_EQ(lines[63], "estimated_ipc -7");
  // An empty text still prints the name and the blank, so the line ends in a blank.
  EXPECT_EQ(lines[38], "dump_path ");
  EXPECT_EQ(lines[74], "lbp_spanning 1 2 3");
}

// Options of each preset that differ from the defaults, by name and printed value.
std::map<std::string, std::string> PresetChanges(int preset) {
  // Preset 0 is the defaults, so it has no changes and must not receive the shared set below.
  if (preset == 0) return {};
  std::map<std::string, std::string> changes = {
      {"use_halo_emulation", "1"}, {"insert_traversal_code", "1"}, {"insert_pointer_updates", "1"},
      {"do_pipeline_mapping", "1"}, {"pipeline_loops", "1"},        {"reuse_sheets", "1"},
      {"forward_sheets", "1"},     {"generate_final_pisa", "1"},    {"generate_blocking_kernel", "1"},
      {"hide_memory_latency", "3"},
  };
  // Preset 3 has no case because it adds nothing to the shared set.
  switch (preset) {
    case 1:
      changes["automatic_super_pixel"] = "1";
      changes["stage_merge_strategy"] = "1";
      break;
    case 2:
      changes["automatic_super_pixel"] = "1";
      changes["stage_merge_strategy"] = "2";
      changes["use_new_pipeliner"] = "1";
      break;
    case 4:
      changes["emulate_floating_point"] = "1";
      break;
    case 5:
    case 6:
      changes["emulate_floating_point"] = "1";
      changes["support_absadd"] = "1";
      changes["tarvos_extended_isa"] = "1";
      changes["affinity_mapper_nodes_to_try"] = "4";
      changes["affinity_mapper_max_iterations"] = "16";
      if (preset == 6) changes["print_profile"] = "1";
      break;
  }
  return changes;
}

// Every option of every preset, applied to an object whose every option was changed first (so a
// preset that forgot an option shows it).
TEST(TranslatorOptionsTest, FromPresetSetsEveryOption) {
  for (int preset = 0; preset <= 6; ++preset) {
    SCOPED_TRACE(preset);
    TranslatorOptions options;
    // Moves every option away from its default first: "1" becomes "0", "0" becomes "1", an empty
    // text becomes "x", and other values get a 9 appended, so 16 becomes 169 and "." becomes ".9".
    for (const std::string& line : kDefaultLines) {
      const std::string name = line.substr(0, line.find(' '));
      const std::string value = line.substr(line.find(' ') + 1);
      // Flip flags, change integers and texts.
      const std::string changed = value == "1" ? "0" : value == "0" ? "1" : value.empty() ? "x" : value + "9";
      ASSERT_TRUE(options.SetOption(name, changed)) << name;
    }
    options.FromPreset(preset);
    const std::map<std::string, std::string> changes = PresetChanges(preset);
    std::vector<std::string> expected = kDefaultLines;
    // Changed lines are replaced in place, which keeps the table order that the printed form has.
    // Lines without an entry in the map keep the default, so a leftover from the changed object
    // fails the comparison.
    for (std::string& line : expected) {
      const auto it = changes.find(line.substr(0, line.find(' ')));
      if (it != changes.end()) line = it->first + " " + it->second;
    }
    EXPECT_EQ(PrintedLines(options), expected);
  }
}

TEST(TranslatorOptionsTest, PresetsFiveAndSixDifferOnlyInPrintProfile) {
  TranslatorOptions five;
  TranslatorOptions six;
  five.FromPreset(5);
  six.FromPreset(6);
  // Clearing the one flag that preset 6 adds must make the two printed forms equal.
  six.print_profile_ = false;
  EXPECT_EQ(Printed(five), Printed(six));
}

TEST(TranslatorOptionsDeathTest, PresetOutsideTheTableStops) {
  TranslatorOptions options;
  // The statement runs in a child process, so the object here stays usable for the second
  // expectation. The values 7 and -1 lie directly outside the two ends of the accepted range.
  EXPECT_DEATH(options.FromPreset(7), HasSubstr("Unknown translator options preset 7"));
  EXPECT_DEATH(options.FromPreset(-1), HasSubstr("Unknown translator options preset -1"));
}

TEST(TranslatorOptionsTest, SetOptionReadsFlagsAsTheLeadingNumber) {
  struct Case {
    const char* value;
    bool expected;
  };
  // Words such as "true" and "yes" have no leading number and read as 0, hence false. "0x10" is
  // read in base 10 and stops at the x, and "- 1" has a blank between sign and digit, so no number
  // is found. The 20-digit value saturates and is still not 0.
  const Case cases[] = {
      {"1", true},   {"2", true},        {"-1", true},   {" \t\n3", true},  {"+4", true},
      {"7abc", true}, {"99999999999999999999", true}, {"0", false}, {"true", false},
      {"yes", false}, {"", false},       {"0x10", false}, {"- 1", false}, {"00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TranslatorOptions options;
    // The flag starts as the opposite of the expected value, so a call that returned true without
    // writing would fail.
    options.reuse_sheets_ = !c.expected;
    EXPECT_TRUE(options.SetOption("reuse_sheets", c.value));
    EXPECT_EQ(options.reuse_sheets_, c.expected);
  }
}

TEST(TranslatorOptionsTest, SetOptionReadsIntegersAsTheLeadingNumberClampedTo32Bits) {
  struct Case {
    const char* value;
    int32_t expected;
  };
  // The cases around the limits pair the last value that fits with the first that does not:
  // 2147483647 is kept and 2147483648 is clamped to the same number. The longest ones exceed 64
  // bits too, and "12.5" and "1e3" stop at the first character that is not a digit.
  const Case cases[] = {
      {"-3", -3},
      {"4x", 4},
      {"x4", 0},
      {"", 0},
      {"  +12", 12},
      {"\t-0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", INT32_MAX},
      {"-2147483649", INT32_MIN},
      {"99999999999999999999999", INT32_MAX},
      {"-99999999999999999999999", INT32_MIN},
      {"12.5", 12},
      {"1e3", 1},
      {"0x1f", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TranslatorOptions options;
    EXPECT_TRUE(options.SetOption("estimated_ipc", c.value));
    EXPECT_EQ(options.estimated_ipc_, c.expected);
  }
}

TEST(TranslatorOptionsTest, BackEndOptionsOutOfRangeAreNamed) {
  struct Case {
    const char* name;
    const char* value;
    const char* error;  // empty: in range
  };
  // Both ends of the estimated_ipc range are tried as accepted values, and the neighbours outside
  // a range as refused ones. The value 99999999999 is reported as 2147483647 because the setter
  // has clamped it before the range check sees it.
  const Case cases[] = {
      {"memory_slot_config", "3", ""},
      {"memory_slot_config", "4", "Invalid value 4 for translator option memory_slot_config: expected 0 to 3"},
      {"memory_slot_config", "-1", "Invalid value -1 for translator option memory_slot_config: expected 0 to 3"},
      {"estimated_ipc", "1", ""},
      {"estimated_ipc", "64", ""},
      {"estimated_ipc", "0", "Invalid value 0 for translator option estimated_ipc: expected 1 to 64"},
      {"estimated_ipc", "99999999999",
       "Invalid value 2147483647 for translator option estimated_ipc: expected 1 to 64"},
      {"hide_memory_latency", "3", ""},
      {"hide_memory_latency", "-2", "Invalid value -2 for translator option hide_memory_latency: expected 0 to 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.value);
    TranslatorOptions options;
    // Setting an out-of-range value succeeds. Only the validation afterwards refuses it.
    ASSERT_TRUE(options.SetOption(c.name, c.value));
    std::string error;
    // An empty expected message stands for a valid option, so the result must be true and the
    // error text must stay as it was, empty.
    EXPECT_EQ(options.ValidateBackEndOptions(&error), std::string(c.error).empty());
    EXPECT_EQ(error, c.error);
  }
  // Every preset is in range.
  for (int preset = 0; preset <= 6; ++preset) {
    TranslatorOptions options;
    options.FromPreset(preset);
    // Passing no error text is allowed. Presets 1 to 6 set hide_memory_latency to 3, the top of
    // its range, while the other two checked options keep their defaults 2 and 0.
    EXPECT_TRUE(options.ValidateBackEndOptions(nullptr)) << preset;
  }
}

TEST(TranslatorOptionsTest, SetOptionTakesTextsUnchanged) {
  TranslatorOptions options;
  // Outer blanks, digits and an empty value must survive, since texts skip the number parsing that
  // flags and integers go through.
  const std::string values[] = {"", " /tmp/dump dir/ ", "12", "repeat mirror_image"};
  for (const std::string& value : values) {
    EXPECT_TRUE(options.SetOption("dump_path", value));
    EXPECT_EQ(options.dump_path_, value);
    EXPECT_TRUE(options.SetOption("enforce_padding_method", value));
    EXPECT_EQ(options.enforce_padding_method_, value);
  }
}

TEST(TranslatorOptionsTest, SetOptionReachesEveryOptionByItsExactName) {
  TranslatorOptions options;
  for (const std::string& line : kDefaultLines) {
    const std::string name = line.substr(0, line.find(' '));
    // Stops at the first name the setter does not know, because the counts below would only report
    // the same problem less clearly.
    ASSERT_TRUE(options.SetOption(name, "5")) << name;
  }
  // Flags read "5" as true and print 1; the 22 integers and 5 texts take "5".
  int flags = 0;
  int others = 0;
  for (const std::string& line : PrintedLines(options)) {
    // Every option was set from "5", so the last character of a line tells its kind: 65 lines end
    // in 1 and 27 in 5, together the 92 options.
    flags += line.back() == '1';
    others += line.back() == '5';
  }
  EXPECT_EQ(flags, 65);
  EXPECT_EQ(others, 27);
  EXPECT_EQ(ValueOf(options, "dump_path"), "5");
  EXPECT_EQ(ValueOf(options, "preload_table_threshold"), "5");
  EXPECT_EQ(ValueOf(options, "dump_html"), "1");
}

TEST(TranslatorOptionsTest, UnknownNamesAreReportedAndChangeNothing) {
  // Names that differ from dump_path only in case, in a trailing underscore or in a blank must be
  // refused like an empty or an unrelated name.
  const char* names[] = {"Dump_Path", "DUMP_PATH", "dump_path_", "dump_path ", " dump_path", "", "no_such_option"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    TranslatorOptions options;
    // A new recorder for each name lets the test expect exactly one line from the single call that
    // follows.
    oskel_testing::LogRecorder log;
    EXPECT_FALSE(options.SetOption(name, "1"));
    // The object was new, so an unchanged one still prints the defaults.
    EXPECT_EQ(PrintedLines(options), kDefaultLines);
    std::vector<oskel_testing::LogRecorder::Line> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, base_logging::ERROR);
    EXPECT_EQ(lines[0].text, std::string("Unknown translator option: ") + name);
  }
}

TEST(TranslatorOptionsTest, ValidateTellsWhetherASheetRepositoryIsUsed) {
  struct Case {
    bool use_sheet_repository, reuse_sheets, forward_sheets, expected;
  };
  // Forwarding without the repository is left out of these cases because it ends the process; the
  // death test for validation covers it. Reuse without the repository is allowed and gives false.
  const Case cases[] = {
      {true, false, false, false}, {false, false, false, false}, {false, true, false, false},
      {true, true, false, true},   {true, false, true, true},    {true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.use_sheet_repository << c.reuse_sheets << c.forward_sheets);
    TranslatorOptions options;
    options.use_sheet_repository_ = c.use_sheet_repository;
    options.reuse_sheets_ = c.reuse_sheets;
    options.forward_sheets_ = c.forward_sheets;
    // Validation must neither log nor change an option in the accepted combinations, so the
    // printed form is compared before and after.
    const std::string before = Printed(options);
    oskel_testing::LogRecorder log;
    EXPECT_EQ(options.Validate(), c.expected);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(Printed(options), before);
  }
}

TEST(TranslatorOptionsDeathTest, ValidateStopsOnForwardingWithoutRepository) {
  // Both values of reuse_sheets are tried, since reuse must not rescue the forbidden combination.
  for (bool reuse : {false, true}) {
    TranslatorOptions options;
    options.use_sheet_repository_ = false;
    options.forward_sheets_ = true;
    options.reuse_sheets_ = reuse;
    EXPECT_DEATH(options.Validate(),
                 HasSubstr("Check failed: !(forward_sheets_ && !use_sheet_repository_) Sheet forwarding requires "
                           "sheet repository to be active"));
  }
}

TEST(TranslatorOptionsTest, CopiesAreIndependent) {
  TranslatorOptions options;
  options.FromPreset(6);
  options.skip_output_pixels_ = "1 2 3";
  TranslatorOptions copy = options;
  EXPECT_EQ(Printed(copy), Printed(options));
  // The copy is changed after the assignment, once in a text and once in a flag, and the source
  // must keep both values.
  copy.SetOption("skip_output_pixels", "");
  copy.SetOption("print_profile", "0");
  EXPECT_EQ(options.skip_output_pixels_, "1 2 3");
  EXPECT_TRUE(options.print_profile_);
}

}  // namespace
}  // namespace translation
