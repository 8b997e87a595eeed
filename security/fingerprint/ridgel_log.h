// The fingerprint service's lines in the Android log, under the tags of its three layers.
#ifndef SECURITY_FINGERPRINT_RIDGEL_LOG_H_
#define SECURITY_FINGERPRINT_RIDGEL_LOG_H_

#include <android/log.h>

#define RIDGEL_TAC_TAG "ridgel_tac"
#define RIDGEL_HAL_TAG "ridgel_fingerprint_hal"
#define RIDGEL_HIDL_TAG "ridgel_hidl"

// The trusted-application module and the device attributes.
#define TAC_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, RIDGEL_TAC_TAG, __VA_ARGS__)
#define TAC_LOGI(...) __android_log_print(ANDROID_LOG_INFO, RIDGEL_TAC_TAG, __VA_ARGS__)

// The HAL core, its worker and navigation.
#define HAL_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, RIDGEL_HAL_TAG, __VA_ARGS__)

#endif  // SECURITY_FINGERPRINT_RIDGEL_LOG_H_
