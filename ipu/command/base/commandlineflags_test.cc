// Flags of the command processor: registration by type name, SetFlagFromString, ParseProgramFlags
// over Abseil's parser, the usage configuration and the version text.
#include "ipu/command/base/commandlineflags.h"

#include <string>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/reflection.h"
#include "absl/flags/usage_config.h"
#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "base/vellorinit.h"
#include "ipu/command/base/init_vellor.h"
#include "ipu/command/base/testing/log_lines.h"

// Abseil's registry and these variables last for the whole process, so a value set in one test is
// still there in the next one. Tests that change a flag's value use names that no other test
// expects to find at its default afterwards.
DEFINE_bool(test_bool, true, "a bool");
DEFINE_int32(test_int32, 13, "an int32");
DEFINE_int64(test_int64, -7, "an int64");
DEFINE_uint64(test_uint64, 9, "a uint64");
DEFINE_double(test_double, 1.25, "a double");
DEFINE_string(test_string, "default text", "a string given as std::string");
// Kept apart from test_int32 so that the parser test does not depend on what SetFlagFromString
// left behind.
DEFINE_int32(parse_port, 13, "a port set by the parser");
DEFINE_int32(mode_int32, 13, "set in several modes");
// Must stay unset until SettingModes runs, because that test shows how a flag behaves that was
// never set before.
DEFINE_uint64(mode_uint64, 9, "a uint64 set in several modes");

// A flag defined in a file named after the program: its folder joins the --help folders.
static int32_t FLAGS_main_file_flag = 3;
static int32_t main_file_flag_default = 3;
// Registered by hand because the DEFINE macros pass __FILE__, and this flag needs another path.
// For the program name "ipu_cmdrunner" the base name starts with "ipu_cmdrunner_main.", so
// BuildHelpFolders adds the folder "tools/".
static FlagRegisterer main_file_flag_registerer("main_file_flag", "int32", "help",
                                                "tools/ipu_cmdrunner_main.cc",
                                                &FLAGS_main_file_flag, &main_file_flag_default);

