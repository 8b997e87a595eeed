// Execute parameters: arguments appended, environment set and removed, missing, empty, unsafe and
// malformed files, and failures that change nothing.
#include "ipu/command/execute_parameters_io/execute_parameters_io.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/command/base/testing/log_lines.h"
#include "system/oskel/manager/execute_parameters_io/execute_parameters.pb.h"

#include "platform/temp_folder.h"
namespace {

using ::testing::ElementsAre;

// Collects ERROR messages.
class ErrorLog : public base_logging::LogListener {
 public:
  // Registers for exactly the object's lifetime, so a test that creates the log after writing its
  // file sees just what the following Load() calls report.
  ErrorLog() { base_logging::AddLogListener(this); }
  ~ErrorLog() override { base_logging::RemoveLogListener(this); }
  void Deliver(const base_logging::LogRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Filters on exactly ERROR, so other severities do not disturb the tests that count lines. The
    // text is copied into a string of its own and stays readable after the record is gone.
    if (record.severity == base_logging::ERROR) lines_.push_back(std::string(record.text));
  }
  // Deliver stores the line before it returns, so there is nothing left to wait for.
  void WaitUntilDelivered() override {}
  // Returns a copy taken under the lock, so a message delivered later cannot invalidate what the
  // caller is looking at.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A program folder with an "execute_parameters" file, and a command line to extend.
class ExecuteParametersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style runs the test binary again for each death test instead of continuing in
    // a forked copy, so the child passes through this SetUp too and gets a folder of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string pattern_path = platform_testing::TempPath("cmdrunner-ep-XXXXXX");
    // mkdtemp replaces the trailing X characters in place and therefore needs a writable buffer;
    // folder_ copies the result before pattern_path goes out of scope.
    char* pattern = pattern_path.data();
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // No program is created at this path; the loader needs it just to find the folder.
    program_ = folder_ + "/ipu_cmdrunner";
    file_ = folder_ + "/execute_parameters";
    // Variables inherited from the caller's environment would break the checks that expect
    // nullptr, so they are cleared before each test and again in TearDown, since the environment
    // is shared by the whole process.
    for (const char* name : kVariables) unsetenv(name);
    SetCommandLine({program_});
  }
  void TearDown() override {
    for (const char* name : kVariables) unsetenv(name);
    std::filesystem::remove_all(folder_);
  }

  // Builds a command line of the shape main() receives: {program_} gives argc_ 1 and a two-entry
  // array ending in nullptr. The strings must be in storage_ before their addresses are taken,
  // because moving or resizing afterwards could leave array_ dangling.
  void SetCommandLine(std::vector<std::string> arguments) {
    storage_ = std::move(arguments);
    array_.clear();
    for (std::string& s : storage_) array_.push_back(&s[0]);
    array_.push_back(nullptr);
    argc_ = static_cast<int>(storage_.size());
    argv_ = array_.data();
  }

  void WriteBytes(const std::string& bytes, mode_t mode = 0644) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before chmod and before any Load(). The explicit chmod makes the mode exact whatever
    // the umask is.
    std::ofstream(file_, std::ios::binary) << bytes;
    ASSERT_EQ(chmod(file_.c_str(), mode), 0);
  }
  void WriteMessage(const tessarel::ExecuteParameters& message, mode_t mode = 0644) {
    std::string bytes;
    // The partial variant serializes a message that lacks required fields, which
    // FilesThatAreNotUsed needs in order to write an incomplete SetEnv.
    ASSERT_TRUE(message.SerializePartialToString(&bytes));
    WriteBytes(bytes, mode);
  }

  // argv_ and argc_ are both input and output: a second Load() in the same test extends the
  // command line that the first one left.
  bool Load() { return loader_.LoadExecuteParametersFor(program_, &argv_, &argc_); }

  std::vector<std::string> Arguments() const {
    std::vector<std::string> result;
    for (int i = 0; i < argc_; ++i) result.push_back(argv_[i]);
    return result;
  }

  void ExpectUnchanged() {
    EXPECT_EQ(argc_, 1);
    // Compares the pointer, not the contents, so a new array holding equal arguments would also
    // count as a change. The helper fits tests that start with one argument and none of kVariables
    // set.
    EXPECT_EQ(argv_, array_.data());
    for (const char* name : kVariables) EXPECT_EQ(getenv(name), nullptr) << name;
  }

  static constexpr const char* kVariables[] = {"CMDRUNNER_EP_A", "CMDRUNNER_EP_B",
                                               "CMDRUNNER_EP_C"};
  std::string folder_;
  std::string program_;
  std::string file_;
  std::vector<std::string> storage_;
  std::vector<char*> array_;
  int argc_ = 0;
  char** argv_ = nullptr;
  // After a successful load with arguments, argv_ points into arrays owned by this loader, so it
  // has to live as long as the fixture uses argv_.
  ExecuteParametersLoader loader_;
};

