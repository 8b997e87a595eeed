/*
 * Tests the property store against real files in a fresh temporary folder for each test. The
 * fixture points the root variable at a subfolder that does not exist yet, so the first
 * property_set has to create it. Most checks set a value and read it back through the getters;
 * others write value files directly, fork a second process or move the root in mid-test. The root
 * variable is shared by the whole process, so the tests rely on the fixture to set and clear it.
 */
#include "platform/properties/properties.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "platform/path_root.h"

#include "platform/temp_folder.h"
namespace {

class PropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string that outlives the call.
    std::string folder_path = platform_testing::TempPath("properties_test.XXXXXX");
    char* folder = folder_path.data();
    ASSERT_NE(mkdtemp(folder), nullptr);
    root_ = folder;
    setenv(platform::kPropertyRootVariable, (root_ + "/props").c_str(), 1);
  }
  void TearDown() override {
    // Cleared so that code run after this test is not sent to a deleted folder.
    unsetenv(platform::kPropertyRootVariable);
    std::filesystem::remove_all(root_);
  }
  std::string Get(const char* key, const char* fallback = "fallback") {
    char value[PROPERTY_VALUE_MAX];
    const int length = property_get(key, value, fallback);
    // Checked on every read, so each test using Get also covers the returned length, for stored
    // values and defaults alike.
    EXPECT_EQ(length, static_cast<int>(strlen(value)));
    return value;
  }
  std::string root_;
};

TEST_F(PropertiesTest, SetValuesAreReadBackAndUnsetOnesGiveTheDefault) {
  EXPECT_EQ(Get("ro.build.type"), "fallback");
  EXPECT_EQ(Get("ro.build.type", nullptr), "");
  ASSERT_EQ(property_set("ro.build.type", "userdebug"), 0);
  EXPECT_EQ(Get("ro.build.type"), "userdebug");
  ASSERT_EQ(property_set("ro.build.type", "eng"), 0);  // a shorter value replaces all of the old
  EXPECT_EQ(Get("ro.build.type"), "eng");
  ASSERT_EQ(property_set("vendor.empty", ""), 0);  // set to "" is a value, not unset
  EXPECT_EQ(Get("vendor.empty"), "");
  // One file per property under the root taken from VENDOR_PROPERTY_ROOT, no temporary left over.
  EXPECT_TRUE(std::filesystem::exists(root_ + "/props/ro.build.type"));
  // The iteration also lists names that start with a dot, so a leftover temporary file would raise
  // the count above the two properties set here.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root_ + "/props")) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2);
}

TEST_F(PropertiesTest, LongValuesAndBadNamesAreRefused) {
  // 91 characters, the longest value accepted; the added "w" below makes 92.
  const std::string longest(PROPERTY_VALUE_MAX - 1, 'v');
  ASSERT_EQ(property_set("a.b", longest.c_str()), 0);
  EXPECT_EQ(Get("a.b"), longest);
  EXPECT_EQ(property_set("a.b", (longest + "w").c_str()), -1);
  EXPECT_EQ(Get("a.b"), longest);  // the refused value changed nothing
  for (const char* name : {"", "../escape", "a/b", ".hidden", "sp ace"}) {
    EXPECT_EQ(property_set(name, "x"), -1) << name;
    // Reading a bad name gives the default just as an unset property does, with no separate error.
    EXPECT_EQ(Get(name), "fallback") << name;
  }
  EXPECT_EQ(property_set(nullptr, "x"), -1);
  // Seen from the props folder, "../escape" would have landed here.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/escape"));
}

