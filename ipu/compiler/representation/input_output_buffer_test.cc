/*
 * Exercises the record that describes one kernel buffer: construction, merging, coordinate and
 * region mapping, local addressing and text output, along with line buffer mappings, start
 * alignment and scale factors read out of a program. Most tests build a record through Make, call
 * one operation and compare exact numbers. Ranges and regions are inclusive at both ends, so 0..-1
 * is the empty range. Broken preconditions are checked through EXPECT_FATAL, which names the
 * source file and the message text, so rewording or reordering a check in the library shows up
 * here. The scale factor tests use a fixture that holds a small program whose load and clamp
 * instructions are walked backwards.
 */
#include "ipu/compiler/representation/input_output_buffer.h"

#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/line_buffer_mapping.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"

namespace {

using InputOutputBufferTest = ir_testing::FatalTextTest;

// Sets all the bits first and calls Update once at the end, even for an empty list. Tests that
// need something other than plain 16-bit elements build their modifiers here.
InstructionModifiers Modifiers(std::vector<int> bits) {
  InstructionModifiers modifiers;
  for (int bit : bits) modifiers.Set(bit);
  modifiers.Update();
  return modifiers;
}

// Initialised before main runs, so it is ready when the test bodies reach it through Make.
const InstructionModifiers kB16 = Modifiers({INSTRUCTION_MODIFIER_b16});

// A full-form record with empty write offsets, no base address or count, 16-bit elements.
InputOutputBuffer Make(const std::string& name, int32_t type, int64_t scale_x, int64_t scale_y, int64_t divisor_x,
                       int64_t divisor_y, int64_t min_x, int64_t max_x, int64_t min_y, int64_t max_y,
                       int64_t min_z = 0, int64_t max_z = 0) {
  // Both scales come before both divisors, and a mix-up would compile silently because they are
  // all int64_t. The two 0, -1 pairs are the empty write ranges for x and y; the closing -1, -1,
  // 16 are base address, count and element width.
  return InputOutputBuffer(name, type, kB16, 0, scale_x, scale_y, divisor_x, divisor_y, min_x, max_x, min_y, max_y,
                           min_z, max_z, 0, -1, 0, -1, -1, -1, 16);
}

// Takes the edges as left, right, top, bottom, not as x, y, width, height. The label goes into the
// message because a failure is reported at the line inside this helper and not at the caller.
void ExpectRegion(const base::ImageRegion& actual, int64_t left, int64_t right, int64_t top, int64_t bottom,
                  const std::string& label) {
  EXPECT_EQ(actual, base::ImageRegion(left, right, top, bottom))
      << label << ": " << actual.left << "," << actual.right << "," << actual.top << "," << actual.bottom;
}

// Construction widens offsets outwards to whole divisors. With divisor 2, x -3..3 becomes -4..4,
// and y -1..2 becomes -2..2 because 2 is already a multiple. The planes are made to start at 0
// although 2 was passed, while the last plane stays 5.
TEST_F(InputOutputBufferTest, InitNormalises) {
  const InputOutputBuffer buffer = Make("b", IO_INPUT, 1, 1, 2, 2, -3, 3, -1, 2, 2, 5);
  EXPECT_EQ(buffer.min_offset_x_, -4);
  EXPECT_EQ(buffer.max_offset_x_, 4);
  EXPECT_EQ(buffer.min_offset_y_, -2);
  EXPECT_EQ(buffer.max_offset_y_, 2);
  EXPECT_EQ(buffer.min_z_, 0);
  EXPECT_EQ(buffer.max_z_, 5);
  // The line buffer takes the name of the record at construction, but it has no address until a
  // pool and a line buffer id are filled in.
  EXPECT_EQ(buffer.line_buffer_mapping_.line_buffer_name, "b");
  EXPECT_FALSE(buffer.HasLineBufferAddress());
  EXPECT_EQ(buffer.scale_factor_x_.min_, 1);
  EXPECT_EQ(buffer.scale_factor_x_.max_, 1);

  // Preloading follows from the type alone: inputs, outputs and accumulators are streamed, while
  // tables, constants and local memory are loaded up front. A new buffer type needs a row here.
  const std::vector<std::pair<int32_t, bool>> preload = {
      {IO_INPUT, false}, {IO_OUTPUT, false},         {IO_LUT, true},         {IO_CONSTANTS, true},
      {IO_ACCUMULATOR, false}, {IO_LOCAL, true}, {IO_BLOCK_CONSTANTS, true}, {IO_GROUP_LOCAL, true},
  };
  for (const auto& entry : preload) {
    EXPECT_EQ(Make("b", entry.first, 1, 1, 1, 1, 0, 0, 0, 0).preload_, entry.second) << entry.first;
  }

  // The short form: each offset is both ends; the element width follows the modifiers.
  const InputOutputBuffer short_form("s", IO_CONSTANTS, Modifiers({INSTRUCTION_MODIFIER_s, INSTRUCTION_MODIFIER_b32}),
                                     7, 1, 1, 1, 1, 2, -3, 0, 4);
  EXPECT_EQ(short_form.min_offset_x_, 2);
  EXPECT_EQ(short_form.max_offset_x_, 2);
  EXPECT_EQ(short_form.min_offset_y_, -3);
  EXPECT_EQ(short_form.element_width_, 32);
  EXPECT_EQ(short_form.base_address_, -1);
  EXPECT_EQ(short_form.count_, -1);
  EXPECT_EQ(short_form.buffer_id_, 7);
}

// This constructor copies the description field by field and skips the normalisation that the
// other constructors apply. The cases are picked so that running it by mistake would change a
// compared value.
TEST_F(InputOutputBufferTest, HostApiDescriptionIsTakenOverWithoutInit) {
  struct Case {
    const char* label;
    HostApiBufferDescription description;
  };
  // The scaling list is read as scale x, scale y, divisor x, divisor y. It must hold four entries,
  // since the indexing is unchecked.
  const auto make = [](const char* name, int32_t type, InstructionModifiers modifiers, std::vector<int32_t> scaling,
                       base::Range x, base::Range y, base::Range write_x, base::Range write_y, base::Range z) {
    HostApiBufferDescription d;
    d.name = name;
    d.type = type;
    d.modifiers = modifiers;
    d.scale_x = scaling[0];
    d.scale_y = scaling[1];
    d.divisor_x = scaling[2];
    d.divisor_y = scaling[3];
    d.offset_x = x;
    d.offset_y = y;
    d.write_offset_x = write_x;
    d.write_offset_y = write_y;
    d.z = z;
    return d;
  };
  // The description holds 32-bit values and the record 64-bit ones. Using both extremes catches a
  // conversion that loses the sign, such as the smallest value turning into a large positive
  // number.
  const int32_t kMin = std::numeric_limits<int32_t>::min();
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  const Case cases[] = {
      {"read only", make("in", IO_INPUT, kB16, {2, 1, 1, 1}, {-1, 1}, {-2, 0}, {}, {}, {0, 2})},
      // Init would round the offsets to whole divisors (-4..4, -2..2) and start the planes at 0.
      {"offsets between divisors, planes from 1",
       make("out", IO_OUTPUT, kB16, {1, 1, 2, 2}, {-3, 3}, {-1, 1}, {-3, 3}, {-1, 1}, {1, 2})},
      // The element width stays 16 whatever the modifiers say.
      {"32-bit accumulator",
       make("acc", IO_ACCUMULATOR, Modifiers({INSTRUCTION_MODIFIER_s, INSTRUCTION_MODIFIER_b32}), {1, 3, 4, 1},
            {0, 0}, {0, 7}, {-2, 5}, {0, 0}, {0, 0})},
      {"32-bit extremes widened",
       make("edge", IO_INPUT, kB16, {kMax, kMax, kMax, kMin}, {kMin, kMax}, {kMin, kMax}, {kMin, kMax}, {kMin, kMax},
            {kMin, kMax})},
  };
  // Reference for the fields the description does not carry. Comparing with a default record
  // spares the test from repeating their initial values.
  const InputOutputBuffer defaults;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const HostApiBufferDescription& d = c.description;
    const InputOutputBuffer record(d);
    EXPECT_EQ(record.name_, d.name);
    EXPECT_EQ(record.type_, d.type);
    EXPECT_EQ(record.modifiers_.bits(), d.modifiers.bits());
    EXPECT_EQ(record.modifiers_.width(), d.modifiers.width());
    EXPECT_EQ(record.scale_x_, int64_t{d.scale_x});
    EXPECT_EQ(record.scale_y_, int64_t{d.scale_y});
    EXPECT_EQ(record.divisor_x_, int64_t{d.divisor_x});
    EXPECT_EQ(record.divisor_y_, int64_t{d.divisor_y});
    EXPECT_EQ(record.min_offset_x_, int64_t{d.offset_x.first});
    EXPECT_EQ(record.max_offset_x_, int64_t{d.offset_x.last});
    EXPECT_EQ(record.min_offset_y_, int64_t{d.offset_y.first});
    EXPECT_EQ(record.max_offset_y_, int64_t{d.offset_y.last});
    EXPECT_EQ(record.write_offset_x_, d.write_offset_x);
    EXPECT_EQ(record.write_offset_y_, d.write_offset_y);
    EXPECT_EQ(record.min_z_, int64_t{d.z.first});
    EXPECT_EQ(record.max_z_, int64_t{d.z.last});
    // Everything else as a default record has it.
    EXPECT_EQ(record.buffer_id_, -1);
    EXPECT_EQ(record.base_address_, -1);
    EXPECT_EQ(record.count_, -1);
    EXPECT_EQ(record.element_width_, 16);
    EXPECT_EQ(record.initial_element_width_, 16);
    // Unlike a record built by Make, this one does not hand its name on to the line buffer.
    EXPECT_EQ(record.line_buffer_mapping_.line_buffer_name, "");
    EXPECT_FALSE(record.HasLineBufferAddress());
    EXPECT_FALSE(record.preload_);
    EXPECT_FALSE(record.scale_factor_x_.is_late_bound_);
    // The scale factor stays at 1 even where the description has another scale, such as 2 in the
    // first case. Only scale_x_ and scale_y_ take the described values.
    EXPECT_EQ(record.scale_factor_x_.min_, 1);
    EXPECT_EQ(record.scale_factor_x_.max_, 1);
    EXPECT_EQ(record.scale_factor_y_.max_, 1);
    EXPECT_EQ(record.in_access_, defaults.in_access_);
    EXPECT_EQ(record.out_access_, defaults.out_access_);
    EXPECT_EQ(record.input_access_iteration_, 0);
    EXPECT_EQ(record.partition_parameters_.partition_bits_, defaults.partition_parameters_.partition_bits_);
    EXPECT_EQ(record.core_memory_size_, -1);
  }
}

