/*
 * Exercises the path, folder and text helpers on a real file system, with simulated nodes
 * registered for part of the device checks. The fixture gives each of its tests a new temporary
 * folder and an emptied log, so that exact listings and exact log output can be asserted. The
 * capture has to be installed before the log is first taken, which the suite's set-up takes care
 * of. Misuse that ends the process is checked outside the fixture, by the exit signal and the
 * output of a child process.
 */
#include "base/file_helpers.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/device_files.h"

#include "platform/temp_folder.h"
namespace {

using base_testing::AndroidLogEntry;
using base_testing::ExactRegexAfterStartUpLines;
using base_testing::TakeAndroidLog;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class FileHelpersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    base_testing::InstallAndroidLogCapture();
  }
  void SetUp() override {
    std::string pattern_path = platform_testing::TempPath("file_helpers_test.XXXXXX");
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer; dir_ then copies the result, as pattern_path ends with this method.
    char* pattern = pattern_path.data();
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The result is dropped on purpose: entries logged before this point would otherwise show up
    // in a test that expects an empty or exact log.
    TakeAndroidLog();
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped at a failed assertion; dir_ is then still empty and
    // there is no folder to remove.
    if (!dir_.empty()) {
      const std::string command = "rm -rf '" + dir_ + "'";
      ASSERT_EQ(system(command.c_str()), 0);
    }
  }
  void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  // The result holds the file type bits as well as the permissions, so callers either test it with
  // S_ISDIR or mask it. Symbolic links are followed.
  static mode_t ModeOf(const std::string& path) {
    struct stat info;
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode;
  }

  std::string dir_;
};

TEST_F(FileHelpersTest, ParentPath) {
  struct Case {
    const char* path;
    const char* parent;
  } const cases[] = {
      {"/x", ""},        {"/", ""},           {"a/b", "a"},        {"a/b/", "a/b"},
      {"/a/b/c", "/a/b"}, {"a//b", "a/"},     {"./x", "."},        {"/data/dump/graph0", "/data/dump"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParentPath(c.path), c.parent) << c.path;

}

TEST_F(FileHelpersTest, CreateDirectoryRecursiveCreatesEveryLevelWithMode0755) {
  // mkdir clears the bits set in the umask, so a mask of 077 would turn 0755 into 0700. The mask
  // belongs to the whole process and is put back right after the call; the check in between is
  // non-fatal, so the restore is always reached.
  const mode_t old_mask = umask(0);
  const std::string c = dir_ + "/a/b/c";
  EXPECT_TRUE(CreateDirectoryRecursive(c));
  umask(old_mask);
  for (const std::string& path : {dir_ + "/a", dir_ + "/a/b", c}) {
    const mode_t mode = ModeOf(path);
    EXPECT_TRUE(S_ISDIR(mode)) << path;
    // The mask 07777 drops the file type but keeps the set-id and sticky bits, so a stray special
    // bit would fail here too.
    EXPECT_EQ(mode & 07777, 0755u) << path;
  }
  // Everything exists already.
  EXPECT_TRUE(CreateDirectoryRecursive(c));
  // With the trailing '/', the parent is c itself. Both mkdir calls, for c and for c with the
  // slash, find a folder there, and EEXIST counts as success.
  EXPECT_TRUE(CreateDirectoryRecursive(c + "/"));
  EXPECT_TRUE(CreateDirectoryRecursive(""));
  EXPECT_TRUE(CreateDirectoryRecursive("."));
}

TEST_F(FileHelpersTest, CreateDirectoryRecursiveRelativeAndFailing) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // The recursion goes from "rel/one" to "rel" to ".", where it stops with success; "rel" and then
  // "one" are created on the way back. The working folder is shared by the process, so it is
  // restored before the rest of the test.
  EXPECT_TRUE(CreateDirectoryRecursive("rel/one"));
  EXPECT_TRUE(S_ISDIR(ModeOf(dir_ + "/rel/one")));
  ASSERT_EQ(chdir(cwd), 0);

  // A regular file where a parent folder should be.
  WriteFile(dir_ + "/file", "x");
  // The level "file" passes because mkdir reports EEXIST for a regular file as well. Creating
  // "sub" beneath it then fails with another error, and that false is passed up before "leaf" is
  // tried.
  EXPECT_FALSE(CreateDirectoryRecursive(dir_ + "/file/sub/leaf"));
  EXPECT_FALSE(PathExists(dir_ + "/file/sub"));
}

