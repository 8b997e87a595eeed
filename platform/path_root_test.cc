/*
 * Checks how a path is put under a root passed by the caller, and that the root taken from the
 * environment is fixed for the process by its first use.
 */
#include "platform/path_root.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(PathRootTest, JoinsRootAndAbsolutePath) {
  struct Case {
    const char* root;
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"", "/sys/devices/x", "/sys/devices/x"},
      {"/tmp/r", "/sys/devices/x", "/tmp/r/sys/devices/x"},
      {"/tmp/r/", "/dev/node", "/tmp/r/dev/node"},
      {"/tmp/r//", "/dev/node", "/tmp/r/dev/node"},
      {"rel", "/proc/1/stat", "rel/proc/1/stat"},
      {"/tmp/r", "relative/file", "relative/file"},
      {"/tmp/r", "", ""},
      // A root of "/" alone is the real tree.
      {"/", "/dev/node", "/dev/node"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathUnderRoot(c.root, c.path), c.expected) << "root '" << c.root << "' path '" << c.path << "'";
  }
}

// Passes only if nothing in this program has read the root from the environment earlier: the first
// read must find /tmp/first-root, and the second setenv must then change nothing.
TEST(PathRootTest, ReadsTheVariableOnce) {
  ::setenv(kPathRootVariable, "/tmp/first-root", 1);
  const std::string first = PathUnderRoot("/sys/a");
  ::setenv(kPathRootVariable, "/tmp/second-root", 1);
  EXPECT_EQ(first, "/tmp/first-root/sys/a");
  EXPECT_EQ(PathUnderRoot("/sys/a"), first);
  EXPECT_EQ(PathRoot(), "/tmp/first-root");
}

}  // namespace
}  // namespace platform