// Each call breaks one rule and keeps the other arguments valid, so the message identifies the
// check that fired. The plane check compares a length: 3..1 gives 1 - 3 + 1 = -1. A length of 0
// would still satisfy it, whereas the x and y offsets must be in order.
TEST_F(InputOutputBufferTest, ConstructionFailures) {
  EXPECT_FATAL(Make("b", IO_INPUT, 1, 1, 1, 1, 3, 1, 0, 0), "input_output_buffer.cc",
               "Check failed: min_offset_x <= max_offset_x (3 vs. 1) ");
  EXPECT_FATAL(Make("b", IO_INPUT, 1, 1, 1, 1, 0, 0, 2, 1), "input_output_buffer.cc",
               "Check failed: min_offset_y <= max_offset_y (2 vs. 1) ");
  EXPECT_FATAL(Make("b", IO_INPUT, 1, 1, 1, 1, 0, 0, 0, 0, 3, 1), "input_output_buffer.cc",
               "Check failed: max_z - min_z + 1 >= 0 (-1 vs. 0) ");
  EXPECT_FATAL(Make("", IO_INPUT, 1, 1, 1, 1, 0, 0, 0, 0), "input_output_buffer.cc", "Check failed: !name_.empty() ");
  EXPECT_FATAL(Make("b", IO_UNSET, 1, 1, 1, 1, 0, 0, 0, 0), "input_output_buffer.cc", "Unreachable code ");
  EXPECT_FATAL(Make("b", IO_INPUT, 0, 1, 1, 1, 0, 0, 0, 0), "input_output_buffer.cc",
               "Check failed: scale != 0 (0 vs. 0) ");
  EXPECT_FATAL(Make("b", IO_INPUT, 1, 1, 0, 1, 0, 0, 0, 0), "input_output_buffer.cc",
               "Check failed: divisor_x_ != 0 (0 vs. 0) ");
}

