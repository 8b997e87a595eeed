/*
 * Checks the host API's value rules through their results, text forms and fatal messages. Small
 * builders make shapes from dimension lists, and Text turns a value into its streamed form for
 * comparison. Refusals run as death tests, whose statement executes in a child process, so the
 * parent carries on and keeps its own state. The platform test is the one that changes
 * process-wide state in the parent, and it puts DEVICE back at its end.
 */
#include "ipu/host_api/api_common.h"

#include <cstring>
#include <sstream>
#include <string>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

// The standard-error line of a fatal message `text` logged in api_common.cc.
std::string Fatal(const std::string& text) {
  // ExactRegex wraps the escaped text in one anchor character at either end; both are cut off so
  // that the text can stand inside a longer pattern. The newline that follows matters:
  // Fatal("Check failed: false ") does not match a message that goes on with "extent=0".
  const std::string exact = base_testing::ExactRegex(text);
  return "native : api_common\\.cc:[0-9]+ " + exact.substr(1, exact.size() - 2) + "\n";
}

template <typename T>
std::string Text(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// The dimension count is the length of the list even beyond four, while entries past the fourth
// are dropped instead of written outside the array. Unused entries stay zero.
UlxShape Shape(std::initializer_list<UlxDimension> dims) {
  UlxShape shape{};
  shape.dimensions = static_cast<uint32_t>(dims.size());
  uint32_t i = 0;
  for (const UlxDimension& d : dims) {
    if (i < kUlxMaxDimensions) shape.dim[i] = d;
    ++i;
  }
  return shape;
}

UlxDimension Actual(uint64_t extent, int64_t min = 0) { return {ULX_ACTUAL_SIZE, extent, min}; }
UlxDimension Max(uint64_t extent) { return {ULX_MAX_SIZE, extent, 0}; }
UlxDimension Unknown(uint64_t extent) { return {ULX_UNKNOWN_SIZE, extent, 0}; }

TEST(NumericTypeTest, TableOfNamesSizesAndDataTypes) {
  struct Row {
    UlxNumericType type;
    const char* name;
    int bytes;
    common::software::DataType data_type;
  };
  const Row rows[] = {
      {ULX_INT8, "int8", 1, common::software::DATA_TYPE_INT8},
      {ULX_UINT8, "uint8", 1, common::software::DATA_TYPE_UINT8},
      {ULX_INT16, "int16", 2, common::software::DATA_TYPE_INT16},
      {ULX_UINT16, "uint16", 2, common::software::DATA_TYPE_UINT16},
      {ULX_INT32, "int32", 4, common::software::DATA_TYPE_INT32},
      {ULX_UINT32, "uint32", 4, common::software::DATA_TYPE_UINT32},
      {ULX_FLOAT16, "float16", 2, common::software::DATA_TYPE_FLOAT16},
      {ULX_FLOAT32, "float32", 4, common::software::DATA_TYPE_FLOAT32},
  };
  // Besides the host table, this compares the size the compiler's data type reports, so the two
  // sides cannot drift apart unnoticed.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Text(row.type), row.name);
    EXPECT_EQ(GetElementSizeBytes(row.type), row.bytes);
    EXPECT_EQ(NumericTypeToDataType(row.type), row.data_type);
    EXPECT_EQ(common::software::GetDataTypeSizeInBytes(row.data_type), row.bytes);
    EXPECT_TRUE(CheckNumericType(row.type, false));
  }
  const char* storage_names[] = {"uint10",     "uint12",     "packed656",    "packed5551",
                                 "packed1555", "packed2101010", "packed1010102"};
  // Walks types 8 to 14, so the first name belongs to index 0. These types pass here because
  // storage types are allowed.
  for (int t = ULX_UINT10; t <= ULX_PACKED1010102; ++t) {
    EXPECT_EQ(Text(static_cast<UlxNumericType>(t)), storage_names[t - ULX_UINT10]);
    EXPECT_TRUE(CheckNumericType(static_cast<UlxNumericType>(t), true));
  }
}

// Tests the first number beyond each limit: 8 (ULX_UINT10) where processor types are required, and
// 15 where storage types are allowed.
TEST(NumericTypeDeathTest, RefusedTypes) {
  EXPECT_DEATH(CheckNumericType(ULX_UINT10, false), Fatal("Check failed: false "));
  EXPECT_DEATH(CheckNumericType(static_cast<UlxNumericType>(15), true),
               Fatal("Check failed: false "));
  EXPECT_DEATH(GetElementSizeBytes(ULX_UINT12), Fatal("Check failed: false "));
  EXPECT_DEATH(NumericTypeToDataType(ULX_UINT10), Fatal("Unreachable code "));
  EXPECT_DEATH(Text(static_cast<UlxNumericType>(15)), Fatal("Unreachable code "));
}