TEST_F(FileHelpersTest, PathExistsAndIsDeviceFile) {
  WriteFile(dir_ + "/regular", "x");
  EXPECT_TRUE(PathExists(dir_ + "/regular"));
  EXPECT_TRUE(PathExists(dir_));
  EXPECT_FALSE(PathExists(dir_ + "/missing"));
  EXPECT_FALSE(IsDeviceFile(dir_ + "/regular"));
  EXPECT_FALSE(IsDeviceFile(dir_));
  EXPECT_FALSE(IsDeviceFile(dir_ + "/missing"));
  EXPECT_TRUE(IsDeviceFile("/dev/null"));

  // A simulated node counts as a device; one that claims to be a regular file does not.
  class Node : public platform::SimulatedDevice {
   public:
    explicit Node(mode_t mode) : mode_(mode) {}
    // The helpers under test ask for a node's status and do not open it, so there is no file to
    // hand out.
    std::unique_ptr<platform::DeviceFile> Open(int) override { return nullptr; }
    mode_t Mode() const override { return mode_; }

   private:
    mode_t mode_;
  };
  // Nothing is created on disk at these three paths, so a positive answer can come only from the
  // registered nodes.
  const std::string char_node = dir_ + "/simulated-char";
  const std::string block_node = dir_ + "/simulated-block";
  const std::string file_node = dir_ + "/simulated-file";
  platform::RegisterDevice(char_node, std::make_shared<Node>(S_IFCHR | 0600));
  platform::RegisterDevice(block_node, std::make_shared<Node>(S_IFBLK | 0600));
  platform::RegisterDevice(file_node, std::make_shared<Node>(S_IFREG | 0600));
  EXPECT_TRUE(PathExists(char_node));
  EXPECT_TRUE(IsDeviceFile(char_node));
  EXPECT_TRUE(IsDeviceFile(block_node));
  EXPECT_TRUE(PathExists(file_node));
  EXPECT_FALSE(IsDeviceFile(file_node));
  for (const std::string& node : {char_node, block_node, file_node}) {
    platform::UnregisterDevice(node);
  }
  // With the node unregistered, the lookup finds neither a simulated nor a real file.
  EXPECT_FALSE(PathExists(char_node));
}

TEST_F(FileHelpersTest, ListDirectory) {
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  WriteFile(dir_ + "/f1", "");
  WriteFile(dir_ + "/f2", "");
  EXPECT_THAT(ListDirectory(dir_), UnorderedElementsAre(".", "..", "sub", "f1", "f2"));
  EXPECT_THAT(ListDirectory(dir_ + "/sub"), UnorderedElementsAre(".", ".."));
  EXPECT_TRUE(ListDirectory(dir_ + "/missing").empty());
  // Opening a regular file as a folder fails, which gives the same empty list as a missing path; a
  // folder that opens lists at least its dot entries.
  EXPECT_TRUE(ListDirectory(dir_ + "/f1").empty());
  EXPECT_TRUE(TakeAndroidLog().empty());
}

// Names are copied because an entry is valid only until the next call. The reader must be open,
// and since null also ends the loop on a read error, callers check HasError to tell the two apart.
std::vector<std::string> ReadAll(DirectoryReader* reader) {
  std::vector<std::string> names;
  while (const struct dirent* entry = reader->Next()) names.emplace_back(entry->d_name);
  return names;
}