TEST_F(InputOutputBufferTest, Merge) {
  InputOutputBuffer buffer = Make("img", IO_INPUT, 1, 1, 1, 1, -1, 1, 0, 0);
  // The merge below passes no count, and the 4 set here must survive it.
  buffer.count_ = 4;
  buffer.Merge(IO_OUTPUT, 1, 1, 1, 1, 0, 3, -2, 0, 0, 2, 2);
  // Reading and writing the same buffer makes it an accumulator.
  EXPECT_EQ(buffer.type_, IO_ACCUMULATOR);
  EXPECT_EQ(buffer.min_offset_x_, -1);
  EXPECT_EQ(buffer.max_offset_x_, 3);
  EXPECT_EQ(buffer.min_offset_y_, -2);
  EXPECT_EQ(buffer.max_offset_y_, 0);
  EXPECT_EQ(buffer.max_z_, 2);
  EXPECT_EQ(buffer.count_, 4);

  InputOutputBuffer local = Make("tmp", IO_LOCAL, 1, 1, 1, 1, 0, 0, 0, 0);
  local.Merge(IO_GROUP_LOCAL, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 9);
  EXPECT_EQ(local.type_, IO_GROUP_LOCAL);
  EXPECT_EQ(local.count_, 9);
  // The change from local to group local goes one way: merging a plain local use afterwards leaves
  // the type as it is.
  local.Merge(IO_LOCAL, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1);
  EXPECT_EQ(local.type_, IO_GROUP_LOCAL);

  InputOutputBuffer other = Make("tmp", IO_LOCAL, 1, 1, 1, 1, 0, 0, 0, 0);
  // The message prints the types as enum numbers, 5 for IO_LOCAL and 2 for IO_LUT, so renumbering
  // the enum would break this text. It ends with the text of the record being merged into.
  EXPECT_FATAL(other.Merge(IO_LUT, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0), "input_output_buffer.cc",
               "Check failed: false Invalid type change from 5 to 2, " + other.ToString());
  EXPECT_FATAL(other.Merge(IO_LOCAL, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0), "input_output_buffer.cc",
               "Check failed: scale_x == scale_x_ (2 vs. 1) ");
  EXPECT_FATAL(other.Merge(IO_LOCAL, 1, 1, 1, 3, 0, 0, 0, 0, 0, 0, 0), "input_output_buffer.cc",
               "Check failed: divisor_y == divisor_y_ (3 vs. 1) ");
}

TEST_F(InputOutputBufferTest, PartitionsAndWriteOffsets) {
  InputOutputBuffer lut = Make("lut", IO_LUT, 1, 1, 1, 1, 0, 0, 0, 0, 0, 3);
  lut.SetLutPartition(4, 2);
  EXPECT_EQ(lut.partition_parameters_.partition_bits_, 2);
  InputOutputBuffer input = Make("in", IO_INPUT, 1, 1, 2, 1, 0, 0, 0, 0);
  EXPECT_FATAL(input.SetLutPartition(2, 2), "input_output_buffer.cc", "Check failed: type_ == IO_LUT ");

  // The divisor of 2 in x widens -3..3 to -4..4, while y has divisor 1 and is kept as given. The
  // first call replaces the empty range instead of joining it with 0, which is why y starts at 1
  // and not at 0.
  input.ExtendWriteOffsets(-3, 3, 1, 2);
  EXPECT_EQ(input.write_offset_x_, base::Range(-4, 4));
  EXPECT_EQ(input.write_offset_y_, base::Range(1, 2));
  // Later calls take the union: 5 is rounded up to 6 and joined with -4..4 to give -4..6, and y
  // 1..2 joined with -1..0 gives -1..2.
  input.ExtendWriteOffsets(0, 5, -1, 0);
  EXPECT_EQ(input.write_offset_x_, base::Range(-4, 6));
  EXPECT_EQ(input.write_offset_y_, base::Range(-1, 2));
  // The y range 5..1 has length 1 - 5 + 1 = -3. The check sits in the range code, hence the other
  // file name.
  EXPECT_FATAL(input.ExtendWriteOffsets(0, 0, 5, 1), "common.cc", "Check failed: length >= 0 (-3 vs. 0) ");
}