namespace {

using cmdrunner_flags::SET_FLAG_IF_DEFAULT;
using cmdrunner_flags::SET_FLAGS_DEFAULT;
using cmdrunner_flags::SET_FLAGS_VALUE;

class FlagsTest : public ::testing::Test {
 protected:
  // In the threadsafe style a death test's child runs the binary again from the start and executes
  // just that test. The child therefore sees the parsing states as false even if an earlier test
  // in the parent has already parsed a command line.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Reads current values as well as defaults, so it has to run before
// SetFlagFromStringSetsTheFlagAndItsVariable changes test_int32 and test_string in the same
// process.
TEST_F(FlagsTest, DefinitionsRegisterAbseilFlagsOfTheirType) {
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag("test_bool");
  ASSERT_NE(flag, nullptr);
  EXPECT_TRUE(flag->IsOfType<bool>());
  EXPECT_EQ(flag->DefaultValue(), "true");
  ASSERT_NE(flag = absl::FindCommandLineFlag("test_int32"), nullptr);
  EXPECT_TRUE(flag->IsOfType<int32_t>());
  EXPECT_EQ(flag->CurrentValue(), "13");
  EXPECT_EQ(flag->Help(), "an int32");
  ASSERT_NE(flag = absl::FindCommandLineFlag("test_int64"), nullptr);
  EXPECT_TRUE(flag->IsOfType<int64_t>());
  EXPECT_EQ(flag->DefaultValue(), "-7");
  ASSERT_NE(flag = absl::FindCommandLineFlag("test_uint64"), nullptr);
  EXPECT_TRUE(flag->IsOfType<uint64_t>());
  ASSERT_NE(flag = absl::FindCommandLineFlag("test_double"), nullptr);
  EXPECT_TRUE(flag->IsOfType<double>());
  EXPECT_EQ(flag->DefaultValue(), "1.25");
  // "std::string" counts from after its last ':'.
  ASSERT_NE(flag = absl::FindCommandLineFlag("test_string"), nullptr);
  EXPECT_TRUE(flag->IsOfType<std::string>());
  EXPECT_EQ(flag->DefaultValue(), "default text");
  EXPECT_EQ(FLAGS_test_string, "default text");
  EXPECT_EQ(flag->Filename(), "ipu/command/base/commandlineflags_test.cc");
}

TEST_F(FlagsTest, UnknownTypeNameIsLoggedAndStillRegistered) {
  // Static because the flag stays registered after the test ends, and the pointers given to the
  // registerer must not dangle.
  static float value = 0.5f;
  ::testing::internal::CaptureStderr();
  // The error is logged while the registerer is constructed, so the capture of standard error has
  // to start before this line.
  FlagRegisterer registerer("float_flag", "float", "help", __FILE__, &value, &value);
  const std::vector<cmdrunner_testing::LogLine> lines =
      cmdrunner_testing::ParseLogLines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, 'E');
  EXPECT_EQ(lines[0].file, "commandlineflags.cc");
  EXPECT_EQ(lines[0].text, "Unknown flag type 'float'");
  EXPECT_NE(absl::FindCommandLineFlag("float_flag"), nullptr);
  // An empty result means refused. The text would be a valid float, yet the opaque value accepts
  // none, and the variable keeps 0.5.
  EXPECT_EQ(SetFlagFromString("float_flag", "1.5", SET_FLAGS_VALUE), "");
  EXPECT_EQ(value, 0.5f);
}

TEST_F(FlagsTest, SetFlagFromStringSetsTheFlagAndItsVariable) {
  EXPECT_EQ(SetFlagFromString("test_int32", "14", SET_FLAGS_VALUE), "test_int32 set to 14\n");
  EXPECT_EQ(FLAGS_test_int32, 14);
  EXPECT_EQ(SetFlagFromString("test_bool", "false", SET_FLAGS_VALUE), "test_bool set to false\n");
  EXPECT_FALSE(FLAGS_test_bool);
  // Lies below the int32 minimum of -2147483648, so the full 64 bits must survive both the parsing
  // and the copy into the variable.
  EXPECT_EQ(SetFlagFromString("test_int64", "-9000000000", SET_FLAGS_VALUE),
            "test_int64 set to -9000000000\n");
  EXPECT_EQ(FLAGS_test_int64, -9000000000);
  EXPECT_EQ(SetFlagFromString("test_uint64", "18446744073709551615", SET_FLAGS_VALUE),
            "test_uint64 set to 18446744073709551615\n");
  EXPECT_EQ(FLAGS_test_uint64, UINT64_MAX);
  EXPECT_EQ(SetFlagFromString("test_double", "2.5", SET_FLAGS_VALUE), "test_double set to 2.5\n");
  EXPECT_EQ(FLAGS_test_double, 2.5);
  EXPECT_EQ(SetFlagFromString("test_string", "two words", SET_FLAGS_VALUE),
            "test_string set to two words\n");
  EXPECT_EQ(FLAGS_test_string, "two words");

  // Refused: the value does not parse, the flag does not exist or is retired.
  EXPECT_EQ(SetFlagFromString("test_int32", "fourteen", SET_FLAGS_VALUE), "");
  // 4294967296 is 2^32, which would become 0 if it were cut to 32 bits. It has to be refused as
  // out of range instead, leaving the 14 set above.
  EXPECT_EQ(SetFlagFromString("test_int32", "4294967296", SET_FLAGS_VALUE), "");
  EXPECT_EQ(FLAGS_test_int32, 14);
  EXPECT_EQ(SetFlagFromString("no_such_flag", "1", SET_FLAGS_VALUE), "");
  EXPECT_EQ(SetFlagFromString("tracer_debug_refcounts", "true", SET_FLAGS_VALUE), "");
}

TEST_F(FlagsTest, SettingModes) {
  // A flag set before keeps its value under SET_FLAG_IF_DEFAULT and SET_FLAGS_DEFAULT.
  ASSERT_NE(SetFlagFromString("mode_int32", "20", SET_FLAGS_VALUE), "");
  // The result reports the value after the call, not the one asked for. A non-empty result
  // therefore means that the call was accepted, not that the value changed.
  EXPECT_EQ(SetFlagFromString("mode_int32", "21", SET_FLAG_IF_DEFAULT), "mode_int32 set to 20\n");
  EXPECT_EQ(SetFlagFromString("mode_int32", "22", SET_FLAGS_DEFAULT), "mode_int32 set to 20\n");
  // Default and value are separate: the default moved to 22 while the value set explicitly stays
  // at 20.
  EXPECT_EQ(absl::FindCommandLineFlag("mode_int32")->DefaultValue(), "22");
  EXPECT_EQ(FLAGS_mode_int32, 20);

  // A flag never set takes a new default as its value too.
  EXPECT_EQ(SetFlagFromString("mode_uint64", "77", SET_FLAGS_DEFAULT), "mode_uint64 set to 77\n");
  EXPECT_EQ(FLAGS_mode_uint64, 77u);
  // Taking 77 through a new default did not count as being set, so SET_FLAG_IF_DEFAULT still
  // applies and moves the value to 78.
  EXPECT_EQ(SetFlagFromString("mode_uint64", "78", SET_FLAG_IF_DEFAULT), "mode_uint64 set to 78\n");
  EXPECT_EQ(FLAGS_mode_uint64, 78u);
}

TEST_F(FlagsTest, ParseProgramFlagsLeavesTheProgramNameAndPositionalArguments) {
  // Owns the characters; the pointer array below only refers to them. The vector must not grow or
  // be destroyed while argv is in use.
  std::vector<std::string> storage = {"/vendor/bin/ipu_cmdrunner", "--parse_port=14", "one",
                                      "--tracer_debug_refcounts", "two"};
  std::vector<char*> array;
  for (std::string& s : storage) array.push_back(&s[0]);
  // Ends the list with a null pointer as main's argv does. It is not counted in argc.
  array.push_back(nullptr);
  int argc = 5;
  char** argv = array.data();
  ParseProgramFlags(&argc, &argv);

  EXPECT_EQ(FLAGS_parse_port, 14);
  ASSERT_EQ(argc, 3);
  // Five arguments went in and three remain, so argv moves forward by 5 - 3 = 2 slots.
  EXPECT_EQ(argv, array.data() + 2);  // the tail of the old array
  EXPECT_STREQ(argv[0], "/vendor/bin/ipu_cmdrunner");
  EXPECT_STREQ(argv[1], "one");
  EXPECT_STREQ(argv[2], "two");
  // The list ends where the old array ended, so the original null pointer still follows the last
  // argument.
  EXPECT_EQ(argv[3], nullptr);

  EXPECT_STREQ(init_vellor::ProgramInvocationName(), "/vendor/bin/ipu_cmdrunner");
  // The arguments are recorded before the parser removes the flags, so all five are there,
  // including the two flags.
  EXPECT_EQ(init_vellor::ProgramArguments().size(), 5u);
  const std::string joined =
      "/vendor/bin/ipu_cmdrunner --parse_port=14 one --tracer_debug_refcounts two";
  EXPECT_EQ(init_vellor::ProgramCommandLine(), joined);
  int64_t sum = 0;
  // Summed as unsigned char, as in RecordProgramArguments, so that both sides agree where plain
  // char is signed.
  for (unsigned char c : joined) sum += c;
  EXPECT_EQ(init_vellor::ProgramCommandLineChecksum(), sum);
  EXPECT_TRUE(init_vellor::doing_command_line_flags_parsing);
  EXPECT_TRUE(init_vellor::after_command_line_flags_parsing);

  // A second parse records the new arguments.
  std::vector<std::string> again = {"ipu_cmdrunner", "--parse_port=15"};
  std::vector<char*> again_array = {&again[0][0], &again[1][0], nullptr};
  argc = 2;
  argv = again_array.data();
  ParseProgramFlags(&argc, &argv);
  // Only the program name remains. The recorded name and command line are those of this parse,
  // with nothing left from the first one.
  EXPECT_EQ(argc, 1);
  EXPECT_EQ(FLAGS_parse_port, 15);
  EXPECT_STREQ(init_vellor::ProgramInvocationName(), "ipu_cmdrunner");
  EXPECT_EQ(init_vellor::ProgramCommandLine(), "ipu_cmdrunner --parse_port=15");
}

// Runs one parse on a copy of the arguments. The shortened argv is dropped because callers want
// only the side effects: the recorded program name, the help folders and the usage configuration,
// or the exit of a death test's child.
void ParseOrExit(std::vector<std::string> storage) {
  std::vector<char*> array;
  for (std::string& s : storage) array.push_back(&s[0]);
  array.push_back(nullptr);
  int argc = static_cast<int>(storage.size());
  char** argv = array.data();
  ParseProgramFlags(&argc, &argv);
}

TEST_F(FlagsTest, RejectedCommandLineEndsTheProgram) {
  // The note comes from an exit handler and so follows the parser's own message. The (.|\n)*
  // bridges the lines between the two without relying on '.' to match a newline.
  EXPECT_EXIT(ParseOrExit({"ipu_cmdrunner", "--no_such_flag=1"}), ::testing::ExitedWithCode(1),
              "Unknown command line flag 'no_such_flag'(.|\n)*"
              "NOTE: command line flags are disabled in this build\n");
  // Here the flag exists but "many" is not a number, so the parser's message names parse_port
  // before the same note.
  EXPECT_EXIT(ParseOrExit({"ipu_cmdrunner", "--parse_port=many"}), ::testing::ExitedWithCode(1),
              "parse_port(.|\n)*NOTE: command line flags are disabled in this build\n");
}

TEST_F(FlagsTest, ModuleInitializersRequireTheParsingSteps) {
  // Before any parse in this process (a fresh child): both modules stop the program.
  EXPECT_DEATH(REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing),
               cmdrunner_testing::LogLinePattern(
                   'F', "init_vellor.cc",
                   "Check failed: doing_command_line_flags_parsing Can't call "
                   "REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing): InitVellor does it for "
                   "you."));
  // The parentheses are escaped because this text is itself used as a regular expression.
  EXPECT_DEATH(REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed),
               "Check failed: after_command_line_flags_parsing Can't call "
               "REQUIRE_MODULE_INITIALIZED\\(command_line_flags_parsed\\)");
}

