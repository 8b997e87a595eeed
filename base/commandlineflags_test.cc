/*
 * Checks the command line flag module from the value operations of each type up to parsing, set
 * modes, validators, flag files, the environment, help listings and tab completion. The flags
 * defined first are process-wide state shared by the tests, and the expected listings quote their
 * names, defaults and help texts, so a change to a definition can change several expectations. The
 * fixture does a first parse for the whole suite, which fixes the program identity that later help
 * output and flag file sections depend on, and clears the control flags after each test. Whatever
 * ends the process or alters the registry runs in a death test's child, whose output is matched on
 * standard error.
 */
#include "base/commandlineflags.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/vlog_is_on.h"
#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// The flags of this test program. Flags are process-wide, so each test uses its own where it
// depends on a flag's state.
DEFINE_bool(verbose, false, "Print more");
DEFINE_int32(count, 7, "How many times");
DEFINE_int64(big, -5, "A big number");
DEFINE_uint64(ubig, 5, "An unsigned number");
DEFINE_double(ratio, 0.5, "A ratio");
DEFINE_string(s, "", "A name");
// The empty help text makes the missing-argument report end without its "flag description" part.
DEFINE_string(bare, "x", "");
// The words true and false in the help text matter: a value starting with a dash draws a warning
// here, but not for s.
DEFINE_string(mode, "auto", "Set to true or false or auto");
DEFINE_int32(a, 0, "Set from files");
DEFINE_int32(b, 0, "Set from files");
DEFINE_int32(envnum, 0, "Set from the environment");
DEFINE_double(envratio, 1.5, "Set from the environment");
DEFINE_int32(positive, 1, "Must be positive");
// The default is odd on purpose, so that IsEven refuses it once registered.
DEFINE_int32(even, 3, "Must be even");
DEFINE_int32(if_default_target, 1, "Set only while at its default");
DEFINE_string(default_target, "old", "Its default is replaced");
// This flag and the next share the prefix "foo", and no other flag here starts with "f", so
// completing "f" gives "--foo". Another flag starting with "f" would change that result.
DEFINE_bool(fooa, false, "First foo flag");
DEFINE_bool(foob, true, "Second foo flag");
DEFINE_string(xml_text, "a<b&c>d", "Uses <, & and >");
DEFINE_string(zlong, "q",
              "A help text long enough that the short completion form has to cut it off before "
              "the end of the line");
// The name is complete in itself and also a prefix of the next flag's, which gives completion an
// exact match and a further match at once.
DEFINE_int32(kiwi, 1, "A fruit");
DEFINE_int32(kiwifruit, 2, "A bigger fruit");
// Flags of this form are read with GetFlag and written with SetFlag; current_storage() gives the
// address that validator registration needs.
DEFINE_FLAG(int32_t, object_count, 3, "A value-object flag");
DEFINE_FLAG(std::string, object_name, "first", "A value-object string flag");

// A flag defined in another folder.
namespace {
int32_t other_cell = 4;
int32_t other_default = 4;
// Registering by hand lets the file name be chosen freely, so the listings see a second folder and
// a module that is not the program's own. The current and default cells are separate and must
// start equal for the flag to be at its default.
base_flags::FlagRegisterer other_registerer("other_dir_flag", "int32", "Elsewhere",
                                            "tools/other.cc", &other_cell, &other_default);
}  // namespace

namespace base_flags {
namespace {

using base_testing::AndroidLogEntry;
using base_testing::ExactRegex;
using base_testing::TakeAndroidLog;
using ::testing::ElementsAre;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

// The base name equals that of this source file, which is how help finds the program's own module.
// Flag file sections are matched against both the full path and the base name.
constexpr char kProgram[] = "/vendor/bin/commandlineflags_test";
// Closes the report of errors collected during a parse. Malformed flag lists and flag files that
// cannot be opened end the process without it.
constexpr char kNote[] = "NOTE: command line flags are disabled in this build\n";

// An argument vector that ParseFlags may reorder and shorten.
class Args {
 public:
  Args(std::initializer_list<const char*> arguments)
      : Args(std::vector<const char*>(arguments)) {}
  explicit Args(const std::vector<const char*>& arguments, const char* program = kProgram) {
    storage_.push_back(program);
    for (const char* argument : arguments) storage_.push_back(argument);
    // Pointers are taken only after the last push_back, because a growing vector moves its strings
    // and short strings keep their characters inside the object.
    for (std::string& argument : storage_) pointers_.push_back(&argument[0]);
    // The closing null follows the convention of main's argv and is not counted, as argc comes
    // from storage_.
    pointers_.push_back(nullptr);
    argc = static_cast<int>(storage_.size());
    argv = pointers_.data();
  }
  // Copies the arguments as the parse left them, so the result shows the new order and any
  // shortening.
  std::vector<std::string> Vector() const { return std::vector<std::string>(argv, argv + argc); }
  // Returns the index of the first argument that is not a flag. For the program name, "--count=1",
  // "--" and then "a", that is 3; when every argument is a flag it equals argc.
  int Parse(bool remove_flags = false) { return ParseFlags(&argc, &argv, remove_flags); }

