// Log calls of the crash-log key tool: the Android system log, no tag of the tool's own.
#ifndef SECURITY_RAMOOPS_RAMOOPS_LOG_H_
#define SECURITY_RAMOOPS_RAMOOPS_LOG_H_

#include <android/log.h>

#define RAMOOPS_LOGI(...) __android_log_print(ANDROID_LOG_INFO, nullptr, __VA_ARGS__)
#define RAMOOPS_LOGW(...) __android_log_print(ANDROID_LOG_WARN, nullptr, __VA_ARGS__)
#define RAMOOPS_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, nullptr, __VA_ARGS__)

#endif  // SECURITY_RAMOOPS_RAMOOPS_LOG_H_
