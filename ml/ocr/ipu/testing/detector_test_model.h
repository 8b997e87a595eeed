// A model directory of the text detector's geometry for tests and benchmarks, and the simulated IPU
// behind a node that calls a hook around every request.
//
// The model's configuration has the geometry the detector relies on: eight inputs "__INOUT0" ..
// "__INOUT7" of 128 x 256 16-bit components (an image's byte pairs), the late-bound parameter
// "__brenmoor_preload_buffer0" and the one output "__INOUT10" of 16 x 128 with 7 components of 8
// bits. It has one stage per stencil processor: stage k reads input k and writes rows 16 k ..
// 16 k + 15 of the output (its program declares those rows), so for the image in input k and the
// cell (r, x) in output row 16 k + r, channel c is
// (byte (c mod 2) of the image's component (x, 2 r) + c + 16 k + the late-bound value) mod 256,
// and every image and cell of a launch shows where its pixels came from.
#ifndef ML_OCR_IPU_TESTING_DETECTOR_TEST_MODEL_H_
#define ML_OCR_IPU_TESTING_DETECTOR_TEST_MODEL_H_

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ml/ocr/ipu/ocr_detector_ipu.h"
#include "ml/ocr/ipu/ocr_ipu_buffers.h"
#include "platform/device_files.h"
#include "platform/ipu/simulated_ipu.h"

namespace ocr_detector_testing {

// The model's pipeline (see the head of this file): the programs of its eight stages.
inline std::string DetectorTestProgram() {
  const std::string range = " [0..4294967295][0..4294967295] -1 -1 16\n";
  std::string text;
  for (int k = 0; k < 8; ++k) {
    const std::string input = "__INOUT" + std::to_string(k);
    // Output row 16 k + r reads the image's row 2 r.
    const std::string dy = std::to_string(-32 * k);
    text += "[detector" + std::to_string(k) + "]\n!visa\n.property __output_rows = \"__INOUT10:" +
            std::to_string(16 * k) + ":" + std::to_string(16 * k + 15) + "\"\n";
    text += ".buffer " + input + " IN[0].b16 1/1:2/1 [0..0][" + dy + ".." + dy + "][0..0]" + range;
    text += ".buffer __INOUT10 OUT[1].b8 1/1:1/1 [0..0][0..0][0..6]" + range;
    text += ".buffer __brenmoor_preload_buffer0 CONST[2].b16 1/1:1/1 [0..0][0..0][0..0]" + range;
    text += "input.b16 t1 <- " + input + ", x, 1, 0, 1, y, 2, " + dy + ", 1, 0;\n";
    text += "ldc.b16 st1 <- __brenmoor_preload_buffer0, 0;\n";
    text += "and.b16 t2 <- t1, 255;\nshr.b16 t3 <- t1, 8;\n";
    for (int c = 0; c < 7; ++c) {
      const std::string sum = "t" + std::to_string(4 + 3 * c), plus = "t" + std::to_string(5 + 3 * c),
                        byte = "t" + std::to_string(6 + 3 * c);
      text += "add.b16 " + sum + " <- " + (c % 2 == 0 ? "t2" : "t3") + ", st1;\nadd.b16 " + plus + " <- " + sum +
              ", " + std::to_string(c + 16 * k) + ";\nand.b16 " + byte + " <- " + plus +
              ", 255;\noutput.b8 __INOUT10, x, 1, 0, 1, y, 1, 0, 1, " + std::to_string(c) + " <- " + byte + ";\n";
    }
    text += "terminate.b16;\n";
  }
  return text;
}

// The model's configuration; it names the program "detector.visa".
inline std::string DetectorTestConfig() {
  std::string inputs, data;
  for (int k = 0; k < 8; ++k) {
    const std::string name = "__INOUT" + std::to_string(k);
    inputs += "  input_parameter { name: \"" + name + "\" width: 128 height: 256 }\n";
    data += "  input { name: \"" + name + "\" pattern: XYZ }\n";
  }
  return "test {\n name: \"detector\"\n pipeline {\n  isa_filename: \"detector.visa\"\n" + inputs +
         "  input_parameter { name: \"__brenmoor_preload_buffer0\" width: 1 height: 1 }\n"
         "  output_parameter { name: \"__INOUT10\" width: 16 height: 128 components: 7 bits_per_component: 8 }\n"
         " }\n input_set {\n" + data + "  input { name: \"__brenmoor_preload_buffer0\" value: 1 }\n }\n}\n";
}

// Writes the configuration file and its program into the existing folder `dir`; false when a file
// cannot be written.
inline bool WriteDetectorTestModel(const std::string& dir) {
  std::ofstream program(dir + "/detector.visa");
  program << DetectorTestProgram();
  std::ofstream config(dir + "/" + OcrDetectorIpu::kConfigFileName);
  config << DetectorTestConfig();
  return static_cast<bool>(program) && static_cast<bool>(config);
}

// The model's result for `image` (65536 bytes, 256 x 256 row by row) in input `slot` with the
// late-bound value `late`: 16 x 16 cells of 7 channels, channels innermost.
inline std::vector<uint8_t> ExpectedDetectorTestResult(const uint8_t* image, int slot, int late) {
  std::vector<uint8_t> result(tessarel_nn::kDetectorOutputBytesPerImage);
  for (int r = 0; r < 16; ++r) {
    for (int x = 0; x < 16; ++x) {
      for (int c = 0; c < 7; ++c) {
        const uint8_t byte = image[2 * r * 256 + 2 * x + c % 2];
        result[(r * 16 + x) * 7 + c] = static_cast<uint8_t>(byte + c + 16 * slot + late);
      }
    }
  }
  return result;
}

// The simulated IPU behind a node that calls `hook(request, true)` before and `hook(request, false)`
// after each request of an open file (no hook: the requests pass unobserved).
class HookedIpu : public platform::SimulatedDevice {
 public:
  using Hook = std::function<void(unsigned long request, bool before)>;