  // The parse rewrites both of these through their addresses. argv points into pointers_, so it is
  // valid only while this object lives.
  int argc;
  char** argv;

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

// What the Android log capture and the logging module write to standard error for one line.
std::string LogOutput(int priority, const std::string& line) {
  // The line appears twice, once from each writer, and must bring its own newline: "x\n" at
  // priority 4 gives "[android 4 native] x\nnative : x\n".
  return "[android " + std::to_string(priority) + " native] " + line + "native : " + line;
}

std::string WriteFile(const std::string& name, const std::string& contents) {
  const std::string path = ::testing::TempDir() + name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // caller can hand the path to the parser.
  std::ofstream(path) << contents;
  return path;
}

// Lets a dying statement's standard output reach the death test's view of standard error.
void StdoutToStderr() {
  // Flushing first keeps text already buffered out of the redirected stream. The redirection is
  // not undone, so this belongs in a child process only.
  fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
}

std::string Pad(const std::string& text, size_t width = 80) {
  // Fills up to the next multiple of width. " Details for '--fooa':" has 22 characters and gets 58
  // blanks; a text already at a multiple would get a whole extra width.
  return text + std::string(width - text.size() % width, ' ');
}

// Gives each test an empty log and cleared control flags. Ordinary flags are not reset here, so a
// test that changes one another test relies on has to restore it itself.
class FlagsTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The log capture goes in before the parse, and this parse has to be
  // the first in the process, because later ones leave the recorded identity alone.
  static void SetUpTestSuite() {
    base_testing::InstallAndroidLogCapture();
    Args program({});
    program.Parse();  // records the program identity
  }
  // Taking the log also empties it, so entries from earlier tests cannot turn up in this test's
  // comparison.
  void SetUp() override { TakeAndroidLog(); }
  // The next parse would act on any control left set: a remaining flagfile would be read again,
  // and a remaining help switch would end the process.
  void TearDown() override {
    FLAGS_flagfile.clear();
    FLAGS_fromenv.clear();
    FLAGS_tryfromenv.clear();
    FLAGS_undefok.clear();
    FLAGS_tab_completion_word.clear();
    FLAGS_helpshort = FLAGS_helpfull = FLAGS_help = FLAGS_helppackage = false;
    FLAGS_helpxml = FLAGS_version = FLAGS_only_check_args = false;
    FLAGS_helpon.clear();
    FLAGS_helpmatch.clear();
  }
};

// ---------------------------------------------------------------------------------------------
// Value operations.

struct OpsCase {
  const char* type;
  size_t size;
  const char* zero_text;
  const char* good_text;
  // Differs from good_text where parsing normalizes the input, as with "0x10", which comes back as
  // "16".
  const char* good_unparsed;
  const char* bad_text;  // null: every text parses
};

TEST_F(FlagsTest, ValueOperationsOfEveryType) {
  // The bad texts probe the limits: 4294967296 is 2^32 and too large for int32, "12abc" has
  // trailing characters, and "-1" is refused for uint64 rather than wrapped around. The good
  // uint64 text is 2^64 - 1, the largest value.
  const OpsCase cases[] = {
      {"bool", sizeof(bool), "false", "yes", "true", "maybe"},
      {"int32", 4, "0", "-12", "-12", "4294967296"},
      {"int64", 8, "0", "0x10", "16", "12abc"},
      {"uint64", 8, "0", "18446744073709551615", "18446744073709551615", "-1"},
      {"double", 8, "0", "2.5e3", "2500", "one"},
      {"std::string", sizeof(std::string), "", "some text", "some text", nullptr},
  };
  for (const OpsCase& c : cases) {
    SCOPED_TRACE(c.type);
    const FlagOpFn ops = FlagOpsForType(c.type);
    // All operations share one signature returning a pointer, so the size arrives as a pointer
    // value and is cast back.
    EXPECT_EQ(reinterpret_cast<size_t>(ops(kFlagOpSizeof, nullptr, nullptr, nullptr)), c.size);
    void* value = ops(kFlagOpNew, nullptr, nullptr, nullptr);
    // Starting from a non-empty string shows that unparsing replaces the text and does not append
    // to it.
    std::string text = "stale";
    ops(kFlagOpUnparse, value, &text, nullptr);
    EXPECT_EQ(text, c.zero_text);

    // Parsing takes a pointer to a string_view as its source and returns the destination on
    // success, null on failure.
    const std::string_view good(c.good_text);
    std::string error;
    EXPECT_EQ(ops(kFlagOpParse, &good, value, &error), value);
    ops(kFlagOpUnparse, value, &text, nullptr);
    EXPECT_EQ(text, c.good_unparsed);

    void* clone = ops(kFlagOpClone, value, nullptr, nullptr);
    // A fresh zero value as the destination shows that the copy carried the content over, since
    // its own text would have been c.zero_text. The source is the clone, so cloning is checked by
    // the same comparison.
    void* zero = ops(kFlagOpNew, nullptr, nullptr, nullptr);
    ops(kFlagOpCopy, clone, zero, nullptr);
    ops(kFlagOpUnparse, zero, &text, nullptr);
    EXPECT_EQ(text, c.good_unparsed);

    if (c.bad_text != nullptr) {
      const std::string_view bad(c.bad_text);
      EXPECT_EQ(ops(kFlagOpParse, &bad, value, &error), nullptr);
      ops(kFlagOpUnparse, value, &text, nullptr);
      EXPECT_EQ(text, c.good_unparsed) << "a failed parse leaves the value alone";
    }
    // Values made by kFlagOpNew and kFlagOpClone are owned by the caller and released through the
    // same function, which knows the real type. The object goes in the second pointer argument.
    ops(kFlagOpDelete, nullptr, value, nullptr);
    ops(kFlagOpDelete, nullptr, clone, nullptr);
    ops(kFlagOpDelete, nullptr, zero, nullptr);
  }
}

TEST_F(FlagsTest, UnknownTypeValuesAreOneByteAndNeverParse) {
  const FlagOpFn ops = FlagOpsForType("my::float");
  // Two unrelated unknown names give the same function, so the fallback does not depend on the
  // name.
  EXPECT_EQ(ops, FlagOpsForType("widget"));
  EXPECT_NE(ops, FlagOpsForType("double"));
  EXPECT_EQ(reinterpret_cast<size_t>(ops(kFlagOpSizeof, nullptr, nullptr, nullptr)), 1u);
  char cell = 9;
  const std::string_view text("1");
  std::string error;
  EXPECT_EQ(ops(kFlagOpParse, &text, &cell, &error), nullptr);
  EXPECT_EQ(cell, 9);
  std::string unparsed = "stale";
  ops(kFlagOpUnparse, &cell, &unparsed, nullptr);
  EXPECT_EQ(unparsed, "");
}

// Registering changes the process-wide registry, so it happens in a child.
void RegisterAFlagOfUnknownType() {
  // The cells are static because the registry keeps using their addresses after registration.
  static char current = 0;
  static char defvalue = 0;
  // The null help text is listed as an empty description, and the type is listed without its
  // qualifier, as "float".
  static FlagRegisterer registerer("oddflag", "my::float", nullptr, "base/odd.cc", &current,
                                   &defvalue);
  std::string error;
  const std::string message = SetCommandLineOptionWithMode("oddflag", "1", SET_FLAGS_VALUE, &error);
  std::vector<FlagDescription> flags;
  GetAllFlags(&flags);
  for (const FlagDescription& flag : flags) {
    if (flag.name == "oddflag") {
      fprintf(stderr, "[%s|%s|%s]\n", flag.type.c_str(), flag.description.c_str(),
              flag.filename.c_str());
    }
  }
  fprintf(stderr, "%s|%s", message.c_str(), error.c_str());
  exit(0);
}

TEST_F(FlagsTest, UnknownFlagTypeIsLoggedAndItsValuesAreRefused) {
  // The log line comes first because it is written during registration. The refused set returns an
  // empty message, so nothing precedes the "|" in front of the error. The expected log text
  // includes the position of the logging statement in commandlineflags.cc, so edits there can
  // change it.
  EXPECT_EXIT(RegisterAFlagOfUnknownType(), ExitedWithCode(0),
              ExactRegex(LogOutput(6, "commandlineflags.cc:1018 Unknown flag type 'float'\n") +
                         "[float||base/odd.cc]\n"
                         "|ERROR: illegal value '1' specified for float flag 'oddflag'\n"));
}

void DefineCountAgain() {
  static int32_t current = 0;
  static int32_t defvalue = 0;
  // The constructor itself ends the process, as soon as control first reaches this static.
  static FlagRegisterer again("count", "int32", "", "base/again.cc", &current, &defvalue);
}

TEST_F(FlagsTest, DefiningANameTwiceIsFatal) {
  // The expected text is a regular expression, hence the escaped parentheses and dot.
  EXPECT_DEATH(DefineCountAgain(),
               "Flag 'count' was defined more than once \\(in files 'base/commandlineflags_test.cc' "
               "and 'base/again.cc'\\)\\.");
}

// ---------------------------------------------------------------------------------------------
// Parsing.

TEST_F(FlagsTest, FlagArgumentsMoveToTheFront) {
  // "--" ends the flags and moves to the front with them, so "--c" after it stays an ordinary
  // argument. The ordinary arguments keep their order, and index 3 is "a".
  Args args({"a", "--count=1", "b", "--", "--c"});
  EXPECT_EQ(args.Parse(), 3);
  EXPECT_THAT(args.Vector(), ElementsAre(kProgram, "--count=1", "--", "a", "b", "--c"));
  EXPECT_EQ(FLAGS_count, 1);

  // "-count" takes the following "2" as its value, while a lone "-" is an ordinary argument. With
  // removal, flags, their values and "--" all disappear, so the first ordinary argument is at 1.
  Args removed({"a", "-count", "2", "-", "b", "--", "--c"});
  EXPECT_EQ(removed.Parse(/*remove_flags=*/true), 1);
  EXPECT_THAT(removed.Vector(), ElementsAre(kProgram, "a", "-", "b", "--c"));
  EXPECT_EQ(FLAGS_count, 2);
}

TEST_F(FlagsTest, ArgumentForms) {
  struct Case {
    std::vector<const char*> arguments;
    bool initial_verbose;
    bool verbose;
    int32_t count;
  };
  // A value in a separate argument is taken even when it starts with a dash, as "-14" shows. In
  // that row the later --count also wins over the earlier one.
  const Case cases[] = {
      {{"--verbose"}, false, true, 7},
      {{"--noverbose"}, true, false, 7},
      {{"--verbose", "--noverbose=1"}, true, false, 7},  // the value after "no" is ignored
      {{"-verbose=true", "-count=11"}, false, true, 11},
      {{"--verbose=no", "--count", "12"}, true, false, 12},
      {{"--count=13", "--count", "-14"}, false, false, -14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    // Where a row changes verbose, it starts from the opposite value, so a parse that did nothing
    // would be noticed.
    FLAGS_verbose = c.initial_verbose;
    FLAGS_count = 7;
    Args args(c.arguments);
    EXPECT_EQ(args.Parse(), args.argc);
    EXPECT_EQ(FLAGS_verbose, c.verbose);
    EXPECT_EQ(FLAGS_count, c.count);
  }
  // Later tests expect the defaults again.
  FLAGS_count = 7;
  FLAGS_verbose = false;
}

TEST_F(FlagsTest, EveryTypeParsesFromTheCommandLine) {
  // The numbers need the full width of their types: -9000000000 does not fit 32 bits, and
  // 18000000000000000000 does not fit a signed 64-bit integer. Only the first "=" separates name
  // from value, so s becomes "hello=x".
  Args args({"--big=-9000000000", "--ubig=18000000000000000000", "--ratio=0.25", "--s=hello=x"});
  args.Parse();
  EXPECT_EQ(FLAGS_big, -9000000000);
  EXPECT_EQ(FLAGS_ubig, 18000000000000000000u);
  EXPECT_EQ(FLAGS_ratio, 0.25);
  EXPECT_EQ(FLAGS_s, "hello=x");
  std::string value;
  EXPECT_TRUE(GetCommandLineOption("ratio", &value));
  EXPECT_EQ(value, "0.25");
  EXPECT_FALSE(GetCommandLineOption("nosuchflag", &value));
}

// Also used for the environment tests, where the single argument is the content of the fromenv
// list and not a command line.
struct ErrorCase {
  std::vector<const char*> arguments;
  std::string report;  // without the closing note
};

TEST_F(FlagsTest, ErrorsAreReportedTogetherAndExitWithStatusOne) {
  // At most two leading dashes are stripped, so "---x=1" names the flag "-x". The missing-argument
  // report repeats the argument as typed, and errors are kept one per flag: of the two bad values
  // for count only the later, 'y', is reported.
  const ErrorCase cases[] = {
      {{"--nocount"}, "ERROR: boolean value (nocount) specified for int32 command line flag\n"},
      {{"---x=1"}, "ERROR: unknown command line flag '-x'\n"},
      {{"a", "--s"}, "ERROR: flag '--s' is missing its argument; flag description: A name\n"},
      {{"-bare"}, "ERROR: flag '-bare' is missing its argument\n"},
      {{"--count=abc"}, "ERROR: illegal value 'abc' specified for int32 flag 'count'\n"},
      {{"--verbose=maybe"}, "ERROR: illegal value 'maybe' specified for bool flag 'verbose'\n"},
      // An unknown flag does not stop the walk; the report is in name order.
      {{"--zzz", "--count=x", "--bogus=1", "--count=y"},
       "ERROR: unknown command line flag 'bogus'\n"
       "ERROR: illegal value 'y' specified for int32 flag 'count'\n"
       "ERROR: unknown command line flag 'zzz'\n"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    // The arguments are built and parsed in the child, so flags set before the error do not reach
    // the parent.
    EXPECT_EXIT(Args(c.arguments).Parse(), ExitedWithCode(1), ExactRegex(c.report + kNote));
  }
}

TEST_F(FlagsTest, ToleratedNamesClearTheirErrorsAndLaterFlagsAreSet) {
  // Names are listed without dashes, and "quiet" also covers the negated form "--noquiet". The
  // tolerated arguments still count as flags, which is why the parse returns 4.
  FLAGS_undefok = "bogus,quiet";
  Args args({"--bogus", "--noquiet", "--count=21"});
  EXPECT_EQ(args.Parse(), 4);
  EXPECT_EQ(FLAGS_count, 21);
  FLAGS_count = 7;
}

TEST_F(FlagsTest, StringValueThatLooksLikeAFlagIsWarnedAbout) {
  Args args({"--mode", "-x", "--s", "-y"});
  args.Parse();
  EXPECT_EQ(FLAGS_mode, "-x");
  EXPECT_EQ(FLAGS_s, "-y");  // its help names neither true nor false
  // The comparison covers the whole log, so it also proves that s drew no warning.
  EXPECT_EQ(TakeAndroidLog(),
            (std::vector<AndroidLogEntry>{
                {5, "native",
                 "commandlineflags.cc:636 Did you really mean to set flag 'mode' to the value "
                 "'-x'?\n"}}));
  FLAGS_mode = "auto";
  FLAGS_s.clear();
}

TEST_F(FlagsTest, RetiredFlagIsAcceptedButNotListed) {
  // The plain, negated and valued forms must all pass without an unknown-flag error.
  Args args({"--tracer_debug_refcounts", "--notracer_debug_refcounts",
             "--tracer_debug_refcounts=true"});
  EXPECT_EQ(args.Parse(), 4);
  std::vector<FlagDescription> flags;
  GetAllFlags(&flags);
  for (const FlagDescription& flag : flags) EXPECT_NE(flag.name, "tracer_debug_refcounts");
}

TEST_F(FlagsTest, HelpControlsEndTheParse) {
  // The control is set inside the child, and help goes to standard output, so it must be
  // redirected before the parse for the death test to see it.
  EXPECT_EXIT(
      {
        StdoutToStderr();
        FLAGS_version = true;
        Args({}).Parse();
      },
      ExitedWithCode(0), "^commandlineflags_test\n");
  EXPECT_EXIT(
      {
        StdoutToStderr();
        FLAGS_helpxml = true;
        Args({}).Parse();
      },
      ExitedWithCode(1), "^<\\?xml");
  // Without the report switch the controls are answered only when an error ends the parse.
  FLAGS_helpxml = true;
  Args quiet({});
  // The last argument is the report switch. With no arguments beyond the program name, the first
  // ordinary index is 1, and helpxml stays unanswered.
  EXPECT_EQ(ParseFlagsInternal(&quiet.argc, &quiet.argv, false, false), 1);
  // The child inherits helpxml from the parent. The error report comes first and the XML listing
  // after it.
  EXPECT_EXIT(
      {
        StdoutToStderr();
        Args args({"--nosuch"});
        ParseFlagsInternal(&args.argc, &args.argv, false, false);
      },
      ExitedWithCode(1),
      "^ERROR: unknown command line flag 'nosuch'\nNOTE: command line flags are disabled in "
      "this build\n<\\?xml");
}

TEST_F(FlagsTest, ProgramIdentity) {
  // These values come from the parse in SetUpTestSuite, whose only argument was the program name.
  EXPECT_STREQ(ProgramPath(), kProgram);
  EXPECT_STREQ(ProgramBaseName(), "commandlineflags_test");
  EXPECT_THAT(ProgramArguments(), ElementsAre(kProgram));
  EXPECT_EQ(ProgramCommandLine(), kProgram);
  EXPECT_STREQ(UsageText(), "Warning: SetUsageMessage() never called");
  // Only the first parse records it.
  Args other({"x"}, "/other/program");
  other.Parse();
  EXPECT_STREQ(ProgramPath(), kProgram);
}

// Not a FlagsTest: its suite set-up would record the identity in the fresh process.
TEST(FlagsIdentityTest, ProgramIdentityIsUnknownBeforeTheFirstParse) {
  // This style runs the test program again for the child instead of only forking, so a parse
  // already done by another test in the parent is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process
  // The comparison is turned into the exit status, so no output has to be matched.
  EXPECT_EXIT(exit(strcmp(ProgramPath(), "UNKNOWN") == 0 && strcmp(ProgramBaseName(), "UNKNOWN") == 0
                       ? 0
                       : 1),
              ExitedWithCode(0), "");
  // The style is a process-wide setting, so it is put back for the following death tests.
  GTEST_FLAG_SET(death_test_style, "fast");
}

// ---------------------------------------------------------------------------------------------
// Set modes.

TEST_F(FlagsTest, SetModes) {
  EXPECT_EQ(SetCommandLineOptionWithMode("if_default_target", "5", SET_FLAG_IF_DEFAULT),
            "if_default_target set to 5\n");
  // This set also marked the flag as modified, which is what the next call runs into.
  EXPECT_EQ(FLAGS_if_default_target, 5);
  // Now modified: left alone, the message has no newline.
  EXPECT_EQ(SetCommandLineOptionWithMode("if_default_target", "6", SET_FLAG_IF_DEFAULT),
            "if_default_target set to 5");
  EXPECT_EQ(FLAGS_if_default_target, 5);

  // A new default reaches the value while the flag is not modified.
  EXPECT_EQ(SetCommandLineOptionWithMode("default_target", "new", SET_FLAGS_DEFAULT),
            "default_target set to new\n");
  EXPECT_EQ(FLAGS_default_target, "new");
  EXPECT_EQ(SetCommandLineOption("default_target", "mine"), "default_target set to mine\n");
  EXPECT_EQ(SetCommandLineOptionWithMode("default_target", "newer", SET_FLAGS_DEFAULT),
            "default_target set to newer\n");
  // The default moved to "newer", but the explicitly set value is kept, even though the returned
  // message says "newer".
  EXPECT_EQ(FLAGS_default_target, "mine");
  std::vector<FlagDescription> flags;
  GetAllFlags(&flags);
  for (const FlagDescription& flag : flags) {
    if (flag.name != "default_target") continue;
    EXPECT_EQ(flag.default_value, "newer");
    EXPECT_EQ(flag.current_value, "mine");
    EXPECT_FALSE(flag.is_default);
  }

  std::string error;
  // Failure is signalled by an empty message; the reason goes to the separate error string.
  EXPECT_EQ(SetCommandLineOptionWithMode("nosuch", "1", SET_FLAGS_VALUE, &error), "");
  EXPECT_EQ(error, "ERROR: unknown command line flag 'nosuch'\n");
}

// ---------------------------------------------------------------------------------------------
// Validators.

bool IsPositive(const char*, int32_t value) { return value > 0; }
// Does the same check as IsPositive but is a different function, so registration can tell the two
// apart by address.
bool IsPositiveToo(const char*, int32_t value) { return value > 0; }
bool IsEven(const char*, int32_t value) { return value % 2 == 0; }
// Refuses every name but "s", so the test also fails if the flag's name is not passed correctly.
bool NameIsNotEmpty(const char* name, const std::string& value) {
  return strcmp(name, "s") == 0 && !value.empty();
}

TEST_F(FlagsTest, ValidatorRegistration) {
  // Registering the same function again succeeds silently. A different one is refused with a
  // warning, and the first stays in force.
  EXPECT_TRUE(RegisterValidateFunction(&FLAGS_positive, &IsPositive));
  EXPECT_TRUE(RegisterValidateFunction(&FLAGS_positive, &IsPositive));  // the same one again
  EXPECT_TRUE(TakeAndroidLog().empty());
  EXPECT_FALSE(RegisterValidateFunction(&FLAGS_positive, &IsPositiveToo));
  EXPECT_EQ(TakeAndroidLog(),
            (std::vector<AndroidLogEntry>{
                {5, "native",
                 "commandlineflags.cc:957 Ignoring RegisterValidateFunction() for flag "
                 "'positive': validate-fn already registered\n"}}));

  int32_t not_a_flag = 0;
  // Flags are found by the address of their variable, so a pointer to a plain variable is refused.
  EXPECT_FALSE(RegisterValidateFunction(&not_a_flag, &IsPositive));
  // The log contains the pointer as a stream prints it, so the expected text is built in the same
  // way.
  std::ostringstream address;
  address << static_cast<const void*>(&not_a_flag);
  EXPECT_EQ(TakeAndroidLog(),
            (std::vector<AndroidLogEntry>{
                {5, "native",
                 "commandlineflags.cc:949 Ignoring RegisterValidateFunction() for flag pointer " +
                     address.str() + ": no flag found at that address\n"}}));

  std::string error;
  // A refused value leaves the flag as it was: -3 is rejected and positive stays at 1.
  EXPECT_EQ(SetCommandLineOptionWithMode("positive", "-3", SET_FLAGS_VALUE, &error), "");
  EXPECT_EQ(error, "ERROR: failed validation of new value '-3' for flag 'positive'\n");
  EXPECT_EQ(FLAGS_positive, 1);
  EXPECT_EQ(SetCommandLineOption("positive", "4"), "positive set to 4\n");

  // Clearing and replacing.
  EXPECT_TRUE(RegisterValidateFunction(&FLAGS_positive, nullptr));
  EXPECT_TRUE(RegisterValidateFunction(&FLAGS_positive, &IsPositiveToo));
  EXPECT_EQ(SetCommandLineOption("positive", "0"), "");
  EXPECT_TRUE(RegisterValidateFunction(&FLAGS_positive, nullptr));
  EXPECT_EQ(SetCommandLineOption("positive", "0"), "positive set to 0\n");
  // A direct assignment goes through no validator.
  FLAGS_positive = 1;

  // The validator sees the flag's name and the new value.
  ASSERT_TRUE(RegisterValidateFunction(&FLAGS_s, &NameIsNotEmpty));
  EXPECT_EQ(SetCommandLineOption("s", ""), "");
  EXPECT_EQ(SetCommandLineOption("s", "v"), "s set to v\n");
  // The validator must go, or later tests could not set s to an empty string through the parser.
  ASSERT_TRUE(RegisterValidateFunction(&FLAGS_s, nullptr));
  FLAGS_s.clear();
}

TEST_F(FlagsTest, AValidatorThatRefusesTheDefaultFailsTheParse) {
  // Registering inside the child keeps the validator out of the parent, where every later parse
  // would otherwise fail on the default 3.
  EXPECT_EXIT(
      {
        RegisterValidateFunction(&FLAGS_even, &IsEven);
        Args args({});
        args.Parse();
      },
      ExitedWithCode(1),
      ExactRegex(std::string("ERROR: --even must be set on the commandline (default value fails "
                             "validation)\n") +
                 kNote));
  // Given on the command line, it is checked there; a value set by code counts as modified.
  EXPECT_EXIT(
      {
        RegisterValidateFunction(&FLAGS_even, &IsEven);
        Args args({"--even=5"});
        args.Parse();
      },
      ExitedWithCode(1),
      ExactRegex(std::string("ERROR: failed validation of new value '5' for flag 'even'\n") +
                 kNote));
  // 5 is odd as well, yet the parse succeeds: the closing check covers only flags still at their
  // default. The exit(0) is reached only if the parse returned.
  EXPECT_EXIT(
      {
        RegisterValidateFunction(&FLAGS_even, &IsEven);
        FLAGS_even = 5;
        Args args({});
        args.Parse();
        exit(0);
      },
      ExitedWithCode(0), "");
}

TEST_F(FlagsTest, VerboseModuleSettingIsNotARegisteredFlag) {
  // The setting belongs to the logging module and is a plain variable as far as the registry is
  // concerned, so the lookup by address fails.
  EXPECT_FALSE(
      RegisterValidateFunction(&base_logging::FLAGS_vmodule, &base_logging::ApplyVerboseModules));
  std::ostringstream address;
  address << static_cast<const void*>(&base_logging::FLAGS_vmodule);
  EXPECT_EQ(TakeAndroidLog(),
            (std::vector<AndroidLogEntry>{
                {5, "native",
                 "commandlineflags.cc:949 Ignoring RegisterValidateFunction() for flag pointer " +
                     address.str() + ": no flag found at that address\n"}}));
}

// ---------------------------------------------------------------------------------------------
// Flag files and the environment.

TEST_F(FlagsTest, FlagFilesApplyTheirSectionsToThisProgramOnly) {
  // Lines before the first section apply to every program. A line without a dash starts a section
  // and may list several names, one match being enough: "commandlineflags_test other" applies,
  // "prog2" does not. Leading blanks are skipped, and the last line counts without a newline.
  const std::string path =
      WriteFile("flags1",
                "# a comment\n"
                "\n"
                "   --count=31\n"
                "prog2\n"
                "--a=1\n"
                "commandlineflags_test other\n"
                "--b=2\n"
                "--nosuch=3\n"
                "-s\n"
                "--verbose\n"
                "/vendor/bin/commandlineflags_test\n"
                "--ratio=0.125");
  FLAGS_flagfile = path;
  ::testing::internal::CaptureStderr();
  Args args({});
  args.Parse();
  // Two of the listed names, prog2 and other, equal neither the program's path nor its base name;
  // the warning is expected four times. The unknown flag in the file is reported, but the parse
  // goes on and the later lines still apply.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            LogOutput(4, "commandlineflags.cc:813 MatchPath called when not supported\n") +
                LogOutput(4, "commandlineflags.cc:813 MatchPath called when not supported\n") +
                LogOutput(4, "commandlineflags.cc:813 MatchPath called when not supported\n") +
                LogOutput(4, "commandlineflags.cc:813 MatchPath called when not supported\n") +
                "ERROR: flag 'nosuch' specified in " + path + " does not exist\n");
  EXPECT_EQ(FLAGS_count, 31);
  EXPECT_EQ(FLAGS_a, 0);  // prog2's section
  EXPECT_EQ(FLAGS_b, 2);
  EXPECT_TRUE(FLAGS_verbose);
  EXPECT_EQ(FLAGS_s, "");  // a flag line without a value is ignored
  EXPECT_EQ(FLAGS_ratio, 0.125);
  // Restores the defaults, as these values were set in the test process itself.
  FLAGS_count = 7;
  FLAGS_b = 0;
  FLAGS_verbose = false;
  FLAGS_ratio = 0.5;
}

TEST_F(FlagsTest, FlagFileErrors) {
  // A bad value in a file is handled like one on the command line: it is collected, reported with
  // the closing note, and ends the parse with status 1.
  const std::string bad_value = WriteFile("flags2", "--count=abc\n");
  FLAGS_flagfile = bad_value;
  EXPECT_EXIT(Args({}).Parse(), ExitedWithCode(1),
              ExactRegex(std::string("ERROR: illegal value 'abc' specified for int32 flag 'count'\n") +
                         kNote));
  const std::string missing = ::testing::TempDir() + "no_such_flag_file";
  FLAGS_flagfile = missing;
  // A file that cannot be opened ends the process at once, so only the system's error text
  // appears, without the note.
  EXPECT_EXIT(Args({}).Parse(), ExitedWithCode(1),
              ExactRegex(missing + ": No such file or directory\n"));
}

TEST_F(FlagsTest, FlagListErrors) {
  // An empty entry is refused at the start, in the middle and at the end of a list. Entries must
  // be bare names, so a leading dash is refused too.
  const struct {
    const char* list;
    const char* report;
  } cases[] = {
      {"a,,b", "ERROR: empty flaglist entry\n"},
      {"a,", "ERROR: empty flaglist entry\n"},
      {",a", "ERROR: empty flaglist entry\n"},
      {"count,-ratio,b", "ERROR: flag \"-ratio\" begins with '-'\n"},
  };
  for (const auto& c : cases) {
    FLAGS_tryfromenv = c.list;
    EXPECT_EXIT(Args({}).Parse(), ExitedWithCode(1), ExactRegex(c.report)) << c.list;
  }
  // Reports are cut to 254 characters.
  FLAGS_tryfromenv = "-" + std::string(300, 'x');
  // The text up to and including the dash has 14 characters, so 240 of the 300 x's fit into 254.
  // The closing quote, the rest of the message and the newline are cut off.
  EXPECT_EXIT(Args({}).Parse(), ExitedWithCode(1),
              ExactRegex("ERROR: flag \"-" + std::string(254 - 14, 'x')));
}

TEST_F(FlagsTest, FlagsFromTheEnvironment) {
  // The variable's name is the flag's name with "FLAGS_" in front.
  setenv("FLAGS_envnum", "17", 1);
  unsetenv("FLAGS_envratio");
  FLAGS_fromenv = "envnum";
  // envratio has no variable set. In tryfromenv that is accepted and the flag keeps 1.5; in
  // fromenv the same name is an error, as the cases below show.
  FLAGS_tryfromenv = "envratio";
  Args({}).Parse();
  EXPECT_EQ(FLAGS_envnum, 17);
  EXPECT_EQ(FLAGS_envratio, 1.5);

  // In the last row envnum is still set in the environment, so only envratio is reported.
  const ErrorCase cases[] = {
      {{"envratio"}, "ERROR: FLAGS_envratio not found in environment\n"},
      {{"nosuch"}, "ERROR: unknown command line flag 'nosuch' (via --fromenv or --tryfromenv)\n"},
      {{"envnum,envratio"}, "ERROR: FLAGS_envratio not found in environment\n"},
  };
  for (const ErrorCase& c : cases) {
    FLAGS_fromenv = c.arguments[0];
    EXPECT_EXIT(Args({}).Parse(), ExitedWithCode(1), ExactRegex(c.report + kNote));
  }
  FLAGS_fromenv.clear();
  // An unknown name in the list is an undefined name that may be tolerated.
  FLAGS_tryfromenv = "nosuch";
  FLAGS_undefok = "nosuch";
  Args({}).Parse();

  // A variable whose value is "fromenv" is refused as recursion before it is parsed as a number.
  setenv("FLAGS_envnum", "fromenv", 1);
  FLAGS_tryfromenv = "envnum";
  EXPECT_EXIT(Args({}).Parse(), ExitedWithCode(1),
              ExactRegex(std::string("ERROR: infinite recursion on environment flag 'fromenv'\n") +
                         kNote));
  setenv("FLAGS_envnum", "12x", 1);
  EXPECT_EXIT(Args({}).Parse(), ExitedWithCode(1),
              ExactRegex(std::string("ERROR: illegal value '12x' specified for int32 flag 'envnum'\n") +
                         kNote));
  // The environment belongs to the whole process, so the variable must not stay behind.
  unsetenv("FLAGS_envnum");
}

// A program that registers a flag under one of the special names reaches the lists through it.
void UseSpecialNames(const std::string& path) {
  static std::string current;
  static std::string defvalue;
  static FlagRegisterer flagfile("flagfile", "string", "", "base/x.cc", &current, &defvalue);
  static std::string env_current;
  static std::string env_defvalue;
  static FlagRegisterer fromenv("fromenv", "string", "", "base/x.cc", &env_current, &env_defvalue);
  setenv("FLAGS_b", "42", 1);
  // With its value no longer at the default, a counts as modified, although no set function was
  // called.
  FLAGS_a = 1;  // modified by code
  // Setting the registered flagfile also processes the file in the same mode. The line --a=41
  // finds a already modified, so it stays at 1. The message joins both steps: "flagfile set to
  // ..." with its newline, then "a set to 1" without one.
  const std::string kept =
      SetCommandLineOptionWithMode("flagfile", path.c_str(), SET_FLAG_IF_DEFAULT);
  // Setting fromenv processes its list too, which is how b becomes 42.
  Args({"--fromenv=b"}).Parse();
  fprintf(stderr, "%s|%d|%d\n", kept.c_str(), FLAGS_a, FLAGS_b);
  exit(0);
}

TEST_F(FlagsTest, RegisteredSpecialNamesProcessTheirLists) {
  const std::string path = WriteFile("flags3", "--a=41\n");
  EXPECT_EXIT(UseSpecialNames(path), ExitedWithCode(0),
              ExactRegex("flagfile set to " + path + "\na set to 1|1|42\n"));
}

// ---------------------------------------------------------------------------------------------
// Value-object flags.

TEST_F(FlagsTest, ValueObjectFlags) {
  EXPECT_EQ(GetFlag(FLAGS_object_count), 3);
  EXPECT_EQ(GetFlag(FLAGS_object_name), "first");
  Args args({"--object_count=9", "--object_name=second"});
  args.Parse();
  EXPECT_EQ(GetFlag(FLAGS_object_count), 9);
  EXPECT_EQ(GetFlag(FLAGS_object_name), "second");
  SetFlag(&FLAGS_object_count, 10);
  EXPECT_EQ(GetFlag(FLAGS_object_count), 10);
  std::string text;
  ASSERT_TRUE(GetCommandLineOption("object_count", &text));
  EXPECT_EQ(text, "10");
  // The validator is attached to the object's storage, not to the object, because flags are looked
  // up by that address.
  EXPECT_TRUE(RegisterValidateFunction(FLAGS_object_count.current_storage(), &IsPositive));
  EXPECT_EQ(SetCommandLineOption("object_count", "-1"), "");
  EXPECT_EQ(GetFlag(FLAGS_object_count), 10);
  // Takes the validator off again, since the registry outlives this test.
  RegisterValidateFunction(FLAGS_object_count.current_storage(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Help, listing and completion.

TEST_F(FlagsTest, NoControlSetMeansNoHelp) {
  ::testing::internal::CaptureStdout();
  // -1 means that no control was set. Other results are the exit status to use: 1 after help
  // output, 0 for version and only_check_args.
  EXPECT_EQ(HandleHelpFlags(), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(FlagsTest, DescribeFlagWrapsAndAddsTypeAndValues) {
  FlagDescription wrap;
  wrap.name = "wrap";
  wrap.type = "string";
  for (int i = 0; i < 11; ++i) wrap.description += "abcdefghi ";
  wrap.description += "abcdefghij";
  ASSERT_EQ(wrap.description.size(), 120u);
  // Lines stay below 80 columns: the first has 70, and a seventh word would make 80. The same
  // holds for the second, where 67 plus " type: string" would be 80. The blank at a break is
  // dropped, and continuation lines start with six blanks.
  EXPECT_EQ(DescribeFlag(wrap),
            "    -wrap (abcdefghi abcdefghi abcdefghi abcdefghi abcdefghi abcdefghi\n"
            "      abcdefghi abcdefghi abcdefghi abcdefghi abcdefghi abcdefghij)\n"
            "      type: string default: \"\"\n");

  FlagDescription lines;
  lines.name = "n";
  lines.type = "int32";
  lines.description = "line one\nline two";
  lines.default_value = "1";
  lines.current_value = "2";
  lines.is_default = false;
  // A newline in the help text forces a break and gets the same indentation. "currently:" is added
  // because is_default is false.
  EXPECT_EQ(DescribeFlag(lines),
            "    -n (line one\n      line two) type: int32 default: 1 currently: 2\n");

  FlagDescription unbroken;
  unbroken.name = "u";
  unbroken.type = "";
  // There is no blank to break at, so the text is moved whole to its own line and overruns the
  // width. The empty type leaves out the "type:" part.
  unbroken.description = std::string(90, 'z');
  unbroken.default_value = "d";
  EXPECT_EQ(DescribeFlag(unbroken), "    -u\n      (" + std::string(90, 'z') + ")\n      default: d\n");
}

TEST_F(FlagsTest, UsageListings) {
  ::testing::internal::CaptureStdout();
  PrintUsageMatching(kProgram, {"nothing_matches"}, {});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "commandlineflags_test: Warning: SetUsageMessage() never called\n"
            "\n  No modules matched: use -helpfull\n");

  ::testing::internal::CaptureStdout();
  PrintUsageRestricted("prog", "/tools/other");  // matches "tools/other.cc" from its start
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "prog: Warning: SetUsageMessage() never called\n"
            "\n  Flags from tools/other.cc:\n"
            "    -other_dir_flag (Elsewhere) type: int32 default: 4\n");

  // Full help: files in order, a blank pair of lines between folders.
  ::testing::internal::CaptureStdout();
  FLAGS_helpfull = true;
  EXPECT_EQ(HandleHelpFlags(), 1);
  std::string full = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(full.find("commandlineflags_test: Warning: SetUsageMessage() never called\n"
                      "\n  Flags from base/commandlineflags_test.cc:\n"),
            0u);
  EXPECT_THAT(full, HasSubstr("    -a (Set from files) type: int32 default: 0\n"));
  EXPECT_THAT(full, HasSubstr("\n\n\n  Flags from tools/other.cc:\n"));
  // Cleared right away, so that the next HandleHelpFlags call answers the control under test and
  // not full help.
  FLAGS_helpfull = false;

  // Help on the program's own module, and by package.
  for (bool* control : {&FLAGS_helpshort, &FLAGS_help}) {
    ::testing::internal::CaptureStdout();
    *control = true;
    EXPECT_EQ(HandleHelpFlags(), 1);
    *control = false;
    const std::string text = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(text, HasSubstr("\n  Flags from base/commandlineflags_test.cc:\n"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("tools/other.cc")));
    // Only --help adds the hint; --helpshort prints the same module without it.
    EXPECT_EQ(text.find("\nTry --helpfull to get a list of all flags.\n") != std::string::npos,
              control == &FLAGS_help);
  }
  ::testing::internal::CaptureStdout();
  // Modules are named without folder or extension, so "other" selects tools/other.cc.
  FLAGS_helpon = "other";
  EXPECT_EQ(HandleHelpFlags(), 1);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Flags from tools/other.cc"));
}

TEST_F(FlagsTest, XmlListingEscapesAmpersandsAndLessThan) {
  ::testing::internal::CaptureStdout();
  FLAGS_helpxml = true;
  EXPECT_EQ(HandleHelpFlags(), 1);
  const std::string xml = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(xml.find("<?xml version=\"1.0\"?>\n<AllFlags>\n"
                     "<program>commandlineflags_test</program>\n"
                     "<usage>Warning: SetUsageMessage() never called</usage>\n<flag>"),
            0u);
  // ">" stays as it is, while "&" and "<" are replaced in the help text and in both values.
  EXPECT_THAT(xml, HasSubstr("\n<flag><file>base/commandlineflags_test.cc</file>"
                             "<name>xml_text</name><meaning>Uses &lt;, &amp; and ></meaning>"
                             "<default>a&lt;b&amp;c>d</default><current>a&lt;b&amp;c>d</current>"
                             "<type>string</type></flag>\n"));
  EXPECT_THAT(xml, ::testing::EndsWith("</flag>\n</AllFlags>\n"));
  // The retired flag is kept out of this listing as well.
  EXPECT_THAT(xml, ::testing::Not(HasSubstr("tracer_debug_refcounts")));
}

TEST_F(FlagsTest, VersionAndStatusSwitch) {
  ::testing::internal::CaptureStdout();
  FLAGS_version = true;
  EXPECT_EQ(HandleHelpFlags(), 0);
  const std::string version = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(version.find("commandlineflags_test\n"), 0u);
  EXPECT_THAT(version, HasSubstr("\nNo package version\n"));
  FLAGS_version = false;
  ::testing::internal::CaptureStdout();
  FLAGS_only_check_args = true;
  // Reports success without printing, so a caller can stop after the arguments were checked.
  EXPECT_EQ(HandleHelpFlags(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(FlagsTest, NormalizedFileNames) {
  EXPECT_EQ(NormalizeFlagFileName("base/x.cc"), "base/x.cc");
  EXPECT_EQ(NormalizeFlagFileName("//base/x.cc"), "base/x.cc");
  // Every leading slash is stripped, so a name made only of slashes becomes empty.
  EXPECT_EQ(NormalizeFlagFileName("///"), "");
}

// Runs the completion of one word in a child; its output is the death test's standard error.
#define EXPECT_COMPLETION(word, output)                                       \
  EXPECT_EXIT(                                                                \
      {                                                                       \
        StdoutToStderr();                                                     \
        FLAGS_tab_completion_word = (word);                                   \
        HandleCompletionRequest();                                            \
      },                                                                      \
      ExitedWithCode(0), ExactRegex(output))

TEST_F(FlagsTest, CompletionOfACommonPrefix) {
  EXPECT_COMPLETION("f", "--foo");
  // A leading quote and the dashes are removed before matching, so this asks for the prefix "fo".
  EXPECT_COMPLETION("\"--fo", "--foo");
  EXPECT_COMPLETION("--nothing_starts_so", "");
  EXPECT_COMPLETION("oo", "");  // a name prefix only, unless asked for more
  EXPECT_COMPLETION("--oo?", "--foo");  // a name substring
}

TEST_F(FlagsTest, CompletionGroupsMatchesByModule) {
  // A group is a title, an underline, its flags and a footer. The closing "~" belongs to the whole
  // output and appears once.
  const std::string module_group =
      "-* Matching module flags *-\n"
      "---------------------------\n"
      "--fooa [false] First foo flag\n"
      "--foob [true] Second foo flag\n"
      "===========================\n"
      "~\n";
  EXPECT_COMPLETION("--foo??", module_group);

  // A perfect match comes first in the long form; the other groups are indented less and less.
  EXPECT_COMPLETION("fooa??", Pad(" Details for '--fooa':") + Pad("    --fooa (First foo flag)") +
                                   Pad("    type: bool") + Pad("    default: false") +
                                   "    defined: base/commandlineflags_test.cc\n"
                                   "==========\n"
                                   "~\n");

  // Help-text, file and name search: the module's group, then the others; the first group is
  // indented most. Short lines are cut at the completion width; string defaults are quoted.
  EXPECT_COMPLETION("the???",
                    " -* Matching module flags *-\n"
                    " ---------------------------\n"
                    " --envnum [0] Set from the environment\n"
                    " --envratio [1.5] Set from the environment\n"
                    " --zlong ['q'] A help text long enough that the short completion form has "
                    "to ...\n"
                    " ===========================\n"
                    "-* Other flags *-\n"
                    "-----------------\n"
                    "--other_dir_flag [4] Elsewhere\n"
                    "~\n");
  // A single match completes to its name.
  EXPECT_COMPLETION("Elsewhere???", "--other_dir_flag");
}

TEST_F(FlagsTest, CompletionWithSeveralGroups) {
  // A word that equals a whole flag name gives the detailed form even without question marks.
  EXPECT_COMPLETION("other_dir_flag",
                    Pad(" Details for '--other_dir_flag':") +
                        Pad("    --other_dir_flag (Elsewhere)") + Pad("    type: int32") +
                        Pad("    default: 4") + "    defined: tools/other.cc\n" + "==========\n" +
                        "~\n");
  // The perfect match first, then the module's group; the first group is indented most.
  EXPECT_COMPLETION("kiwi", Pad("  Details for '--kiwi':") + Pad("    --kiwi (A fruit)") +
                                Pad("    type: int32") + Pad("    default: 1") +
                                "    defined: base/commandlineflags_test.cc\n"
                                " ==========\n"
                                "-* Matching module flags *-\n"
                                "---------------------------\n"
                                "--kiwifruit [2] A bigger fruit\n"
                                "===========================\n"
                                "~\n");
}

// Registers 120 flags of one package and completes them; prints the number of lines and the last.
void CompleteManyFlags(const char* word) {
  // Row 0 holds the current values, row 1 the defaults.
  static int32_t cells[2][120];
  static std::vector<std::string> names;
  // All names are stored before the next loop takes their addresses, because a growing vector
  // would move short strings and leave the registered pointers dangling.
  for (int i = 0; i < 120; ++i) {
    char name[16];
    snprintf(name, sizeof(name), "many%03d", i);
    names.push_back(name);
  }
  for (int i = 0; i < 120; ++i) {
    // The registerer is a temporary, but the flag stays registered after it is gone.
    FlagRegisterer(names[static_cast<size_t>(i)].c_str(), "int32", "One of many", "base/many.cc",
                   &cells[0][i], &cells[1][i]);
  }
  // Flushes buffered text to the old destination before standard output is pointed at the
  // temporary file.
  fflush(stdout);
  FILE* output = tmpfile();
  dup2(fileno(output), STDOUT_FILENO);
  FLAGS_tab_completion_word = word;
  // The completion ends the process; report from an exit handler.
  static FILE* saved = output;
  // A handler without captures is required here, hence the static copy of the stream. Exit
  // handlers run before the streams are flushed at exit, so the output has to be flushed by hand
  // before it is read back. lines[2] is the first flag, after title and underline.
  atexit([] {
    fflush(stdout);
    rewind(saved);
    std::vector<std::string> lines;
    char line[512];
    while (fgets(line, sizeof(line), saved) != nullptr) lines.emplace_back(line);
    fprintf(stderr, "%zu|%s|%s", lines.size(), lines[2].c_str(), lines.back().c_str());
  });
  HandleCompletionRequest();
}

TEST_F(FlagsTest, CompletionOutputIsLimitedUnlessAskedForAll) {
  // Header, underline, 96 flags of the package group; no room for its footer.
  EXPECT_EXIT(CompleteManyFlags("many"), ExitedWithCode(0),
              ExactRegex("99|--many000 [0] One of many\n|~ (Remaining flags hidden) ~\n"));
  // The trailing "+" lifts the limit: title, underline, 120 flags, footer and the closing "~" make
  // 124 lines.
  EXPECT_EXIT(CompleteManyFlags("many+"), ExitedWithCode(0),
              ExactRegex("124|--many000 [0] One of many\n|~\n"));
}

TEST_F(FlagsTest, CompletionWithoutMatchesLogsAtVerboseLevelOne) {
  // The level has to be raised before the request, as the message is not logged otherwise. Nothing
  // is printed as a completion, and the status is still 0.
  EXPECT_EXIT(
      {
        base_logging::SetVerboseModuleLevel("commandlineflags_completions", 1);
        TakeAndroidLog();
        FLAGS_tab_completion_word = "nothing_starts_so";
        HandleCompletionRequest();
      },
      ExitedWithCode(0),
      ExactRegex(LogOutput(
          3, "commandlineflags_completions.cc:237 There were no matching flags, returning nothing.\n")));
}

// A program none of whose flags sits in a file named after it has no package to show.
void PackageHelpOfAnotherProgram() {
  // The fixture is not used for this test, so the child installs the capture itself.
  base_testing::InstallAndroidLogCapture();
  // As the first parse in a fresh process, this one records "nothing" as the program's base name,
  // which matches no flag's file.
  Args({}, "/bin/nothing").Parse();
  StdoutToStderr();
  FLAGS_help = true;
  exit(HandleHelpFlags());
}

TEST(FlagsPackageHelpTest, NoPackageFound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process with its own identity
  // No flags are listed, but the hint is still printed after the warning, and the status is 1 as
  // for other help output.
  EXPECT_EXIT(PackageHelpOfAnotherProgram(), ExitedWithCode(1),
              base_testing::ExactRegexAfterStartUpLines(LogOutput(5, "commandlineflags_reporting.cc:504 Unable to find a package "
                                      "for file=nothing\n") +
                         "\nTry --helpfull to get a list of all flags.\n"));
  GTEST_FLAG_SET(death_test_style, "fast");
}

}  // namespace
}  // namespace base_flags