TEST_F(InputOutputBufferTest, Predicates) {
  struct Case {
    // Ordered by axis, scale then divisor, unlike the parameters of Make; the call below puts them
    // back in its order.
    int64_t scale_x, divisor_x, scale_y, divisor_y;
    bool fractional;
  };
  // One fractional axis is enough. Here 2/3 and 3/2 count as fractional, while 2/1, 1/3 and 1/2 do
  // not, since one side of the ratio is 1. The last case mixes 1/2 and 3/1 to show that the axes
  // are judged separately.
  for (const Case& c : std::vector<Case>{{2, 1, 1, 1, false}, {2, 3, 1, 1, true}, {1, 3, 1, 1, false},
                                         {1, 1, 3, 2, true}, {1, 2, 3, 1, false}}) {
    EXPECT_EQ(Make("b", IO_INPUT, c.scale_x, c.scale_y, c.divisor_x, c.divisor_y, 0, 0, 0, 0).IsFractional(),
              c.fractional)
        << c.scale_x << "/" << c.divisor_x << " " << c.scale_y << "/" << c.divisor_y;
  }
  EXPECT_TRUE(Make("b", IO_OUTPUT, 1, 1, 1, 1, 0, 0, 0, 0).IsOutputType());
  EXPECT_TRUE(Make("b", IO_ACCUMULATOR, 1, 1, 1, 1, 0, 0, 0, 0).IsOutputType());
  EXPECT_FALSE(Make("b", IO_INPUT, 1, 1, 1, 1, 0, 0, 0, 0).IsOutputType());

  const InputOutputBuffer a = Make("a", IO_INPUT, 2, 1, 1, 1, -1, 1, 0, 0);
  InputOutputBuffer b = Make("b", IO_INPUT, 2, 1, 1, 1, -1, 1, 0, 0);
  // The three comparisons differ in strictness, and none of them looks at the name. Sizing factors
  // ignore the offsets, the footprint includes them, and the configuration also takes in preload_.
  EXPECT_TRUE(a.HasSameConfigurations(b));
  b.preload_ = true;
  EXPECT_TRUE(a.HasSameFootprint(b));
  EXPECT_FALSE(a.HasSameConfigurations(b));
  const InputOutputBuffer wider = Make("c", IO_INPUT, 2, 1, 1, 1, -2, 1, 0, 0);
  EXPECT_TRUE(a.HasSameSizingFactors(wider));
  EXPECT_FALSE(a.HasSameFootprint(wider));
  const InputOutputBuffer other_width("d", IO_INPUT, Modifiers({INSTRUCTION_MODIFIER_b8}), 0, 2, 1, 1, 1, -1, 1, 0,
                                      0, 0, 0, 0, -1, 0, -1, -1, -1, 8);
  EXPECT_FALSE(a.HasSameConfigurations(other_width));
}

TEST_F(InputOutputBufferTest, CoordinateMapping) {
  // Two buffer columns per execution column, one buffer row per two execution rows.
  InputOutputBuffer buffer = Make("img", IO_INPUT, 2, 1, 1, 2, -1, 1, -2, 2);
  // The result is the first buffer element the execution point touches, with the minimum offset
  // included: x is 3 * 2 - 1 = 5, and y is 3 / 2 rounded down to 1, plus -2 / 2, which is 0.
  EXPECT_EQ(buffer.MapExecutionToBufferCoord(3, 3), std::make_pair(5, 0));
  // The way back is exact in x, (5 + 1) / 2 = 3. In y it yields 2 and not the original 3, because
  // two execution rows share a buffer row and the first one is returned.
  EXPECT_EQ(buffer.MapBufferToExecutionCoord(5, 0), std::make_pair(int64_t{3}, int64_t{2}));
  // The minimum offset applies to the first edge and the maximum to the last: 0 * 2 - 1 = -1 and 9
  // * 2 + 1 = 19 in x, 0 - 1 = -1 and 4 / 2 + 1 = 3 in y. A size of 10 by 5 starting at the origin
  // is the same region.
  ExpectRegion(buffer.MapExecutionToBufferRegion(base::ImageRegion(0, 9, 0, 4)), -1, 19, -1, 3, "to buffer");
  ExpectRegion(buffer.MapExecutionSizeToBufferRegion(10, 5), -1, 19, -1, 3, "size to buffer");
  // The bottom edge comes back as 5 although the region started with 4, since the last buffer row
  // covers execution rows 4 and 5 together.
  ExpectRegion(buffer.MapBufferToExecutionRegion(base::ImageRegion(-1, 19, -1, 3)), 0, 9, 0, 5, "to execution");
  // With empty write offsets an execution column covers its whole share of the buffer, so column 9
  // reaches 9 * 2 + 1 = 19. The read offsets play no part.
  ExpectRegion(buffer.MapExecutionToBufferRegionByWriteOffsets(base::ImageRegion(0, 9, 0, 4)), 0, 19, 0, 2,
               "written, empty write offsets");
  ExpectRegion(buffer.MapBufferToExecutionRegionByWriteOffsets(base::ImageRegion(0, 19, 0, 2)), 0, 9, 0, 5,
               "written back");
  buffer.ExtendWriteOffsets(-2, 0, 0, 0);
  // Once write offsets are set they decide the edges: 0 * 2 - 2 = -2 on the left and 9 * 2 + 0 =
  // 18 on the right. An offset range of 0..0 is therefore not the same as an empty one.
  ExpectRegion(buffer.MapExecutionToBufferRegionByWriteOffsets(base::ImageRegion(0, 9, 0, 4)), -2, 18, 0, 2,
               "written, own write offsets");

  // Rounding is towards minus infinity.
  EXPECT_EQ(Make("h", IO_INPUT, 1, 1, 2, 1, 0, 0, 0, 0).MapExecutionToBufferCoord(-1, 0), std::make_pair(-1, 0));

  const BufferRect rect{1, 2, 10, 5};
  // Size mapping keeps the first two fields and scales the last two, rounding up: 10 * 2 = 20 and
  // 5 / 2 becomes 3.
  EXPECT_EQ(buffer.MapExecutionToBufferSize(rect), (BufferRect{1, 2, 20, 3}));
  // The other direction also rounds up, so 9 buffer columns need 5 execution columns, and 5 buffer
  // rows stand for 10 execution rows.
  EXPECT_EQ(buffer.RoundBufferSizeToExecution(BufferRect{0, 0, 9, 5}), (BufferRect{0, 0, 5, 10}));
  // The record is an input with scales 2/1 and 1/2, so it fails both the output requirement here
  // and the fractional one below.
  EXPECT_FATAL(buffer.MapBufferToExecutionSize(rect), "input_output_buffer.cc", "Check failed: IsOutputType() ");
  EXPECT_FATAL(buffer.MaxBufferSizeForExecution(rect), "input_output_buffer.cc", "Check failed: IsFractional() ");
  const InputOutputBuffer output = Make("out", IO_OUTPUT, 2, 1, 1, 2, 0, 0, 0, 0);
  EXPECT_EQ(output.MapBufferToExecutionSize(BufferRect{0, 0, 20, 3}), (BufferRect{0, 0, 10, 6}));
  const InputOutputBuffer fractional = Make("f", IO_INPUT, 2, 1, 3, 1, -3, 3, 0, 0);
  // The result leaves room beyond the plain scaled size: the y axis has scale 1/1 and no offsets,
  // yet 4 rows give 6.
  EXPECT_EQ(fractional.MaxBufferSizeForExecution(BufferRect{0, 0, 10, 4}), (BufferRect{0, 0, 11, 6}));
}

