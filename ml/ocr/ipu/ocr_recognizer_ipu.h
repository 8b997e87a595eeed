// The OCR text-line recognizer on the IPU: a model executor with two stages, a convolutional front
// end (stage and job 0) that turns 16 line images per launch into feature columns, and a recurrent
// network (stage and job 1) whose replicas each turn the features of 8 lines into 28 steps of 32
// values. The script classes fix the configuration file, the lines of one LSTM launch, the replica
// count and the replicas' buffer names.
//
// A `Run` over a batch loads one job at a time on the device as the repeating job. The CNN reads
// every complete set of 16 lines in place from the caller's input; only the last, incomplete set is
// copied into `cnn_input_buffer_`. Launch i writes its features at i x S_cnn of
// `cnn_to_lstm_buffer_`, where the LSTM replicas read chunk c (lines 8c .. 8c + 7) at c x S_in
// (S_cnn = 2 S_in). LSTM launches alternate between the two output buffers, and the results of
// launch k - 1 are converted into the caller's step-major layout while launch k runs.
//
// Every step that answers a `UlxError` is logged "CALLING " + its text and "COMPLETED " + its text at
// verbosity 1, or "FAILED: " + text + "with error code: " + status at ERROR. A failed step of `Run`
// gives back what the run had taken (launches waited for, the repeating job cleared, the jobs
// deleted, the four buffers freed, the device context returned to the caller) before its status is
// returned, so that a later `Run` and the destructor find the object idle.
#ifndef ML_OCR_IPU_OCR_RECOGNIZER_IPU_H_
#define ML_OCR_IPU_OCR_RECOGNIZER_IPU_H_

#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "ipu/hal/buffer_description.h"
#include "ipu/host_api/tester/api_executor.h"
#include "ipu/host_api/tester/ipu_context.h"
#include "ipu/host_api/tester/path_helpers.h"
#include "ipu/host_api/ulx_api.h"
#include "ml/ocr/ipu/ocr_ipu_buffers.h"
#include "ml/ocr/ipu/ocr_operation_ipu.h"

namespace tessarel_nn {

// The recognizer's steps, each logged with its text.
enum class OcrRecognizerStep : int32_t {
  kAllocateDynamicMemory,
  kCreateJobs,
  kSetLateParameterCnnIters,
  kSetLateParameterLstmIters,
  kSetLateParameterCnnSingleFrame,
  kSetLateParameterLstmSingleFrame,
  kLockInput,
  kUnlockInput,
  kSetRepeatingJobCnn,
  kFinalizeBuffers,
  kRunRepeatingJobAsyncCnn,
  kWaitRepeatingJobCnn,
  kClearRepeatingJob,
  kSetRepeatingJobLstm,
  kRunRepeatingJobAsyncLstm,
  kWaitRepeatingJobLstm,
  kCopyAndReformatOutputPrevious,
  kCopyAndReformatOutputFinal,
  kDeleteJobs,
  kFreeDynamicMemory,
  kCreateCnnInputBuffer,
  kCreateCnnToLstmBuffer,
  kCreateLstmOutputBuffer0,
  kCreateLstmOutputBuffer1,
  kLockOutput,
  kLockLstmOutput,
  kUnlockOutput,
  kUnlockLstmOutput,
  kDeleteCnnInputBuffer,
  kDeleteCnnToLstmBuffer,
  kDeleteLstmOutputBuffer0,
  kDeleteLstmOutputBuffer1,
  kDeleteDefaultLstmOutputData,
  kDeleteDefaultLstmInputData,
  kDeleteDefaultCnnInputData,
  kDeleteDefaultCnnOutputData,
};
const char* OcrRecognizerStepText(OcrRecognizerStep step);

// The recognizer's scoped timers.
enum class OcrRecognizerTimer : int32_t {
  kRun,
  kCreateJobs,
  kDeleteJobs,
};
struct OcrRecognizerTimerInfo {
  const char* name;
  double threshold_seconds;
};
const OcrRecognizerTimerInfo& OcrRecognizerTimerOf(OcrRecognizerTimer timer);

class OcrRecognizerIpu : public ApiExecutor, public OcrOperationIpu {
 public:
  // Stage and job of the CNN and of the LSTM.
  static constexpr int32_t kCnnJobIndex = 0;
  static constexpr int32_t kLstmJobIndex = 1;
  // The CNN's input (16 lines) and output in stage 0.
  static constexpr char kCnnInputBufferName[] = "__INOUT0";
  static constexpr char kCnnOutputBufferName[] = "__INOUT10";
  // Lines per CNN launch and per LSTM replica.
  static constexpr int kLinesPerCnnLaunch =
      tessarel_text_recognizer::kBatchesPerRun * tessarel_text_recognizer::kCnnBatchSetsPerRun;
  static constexpr int kLinesPerLstmReplica = tessarel_text_recognizer::kMaxBatchesPerBuffer;
  // The number of launches a loaded job will see, set late in both stages.
  static constexpr char kLateParameterName[] = "__brenmoor_preload_buffer0";
  static constexpr char kModelDirVariable[] = "OCR_OPERATION_IPU_MODEL_DIR";
  static constexpr char kModelNamePrefix[] = "OcrRecognizerIpu";

  // A prepared recognizer of the script class T from the model directory, or null (with an ERROR
  // line when the directory variable is unset or the preparation failed).
  template <typename T>
  static std::unique_ptr<T> Create();

  // Requires the four per-run buffers to be gone; gives the allocator back.
  ~OcrRecognizerIpu() override;

  UlxError PrepareModelBuffers(const proto::FrontendConfig& config) override;
  const proto::FrontendConfig* GetFrontendConfig() override;

