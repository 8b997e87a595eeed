/*
 * Tests the padding, slice and region conversions, together with the range, region, rounding and
 * symbol-name helpers they sit beside. Most tests run a table of inputs with expected results
 * through one function and print the failing case. Two builders supply the addressings: one gives
 * both axes the same range and a single slice, the other adds a one-bit slice field on top of it.
 * Death tests pin the source file and the text of each fatal check, so rewording a condition or
 * renaming a variable used in a CHECK also means changing the expected strings here.
 */
#include "ipu/hal/ipu_types.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/hal/common.h"
#include "ipu/hal/symbol_names.h"
#include "ipu/hal/value_types_test_util.h"

namespace {

// Expected origin of fatal messages raised by the conversions; checks of the range, region and
// rounding helpers are expected from common.cc instead.
const char kFile[] = "ipu_types.cc";

// Formats through the type's own stream operator, so the comparisons pin the exact printed text.
template <typename T>
std::string Text(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// The value -1 stays -1 whatever the offset, while other ids are shifted without a lower bound: 2
// with offset -4 gives -2.
TEST(IpuTypesTest, OffsetValidIdKeepsTheInvalidId) {
  EXPECT_EQ(OffsetValidId(-1, 3), -1);
  EXPECT_EQ(OffsetValidId(-1, -7), -1);
  EXPECT_EQ(OffsetValidId(5, 3), 8);
  EXPECT_EQ(OffsetValidId(0, 0), 0);
  EXPECT_EQ(OffsetValidId(2, -4), -2);
}

// Both ends of a range belong to it, so (3, 7) has length 5 and (3, 3) is not empty. A range whose
// last is one below its first has length 0 and counts as empty, which holds for the default range
// as well as for (7, 6).
TEST(RangeTest, LengthEmptinessAndUnion) {
  EXPECT_EQ(Text(base::Range(-3, 7)), "(-3:7)");
  EXPECT_TRUE(base::Range().IsEmpty());
  EXPECT_EQ(base::Range().GetLength(), 0);
  EXPECT_EQ(base::Range(3, 7).GetLength(), 5);
  EXPECT_FALSE(base::Range(3, 3).IsEmpty());
  struct Case {
    base::Range a, b, hull;
  };
  // The union is the hull of both ranges, so a gap is filled: (4, 9) with (12, 20) gives (4, 20).
  // An empty range must not pull the hull towards its own ends, as (7, 6) with (1, 2) shows.
  const Case cases[] = {
      {base::Range(), base::Range(4, 9), base::Range(4, 9)},    // empty takes the other
      {base::Range(4, 9), base::Range(), base::Range(4, 9)},    // empty other changes nothing
      {base::Range(4, 9), base::Range(12, 20), base::Range(4, 20)},
      {base::Range(-3, 2), base::Range(0, 1), base::Range(-3, 2)},
      {base::Range(10, 11), base::Range(-5, 0), base::Range(-5, 11)},
      {base::Range(7, 6), base::Range(1, 2), base::Range(1, 2)},  // (7, 6) is empty too
  };
  for (const Case& c : cases) {
    base::Range r = c.a;
    r.Union(c.b);
    EXPECT_EQ(r, c.hull) << c.a << " u " << c.b;
  }
}

// A last more than one below the first is an error and not another form of empty: 2 - 5 + 1 is -2.
// The emptiness test is expected to fail on the same length check.
TEST(RangeDeathTest, NegativeLengthStops) {
  EXPECT_FATAL(base::Range(5, 2).GetLength(), "common.cc", "Check failed: length >= 0 (-2 vs. 0) ");
  EXPECT_FATAL(base::Range(5, 2).IsEmpty(), "common.cc", "Check failed: length >= 0 (-2 vs. 0) ");
}

// Ranges are closed at both ends, so sharing one position counts as intersecting and being
// adjacent does not.
TEST(RangeTest, DoesIntersect) {
  struct Case {
    base::Range a, b;
    bool intersect;
  };
  // The last case puts a range at the lowest int32_t value, where subtracting 1 from an end would
  // overflow.
  const Case cases[] = {
      {base::Range(0, 4), base::Range(4, 9), true},    // one shared end
      {base::Range(0, 4), base::Range(5, 9), false},   // adjacent
      {base::Range(2, 3), base::Range(0, 9), true},    // inside
      {base::Range(-9, -2), base::Range(-3, 0), true},
      {base::Range(6, 6), base::Range(6, 6), true},
      {base::Range(), base::Range(-5, 5), false},      // (0, -1) is empty although 0 and -1 lie in the other
      {base::Range(-5, 5), base::Range(3, 2), false},  // empty other
      {base::Range(INT32_MIN, INT32_MIN), base::Range(INT32_MIN, 0), true},
  };
  for (const Case& c : cases) {
    // Checked in both orders, since intersection must not depend on which range is asked.
    EXPECT_EQ(c.a.DoesIntersect(c.b), c.intersect) << c.a << " " << c.b;
    EXPECT_EQ(c.b.DoesIntersect(c.a), c.intersect) << c.b << " " << c.a;
  }
}

// The default region prints as two empty ranges, x before y.
TEST(ImageRegionTest, TextForm) {
  EXPECT_EQ(Text(base::ImageRegion(-2, 63, 0, 7)), "(-2,63:0,7)");
  EXPECT_EQ(Text(base::ImageRegion()), "(0,-1:0,-1)");
}

// A fixed region of 10 by 5 positions is compared with others that lie inside it, equal it,
// overlap it or miss it.
TEST(ImageRegionTest, RangesIntersectionAndInclusion) {
  const base::ImageRegion a(0, 9, 0, 4);
  EXPECT_EQ(a.GetRangeX(), base::Range(0, 9));
  EXPECT_EQ(a.GetRangeY(), base::Range(0, 4));
  EXPECT_EQ(a.ToString(), "left=0, right=9, top=0, bottom=4");
  struct Case {
    base::ImageRegion other;
    bool intersects, includes;
    base::ImageRegion intersection;
  };
  // Each axis is intersected by itself, and an axis without overlap becomes (0, -1). In the fourth
  // case x misses but y keeps 0 to 4, so one empty axis does not clear the other.
  const Case cases[] = {
      {{2, 3, 1, 2}, true, true, {2, 3, 1, 2}},
      {{0, 9, 0, 4}, true, true, {0, 9, 0, 4}},
      {{5, 12, 3, 8}, true, false, {5, 9, 3, 4}},
      {{10, 12, 0, 4}, false, false, {0, -1, 0, 4}},  // x apart, y overlaps
      {{-3, -1, 5, 6}, false, false, {0, -1, 0, -1}},
      {{9, 9, 4, 4}, true, true, {9, 9, 4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.other.ToString());
    EXPECT_EQ(a.DoesIntersect(c.other), c.intersects);
    // Intersecting is symmetric, so it is tested both ways; inclusion is not and is asked of the
    // outer region only.
    EXPECT_EQ(c.other.DoesIntersect(a), c.intersects);
    EXPECT_EQ(a.DoesInclude(c.other), c.includes);
    EXPECT_EQ(a.Intersection(c.other), c.intersection);
  }
}

// The messages tell which region was bad: IsValid() stands for the region the method is called on
// and other.IsValid() for its argument. A default region is empty and therefore not valid for
// these tests, unlike the default range, which the range methods accept.
TEST(ImageRegionDeathTest, InvalidRegionsStop) {
  EXPECT_FATAL(base::ImageRegion(3, 2, 0, 0).GetRangeX(), "common.cc",
               "Check failed: left <= right left=3, right=2, top=0, bottom=0");
  EXPECT_FATAL(base::ImageRegion(0, 0, 1, 0).GetRangeY(), "common.cc",
               "Check failed: top <= bottom left=0, right=0, top=1, bottom=0");
  EXPECT_FATAL(base::ImageRegion().DoesIntersect(base::ImageRegion(0, 1, 0, 1)), "common.cc",
               "Check failed: IsValid() ");
  EXPECT_FATAL(base::ImageRegion(0, 1, 0, 1).DoesInclude(base::ImageRegion()), "common.cc",
               "Check failed: other.IsValid() ");
}

// An empty range is included everywhere, even in another empty one, while (0, 0) holds one
// position and so does not fit into an empty range. A range that sticks out at either end is not
// included.
TEST(RangeTest, DoesInclude) {
  const struct {
    base::Range outer, inner;
    bool includes;
  } cases[] = {
      {base::Range(0, 9), base::Range(), true},     // an empty range lies in every range
      {base::Range(), base::Range(), true},
      {base::Range(), base::Range(0, 0), false},    // an empty range includes nothing else
      {base::Range(0, 9), base::Range(0, 9), true},
      {base::Range(0, 9), base::Range(3, 4), true},
      {base::Range(0, 9), base::Range(-1, 4), false},
      {base::Range(0, 9), base::Range(5, 10), false},
      {base::Range(-4, -2), base::Range(-3, -3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.outer.DoesInclude(c.inner), c.includes) << c.outer << " " << c.inner;
}

// Ranges and regions must also stream into a log message, not only into a standard stream.
TEST(RangeTest, LogMessagesPrintTheTextForms) {
  std::vector<std::string> lines;
  {
    // The inner block ends the message's lifetime before the collected lines are read.
    base_logging::LogMessage message("common_test.cc", 1, base_logging::INFO, &lines);
    message << base::Range(-1, 5);
    message << base::ImageRegion(1, 2, 3, 4);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("(-1:5)(1,2:3,4)"), std::string::npos) << lines[0];
}

// Compares both rounding functions with a plain search that steps one value at a time until the
// remainder fits. The search adds modulo before taking the remainder again, because % in C++
// follows the sign of the dividend: -9 % 4 is -1, which becomes 3. For -9 with modulo 4 and
// remainder 0 it finds -12 below and -8 above.
TEST(RoundToMultipleTest, EveryRemainderAroundNegativeValues) {
  for (const int64_t value : {-9, -5, -4, -1, 0, 3}) {
    for (int64_t modulo : {1, 4, 5}) {
      for (int64_t remainder = 0; remainder < modulo; ++remainder) {
        int64_t down = value;
        while (((down % modulo) + modulo) % modulo != remainder) --down;
        int64_t up = value;
        while (((up % modulo) + modulo) % modulo != remainder) ++up;
        EXPECT_EQ(base::round_down_to_multiple(value, modulo, remainder), down) << value << " " << modulo << " " << remainder;
        EXPECT_EQ(base::round_up_to_multiple(value, modulo, remainder), up) << value << " " << modulo << " " << remainder;
      }
    }
  }
}

TEST(RoundToMultipleTest, LargestNotAboveAndSmallestNotBelow) {
  struct Case {
    int64_t value, modulo, remainder, down, up;
  };
  // A value that already has the remainder is returned both ways. Otherwise the results are one
  // modulo apart: 10 with modulo 4 and remainder 3 lies between 7 and 11. The INT64 cases have
  // answers that still fit, so they show that no intermediate step may leave the type.
  const Case cases[] = {
      {10, 4, 0, 8, 12},   {12, 4, 0, 12, 12}, {-1, 4, 0, -4, 0},  {-4, 4, 0, -4, -4}, {0, 4, 0, 0, 0},
      {10, 4, 3, 7, 11},   {11, 4, 3, 11, 11}, {-7, 5, 2, -8, -3}, {5, 1, 0, 5, 5},    {-13, 8, 7, -17, -9},
      {INT64_MAX, 2, 1, INT64_MAX, INT64_MAX}, {INT64_MIN, 2, 0, INT64_MIN, INT64_MIN},
      {INT64_MIN + 1, 4, 0, INT64_MIN, INT64_MIN + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " mod " << c.modulo << " rem " << c.remainder);
    EXPECT_EQ(base::round_down_to_multiple(c.value, c.modulo, c.remainder), c.down);
    EXPECT_EQ(base::round_up_to_multiple(c.value, c.modulo, c.remainder), c.up);
  }
}

// The remainder must satisfy 0 <= remainder < modulo. A modulo of 0 leaves no valid remainder, so
// it is stopped by the same check before a division could take place.
TEST(RoundToMultipleDeathTest, RemainderOutsideTheModuloStops) {
  EXPECT_FATAL(base::round_down_to_multiple(5, 4, -1), "common.cc", "Check failed: remainder >= 0 (-1 vs. 0) ");
  EXPECT_FATAL(base::round_up_to_multiple(5, 4, 4), "common.cc", "Check failed: remainder < modulo (4 vs. 4) ");
  EXPECT_FATAL(base::round_down_to_multiple(5, 0, 0), "common.cc", "Check failed: remainder < modulo (0 vs. 0) ");
}

// The result takes the sign of the divisor: -1 with 4 gives 3, and 5 with -4 gives -3 because the
// quotient rounds down to -2 and 5 - 8 is -3.
TEST(RemainderTest, RoundsTowardsMinusInfinity) {
  EXPECT_EQ(base::remainder_round_minus_inf(7, 4), 3);
  EXPECT_EQ(base::remainder_round_minus_inf(-1, 4), 3);
  EXPECT_EQ(base::remainder_round_minus_inf(-8, 4), 0);
  EXPECT_EQ(base::remainder_round_minus_inf(5, -4), -3);
  EXPECT_EQ(base::remainder_round_minus_inf(int64_t{-5}, 2), 1);
}

TEST(PaddingTest, ModesPrintAsTheDumpsName) {
  const std::pair<PaddingMode, const char*> cases[] = {
      {PADDING_NO_PAD, "no_pad"},
      {PADDING_CONSTANT, "constant"},
      {PADDING_PERIODIC, "periodic"},
      {PADDING_SYMMETRIC, "symmetric"},
      {PADDING_MIRROR_IMAGE, "mirror_image"},
      {PADDING_MIRROR_INTERIOR, "mirror_interior"},
      {PADDING_REPEAT_IMAGE, "repeat_image"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.first), c.second);
  // The defaults print as no padding with value 0 and an empty region; the second check changes
  // all three fields to show that each reaches the text.
  PaddingParameter padding;
  EXPECT_EQ(Text(padding), "no_pad(0) padding_region (0,-1:0,-1)");
  padding.method = PADDING_PERIODIC;
  padding.value_or_period = 4;
  padding.padding_region = base::ImageRegion(-2, 3, 5, 9);
  EXPECT_EQ(Text(padding), "periodic(4) padding_region (-2,3:5,9)");
}

// The enum has a fixed underlying type, so casting 7, one past the last enumerator, is well
// defined and reaches the fatal log behind the switch.
TEST(PaddingDeathTest, ModeOutsideTheTableStops) {
  EXPECT_FATAL(Text(static_cast<PaddingMode>(7)), kFile, "Unreachable code ");
}

// Gives x and y the same range and leaves the slice width at 0, so a conversion along either axis
// has the same numbers to work with.
AbstractAddressing Addressing(PaddingMode mode, int32_t period, int32_t lo, int32_t hi) {
  AbstractAddressing a;
  a.padding_mode = mode;
  a.value_or_period = period;
  a.x_abstract_min = a.y_abstract_min = lo;
  a.x_abstract_max = a.y_abstract_max = hi;
  return a;
}

TEST(PaddingTest, PaddedCoordinatesMapIntoTheImage) {
  struct Case {
    PaddingMode mode;
    int32_t c;
    int32_t n;
    CoordinateRun expected;
  };
  // Names for the reversed flag, so that the table reads as directions.
  const bool up = false, down = true;
  // Periodic starts on a period boundary can return several repeats, as -8 does with two periods
  // of 4; others return what is left of their period, so -1 starts at 3 with 1 position. At 97 the
  // coordinate is already inside, and the run of 3 comes from the end of the image at 99 and not
  // from the period.
  const Case cases[] = {
      // Range [0, 99] throughout; period 4 for periodic padding.
      {PADDING_NO_PAD, -5, 7, {-5, up, 7, 1}},
      {PADDING_CONSTANT, 120, 3, {120, up, 3, 1}},
      {PADDING_NO_PAD, 98, 7, {98, up, 7, 1}},  // no clipping at all without remapping
      {PADDING_PERIODIC, -1, 8, {3, up, 1, 1}},
      {PADDING_PERIODIC, -4, 8, {0, up, 4, 1}},
      {PADDING_PERIODIC, -8, 8, {0, up, 4, 2}},
      {PADDING_PERIODIC, -6, 8, {2, up, 2, 1}},
      {PADDING_PERIODIC, 100, 8, {96, up, 4, 2}},
      {PADDING_PERIODIC, 100, 3, {96, up, 3, 1}},
      {PADDING_PERIODIC, 101, 8, {97, up, 3, 1}},
      {PADDING_PERIODIC, 97, 8, {97, up, 3, 1}},
      {PADDING_MIRROR_IMAGE, -1, 5, {0, down, 1, 1}},
      {PADDING_MIRROR_IMAGE, -2, 5, {1, down, 2, 1}},
      {PADDING_MIRROR_IMAGE, 100, 5, {99, down, 5, 1}},
      {PADDING_MIRROR_IMAGE, -250, 5, {49, down, 5, 1}},  // reflected three times
      {PADDING_MIRROR_INTERIOR, -1, 5, {1, down, 2, 1}},
      {PADDING_MIRROR_INTERIOR, 100, 5, {98, down, 5, 1}},
      {PADDING_REPEAT_IMAGE, -1, 5, {99, up, 1, 1}},
      {PADDING_REPEAT_IMAGE, 100, 5, {0, up, 5, 1}},
      {PADDING_REPEAT_IMAGE, 250, 5, {50, up, 5, 1}},
      {PADDING_SYMMETRIC, 50, 80, {50, up, 50, 1}},  // inside the image nothing is remapped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " c " << c.c << " n " << c.n);
    const AbstractAddressing a = Addressing(c.mode, 4, 0, 99);
    // Both axes have the same range here, so they must agree; a mismatch would mean that one of
    // them reads the wrong pair of limits.
    EXPECT_EQ(a.MapPaddedCoordinate(AddressingAxis::kY, c.c, false, c.n), c.expected);
    EXPECT_EQ(a.MapPaddedCoordinate(AddressingAxis::kX, c.c, false, c.n), c.expected);
  }
  // A reversed run counts the positions below the coordinate.
  const AbstractAddressing a = Addressing(PADDING_NO_PAD, 0, 0, 99);
  AbstractAddressing mirror = Addressing(PADDING_MIRROR_IMAGE, 0, 0, 99);
  // Going down from 10, the mirror mode stops at 0 and leaves 11 positions, while the mode without
  // padding returns all 100 unclipped.
  EXPECT_EQ(mirror.MapPaddedCoordinate(AddressingAxis::kY, 10, true, 100),
            (CoordinateRun{10, true, 11, 1}));
  EXPECT_EQ(a.MapPaddedCoordinate(AddressingAxis::kY, 10, true, 100),
            (CoordinateRun{10, true, 100, 1}));
}

// Covers inputs for which remapping has no rule or would not come to an end, each of which must
// stop with a fatal message.
TEST(PaddingDeathTest, RemappingsThatCannotEndStop) {
  // This mode has no remapping rule, so it fails on either side of the range, although coordinates
  // inside it are accepted.
  const AbstractAddressing symmetric = Addressing(PADDING_SYMMETRIC, 0, 0, 99);
  EXPECT_FATAL(symmetric.MapPaddedCoordinate(AddressingAxis::kY, -1, false, 4), kFile,
               "Unimplemented code ");
  EXPECT_FATAL(symmetric.MapPaddedCoordinate(AddressingAxis::kY, 100, false, 4), kFile,
               "Unimplemented code ");
  // A mode value outside the enum passes the checks before the loop and is caught by the loop's
  // own default case.
  const AbstractAddressing beyond = Addressing(static_cast<PaddingMode>(9), 0, 0, 99);
  EXPECT_FATAL(beyond.MapPaddedCoordinate(AddressingAxis::kY, 100, false, 4), kFile,
               "Unimplemented code ");
  const AbstractAddressing no_period = Addressing(PADDING_PERIODIC, 0, 0, 99);
  EXPECT_FATAL(no_period.MapPaddedCoordinate(AddressingAxis::kY, -1, false, 4), kFile,
               "Check failed: value_or_period > 0 (0 vs. 0) ");
  // With the single position 5, an interior mirror would swing between 4 and 6 forever, so the
  // range needs at least two positions.
  const AbstractAddressing one_position = Addressing(PADDING_MIRROR_INTERIOR, 0, 5, 5);
  EXPECT_FATAL(one_position.MapPaddedCoordinate(AddressingAxis::kY, 4, false, 4), kFile,
               "Check failed: a_abstract_max > a_abstract_min (5 vs. 5) ");
  // With the limits the wrong way round, the repeat step hi - lo + 1 is -1 and would carry 9
  // further away instead of back.
  const AbstractAddressing inverted = Addressing(PADDING_REPEAT_IMAGE, 0, 5, 3);
  EXPECT_FATAL(inverted.MapPaddedCoordinate(AddressingAxis::kX, 9, false, 4), kFile,
               "Check failed: a_abstract_max >= a_abstract_min (3 vs. 5) ");
  // A mirror image of one position is well defined.
  const AbstractAddressing single = Addressing(PADDING_MIRROR_IMAGE, 0, 5, 5);
  // Two reflections are needed, 3 to 6 and 6 to 5, so the direction ends up forward again, and the
  // one position limits the run to 1.
  EXPECT_EQ(single.MapPaddedCoordinate(AddressingAxis::kY, 3, false, 4),
            (CoordinateRun{5, false, 1, 1}));
}

// Slice id in bit 4 of x: positions 0x00-0x0F and 0x20-0x2F are slice 0, 0x10-0x1F and 0x30-0x3F
// slice 1; each slice holds buffer positions 0-31.
AbstractAddressing TwoSlices(int32_t lo = 0, int32_t hi = 0x3F) {
  // The slice settings affect x only. The y range is set back to 0 to 99 so that lo and hi change
  // nothing but x.
  AbstractAddressing a = Addressing(PADDING_NO_PAD, 0, lo, hi);
  a.slice_id_width = 1;
  a.slice_id_lsb = 4;
  a.y_abstract_min = 0;
  a.y_abstract_max = 99;
  return a;
}

// Coordinates 0x35 and 0x25 both convert to 0x15, since they differ only in the slice bit; a
// buffer coordinate identifies a position only together with its slice.
TEST(SliceTest, SliceIdsAndBufferCoordinates) {
  const AbstractAddressing a = TwoSlices();
  EXPECT_EQ(a.GetSliceId(0x35), 1);
  EXPECT_EQ(a.ToBufferCoordinate(AddressingAxis::kX, 0x35), 0x15);
  EXPECT_EQ(a.GetSliceId(0x0F), 0);
  EXPECT_EQ(a.GetSliceId(0x2F), 0);
  EXPECT_EQ(a.GetSliceId(-20), 0);    // clamped to 0
  EXPECT_EQ(a.GetSliceId(0x100), 1);  // clamped to 0x3F
  EXPECT_EQ(a.ToBufferCoordinate(AddressingAxis::kX, 0x25), 0x15);
  EXPECT_EQ(a.ToBufferCoordinate(AddressingAxis::kX, -3), -3);         // below: from lo
  // 0x42 lies 3 above hi, and hi itself converts to 0x1F.
  EXPECT_EQ(a.ToBufferCoordinate(AddressingAxis::kX, 0x42), 0x1F + 3);  // above: from hi
  EXPECT_EQ(a.ToBufferCoordinate(AddressingAxis::kY, 0x35), 0x35);     // y has no slice field
  // Positions of another slice map to the slice's first position at or after them.
  EXPECT_EQ(a.ToSliceBufferCoordinate(AddressingAxis::kX, 0x15, 0), 16);  // 0x20
  EXPECT_EQ(a.ToSliceBufferCoordinate(AddressingAxis::kX, 0x25, 1), 16);  // 0x30
  EXPECT_EQ(a.ToSliceBufferCoordinate(AddressingAxis::kX, 0x05, 1), 0);   // 0x10
  EXPECT_EQ(a.ToSliceBufferCoordinate(AddressingAxis::kX, 0x25, 0), 0x15);
  // Above the range as at hi (0x3F, slice 1): the next slice-0 position would be 0x40.
  EXPECT_EQ(a.ToSliceBufferCoordinate(AddressingAxis::kX, 0x45, 0), 32);
}

// A forward run ends before the next multiple of 16 and a downward run ends on one, as long as
// that boundary lies inside the range.
TEST(SliceTest, RunsStopAtSliceBoundaries) {
  const AbstractAddressing a = TwoSlices();
  // The next slice starts at 0x20, which leaves 0x1E and 0x1F.
  EXPECT_EQ(a.MapCoordinateRun(AddressingAxis::kX, 0x1E, 10), (CoordinateRun{0x1E, false, 2, 1}));
  // The last slice field of the range does not limit the run.
  EXPECT_EQ(a.MapCoordinateRun(AddressingAxis::kX, 0x30, 40), (CoordinateRun{0x30, false, 40, 1}));
  EXPECT_EQ(a.MapCoordinateRun(AddressingAxis::kY, 0x1E, 10), (CoordinateRun{0x1E, false, 10, 1}));
  // Going down from 0x21, only 0x21 and 0x20 are in the slice.
  EXPECT_EQ(a.LimitRunToSlice(AddressingAxis::kX, 0x21, true, 10), 2);
  EXPECT_EQ(a.LimitRunToSlice(AddressingAxis::kX, 0x0C, true, 20), 13);  // down to 0x00
  EXPECT_EQ(TwoSlices(0x08, 0x3F).LimitRunToSlice(AddressingAxis::kX, 0x0C, true, 20),
            20);  // the slice starts below the range
  const AbstractAddressing shifted = TwoSlices(0x10, 0x3F);
  // Below the range: the positions up to lo plus the run inside the first slice.
  EXPECT_EQ(shifted.LimitRunToSlice(AddressingAxis::kX, 0x0C, false, 30), 20);
  EXPECT_EQ(shifted.LimitRunToSlice(AddressingAxis::kX, 0x0C, false, 8), 8);
  // Above the range, reversed: the positions down to hi plus the run inside the last slice.
  EXPECT_EQ(shifted.LimitRunToSlice(AddressingAxis::kX, 0x42, true, 40), 3 + 16);
  // A repeated periodic run that a slice boundary shortens repeats no longer.
  AbstractAddressing periodic = TwoSlices();
  periodic.padding_mode = PADDING_PERIODIC;
  periodic.value_or_period = 4;
  EXPECT_EQ(periodic.MapCoordinateRun(AddressingAxis::kY, 100, 8),
            (CoordinateRun{96, false, 4, 2}));
  // The remapped run ends at 0x3F and the next boundary, 0x40, is above the range, so the run is
  // not shortened and both repeats remain.
  EXPECT_EQ(periodic.MapCoordinateRun(AddressingAxis::kX, 0x40, 8),
            (CoordinateRun{0x3C, false, 4, 2}));
  // The last period is 0x1E to 0x21 and crosses the boundary at 0x20, so the run of 4 is cut to 2
  // and its repeat count falls from 2 to 1.
  AbstractAddressing short_periodic = TwoSlices(0, 0x21);
  short_periodic.padding_mode = PADDING_PERIODIC;
  short_periodic.value_or_period = 4;
  EXPECT_EQ(short_periodic.MapCoordinateRun(AddressingAxis::kX, 0x22, 8),
            (CoordinateRun{0x1E, false, 2, 1}));
}

// Covers the whole walk over a range: remapping, cutting at slices, skipping runs of the other
// slice and joining what remains.
TEST(SliceTest, AbstractRangesConvertToTheSlicesBufferRange) {
  struct Case {
    const char* name;
    AbstractAddressing addressing;
    AddressingAxis axis;
    int32_t first, last, slice;
    base::Range expected;
  };
  AbstractAddressing mirror_y = TwoSlices();
  mirror_y.padding_mode = PADDING_MIRROR_IMAGE;
  AbstractAddressing repeat_y = TwoSlices();
  repeat_y.padding_mode = PADDING_REPEAT_IMAGE;
  AbstractAddressing periodic_y = TwoSlices();
  periodic_y.padding_mode = PADDING_PERIODIC;
  periodic_y.value_or_period = 4;
  // From 0x18 to 0x27 the walk makes two runs: 0x18 to 0x1F in slice 1 gives 8 to 15, and 0x20 to
  // 0x27 in slice 0 gives 16 to 23. Left of the image, -4 to 3 is one run that keeps its negative
  // offset. Repeated y reads 98 to 99 and then 0 to 10, and the hull of the two is 0 to 99. At 104
  // only 2 positions are wanted, less than a period, so the result is 96 to 97.
  const Case cases[] = {
      {"whole x range, slice 0", TwoSlices(), AddressingAxis::kX, 0, 0x3F, 0, {0, 31}},
      {"whole x range, slice 1", TwoSlices(), AddressingAxis::kX, 0, 0x3F, 1, {0, 31}},
      {"x inside slice 1 only, slice 0", TwoSlices(), AddressingAxis::kX, 0x10, 0x1F, 0, {0, -1}},
      {"x across a boundary, slice 0", TwoSlices(), AddressingAxis::kX, 0x18, 0x27, 0, {16, 23}},
      {"x across a boundary, slice 1", TwoSlices(), AddressingAxis::kX, 0x18, 0x27, 1, {8, 15}},
      {"x left of the image", TwoSlices(), AddressingAxis::kX, -4, 3, 0, {-4, 3}},
      {"y mirrored above the top", mirror_y, AddressingAxis::kY, -2, 10, 0, {0, 10}},
      {"y repeated above the top", repeat_y, AddressingAxis::kY, -2, 10, 1, {0, 99}},
      {"y periodic below the bottom", periodic_y, AddressingAxis::kY, 96, 103, 0, {96, 99}},
      {"y periodic far below", periodic_y, AddressingAxis::kY, 104, 105, 0, {96, 97}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.addressing.ConvertAbstractRangeToBufferRange(c.axis, c.first, c.last, c.slice),
              c.expected);
  }
}

// Slices divide x alone, so y values 3 to 8 come back unchanged for both slices.
TEST(SliceTest, RegionsConvertPerAxis) {
  const AbstractAddressing a = TwoSlices();
  EXPECT_EQ(ConvertAbstractRegionToBufferRegion(a, base::ImageRegion(0x18, 0x27, 3, 8), 1),
            base::ImageRegion(8, 15, 3, 8));
  // Nothing of the slice in x: an empty x range, y converted as usual.
  EXPECT_EQ(ConvertAbstractRegionToBufferRegion(a, base::ImageRegion(0x10, 0x1F, 3, 8), 0),
            base::ImageRegion(0, -1, 3, 8));
  // Empty regions come back unchanged, even where the addressing could not convert them.
  AbstractAddressing invalid = a;
  // Puts the upper x limit below the lower one, which a conversion would stop on; getting the
  // region back shows that emptiness is tested before the addressing is used.
  invalid.x_abstract_max = -5;
  EXPECT_EQ(ConvertAbstractRegionToBufferRegion(invalid, base::ImageRegion(5, 4, 0, 3), 0),
            base::ImageRegion(5, 4, 0, 3));
  EXPECT_EQ(ConvertAbstractRegionToBufferRegion(invalid, base::ImageRegion(0, 4, 3, 2), 0),
            base::ImageRegion(0, 4, 3, 2));
}

// The limits are checked during the conversion and not when the struct is filled in, so a bad
// addressing goes unnoticed until it is used.
TEST(SliceDeathTest, InvalidRangesStop) {
  AbstractAddressing a = TwoSlices();
  a.x_abstract_min = 5;
  a.x_abstract_max = 0;
  EXPECT_FATAL(a.GetSliceId(3), kFile, "Check failed: x_abstract_max >= x_abstract_min (0 vs. 5) ");
  // x is converted first and fails when the slice id of its first run is looked up.
  EXPECT_FATAL(ConvertAbstractRegionToBufferRegion(a, base::ImageRegion(0, 4, 0, 4), 0), kFile,
               "Check failed: x_abstract_max >= x_abstract_min (0 vs. 5) ");
  AbstractAddressing y = TwoSlices();
  y.y_abstract_min = 5;
  y.y_abstract_max = 0;
  EXPECT_FATAL(y.ToBufferCoordinate(AddressingAxis::kY, 3), kFile,
               "Check failed: a_abstract_max >= a_abstract_min (0 vs. 5) ");
  // Here x converts normally, and the failure comes from the y conversion, whose check uses the
  // axis-neutral variable names.
  EXPECT_FATAL(ConvertAbstractRegionToBufferRegion(y, base::ImageRegion(0, 4, 0, 4), 0), kFile,
               "Check failed: a_abstract_max >= a_abstract_min (0 vs. 5) ");
  // Called directly, the range conversion rejects last below first; the region function returns
  // such regions before it gets that far.
  EXPECT_FATAL(TwoSlices().ConvertAbstractRangeToBufferRange(AddressingAxis::kX, 4, 3, 0), kFile,
               "Check failed: buffer_coordinate_max >= buffer_coordinate_min (3 vs. 4) ");
}

// Range kinds 0, 1 and 2 select start, end and step. Other kinds, negative ones included, leave
// that part of the name out but keep both dots, as in "__k..0".
TEST(SymbolNamesTest, ReservedNames) {
  EXPECT_EQ(MakeRangeSymbolName("k", 0, 1), "__k.start.1");
  EXPECT_EQ(MakeRangeSymbolName("k", 1, 0), "__k.end.0");
  EXPECT_EQ(MakeRangeSymbolName("k", 2, 0), "__k.step.0");
  EXPECT_EQ(MakeRangeSymbolName("k", 7, 0), "__k..0");
  EXPECT_EQ(MakeRangeSymbolName("prog", -1, 12), "__prog..12");
  EXPECT_EQ(MakeInputSymbolName("a", "b", "c"), "__a.b.input.c");
  EXPECT_EQ(MakeOutputSymbolName("p", "buf", "right"), "__p.buf.output.right");
  EXPECT_EQ(MakePaddingSymbolName("p", "buf", "bottom"), "__p.buf.padding.bottom");
  EXPECT_EQ(MakeUpdateBoundSymbolName("a", "b", "c"), "__a.b.update_bound.c");
}

// Walks the kinds 1 to 10 and then tries the first value outside the table on each side, 11 and
// -1, which must be stopped before the table is read.
TEST(MemoryEntrySizeTest, InstructionEntriesAreBytesOthersHalfWords) {
  EXPECT_EQ(GetMemoryEntrySizeBytes(0), 1);
  for (int32_t kind = 1; kind <= 10; ++kind) EXPECT_EQ(GetMemoryEntrySizeBytes(kind), 2) << kind;
  EXPECT_FATAL(GetMemoryEntrySizeBytes(11), kFile,
               "Check failed: (memory_kind >= 0) && (memory_kind <= 10) ");
  EXPECT_FATAL(GetMemoryEntrySizeBytes(-1), kFile,
               "Check failed: (memory_kind >= 0) && (memory_kind <= 10) ");
}

}  // namespace
