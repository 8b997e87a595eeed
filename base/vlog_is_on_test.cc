/*
 * Checks glob matching, the level picked for a file name, the caching in site words and the
 * parsing of pattern text. The module list and its generation are process-wide and are not reset
 * between tests, so the tests keep apart by using different file names and compare generations
 * relative to a value just read. A fresh site word shows what the list says now, while one word
 * kept across changes shows that stale caches are refreshed. The log tests at the end check the
 * visible output.
 */
#include "base/vlog_is_on.h"

#include <errno.h>
#include <stdlib.h>

#include <string>

#include "base/logging.h"
#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base_logging {
namespace {

// Resolves a fresh site of `file`, as a VLOG in that file would on its first use.
int LevelAt(const char* file) {
  // Calling the resolver directly returns the raw result, so a file without a pattern gives
  // kVlogNoMatch rather than the global level.
  std::atomic<int32_t> word{kVlogSiteUnresolved};
  return ResolveVerboseSite(&word, file);
}

TEST(GlobMatchTest, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } const cases[] = {
      {"", "", true},          {"", "a", false},         {"*", "", true},
      {"**", "", true},        {"a*", "", false},        {"*", "anything", true},
      {"gra?h", "graph", true}, {"gra?h", "grah", false}, {"a*c", "abbbc", true},
      {"a*c", "abbbd", false}, {"a*b*c", "aXbYc", true}, {"*c", "cc", true},
      {"abc", "ab", false},    {"ab", "abc", false},     {"a?", "a*", true},
      {"a*", "a*", true},      {"a\\*", "a*", false},    {"x*y", "x*", false},
  };
  // "*c" on "cc" needs a retry: with the star empty, one character is left over, and with the star
  // taking one "c" it fits. "a\*" fails on "a*" because the backslash is an ordinary character.
  for (const Case& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, strlen(c.pattern), c.text, strlen(c.text)), c.match)
        << c.pattern << " ~ " << c.text;
  }
}

