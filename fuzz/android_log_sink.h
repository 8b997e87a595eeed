// Fuzz targets whose code logs each refused input drop the Android log lines.
#ifndef FUZZ_ANDROID_LOG_SINK_H_
#define FUZZ_ANDROID_LOG_SINK_H_

#include <android/log.h>

namespace fuzz_support {

inline void DropAndroidLog() {
  __android_log_set_logger([](const struct __android_logger_data*, const char*) {});
}

}  // namespace fuzz_support

#endif  // FUZZ_ANDROID_LOG_SINK_H_
