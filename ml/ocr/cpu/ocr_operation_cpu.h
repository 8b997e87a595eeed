// The OCR operations on the coprocessor's CPU: the text detector, the three text-line recognizers
// and the script detector, each a pair of settings (read from the model directory) and kernlet
// networks (made from the weights the client sent with the model).
#ifndef ML_OCR_CPU_OCR_OPERATION_CPU_H_
#define ML_OCR_CPU_OCR_OPERATION_CPU_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "ocr/glyphon/proto/classifier_portable_proto.pb.h"
#include "ocr/glyphon/proto/detection_portable_proto.pb.h"
#include "ocr/glyphon/proto/recognition_portable_proto.pb.h"
#include "ocr/glyphon/segmentation/kernlet_model_interface.h"

namespace tessarel_nn {

// The largest batches the operations take: images of a detector request, text lines of a
// recognizer request. Scratch memory for them is reserved when the operation is prepared.
inline constexpr int kMaxDetectorBatch = 100;
inline constexpr int kMaxRecognizerBatch = 1000;

// The environment variable naming the directory of the settings files.
inline constexpr char kOcrCpuModelDirVariable[] = "OCR_OPERATION_CPU_MODEL_DIR";

// Options of GetContents (none are used).
struct GetContentsOptions {};
inline GetContentsOptions Defaults() { return GetContentsOptions(); }

// Reads the whole file at `path` into `out` (emptied first).
absl::Status GetContents(const std::string& path, std::string* out, const GetContentsOptions&);

// `file_name` when it is absolute; else `dir` and `file_name` joined with one "/".
std::string SettingsFilePath(const std::string& file_name, const std::string& dir);

// One buffer of network weights, owned by the caller.
struct ModelData {
  const uint8_t* data;
  size_t size;
};

class OcrOperationCpu {
 public:
  enum class OcrOperationType : int32_t {
    DETECTOR = 0,
    LATIN_RECOGNIZER = 1,
    JA_RECOGNIZER = 2,
    ZH_RECOGNIZER = 3,
    SCRIPT_DETECTOR = 4,
  };

  virtual ~OcrOperationCpu() = default;
  // 0 prepared, 2 a network was not made or is of the wrong kind, 3 wrong number of model buffers.
  virtual int Prepare(const std::string& settings_file_name, const std::string& model_dir,
                      const std::vector<ModelData>& model_data) = 0;
  // Runs the networks over the request's bytes; every violated precondition stops the process.
  virtual int Run(const std::vector<uint32_t>& input_dims, const uint8_t* input,
                  const std::vector<uint32_t>& output_dims, uint8_t* output) = 0;

  // Makes and prepares the operation of `type`; none (with an ERROR line) when the model directory
  // variable is unset or preparing fails.
  static std::unique_ptr<OcrOperationCpu> Create(OcrOperationType type,
                                                 const std::vector<ModelData>& model_data);
  // The settings file of `type`, or null outside 0 to 4.
  static const char* SettingsFileName(OcrOperationType type);
};

// A scratch area owned by an operation, aligned for the networks. Mapped straight from the system
// (page aligned), so the pages a run touches go back when the operation is destroyed.
class ScratchArea {
 public:
  ScratchArea() = default;
  ScratchArea(const ScratchArea&) = delete;
  ScratchArea& operator=(const ScratchArea&) = delete;
  ~ScratchArea();
  // Reserves `size` bytes aligned to `alignment` (at most a page); false when the memory cannot
  // be had.
  bool Reserve(size_t alignment, size_t size);
  uint8_t* get() const { return memory_; }

 private:
  uint8_t* memory_ = nullptr;
  size_t size_ = 0;
};

class OcrDetectorCpu : public OcrOperationCpu {
 public:
  ~OcrDetectorCpu() override;
  int Prepare(const std::string& settings_file_name, const std::string& model_dir,
              const std::vector<ModelData>& model_data) override;
  int Run(const std::vector<uint32_t>& input_dims, const uint8_t* input,
          const std::vector<uint32_t>& output_dims, uint8_t* output) override;

 private:
  std::unique_ptr<ocr::glyphon::KernletModelInterface> model_;
  ScratchArea scratch_;
  ocr::glyphon::TensorflowTextDetectorClientSettings settings_;
};

// The recognizers and the script detector: a convolutional front end whose feature columns feed an
// LSTM network step by step along the text line.
class OcrLineNetworksCpu : public OcrOperationCpu {
 public:
  ~OcrLineNetworksCpu() override;
  int Run(const std::vector<uint32_t>& input_dims, const uint8_t* input,
          const std::vector<uint32_t>& output_dims, uint8_t* output) override;

 protected:
  // Steps 1, 2 and 7 to 9 of preparing, once the settings have named the networks.
  int PrepareNetworks(const std::vector<ModelData>& model_data,
                      const ocr::glyphon::TensorflowLstmClientSettings& lstm_client);
  bool Prepared() const { return conv_model_ != nullptr && lstm_model_ != nullptr; }
  virtual const char* LstmBeginText() const = 0;
  virtual const char* LstmEndText() const = 0;

  std::unique_ptr<ocr::glyphon::KernletModelInterface> conv_model_;
  std::unique_ptr<ocr::glyphon::KernletModelInterface> lstm_model_;

 private:
  ScratchArea conv_scratch_;
  ScratchArea conv_output_;
  ScratchArea lstm_scratch_;
  ScratchArea lstm_input_;
};

class OcrRecognizerCpu : public OcrLineNetworksCpu {
 public:
  ~OcrRecognizerCpu() override;
  int Prepare(const std::string& settings_file_name, const std::string& model_dir,
              const std::vector<ModelData>& model_data) override;

 private:
  const char* LstmBeginText() const override {
    return "Recognizer CPU LSTM session begins, batch size ";
  }
  const char* LstmEndText() const override { return "Recognizer CPU LSTM session ends."; }
  ocr::glyphon::TelvarLstmRecognizerSettings settings_;
};

class OcrScriptDetectorCpu : public OcrLineNetworksCpu {
 public:
  ~OcrScriptDetectorCpu() override;
  int Prepare(const std::string& settings_file_name, const std::string& model_dir,
              const std::vector<ModelData>& model_data) override;

 private:
  const char* LstmBeginText() const override {
    return "Script Detector CPU LSTM session begins, batch size ";
  }
  const char* LstmEndText() const override { return "Script Detector CPU LSTM session ends."; }
  ocr::glyphon::ScriptDetectorSettings settings_;
};

}  // namespace tessarel_nn

#endif  // ML_OCR_CPU_OCR_OPERATION_CPU_H_