TEST(VlogIsOnTest, DefaultsAndFirstResolutionInAFreshProcess) {
  // Process-wide state: checked in a child of its own, where no pattern was ever set.
  EXPECT_EXIT(
      {
        bool ok = vlog_generation.load() == 1;
        std::atomic<int32_t> word{kVlogSiteUnresolved};
        ok = ok && VLogIsOn(&word, 0, "src/x.cc") && !VLogIsOn(&word, 1, "src/x.cc");
        ok = ok && word.load() == static_cast<int32_t>(0x80000001u);
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(VlogIsOnTest, StemsDropExtensionsAndInlSuffix) {
  EXPECT_EQ(SetVerboseModuleLevel("ipu_hardware_hal", 3), 0);
  EXPECT_EQ(LevelAt("dir/ipu_hardware_hal-inl.h"), 3);
  EXPECT_EQ(LevelAt("ipu_hardware_hal.cc"), 3);
  // A pattern must cover the whole stem, so the "_test" suffix makes this a different module.
  EXPECT_EQ(LevelAt("dir/ipu_hardware_hal_test.cc"), kVlogNoMatch);
  SetVerboseModuleLevel("foo", 2);
  EXPECT_EQ(LevelAt("a/b/foo.pb.cc"), 2);
  SetVerboseModuleLevel("", 4);  // "-inl" alone leaves an empty stem
  EXPECT_EQ(LevelAt("x/-inl.h"), 4);
}

TEST(VlogIsOnTest, DirectoryPatternsMatchFromThePathStart) {
  // A star also crosses slashes: here it stands for "src/host_sw".
  SetVerboseModuleLevel("*/api/graph", 2);
  EXPECT_EQ(LevelAt("src/host_sw/api/graph.cc"), 2);
  // The pattern demands a slash before "api", which this path lacks.
  EXPECT_EQ(LevelAt("api/graph.cc"), kVlogNoMatch);
  SetVerboseModuleLevel("api/device", 5);
  // Without a leading star, a directory pattern has to fit from the first character of the path.
  EXPECT_EQ(LevelAt("host_sw/api/device.cc"), kVlogNoMatch);
  EXPECT_EQ(LevelAt("api/device-inl.h"), 5);
  SetVerboseModuleLevel("grap?er", 1);
  // A pattern without a slash is compared with the stem alone, so the directories do not matter.
  EXPECT_EQ(LevelAt("any/dir/grapher.cc"), 1);
}

TEST(VlogIsOnTest, SetReturnsThePreviousLevelAndNewestEntryWins) {
  EXPECT_EQ(SetVerboseModuleLevel("bar", 2), 0);  // nothing matched: the global level
  EXPECT_EQ(SetVerboseModuleLevel("bar", 3), 2);
  EXPECT_EQ(LevelAt("bar.cc"), 3);
  EXPECT_EQ(SetVerboseModuleLevel("qu*", 1), 0);
  EXPECT_EQ(SetVerboseModuleLevel("qux", 4), 1);  // matched by qu*, a new entry is pushed
  EXPECT_EQ(LevelAt("qux.cc"), 4);
  EXPECT_EQ(LevelAt("quz.cc"), 1);
  // The "qux" entry is newer than "qu*" and is met first, so its 4 is returned rather than 1.
  EXPECT_EQ(SetVerboseModuleLevel("qux", 6), 4);
  EXPECT_EQ(LevelAt("qux.cc"), 6);
}

TEST(VlogIsOnTest, SitesReResolveAfterEveryChange) {
  std::atomic<int32_t> word{kVlogSiteUnresolved};
  EXPECT_FALSE(VLogIsOn(&word, 1, "lib/resolve_me.cc"));
  // Read after the first use, so the word just cached must carry this generation in its low half.
  const int32_t generation = vlog_generation.load();
  EXPECT_EQ(word.load() & 0xffff, generation & 0xffff);
  EXPECT_EQ(word.load() >> 16, kVlogNoMatch);

  SetVerboseModuleLevel("resolve_me", 2);
  EXPECT_EQ(vlog_generation.load(), generation + 1);
  // The same word now holds an outdated generation, so this call searches the list again and finds
  // level 2.
  EXPECT_TRUE(VLogIsOn(&word, 2, "lib/resolve_me.cc"));
  EXPECT_FALSE(VLogIsOn(&word, 3, "lib/resolve_me.cc"));
  EXPECT_EQ(word.load() >> 16, 2);

  SetVerboseModuleLevel("resolve_me", kVlogNoMatch);  // behaves as no match: the global level
  EXPECT_TRUE(VLogIsOn(&word, 0, "lib/resolve_me.cc"));
  EXPECT_FALSE(VLogIsOn(&word, 1, "lib/resolve_me.cc"));
  SetVerboseModuleLevel("resolve_me", 0x10002);  // cached truncated to 16 bits
  EXPECT_EQ(LevelAt("lib/resolve_me.cc"), 2);
}

TEST(VlogIsOnTest, ResolutionKeepsErrno) {
  // A nonzero start value would reveal a resolution that clears or replaces errno.
  errno = EIO;
  LevelAt("keep/errno.cc");
  EXPECT_EQ(errno, EIO);
}

TEST(VlogIsOnTest, ApplyVerboseModulesSkipsBadEntries) {
  EXPECT_TRUE(ApplyVerboseModules("vmodule", "mod_a=1,mod_b=x,mod_c=3"));
  EXPECT_EQ(LevelAt("mod_a.cc"), 1);
  EXPECT_EQ(LevelAt("mod_b.cc"), kVlogNoMatch);
  EXPECT_EQ(LevelAt("mod_c.cc"), 3);
  // With no equals sign left, parsing stops without setting anything; the empty rest after a
  // trailing comma ends the same way.
  EXPECT_TRUE(ApplyVerboseModules("vmodule", "no_equals_here"));
  EXPECT_TRUE(ApplyVerboseModules("vmodule", ""));
  EXPECT_TRUE(ApplyVerboseModules("vmodule", "mod_d=2,"));
  EXPECT_EQ(LevelAt("mod_d.cc"), 2);
}

TEST(VlogIsOnTest, VerboseMessagesFollowTheirFilesLevel) {
  base_testing::InstallAndroidLogCapture();
  base_testing::TakeAndroidLog();
  SetVerboseModuleLevel("vlog_is_on_test", 2);
  // The VLOG(2) statement must stay on the very next line, because its number is compared with the
  // logged text below.
  const int line = __LINE__ + 1;
  VLOG(2) << "level two";
  VLOG(3) << "level three";
  const auto entries = base_testing::TakeAndroidLog();
  ASSERT_EQ(entries.size(), 1u);
  // 2 is Android's verbose priority.
  EXPECT_EQ(entries[0].priority, 2);
  EXPECT_EQ(entries[0].text, "vlog_is_on_test.cc:" + std::to_string(line) + " level two\n");
  SetVerboseModuleLevel("vlog_is_on_test", 0);
  VLOG(1) << "off again";
  EXPECT_TRUE(base_testing::TakeAndroidLog().empty());
}

TEST(VlogIsOnTest, ChangesAreReportedWhenTheModuleItselfIsVerbose) {
  ::testing::internal::CaptureStderr();
  // Names the stem of the file that holds the setter. The new level applies before the report
  // check, so this call and the next are reported, while the one setting 0 already silences
  // itself.
  SetVerboseModuleLevel("vlog_is_on", 1);
  SetVerboseModuleLevel("reported", 7);
  SetVerboseModuleLevel("vlog_is_on", 0);
  SetVerboseModuleLevel("not_reported", 7);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr("vlog_is_on.cc:"));
  EXPECT_THAT(err, ::testing::HasSubstr("] RAW: Set VLOG level for \"reported\" to 7"));
  EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr("not_reported")));
}

}  // namespace
}  // namespace base_logging

namespace base_logging {
namespace {

TEST(VlogIsOnStartUpTest, VerboseModuleValidatorIsRefusedAtStartUp) {
  // `vmodule` carries no registered name, so registering its validator is refused at start-up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the binary afresh, so static initialization runs again in the
  // child and its warning lands in the captured output; the statement itself need only exit. The
  // pattern includes a line number of commandlineflags.cc and must follow it when that code moves.
  EXPECT_EXIT(exit(0), ::testing::ExitedWithCode(0),
              "native : commandlineflags\\.cc:949 Ignoring RegisterValidateFunction\\(\\) for flag "
              "pointer 0x[0-9a-f]+: no flag found at that address\n");
}

}  // namespace
}  // namespace base_logging
