/*
 * Exercises the conversions from shapes, element types, late parameters and data blobs to buffer
 * descriptions, along with the text forms and entry sizes of IPU memories. Small helpers build the
 * shapes and blobs, and tables of cases run each conversion at its ordinary values and at its
 * limits. Refused input stops the program, so it is tested in a child process by matching the line
 * printed there. The blob tests follow one path: build a blob, describe it with fresh memory, hand
 * it to an application, allocate its host copy, then describe that copy in place.
 */
#include "ipu/host_api/parameter_utils.h"

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"

namespace {

// Builds the pattern for a fatal line raised in parameter_utils.cc, leaving the source line number
// open so that edits there do not break the tests. The first and last characters of what
// ExactRegex returns are cut off, because the escaped text has to stand in the middle of a longer
// pattern. The closing newline ties the match to the end of the message.
std::string Fatal(const std::string& text) {
  const std::string exact = base_testing::ExactRegex(text);
  return "native : parameter_utils\\.cc:[0-9]+ " + exact.substr(1, exact.size() - 2) + "\n";
}

// Goes through the type's stream operator, so it serves both to label a failing case and to test
// the printed form itself.
template <typename T>
std::string Text(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// The zero-initialised shape starts with 0 dimensions, and that count doubles as the write index,
// so an empty list gives a shape without dimensions. Every minimum is 0, which
// ParameterTypeToBufferDescription requires. The caller must not pass more extents than `dim`
// holds; four is the most used here.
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
    // 16-bit components make the expected size twice the component count: 8 x 4 x 3 x 2 is 192
    // components, so 384 bytes.
    const BufferDescription desc = ShapeToBufferDescription(c.shape, 16);
    EXPECT_EQ(desc.width_, c.width);
    EXPECT_EQ(desc.height_, c.height);
    EXPECT_EQ(desc.planes_, c.planes);
    EXPECT_EQ(desc.components_per_plane_, c.components);
    EXPECT_EQ(desc.bits_per_component_, 16);
    EXPECT_EQ(desc.layout_, BUFFER_LAYOUT_LINEAR);
    EXPECT_EQ(desc.memory_space_, BUFFER_MEMORY_SPACE_NONE);
    // With no memory attached the base address stays 0, while the size can still be computed from
    // the geometry.
    EXPECT_EQ(desc.base_address_, 0);
    EXPECT_EQ(desc.ComputeSize(), c.width * c.height * c.planes * c.components * 2);
  }
}

TEST(ShapeToBufferDescriptionDeathTest, RefusedShapes) {
  EXPECT_DEATH(ShapeToBufferDescription(Actual({}), 8),
               Fatal("Unimplemented code Invalid dimension: 0"));
  // The fifth dimension exists in the count alone; four extents are filled in, so the helper does
  // not write a fifth entry.
  UlxShape five = Actual({1, 1, 1, 1});
  five.dimensions = 5;
  EXPECT_DEATH(ShapeToBufferDescription(five, 8), Fatal("Unimplemented code Invalid dimension: 5"));
  // The wrong kind sits in dimension 1 behind a valid dimension 0, so a check of the first
  // dimension alone would not pass this test.
  UlxShape max = Actual({4, 4});
  max.dim[1].kind = ULX_MAX_SIZE;
  EXPECT_DEATH(ShapeToBufferDescription(max, 8),
               Fatal("Check failed: shape.dim[i].kind == ULX_ACTUAL_SIZE "));
  // Extents whose product would wrap in 64 bits are refused instead of becoming a small buffer.
  EXPECT_DEATH(ShapeToBufferDescription(Actual({1ull << 32, 1ull << 32}), 8),
               "is too large for a buffer description");
  // One extent is enough to be refused: 2^64 - 1 is above the signed 64-bit maximum before
  // anything is multiplied.
  EXPECT_DEATH(ShapeToBufferDescription(Actual({~0ull}), 8), "is too large for a buffer description");
}

