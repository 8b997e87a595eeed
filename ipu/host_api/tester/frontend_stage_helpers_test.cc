// The front end's helpers of stage construction: padding, internal-node regions, element types,
// float bits, gather and MIPI information.
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "base/testing/log_capture.h"
#include "base/vlog_is_on.h"
#include "ipu/host_api/log_lines_test_util.h"
#include "ipu/host_api/ulx_device_buffer.h"
#include "ipu/host_api/tester/frontend.h"
#include "ipu/host_api/tester/stage_test_util.h"
#include "platform/ion/simulated_ion.h"

namespace {

using ::host_api_testing::kLogWarning;
using ::host_api_testing::TakeLogLines;
using ::testing::ElementsAre;

// A failed parse is a non-fatal failure, because a function that returns a value cannot use
// ASSERT_. The test goes on with whatever was filled in, so look at the first failure printed,
// which carries the text itself.
template <typename Message>
Message Parse(const std::string& text) {
  Message message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// The method and the number together choose the kind, and the number lands in only one of the two
// fields: a constant goes to value and leaves period 0, a periodic one goes to period and leaves
// value 0.
TEST(FrontendStageHelpersTest, PaddingMethodsConvertToKinds) {
  struct Row {
    std::string text;
    int32_t kind, value, period;
  };
  // A constant without a number is kind 0 and any other constant here is kind 1, negative ones
  // included. A period of 1 has a kind of its own, 2, while 4 gives kind 3 with period 4.
  const std::vector<Row> rows = {
      {"method: CONSTANT", 0, 0, 0},
      {"method: CONSTANT value_or_period: 7", 1, 7, 0},
      {"method: CONSTANT value_or_period: -3", 1, -3, 0},
      {"method: PERIODIC value_or_period: 1", 2, 0, 1},
      {"method: PERIODIC value_or_period: 4", 3, 0, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const FrontendPadding p = ConvertPadding(Parse<proto::PaddingParameter>(row.text));
    EXPECT_EQ(p.kind, row.kind);
    EXPECT_EQ(p.value, row.value);
    EXPECT_EQ(p.period, row.period);
  }
  // Both methods are names the text format accepts, so the matched text ties the stop to the
  // conversion and not to the parse. EXPECT_DEATH runs its statement in a child process, so the
  // loop goes on to the second method.
  for (const char* method : {"method: DO_NOT_PAD", "method: SYMMETRIC"}) {
    EXPECT_DEATH(ConvertPadding(Parse<proto::PaddingParameter>(method)), "Unimplemented code ");
  }
}

// Both ends of a region belong to it, so an extent is max - min + 1: x from 0 to 9 gives 10 and y
// from 2 to 5 gives 4. The x range goes to dimension 0 and the y range to dimension 1, each with
// its own minimum.
TEST(FrontendStageHelpersTest, InternalNodeRegionsAreInclusive) {
  const UlxInternalNodeInfo pni = MakeInternalNodeInfo(Parse<proto::PaddingParameter>(
      "method: CONSTANT padding_region { x_min: 0 x_max: 9 y_min: 2 y_max: 5 }"));
  EXPECT_EQ(pni.shape.dimensions, 2u);
  EXPECT_EQ(pni.shape.dim[0].kind, ULX_MAX_SIZE);
  EXPECT_EQ(pni.shape.dim[0].extent, 10u);
  EXPECT_EQ(pni.shape.dim[0].min, 0);
  EXPECT_EQ(pni.shape.dim[1].kind, ULX_MAX_SIZE);
  EXPECT_EQ(pni.shape.dim[1].extent, 4u);
  EXPECT_EQ(pni.shape.dim[1].min, 2);
  // The method alone is enough for ConvertPadding but not here: without a region there are no
  // extents to fill, and the call stops.
  EXPECT_DEATH(MakeInternalNodeInfo(Parse<proto::PaddingParameter>("method: CONSTANT")),
               "Check failed: padding_parameter.has_padding_region\\(\\) ");
}

TEST(FrontendStageHelpersTest, PaddingOfATestFillsTheFrontEnd) {
  base_testing::InstallAndroidLogCapture();
  // Drops lines logged earlier, since the check for the warning below compares the complete list
  // of warnings and not just one of them.
  base_testing::TakeAndroidLog();
  Frontend frontend;
  // The global parameter carries a region on purpose of the warning, and the buffers come in the
  // order b, a, b, so one text covers the ignored region, a negative minimum and a repeated name.
  frontend.SetupPadding(Parse<proto::TestConfig>(
      "name: 't' pipeline { image_border_padding_config { location: PAD_IN_INPUT_BUFFER_ONLY"
      " global_parameter { method: PERIODIC value_or_period: 4"
      "   padding_region { x_min: 0 x_max: 1 y_min: 0 y_max: 1 } }"
      " buffer_parameters { method: CONSTANT value_or_period: 5 buffer_name: 'b'"
      "   padding_region { x_min: 0 x_max: 1 y_min: 0 y_max: 1 } }"
      " buffer_parameters { method: CONSTANT buffer_name: 'a'"
      "   padding_region { x_min: -2 x_max: 9 y_min: 1 y_max: 1 } }"
      " buffer_parameters { method: PERIODIC value_or_period: 1 buffer_name: 'b'"
      "   padding_region { x_min: 3 x_max: 4 y_min: 0 y_max: 7 } } } }"));
  // The global method and period are kept although the region beside them is dropped; only the
  // region is ignored, not the parameter.
  EXPECT_EQ(frontend.global_padding().kind, 3);
  EXPECT_EQ(frontend.global_padding().period, 4);
  EXPECT_THAT(TakeLogLines(kLogWarning), ElementsAre("Padding region on global parameter is ignored."));
  const auto& map = frontend.intermediate_buffer_padding();
  // Three entries give two keys. The size is asserted because at() would throw on a missing name.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("a").padding_method, 0);
  // From -2 to 9 inclusive is 9 - (-2) + 1 = 12, and the minimum stays negative instead of being
  // shifted to 0.
  EXPECT_EQ(map.at("a").shape.dim[0].extent, 12u);
  EXPECT_EQ(map.at("a").shape.dim[0].min, -2);
  // The later entry of a name replaces the earlier one.
  EXPECT_EQ(map.at("b").padding_method, 2);
  EXPECT_EQ(map.at("b").padding_period, 1);
  // The y range 0 to 7 of the later entry gives 8. The earlier entry of 'b' had y from 0 to 1 and
  // would give 2.
  EXPECT_EQ(map.at("b").shape.dim[1].extent, 8u);

  // Without a padding configuration nothing changes.
  frontend.SetupPadding(Parse<proto::TestConfig>("name: 't' pipeline {}"));
  // Kind 3 is what the first call left behind. A front end that was never given global padding
  // reports method 0 instead, so a reset by the second call would show.
  EXPECT_EQ(frontend.global_padding().kind, 3);

  // The text ends with three messages still open: the pipeline, the padding configuration and the
  // buffer parameter. Each use below has to add the missing field and then exactly three closing
  // braces.
  const std::string head =
      "name: 't' pipeline { image_border_padding_config { location: PAD_IN_INPUT_BUFFER_ONLY"
      " global_parameter { method: CONSTANT } buffer_parameters { method: CONSTANT ";
  EXPECT_DEATH(frontend.SetupPadding(Parse<proto::TestConfig>(
                   head + "padding_region { x_min: 0 x_max: 1 y_min: 0 y_max: 1 } } } }")),
               "Check failed: parameter.has_buffer_name\\(\\) ");
  // This entry has its name, so it passes the name check and reaches the one for the region.
  EXPECT_DEATH(frontend.SetupPadding(Parse<proto::TestConfig>(head + "buffer_name: 'x' } } }")),
               "Padding on intermediate buffers requires a padding region specified.");
}

// Walks every pair of numeric type and component width in the table, so a type added to the
// conversion needs a row with one entry for each width.
TEST(FrontendStageHelpersTest, ElementTypesOfDescriptions) {
  struct Row {
    BufferNumericType type;
    std::vector<int32_t> by_width;  // 8, 10, 12, 16, 32 bits; -1 refused
  };
  // Signedness counts only at 8, 16 and 32 bits: a signed 10-bit description gives ULX_UINT10,
  // just as an unsigned one does. Normalised types give the same elements as their integer
  // counterparts, and floats exist at 16 and 32 bits only.
  const std::vector<Row> rows = {
      {BUFFER_NUMERIC_TYPE_SINT, {ULX_INT8, ULX_UINT10, ULX_UINT12, ULX_INT16, ULX_INT32}},
      {BUFFER_NUMERIC_TYPE_SNORM, {ULX_INT8, ULX_UINT10, ULX_UINT12, ULX_INT16, ULX_INT32}},
      {BUFFER_NUMERIC_TYPE_FLOAT, {-1, -1, -1, ULX_FLOAT16, ULX_FLOAT32}},
      {BUFFER_NUMERIC_TYPE_UNORM, {ULX_UINT8, ULX_UINT10, ULX_UINT12, ULX_UINT16, ULX_UINT32}},
      {BUFFER_NUMERIC_TYPE_UINT, {ULX_UINT8, ULX_UINT10, ULX_UINT12, ULX_UINT16, ULX_UINT32}},
  };
  // The position in this array selects the column of by_width, so the two must keep the same order
  // and length.
  const int64_t widths[] = {8, 10, 12, 16, 32};
  for (const Row& row : rows) {
    for (size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(std::to_string(row.type) + "/" + std::to_string(widths[i]));
      BufferDescription d;
      d.numeric_type_ = row.type;
      d.bits_per_component_ = widths[i];
      // The marker works only while the element types are not negative; a negative enumerator
      // would be taken for a refusal.
      if (row.by_width[i] < 0) {
        EXPECT_DEATH(GetUlxNumericType(d), "Unimplemented code ");
      } else {
        EXPECT_EQ(GetUlxNumericType(d), row.by_width[i]);
      }
    }
  }
  // The numeric type stays at its default here; a width outside the table, 24 bits, is enough to
  // stop the conversion.
  BufferDescription odd;
  odd.bits_per_component_ = 24;
  EXPECT_DEATH(GetUlxNumericType(odd), "Unimplemented code ");
}

// The result is not a plain copy of the float's bits: denormals become zero, NaNs become one fixed
// pattern, and in both cases the sign bit survives.
TEST(FrontendStageHelpersTest, FloatBits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    float f;
    uint32_t bits;
  };
  // -2.5 is -1.25 * 2^1: sign 1, exponent 1 + 127 = 128 and fraction 0.25 give 0xC0200000. 1e-40
  // lies below the smallest normal float, about 1.18e-38, and is flushed to zero, while min()
  // itself is kept. A NaN comes out with all exponent and fraction bits set.
  const std::vector<Row> rows = {
      {1.0f, 0x3F800000u},
      {-2.5f, 0xC0200000u},
      {0.0f, 0u},
      {-0.0f, 0x80000000u},
      {1e-40f, 0u},
      {-1e-40f, 0x80000000u},
      {std::numeric_limits<float>::min(), 0x00800000u},
      {std::numeric_limits<float>::infinity(), 0x7F800000u},
      {nan, 0x7FFFFFFFu},
      {-nan, 0xFFFFFFFFu},
  };
  // The comparison is between integers, as floats would hide what matters here: 0.0f equals -0.0f,
  // and a NaN equals nothing, not even itself.
  for (const Row& row : rows) {
    EXPECT_EQ(FloatToSingleBits(row.f), row.bits) << row.f;
  }
}

TEST(FrontendStageHelpersTest, GatherAndMipiInformation) {
  // No expected result is -1, so a field that still holds it was not written. The same structure
  // is reused by the later calls, which must therefore overwrite all four fields.
  UlxGatherInfo gni = {-1, -1, -1, -1};
  EXPECT_FALSE(GetGatherInfo(Parse<proto::ImageParameter>("name: 'a'"), &gni));
  EXPECT_EQ(gni.type, -1) << "untouched without gather mode";
  // Gather mode without a channel configuration is valid and yields type 0, sheets of 4 by 4 and
  // FIFO 0.
  ASSERT_TRUE(GetGatherInfo(Parse<proto::ImageParameter>("name: 'a' gather_mode: true"), &gni));
  EXPECT_EQ(gni.type, 0);
  EXPECT_EQ(gni.sheet_width, 4);
  EXPECT_EQ(gni.sheet_height, 4);
  EXPECT_EQ(gni.fifo_id, 0);
  // Every value differs from the default checked above, so a field that is not read from the
  // configuration shows up.
  ASSERT_TRUE(GetGatherInfo(
      Parse<proto::ImageParameter>("name: 'a' gather_mode: true gather_channel_config {"
                                   " type: GATHER_DATA sheet_width: 8 sheet_height: 2 fifo_id: 7 }"),
      &gni));
  EXPECT_EQ(gni.type, 1);
  EXPECT_EQ(gni.sheet_width, 8);
  EXPECT_EQ(gni.sheet_height, 2);
  EXPECT_EQ(gni.fifo_id, 7);
  // FIFO ids run up to 7, which was accepted just above; 8 is the first that stops the process.
  // The sheet size may be left out.
  EXPECT_DEATH(GetGatherInfo(Parse<proto::ImageParameter>(
                                 "name: 'a' gather_mode: true gather_channel_config { fifo_id: 8 }"),
                             &gni),
               "We cannot have fifo id which is larger than 8 \\(1/2 of channel numbers\\)");

  // Zeroed first, so the data type 16 checked below must have been written by the call; the text
  // of the parameter does not mention it.
  UlxTransferNodeInfo tni = {};
  const proto::ImageParameter mipi = Parse<proto::ImageParameter>(
      "name: 'm' io_type: MIPI mipi_image_parameter { mipi_link_id: 2 mipi_virtual_channel_id: 1 }");
  FillMipiInfo(&mipi, &tni);
  EXPECT_EQ(tni.mipi_link_id, 2);
  EXPECT_EQ(tni.mipi_virtual_channel_id, 1);
  EXPECT_EQ(tni.mipi_data_type, 16);
  // A parameter without an io_type is not a MIPI one, so the type check fails before the missing
  // MIPI parameter could matter.
  const proto::ImageParameter dram = Parse<proto::ImageParameter>("name: 'd'");
  EXPECT_DEATH(FillMipiInfo(&dram, &tni),
               "Check failed: proto::ImageParameter::MIPI == parameter->io_type\\(\\) ");
  // Here the type is right, which leads past the first check to the second: the link and channel
  // must be given explicitly, by a mipi_image_parameter.
  const proto::ImageParameter bare = Parse<proto::ImageParameter>("name: 'm' io_type: MIPI");
  EXPECT_DEATH(FillMipiInfo(&bare, &tni),
               "Check failed: parameter->has_mipi_image_parameter\\(\\) ");
}

// Builds a description from a DMA layout of the given size and then overwrites the fields that
// Create takes no argument for. Do not check byte sizes on a result whose overrides would change
// them, such as two components per plane; the test that calls ComputeSize uses one plane and one
// component.
BufferDescription Description(BufferLayout layout, BufferEncoding encoding,
                              BufferNumericType numeric_type, int64_t bits, int64_t width,
                              int64_t height, int64_t planes, int64_t components_per_plane) {
  BufferDescription d(DmaBufferLayout::Create(width, height, planes, bits));
  // Only the fields the transfer node takes matter here; the strides are not recomputed.
  d.layout_ = layout;
  d.components_per_plane_ = components_per_plane;
  d.encoding_ = encoding;
  d.numeric_type_ = numeric_type;
  return d;
}

// Checks the three decisions taken from a description, namely layout, the pair of element types
// and the conversion between them, together with the padding that comes from the front end and not
// from the description.
TEST(FrontendStageHelpersTest, TransferNodeInfoOfDmaDescriptions) {
  struct Row {
    const char* what;
    BufferDescription d;
    int32_t layout;
    UlxNumericType element, storage;
    int32_t conversion;
  };
  // 10-bit and 12-bit data is stored packed but handled as ULX_UINT16, with ULX_CONVERT_LOWBITS
  // between the two; for the other widths element and storage agree. RAW10 replaces the linear
  // layout by its own, whereas a flat 12-bit buffer stays linear planar.
  const std::vector<Row> rows = {
      {"linear 16-bit", Description(BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_FLAT,
                                    BUFFER_NUMERIC_TYPE_UNORM, 16, 8, 4, 3, 2),
       ULX_LAYOUT_LINEAR_PLANAR, ULX_UINT16, ULX_UINT16, ULX_CONVERT_NONE},
      {"tiled signed 8-bit", Description(BUFFER_LAYOUT_TILED, BUFFER_ENCODING_FLAT,
                                         BUFFER_NUMERIC_TYPE_SINT, 8, 8, 4, 3, 2),
       ULX_LAYOUT_TILED, ULX_INT8, ULX_INT8, ULX_CONVERT_NONE},
      {"raw10", Description(BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_RAW10, BUFFER_NUMERIC_TYPE_UNORM,
                            10, 8, 4, 3, 2),
       ULX_LAYOUT_RAW10, ULX_UINT16, ULX_UINT10, ULX_CONVERT_LOWBITS},
      {"flat 12-bit", Description(BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_FLAT,
                                  BUFFER_NUMERIC_TYPE_UNORM, 12, 8, 4, 3, 2),
       ULX_LAYOUT_LINEAR_PLANAR, ULX_UINT16, ULX_UINT12, ULX_CONVERT_LOWBITS},
      {"float32", Description(BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_FLAT,
                              BUFFER_NUMERIC_TYPE_FLOAT, 32, 8, 4, 3, 2),
       ULX_LAYOUT_LINEAR_PLANAR, ULX_FLOAT32, ULX_FLOAT32, ULX_CONVERT_NONE},
  };
  // One front end serves all rows, since filling a transfer node only reads the global padding.
  // PERIODIC with 4 is kind 3, so each row expects method 3, value 0 and period 4.
  Frontend frontend;
  frontend.SetupPadding(Parse<proto::TestConfig>(
      "name: 't' pipeline { image_border_padding_config { location: PAD_IN_INPUT_BUFFER_ONLY"
      " global_parameter { method: PERIODIC value_or_period: 4 } } }"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    UlxTransferNodeInfo tni;
    tni.mipi_link_id = 77;  // the defaults replace whatever the info held
    frontend.FillTransferNodeInfo(row.d, &tni, -1);
    EXPECT_EQ(tni.mipi_link_id, 0);
    EXPECT_EQ(tni.layout, row.layout);
    EXPECT_EQ(tni.type.element_type, row.element);
    EXPECT_EQ(tni.storage_element_type, row.storage);
    EXPECT_EQ(tni.conversion, row.conversion);
    EXPECT_EQ(tni.padding_method, 3);
    EXPECT_EQ(tni.padding_value, 0);
    EXPECT_EQ(tni.padding_period, 4);
    EXPECT_EQ(tni.dma_stripe_height, 0);  // -1: the default stays
    // Width, height, planes, components per plane, all from 0.
    ASSERT_EQ(tni.type.shape.dimensions, 4u);
    // The four extents are all different, so two swapped dimensions cannot pass.
    const uint64_t extents[] = {8, 4, 3, 2};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(tni.type.shape.dim[i].extent, extents[i]) << i;
      EXPECT_EQ(tni.type.shape.dim[i].min, 0) << i;
    }
  }
}

TEST(FrontendStageHelpersTest, TransferNodeInfoStripeHeightAndRefusals) {
  base_testing::InstallAndroidLogCapture();
  base_testing::TakeAndroidLog();
  // The lines around host API calls are logged at verbose level 1. The setting applies to the
  // whole process, hence the return to 0 right after the call, before any check can leave the
  // test.
  base_logging::SetVerboseModuleLevel("*", 1);
  Frontend frontend;
  const BufferDescription d = Description(BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_FLAT,
                                          BUFFER_NUMERIC_TYPE_UNORM, 16, 16, 2, 1, 1);
  // Left without values on purpose of the call, which puts the defaults in place before it sets
  // its own fields.
  UlxTransferNodeInfo tni;
  frontend.FillTransferNodeInfo(d, &tni, 16);
  base_logging::SetVerboseModuleLevel("*", 0);
  EXPECT_EQ(tni.dma_stripe_height, 16);
  EXPECT_EQ(tni.padding_method, 0);  // no global padding set
  constexpr int kLogVerbose = 3;
  EXPECT_THAT(TakeLogLines(kLogVerbose, "api_frontend.cc"),
              ElementsAre("Calling UlxDefaultCreateTransferNodeInfo(tni)", "Completed"));
  // The host API takes the filled information as a transfer node.
  UlxNode* node = nullptr;
  // The node is created by the real host API and owned by the test, so it has to be deleted here.
  // The assertion keeps a null node from reaching the deletion.
  ASSERT_EQ(UlxCreateTransferNode(&tni, &node), ULX_SUCCESS);
  EXPECT_EQ(UlxDeleteNode(node), ULX_SUCCESS);

  // Only -1 means "keep the default"; any other negative height stops. Zero and above are taken as
  // heights.
  EXPECT_DEATH(frontend.FillTransferNodeInfo(d, &tni, -2), "Check failed: dma_stripe_height >= 0");
  // The encoding decides, not the width: flat 12-bit data is accepted in the test above, while
  // RAW12 with the same 12 bits is refused.
  const BufferDescription raw12 = Description(BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_RAW12,
                                              BUFFER_NUMERIC_TYPE_UNORM, 12, 16, 2, 1, 1);
  EXPECT_DEATH(frontend.FillTransferNodeInfo(raw12, &tni, -1),
               "Unimplemented code RAW12 encoding is not supported in API");
}

TEST(FrontendStageHelpersTest, DeviceBuffersOfDramAndMipiImages) {
  base_testing::InstallAndroidLogCapture();
  platform::InstallSimulatedIonIfAbsent();
  Frontend frontend;
  // DRAM buffers are created through the front end's own allocator, so it must exist before the
  // first allocation; the simulated ion driver is put in place before that.
  frontend.CreateBufferAllocator(3);
  const BufferDescription d = Description(BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_FLAT,
                                          BUFFER_NUMERIC_TYPE_UNORM, 16, 64, 8, 1, 1);
  base_testing::TakeAndroidLog();
  base_logging::SetVerboseModuleLevel("*", 1);
  UlxDeviceBufferHandle dram = nullptr;
  // The return value is the MIPI flag, 0 for memory and 1 for a stream, and not a status. A
  // failing host API call stops the process instead.
  EXPECT_EQ(frontend.AllocateDeviceBuffer(&d, proto::ImageParameter::DRAM, &dram), 0);
  // Two MIPI streams: both the marker, no memory and no host-API call.
  UlxDeviceBufferHandle mipi[2] = {nullptr, nullptr};
  // Both streams get the same handle, so it identifies no stream and must not be dereferenced or
  // deleted. Only the DRAM buffer is freed at the end.
  for (UlxDeviceBufferHandle& handle : mipi) {
    EXPECT_EQ(frontend.AllocateDeviceBuffer(&d, proto::ImageParameter::MIPI, &handle), 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(handle), uintptr_t{0xDEADBEEF});
  }
  base_logging::SetVerboseModuleLevel("*", 0);
  ASSERT_NE(dram, nullptr);
  EXPECT_NE(dram, MipiDeviceBufferMarker());
  // At least the computed size, because an allocator may round up. The size is 64 * 8 pixels of 2
  // bytes, 1024 bytes.
  EXPECT_GE(dram->size_bytes(), static_cast<uint64_t>(d.ComputeSize()));
  EXPECT_EQ(d.ComputeSize(), 64 * 8 * 2);
  constexpr int kLogVerbose = 3;
  // One pair of lines for three allocations: the list is compared in full, so a host API call made
  // for a MIPI stream would add to it and fail.
  EXPECT_THAT(TakeLogLines(kLogVerbose, "api_frontend.cc"),
              ElementsAre("Calling UlxCreateDeviceBufferManaged(buffer_allocator_, "
                          "buffer_desc->ComputeSize(), kUlxDefaultDeviceBufferAlignment, "
                          "kUlxDefaultDeviceBufferHeap, 0, device_buffer_ptr)",
                          "Completed"));
  // The buffer came from the front end's allocator, so it is deleted first and the allocator after
  // it.
  EXPECT_EQ(UlxDeleteDeviceBuffer(dram), ULX_SUCCESS);
  frontend.DeleteBufferAllocator();
}

// A front end that connects buffers between launches, as the model executor does.
class ConnectingFrontend : public Frontend {
 public:
  // This answer switches on both halves of the sharing. With the base class's answer, registering
  // an output stores nothing and connecting an input returns false, as the plain front end below
  // shows.
  bool ConnectsBuffersBetweenLaunches() const override { return true; }
};

using ::frontend_testing::Literally;

// Stage 0's output "out" is golden file a.txt; stage 1's input "in" reads a.txt and takes over the
// output's descriptions, device buffer and MIPI flag (not its node).
TEST(FrontendStageHelpersTest, BuffersAreSharedBetweenLaunchesByFileName) {
  // 'out' is flagged and has two golden files, so it can be found under both names. 'kept' has a
  // golden file but no flag.
  const proto::TestConfig stage0 = Parse<proto::TestConfig>(
      "name: 's0' pipeline { output_parameter { name: 'out' connect_between_launches: true }"
      " output_parameter { name: 'kept' } }"
      " input_set { golden { name: 'out' filename: 'a.txt' } golden { name: 'kept' filename: 'k.txt' }"
      "             golden { name: 'out' filename: 'c.txt' } }");
  // The three inputs cover the three outcomes: 'in' has flag and file, 'free' has the flag but no
  // file, and 'own' names the producer's file without the flag.
  const proto::TestConfig stage1 = Parse<proto::TestConfig>(
      "name: 's1' pipeline { input_parameter { name: 'in' connect_between_launches: true }"
      " input_parameter { name: 'free' connect_between_launches: true }"
      " input_parameter { name: 'own' } }"
      " input_set { input { name: 'in' filename: 'a.txt' } input { name: 'own' filename: 'a.txt' } }");
  ApiBuffer produced;
  // The semantic description is 8 wide and the DMA one 16, so that taking one for the other would
  // be noticed.
  produced.semantic_desc_ = Description(BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_FLAT, BUFFER_NUMERIC_TYPE_UNORM,
                                        16, 8, 4, 1, 1);
  produced.dma_desc_ = Description(BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_FLAT, BUFFER_NUMERIC_TYPE_UNORM, 16,
                                   16, 4, 1, 1);
  produced.semantic_desc_.base_address_ = 4096;  // addresses are not part of the format
  // The marker serves as a recognisable handle that needs no allocator and no cleanup.
  produced.device_buffer_ = MipiDeviceBufferMarker();
  produced.is_mipi_ = 1;

  // A plain front end shares nothing.
  Frontend plain;
  plain.RegisterOutputForLaterStages(stage0, stage0.pipeline().output_parameter(0), produced);
  EXPECT_TRUE(plain.buffers_by_filename().empty());
  ApiBuffer input;
  EXPECT_FALSE(plain.ConnectInputToProducers(stage1, stage1.pipeline().input_parameter(0), &input));

  ConnectingFrontend frontend;
  // All outputs are offered, flagged or not; it is RegisterOutputForLaterStages that leaves out
  // 'kept', so k.txt is missing from the names below.
  for (const proto::ImageParameter& output : stage0.pipeline().output_parameter()) {
    frontend.RegisterOutputForLaterStages(stage0, output, produced);
  }
  std::vector<std::string> names;
  for (const auto& entry : frontend.buffers_by_filename()) names.push_back(entry.first);
  EXPECT_THAT(names, ElementsAre("a.txt", "c.txt"));

  // The input must already have the producer's format, since that is checked before anything is
  // taken over. It starts without the address, so the 4096 found afterwards can only come from the
  // producer.
  input.semantic_desc_ = produced.semantic_desc_.CopyWithoutMemory();
  // A made-up pointer that is compared but never followed; it shows that the input keeps its own
  // node.
  input.node_ = reinterpret_cast<UlxNode*>(uintptr_t{0x10});
  ASSERT_TRUE(frontend.ConnectInputToProducers(stage1, stage1.pipeline().input_parameter(0), &input));
  EXPECT_EQ(input.device_buffer_, produced.device_buffer_);
  EXPECT_EQ(input.is_mipi_, 1);
  EXPECT_EQ(input.dma_desc_, produced.dma_desc_);
  EXPECT_EQ(input.semantic_desc_.base_address_, 4096);
  EXPECT_EQ(input.node_, reinterpret_cast<UlxNode*>(uintptr_t{0x10}));
  // Connected but named by no input image: no buffer (the stage's own check then stops); not
  // connected: the caller allocates.
  ApiBuffer free_input;
  // True means that the caller must not allocate, not that a buffer was found, so the handle has
  // to be checked separately.
  EXPECT_TRUE(frontend.ConnectInputToProducers(stage1, stage1.pipeline().input_parameter(1), &free_input));
  EXPECT_EQ(free_input.device_buffer_, nullptr);
  EXPECT_FALSE(frontend.ConnectInputToProducers(stage1, stage1.pipeline().input_parameter(2), &free_input));

  // Another format than the producer's, or a file no output produced, stops the process.
  ApiBuffer wider;
  // Only the width differs, 9 against the producer's 8, which is enough to make the formats
  // unequal.
  wider.semantic_desc_ = Description(BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_FLAT, BUFFER_NUMERIC_TYPE_UNORM, 16,
                                     9, 4, 1, 1);
  // The expected text is put together at run time because it prints both descriptions. It is full
  // of parentheses, which a plain death-test pattern would read as grouping, hence Literally.
  std::ostringstream message;
  message << "Check failed: api_buffer.semantic_desc_.IsSameFormat( "
             "buffers_by_filename_.at(input_file.filename()).semantic_desc_) in (a.txt) has a different "
             "semantic desc ("
          << wider.semantic_desc_ << ") than its producer did (" << produced.semantic_desc_ << ")";
  EXPECT_DEATH(frontend.ConnectInputToProducers(stage1, stage1.pipeline().input_parameter(0), &wider),
               Literally(message.str()));
  // Nothing was registered under z.txt. A flagged input that names a file therefore depends on the
  // stage producing it having been registered earlier.
  const proto::TestConfig unknown = Parse<proto::TestConfig>(
      "name: 's2' pipeline { input_parameter { name: 'in' connect_between_launches: true } }"
      " input_set { input { name: 'in' filename: 'z.txt' } }");
  EXPECT_DEATH(frontend.ConnectInputToProducers(unknown, unknown.pipeline().input_parameter(0), &input),
               Literally("in (z.txt) was produced by no earlier output"));
}

}  // namespace
