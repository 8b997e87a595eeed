// libkelm's lines in the Android log, under the tag "KELM".
#ifndef SENSORS_KELM_KELM_LOG_H_
#define SENSORS_KELM_KELM_LOG_H_

#include <android/log.h>

#define KELM_LOG_TAG "KELM"
#define KELM_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, KELM_LOG_TAG, __VA_ARGS__)
#define KELM_LOGI(...) __android_log_print(ANDROID_LOG_INFO, KELM_LOG_TAG, __VA_ARGS__)
#define KELM_LOGW(...) __android_log_print(ANDROID_LOG_WARN, KELM_LOG_TAG, __VA_ARGS__)
#define KELM_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, KELM_LOG_TAG, __VA_ARGS__)

#endif  // SENSORS_KELM_KELM_LOG_H_
