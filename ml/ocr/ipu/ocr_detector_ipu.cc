/*
 * Runs the detector network over a batch in groups of eight images, keeping up to two launches in
 * flight and copying each finished group into the caller's buffer. Run allocates a pair of output
 * buffers, lends the device context to the executor, creates and loads the job, loops over the
 * launches and then takes it all down again. Once the batch size is accepted, a failing status
 * leads to GiveBackAfterFailure, which works out from the object's state what is still held. Step
 * and the two tables supply the log texts and timer names for these calls.
 */
#include "ml/ocr/ipu/ocr_detector_ipu.h"

#include <stdlib.h>

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "base/timer.h"
#include "ipu/host_api/memory_allocator.h"
#include "ml/ocr/ipu/ocr_ipu_step.h"
#include "ipu/host_api/tester/path_helpers.h"

namespace {

struct StepText {
  OcrDetectorStep step;
  const char* text;
};

// Entries are found by their step value, not by position, so their order is free, but each step
// passed to Step needs one. The texts are logged literally: "run % 2" appears as written, without
// the run's number.
constexpr StepText kStepTexts[] = {
    {OcrDetectorStep::kAllocateDynamicMemory, "AllocateDynamicMemory(batch_size)"},
    {OcrDetectorStep::kSetResources, "SetResources(std::move(*ipu_context))"},
    {OcrDetectorStep::kCreateJobs, "CreateJobs()"},
    {OcrDetectorStep::kSetLateParameterRunCount,
     "SetLateParameter( kDetectorCnnJobIndex, \"__brenmoor_preload_buffer0\", &run_count)"},
    {OcrDetectorStep::kSetLateParameterSingleFrame,
     "SetLateParameter( kDetectorCnnJobIndex, \"__brenmoor_preload_buffer0\", &single_frame_iter)"},
    {OcrDetectorStep::kSetRepeatingJob, "SetRepeatingJob(kDetectorCnnJobIndex)"},
    {OcrDetectorStep::kFinalizeBuffers, "FinalizeBuffers()"},
    {OcrDetectorStep::kRunRepeatingJobAsync, "RunRepeatingJobAsync(kDetectorCnnJobIndex)"},
    {OcrDetectorStep::kWaitRepeatingJob, "WaitRepeatingJob(kDetectorCnnJobIndex)"},
    {OcrDetectorStep::kReformatOutputPrevious, "ReformatOutput(run - 1, batch_size, &ipu_output_layout, output)"},
    {OcrDetectorStep::kClearRepeatingJob, "ClearRepeatingJob()"},
    {OcrDetectorStep::kReformatOutputLast,
     "ReformatOutput(run_count - 1, batch_size, &ipu_output_layout, output)"},
    {OcrDetectorStep::kDeleteJobs, "DeleteJobs()"},
    {OcrDetectorStep::kCreateOutputBuffer0,
     "UlxCreateDeviceBufferManaged( allocator_handle_, output_buffer_size_bytes, kUlxDefaultDeviceBufferAlignment, "
     "kUlxDefaultDeviceBufferHeap, kBufferAllocationFlags, &model_output_ipu_buffers_[0])"},
    {OcrDetectorStep::kCreateOutputBuffer1,
     "UlxCreateDeviceBufferManaged( allocator_handle_, output_buffer_size_bytes, kUlxDefaultDeviceBufferAlignment, "
     "kUlxDefaultDeviceBufferHeap, kBufferAllocationFlags, &model_output_ipu_buffers_[1])"},
    {OcrDetectorStep::kLockIpuOutput, "UlxLockDeviceBuffer(model_output_ipu_buffers_[run % 2], &ipu_output_address)"},
    {OcrDetectorStep::kLockOutput, "UlxLockDeviceBuffer(dst, &output_address)"},
    {OcrDetectorStep::kUnlockIpuOutput, "UlxUnlockDeviceBuffer(model_output_ipu_buffers_[run % 2])"},
    {OcrDetectorStep::kUnlockOutput, "UlxUnlockDeviceBuffer(dst)"},
    {OcrDetectorStep::kDeleteDefaultInputData, "DeleteDefaultBufferData(0, kModelInputBufferNames[i])"},
    {OcrDetectorStep::kDeleteDefaultOutputData, "DeleteDefaultBufferData(0, kModelOutputBufferName)"},
};

struct TimerEntry {
  OcrDetectorTimer timer;
  OcrDetectorTimerInfo info;
};

// The second value is the threshold in seconds handed to ScopedTimeLogger; buffer finalizing and
// job deletion use 0.001, the others 0.
constexpr TimerEntry kTimers[] = {
    {OcrDetectorTimer::kCreate, {"OcrDetectorIpu::Create", 0}},
    {OcrDetectorTimer::kRun, {"OcrDetectorIpu::Run", 0}},
    {OcrDetectorTimer::kCreateJobs, {"OcrDetectorIpu::CreateJobs", 0}},
    {OcrDetectorTimer::kAllLaunches, {"OcrDetectorIpu::ApiExecutor::Run all launches", 0}},
    {OcrDetectorTimer::kFinalizeBuffers, {"OcrDetectorIpu::FinalizeBuffers", 0.001}},
    {OcrDetectorTimer::kSingleLaunch, {"OcrDetectorIpu::ApiExecutor::Run single launch", 0}},
    {OcrDetectorTimer::kDeleteJobs, {"OcrDetectorIpu::DeleteJobs", 0.001}},
};

// A started scoped timer of the table.
class DetectorTimer : public ScopedTimeLogger {
 public:
  explicit DetectorTimer(OcrDetectorTimer timer)
      : ScopedTimeLogger(OcrDetectorTimerOf(timer).name, OcrDetectorTimerOf(timer).threshold_seconds) {}
};

// Logs the step around `call` and answers its status (see the head of the header).
template <typename Call>
UlxError Step(OcrDetectorStep step, Call&& call) {
  return tessarel_nn::LoggedStep(OcrDetectorStepText(step), std::forward<Call>(call));
}

// Transfers move 2 bytes per component of the images.
constexpr int64_t dma_bytes_per_component = 2;

}  // namespace