TEST(ShapeFitsHardwareLimitsTest, AtAndJustPastEachLimit) {
  IpuDescription ipu;
  ipu.dma_desc.max_planes = 64;
  ipu.dma_desc.max_components_per_plane = 4;
  base_testing::InstallAndroidLogCapture();
  // Drops whatever was logged before, so that the first case sees its own lines and nothing else.
  // The call inside the loop does the same for the case after it.
  base_testing::TakeAndroidLog();
  struct Case {
    UlxShape shape;
    bool fits;
    const char* error;  // the ERROR text after the source position, or null
  };
  // Width and height have no limit here, hence the 2^20 x 2^20 shape that fits. The last shape
  // breaks both limits but expects one message, so planes are checked first and end the check. Its
  // 2^40 planes would become 0 if cut to 32 bits and would then pass.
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
      // Cuts the text after its first space, which removes the source position in front of the
      // message.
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
  // Signedness picks SINT or UINT and both float widths share FLOAT, so the buffer type alone does
  // not give the width; that comes from the second function. The last two rows are storage types
  // and pass because the loop allows those.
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
  // The same types that convert above are refused once storage types are not allowed.
  EXPECT_DEATH(NumericTypeToBufferNumericType(ULX_UINT10, false),
               Fatal("Check failed: ulx_numeric_type < ULX_kMaxProcessorNumericType "));
  EXPECT_DEATH(NumericTypeBitsPerComponent(ULX_UINT12, false),
               Fatal("Check failed: ulx_numeric_type < ULX_kMaxProcessorNumericType "));
  // Allowing storage types does not admit the packed formats: they get past the processor-type
  // check and stop at the conversion itself, hence the different message.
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
  // The description points at the caller's array instead of a copy, so the array must outlive it,
  // and the write below is visible through it.
  EXPECT_EQ(desc.GetBaseAddressAsPointer(), reinterpret_cast<uint8_t*>(values));
  EXPECT_EQ(desc.ComputeSize(), static_cast<int64_t>(sizeof(values)));
  // Rows are 3 wide, so x 1, y 1 is index 1 x 3 + 1 = 4.
  values[4] = -9;  // x 1, y 1
  EXPECT_EQ(static_cast<int32_t>(desc.ReadComponent(1, 1, 0)), -9);

  // A non-zero minimum is refused even in the last dimension, since the value pointer is taken as
  // the start of the whole shape.
  setting.type.shape.dim[1].min = 1;
  EXPECT_DEATH(ParameterTypeToBufferDescription(setting),
               Fatal("Check failed: shape.dim[i].min == 0 "));
}

TEST(MemoryVocabularyTest, EntrySizesAndTextForms) {
  using namespace common::hardware;
  // Indexed by the numeric value of the memory type, so the order must follow the enum from the
  // instruction memory to the LBP memory. A type added between them needs its name at the same
  // place.
  const char* names[] = {"stp_inst",  "stp_const", "stp_scalar", "stp_vector_memory",
                         "stp_sheet", "stp_spill", "stp_vector_register", "stp_shift",
                         "stp_temp",  "stp_vector_broadcast", "lbp_mem"};
  for (int t = STP_INSTRUCTION_MEMORY; t <= LBP_MEMORY; ++t) {
    // Type 0, the instruction memory, has 1-byte entries and the others have 2-byte ones. The blob
    // widths tested further down rest on this difference.
    EXPECT_EQ(GetMemoryEntrySizeBytes(static_cast<MemoryType>(t)), t == 0 ? 1 : 2);
    EXPECT_EQ(Text(static_cast<MemoryType>(t)), names[t]);
  }
  EXPECT_EQ(Text(DMA_NODE), "dma");
  EXPECT_EQ(Text(STP_NODE), "stp");
  EXPECT_EQ(Text(LBP_NODE), "lbp");
  MemoryLocation location{MemoryIdentifier(STP_NODE, 2, STP_SCALAR_CONSTANT_MEMORY, 0), 16};
  EXPECT_EQ(Text(location.memory_identifier), "stp2[stp_const]");
  EXPECT_EQ(Text(location), "stp2[stp_const][16]");
  // A negative offset is printed as it stands.
  EXPECT_EQ(Text(MemoryLocation{MemoryIdentifier(LBP_NODE, 0, LBP_MEMORY, 0), -1}),
            "lbp0[lbp_mem][-1]");
  MemoryLocation other = location;
  EXPECT_EQ(other, location);
  other.offset = 17;
  EXPECT_NE(other, location);
  // Restores the offset first, so that the inequality below can come from the node id alone.
  other = location;
  other.memory_identifier.node.id = 3;
  EXPECT_NE(other, location);
}