// Tables and constants are not addressed by execution position, so whatever region is passed in,
// the result is the single element 0..0. That holds only for zero offsets, which are checked.
// Local and group local memory has no such mapping and is refused.
TEST_F(InputOutputBufferTest, RegionMappingByType) {
  ExpectRegion(Make("lut", IO_LUT, 1, 1, 1, 1, 0, 0, 0, 0).MapExecutionToBufferRegion(base::ImageRegion(3, 9, 2, 7)),
               0, 0, 0, 0, "lut");
  ExpectRegion(Make("c", IO_BLOCK_CONSTANTS, 1, 1, 1, 1, 0, 0, 0, 0).MapExecutionSizeToBufferRegion(8, 8), 0, 0, 0, 0,
               "block constants");
  EXPECT_FATAL(Make("c", IO_CONSTANTS, 1, 1, 1, 1, -1, 0, 0, 0).MapExecutionSizeToBufferRegion(8, 8),
               "input_output_buffer.cc", "Check failed: min_offset_x_ == 0 (-1 vs. 0) ");
  EXPECT_FATAL(Make("c", IO_LUT, 1, 1, 1, 1, 0, 0, 0, 1).MapExecutionSizeToBufferRegion(8, 8),
               "input_output_buffer.cc", "Check failed: max_offset_y_ == 0 (1 vs. 0) ");
  EXPECT_FATAL(Make("l", IO_LOCAL, 1, 1, 1, 1, 0, 0, 0, 0).MapExecutionSizeToBufferRegion(8, 8),
               "input_output_buffer.cc", "Unreachable code ");
  EXPECT_FATAL(Make("l", IO_GROUP_LOCAL, 1, 1, 1, 1, 0, 0, 0, 0).MapExecutionToBufferRegion(base::ImageRegion()),
               "input_output_buffer.cc", "Unreachable code ");
}

// The index runs through x fastest, then y, then z, counted from the minimum offsets. The extents
// are 3, 5 and 3, so (0, 0, 1) gives 1 * 15 + 2 * 3 + 1 = 22, and the last element is 3 * 5 * 3 -
// 1 = 44.
TEST_F(InputOutputBufferTest, LinearIndexAndLocalAddress) {
  const InputOutputBuffer buffer = Make("b", IO_LOCAL, 1, 1, 1, 1, -1, 1, -2, 2, 0, 2);
  EXPECT_EQ(buffer.LinearIndex(-1, -2, 0), 0);
  EXPECT_EQ(buffer.LinearIndex(0, 0, 1), 22);
  EXPECT_EQ(buffer.LinearIndex(1, 2, 2), 44);
  EXPECT_FATAL(buffer.LinearIndex(-2, 0, 0), "input_output_buffer.cc", "Check failed: x >= min_offset_x_ (-2 vs. -1) ");
  // The lower bounds are tested before the upper ones.
  EXPECT_FATAL(buffer.LinearIndex(2, -3, 0), "input_output_buffer.cc", "Check failed: y >= min_offset_y_ (-3 vs. -2) ");
  EXPECT_FATAL(buffer.LinearIndex(2, 0, -1), "input_output_buffer.cc", "Check failed: z >= min_z_ (-1 vs. 0) ");
  // All three coordinates are too large here and x is the one reported; the next two calls step on
  // to y and then z.
  EXPECT_FATAL(buffer.LinearIndex(2, 3, 3), "input_output_buffer.cc", "Check failed: x <= max_offset_x_ (2 vs. 1) ");
  EXPECT_FATAL(buffer.LinearIndex(0, 3, 3), "input_output_buffer.cc", "Check failed: y <= max_offset_y_ (3 vs. 2) ");
  EXPECT_FATAL(buffer.LinearIndex(0, 0, 3), "input_output_buffer.cc", "Check failed: z <= max_z_ (3 vs. 2) ");

  InputOutputBuffer tiled = Make("t", IO_LOCAL, 2, 2, 1, 1, 0, 1, 0, 1, 0, 1);
  tiled.base_address_ = 100;
  // The coordinates split into an execution position and an element inside its 2 by 2 tile. For
  // (3, 1, 1), x gives position 1 with remainder 1 and y gives position 0 with remainder 1. The
  // element is 1 * 4 + 1 * 2 + 1 = 7, added to the base address of 100.
  const LocalAddress address = tiled.GetLocalAddress(3, 1, 1);
  EXPECT_EQ(address.address, 107);
  EXPECT_EQ(address.execution_x, 1);
  EXPECT_EQ(address.execution_y, 0);
  // Position -1 and not 0, so the split rounds down for negative coordinates too.
  EXPECT_EQ(tiled.GetLocalAddress(-1, 0, 0).execution_x, -1);
}