const char* OcrDetectorStepText(OcrDetectorStep step) {
  for (const StepText& entry : kStepTexts) {
    if (entry.step == step) return entry.text;
  }
  // A step without a table entry stops the process here; the return below only gives the function
  // a value on each path.
  LOG(FATAL) << "no text for step " << static_cast<int32_t>(step);
  return "";
}

const OcrDetectorTimerInfo& OcrDetectorTimerOf(OcrDetectorTimer timer) {
  for (const TimerEntry& entry : kTimers) {
    if (entry.timer == timer) return entry.info;
  }
  LOG(FATAL) << "no timer " << static_cast<int32_t>(timer);
  return kTimers[0].info;
}

std::unique_ptr<OcrDetectorIpu> OcrDetectorIpu::Create() {
  DetectorTimer timer(OcrDetectorTimer::kCreate);
  const char* model_dir = getenv(kModelDirVariable);
  if (model_dir == nullptr) {
    LOG(ERROR) << kModelDirVariable << " not defined";
    return nullptr;
  }
  auto detector = std::make_unique<OcrDetectorIpu>(JoinPath(model_dir, kConfigFileName));
  // The base path has to be in place before Prepare, which works on the model directory's
  // contents.
  detector->set_input_base_paths({model_dir});
  if (detector->Prepare() != ULX_SUCCESS) {
    LOG(ERROR) << "Failed to prepare OcrDetectorIpu.";
    return nullptr;
  }
  if (!detector->IsPrepared()) return nullptr;
  return detector;
}

OcrDetectorIpu::OcrDetectorIpu(const std::string& config_path) : ApiExecutor(kModelName) {
  frontend_config_ = ParseFrontendConfig(config_path);
  model_output_ipu_buffers_[0] = nullptr;
  model_output_ipu_buffers_[1] = nullptr;
  // The allocator is required for the object's whole life, so failing to get one stops the process
  // instead of leaving a half-built detector.
  CHECK(UlxGetMemoryAllocator(ULX_MEMORY_ALLOCATOR_DEFAULT, &allocator_handle_) == UlxError::ULX_SUCCESS);
  CHECK(allocator_handle_ != nullptr);
}

