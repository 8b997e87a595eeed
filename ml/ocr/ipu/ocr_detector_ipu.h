// The OCR text detector on the IPU: a model executor whose one graph stage computes the detector
// network for eight grey images at a time, one per stencil processor, into a 16 x 128 output of 7
// channels (image i in rows 16 i to 16 i + 15).
//
// A `Run` over a batch configures the stage's job on the device once (a repeating job) and launches
// it once per eight images: each launch re-points the job's finalize-buffer records at the next eight
// images of the caller's input and at one of two alternating output buffers, and the results of
// launch r - 1 are converted into the caller's layout while launch r runs.
//
// Every step of `Run`, `AllocateDynamicMemory`, `ReformatOutput` and `PrepareModelBuffers` that
// answers a `UlxError` is logged "CALLING " + its text and "COMPLETED " + its text at verbosity 1,
// or "FAILED: " + text + "with error code: " + status at ERROR. A failed step of `Run` gives back
// what the run had taken (launches waited for or abandoned, the repeating job cleared, the jobs
// deleted, the output buffers freed, the device context returned to the caller) before its status is
// returned, so the object stays usable.
#ifndef ML_OCR_IPU_OCR_DETECTOR_IPU_H_
#define ML_OCR_IPU_OCR_DETECTOR_IPU_H_

#include <cstdint>
#include <memory>
#include <string>

#include "ipu/hal/buffer_description.h"
#include "ipu/host_api/tester/api_executor.h"
#include "ipu/host_api/tester/ipu_context.h"
#include "ipu/host_api/ulx_api.h"
#include "ml/ocr/ipu/ocr_ipu_buffers.h"
#include "ml/ocr/ipu/ocr_operation_ipu.h"

namespace tessarel_nn {

// Most images one `Run` accepts.
constexpr int kOcrDetectorMaxBatch = 100;

}  // namespace tessarel_nn

// Index of the execution stage and job that the detector runs.
constexpr int32_t kDetectorCnnJobIndex = 0;
// The graph's eight image inputs, in processor order, and its output.
constexpr const char* kModelInputBufferNames[tessarel_rpn_detector::kNumBatchesPerRun] = {
    "__INOUT0", "__INOUT1", "__INOUT2", "__INOUT3", "__INOUT4", "__INOUT5", "__INOUT6", "__INOUT7"};
constexpr char kModelOutputBufferName[] = "__INOUT10";

// The detector's steps, each logged with its text.
enum class OcrDetectorStep : int32_t {
  kAllocateDynamicMemory,
  kSetResources,
  kCreateJobs,
  kSetLateParameterRunCount,
  kSetLateParameterSingleFrame,
  kSetRepeatingJob,
  kFinalizeBuffers,
  kRunRepeatingJobAsync,
  kWaitRepeatingJob,
  kReformatOutputPrevious,
  kClearRepeatingJob,
  kReformatOutputLast,
  kDeleteJobs,
  kCreateOutputBuffer0,
  kCreateOutputBuffer1,
  kLockIpuOutput,
  kLockOutput,
  kUnlockIpuOutput,
  kUnlockOutput,
  kDeleteDefaultInputData,
  kDeleteDefaultOutputData,
};
const char* OcrDetectorStepText(OcrDetectorStep step);

// The detector's scoped timers.
enum class OcrDetectorTimer : int32_t {
  kCreate,
  kRun,
  kCreateJobs,
  kAllLaunches,
  kFinalizeBuffers,
  kSingleLaunch,
  kDeleteJobs,
};
struct OcrDetectorTimerInfo {
  const char* name;
  double threshold_seconds;
};
const OcrDetectorTimerInfo& OcrDetectorTimerOf(OcrDetectorTimer timer);

class OcrDetectorIpu : public ApiExecutor, public tessarel_nn::OcrOperationIpu {
 public:
  // The configuration file in the model directory, the variable naming that directory, and the
  // model name given to the executor.
  static constexpr char kConfigFileName[] = "rpn_detector_cnn_pisa_oskel.cfg";
  static constexpr char kModelDirVariable[] = "OCR_OPERATION_IPU_MODEL_DIR";
  static constexpr char kModelName[] = "OcrDetectorIpu";

  // A prepared detector from the model directory, or null (with an ERROR line when the directory
  // variable is unset or the preparation failed).
  static std::unique_ptr<OcrDetectorIpu> Create();

  // Parses the configuration file (a file that cannot be read or parsed stops the process) and
  // takes the default memory allocator.
  explicit OcrDetectorIpu(const std::string& config_path);
  // Requires both output buffers to be gone; gives the allocator back.
  ~OcrDetectorIpu() override;

  UlxError PrepareModelBuffers(const proto::FrontendConfig& config) override;
  const proto::FrontendConfig* GetFrontendConfig() override;

  // Runs the detector over `batch_size` (1 to kOcrDetectorMaxBatch) images of 65536 bytes in
  // `input` into `batch_size` results of 1792 bytes in `output`, on the device of `*ipu_context`.
  UlxError Run(const UlxDeviceBufferHandle& input, UlxDeviceBufferHandle output, int batch_size,
               std::unique_ptr<IpuContext>* ipu_context) override;

  // The two alternating output buffers (both null outside `Run`).
  UlxDeviceBufferHandle model_output_ipu_buffer(int index) const { return model_output_ipu_buffers_[index]; }

 private:
  UlxError AllocateDynamicMemory(int batch_size);
  UlxError FreeDynamicMemory();
  UlxError ReformatOutput(int run, int batch_size, BufferDescription* layout, UlxDeviceBufferHandle output);
  // Gives back what a failed `Run` holds: waits for (or abandons) its launches, clears the repeating
  // job, deletes the jobs, returns the context and frees the output buffers; then answers `status`.
  UlxError GiveBackAfterFailure(UlxError status, std::unique_ptr<IpuContext>* ipu_context);

  std::unique_ptr<proto::FrontendConfig> frontend_config_;
  UlxMemoryAllocator* allocator_handle_ = nullptr;
  UlxDeviceBufferHandle model_output_ipu_buffers_[2] = {nullptr, nullptr};
};

#endif  // ML_OCR_IPU_OCR_DETECTOR_IPU_H_
