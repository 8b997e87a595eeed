// Lines of the NNAPI device and its prepared models under their own Android log tags
// ("TessarelDriver", "TessarelDriverOem"), written whole when the statement ends.
#ifndef NN_DRIVER_DRIVER_LOG_H_
#define NN_DRIVER_DRIVER_LOG_H_

#include <android/log.h>

#include <sstream>

namespace android {
namespace nn {
namespace tessarel_driver {

constexpr char kDriverTag[] = "TessarelDriver";
constexpr char kDriverOemTag[] = "TessarelDriverOem";

class TaggedLogLine {
 public:
  TaggedLogLine(int priority, const char* tag) : priority_(priority), tag_(tag) {}
  ~TaggedLogLine() { __android_log_write(priority_, tag_, stream_.str().c_str()); }
  TaggedLogLine(const TaggedLogLine&) = delete;
  TaggedLogLine& operator=(const TaggedLogLine&) = delete;
  std::ostream& stream() { return stream_; }

 private:
  int priority_;
  const char* tag_;
  std::ostringstream stream_;
};

}  // namespace tessarel_driver
}  // namespace nn
}  // namespace android

// DRIVER_LOG(ERROR, kDriverTag) << ...;
#define DRIVER_LOG(priority, tag) \
  ::android::nn::tessarel_driver::TaggedLogLine(ANDROID_LOG_##priority, ::android::nn::tessarel_driver::tag).stream()

#endif  // NN_DRIVER_DRIVER_LOG_H_