// A data blob of `type` with the given extents, located on stencil processor 1 in `memory`.
std::unique_ptr<mapping::DataBlob> Blob(common::software::DataType type,
                                        std::initializer_list<int32_t> extents,
                                        common::hardware::MemoryType memory) {
  auto blob = std::make_unique<mapping::DataBlob>("k.data", "k");
  blob->set_data_type(type);
  blob->SetDimensions(static_cast<int32_t>(extents.size()));
  int32_t i = 0;
  for (int32_t e : extents) blob->SetExtent(i++, e);
  common::hardware::MemoryLocation location;
  location.memory_identifier.node = {common::hardware::STP_NODE, 1};
  location.memory_identifier.type = memory;
  // Not zero on purpose of the checks below: the offset is a position in IPU memory, and a
  // description that added it to the host address would fail the base address comparison.
  location.offset = 32;
  blob->AddLocation(location);
  // The blob has a location but no host memory yet; tests attach it themselves or let
  // AllocateDataBlobHostMemory do so.
  return blob;
}

TEST(DataBlobToBufferDescriptionTest, ComponentWidthFromElementAndMemoryEntry) {
  using namespace common::hardware;
  using namespace common::software;
  struct Case {
    DataType type;
    std::vector<int32_t> extents;
    MemoryType memory;
    bool emulate_32bit_io;
    int64_t width, height, planes, bits;
  };
  // The component width is the larger of element and memory entry, and emulation then splits
  // 32-bit components along the width. FLOAT32 4 x 4 x 2 becomes 8 x 4 x 2 at 16 bits: 128 bytes
  // either way, with rows of 16 bytes.
  const Case cases[] = {
      // An 8-bit element in a memory of 16-bit entries is described with 16-bit components.
      {DATA_TYPE_UINT8, {5}, STP_SCALAR_CONSTANT_MEMORY, false, 5, 1, 1, 16},
      {DATA_TYPE_INT8, {5}, STP_SCALAR_DATA_MEMORY, false, 5, 1, 1, 16},
      {DATA_TYPE_UINT8, {5}, STP_INSTRUCTION_MEMORY, false, 5, 1, 1, 8},
      {DATA_TYPE_INT16, {6, 2}, STP_SCALAR_DATA_MEMORY, false, 6, 2, 1, 16},
      {DATA_TYPE_FLOAT16, {4, 4, 3}, STP_VECTOR_MEMORY, false, 4, 4, 3, 16},
      {DATA_TYPE_UINT32, {3}, STP_INSTRUCTION_MEMORY, false, 3, 1, 1, 32},
      // 32-bit I/O emulation: each 32-bit entry moves as two 16-bit components.
      {DATA_TYPE_INT32, {3}, STP_SCALAR_CONSTANT_MEMORY, true, 6, 1, 1, 16},
      {DATA_TYPE_FLOAT32, {4, 4, 2}, STP_VECTOR_BROADCAST_MEMORY, true, 8, 4, 2, 16},
      {DATA_TYPE_FLOAT32, {4, 4, 2}, STP_VECTOR_BROADCAST_MEMORY, false, 4, 4, 2, 32},
      // Emulation leaves narrower components alone.
      {DATA_TYPE_UINT16, {7}, STP_SCALAR_CONSTANT_MEMORY, true, 7, 1, 1, 16},
  };
  for (const Case& c : cases) {
    // Starts without extents because an initializer list cannot be made from the case's vector;
    // the next two lines set the real shape.
    auto blob = Blob(c.type, {}, c.memory);
    blob->SetDimensions(static_cast<int32_t>(c.extents.size()));
    for (size_t i = 0; i < c.extents.size(); ++i) blob->SetExtent(static_cast<int32_t>(i), c.extents[i]);
    SCOPED_TRACE(Text(*blob) + (c.emulate_32bit_io ? " emulated" : ""));

    // Fresh host memory of the description's size, not the blob's.
    BufferDescription fresh = DataBlobToBufferDescription(*blob, true, c.emulate_32bit_io);
    EXPECT_EQ(fresh.width_, c.width);
    EXPECT_EQ(fresh.height_, c.height);
    EXPECT_EQ(fresh.planes_, c.planes);
    EXPECT_EQ(fresh.components_per_plane_, 1);
    EXPECT_EQ(fresh.bits_per_component_, c.bits);
    EXPECT_EQ(fresh.layout_, BUFFER_LAYOUT_LINEAR);
    // Rows are packed without padding: 5 components of 16 bits give a stride of 10 bytes.
    EXPECT_EQ(fresh.row_stride_in_bytes_, c.width * c.bits / 8);
    EXPECT_EQ(fresh.ComputeSize(), c.width * c.height * c.planes * c.bits / 8);
    EXPECT_EQ(fresh.memory_space_, BUFFER_MEMORY_SPACE_HOST);
    EXPECT_NE(fresh.GetBaseAddressAsPointer(), nullptr);
    // Allocating for the description leaves the blob itself untouched.
    EXPECT_EQ(blob->host_address(), nullptr);
    // The fresh memory belongs to the caller and not to the blob, so it has to be freed here.
    fresh.FreeHostMemory();

    // Host memory for the blob, then the blob's own copy described in place.
    mapping::CompiledApplication application(1);
    // The unique_ptr is empty from here on, so the later checks read the blob through this raw
    // pointer.
    mapping::DataBlob* added = blob.release();
    application.AddDataBlob(added);
    EXPECT_EQ(AllocateDataBlobHostMemory(&application), 0);
    // The allocation takes no emulation flag, yet the size holds for both settings: three INT32
    // entries need 12 bytes as 3 x 4 or as 6 x 2.
    EXPECT_EQ(added->host_size_in_bytes(), c.width * c.height * c.planes * c.bits / 8);
    const BufferDescription own = DataBlobToBufferDescription(*added, false, c.emulate_32bit_io);
    EXPECT_EQ(own.memory_space_, BUFFER_MEMORY_SPACE_HOST);
    EXPECT_EQ(own.GetBaseAddressAsPointer(), added->host_address());
    EXPECT_EQ(own.ComputeSize(), added->host_size_in_bytes());
    // Reads the very last component, which shows that the zeroed memory reaches the end of the
    // description.
    EXPECT_EQ(own.ReadComponent(own.width_ - 1, own.height_ - 1, own.planes_ - 1), 0);
  }
}

