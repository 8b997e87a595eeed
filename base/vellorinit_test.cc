/*
 * Exercises the initializer registry through its public calls: run-once behaviour, late and nested
 * registration, name clashes, and the logging code's "module" initializer. The registry is
 * process-wide and keeps its entries after a registrar is destroyed, so the tests keep apart by
 * using different type names. Bodies capture locals of their test by reference, so one that a test
 * leaves unrun, such as "other_type", must not be run by a later test. Captured log entries are
 * the second shared state and are drained before each test.
 */
#include "base/vellorinit.h"

#include <new>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using base_testing::AndroidLogEntry;
using base_testing::ExactRegex;
using base_testing::TakeAndroidLog;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// `text` escaped for a regular expression, without anchors.
std::string Escaped(const std::string& text) {
  // The first and last characters of the exact pattern are its anchors; dropping them lets the
  // piece be joined into a longer pattern.
  const std::string anchored = ExactRegex(text);
  return anchored.substr(1, anchored.size() - 2);
}

// What a FATAL message of vellorinit.cc writes, whatever its line.
std::string FatalRegex(const std::string& message) {
  // The line number is matched as digits, so edits to vellorinit.cc do not break the death tests.
  const std::string line = Escaped("vellorinit.cc:") + "[0-9]+" + Escaped(" " + message + "\n");
  return "(^|\n)" + Escaped("[android 7 native] ") + line + Escaped("native : ") + line +
         Escaped("[android 7 native] terminating.\n") + "$";
}

// Death tests here re-execute the binary, so the child repeats a test's statements up to the death
// statement, including its registrations.
class VellorInitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    base_testing::InstallAndroidLogCapture();
  }
  // Drops entries left by earlier tests, so that emptiness and count checks see this test's output
  // alone.
  void SetUp() override { TakeAndroidLog(); }
};

