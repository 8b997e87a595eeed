// Conversions between the value types of compiled graphs (coordinate pairs, ranges, image regions,
// line-buffer addresses, padding, line-buffer sizes) and the precompiled-graph value messages.
#ifndef IPU_HOST_API_COMPILED_GRAPH_VALUES_H_
#define IPU_HOST_API_COMPILED_GRAPH_VALUES_H_

#include <cstdint>
#include <utility>

#include "host_sw/api/proto/common.pb.h"
#include "host_sw/api/proto/pipeline_graph.pb.h"
#include "host_sw/api/proto/precompiled_graph.pb.h"
#include "ipu/hal/common.h"
#include "ipu/hal/ipu_types.h"
#include "ipu/hal/linebuffer_config.h"
#include "ipu/hal/linebuffer_size.h"

precompiled_graph_proto::CoordinatePair CoordinatePairToProto(const std::pair<int32_t, int32_t>& pair);
std::pair<int32_t, int32_t> ProtoToCoordinatePair(const precompiled_graph_proto::CoordinatePair& proto);
precompiled_graph_proto::Range RangeToProto(const base::Range& range);
// An absent bound reads as 0.
base::Range ProtoToRange(const precompiled_graph_proto::Range& proto);
// Whether every edge of the region fits int32 (what ImageRegionToProto demands).
bool ImageRegionFitsInt32(const base::ImageRegion& region);
// The int64 edges must fit int32; one that does not stops the program.
precompiled_graph_proto::ImageRegion ImageRegionToProto(const base::ImageRegion& region);
base::ImageRegion ProtoToImageRegion(const precompiled_graph_proto::ImageRegion& proto);
void ProtoToLinebufferAddress(const precompiled_graph_proto::LinebufferAddress& proto, LinebufferAddress* address);
// The method is written only when it is 0 to 6.
precompiled_graph_proto::PaddingParameter PaddingParameterToProto(const PaddingParameter& padding);
// A method above 6 reads as 0; an absent region reads as all 0.
PaddingParameter ProtoToPaddingParameter(const precompiled_graph_proto::PaddingParameter& proto);
precompiled_graph_proto::LineBufferSize LineBufferSizeToProto(const LineBufferSize& size);
// Values the message leaves unset read as -1.
LineBufferSize ProtoToLineBufferSize(const precompiled_graph_proto::LineBufferSize& proto);

#endif  // IPU_HOST_API_COMPILED_GRAPH_VALUES_H_