TEST_F(ExecuteParametersTest, ArgumentsAreAppendedInFileOrder) {
  tessarel::ExecuteParameters message;
  message.add_arg("--oskel_comm_port=14");
  message.add_arg("--v=1");
  WriteMessage(message);
  ASSERT_TRUE(Load());
  EXPECT_THAT(Arguments(), ElementsAre(program_, "--oskel_comm_port=14", "--v=1"));
  // argc_ is 3 here, so index 3 is the terminator that the new array must carry just like the one
  // given to main().
  EXPECT_EQ(argv_[3], nullptr);

  // A second file extends the new command line; an empty argument stays an empty string.
  message.Clear();
  message.add_arg("");
  message.add_arg("last");
  WriteMessage(message);
  ASSERT_TRUE(Load());
  // Three arguments from the first load plus two make 5. The input of this second call is the
  // loader's own array, so the check of argv_[1] below shows that earlier strings survive the
  // rebuild.
  ASSERT_EQ(argc_, 5);
  ASSERT_NE(argv_[3], nullptr);
  EXPECT_STREQ(argv_[3], "");
  EXPECT_STREQ(argv_[4], "last");
  EXPECT_STREQ(argv_[1], "--oskel_comm_port=14");
}

TEST_F(ExecuteParametersTest, EnvironmentIsSetAndRemovedInOrder) {
  setenv("CMDRUNNER_EP_A", "old", 1);
  setenv("CMDRUNNER_EP_B", "old", 1);
  tessarel::ExecuteParameters message;
  auto add = [&](const char* name, const char* value, bool overwrite) {
    tessarel::SetEnv* entry = message.add_setenv();
    entry->set_name(name);
    entry->set_value(value);
    entry->set_overwrite(overwrite);
  };
  add("CMDRUNNER_EP_A", "1", false);  // kept: exists, no overwrite
  add("CMDRUNNER_EP_B", "1", true);   // replaced
  add("CMDRUNNER_EP_C", "1", true);   // set, then removed below
  message.add_unsetenv("CMDRUNNER_EP_C");
  WriteMessage(message);
  ASSERT_TRUE(Load());
  EXPECT_STREQ(getenv("CMDRUNNER_EP_A"), "old");
  EXPECT_STREQ(getenv("CMDRUNNER_EP_B"), "1");
  // Removals come after all settings: in the opposite order CMDRUNNER_EP_C would end up as "1".
  EXPECT_EQ(getenv("CMDRUNNER_EP_C"), nullptr);
  // No arguments in the file: the command line is left as it was.
  EXPECT_EQ(argc_, 1);
  EXPECT_EQ(argv_, array_.data());
}

TEST_F(ExecuteParametersTest, EmptyFileChangesNothing) {
  // Zero bytes are a valid serialized message with no fields, so this is a success with nothing to
  // apply, unlike a missing file.
  WriteBytes("");
  ErrorLog log;
  EXPECT_TRUE(Load());
  ExpectUnchanged();
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ExecuteParametersTest, FilesThatAreNotUsed) {
  ErrorLog log;
  // Nothing has been written yet, so the open itself fails. The log keeps growing through this
  // test, which is why the later checks look at its last line.
  EXPECT_FALSE(Load());
  EXPECT_THAT(log.lines(), ElementsAre("Open failed:" + file_));
  ExpectUnchanged();

  // A SetEnv without its value makes the whole file fail to parse.
  tessarel::ExecuteParameters message;
  // A valid argument beside the incomplete entry shows that the good part of a rejected file is
  // not applied either.
  message.add_arg("--oskel_comm_port=14");
  tessarel::SetEnv* entry = message.add_setenv();
  entry->set_name("CMDRUNNER_EP_A");
  entry->set_overwrite(true);
  ASSERT_FALSE(message.IsInitialized());
  WriteMessage(message);
  EXPECT_FALSE(Load());
  EXPECT_EQ(log.lines().back(), "ParseFromIstream failed:" + file_);
  ExpectUnchanged();

  WriteBytes("\xff\xff\xff not a message");
  EXPECT_FALSE(Load());
  EXPECT_EQ(log.lines().back(), "ParseFromIstream failed:" + file_);
  ExpectUnchanged();
}

TEST_F(ExecuteParametersTest, FileThatOthersCanChangeIsIgnored) {
  tessarel::ExecuteParameters message;
  message.add_arg("--oskel_comm_port=14");
  struct Case {
    mode_t mode;
    uid_t owner;  // -1: the test's own user
  };
  // 0664 adds write permission for the group alone, 0646 for others alone and 0666 for both, so
  // each bit is shown to be enough for a refusal.
  std::vector<Case> cases = {{0664, static_cast<uid_t>(-1)}, {0646, static_cast<uid_t>(-1)},
                             {0666, static_cast<uid_t>(-1)}};
  // Giving a file away needs root, so the foreign owner is tried just then. Mode 0644 would be
  // accepted, which leaves the owner as the sole reason to refuse.
  if (geteuid() == 0) cases.push_back({0644, 12345});  // someone else's file
  for (const Case& c : cases) {
    WriteMessage(message, c.mode);
    if (c.owner != static_cast<uid_t>(-1)) {
      ASSERT_EQ(chown(file_.c_str(), c.owner, 0), 0);
    }
    ErrorLog log;
    EXPECT_FALSE(Load()) << std::oct << c.mode;
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], ::testing::StartsWith("Ignoring " + file_ + ": owned by uid "));
    ExpectUnchanged();
    // Writing to an existing file keeps its owner, so without the removal the 0444 file below
    // would still belong to uid 12345 and be refused.
    std::filesystem::remove(file_);
  }
  // Readable by all is fine.
  WriteMessage(message, 0444);
  EXPECT_TRUE(Load());
  EXPECT_EQ(argc_, 2);
}

