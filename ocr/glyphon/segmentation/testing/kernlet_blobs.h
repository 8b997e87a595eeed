// Test support: kernlet weights blobs made in code, for tests and benchmarks (the trained weights are
// the clients' data and are not part of the tree).
#ifndef OCR_GLYPHON_SEGMENTATION_TESTING_KERNLET_BLOBS_H_
#define OCR_GLYPHON_SEGMENTATION_TESTING_KERNLET_BLOBS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/logging.h"
#include "ocr/glyphon/segmentation/kernlet_layers.h"
#include "ocr/glyphon/segmentation/kernlet_lstm_networks.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"

namespace kernlet_testing {

// A blob header (signature field of 60 bytes, cut or NUL padded, then the payload size) followed
// by `payload_size` zero bytes, or by `payload_bytes` when that is not negative.
std::vector<uint8_t> MakeBlob(const std::string& signature, int32_t payload_size,
                              int64_t payload_bytes = -1);

// The network's own empty blob: right signature and size, all payload bytes zero.
std::vector<uint8_t> MakeBlob(const ocr::glyphon::KernletNetworkInfo& info);

// A blob for a layered network whose depthwise filters are at their layer's zero point except the
// centre tap, `step` above it, whose 1 x 1 weights are all `step` above the zero point, and with
// the given bias for every channel; one bias and one step per layer (zero point + step <= 255). On
// a uniform input every layer's output is uniform.
std::vector<uint8_t> MakeConstantBlob(const ocr::glyphon::KernletNetworkInfo& info,
                                      const ocr::glyphon::KernletArchitecture& architecture,
                                      const ocr::glyphon::KernletLayerQuantization* quantization,
                                      const std::vector<int32_t>& bias_per_layer,
                                      const std::vector<int>& step_per_layer);

// A blob for a layered network with random weights and biases (biases in -4096..4095) from `seed`.
std::vector<uint8_t> MakeRandomBlob(const ocr::glyphon::KernletNetworkInfo& info,
                                    const ocr::glyphon::KernletArchitecture& architecture,
                                    uint32_t seed);

// A blob for a recurrent network from `seed`: every weight of its LSTM and fully-connected layers
// within `spread` of the layer's zero point (clamped to 0..255), every bias in -4096..4095, at the
// offsets of the network's tables; the bytes between tensors stay zero.
std::vector<uint8_t> MakeRandomLstmBlob(const ocr::glyphon::KernletNetworkInfo& info,
                                        const ocr::glyphon::KernletLstmArchitecture& architecture,
                                        uint32_t seed, int spread = 24);

// A random blob (MakeRandomBlob or MakeRandomLstmBlob) for the network registered as `name`;
// empty for a name that is not one of the ten networks.
std::vector<uint8_t> MakeRandomBlobFor(const std::string& name, uint32_t seed);

// Records the lines logged while it exists.
class ScopedLogCapture : public base_logging::LogListener {
 public:
  struct Line {
    int severity;
    std::string path;
    std::string text;
    bool operator==(const Line& o) const {
      return severity == o.severity && path == o.path && text == o.text;
    }
  };
  ScopedLogCapture() { base_logging::AddLogListener(this); }
  ~ScopedLogCapture() override { base_logging::RemoveLogListener(this); }
  void Deliver(const base_logging::LogRecord& record) override {
    lines.push_back({record.severity, record.full_path, std::string(record.text)});
  }
  void WaitUntilDelivered() override {}
  std::vector<Line> lines;
};

// Random bytes from `seed`.
std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed);

// A 256 x 256 grey page as the text detector reads it: a text-like pattern of lines and strokes
// moved by `seed`, noise over it.
std::vector<uint8_t> TextLikeImage(uint32_t seed);

}  // namespace kernlet_testing

#endif  // OCR_GLYPHON_SEGMENTATION_TESTING_KERNLET_BLOBS_H_
