// Camera host stand-in: the tuning-mode list that the camera host hands to the tuning manager when
// it asks for the tuning of the current sensor mode and use case.
#ifndef PLATFORM_CAMERA_CHI_TUNING_MODE_H_
#define PLATFORM_CAMERA_CHI_TUNING_MODE_H_

#include <cstdint>

// Kind of one entry of a tuning-mode list (32 bits).
enum ChiModeType : uint32_t {
  ChiModeTypeDefault = 0,
  ChiModeTypeSensor = 1,   // value: sensor mode (low 16 bits)
  ChiModeTypeUsecase = 2,  // value: ChiModeUsecaseSubModeType
  ChiModeTypeFeature1 = 3,
  ChiModeTypeFeature2 = 4,
  ChiModeTypeScene = 5,
  ChiModeTypeEffect = 6,
};

// Use case of a tuning request (32 bits).
enum ChiModeUsecaseSubModeType : uint32_t {
  ChiModeUsecaseSubModePreview = 0,
  ChiModeUsecaseSubModeSnapshot = 1,
  ChiModeUsecaseSubModeVideo = 2,
  ChiModeUsecaseSubModeZSL = 3,
  ChiModeUsecaseSubModeLiveshot = 4,
  ChiModeUsecaseSubModeVideo60fps = 5,
};

// One entry of a tuning-mode list: 8 bytes, the kind and then its value.
struct ChiTuningMode {
  ChiModeType mode;
  uint32_t value;
};
static_assert(sizeof(ChiTuningMode) == 8, "a tuning-mode entry is 8 bytes");

#endif  // PLATFORM_CAMERA_CHI_TUNING_MODE_H_