OcrDetectorIpu::~OcrDetectorIpu() {
  CHECK(allocator_handle_ != nullptr);
  // The output buffers were created from this allocator, so they must be gone before it is
  // deleted. Run leaves both handles null on success and on failure, which is what makes these
  // checks hold.
  CHECK(model_output_ipu_buffers_[0] == nullptr);
  CHECK(model_output_ipu_buffers_[1] == nullptr);
  CHECK(UlxDeleteMemoryAllocator(allocator_handle_) == UlxError::ULX_SUCCESS);
  frontend_config_.reset();
}

// Drops the default data of the eight inputs and the output, since Run points their records at the
// caller's input and at its own output pair. The first failure ends the loop and is returned.
UlxError OcrDetectorIpu::PrepareModelBuffers(const proto::FrontendConfig& /*config*/) {
  for (int i = 0; i < tessarel_rpn_detector::kNumBatchesPerRun; ++i) {
    const UlxError status = Step(OcrDetectorStep::kDeleteDefaultInputData,
                                 [&] { return DeleteDefaultBufferData(0, kModelInputBufferNames[i]); });
    if (status != ULX_SUCCESS) return status;
  }
  return Step(OcrDetectorStep::kDeleteDefaultOutputData,
              [&] { return DeleteDefaultBufferData(0, kModelOutputBufferName); });
}

const proto::FrontendConfig* OcrDetectorIpu::GetFrontendConfig() { return frontend_config_.get(); }

UlxError OcrDetectorIpu::AllocateDynamicMemory(int batch_size) {
  // Each buffer is sized for the whole batch, not for its share of the launches, because a launch
  // writes at its run's offset in whichever buffer it gets: run 1 writes buffer 1 starting at byte
  // 14336, not at 0.
  const uint64_t output_buffer_size_bytes = static_cast<uint64_t>(tessarel_nn::DetectorOutputBytes(batch_size));
  CHECK(model_output_ipu_buffers_[0] == nullptr);
  UlxError status = Step(OcrDetectorStep::kCreateOutputBuffer0, [&] {
    return UlxCreateDeviceBufferManaged(allocator_handle_, output_buffer_size_bytes, kUlxDefaultDeviceBufferAlignment,
                                        kUlxDefaultDeviceBufferHeap, kBufferAllocationFlags,
                                        &model_output_ipu_buffers_[0]);
  });
  // When the second creation fails instead, the first buffer stays allocated; Run passes the
  // status to GiveBackAfterFailure, which frees it.
  if (status != ULX_SUCCESS) return status;
  CHECK(model_output_ipu_buffers_[1] == nullptr);
  return Step(OcrDetectorStep::kCreateOutputBuffer1, [&] {
    return UlxCreateDeviceBufferManaged(allocator_handle_, output_buffer_size_bytes, kUlxDefaultDeviceBufferAlignment,
                                        kUlxDefaultDeviceBufferHeap, kBufferAllocationFlags,
                                        &model_output_ipu_buffers_[1]);
  });
}

// The release for a completed run, where both buffers must exist. After a failure one may be
// missing, so GiveBackAfterFailure tests each handle itself. Setting the handles to null is what
// lets the next AllocateDynamicMemory and the destructor pass their checks.
UlxError OcrDetectorIpu::FreeDynamicMemory() {
  CHECK(model_output_ipu_buffers_[0] != nullptr);
  UlxDeleteDeviceBuffer(model_output_ipu_buffers_[0]);
  model_output_ipu_buffers_[0] = nullptr;
  CHECK(model_output_ipu_buffers_[1] != nullptr);
  UlxDeleteDeviceBuffer(model_output_ipu_buffers_[1]);
  model_output_ipu_buffers_[1] = nullptr;
  return ULX_SUCCESS;
}