TEST(DataBlobToBufferDescriptionTest, EmulatedInt32EntryIsTwoLittleEndianHalves) {
  auto blob = Blob(common::software::DATA_TYPE_INT32, {2}, common::hardware::STP_SCALAR_DATA_MEMORY);
  mapping::CompiledApplication application(1);
  mapping::DataBlob* added = blob.release();
  application.AddDataBlob(added);
  AllocateDataBlobHostMemory(&application);
  // In little-endian order 0x12345678 is stored as 78 56 34 12, so its low half 0x5678 comes
  // first. -2 is 0xfffffffe and gives 0xfffe, then 0xffff.
  const int32_t values[2] = {0x12345678, -2};
  std::memcpy(added->host_address(), values, sizeof(values));
  const BufferDescription desc = DataBlobToBufferDescription(*added, false, true);
  const int64_t expected[] = {0x5678, 0x1234, 0xfffe, 0xffff};
  // The mask keeps the 16 stored bits, so a sign-extended read of 0xfffe compares equal too.
  for (int x = 0; x < 4; ++x) EXPECT_EQ(desc.ReadComponent(x, 0, 0) & 0xffff, expected[x]) << x;
}

TEST(AllocateDataBlobHostMemoryTest, OnlyBlobsWithoutHostMemory) {
  using namespace common::hardware;
  mapping::CompiledApplication application(1);
  mapping::DataBlob* owned = Blob(common::software::DATA_TYPE_INT16, {4}, STP_SCALAR_DATA_MEMORY).release();
  mapping::DataBlob* fresh = Blob(common::software::DATA_TYPE_INT8, {3, 3}, STP_INSTRUCTION_MEMORY).release();
  mapping::DataBlob* nowhere = Blob(common::software::DATA_TYPE_INT8, {3}, STP_VECTOR_MEMORY).release();
  application.AddDataBlob(owned);
  application.AddDataBlob(fresh);
  application.AddDataBlob(nowhere);
  auto* kept = new uint8_t[8];
  // Makes the blob the owner of the array, which is why the allocation below must skip it. Eight
  // bytes are exactly its four 16-bit entries.
  owned->SetHostMemory(kept, 8);
  EXPECT_EQ(AllocateDataBlobHostMemory(&application), 0);
  EXPECT_EQ(owned->host_address(), kept);
  EXPECT_EQ(owned->host_size_in_bytes(), 8);
  // An assertion that ends the test, because the loop below reads through the host address.
  ASSERT_TRUE(fresh->owns_host_memory());
  EXPECT_EQ(fresh->host_size_in_bytes(), 9);  // 8-bit entries: 1 byte each
  EXPECT_EQ(nowhere->host_size_in_bytes(), 6);  // widened to the 16-bit vector memory entry
  for (int i = 0; i < 9; ++i) EXPECT_EQ(fresh->host_address()[i], 0) << i;
  // A second call leaves every blob's host memory in place.
  uint8_t* before = fresh->host_address();
  AllocateDataBlobHostMemory(&application);
  EXPECT_EQ(fresh->host_address(), before);
}

