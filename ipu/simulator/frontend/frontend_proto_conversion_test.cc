/*
 * Checks how one image parameter, written as protobuf text, becomes the semantic and the DMA
 * buffer description. A fragment is parsed into a message, run through the conversion and returned
 * as a bundle of both descriptions and the stripe height, which the tests compare field by field.
 * A table covers the plain conversions, a second test covers byte pairs, stripes and optimized
 * strides, and the death tests cover input that must stop the program. The optimize-buffers flag
 * is process-wide, so the test that sets it also clears it before its last conversion.
 */
#include "ipu/simulator/frontend/frontend_proto_conversion.h"

#include <google/protobuf/text_format.h>

#include <string>

#include "gtest/gtest.h"

namespace {

// The name goes in front of each fragment because the schema refuses an image parameter without
// one. EXPECT_TRUE is used because the ASSERT macros need a function returning void; after a
// failed parse the text is reported and the caller still runs.
proto::ImageParameter Parameter(const std::string& text) {
  proto::ImageParameter parameter;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString("name: \"b\" " + text, &parameter)) << text;
  return parameter;
}

struct Converted {
  BufferDescription semantic, dma;
  // Starts at a height that no fragment here sets, so a test can tell a stripe height left
  // unwritten from one written as 0.
  int32_t stripe = -1;
};

Converted Convert(const std::string& text) {
  const proto::ImageParameter parameter = Parameter(text);
  Converted c;
  ImageParameterToBufferDescriptions(&parameter, &c.semantic, &c.dma, &c.stripe);
  return c;
}