UlxError OcrDetectorIpu::ReformatOutput(int run, int batch_size, BufferDescription* layout,
                                        UlxDeviceBufferHandle output) {
  // The last run may be partly filled: with 17 images, run 2 gives min(17 - 16, 8) = 1, so only
  // one result is converted and nothing is written past the caller's 17.
  const int count = std::min(batch_size - tessarel_rpn_detector::kNumBatchesPerRun * run,
                             tessarel_rpn_detector::kNumBatchesPerRun);
  UlxDeviceBufferHandle dst = output;
  void* ipu_output_address = nullptr;
  void* output_address = nullptr;
  UlxError status = Step(OcrDetectorStep::kLockIpuOutput, [&] {
    return UlxLockDeviceBuffer(model_output_ipu_buffers_[run % 2], &ipu_output_address);
  });
  if (status != ULX_SUCCESS) return status;
  status = Step(OcrDetectorStep::kLockOutput, [&] { return UlxLockDeviceBuffer(dst, &output_address); });
  if (status != ULX_SUCCESS) {
    // The IPU buffer locked above is given back before the status goes up.
    UlxUnlockDeviceBuffer(model_output_ipu_buffers_[run % 2]);
    return status;
  }
  // One offset serves both sides, as the IPU buffer and the caller's buffer place a run's results
  // at the same distance from their start.
  const int64_t offset = static_cast<int64_t>(run) * tessarel_nn::kDetectorOutputBytesPerRun;
  // The layout is reused from run to run, so its address is set each time: both the buffer and the
  // offset change with the run, and the locked address holds only while the lock does.
  layout->base_address_ = reinterpret_cast<int64_t>(ipu_output_address) + offset;
  layout->memory_space_ = BUFFER_MEMORY_SPACE_HOST;
  tessarel_nn::CopyDetectorOutput(count, *layout, static_cast<uint8_t*>(output_address) + offset);
  status = Step(OcrDetectorStep::kUnlockIpuOutput,
                [&] { return UlxUnlockDeviceBuffer(model_output_ipu_buffers_[run % 2]); });
  if (status != ULX_SUCCESS) {
    // The caller's buffer is unlocked too, and that call's status is dropped so that the first
    // failure is the one returned.
    UlxUnlockDeviceBuffer(dst);
    return status;
  }
  return Step(OcrDetectorStep::kUnlockOutput, [&] { return UlxUnlockDeviceBuffer(dst); });
}

UlxError OcrDetectorIpu::GiveBackAfterFailure(UlxError status, std::unique_ptr<IpuContext>* ipu_context) {
  // Launches still in flight are waited for (each wait ends its launch, failed or not); a repeating
  // job that cannot be cleared is abandoned.
  while (repeating_job_state().jobs_in_flight > 0) WaitRepeatingJob(kDetectorCnnJobIndex);
  if (repeating_job_state().set && ClearRepeatingJob() != ULX_SUCCESS) AbandonRepeatingJob();
  // The device is null when the failure came before SetResources, as with a failed allocation. The
  // context is then still the caller's and must not be overwritten.
  if (device() != nullptr) {
    // A failure here is only logged, so the status that started the clean-up is the one Run
    // returns. The context goes back either way.
    if (DeleteJobs() != ULX_SUCCESS) LOG(ERROR) << "DeleteJobs() failed after a failed OcrDetectorIpu::Run";
    std::unique_ptr<IpuContext> context = ReleaseResources();
    *ipu_context = std::move(context);
  }
  // Buffers are freed last, after the waits above, because a launch in flight could still be
  // writing to them.
  if (model_output_ipu_buffers_[0] != nullptr) {
    UlxDeleteDeviceBuffer(model_output_ipu_buffers_[0]);
    model_output_ipu_buffers_[0] = nullptr;
  }
  if (model_output_ipu_buffers_[1] != nullptr) {
    UlxDeleteDeviceBuffer(model_output_ipu_buffers_[1]);
    model_output_ipu_buffers_[1] = nullptr;
  }
  return status;
}

