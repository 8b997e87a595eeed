/*
 * Pins down how the two text helpers treat separators, whitespace and empty pieces.
 */
#include "ipu/compiler/representation/text_helpers.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace {

TEST(TextHelpersTest, SplitString) {
  struct Case {
    const char* text;
    // Trimming takes whitespace off the end of a token only, so " a \t" becomes " a". A piece that
    // is empty, or that trimming empties, yields no token.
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

}  // namespace