// Registration order is b, a. Running b by name claims it, the first RunInitializers then finds
// only a still unrun, and the second finds nothing, which gives "b", "a".
TEST_F(VellorInitTest, RunsEachInitializerOnceInNameOrder) {
  std::vector<std::string> ran;
  InitializerRegistrar b("order_type", "b", [&] { ran.push_back("b"); });
  InitializerRegistrar a("order_type", "a", [&] { ran.push_back("a"); });
  InitializerRegistrar other("other_type", "c", [&] { ran.push_back("c"); });

  // The executed mark belongs to RunInitializers; RunInitializer on the next line does not set it.
  EXPECT_FALSE(InitializersExecuted("order_type"));
  EXPECT_TRUE(RunInitializer("order_type", "b"));
  RunInitializers("order_type");
  RunInitializers("order_type");
  EXPECT_EQ(ran, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(InitializersExecuted("order_type"));
  EXPECT_FALSE(InitializersExecuted("other_type"));
  EXPECT_FALSE(RunInitializer("order_type", "missing"));
  EXPECT_FALSE(RunInitializer("no_such_type", "a"));
  EXPECT_TRUE(TakeAndroidLog().empty());
}

TEST_F(VellorInitTest, LateRegistrationIsLoggedAndStillRegistered) {
  InitializerRegistrar early("late_type", "early", [] {});
  RunInitializers("late_type");
  TakeAndroidLog();

  int late_runs = 0;
  InitializerRegistrar late("late_type", "late", [&] { ++late_runs; });
  const std::vector<AndroidLogEntry> log = TakeAndroidLog();
  ASSERT_EQ(log.size(), 1u);
  // 6 is Android's error priority, matching LOG(ERROR).
  EXPECT_EQ(log[0].priority, 6);
  EXPECT_THAT(log[0].text,
              MatchesRegex(Escaped("vellorinit.cc:") + "[0-9]+" +
                           Escaped(" Registering initializer 'late' too late: some initializers "
                                   "of type 'late_type' have executed\n")));
  // The constructor goes on after logging, so the late entry is stored unrun and can still be
  // claimed by name.
  EXPECT_TRUE(RunInitializer("late_type", "late"));
  EXPECT_EQ(late_runs, 1);
}

TEST_F(VellorInitTest, InitializerMayRegisterAnotherWhileRunning) {
  int inner_runs = 0;
  // Static storage that is never destroyed keeps the inner registrar in existence after the body
  // that builds it returns.
  alignas(InitializerRegistrar) static char inner_storage[sizeof(InitializerRegistrar)];
  InitializerRegistrar outer("nested_type", "outer", [&] {
    // The constructor takes the registry mutex, so this would deadlock if bodies ran with that
    // mutex held.
    new (inner_storage) InitializerRegistrar("nested_type", "inner", [&] { ++inner_runs; });
  });
  RunInitializers("nested_type");
  // The inner one arrived after its type had executed.
  EXPECT_THAT(TakeAndroidLog(),
              ElementsAre(testing::Field(&AndroidLogEntry::text,
                                         testing::HasSubstr("Registering initializer 'inner' too "
                                                            "late: some initializers of type "
                                                            "'nested_type' have executed"))));
  // The first call collected its list before "outer" ran, so "inner" was not in it and runs here.
  RunInitializers("nested_type");
  EXPECT_EQ(inner_runs, 1);
}

TEST_F(VellorInitTest, TwoRegistrarsWithOneNameAreFatal) {
  InitializerRegistrar first("dup_type", "dup", [] {});
  // A second address while `first` is still registered makes the object comparison fail, ahead of
  // the check for repeated construction.
  alignas(InitializerRegistrar) static char storage[sizeof(InitializerRegistrar)];
  // The two addresses: the registered object, then the new one (the child process that dies has
  // its own address layout).
  const std::string line =
      Escaped("vellorinit.cc:") + "[0-9]+" +
      Escaped(" Check failed: idata->initializer_obj == init (") + "0x[0-9a-f]+" +
      Escaped(" vs. ") + "0x[0-9a-f]+" +
      Escaped(") There is more than one initializer with name 'dup'\n");
  // FatalRegex escapes its whole message, so it cannot carry the address patterns; the expected
  // text is built by hand.
  EXPECT_DEATH(new (storage) InitializerRegistrar("dup_type", "dup", [] {}),
               "(^|\n)" + Escaped("[android 7 native] ") + line + Escaped("native : ") + line +
                   Escaped("[android 7 native] terminating.\n") + "$");
}

TEST_F(VellorInitTest, OneRegistrarRegisteringTwiceIsFatal) {
  // Building twice at one address passes the object comparison and so reaches the
  // repeated-construction check.
  alignas(InitializerRegistrar) static char storage[sizeof(InitializerRegistrar)];
  new (storage) InitializerRegistrar("twice_type", "twice", [] {});
  EXPECT_DEATH(new (storage) InitializerRegistrar("twice_type", "twice", [] {}),
               FatalRegex("Check failed: !idata->initializer_obj_constructed : Multiple "
                          "occurrences of initializer 'twice'"));
}

TEST_F(VellorInitTest, SameNameUnderAnotherTypeIsAnotherInitializer) {
  // Steps of 1 and 10 show which bodies ran: 11 means one run of each.
  int runs = 0;
  InitializerRegistrar one("type_one", "shared_name", [&] { ++runs; });
  InitializerRegistrar two("type_two", "shared_name", [&] { runs += 10; });
  RunInitializers("type_one");
  RunInitializers("type_two");
  EXPECT_EQ(runs, 11);
  EXPECT_TRUE(TakeAndroidLog().empty());
}

TEST_F(VellorInitTest, LoggingModuleAppliesTheVmoduleText) {
  ASSERT_FALSE(VLOG_IS_ON(2));
  // The initializer body reads this text when it runs, not when it is registered, so setting it
  // here works as long as "logging" has not run yet.
  base_logging::FLAGS_vmodule = "vellorinit_test=2";
  EXPECT_TRUE(REQUIRE_MODULE_INITIALIZED(logging));
  EXPECT_TRUE(VLOG_IS_ON(2));
  EXPECT_FALSE(VLOG_IS_ON(3));
}

}  // namespace