TEST_F(InputOutputBufferTest, Text) {
  InputOutputBuffer buffer("img", IO_INPUT, Modifiers({INSTRUCTION_MODIFIER_s, INSTRUCTION_MODIFIER_b16}), 3, 2, 1,
                           1, 2, -1, 1, -2, 2, 0, 2, 0, -1, 0, -1, -1, -1, 16);
  // The write offsets are printed as unsigned 32-bit numbers, so the -1 that ends an empty range
  // appears as 4294967295 and, further down, -2 as 4294967294. The base address and count keep
  // their sign.
  EXPECT_EQ(buffer.ToString(), "img IN[3].s.b16 2/1:1/2 [-1..1][-2..2][0..2][0..4294967295][0..4294967295] -1 -1 16");
  buffer.ExtendWriteOffsets(0, 1, -2, 0);
  buffer.base_address_ = 64;
  buffer.count_ = 10;
  EXPECT_EQ(buffer.ToString(), "img IN[3].s.b16 2/1:1/2 [-1..1][-2..2][0..2][0..1][4294967294..0] 64 10 16");
  buffer.in_access_ = BufferAccessRegion{-1, 5, 0, 3, 2};
  // The debug text repeats the write offsets with their sign. The last word follows preload_:
  // "stream" for this input and "preload" for the table below.
  EXPECT_EQ(buffer.DebugString(), buffer.ToString() +
                                      ", lb_addr [4294967295:4294967295:0], wr_offsets: (0:1)(-2:0), in access: "
                                      "(-1,5:0,3)(2), out access: (0,-1:0,-1)(0), stream");

  InputOutputBuffer lut = Make("lut", IO_LUT, 1, 1, 1, 1, 0, 0, 0, 0, 0, 3);
  EXPECT_EQ(lut.ToString(), "lut LUT[0].b16 1/1:1/1 [0..0][0..0][0..3][0..4294967295][0..4294967295] -1 -1 16");
  lut.SetLutPartition(4, 2);
  // Partitioning changes the layout of the text: the scales and the x, y and write ranges drop
  // out, leaving the planes and the two partition numbers.
  EXPECT_EQ(lut.ToString(), "lut LUT[0].b16 [0..3] /4,2 -1 -1 16");
  lut.line_buffer_mapping_.address.pool_id = 1;
  lut.line_buffer_mapping_.address.lb_id = 2;
  // With the slice fields set, the printed address grows from three parts to five, the slice width
  // and lowest bit coming last.
  lut.line_buffer_mapping_.address.slice_id_width = 1;
  lut.line_buffer_mapping_.address.slice_id_lsb = 4;
  EXPECT_TRUE(lut.HasLineBufferAddress());
  EXPECT_EQ(lut.DebugString(), lut.ToString() +
                                   ", lb_addr [1:2:0:1:4], wr_offsets: (0:-1)(0:-1), in access: (0,-1:0,-1)(0), out "
                                   "access: (0,-1:0,-1)(0), preload");
}

TEST_F(InputOutputBufferTest, LineBufferMappingText) {
  LineBufferMapping mapping;
  mapping.line_buffer_name = "img";
  EXPECT_EQ(mapping.ToString(), "img [4294967295:4294967295:0] buffer_type: MAPPING_UNKNOWN base_address: 4294967295");
  mapping.address.pool_id = 0;
  mapping.address.lb_id = 3;
  mapping.address.ptr_id = 1;
  mapping.base_address = 128;
  struct Case {
    BufferMapping buffer_mapping;
    const char* text;
  };
  BufferMapping unprintable;
  // A type value without a name leaves out the whole buffer_type part, sizes included, instead of
  // failing. Comparing such a mapping does fail, as the next test shows.
  unprintable.type = 4;
  const std::vector<Case> cases = {
      {BufferMapping::FullWidth(8, 2), "img [0:3:1] buffer_type: MAPPING_FULLWIDTH fb_rows: 8 reuse_rows: 2 "
                                       "base_address: 128"},
      {BufferMapping::Sliding(8, 4, 16, 1, 2), "img [0:3:1] buffer_type: MAPPING_SLIDING fb_rows: 8 sb_rows: 4 "
                                               "sb_cols: 16 fb_offset: 1 reuse_rows: 2 base_address: 128"},
      {BufferMapping::Constant(32), "img [0:3:1] buffer_type: MAPPING_CONSTANT cb_num_entries: 32 base_address: 128"},
      {unprintable, "img [0:3:1] base_address: 128"},
  };
  for (const Case& c : cases) {
    mapping.mapping = c.buffer_mapping;
    EXPECT_EQ(mapping.ToString(), c.text);
  }
}