TEST(DataBlobToBufferDescriptionDeathTest, RefusedBlobs) {
  using namespace common::hardware;
  // An unknown element type has no width to derive a component from, so the description cannot be
  // made.
  auto untyped = Blob(common::software::DATA_TYPE_UNKNOWN, {4}, STP_SCALAR_DATA_MEMORY);
  EXPECT_DEATH(DataBlobToBufferDescription(*untyped, true, false), "Unreachable code \n");
  // Built by hand because the helper always adds a location. Without one there is no memory whose
  // entry size could widen the element.
  mapping::DataBlob unplaced("k.data", "k");
  unplaced.set_data_type(common::software::DATA_TYPE_INT16);
  unplaced.SetDimensions(1);
  unplaced.SetExtent(0, 4);
  EXPECT_DEATH(DataBlobToBufferDescription(unplaced, true, false),
               Fatal("Check failed: !ipu_locations_.empty() "));
  // The counts just outside the accepted range of 1 to 3.
  for (int32_t dimensions : {0, 4}) {
    auto blob = Blob(common::software::DATA_TYPE_INT16, {1, 1, 1, 1}, STP_SCALAR_DATA_MEMORY);
    blob->SetDimensions(dimensions);
    EXPECT_DEATH(DataBlobToBufferDescription(*blob, true, false), Fatal("Unimplemented code "))
        << dimensions;
  }
  // Without allocation the description must lie inside the blob's host copy.
  auto bare = Blob(common::software::DATA_TYPE_INT16, {4}, STP_SCALAR_DATA_MEMORY);
  EXPECT_DEATH(DataBlobToBufferDescription(*bare, false, false),
               "data blob k.data holds 0 bytes of host memory for a description of 8");
  // Host memory sized by the elements is too small here: four UINT8 values take 4 bytes, but the
  // 16-bit entries of the constant memory widen the description to 8.
  auto narrow = Blob(common::software::DATA_TYPE_UINT8, {4}, STP_SCALAR_CONSTANT_MEMORY);
  narrow->SetHostMemory(new uint8_t[4], 4);
  EXPECT_DEATH(DataBlobToBufferDescription(*narrow, false, false),
               "data blob k.data holds 4 bytes of host memory for a description of 8");
}

}  // namespace