TEST(DataTypeTest, TextForms) {
  const char* names[] = {"unknown", "int8",   "int16",   "int32",  "uint8",
                         "uint16",  "uint32", "float16", "float32"};
  for (int t = 0; t <= 8; ++t) {
    EXPECT_EQ(Text(static_cast<common::software::DataType>(t)), names[t]);
  }
  // A number outside the enum streams as nothing, unlike UlxNumericType, whose operator stops the
  // process.
  EXPECT_EQ(Text(static_cast<common::software::DataType>(9)), "");
  // Matches the bare text, because Fatal would also require the line to name api_common.cc.
  EXPECT_DEATH(common::software::GetDataTypeSizeInBytes(common::software::DATA_TYPE_UNKNOWN),
               "Unreachable code ");
}

TEST(ShapeTest, ValidShapesAndElementCounts) {
  // With no dimensions the validation loop has nothing to refuse, and the product keeps its
  // starting value of 1.
  EXPECT_TRUE(is_shape_valid(Shape({}), ULX_ACTUAL_SIZE));
  EXPECT_EQ(GetNumElements(Shape({})), 1);
  EXPECT_TRUE(is_shape_valid(Shape({Actual(640), Actual(480)}), ULX_ACTUAL_SIZE));
  EXPECT_EQ(GetNumElements(Shape({Actual(640), Actual(480), Actual(3), Actual(2)})),
            640 * 480 * 3 * 2);
  // Extent 0 passes because the kind is ULX_UNKNOWN_SIZE and the limit admits that kind. The same
  // shape stops under ULX_MAX_SIZE in the death test below.
  EXPECT_TRUE(is_shape_valid(Shape({Unknown(0)}), ULX_UNKNOWN_SIZE));
  // The limit is the highest kind admitted, so dimensions of a lower kind may be mixed in.
  EXPECT_TRUE(is_shape_valid(Shape({Max(16), Actual(4)}), ULX_MAX_SIZE));
  EXPECT_TRUE(IsValidInternalShape(Shape({Max(16), Max(8)})));
  // The largest count that fits.
  EXPECT_EQ(GetNumElements(Shape({Actual(0x7fffffff)})), 0x7fffffff);
}

TEST(ShapeDeathTest, FatalTexts) {
  // Five dimensions stop even when the extra one is empty.
  UlxShape five = Shape({Actual(1), Actual(1), Actual(1), Actual(1)});
  // The count is raised by hand after four real entries are filled in, so the check has to act on
  // the count before it looks at a fifth entry.
  five.dimensions = 5;
  EXPECT_DEATH(is_shape_valid(five, ULX_UNKNOWN_SIZE),
               Fatal("Check failed: false shape_to_check.dimensions=5"));
  // The kind is refused before the extent is looked at, so the message carries no "extent=0".
  EXPECT_DEATH(is_shape_valid(Shape({Unknown(0)}), ULX_MAX_SIZE), Fatal("Check failed: false "));
  EXPECT_DEATH(is_shape_valid(Shape({Actual(4), Actual(0)}), ULX_ACTUAL_SIZE),
               Fatal("Check failed: false extent=0"));
  EXPECT_DEATH(IsValidInternalShape(Shape({Max(4)})),
               Fatal("Check failed: false shape_to_check.dimensions=1"));
  EXPECT_DEATH(IsValidInternalShape(Shape({Max(4), Actual(4)})), Fatal("Check failed: false "));
  EXPECT_DEATH(IsValidInternalShape(Shape({Max(4), Max(0)})),
               Fatal("Check failed: false extent=0"));
  // The shape is valid, which leaves the storage element type as the reason for the stop.
  UlxParameterType storage{Shape({Actual(4)}), ULX_UINT10};
  EXPECT_DEATH(CheckTransferParameterType(storage, ULX_ACTUAL_SIZE), Fatal("Check failed: false "));
}

TEST(ShapeDeathTest, ElementCountBeyond32BitsStops) {
  // 65536 x 65536 wraps to 0 in 32-bit arithmetic; 2^31 does not fit a signed count.
  EXPECT_DEATH(GetNumElements(Shape({Actual(65536), Actual(65536)})), "does not fit 32 bits");
  EXPECT_DEATH(GetNumElements(Shape({Actual(0x80000000ull)})), "does not fit 32 bits");
  // 2^40 x 2^40 would wrap even in 64 bits. The count already stops at the first extent, as
  // 2147483647 / 2^40 is 0 and the running count is 1.
  EXPECT_DEATH(GetNumElements(Shape({Actual(1ull << 40), Actual(1ull << 40)})),
               "does not fit 32 bits");
}