UlxError OcrDetectorIpu::Run(const UlxDeviceBufferHandle& input, UlxDeviceBufferHandle output, int batch_size,
                             std::unique_ptr<IpuContext>* ipu_context) {
  using tessarel_rpn_detector::kNumBatchesPerRun;
  // The batch size comes from a client's request: refused before anything is taken.
  if (batch_size < 1 || batch_size > tessarel_nn::kOcrDetectorMaxBatch) {
    LOG(ERROR) << "OcrDetectorIpu::Run: batch_size " << batch_size << " outside 1 .. "
               << tessarel_nn::kOcrDetectorMaxBatch;
    // Returns directly, without GiveBackAfterFailure, because nothing is held yet and the context
    // has not left the caller.
    return ULX_INVALID_ARGUMENT;
  }
  UlxError status = Step(OcrDetectorStep::kAllocateDynamicMemory, [&] { return AllocateDynamicMemory(batch_size); });
  if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);

  DetectorTimer run_timer(OcrDetectorTimer::kRun);
  {
    DetectorTimer create_jobs_timer(OcrDetectorTimer::kCreateJobs);
    // Taking the context only succeeds (or stops the process).
    Step(OcrDetectorStep::kSetResources, [&] { return SetResources(std::move(*ipu_context)); });
    status = Step(OcrDetectorStep::kCreateJobs, [&] { return CreateJobs(); });
    if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
  }

  ApiExecutionStage& stage = execution_stage_list().at(kDetectorCnnJobIndex);
  const BufferDescription& ipu_input_layout = stage.input_parameters.at(kModelInputBufferNames[0]).semantic_desc_;
  // Two grey bytes travel as one 16-bit component, so an input 128 wide and 256 high with one
  // plane gives 2 * 128 * 256 = 65536 bytes, one full image. Only the first input is examined; the
  // offsets computed below treat all eight alike.
  CHECK(ipu_input_layout.bits_per_component_ == 8 * dma_bytes_per_component);
  CHECK((ipu_input_layout.bits_per_component_ / 8) * ipu_input_layout.width_ * ipu_input_layout.height_ * ipu_input_layout.planes_ == tessarel_rpn_detector::kInputImageWidth * tessarel_rpn_detector::kInputImageHeight);  // NOLINT

  // Rounds up so that a partial group gets its own launch: 8 images give 15 / 8 = 1, 9 give 16 / 8
  // = 2 and 100 give 107 / 8 = 13.
  const int run_count = (batch_size + kNumBatchesPerRun - 1) / kNumBatchesPerRun;
  // On the job queue the late-bound value is the number of launches; otherwise each launch runs by
  // itself inside its call and the value is 1. It is set once, before the job is loaded, and holds
  // for all launches.
  if (asynchronous()) {
    status = Step(OcrDetectorStep::kSetLateParameterRunCount,
                  [&] { return SetLateParameter(kDetectorCnnJobIndex, "__brenmoor_preload_buffer0", &run_count); });
  } else {
    const int single_frame_iter = 1;
    status = Step(OcrDetectorStep::kSetLateParameterSingleFrame, [&] {
      return SetLateParameter(kDetectorCnnJobIndex, "__brenmoor_preload_buffer0", &single_frame_iter);
    });
  }
  if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);

  // All eight inputs need a buffer before the job is loaded, and the loop below re-points only as
  // many as there are images. With a batch of 1, inputs 1 to 7 therefore stay at offset 0 and read
  // image 0 again.
  for (const char* name : kModelInputBufferNames) {
    UlxFinalizeBufferInfo* record = stage.finalize_buffer_info_by_name.at(name);
    record->buffer_config.buffer = input;
    record->buffer_config.offset = 0;
  }
  UlxFinalizeBufferInfo* output_record = stage.finalize_buffer_info_by_name.at(kModelOutputBufferName);
  output_record->buffer_config.buffer = model_output_ipu_buffers_[0];

  CHECK(LastExecutionStage().output_parameters.size() == 1)
      << "Only expected one output for the OcrDetectorModel configuration";
  // Taken without an address, which ReformatOutput fills in for each run from the buffer it locks.
  BufferDescription ipu_output_layout =
      LastExecutionStage().output_parameters.begin()->second.dma_desc_.CopyWithoutMemory();

  status = Step(OcrDetectorStep::kSetRepeatingJob, [&] { return SetRepeatingJob(kDetectorCnnJobIndex); });
  if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);

  {
    DetectorTimer all_launches_timer(OcrDetectorTimer::kAllLaunches);
    for (int run = 0; run < run_count; ++run) {
      const int remaining = batch_size - kNumBatchesPerRun * run;
      // In a partial last group the remaining inputs keep the previous launch's offsets. Their
      // results are computed but never copied, as ReformatOutput stops at the group's image count.
      for (int k = 0; k < std::min(remaining, kNumBatchesPerRun); ++k) {
        UlxFinalizeBufferInfo* record = stage.finalize_buffer_info_by_name.at(kModelInputBufferNames[k]);
        record->buffer_config.buffer = input;
        // For run 1 and k = 3 this is 524288 + 3 * 65536 = 720896, the start of image 11.
        record->buffer_config.offset = static_cast<uint64_t>(run) * tessarel_nn::kDetectorInputBytesPerRun +
                                       static_cast<uint64_t>(k) * tessarel_nn::kDetectorInputBytesPerImage;
      }
      // Two buffers are enough because run r reuses the buffer of run r - 2, whose results were
      // already copied during the previous pass of the loop.
      output_record->buffer_config.buffer = model_output_ipu_buffers_[run % 2];
      output_record->buffer_config.offset = static_cast<uint64_t>(run) * tessarel_nn::kDetectorOutputBytesPerRun;
      {
        DetectorTimer finalize_timer(OcrDetectorTimer::kFinalizeBuffers);
        // Must follow the record changes above and precede the launch, so that the launch sees
        // this run's addresses.
        status = Step(OcrDetectorStep::kFinalizeBuffers, [&] { return FinalizeBuffers(); });
      }
      if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
      // Lives to the end of the loop body, so from the second launch on it also covers the wait
      // for the previous launch and the copying of its results.
      DetectorTimer single_launch_timer(OcrDetectorTimer::kSingleLaunch);
      status = Step(OcrDetectorStep::kRunRepeatingJobAsync, [&] { return RunRepeatingJobAsync(kDetectorCnnJobIndex); });
      if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
      // The first pass skips the wait, leaving one launch outstanding; each later pass adds one
      // and waits for one. For three launches the order is launch 0, launch 1, wait and copy 0,
      // launch 2, wait and copy 1.
      if (run > 0) {
        status = Step(OcrDetectorStep::kWaitRepeatingJob, [&] { return WaitRepeatingJob(kDetectorCnnJobIndex); });
        if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
        status = Step(OcrDetectorStep::kReformatOutputPrevious,
                      [&] { return ReformatOutput(run - 1, batch_size, &ipu_output_layout, output); });
        if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
      }
    }
    // Exactly one launch is still outstanding here, since a batch of at least 1 gives at least one
    // launch and the loop waits for all but the last.
    status = Step(OcrDetectorStep::kWaitRepeatingJob, [&] { return WaitRepeatingJob(kDetectorCnnJobIndex); });
    if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
    status = Step(OcrDetectorStep::kClearRepeatingJob, [&] { return ClearRepeatingJob(); });
    if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
  }
  // The last results can be copied after the job is cleared because no later launch reuses their
  // buffer.
  status = Step(OcrDetectorStep::kReformatOutputLast,
                [&] { return ReformatOutput(run_count - 1, batch_size, &ipu_output_layout, output); });
  if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);

  {
    DetectorTimer delete_jobs_timer(OcrDetectorTimer::kDeleteJobs);
    status = Step(OcrDetectorStep::kDeleteJobs, [&] { return DeleteJobs(); });
  }
  if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
  VLOG(1) << "CALLING FreeDynamicMemory()";
  // Comes after DeleteJobs, so the buffers outlive the jobs whose records point at them.
  FreeDynamicMemory();
  VLOG(1) << "COMPLETED FreeDynamicMemory()";

  // The context returns to the caller only now, when the jobs on its device have been deleted.
  std::unique_ptr<IpuContext> context = ReleaseResources();
  ipu_context->reset();
  *ipu_context = std::move(context);
  return ULX_SUCCESS;
}
