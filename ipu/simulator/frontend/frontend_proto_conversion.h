// The front-end configuration's image parameters as buffer descriptions: the numeric type, the
// planes and layout, the encoding, and the semantic and DMA descriptions of one buffer.
#ifndef IPU_SIMULATOR_FRONTEND_FRONTEND_PROTO_CONVERSION_H_
#define IPU_SIMULATOR_FRONTEND_FRONTEND_PROTO_CONVERSION_H_

#include <cstdint>

#include "base/commandlineflags.h"
#include "ipu/hal/buffer_description.h"
#include "ipu/host_api/tester/api_frontend.h"
#include "simulator/proto/frontend_config.pb.h"

// The identity on the numbers 0 to 5 (Unknown is VOID); any other number stops the program.
BufferNumericType ConvertNumericType(proto::NumericType type);
// planes = components / components_per_plane (exact, checked); TiledPlanar keeps one component per
// plane.
void SetPlanesAndLayout(const proto::ImageParameter& image_parameter, BufferDescription* description);
// The encoding with its RAW flag and packed-word format; the RAW encodings set their component width.
void SetEncoding(proto::ImageParameter::Encoding encoding, BufferDescription* description);
// The buffer as the pipeline sees it (`semantic_buffer_desc`) and as the DMA moves and sizes it
// (`dma_buffer_desc`: half as wide at 16 bits when byte pairs are packed into words). The stripe
// height is written only when the parameter has one.
void ImageParameterToBufferDescriptions(const proto::ImageParameter* image_parameter,
                                        BufferDescription* semantic_buffer_desc, BufferDescription* dma_buffer_desc,
                                        int32_t* dma_stripe_height);

#endif  // IPU_SIMULATOR_FRONTEND_FRONTEND_PROTO_CONVERSION_H_