TEST(StorageElementTypeTest, LayoutAndShapeCompatibility) {
  struct Case {
    UlxNumericType type;
    int32_t layout;
    UlxShape shape;
    bool valid;
  };
  // The packed rows vary the last dimension's extent and kind; the unpacked rows show that their
  // shape does not matter, even when empty. Layout codes -1 and 6 lie just outside the known range
  // and give false instead of a fatal stop.
  const Case cases[] = {
      {ULX_PACKED656, ULX_LAYOUT_LINEAR, Shape({Actual(8), Actual(4)}), false},
      {ULX_PACKED656, ULX_LAYOUT_LINEAR, Shape({Actual(8), Actual(3)}), true},
      {ULX_PACKED656, ULX_LAYOUT_LINEAR, Shape({Actual(8), Max(3)}), false},
      {ULX_PACKED656, ULX_LAYOUT_TILED, Shape({}), false},
      {ULX_PACKED5551, ULX_LAYOUT_PLANAR, Shape({Actual(8), Actual(4)}), true},
      {ULX_PACKED1555, ULX_LAYOUT_LINEAR_PLANAR, Shape({Actual(3)}), false},
      {ULX_PACKED2101010, ULX_LAYOUT_TILED, Shape({Actual(4)}), true},
      {ULX_PACKED1010102, ULX_LAYOUT_LINEAR, Shape({Actual(8), Actual(8), Actual(4)}), true},
      {ULX_UINT16, ULX_LAYOUT_LINEAR, Shape({}), true},
      {ULX_UINT12, ULX_LAYOUT_TILED, Shape({Actual(2)}), true},
      {ULX_UINT10, ULX_LAYOUT_RAW10, Shape({}), true},
      {ULX_UINT10, ULX_LAYOUT_RAW10, Shape({Max(5), Unknown(0)}), true},
      {ULX_UINT8, ULX_LAYOUT_UNSUPPORTED, Shape({Actual(1)}), false},
      {ULX_UINT8, -1, Shape({Actual(1)}), false},
      {ULX_UINT8, 6, Shape({Actual(1)}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Text(c.type) + " layout " + std::to_string(c.layout) + " " + Text(c.shape));
    EXPECT_EQ(IsValidStorageElementType(c.type, c.layout, c.shape), c.valid);
  }
  // RAW10 with another storage type is a fatal stop, so it cannot be a row of the table above.
  EXPECT_DEATH(IsValidStorageElementType(ULX_UINT16, ULX_LAYOUT_RAW10, Shape({})),
               Fatal("Check failed: false "));
  EXPECT_DEATH(IsValidStorageElementType(static_cast<UlxNumericType>(15), 0, Shape({})),
               Fatal("Check failed: false "));
}

TEST(ConvertToIntegerTest, EveryProcessorType) {
  struct Case {
    UlxNumericType type;
    uint32_t bytes;  // little-endian memory image of the value
    int64_t expected;
  };
  float one = 1.0f;
  // Copying the float's bytes gives the pattern that ConvertToInteger is expected to return for
  // ULX_FLOAT32: 1.0f is 0x3f800000, or 1065353216.
  uint32_t one_bits;
  std::memcpy(&one_bits, &one, 4);
  float minus_two = -2.0f;
  uint32_t minus_two_bits;
  std::memcpy(&minus_two_bits, &minus_two, 4);
  const Case cases[] = {
      {ULX_INT8, 0xff, -1},
      {ULX_UINT8, 0xff, 255},
      {ULX_INT8, 0x7f, 127},
      {ULX_INT16, 0x8000, -32768},
      {ULX_UINT16, 0x8000, 32768},
      {ULX_INT32, 0xffffffff, -1},
      {ULX_UINT32, 0xffffffff, 4294967295},
      {ULX_FLOAT32, one_bits, 1065353216},
      {ULX_FLOAT32, minus_two_bits, 0xc0000000ll},  // the pattern zero-extended
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Text(c.type));
    // Bytes beyond the type's size must not be read into the value.
    uint8_t memory[8];
    std::memset(memory, 0xab, sizeof(memory));
    // Copies just the element's own bytes, so an int8 is followed by 0xab filler. Taking the low
    // bytes of the 32-bit image this way relies on a little-endian host.
    std::memcpy(memory, &c.bytes, GetElementSizeBytes(c.type));
    // A start value that no case expects shows that the result was really written.
    int64_t result = 12345;
    EXPECT_TRUE(ConvertToInteger(c.type, memory, &result));
    EXPECT_EQ(result, c.expected);
  }
  const uint8_t value[4] = {0, 0x3c, 0, 0};
  int64_t result;
  // The message ends in the type's streamed name, so this also covers the element type operator
  // inside a fatal message.
  EXPECT_DEATH(ConvertToInteger(ULX_FLOAT16, value, &result),
               Fatal("Check failed: false Don't know how to convert this type to integer:float16"));
  EXPECT_DEATH(ConvertToInteger(ULX_UINT10, value, &result),
               Fatal("Check failed: false Don't know how to convert this type to integer:uint10"));
}

