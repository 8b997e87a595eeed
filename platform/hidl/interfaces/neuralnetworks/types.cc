// android.hardware.neuralnetworks@1.0: the text forms of the request types.
#include <android/hardware/neuralnetworks/1.0/types.h>

namespace android {
namespace hardware {
namespace neuralnetworks {
namespace V1_0 {

using ::android::hardware::toString;

// The using-declaration above keeps the integer and bool overloads visible, which this namespace's
// own toString functions would otherwise hide.
std::string toString(const DataLocation& location) {
  return "{.poolIndex = " + toString(location.poolIndex) + ", .offset = " + toString(location.offset) +
         ", .length = " + toString(location.length) + "}";
}

// Dimensions print with their count in front, so {2, 2} becomes [2]{2, 2} and an empty list [0]{}.
std::string toString(const RequestArgument& argument) {
  return "{.hasNoValue = " + toString(argument.hasNoValue) + ", .location = " + toString(argument.location) +
         ", .dimensions = " + toString(argument.dimensions) + "}";
}

// RequestTextForm compares this output character for character, spacing included.
std::string toString(const Request& request) {
  return "{.inputs = " + toString(request.inputs) + ", .outputs = " + toString(request.outputs) +
         ", .pools = " + toString(request.pools) + "}";
}

}  // namespace V1_0
}  // namespace neuralnetworks
}  // namespace hardware
}  // namespace android
