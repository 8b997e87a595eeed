/*
 * Translates an ImageParameter proto into two buffer descriptions, a semantic one and a DMA one.
 * ImageParameterToBufferDescriptions drives the work: it builds the semantic description, lets the
 * helpers fill in planes, encoding and numeric type, computes the layout, then copies the result
 * to the DMA description and adjusts that copy if byte pairs are packed. The helpers write into a
 * description that must already exist, and they must run before the layout is computed.
 * Unsupported values end in a failed CHECK, not in an error returned to the caller.
 */
#include "ipu/simulator/frontend/frontend_proto_conversion.h"

#include "base/logging.h"

using proto::ImageParameter;

BufferNumericType ConvertNumericType(proto::NumericType type) {
  switch (type) {
    case proto::Unknown: return BUFFER_NUMERIC_TYPE_VOID;
    case proto::Unsigned: return BUFFER_NUMERIC_TYPE_UINT;
    case proto::Integer: return BUFFER_NUMERIC_TYPE_SINT;
    case proto::UNorm: return BUFFER_NUMERIC_TYPE_UNORM;
    case proto::SNorm: return BUFFER_NUMERIC_TYPE_SNORM;
    case proto::Float: return BUFFER_NUMERIC_TYPE_FLOAT;
  }
  // The switch has no default, so a number outside the listed values arrives here and stops the
  // program. The return after it only satisfies the compiler.
  CHECK(false);
  return BUFFER_NUMERIC_TYPE_VOID;
}

void SetPlanesAndLayout(const ImageParameter& image_parameter, BufferDescription* description) {
  // A zero divisor fails the same check (without dividing by it).
  if (image_parameter.components_per_plane() == 0) {
    LOG(FATAL) << "Check failed: image_parameter.components() % image_parameter.components_per_plane() == 0 ";
  }
  // Components must divide evenly among planes: 3 components at 1 per plane give 3 planes, while 3
  // at 2 per plane leave a remainder and fail.
  CHECK(image_parameter.components() % image_parameter.components_per_plane() == 0);
  const int64_t planes = image_parameter.components() / image_parameter.components_per_plane();
  switch (image_parameter.layout()) {
    case ImageParameter::Linear:
      description->layout_ = BUFFER_LAYOUT_LINEAR;
      description->planes_ = planes;
      description->components_per_plane_ = image_parameter.components_per_plane();
      return;
    case ImageParameter::TiledPlanar:
      description->layout_ = BUFFER_LAYOUT_TILED;
      description->planes_ = planes;
      // A tiled planar image is recorded with one component per plane whatever the parameter says;
      // only the plane count comes from the division.
      description->components_per_plane_ = 1;
      return;
  }
  CHECK(false);
}

void SetEncoding(ImageParameter::Encoding encoding, BufferDescription* description) {
  switch (encoding) {
    case ImageParameter::Flat:
      description->encoding_ = BUFFER_ENCODING_FLAT;
      description->is_raw_packing_ = false;
      description->rgba_packing_ = BUFFER_RGBA_PACKING_DISABLED;
      return;
    case ImageParameter::RAW10:
      description->encoding_ = BUFFER_ENCODING_RAW10;
      description->is_raw_packing_ = true;
      description->rgba_packing_ = BUFFER_RGBA_PACKING_DISABLED;
      // The raw encodings fix the component width themselves and replace whatever was there. The
      // other encodings leave bits_per_component_ alone.
      description->bits_per_component_ = 10;
      return;
    case ImageParameter::RAW12:
      description->encoding_ = BUFFER_ENCODING_RAW12;
      description->is_raw_packing_ = true;
      description->rgba_packing_ = BUFFER_RGBA_PACKING_DISABLED;
      description->bits_per_component_ = 12;
      return;
    case ImageParameter::RGBA1010102:
      description->encoding_ = BUFFER_ENCODING_RGBA1010102;
      description->is_raw_packing_ = false;
      description->rgba_packing_ = BUFFER_RGBA_PACKING_RGBA;
      return;
    case ImageParameter::ARGB2101010:
      description->encoding_ = BUFFER_ENCODING_ARGB2101010;
      description->is_raw_packing_ = false;
      description->rgba_packing_ = BUFFER_RGBA_PACKING_ARGB;
      return;
  }
  CHECK(false);
}

void ImageParameterToBufferDescriptions(const ImageParameter* image_parameter, BufferDescription* semantic_buffer_desc,
                                        BufferDescription* dma_buffer_desc, int32_t* dma_stripe_height) {
  // This check is repeated from SetPlanesAndLayout because the Create call below divides by the
  // same value before that helper runs.
  if (image_parameter->components_per_plane() == 0) {
    LOG(FATAL) << "Check failed: image_parameter->components() % image_parameter->components_per_plane() == 0 ";
  }
  CHECK(image_parameter->components() % image_parameter->components_per_plane() == 0);
  *semantic_buffer_desc = BufferDescription(DmaBufferLayout::Create(
      image_parameter->width(), image_parameter->height(),
      image_parameter->components() / image_parameter->components_per_plane(), image_parameter->bits_per_component()));
  // This must follow the assignment above, which replaces the whole description and would discard
  // anything set earlier.
  SetPlanesAndLayout(*image_parameter, semantic_buffer_desc);
  SetEncoding(image_parameter->encoding(), semantic_buffer_desc);
  semantic_buffer_desc->numeric_type_ = ConvertNumericType(image_parameter->numeric_type());
  if (FLAGS_optimize_buffers) {
    semantic_buffer_desc->ComputeDmaAlignedLayout();
  } else {
    semantic_buffer_desc->ComputeLayout();
  }
  *dma_buffer_desc = *semantic_buffer_desc;
  // Without a stripe height in the proto the output is left untouched, so the caller has to give
  // it a starting value.
  if (image_parameter->has_dma_stripe_height()) *dma_stripe_height = image_parameter->dma_stripe_height();
  if (image_parameter->pack_byte_pairs_into_words()) {
    CHECK(image_parameter->bits_per_component() == 8);
    CHECK(image_parameter->width() % 2 == 0);
    CHECK(semantic_buffer_desc->components_per_plane_ == 1);
    // Two 8-bit pixels become one 16-bit word, so a width of 640 turns into 320 and a row still
    // holds 640 bytes. That is why the width must be even. Only the DMA description changes; the
    // semantic one keeps the real pixel size.
    dma_buffer_desc->bits_per_component_ = 16;
    dma_buffer_desc->width_ = image_parameter->width() / 2;
  }
  CHECK((image_parameter->io_type() == ImageParameter::DRAM) || (image_parameter->io_type() == ImageParameter::MIPI));
}
