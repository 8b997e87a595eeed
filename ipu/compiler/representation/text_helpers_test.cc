#include "ipu/compiler/representation/text_helpers.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace {

TEST(TextHelpersTest, SplitString) {
  struct Case {
    const char* text;
    bool trim;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"a,b,c", false, {"a", "b", "c"}},
      {"a,,b,", false, {"a", "b"}},
      {"", false, {}},
      {",", true, {}},
      {" a \t, b\r\n,\t ", true, {" a", " b"}},
      {" a \t, b", false, {" a \t", " b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitString(c.text, ',', c.trim), c.tokens) << '"' << c.text << '"';
}

TEST(TextHelpersTest, TrimString) {
  EXPECT_EQ(TrimString(" \tbuf0 \r\n", " \t\n\r"), "buf0");
  EXPECT_EQ(TrimString("\"quoted\"", "\""), "quoted");
  EXPECT_EQ(TrimString("a b", " "), "a b");
  EXPECT_EQ(TrimString("  ", " "), "");
  EXPECT_EQ(TrimString("", " "), "");
}

TEST(TextHelpersTest, JoinPathUnlessAbsolute) {
  EXPECT_EQ(JoinPathUnlessAbsolute("dump", "a.visa"), "dump/a.visa");
  EXPECT_EQ(JoinPathUnlessAbsolute("dump", "/tmp/a.visa"), "/tmp/a.visa");
  EXPECT_EQ(JoinPathUnlessAbsolute("dump", ""), "dump/");
}

TEST(TextHelpersTest, StripExtensionCutsFromTheLastDot) {
  const std::pair<const char*, const char*> cases[] = {
      {"pipe.visa", "pipe"}, {"a.b.visa", "a.b"}, {"pipe", "pipe"}, {"", ""},
      {".hidden", ""},       {"trailing.", "trailing"}, {"dir.v1/pipe", "dir"},
  };
  for (const auto& [name, stripped] : cases) EXPECT_EQ(StripExtension(name), stripped) << name;
}

}  // namespace