TEST_F(PropertiesTest, MalformedValueFilesReadAsUnset) {
  ASSERT_EQ(property_set("seed", "1"), 0);  // creates the folder
  // Written directly because property_set would refuse 92 characters, and a C string cannot carry
  // the NUL of the next file.
  std::ofstream(root_ + "/props/too.long") << std::string(PROPERTY_VALUE_MAX, 'x');
  // The explicit length of 3 keeps the NUL and the "b" after it in the string.
  std::ofstream(root_ + "/props/with.nul") << std::string("a\0b", 3);
  EXPECT_EQ(Get("too.long"), "fallback");
  EXPECT_EQ(Get("with.nul"), "fallback");
  EXPECT_EQ(property_get_int32("too.long", 7), 7);
}

TEST_F(PropertiesTest, TypedGetters) {
  struct Case {
    const char* value;  // null: unset
    bool as_bool;       // with default true
    int64_t as_int64;   // with default -5
    int32_t as_int32;   // with default -5
  };
  // The defaults are picked to show which path was taken: true for the bool, so only a recognised
  // "no" word gives false, and -5 for the integers, which no row holds as its value.
  const Case cases[] = {
      {nullptr, true, -5, -5},
      {"1", true, 1, 1},
      {"0", false, 0, 0},
      {"yes", true, -5, -5},
      {"off", false, -5, -5},
      {"false", false, -5, -5},
      {"TRUE", true, -5, -5},  // not a known spelling: the default
      {"", true, -5, -5},
      {"42", true, 42, 42},
      {"-17", true, -17, -17},
      {"0x10", true, 16, 16},
      {"010", true, 8, 8},
      {"12abc", true, -5, -5},
      // White space is no part of a number, before it or after it.
      {" 12", true, -5, -5},
      {"\t-3", true, -5, -5},
      {"\n0x10", true, -5, -5},
      {"12\n", true, -5, -5},
      {"+12", true, 12, 12},
      {"4294967296", true, 4294967296, -5},
      {"-2147483648", true, -2147483648LL, INT32_MIN},
      {"99999999999999999999", true, -5, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    unsetenv(platform::kPropertyRootVariable);
    setenv(platform::kPropertyRootVariable, (root_ + "/typed").c_str(), 1);
    // Each case starts without a folder, so the null case really reads an unset property and no
    // value carries over from the previous row.
    std::filesystem::remove_all(root_ + "/typed");
    if (c.value != nullptr) {
      ASSERT_EQ(property_set("p", c.value), 0);
    }
    EXPECT_EQ(property_get_bool("p", true), c.as_bool);
    EXPECT_EQ(property_get_int64("p", -5), c.as_int64);
    EXPECT_EQ(property_get_int32("p", -5), c.as_int32);
  }
  EXPECT_FALSE(property_get_bool("absent", false));
}

TEST_F(PropertiesTest, AnotherProcessOnTheSameRootSeesTheValues) {
  ASSERT_EQ(property_set("persist.shared", "from-parent"), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char value[PROPERTY_VALUE_MAX];
    property_get("persist.shared", value, "");
    const bool seen = strcmp(value, "from-parent") == 0;
    // _exit ends the child without running the parent's exit handlers or the fixture's TearDown,
    // which would delete the folder still in use. The result travels back as the exit status.
    _exit(seen && property_set("persist.back", "from-child") == 0 ? 0 : 1);
  }
  int status = 0;
  // Waiting for the child also ensures that its write is finished before persist.back is read.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Get("persist.back"), "from-child");
}

TEST_F(PropertiesTest, RootFollowsTheVariable) {
  ASSERT_EQ(property_set("k", "one"), 0);
  setenv(platform::kPropertyRootVariable, (root_ + "/other").c_str(), 1);
  EXPECT_EQ(platform::PropertyRoot(), root_ + "/other");
  // "k" still exists under the first root; the new root has no folder at all, which reads as
  // unset.
  EXPECT_EQ(Get("k"), "fallback");
  unsetenv(platform::kPropertyRootVariable);
  // Only the path is compared, so nothing is written to the default location.
  EXPECT_EQ(platform::PropertyRoot(), platform::PathUnderRoot(platform::kDefaultPropertyFolder));
}

}  // namespace