TEST(FrontendProtoConversionTest, ParametersBecomeDescriptions) {
  struct Row {
    const char* text;
    // These are expected results, not inputs. 4 components at 2 per plane give 2 planes of 2, but
    // the TiledPlanar row with the same input expects 2 planes of 1.
    int64_t width, height, planes, components_per_plane, bits;
    BufferLayout layout;
    BufferEncoding encoding;
    BufferNumericType type;
    // Expected for RAW10 and RAW12 alone, where the encoding also decides the width: the RAW10 row
    // asks for 16 bits and must get 10.
    bool raw;
    BufferRgbaPacking packing;
  };
  const Row rows[] = {
      {"", 1, 1, 1, 1, 16, BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_FLAT, BUFFER_NUMERIC_TYPE_UNORM, false,
       BUFFER_RGBA_PACKING_DISABLED},
      {"width: 8 height: 3 components: 4 components_per_plane: 2", 8, 3, 2, 2, 16, BUFFER_LAYOUT_LINEAR,
       BUFFER_ENCODING_FLAT, BUFFER_NUMERIC_TYPE_UNORM, false, BUFFER_RGBA_PACKING_DISABLED},
      {"width: 8 height: 4 components: 4 components_per_plane: 2 layout: TiledPlanar bits_per_component: 8", 8, 4, 2,
       1, 8, BUFFER_LAYOUT_TILED, BUFFER_ENCODING_FLAT, BUFFER_NUMERIC_TYPE_UNORM, false, BUFFER_RGBA_PACKING_DISABLED},
      {"width: 8 encoding: RAW10 bits_per_component: 16", 8, 1, 1, 1, 10, BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_RAW10,
       BUFFER_NUMERIC_TYPE_UNORM, true, BUFFER_RGBA_PACKING_DISABLED},
      {"width: 8 encoding: RAW12", 8, 1, 1, 1, 12, BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_RAW12,
       BUFFER_NUMERIC_TYPE_UNORM, true, BUFFER_RGBA_PACKING_DISABLED},
      {"width: 2 components: 4 components_per_plane: 4 encoding: RGBA1010102 bits_per_component: 10", 2, 1, 1, 4, 10,
       BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_RGBA1010102, BUFFER_NUMERIC_TYPE_UNORM, false, BUFFER_RGBA_PACKING_RGBA},
      {"width: 2 components: 4 components_per_plane: 4 encoding: ARGB2101010 bits_per_component: 10", 2, 1, 1, 4, 10,
       BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_ARGB2101010, BUFFER_NUMERIC_TYPE_UNORM, false, BUFFER_RGBA_PACKING_ARGB},
      {"numeric_type: Unknown", 1, 1, 1, 1, 16, BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_FLAT, BUFFER_NUMERIC_TYPE_VOID,
       false, BUFFER_RGBA_PACKING_DISABLED},
      {"numeric_type: Float bits_per_component: 32", 1, 1, 1, 1, 32, BUFFER_LAYOUT_LINEAR, BUFFER_ENCODING_FLAT,
       BUFFER_NUMERIC_TYPE_FLOAT, false, BUFFER_RGBA_PACKING_DISABLED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const Converted c = Convert(row.text);
    const BufferDescription& d = c.semantic;
    EXPECT_EQ(d.width_, row.width);
    EXPECT_EQ(d.height_, row.height);
    EXPECT_EQ(d.planes_, row.planes);
    EXPECT_EQ(d.components_per_plane_, row.components_per_plane);
    EXPECT_EQ(d.bits_per_component_, row.bits);
    EXPECT_EQ(d.layout_, row.layout);
    EXPECT_EQ(d.encoding_, row.encoding);
    EXPECT_EQ(d.numeric_type_, row.type);
    EXPECT_EQ(d.is_raw_packing_, row.raw);
    EXPECT_EQ(d.rgba_packing_, row.packing);
    EXPECT_EQ(d.memory_space_, BUFFER_MEMORY_SPACE_NONE);
    // No row gives a stride, so a positive one shows that the conversion also computed the layout.
    EXPECT_GT(d.row_stride_in_bytes_, 0);
    // The casts limit the comparison to the layout part of the descriptions. Without byte-pair
    // packing the DMA must see the same layout as the pipeline.
    EXPECT_TRUE(static_cast<const DmaBufferLayout&>(c.dma) == static_cast<const DmaBufferLayout&>(d));
    EXPECT_EQ(c.stripe, -1);
  }
  // Callers may rely on the schema's numbers and the buffer type's numbers agreeing, so each value
  // from 0 to 5 is pinned.
  for (int n = 0; n <= 5; ++n) {
    EXPECT_EQ(static_cast<int>(ConvertNumericType(static_cast<proto::NumericType>(n))), n);
  }
}

TEST(FrontendProtoConversionTest, BytePairsStripesAndTheIpuLayout) {
  // 640 single bytes travel as 320 words of 16 bits. Both are 5120 bits per row, so stride and
  // total size must not change.
  const Converted packed = Convert("width: 640 height: 2 bits_per_component: 8 pack_byte_pairs_into_words: true");
  EXPECT_EQ(packed.semantic.width_, 640);
  EXPECT_EQ(packed.semantic.bits_per_component_, 8);
  EXPECT_EQ(packed.dma.width_, 320);
  EXPECT_EQ(packed.dma.bits_per_component_, 16);
  EXPECT_EQ(packed.dma.row_stride_in_bytes_, packed.semantic.row_stride_in_bytes_);
  EXPECT_EQ(packed.dma.ComputeSize(), packed.semantic.ComputeSize());

  // An explicit 0 must overwrite the initial -1: the field's presence decides, not whether its
  // value is nonzero.
  EXPECT_EQ(Convert("dma_stripe_height: 0").stripe, 0);
  EXPECT_EQ(Convert("dma_stripe_height: 16").stripe, 16);

  // The flag must be set before the conversion, which computes the strides. Rows of 100 bytes then
  // grow to 128, and 128 * 200 gives the 25600 that is moved up to 40960.
  FLAGS_optimize_buffers = true;
  const Converted optimized = Convert("width: 100 height: 200 components: 2 bits_per_component: 8");
  FLAGS_optimize_buffers = false;
  EXPECT_EQ(optimized.semantic.row_stride_in_bytes_, 128);
  EXPECT_EQ(optimized.semantic.plane_stride_in_bytes_, 40960);  // 25600 moved off the 16 KiB multiples
  EXPECT_EQ(Convert("width: 100 height: 200 components: 2 bits_per_component: 8").semantic.row_stride_in_bytes_, 100);
}

TEST(FrontendProtoConversionDeathTest, RefusedParameters) {
  // The threadsafe style runs the test binary anew for each death check instead of going on in a
  // forked copy of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Convert("components: 3 components_per_plane: 2"),
               "image_parameter->components\\(\\) % image_parameter->components_per_plane\\(\\) == 0");
  // A zero divisor must also end in the check's own message, because EXPECT_DEATH matches the
  // output and a bare division trap would not print it.
  EXPECT_DEATH(Convert("components: 3 components_per_plane: 0"),
               "image_parameter->components\\(\\) % image_parameter->components_per_plane\\(\\) == 0");
  BufferDescription d;
  // Called directly, the function has to refuse the uneven split itself. The pattern has one
  // character after image_parameter, so the pointer form from the checks above cannot match it.
  EXPECT_DEATH(SetPlanesAndLayout(Parameter("components: 3 components_per_plane: 2"), &d),
               "image_parameter.components\\(\\) % image_parameter.components_per_plane\\(\\) == 0");
  // Packing needs 8-bit components, an even width and one component per plane. This case and the
  // next two each break one of these and keep the others.
  EXPECT_DEATH(Convert("width: 640 bits_per_component: 16 pack_byte_pairs_into_words: true"),
               "image_parameter->bits_per_component\\(\\) == 8");
  EXPECT_DEATH(Convert("width: 641 bits_per_component: 8 pack_byte_pairs_into_words: true"),
               "image_parameter->width\\(\\) % 2 == 0");
  EXPECT_DEATH(Convert("width: 640 bits_per_component: 8 components: 2 components_per_plane: 2 "
                       "pack_byte_pairs_into_words: true"),
               "semantic_buffer_desc->components_per_plane_ == 1");
  EXPECT_DEATH(Convert("bits_per_component: 4"), "bits_per_component");
  EXPECT_DEATH(ConvertNumericType(static_cast<proto::NumericType>(9)), "Check failed: false ");
  EXPECT_DEATH(SetEncoding(static_cast<proto::ImageParameter::Encoding>(9), &d), "Check failed: false ");
}

}  // namespace