  // Recognizes `batch_size` (at least 1) lines of 2688 bytes in `input` into 28 x
  // batch_size x 32 16-bit values in `output` (value c of step t of line n at element
  // (t x batch_size + n) x 32 + c), on the device of `*ipu_context`.
  UlxError Run(const UlxDeviceBufferHandle& input, UlxDeviceBufferHandle output, int batch_size,
               std::unique_ptr<IpuContext>* ipu_context) override;

  // Lines per LSTM launch at most, replicas of the LSTM network, and the replicas' input and output
  // buffers in stage 1 (entry r for replica r; built anew on every call).
  virtual int MaxLstmBatchesPerRun() const = 0;
  virtual int NumLstmReplicas() const = 0;
  virtual std::vector<std::string> LstmInputBufferNames() const = 0;
  virtual std::vector<std::string> LstmOutputBufferNames() const = 0;

  const std::string& config_path() const { return config_path_; }
  // The per-run buffers (all null outside `Run`).
  UlxDeviceBufferHandle cnn_input_buffer() const { return cnn_input_buffer_; }
  UlxDeviceBufferHandle cnn_to_lstm_buffer() const { return cnn_to_lstm_buffer_; }
  UlxDeviceBufferHandle lstm_output_buffer(int index) const { return lstm_output_buffers_[index]; }

 protected:
  // Parses the configuration file (a file that cannot be read or parsed stops the process) and
  // takes the default memory allocator; the model name is the prefix followed by `language`.
  OcrRecognizerIpu(const std::string& language, const std::string& config_path);

 private:
  UlxError AllocateDynamicMemory(int batch_size);
  UlxError FreeDynamicMemory();
  UlxError CopyAndReformatOutput(int batch_offset, int batch_size, UlxDeviceBufferHandle output,
                                 BufferDescription* lstm_output_buffer_desc);
  // Gives back what a failed `Run` holds (see the head of this file); then answers `status`.
  UlxError GiveBackAfterFailure(UlxError status, std::unique_ptr<IpuContext>* ipu_context);
  // ComputeSize of the semantic description of a stage's input or output.
  int64_t InputSizeBytes(int32_t stage, const std::string& name);
  int64_t OutputSizeBytes(int32_t stage, const std::string& name);

  std::string config_path_;
  std::unique_ptr<proto::FrontendConfig> frontend_config_;
  UlxMemoryAllocator* allocator_handle_ = nullptr;
  UlxDeviceBufferHandle cnn_input_buffer_ = nullptr;
  UlxDeviceBufferHandle cnn_to_lstm_buffer_ = nullptr;
  UlxDeviceBufferHandle lstm_output_buffers_[2] = {nullptr, nullptr};
};

// Latin: 32 lines per LSTM launch over four replicas.
class OcrRecognizerIpuLatin : public OcrRecognizerIpu {
 public:
  explicit OcrRecognizerIpuLatin(const std::string& config_path) : OcrRecognizerIpu("Latin", config_path) {}
  static std::string ConfigFileName() { return "text_recognizer_latin_pisa_oskel.cfg"; }
  int MaxLstmBatchesPerRun() const override { return 32; }
  int NumLstmReplicas() const override { return 4; }
  std::vector<std::string> LstmInputBufferNames() const override {
    return {"__INOUT0", "__INOUT10", "__INOUT20", "__INOUT30"};
  }
  std::vector<std::string> LstmOutputBufferNames() const override {
    return {"__INOUT16", "__INOUT56", "__INOUT36", "__INOUT76"};
  }
};

// Japanese and Chinese: 16 lines per LSTM launch over two replicas.
class OcrRecognizerIpuJa : public OcrRecognizerIpu {
 public:
  explicit OcrRecognizerIpuJa(const std::string& config_path) : OcrRecognizerIpu("Ja", config_path) {}
  static std::string ConfigFileName() { return "text_recognizer_ja_pisa_oskel.cfg"; }
  int MaxLstmBatchesPerRun() const override { return 16; }
  int NumLstmReplicas() const override { return 2; }
  std::vector<std::string> LstmInputBufferNames() const override { return {"__INOUT0", "__INOUT10"}; }
  std::vector<std::string> LstmOutputBufferNames() const override { return {"__INOUT30", "__INOUT40"}; }
};

class OcrRecognizerIpuZh : public OcrRecognizerIpu {
 public:
  explicit OcrRecognizerIpuZh(const std::string& config_path) : OcrRecognizerIpu("Zh", config_path) {}
  static std::string ConfigFileName() { return "text_recognizer_zh_pisa_oskel.cfg"; }
  int MaxLstmBatchesPerRun() const override { return 16; }
  int NumLstmReplicas() const override { return 2; }
  std::vector<std::string> LstmInputBufferNames() const override { return {"__INOUT0", "__INOUT10"}; }
  std::vector<std::string> LstmOutputBufferNames() const override { return {"__INOUT30", "__INOUT40"}; }
};

template <typename T>
std::unique_ptr<T> OcrRecognizerIpu::Create() {
  const char* model_dir = getenv(kModelDirVariable);
  if (model_dir == nullptr) {
    LOG(ERROR) << kModelDirVariable << " not defined";
    return nullptr;
  }
  auto recognizer = std::make_unique<T>(JoinPath(model_dir, T::ConfigFileName()));
  recognizer->set_input_base_paths({model_dir});
  if (recognizer->Prepare() != ULX_SUCCESS) {
    LOG(ERROR) << "Failed to prepare OcrRecognizerIpu.";
    return nullptr;
  }
  if (!recognizer->IsPrepared()) return nullptr;
  return recognizer;
}

}  // namespace tessarel_nn

#endif  // ML_OCR_IPU_OCR_RECOGNIZER_IPU_H_
