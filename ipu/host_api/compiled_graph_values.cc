// The value conversions of compiled graphs to and from the precompiled-graph messages.
#include "ipu/host_api/compiled_graph_values.h"

#include <limits>

#include "base/logging.h"

namespace {

// The limits widen to int64_t for the comparison, so nothing is cut before the test: 2147483647
// passes and 2147483648 does not.
bool FitsInt32(int64_t value) {
  return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// Stops the program rather than let a cast wrap an edge into another valid-looking coordinate.
// Callers holding regions they cannot vouch for can ask ImageRegionFitsInt32 first.
int32_t ToInt32(int64_t value) {
  CHECK(FitsInt32(value)) << "image region edge " << value << " does not fit 32 bits";
  return static_cast<int32_t>(value);
}

}  // namespace

precompiled_graph_proto::CoordinatePair CoordinatePairToProto(const std::pair<int32_t, int32_t>& pair) {
  precompiled_graph_proto::CoordinatePair proto;
  proto.set_x(pair.first);
  proto.set_y(pair.second);
  return proto;
}

std::pair<int32_t, int32_t> ProtoToCoordinatePair(const precompiled_graph_proto::CoordinatePair& proto) {
  return {proto.x(), proto.y()};
}

// The message's end carries range.last as it is, with no one added. ProtoToRange mirrors this, so
// the two must change together.
precompiled_graph_proto::Range RangeToProto(const base::Range& range) {
  precompiled_graph_proto::Range proto;
  proto.set_start(range.first);
  proto.set_end(range.last);
  return proto;
}

base::Range ProtoToRange(const precompiled_graph_proto::Range& proto) { return base::Range(proto.start(), proto.end()); }

bool ImageRegionFitsInt32(const base::ImageRegion& region) {
  return FitsInt32(region.left) && FitsInt32(region.right) && FitsInt32(region.top) && FitsInt32(region.bottom);
}

precompiled_graph_proto::ImageRegion ImageRegionToProto(const base::ImageRegion& region) {
  precompiled_graph_proto::ImageRegion proto;
  proto.set_left(ToInt32(region.left));
  proto.set_right(ToInt32(region.right));
  proto.set_top(ToInt32(region.top));
  proto.set_bottom(ToInt32(region.bottom));
  return proto;
}

// The constructor takes its edges as left, right, top, bottom, not as two corners. Swapping the
// middle two would still compile.
base::ImageRegion ProtoToImageRegion(const precompiled_graph_proto::ImageRegion& proto) {
  return base::ImageRegion(proto.left(), proto.right(), proto.top(), proto.bottom());
}

void ProtoToLinebufferAddress(const precompiled_graph_proto::LinebufferAddress& proto, LinebufferAddress* address) {
  address->pool_id = proto.pool_id();
  address->lb_id = proto.lb_id();
  address->ptr_id = proto.ptr_id();
}

precompiled_graph_proto::PaddingParameter PaddingParameterToProto(const PaddingParameter& padding) {
  precompiled_graph_proto::PaddingParameter proto;
  // A method outside 0 to 6 leaves the field unset instead of casting a number the enum does not
  // name, so 7 reads back as 0.
  if (padding.method >= 0 && padding.method <= 6) {
    proto.set_method(static_cast<precompiled_graph_proto::PaddingParameter::PaddingMethod>(padding.method));
  }
  proto.set_value_or_period(padding.value_or_period);
  *proto.mutable_padding_region() = ImageRegionToProto(padding.padding_region);
  return proto;
}

PaddingParameter ProtoToPaddingParameter(const precompiled_graph_proto::PaddingParameter& proto) {
  PaddingParameter padding;
  // The same bound as in the writer guards the cast; a number beyond it leaves the method that a
  // fresh PaddingParameter starts with.
  if (proto.method() >= 0 && proto.method() <= 6) padding.method = static_cast<PaddingMode>(proto.method());
  padding.value_or_period = proto.value_or_period();
  padding.padding_region = ProtoToImageRegion(proto.padding_region());
  return padding;
}

// The type selects which one of the three size sub-messages is filled. An unlisted type writes no
// sizes at all, so its parameters read back as -1.
precompiled_graph_proto::LineBufferSize LineBufferSizeToProto(const LineBufferSize& size) {
  precompiled_graph_proto::LineBufferSize proto;
  switch (size.type) {
    case MAPPING_FULLWIDTH:
      proto.set_type(precompiled_graph_proto::LineBufferSize::TYPE_FULLWIDTH);
      proto.mutable_fb_size()->set_fb_rows(size.fb_rows());
      proto.mutable_fb_size()->set_reuse_rows(size.reuse_rows());
      break;
    case MAPPING_SLIDING:
      proto.set_type(precompiled_graph_proto::LineBufferSize::TYPE_SLIDING);
      proto.mutable_sb_size()->set_fb_rows(size.fb_rows());
      proto.mutable_sb_size()->set_sb_rows(size.sb_rows());
      proto.mutable_sb_size()->set_sb_cols(size.sb_cols());
      proto.mutable_sb_size()->set_fb_offset(size.fb_offset());
      proto.mutable_sb_size()->set_reuse_rows(size.reuse_rows());
      break;
    case MAPPING_CONSTANT:
      proto.set_type(precompiled_graph_proto::LineBufferSize::TYPE_CONSTANT);
      proto.mutable_cb_size()->set_num_entries(size.num_entries());
      break;
    default:
      proto.set_type(precompiled_graph_proto::LineBufferSize::TYPE_UNKNOWN);
      break;
  }
  return proto;
}

LineBufferSize ProtoToLineBufferSize(const precompiled_graph_proto::LineBufferSize& proto) {
  LineBufferSize size;
  // The type is copied by number, while the writer maps it case by case. A round trip keeps the
  // type only as long as the MAPPING_ constants and the TYPE_ numbers agree.
  size.type = proto.type();
  // Every slot starts at -1, so those a layout does not use stay recognisably unset: a full-width
  // size of 8 rows reusing 2 gives 8, 2, then -1 in the rest.
  for (int32_t& param : size.params) param = -1;
  // Testing presence keeps an explicit 0 apart from a missing value, which the plain getter would
  // also return as a default.
  auto get = [](bool has, int32_t value) { return has ? value : -1; };
  if (proto.has_fb_size()) {
    size.params[0] = get(proto.fb_size().has_fb_rows(), proto.fb_size().fb_rows());
    size.params[1] = get(proto.fb_size().has_reuse_rows(), proto.fb_size().reuse_rows());
  } else if (proto.has_sb_size()) {
    // Slot meaning depends on the layout: reuse_rows sits in slot 4 here but in slot 1 for a
    // full-width buffer. The sub-message present picks the layout, not the type field.
    const auto& sb = proto.sb_size();
    size.params[0] = get(sb.has_fb_rows(), sb.fb_rows());
    size.params[1] = get(sb.has_sb_rows(), sb.sb_rows());
    size.params[2] = get(sb.has_sb_cols(), sb.sb_cols());
    size.params[3] = get(sb.has_fb_offset(), sb.fb_offset());
    size.params[4] = get(sb.has_reuse_rows(), sb.reuse_rows());
  } else if (proto.has_cb_size()) {
    size.params[0] = get(proto.cb_size().has_num_entries(), proto.cb_size().num_entries());
  }
  return size;
}