// The first expectation holds only while no earlier test in the same process has changed the
// platform.
TEST(ExecutionPlatformTest, PlatformsAndJobTimeouts) {
  // A fresh process without an initialised device runs on the device.
  EXPECT_EQ(GetJobTimeout(), absl::Seconds(1));
  struct Case {
    ExecutionPlatform platform;
    int64_t seconds;
  };
  const Case cases[] = {{proto::HardwareConfig::DIRECT_LINKED_SIMULATOR, 300},
                        {proto::HardwareConfig::EMULATION, 300},
                        {proto::HardwareConfig::FPGA, 100},
                        {proto::HardwareConfig::DEVICE, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(SetExecutionPlatform(c.platform), c.platform);
    EXPECT_EQ(GetJobTimeout(), absl::Seconds(c.seconds));
  }
  base_testing::InstallAndroidLogCapture();
  // Starting from FPGA makes the fallback visible: the time-out has to change from 100 s to 1 s.
  SetExecutionPlatform(proto::HardwareConfig::FPGA);
  // Discards entries captured so far, so that the size check below counts just the message about
  // UNKNOWN.
  base_testing::TakeAndroidLog();
  EXPECT_EQ(SetExecutionPlatform(proto::HardwareConfig::UNKNOWN), proto::HardwareConfig::DEVICE);
  EXPECT_EQ(GetJobTimeout(), absl::Seconds(1));
  const auto log = base_testing::TakeAndroidLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0].text, testing::MatchesRegex(
                               "api_common\\.cc:[0-9]+ Received UNKNOWN execution_platform! Will "
                               "proceed assuming that platform is DEVICE\\.\n"));
  EXPECT_EQ(log[0].priority, 4);  // INFO
  // The setter stores 7 as given; the stop comes when the time-out is asked for.
  SetExecutionPlatform(static_cast<ExecutionPlatform>(7));
  EXPECT_DEATH(GetJobTimeout(), Fatal("Invalid execution_platform specified"));
  // The platform outlives this test, and leaving 7 in place would stop a later GetJobTimeout call
  // in this process.
  SetExecutionPlatform(proto::HardwareConfig::DEVICE);
}

TEST(TranslatorPresetTest, TargetToPreset) {
  struct Case {
    proto::CompilerConfig::TranslatorConfig target;
    int preset;
  };
  const Case cases[] = {{proto::CompilerConfig::DEFAULT, 0}, {proto::CompilerConfig::STANDARD, 1},
                        {proto::CompilerConfig::RELEASE, 2}, {proto::CompilerConfig::API_DEFAULT, 3},
                        {proto::CompilerConfig::OSKEL, 4},   {proto::CompilerConfig::TARVOS, 5},
                        {proto::CompilerConfig::BELLCOURT, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset);
    translation::TranslatorOptions expected;
    expected.FromPreset(c.preset);
    // The options are compared through their printed form, so a difference that Print does not
    // show would pass.
    std::ostringstream want, got;
    expected.Print(want);
    GetTranslatorPresetForTarget(c.target).Print(got);
    EXPECT_EQ(got.str(), want.str());
  }
  EXPECT_DEATH(GetTranslatorPresetForTarget(proto::CompilerConfig::HYBRID),
               Fatal("Unreachable code "));
  // A number without a case in the switch ends in the same default branch as HYBRID.
  EXPECT_DEATH(GetTranslatorPresetForTarget(static_cast<proto::CompilerConfig::TranslatorConfig>(8)),
               Fatal("Unreachable code "));
}

TEST(TextFormTest, ShapesParameterTypesAndHex) {
  EXPECT_EQ(Text(Shape({})), "(0)");
  EXPECT_EQ(Text(Shape({Actual(640), Actual(480)})), "(2)[0:640][0:480]");
  EXPECT_EQ(Text(UlxParameterType{Shape({Actual(640), Actual(480)}), ULX_UINT16}),
            "(2)[0:640][0:480],uint16");
  // The minimum is printed before the extent, not before an end coordinate: Actual(10, 5) covers 5
  // to 14 and prints "[5:10]".
  EXPECT_EQ(Text(UlxParameterType{Shape({Actual(10, 5)}), ULX_FLOAT16}), "(1)[5:10],float16");
  EXPECT_EQ(Text(UlxParameterType{Shape({Actual(3, -2)}), ULX_PACKED656}), "(1)[-2:3],packed656");
  EXPECT_EQ(ToHexString(0), "0");
  EXPECT_EQ(ToHexString(0xabc), "abc");
  // The largest value needs 16 digits and checks that the shifting loop reaches the top one.
  EXPECT_EQ(ToHexString(0xffffffffffffffffull), "ffffffffffffffff");
}

}  // namespace
