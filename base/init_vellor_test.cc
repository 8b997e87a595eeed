/*
 * Provokes the start-up module's fatal paths in death-test children and matches what they print,
 * then checks a normal start-up by its exit code. The small class hierarchies reach a pure virtual
 * slot once from a destructor and once from a constructor. FatalRegex describes the output these
 * fatal cases share, which relies on the log capture installed by SetUpTestSuite. The start-up
 * states are process globals, so the tests that need them unset run in a child process.
 */
#include "base/init_vellor.h"

#include <string>
#include <typeinfo>

#include "base/commandlineflags.h"
#include "base/testing/log_capture.h"
#include "base/vellorinit.h"
#include "gtest/gtest.h"

void ConstructUntypedObject();  // init_vellor_test_nortti.cc

namespace shapes {

class Shape {
 public:
  Shape();
  virtual ~Shape();
  virtual double Area() const = 0;
};

__attribute__((noipa)) double CallArea(const Shape* shape) {
  const Shape* volatile opaque = shape;  // keep the call virtual
  return opaque->Area();
}

Shape::Shape() = default;
// The derived part is already gone here and the object's dynamic type is Shape again, so the call
// lands in the pure slot even for a Square.
Shape::~Shape() { CallArea(this); }

class Square : public Shape {
 public:
  double Area() const override { return 1; }
};

template <typename T>
class Holder {
 public:
  // Runs before the derived constructor body, while the dynamic type is still Holder<T>; the
  // handler must then print a template name, such as shapes::Holder<int>.
  Holder() { CallGet(this); }
  virtual ~Holder() = default;
  virtual T Get() const = 0;

 private:
  __attribute__((noipa)) static T CallGet(const Holder* holder) {
    const Holder* volatile opaque = holder;
    return opaque->Get();
  }
};

class IntHolder : public Holder<int> {
 public:
  int Get() const override { return 2; }
};

}  // namespace shapes

namespace {

using base_testing::ExactRegex;

constexpr char kDocumentation[] = "see the note on pure virtual calls in base/init_vellor.h";

std::string Escaped(const std::string& text) {
  const std::string anchored = ExactRegex(text);
  // Drops the first and last character of the ExactRegex result, so that escaped pieces can be
  // joined into a longer pattern.
  return anchored.substr(1, anchored.size() - 2);
}

// What a FATAL message of init_vellor.cc writes, whatever its line.
std::string FatalRegex(const std::string& message) {
  // The line number stays a pattern so that edits to init_vellor.cc do not break the tests.
  const std::string line = Escaped("init_vellor.cc:") + "[0-9]+" + Escaped(" " + message + "\n");
  // Follows the order of writes in LogMessage::Flush: the Android log line, the same line on
  // standard error, then the closing Android line. The leading group lets other output come first.
  return "(^|\n)" + Escaped("[android 7 native] ") + line + Escaped("native : ") + line +
         Escaped("[android 7 native] terminating.\n") + "$";
}

DEFINE_int32(start_up_count, 0, "Set by the start-up routine test");

class InitVellorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The threadsafe style runs the test binary anew for each death test, so a child starts with
    // both start-up states false and installs the log capture itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    base_testing::InstallAndroidLogCapture();
  }
};

TEST_F(InitVellorTest, FlagModulesAreFatalOutsideTheStartUpRoutine) {
  EXPECT_DEATH(REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing),
               FatalRegex("Check failed: doing_command_line_flags_parsing Can't call "
                          "REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing): InitVellor "
                          "does it for you."));
  EXPECT_DEATH(REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed),
               FatalRegex("Check failed: after_command_line_flags_parsing Can't call "
                          "REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed): InitVellor does "
                          "it for you."));
}

// Leaves both states set in this process; the death tests are unaffected because their children
// start afresh.
TEST_F(InitVellorTest, FlagModulesPassOnceTheStatesAreSet) {
  init_vellor::doing_command_line_flags_parsing = true;
  init_vellor::after_command_line_flags_parsing = true;
  EXPECT_TRUE(REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing));
  EXPECT_TRUE(REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed));
}

// Runs the start-up routine in a fresh process: the flags are set, the flag arguments removed, and
// the module initializers (the two flag modules and the "logging" module among them) have run.
void StartUpAndCheck() {
  std::string program = "prog", flag = "--start_up_count=3", rest = "rest";
  char* arguments[] = {program.data(), flag.data(), rest.data(), nullptr};
  int argc = 3;
  char** argv = arguments;
  // Of three arguments the flag is removed, leaving "prog" and "rest": argc becomes 2 and the
  // expected result is 1, the index of "rest".
  const int first = init_vellor::InitVellor(&argc, &argv, true);
  const bool ok = first == 1 && argc == 2 && std::string(argv[1]) == "rest" &&
                  FLAGS_start_up_count == 3 && InitializersExecuted("module") &&
                  REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed);
  // The exit code carries the verdict to the parent, which sees nothing else of the child's state.
  exit(ok ? 0 : 1);
}

TEST_F(InitVellorTest, StartUpRoutineParsesFlagsThenRunsTheModules) {
  EXPECT_EXIT(StartUpAndCheck(), ::testing::ExitedWithCode(0), "");
}

TEST_F(InitVellorTest, PureVirtualCallNamesTheClass) {
  EXPECT_DEATH({ shapes::Square square; },
               FatalRegex(std::string("C++ pure virtual method on class shapes::Shape invoked in "
                                      "constructor/destructor; ") +
                          kDocumentation));
  EXPECT_DEATH({ shapes::IntHolder holder; },
               FatalRegex(std::string("C++ pure virtual method on class shapes::Holder<int> "
                                      "invoked in constructor/destructor; ") +
                          kDocumentation));
}

TEST_F(InitVellorTest, PureVirtualCallWithoutTypeInformation) {
  EXPECT_DEATH(ConstructUntypedObject(),
               FatalRegex(std::string("C++ pure virtual method invoked in constructor/destructor; ") +
                          kDocumentation));
}

// Needs no child process: the handler throws before it reads the object's virtual table pointer.
TEST_F(InitVellorTest, NullObjectRaisesBadTypeid) {
  EXPECT_THROW(init_vellor::HandlePureVirtualCall(nullptr), std::bad_typeid);
}

}  // namespace