TEST_F(FlagsTest, UsageConfiguration) {
  // The name tests below need the recorded program name and the help folders. The folders are
  // built only by the first parse in a process, so each parse in this file uses the base name
  // ipu_cmdrunner to keep them the same.
  ParseOrExit({"/vendor/bin/ipu_cmdrunner"});
  struct NameCase {
    const char* given;
    const char* normalized;
  };
  const std::string root = CMDRUNNER_TEST_SOURCE_ROOT_NAME;
  // "ROOT" stands for the source root folder's name and is replaced in the loop.
  // "/work/x/ROOT/ipu/a.cc" loses everything through ROOT, then the slash before "ipu". "/ROOT/"
  // leaves only a slash and so ends up empty.
  const NameCase names[] = {
      {"ipu/command/processor/main.cc", "ipu/command/processor/main.cc"},
      {"/work/x/ROOT/ipu/a.cc", "ipu/a.cc"},
      {"ROOT/ipu/a.cc", "ipu/a.cc"},
      {"/ROOT/", ""},
      {"//leading/slashes.cc", "leading/slashes.cc"},
  };
  for (const NameCase& c : names) {
    std::string given = c.given;
    const size_t at = given.find("ROOT");
    if (at != std::string::npos) given.replace(at, 4, root);
    EXPECT_EQ(init_vellor::NormalizeFlagFileName(given), c.normalized) << given;
  }

  EXPECT_TRUE(init_vellor::ContainsShortHelpFlags("a/ipu_cmdrunner.cc"));
  EXPECT_TRUE(init_vellor::ContainsShortHelpFlags("a\\ipu_cmdrunner-main.cc"));
  EXPECT_TRUE(init_vellor::ContainsShortHelpFlags("ipu_cmdrunner_main.cc"));
  // The program name must be followed directly by ".", "-main." or "_main.", so a longer name that
  // merely begins with it does not match.
  EXPECT_FALSE(init_vellor::ContainsShortHelpFlags("ipu_cmdrunner2.cc"));
  EXPECT_FALSE(init_vellor::ContainsShortHelpFlags("ipu/command/processor/main.cc"));

  // The build target's package folder and the folder of a flag in a file named after the program.
  EXPECT_TRUE(init_vellor::ContainsHelpFlags("ipu/command/processor/main.cc"));
  EXPECT_TRUE(init_vellor::ContainsHelpFlags("ipu/command/processor/sub/x.cc"));
  // Accepted only because main_file_flag above is registered under a path in "tools/".
  EXPECT_TRUE(init_vellor::ContainsHelpFlags("tools/other.cc"));
  EXPECT_FALSE(init_vellor::ContainsHelpFlags("ipu/command/base/commandlineflags_test.cc"));

  const absl::FlagsUsageConfig config = absl::flags_internal::GetUsageConfig();
  EXPECT_EQ(config.version_string(), init_vellor::BuildVersionText());
  EXPECT_TRUE(config.contains_helppackage_flags("ipu/command/processor/main.cc"));
}

TEST_F(FlagsTest, VersionText) {
  ParseOrExit({"/vendor/bin/ipu_cmdrunner"});
  const std::string text = init_vellor::BuildVersionText();
  // MatchesRegex must match the whole text, so optional lines such as "Built from" or "Build
  // label" would make this fail. "Built by" may be followed by nothing more than the "@" that
  // BuildVersionText writes between user and host.
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        "ipu_cmdrunner\n"
                        "Built on [^\n]+\n"
                        "Built by [^\n]*\n"
                        "Built as //ipu/command/processor:ipu_cmdrunner\n"
                        "Build tool: CMake [^\n]+\n"
                        "Build target //ipu/command/processor:ipu_cmdrunner\n"
                        "Built with --verifiable=false\n"
                        "Build FDO type: none\n"
                        "Build LTO type: (none|full)\n"
                        "No package version information is available for this build\\.\n"));
}

}  // namespace
