#include "ipu/host_api/parameter_utils.h"

#include <sstream>
#include <string>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"

namespace {

std::string Fatal(const std::string& text) {
  const std::string exact = base_testing::ExactRegex(text);
  return "native : parameter_utils\\.cc:[0-9]+ " + exact.substr(1, exact.size() - 2) + "\n";
}

template <typename T>
std::string Text(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

UlxShape Actual(std::initializer_list<uint64_t> extents) {
  UlxShape shape{};
  for (uint64_t e : extents) shape.dim[shape.dimensions++] = {ULX_ACTUAL_SIZE, e, 0};
  return shape;
}

TEST(ShapeToBufferDescriptionTest, ZeroToFourDimensions) {
  struct Case {
    UlxShape shape;
    int64_t width, height, planes, components;
  };
  const Case cases[] = {
      {Actual({7}), 7, 1, 1, 1},
      {Actual({640, 480}), 640, 480, 1, 1},
      {Actual({8, 4, 3}), 8, 4, 3, 1},
      {Actual({8, 4, 3, 2}), 8, 4, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Text(c.shape));
    const BufferDescription desc = ShapeToBufferDescription(c.shape, 16);
    EXPECT_EQ(desc.width_, c.width);
    EXPECT_EQ(desc.height_, c.height);
    EXPECT_EQ(desc.planes_, c.planes);
    EXPECT_EQ(desc.components_per_plane_, c.components);
    EXPECT_EQ(desc.bits_per_component_, 16);
    EXPECT_EQ(desc.layout_, BUFFER_LAYOUT_LINEAR);
    EXPECT_EQ(desc.memory_space_, BUFFER_MEMORY_SPACE_NONE);
    EXPECT_EQ(desc.base_address_, 0);
    EXPECT_EQ(desc.ComputeSize(), c.width * c.height * c.planes * c.components * 2);
  }
}

TEST(ShapeToBufferDescriptionDeathTest, RefusedShapes) {
  EXPECT_DEATH(ShapeToBufferDescription(Actual({}), 8),
               Fatal("Unimplemented code Invalid dimension: 0"));
  UlxShape five = Actual({1, 1, 1, 1});
  five.dimensions = 5;
  EXPECT_DEATH(ShapeToBufferDescription(five, 8), Fatal("Unimplemented code Invalid dimension: 5"));
  UlxShape max = Actual({4, 4});
  max.dim[1].kind = ULX_MAX_SIZE;
  EXPECT_DEATH(ShapeToBufferDescription(max, 8),
               Fatal("Check failed: shape.dim[i].kind == ULX_ACTUAL_SIZE "));
  // Extents whose product would wrap in 64 bits are refused instead of becoming a small buffer.
  EXPECT_DEATH(ShapeToBufferDescription(Actual({1ull << 32, 1ull << 32}), 8),
               "is too large for a buffer description");
  EXPECT_DEATH(ShapeToBufferDescription(Actual({~0ull}), 8), "is too large for a buffer description");
}

TEST(ShapeFitsHardwareLimitsTest, AtAndJustPastEachLimit) {
  IpuDescription ipu;
  ipu.dma_desc.max_planes = 64;
  ipu.dma_desc.max_components_per_plane = 4;
  base_testing::InstallAndroidLogCapture();
  base_testing::TakeAndroidLog();
  struct Case {
    UlxShape shape;
    bool fits;
    const char* error;  // the ERROR text after the source position, or null
  };
  const Case cases[] = {
      {Actual({1u << 20, 1u << 20}), true, nullptr},
      {Actual({8, 8, 64}), true, nullptr},
      {Actual({8, 8, 65}), false, "Shape specifies more planes than hardware limit; 65 vs 64\n"},
      {Actual({8, 8, 64, 4}), true, nullptr},
      {Actual({8, 8, 64, 5}), false,
       "Shape specifies more components-per-plane than hardware limit; 5 vs 4\n"},
      {Actual({8, 8, 1ull << 40, 5}), false,
       "Shape specifies more planes than hardware limit; 1099511627776 vs 64\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Text(c.shape));
    EXPECT_EQ(ShapeFitsHardwareLimits(UlxParameterType{c.shape, ULX_UINT8}, ipu), c.fits);
    const auto log = base_testing::TakeAndroidLog();
    if (c.error == nullptr) {
      EXPECT_TRUE(log.empty());
    } else {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].priority, 6);  // ERROR
      EXPECT_EQ(log[0].text.substr(log[0].text.find(' ') + 1), c.error);
    }
  }
}

TEST(NumericTypeConversionTest, BufferTypesAndWidths) {
  struct Case {
    UlxNumericType type;
    BufferNumericType buffer_type;
    int bits;
  };
  const Case cases[] = {
      {ULX_INT8, BUFFER_NUMERIC_TYPE_SINT, 8},     {ULX_UINT8, BUFFER_NUMERIC_TYPE_UINT, 8},
      {ULX_INT16, BUFFER_NUMERIC_TYPE_SINT, 16},   {ULX_UINT16, BUFFER_NUMERIC_TYPE_UINT, 16},
      {ULX_INT32, BUFFER_NUMERIC_TYPE_SINT, 32},   {ULX_UINT32, BUFFER_NUMERIC_TYPE_UINT, 32},
      {ULX_FLOAT16, BUFFER_NUMERIC_TYPE_FLOAT, 16}, {ULX_FLOAT32, BUFFER_NUMERIC_TYPE_FLOAT, 32},
      {ULX_UINT10, BUFFER_NUMERIC_TYPE_UINT, 10},  {ULX_UINT12, BUFFER_NUMERIC_TYPE_UINT, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Text(c.type));
    EXPECT_EQ(NumericTypeToBufferNumericType(c.type, true), c.buffer_type);
    EXPECT_EQ(NumericTypeBitsPerComponent(c.type, true), c.bits);
  }
  EXPECT_DEATH(NumericTypeToBufferNumericType(ULX_UINT10, false),
               Fatal("Check failed: ulx_numeric_type < ULX_kMaxProcessorNumericType "));
  EXPECT_DEATH(NumericTypeBitsPerComponent(ULX_UINT12, false),
               Fatal("Check failed: ulx_numeric_type < ULX_kMaxProcessorNumericType "));
  EXPECT_DEATH(NumericTypeToBufferNumericType(ULX_PACKED656, true),
               Fatal("Unimplemented code Converting ULX_NUMERIC_TYPE to BUFFER_NUMERIC_TYPE not "
                     "supported for: packed656"));
  EXPECT_DEATH(NumericTypeBitsPerComponent(ULX_PACKED1010102, true),
               Fatal("Unimplemented code Determining BitsPerComponent not supported for "
                     "ULX_NUMERIC_TYPE: packed1010102"));
}

TEST(ParameterTypeToBufferDescriptionTest, HostDescriptionOfALateParameter) {
  int32_t values[3 * 2] = {};
  UlxParameterSetting setting{nullptr, "weights", {Actual({3, 2}), ULX_INT32}, values};
  const BufferDescription desc = ParameterTypeToBufferDescription(setting);
  EXPECT_EQ(desc.width_, 3);
  EXPECT_EQ(desc.height_, 2);
  EXPECT_EQ(desc.bits_per_component_, 32);
  EXPECT_EQ(desc.memory_space_, BUFFER_MEMORY_SPACE_HOST);
  EXPECT_EQ(desc.GetBaseAddressAsPointer(), reinterpret_cast<uint8_t*>(values));
  EXPECT_EQ(desc.ComputeSize(), static_cast<int64_t>(sizeof(values)));
  values[4] = -9;  // x 1, y 1
  EXPECT_EQ(static_cast<int32_t>(desc.ReadComponent(1, 1, 0)), -9);

  setting.type.shape.dim[1].min = 1;
  EXPECT_DEATH(ParameterTypeToBufferDescription(setting),
               Fatal("Check failed: shape.dim[i].min == 0 "));
}

TEST(MemoryVocabularyTest, EntrySizesAndTextForms) {
  using namespace common::hardware;
  const char* names[] = {"stp_inst",  "stp_const", "stp_scalar", "stp_vector_memory",
                         "stp_sheet", "stp_spill", "stp_vector_register", "stp_shift",
                         "stp_temp",  "stp_vector_broadcast", "lbp_mem"};
  for (int t = STP_INSTRUCTION_MEMORY; t <= LBP_MEMORY; ++t) {
    EXPECT_EQ(GetMemoryEntrySizeBytes(static_cast<MemoryType>(t)), t == 0 ? 1 : 2);
    EXPECT_EQ(Text(static_cast<MemoryType>(t)), names[t]);
  }
  EXPECT_EQ(Text(DMA_NODE), "dma");
  EXPECT_EQ(Text(STP_NODE), "stp");
  EXPECT_EQ(Text(LBP_NODE), "lbp");
  MemoryLocation location{MemoryIdentifier(STP_NODE, 2, STP_SCALAR_CONSTANT_MEMORY, 0), 16};
  EXPECT_EQ(Text(location.memory_identifier), "stp2[stp_const]");
  EXPECT_EQ(Text(location), "stp2[stp_const][16]");
  EXPECT_EQ(Text(MemoryLocation{MemoryIdentifier(LBP_NODE, 0, LBP_MEMORY, 0), -1}),
            "lbp0[lbp_mem][-1]");
  MemoryLocation other = location;
  EXPECT_EQ(other, location);
  other.offset = 17;
  EXPECT_NE(other, location);
  other = location;
  other.memory_identifier.node.id = 3;
  EXPECT_NE(other, location);
}

}  // namespace