TEST_F(InputOutputBufferTest, MappingComparison) {
  EXPECT_EQ(BufferMapping(), BufferMapping());
  // The fourth argument, printed as fb_offset, is left out of the comparison, so 1 and 3 are
  // equal; a different sb_cols value is not.
  EXPECT_EQ(BufferMapping::Sliding(8, 4, 16, 1, 2), BufferMapping::Sliding(8, 4, 16, 3, 2));
  EXPECT_NE(BufferMapping::Sliding(8, 4, 16, 1, 2), BufferMapping::Sliding(8, 4, 12, 1, 2));
  EXPECT_NE(BufferMapping::FullWidth(8, 2), BufferMapping::FullWidth(8, 1));
  EXPECT_NE(BufferMapping::FullWidth(8, 2), BufferMapping::Constant(8));
  EXPECT_EQ(BufferMapping::Constant(8), BufferMapping::Constant(8));
  BufferMapping odd;
  odd.type = 7;
  // The type is examined even when a mapping is compared with itself, so an unknown type is fatal.
  // The cast to void discards the unused result.
  EXPECT_FATAL((void)(odd == odd), "linebuffer_size.cc", "Unreachable code ");

  LineBufferMapping a;
  a.address.pool_id = 1;
  a.address.lb_id = 2;
  a.address.ptr_id = 0;
  a.mapping = BufferMapping::Sliding(8, 4, 16, 1, 2);
  LineBufferMapping b = a;
  // Besides ptr_id, the comparison overlooks x_abstract_min, and through the mapping comparison
  // the fb_offset as well. The base address and the slice fields still count.
  b.address.ptr_id = 5;
  b.address.x_abstract_min = 0;
  b.mapping = BufferMapping::Sliding(8, 4, 16, 0, 2);
  EXPECT_TRUE(a.CompareExceptPtrId(b));
  b.base_address = 4;
  EXPECT_FALSE(a.CompareExceptPtrId(b));
  b = a;
  b.address.slice_id_lsb = 1;
  EXPECT_FALSE(a.CompareExceptPtrId(b));
}

TEST_F(InputOutputBufferTest, RegionAlignment) {
  // Modulo for x and y, then the wanted remainder for x and y: columns must start at 1 more than a
  // multiple of 4, rows at an even number.
  const StartAddressAlignment alignment{4, 2, 1, 0};
  struct Case {
    int64_t left, top, aligned_left, aligned_top;
  };
  // The start only moves down, to the nearest value with the right remainder: 6 goes to 5, and -2
  // goes to -3, since -3 = -1 * 4 + 1. The far edges stay at 20, so the region grows.
  for (const Case& c : std::vector<Case>{{6, 3, 5, 2}, {5, 2, 5, 2}, {-2, -1, -3, -2}, {1, 0, 1, 0}}) {
    const base::ImageRegion region(c.left, 20, c.top, 20);
    ExpectRegion(AlignRegionStart(alignment, region), c.aligned_left, 20, c.aligned_top, 20,
                 "align " + std::to_string(c.left));
    EXPECT_EQ(IsRegionStartAligned(alignment, region), c.left == c.aligned_left && c.top == c.aligned_top)
        << c.left << "," << c.top;
  }
  // Rounding the size leaves the start alone, even when it is not aligned, and moves the far edge:
  // width 5 becomes 8, so the right edge is 3 + 8 - 1 = 10, and height 3 becomes 4.
  ExpectRegion(RoundUpRegionSize(alignment, base::ImageRegion(3, 7, 0, 2)), 3, 10, 0, 3, "width 5 to 8");
  ExpectRegion(RoundUpRegionSize(alignment, base::ImageRegion(3, 10, 0, 1)), 3, 10, 0, 1, "width 8 stays");
  // Requiring the remainder to be below the modulo also rejects a modulo of zero or less, as the
  // remainder used here is 0.
  EXPECT_FATAL(AlignRegionStart(StartAddressAlignment{0, 1, 0, 0}, base::ImageRegion(0, 1, 0, 1)),
               "input_output_buffer.cc", "Check failed: remainder < modulo (0 vs. 0) ");
  EXPECT_FATAL(RoundUpRegionSize(StartAddressAlignment{1, -2, 0, 0}, base::ImageRegion(0, 1, 0, 1)),
               "input_output_buffer.cc", "Check failed: remainder < modulo (0 vs. -2) ");
}

// A program with the buffers "params" and "other", and the scale chains built from its loads.
class ScaleFactorTest : public ir_testing::FatalTextTest {
 protected:
  // The order of these calls fixes the indices that Load uses: 0 is "params" and 1 is "other".
  ScaleFactorTest() {
    program_.AddIOBuffer(Make("params", IO_CONSTANTS, 1, 1, 1, 1, 0, 0, 0, 0));
    program_.AddIOBuffer(Make("other", IO_CONSTANTS, 1, 1, 1, 1, 0, 0, 0, 0));
  }

