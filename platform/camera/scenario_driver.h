// Scenario driver of the camera host stand-in: runs frames built from scene descriptions through a
// plug-in's per-frame entry, with every output type in the output list, and records per frame what
// came back: the result, the outputs, the tags published and the log lines.
#ifndef PLATFORM_CAMERA_SCENARIO_DRIVER_H_
#define PLATFORM_CAMERA_SCENARIO_DRIVER_H_

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/camera/camera_host.h"
#include "platform/camera/synthetic_stats.h"

namespace camera_host {

// A tag the host holds for the frame (read by the plug-in through the metadata callbacks).
struct ScriptedTag {
  uint32_t tag;
  uint64_t requestId;
  uint32_t kind;
  std::vector<uint8_t> data;
};

using ExposureWords = std::array<uint32_t, kChiAecInfoWords>;

// Exposure words of a steady frame: exposure index (w6), lux index (w0, f32), parameters valid (w1),
// statistics gain 1.0 (w5), largest exposure index (w7), target and current luma (w8, w9).
ExposureWords SteadyExposure(uint32_t expIndex, float luxIndex, uint32_t maxExpIndex, uint32_t luma);

// A face the host reports for the frame: its rectangle in the sensor frame and the host's
// per-face value (the words of one face of the face list, set type 11).
struct FaceBox {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t value = 0;
};

// The ambient-light spectral sensor's sample of a request ("3a.spectral_data", 44 bytes): status
// byte, R, G, B, UV, IR, clear, exposure time, gain, then frequency and confidence.
struct SpectralSample {
  uint8_t status = 0;
  float r = 0, g = 0, b = 0, uv = 0, ir = 0, clear = 0;
  float expTime = 0;
  float gain = 0;
  int32_t frequency = 0;
  int32_t confidence = 0;
};

struct FrameInput {
  synthetic_stats::Scene scene;
  synthetic_stats::GridShape shape;
  uint32_t bitDepthNotTaken = 0;  // the grid's word at byte 48
  uint64_t requestId = 1;
  bool withRequestId = true;
  bool withStats = true;
  bool withHandle = true;
  bool withExposure = true;
  ExposureWords exposure{};
  bool withCameraInfo = false;
  ChiCameraInfo cameraInfo{};
  std::vector<ScriptedTag> tags;
  // Faces sent through the parameter set (type 11) before the frame, when withFaces is set.
  bool withFaces = false;
  std::vector<FaceBox> faces;
  // The spectral sample the host holds for this frame (the plug-in reads it for request id - 1).
  bool withSpectral = false;
  SpectralSample spectral;
  // The type 5 entry's written size before the call; negative: what the plug-in wrote into it on an
  // earlier frame (the host keeps the entry).
  int64_t statsConfigWrittenSize = -1;
};

// Output types 0 to 12 and the sizes of their host buffers.
constexpr uint32_t kOutputTypes = 13;
constexpr uint32_t kOutputBufferBytes[kOutputTypes] = {16, 12, 4, 4, 256, 92, 4, 4, 4, 4, 160, 4, 24};
// The value the host puts in each cell of the type 4 map before the call.
constexpr int32_t kUntouchedMapCell = -7;

struct OutputRecord {
  uint32_t writtenSize = 0;
  std::vector<uint8_t> data;  // the whole buffer after the call
};

struct FrameRecord {
  int result = 0;
  int faceResult = 0;  // the parameter set's result for the faces
  uint64_t requestId = 0;
  std::array<OutputRecord, kOutputTypes> outputs;
  std::vector<PublishedTag> published;
  std::vector<LogLine> logs;
  std::vector<MetadataStore::Read> reads;

  float Gain(int c) const;
  uint32_t U32(uint32_t type, size_t word = 0) const;
};

class ScenarioDriver {
 public:
  ScenarioDriver(CameraHost* host, ChiAWBAlgorithm* algo, uint32_t cameraId);
  const FrameRecord& Run(const FrameInput& frame);
  const std::vector<FrameRecord>& frames() const { return frames_; }

 private:
  CameraHost* host_;
  ChiAWBAlgorithm* algo_;
  uint32_t cameraId_;
  std::vector<FrameRecord> frames_;
  uint32_t statsConfigWritten_ = 0;
  // The last frame's statistics stay valid until the next frame, as the host's buffers do.
  std::unique_ptr<synthetic_stats::SyntheticBayerGrid> grid_;
  StatsBayerGrid stats_{};
};

}  // namespace camera_host

#endif  // PLATFORM_CAMERA_SCENARIO_DRIVER_H_
