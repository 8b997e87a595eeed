#include "base/string_helpers.h"

#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "base/file_helpers.h"
#include "base/math_helpers.h"
#include "gtest/gtest.h"

namespace {

TEST(StringHelpersTest, StripSuffix) {
  EXPECT_EQ(strip_suffix("graph.pcg", ".pcg"), "graph");
  EXPECT_EQ(strip_suffix("x", ""), "x");
  EXPECT_EQ(strip_suffix(".pcg", ".pcg"), "");
  EXPECT_DEATH(strip_suffix("graph.pcg", ".bpisa"), "Check failed: ends_with\\(s, suffix\\) ");
  EXPECT_DEATH(strip_suffix("g", "long g"), "Check failed: ends_with\\(s, suffix\\) ");
}

TEST(StringHelpersTest, InsertOrDie) {
  std::set<int> ids;
  InsertOrDie(&ids, 3);
  InsertOrDie(&ids, 4);
  EXPECT_EQ(ids, (std::set<int>{3, 4}));
  EXPECT_DEATH(InsertOrDie(&ids, 3),
               "Check failed: InsertIfNotPresent\\(m, value\\) duplicate value: 3");
  std::map<std::string, int> names;
  InsertOrDie(&names, "a", 1);
  EXPECT_DEATH(InsertOrDie(&names, "a", 2), "duplicate key: a");
  EXPECT_EQ(names.at("a"), 1);
}

TEST(MathHelpersTest, DivideNoRoundingAndPageSize) {
  EXPECT_EQ(base::divide_no_rounding(12, 4), 3);
  EXPECT_EQ(base::divide_no_rounding(-12, 4), -3);
  EXPECT_EQ(base::divide_no_rounding(0, 7), 0);
  EXPECT_DEATH(base::divide_no_rounding(13, 4), "Check failed: 0 == a % b ");
  EXPECT_DEATH(base::divide_no_rounding(13, 0), "Check failed: b != 0 ");
  EXPECT_EQ(system_page_size(), getpagesize());
  EXPECT_TRUE(base::is_power_of_two(system_page_size()));
}

}  // namespace