  explicit HookedIpu(std::shared_ptr<platform::SimulatedIpu> ipu) : ipu_(std::move(ipu)) {}

  void set_hook(Hook hook) { hook_ = std::move(hook); }
  platform::SimulatedIpu& ipu() const { return *ipu_; }

  std::unique_ptr<platform::DeviceFile> Open(int flags) override {
    std::unique_ptr<platform::DeviceFile> file = ipu_->Open(flags);
    if (file == nullptr) return nullptr;
    return std::make_unique<File>(this, std::move(file));
  }

 private:
  class File : public platform::DeviceFile {
   public:
    File(HookedIpu* owner, std::unique_ptr<platform::DeviceFile> inner) : owner_(owner), inner_(std::move(inner)) {}
    int Ioctl(unsigned long request, void* arg) override {
      if (owner_->hook_) owner_->hook_(request, true);
      const int result = inner_->Ioctl(request, arg);
      if (owner_->hook_) owner_->hook_(request, false);
      return result;
    }
    void* Mmap(void* address, size_t length, int protection, int flags, off_t offset) override {
      return inner_->Mmap(address, length, protection, flags, offset);
    }
    ssize_t Read(void* buffer, size_t length) override { return inner_->Read(buffer, length); }
    ssize_t Write(const void* buffer, size_t length) override { return inner_->Write(buffer, length); }
    int EventDescriptor() override { return inner_->EventDescriptor(); }
    int TakeDescriptor() override { return inner_->TakeDescriptor(); }

   private:
    HookedIpu* owner_;
    std::unique_ptr<platform::DeviceFile> inner_;
  };

  std::shared_ptr<platform::SimulatedIpu> ipu_;
  Hook hook_;
};

}  // namespace ocr_detector_testing

#endif  // ML_OCR_IPU_TESTING_DETECTOR_TEST_MODEL_H_