  Instruction* Link(Instruction* inst) {
    inst->set_program(&program_);
    program_.Append(inst);
    return inst;
  }
  // ldc of the buffer with index `buffer`.
  Instruction* Load(int64_t buffer) {
    Instruction* ldc = Link(new ldcInstruction());
    ldc->AddInput(program_.GetConstantOperand(buffer));
    ldc->AddOutput(new TempOperand(next_temp_++));
    return ldc;
  }
  // opcode(value of `source`, constant `bound`).
  template <typename T>
  Instruction* Clamp(Instruction* source, int64_t bound) {
    // T is the min or max instruction. A min sets the upper bound and a max the lower one. The
    // constant has to be input 1, because that is where FromProducer expects it.
    Instruction* clamp = Link(new T());
    clamp->AddInput(source->Output(0));
    clamp->AddInput(program_.GetConstantOperand(bound));
    clamp->AddOutput(new TempOperand(next_temp_++));
    return clamp;
  }

  ir_testing::TestProgram program_{"p"};
  // Gives the results of Load and Clamp distinct temporaries. The fixture is built anew for every
  // test, so numbering restarts at 1.
  int64_t next_temp_ = 1;
};

TEST_F(ScaleFactorTest, ConstantScale) {
  ScaleFactor factor;
  factor.Set(3);
  EXPECT_EQ(factor.GetMax(), 3);
  EXPECT_FATAL(factor.Set(0), "input_output_buffer.cc", "Check failed: scale != 0 (0 vs. 0) ");
  // A fixed scale may still become late bound, and repeating the same buffer name is harmless.
  // After that the scale can no longer be set to a constant, nor tied to another buffer.
  factor.SetLateBound("a");
  factor.SetLateBound("a");
  EXPECT_TRUE(factor.is_late_bound_);
  EXPECT_FATAL(factor.Set(2), "input_output_buffer.cc", "Check failed: !is_late_bound_ ");
  EXPECT_FATAL(factor.SetLateBound("b"), "input_output_buffer.cc", "Check failed: buffer_name_ == buffer_name (a vs. b) ");
  ScaleFactor inverted;
  inverted.min_ = 5;
  inverted.max_ = 3;
  EXPECT_FATAL(inverted.GetMax(), "input_output_buffer.cc", "Check failed: min_ <= max_ (5 vs. 3) ");
  // With min_ still 5, both conditions are broken, and the message shows that max_ > 0 is tested
  // first.
  inverted.max_ = 0;
  EXPECT_FATAL(inverted.GetMax(), "input_output_buffer.cc", "Check failed: max_ > 0 (0 vs. 0) ");
}

// The walk starts at the last instruction and goes back through input 0: the max with 2 sets min_,
// the min with 8 sets max_, and the load ends it by supplying the buffer name and operand.
TEST_F(ScaleFactorTest, FromProducerFollowsClamps) {
  Instruction* ldc = Load(0);
  Instruction* upper = Clamp<minInstruction>(ldc, 8);
  Instruction* lower = Clamp<maxInstruction>(upper, 2);
  ScaleFactor factor;
  factor.FromProducer(lower);
  EXPECT_TRUE(factor.is_late_bound_);
  EXPECT_EQ(factor.buffer_name_, "params");
  EXPECT_EQ(factor.buffer_operand_, ldc->Input(LB_INPUT_BUFFERID));
  EXPECT_EQ(factor.min_, 2);
  EXPECT_EQ(factor.GetMax(), 8);
  // The same chain again agrees.
  factor.FromProducer(lower);
  EXPECT_EQ(factor.GetMax(), 8);

  // Without a clamp from above the upper bound stays unknown.
  ScaleFactor unbounded;
  unbounded.FromProducer(Load(0));
  EXPECT_TRUE(unbounded.is_late_bound_);
  // A max_ of 0 stands for an unknown upper bound, so asking for it is fatal rather than returning
  // 0.
  EXPECT_FATAL(unbounded.GetMax(), "input_output_buffer.cc", "Check failed: max_ > 0 (0 vs. 0) ");

  // A second chain has to agree with what is already recorded. Either clamp alone is reported for
  // its own bound, 9 against 8 or 1 against 2, and not for the clamp it lacks.
  EXPECT_FATAL(factor.FromProducer(Clamp<minInstruction>(ldc, 9)), "input_output_buffer.cc",
               "Check failed: max_ == new_max (8 vs. 9) ");
  EXPECT_FATAL(factor.FromProducer(Clamp<maxInstruction>(ldc, 1)), "input_output_buffer.cc",
               "Check failed: min_ == new_min (2 vs. 1) ");
  EXPECT_FATAL(factor.FromProducer(Load(1)), "input_output_buffer.cc",
               "Check failed: buffer_name_ == buffer.name_ (params vs. other) Conflicting buffer names");
}

TEST_F(ScaleFactorTest, FromProducerRefusesOtherProducers) {
  Instruction* ldc = Load(0);
  Instruction* clamp = Link(new minInstruction());
  clamp->AddInput(ldc->Output(0));
  clamp->AddInput(ldc->Output(0));
  // Temporaries 50 and 51 are picked by hand and stay clear of the number Load has taken from
  // next_temp_.
  clamp->AddOutput(new TempOperand(50));
  ScaleFactor factor;
  EXPECT_FATAL(factor.FromProducer(clamp), "input_output_buffer.cc",
               "Check failed: producer->Input(1)->IsConstant() ");
  // The second input is a constant, as in a valid clamp, so only the opcode can be the reason for
  // the refusal.
  Instruction* add = Link(new addInstruction());
  add->AddInput(ldc->Output(0));
  add->AddInput(program_.GetConstantOperand(1));
  add->AddOutput(new TempOperand(51));
  EXPECT_FATAL(factor.FromProducer(add), "input_output_buffer.cc",
               "Check failed: false Invalid opcode in scale factor " + add->ToString());
}

}  // namespace