TEST_F(ExecuteParametersTest, FailedEnvironmentChangeLeavesEverythingAsItWas) {
  setenv("CMDRUNNER_EP_B", "old", 1);
  tessarel::ExecuteParameters message;
  message.add_arg("--oskel_comm_port=14");
  tessarel::SetEnv* first = message.add_setenv();
  first->set_name("CMDRUNNER_EP_A");
  first->set_value("1");
  first->set_overwrite(true);
  tessarel::SetEnv* bad = message.add_setenv();
  // setenv rejects a name containing '=' with EINVAL. The entry before it is valid, so
  // CMDRUNNER_EP_A being unset afterwards shows that no partial change remains.
  bad->set_name("CMDRUNNER=EP");
  bad->set_value("1");
  bad->set_overwrite(true);
  WriteMessage(message);
  ErrorLog log;
  EXPECT_FALSE(Load());
  EXPECT_THAT(log.lines(), ElementsAre("setenv failed:Invalid argument"));
  EXPECT_EQ(getenv("CMDRUNNER_EP_A"), nullptr);
  EXPECT_EQ(argc_, 1);
  EXPECT_EQ(argv_, array_.data());

  // A removal that cannot be made stops the file before any change.
  message.mutable_setenv()->RemoveLast();
  message.add_unsetenv("CMDRUNNER_EP_B");
  // unsetenv rejects an empty name. The removal listed before it is valid, yet CMDRUNNER_EP_B must
  // still hold "old".
  message.add_unsetenv("");
  WriteMessage(message);
  EXPECT_FALSE(Load());
  EXPECT_EQ(log.lines().back(), "unsetenv failed:Invalid argument");
  EXPECT_EQ(getenv("CMDRUNNER_EP_A"), nullptr);
  EXPECT_STREQ(getenv("CMDRUNNER_EP_B"), "old");
  EXPECT_EQ(argc_, 1);
}

TEST_F(ExecuteParametersTest, FileIsLookedUpBesideTheProgram) {
  ErrorLog log;
  // A program started as /vendor/bin/ipu_cmdrunner reads /vendor/bin/execute_parameters.
  EXPECT_FALSE(loader_.LoadExecuteParametersFor("/vendor/bin/ipu_cmdrunner", &argv_, &argc_));
  EXPECT_EQ(log.lines().back(), "Open failed:/vendor/bin/execute_parameters");

  // The running program's folder counts, not a relative argument 0: a file in the current folder
  // is not read.
  tessarel::ExecuteParameters message;
  message.add_arg("--from_the_current_folder");
  WriteMessage(message);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(folder_.c_str()), 0);
  SetCommandLine({"ipu_cmdrunner"});
  // The result is kept and checked after the chdir back, because the current folder belongs to the
  // whole process and a failed assertion here would leave it changed.
  const bool loaded = loader_.LoadExecuteParameters(&argv_, &argc_);
  ASSERT_EQ(chdir(cwd), 0);
  char self[PATH_MAX] = {};
  // readlink writes no terminator; the zeroed buffer and the size reduced by one guarantee it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  const std::string beside_self =
      std::filesystem::path(self).parent_path().string() + "/execute_parameters";
  // A file beside the test binary would make the load above succeed for an unrelated reason, so
  // its absence is a precondition.
  ASSERT_FALSE(std::filesystem::exists(beside_self));
  EXPECT_FALSE(loaded);
  EXPECT_EQ(log.lines().back(), "Open failed:" + beside_self);
  EXPECT_EQ(argc_, 1);
}

TEST_F(ExecuteParametersTest, NoArgumentsAtAllIsFatal) {
  const std::string text = "No command line arguments given, unable to load execute parameters.";
  EXPECT_DEATH(
      {
        int argc = 0;
        char** argv = nullptr;
        loader_.LoadExecuteParameters(&argv, &argc);
      },
      cmdrunner_testing::LogLinePattern('F', "execute_parameters_io.cc", text));
  // Here the array is valid and just the count is 0, so the count alone must trigger the fatal
  // error.
  EXPECT_DEATH(
      {
        int argc = 0;
        loader_.LoadExecuteParametersFor(program_, &argv_, &argc);
      },
      cmdrunner_testing::LogLinePattern('F', "execute_parameters_io.cc", text));
}

}  // namespace
