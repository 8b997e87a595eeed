/*
 * Pins the exact results of the path functions, odd cases included, through tables of inputs and
 * expected strings, and checks FileExists against a real file in a temporary folder. The string
 * cases touch no files.
 */
#include "ipu/host_api/tester/path_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "platform/temp_folder.h"
namespace {

using Pair = std::pair<std::string, std::string>;

TEST(PathHelpersTest, Joiners) {
  // The slash goes in even when the base ends in one or a side is empty, so "out/" and "x" keep
  // two slashes and an empty base makes the path absolute.
  const std::vector<std::pair<Pair, std::string>> unless_absolute = {
      {{"out", "/abs/x.pcg"}, "/abs/x.pcg"}, {{"out", "x.pcg"}, "out/x.pcg"}, {{"out/", "x"}, "out//x"},
      {{"", "x"}, "/x"},                     {{"out", ""}, "out/"},           {{"a/./b", "../c"}, "a/./b/../c"},
  };
  for (const auto& [in, out] : unless_absolute) {
    EXPECT_EQ(JoinPathUnlessAbsolute(in.first, in.second), out) << in.first << " + " << in.second;
  }
  // With slashes on both sides one is dropped from the second, so "a/" and "//b" still give
  // "a//b".
  const std::vector<std::pair<Pair, std::string>> join = {
      {{"a", "b"}, "a/b"},    {{"a/", "b"}, "a/b"}, {{"a", "/b"}, "a/b"}, {{"a/", "/b"}, "a/b"},
      {{"a//", "/b"}, "a//b"}, {{"", "b"}, "b"},     {{"a", ""}, "a"},     {{"", ""}, ""},
      {{"a/", "//b"}, "a//b"},
  };
  for (const auto& [in, out] : join) EXPECT_EQ(JoinPath(in.first, in.second), out) << in.first << " + " << in.second;
}

TEST(PathHelpersTest, PiecesOfAPath) {
  const std::vector<Pair> trailing = {{"/tmp/x", "/tmp/x/"}, {"/tmp/x/", "/tmp/x/"}, {"", ""}, {"x//", "x//"}};
  for (const auto& [in, out] : trailing) EXPECT_EQ(AddTrailingSlash(in), out) << in;
  // The dot of ".hidden" is at position 0, which leaves nothing before it.
  const std::vector<Pair> stripped = {
      {"img.loaded.txt", "img.loaded"}, {"old.dir/img", "old"}, {"img", "img"}, {".hidden", ""}, {"", ""}, {"trailing.", "trailing"}};
  for (const auto& [in, out] : stripped) EXPECT_EQ(StripExtension(in), out) << in;
  const std::vector<Pair> base = {{"a/b/c.txt", "c.txt"}, {"c.txt", "c.txt"}, {"a/", ""}, {"", ""}, {"/", ""}};
  for (const auto& [in, out] : base) EXPECT_EQ(Basename(in), out) << in;
  const std::vector<Pair> dir = {{"a/b/c.pcg", "a/b"}, {"c.pcg", "."}, {"/c.pcg", ""}, {"a//b", "a/"}, {"", "."}};
  for (const auto& [in, out] : dir) EXPECT_EQ(Dirname(in), out) << in;
  EXPECT_TRUE(EndsWith("x.txt", ".txt"));
  EXPECT_FALSE(EndsWith("txt", ".txt"));
  EXPECT_TRUE(EndsWith("x", ""));
  EXPECT_TRUE(EndsWith("", ""));
  EXPECT_FALSE(EndsWith("x.TXT", ".txt"));
}

TEST(PathHelpersTest, FileExistsOnlyForReadableFiles) {
  std::string pattern_path = platform_testing::TempPath("path-helpers.XXXXXX");
  // mkdtemp replaces the X's in place, so it needs this writable buffer, and pattern_path must
  // outlive the pointer.
  char* pattern = pattern_path.data();
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string file = dir + "/f";
  EXPECT_FALSE(FileExists(file));
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next check.
  std::ofstream(file) << "x";
  EXPECT_TRUE(FileExists(file));
  if (geteuid() != 0) {  // root reads anything
    chmod(file.c_str(), 0);
    EXPECT_FALSE(FileExists(file));
  }
  // The file goes first because rmdir removes only empty folders; its mode of 0 does not hinder
  // unlink, which needs write access to the folder.
  unlink(file.c_str());
  rmdir(dir.c_str());
}

}  // namespace