TEST_F(FileHelpersTest, DirectoryReaderFlags) {
  ASSERT_EQ(mkdir((dir_ + "/d1").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/d2").c_str(), 0755), 0);
  WriteFile(dir_ + "/file", "");
  // A relative link target is resolved from the link's own folder, so this points to the d1
  // created above.
  ASSERT_EQ(symlink("d1", (dir_ + "/link").c_str()), 0);

  DirectoryReader reader;
  EXPECT_FALSE(reader.HasError());
  ASSERT_TRUE(reader.Open(dir_, 0));
  EXPECT_THAT(ReadAll(&reader), UnorderedElementsAre(".", "..", "d1", "d2", "file", "link"));
  EXPECT_FALSE(reader.HasError());

  // Opening again closes the finished stream and starts from the first entry with the new flags.
  ASSERT_TRUE(reader.Open(dir_, DirectoryReader::kSkipDots));
  EXPECT_THAT(ReadAll(&reader), UnorderedElementsAre("d1", "d2", "file", "link"));

  // A symbolic link to a folder is not a folder entry.
  ASSERT_TRUE(reader.Open(dir_, DirectoryReader::kDirectoriesOnly));
  // The dot entries are folders themselves, so kDirectoriesOnly lets them through; leaving them
  // out takes kSkipDots.
  EXPECT_THAT(ReadAll(&reader), UnorderedElementsAre(".", "..", "d1", "d2"));

  ASSERT_TRUE(reader.Open(dir_, DirectoryReader::kDirectoriesOnly | DirectoryReader::kSkipDots));
  EXPECT_THAT(ReadAll(&reader), UnorderedElementsAre("d1", "d2"));
  // The end stays the end.
  EXPECT_EQ(reader.Next(), nullptr);
  EXPECT_FALSE(reader.HasError());
  reader.Close();
  EXPECT_TRUE(TakeAndroidLog().empty());
}

TEST_F(FileHelpersTest, DirectoryReaderOpenFailure) {
  DirectoryReader reader;
  const std::string missing = dir_ + "/missing";
  EXPECT_FALSE(reader.Open(missing, 0));
  EXPECT_TRUE(reader.HasError());
  EXPECT_EQ(reader.error(), ENOENT);
  // The expected text includes the source position of the log statement in Open, so moving that
  // statement means updating this string.
  EXPECT_THAT(TakeAndroidLog(),
              ElementsAre(AndroidLogEntry{6, "native",
                                          "file_helpers.cc:125 Error opening directory '" +
                                              missing + "': No such file or directory\n"}));
  // A later successful open clears the error.
  EXPECT_TRUE(reader.Open(dir_, 0));
  EXPECT_FALSE(reader.HasError());
}

// The "xx" case shows that inserted text is not searched again: the matches at 0 and 1 each append
// "xx", giving "xxxx", and the search ends at 2.
TEST_F(FileHelpersTest, ReplaceAll) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
  } const cases[] = {
      {"a.b.c", ".", "/", "a/b/c"},  {"aaa", "aa", "b", "ba"},  {"abc", "", "x", "abc"},
      {"abc", "d", "x", "abc"},      {"", "a", "b", ""},        {"xx", "x", "xx", "xxxx"},
      {"abab", "ab", "", ""},        {"hello", "hello", "bye", "bye"},
      {"a--b--", "--", "-", "a-b-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.expected)
        << c.text << " " << c.from << " " << c.to;
  }
}

// Death tests run in a child process that repeats the test from its start, so they use no folder of
// their own that the child would leave behind.
TEST(FileHelpersDeathTest, MisuseStopsTheProgram) {
  // This test does not use the fixture, so the suite set-up cannot be relied on and both steps are
  // repeated here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  base_testing::InstallAndroidLogCapture();
  // Builds the pattern for the child's whole output after its start-up lines: the message as a log
  // entry, the same message again after "native : ", then the closing entry. The text is used as a
  // regular expression, so a dot in it matches any character.
  auto fatal = [](const std::string& line) {
    return ExactRegexAfterStartUpLines("[android 7 native] " + line + "\nnative : " + line +
                      "\n[android 7 native] terminating.\n");
  };
  EXPECT_EXIT(ParentPath("name"), ::testing::KilledBySignal(SIGABRT),
              fatal("file_helpers.cc:108 Check failed: pos != std::string::npos No parent path "
                    "for name"));
  // With an empty path the message ends in the space after "for".
  EXPECT_EXIT(ParentPath(""), ::testing::KilledBySignal(SIGABRT),
              fatal("file_helpers.cc:108 Check failed: pos != std::string::npos No parent path "
                    "for "));
  DirectoryReader reader;
  EXPECT_EXIT(reader.Next(), ::testing::KilledBySignal(SIGABRT),
              fatal("file_helpers.cc:153 Check failed: dir_ != nullptr "));
  // A failed open also closes the folder that was open.
  ASSERT_TRUE(reader.Open("/proc/self", 0));
  // Both calls run in the child, so the parent's reader stays open. The failed open logs an error
  // of its own before the check fails, which is why a substring is matched instead of the whole
  // output.
  EXPECT_EXIT(
      {
        reader.Open("/proc/self/no-such-folder", 0);
        reader.Next();
      },
      ::testing::KilledBySignal(SIGABRT),
      ::testing::HasSubstr("native : file_helpers.cc:153 Check failed: dir_ != nullptr \n"));
}

}  // namespace
