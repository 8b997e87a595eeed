/*
 * Runs a batch of lines through two IPU jobs, a CNN and then a set of LSTM replicas, and copies
 * the results into the caller's output buffer. Run drives the sequence: allocate buffers, take the
 * context, create the jobs, launch the CNN over the batch, then the LSTM, and give everything
 * back. The CNN's features reach the replicas through cnn_to_lstm_buffer_, and two LSTM output
 * buffers alternate so that one launch can be copied while the next runs. One job at a time is the
 * repeating job, and its buffer records must be filled in before FinalizeBuffers and the launch.
 */
#include "ml/ocr/ipu/ocr_recognizer_ipu.h"

#include <algorithm>
#include <utility>

#include "base/timer.h"
#include "ipu/host_api/memory_allocator.h"
#include "ml/ocr/ipu/ocr_ipu_step.h"

namespace tessarel_nn {
namespace {

struct StepText {
  OcrRecognizerStep step;
  const char* text;
};

// The lookup goes by the step and not by position, so the order of entries is free, but a step
// without an entry stops the process when it is first logged. FinalizeBuffers() and
// ClearRepeatingJob() have one entry each that serves both jobs; the neighbouring log lines tell
// which job was meant.
constexpr StepText kStepTexts[] = {
    {OcrRecognizerStep::kAllocateDynamicMemory, "AllocateDynamicMemory(batch_size)"},
    {OcrRecognizerStep::kCreateJobs, "CreateJobs()"},
    {OcrRecognizerStep::kSetLateParameterCnnIters,
     "SetLateParameter( kCnnJobIndex, \"__brenmoor_preload_buffer0\", &total_cnn_iters)"},
    {OcrRecognizerStep::kSetLateParameterLstmIters,
     "SetLateParameter( kLstmJobIndex, \"__brenmoor_preload_buffer0\", &total_lstm_iters)"},
    {OcrRecognizerStep::kSetLateParameterCnnSingleFrame,
     "SetLateParameter( kCnnJobIndex, \"__brenmoor_preload_buffer0\", &single_frame_iter)"},
    {OcrRecognizerStep::kSetLateParameterLstmSingleFrame,
     "SetLateParameter( kLstmJobIndex, \"__brenmoor_preload_buffer0\", &single_frame_iter)"},
    {OcrRecognizerStep::kLockInput, "UlxLockDeviceBuffer(input, &input_address)"},
    {OcrRecognizerStep::kUnlockInput, "UlxUnlockDeviceBuffer(input)"},
    {OcrRecognizerStep::kSetRepeatingJobCnn, "SetRepeatingJob(kCnnJobIndex)"},
    {OcrRecognizerStep::kFinalizeBuffers, "FinalizeBuffers()"},
    {OcrRecognizerStep::kRunRepeatingJobAsyncCnn, "RunRepeatingJobAsync(kCnnJobIndex)"},
    {OcrRecognizerStep::kWaitRepeatingJobCnn, "WaitRepeatingJob(kCnnJobIndex)"},
    {OcrRecognizerStep::kClearRepeatingJob, "ClearRepeatingJob()"},
    {OcrRecognizerStep::kSetRepeatingJobLstm, "SetRepeatingJob(kLstmJobIndex)"},
    {OcrRecognizerStep::kRunRepeatingJobAsyncLstm, "RunRepeatingJobAsync(kLstmJobIndex)"},
    {OcrRecognizerStep::kWaitRepeatingJobLstm, "WaitRepeatingJob(kLstmJobIndex)"},
    {OcrRecognizerStep::kCopyAndReformatOutputPrevious,
     "CopyAndReformatOutput(last_batch_offset, batch_size, output, &lstm_output_buffer_desc_copy)"},
    {OcrRecognizerStep::kCopyAndReformatOutputFinal,
     "CopyAndReformatOutput( final_batch_offset, batch_size, output, &lstm_output_buffer_desc_copy)"},
    {OcrRecognizerStep::kDeleteJobs, "DeleteJobs()"},
    {OcrRecognizerStep::kFreeDynamicMemory, "FreeDynamicMemory()"},
    {OcrRecognizerStep::kCreateCnnInputBuffer,
     "UlxCreateDeviceBufferManaged( allocator_handle_, kCnnInputBufferSizeBytes, kUlxDefaultDeviceBufferAlignment, "
     "kUlxDefaultDeviceBufferHeap, kBufferAllocationFlags, &cnn_input_buffer_)"},
    {OcrRecognizerStep::kCreateCnnToLstmBuffer,
     "UlxCreateDeviceBufferManaged( allocator_handle_, kCnnToLstmBufferSizeBytes, kUlxDefaultDeviceBufferAlignment, "
     "kUlxDefaultDeviceBufferHeap, kBufferAllocationFlags, &cnn_to_lstm_buffer_)"},
    {OcrRecognizerStep::kCreateLstmOutputBuffer0,
     "UlxCreateDeviceBufferManaged( allocator_handle_, kLstmOutputBufferSizeBytes, kUlxDefaultDeviceBufferAlignment, "
     "kUlxDefaultDeviceBufferHeap, kBufferAllocationFlags, &lstm_output_buffers_[0])"},
    {OcrRecognizerStep::kCreateLstmOutputBuffer1,
     "UlxCreateDeviceBufferManaged( allocator_handle_, kLstmOutputBufferSizeBytes, kUlxDefaultDeviceBufferAlignment, "
     "kUlxDefaultDeviceBufferHeap, kBufferAllocationFlags, &lstm_output_buffers_[1])"},
    {OcrRecognizerStep::kLockOutput, "UlxLockDeviceBuffer(dst, &dst_addr)"},
    {OcrRecognizerStep::kLockLstmOutput, "UlxLockDeviceBuffer(lstm_output_buffers_[buffers_index], &src_addr)"},
    {OcrRecognizerStep::kUnlockOutput, "UlxUnlockDeviceBuffer(dst)"},
    {OcrRecognizerStep::kUnlockLstmOutput, "UlxUnlockDeviceBuffer(lstm_output_buffers_[buffers_index])"},
    {OcrRecognizerStep::kDeleteCnnInputBuffer, "UlxDeleteDeviceBuffer(cnn_input_buffer_)"},
    {OcrRecognizerStep::kDeleteCnnToLstmBuffer, "UlxDeleteDeviceBuffer(cnn_to_lstm_buffer_)"},
    {OcrRecognizerStep::kDeleteLstmOutputBuffer0, "UlxDeleteDeviceBuffer(lstm_output_buffers_[0])"},
    {OcrRecognizerStep::kDeleteLstmOutputBuffer1, "UlxDeleteDeviceBuffer(lstm_output_buffers_[1])"},
    {OcrRecognizerStep::kDeleteDefaultLstmOutputData,
     "DeleteDefaultBufferData(kLstmJobIndex, LstmOutputBufferNames()[i])"},
    {OcrRecognizerStep::kDeleteDefaultLstmInputData,
     "DeleteDefaultBufferData(kLstmJobIndex, LstmInputBufferNames()[i])"},
    {OcrRecognizerStep::kDeleteDefaultCnnInputData, "DeleteDefaultBufferData(kCnnJobIndex, kCnnInputBufferName)"},
    {OcrRecognizerStep::kDeleteDefaultCnnOutputData, "DeleteDefaultBufferData(kCnnJobIndex, kCnnOutputBufferName)"},
};

struct TimerEntry {
  OcrRecognizerTimer timer;
  OcrRecognizerTimerInfo info;
};

// The second value of each info is in seconds, so 0.001 is one millisecond.
constexpr TimerEntry kTimers[] = {
    {OcrRecognizerTimer::kRun, {"OcrRecognizerIpu::Run", 0}},
    {OcrRecognizerTimer::kCreateJobs, {"OcrRecognizerIpu::CreateJobs", 0.001}},
    {OcrRecognizerTimer::kDeleteJobs, {"OcrRecognizerIpu::DeleteJobs", 0.001}},
};

// A started scoped timer of the table.
class RecognizerTimer : public ScopedTimeLogger {
 public:
  explicit RecognizerTimer(OcrRecognizerTimer timer)
      : ScopedTimeLogger(OcrRecognizerTimerOf(timer).name, OcrRecognizerTimerOf(timer).threshold_seconds) {}
};

// Logs the step around `call` and answers its status (see the head of the header).
template <typename Call>
UlxError Step(OcrRecognizerStep step, Call&& call) {
  // The text is looked up before `call` runs, so a step missing from the table stops the process
  // before its operation starts. The call is made once and finishes before Step returns, which is
  // why callers can pass lambdas that capture locals by reference.
  return LoggedStep(OcrRecognizerStepText(step), std::forward<Call>(call));
}

// In 64 bits: batch sizes up to the largest int do not overflow.
int CeilDiv(int value, int divisor) {
  // Adding divisor - 1 before the truncating division rounds up: 20 lines in chunks of 8 give 27 /
  // 8 = 3, and 16 lines give 23 / 8 = 2. It holds for a value of 0 or more and a divisor of 1 or
  // more.
  return static_cast<int>((static_cast<int64_t>(value) + divisor - 1) / divisor);
}

}  // namespace

// Scans the table and answers the first match, a string literal that the caller need not free or
// copy.
const char* OcrRecognizerStepText(OcrRecognizerStep step) {
  for (const StepText& entry : kStepTexts) {
    if (entry.step == step) return entry.text;
  }
  LOG(FATAL) << "no text for step " << static_cast<int32_t>(step);
  // LOG(FATAL) ends the process; the return is there for the function's signature.
  return "";
}

// The reference points into the constant table, so it stays valid for the life of the process.
const OcrRecognizerTimerInfo& OcrRecognizerTimerOf(OcrRecognizerTimer timer) {
  for (const TimerEntry& entry : kTimers) {
    if (entry.timer == timer) return entry.info;
  }
  LOG(FATAL) << "no timer " << static_cast<int32_t>(timer);
  return kTimers[0].info;
}

// Leaves the object without device buffers: null in the four handles means "nothing allocated",
// and AllocateDynamicMemory, GiveBackAfterFailure and the destructor rely on that. The allocator
// handle is obtained here once and serves every run; failing to get it stops the process.
OcrRecognizerIpu::OcrRecognizerIpu(const std::string& language, const std::string& config_path)
    : ApiExecutor(kModelNamePrefix + language) {
  config_path_ = config_path;
  frontend_config_ = ParseFrontendConfig(config_path_);
  cnn_input_buffer_ = nullptr;
  cnn_to_lstm_buffer_ = nullptr;
  lstm_output_buffers_[0] = nullptr;
  lstm_output_buffers_[1] = nullptr;
  CHECK(UlxGetMemoryAllocator(ULX_MEMORY_ALLOCATOR_DEFAULT, &allocator_handle_) == UlxError::ULX_SUCCESS);
  CHECK(allocator_handle_ != nullptr);
}

// The object may be destroyed only when no run holds buffers. Both ways out of Run after
// allocation leave the four handles null, the normal one through FreeDynamicMemory and the failing
// one through GiveBackAfterFailure.
OcrRecognizerIpu::~OcrRecognizerIpu() {
  CHECK(allocator_handle_ != nullptr);
  CHECK(UlxDeleteMemoryAllocator(allocator_handle_) == UlxError::ULX_SUCCESS);
  // In this message 1 stands for a handle that is null and 0 for one that still holds a buffer.
  CHECK(cnn_input_buffer_ == nullptr) << "CNN Input is not null! CNN to LSTM buffer null: "
                                      << (cnn_to_lstm_buffer_ == nullptr ? 1 : 0)
                                      << ", LSTM output[0]: " << (lstm_output_buffers_[0] == nullptr ? 1 : 0)
                                      << ", LSTM output[1]: " << (lstm_output_buffers_[1] == nullptr ? 1 : 0);
  CHECK(cnn_to_lstm_buffer_ == nullptr);
  CHECK(lstm_output_buffers_[0] == nullptr);
  CHECK(lstm_output_buffers_[1] == nullptr);
  frontend_config_.reset();
  config_path_.clear();
}

// Drops the default data of the stage inputs and outputs for which Run puts its own or the
// caller's device buffers into the finalize records. It stops at the first failure, and what was
// deleted before that stays deleted.
UlxError OcrRecognizerIpu::PrepareModelBuffers(const proto::FrontendConfig& /*config*/) {
  for (int i = 0; i < NumLstmReplicas(); ++i) {
    UlxError status = Step(OcrRecognizerStep::kDeleteDefaultLstmOutputData,
                           [&] { return DeleteDefaultBufferData(kLstmJobIndex, LstmOutputBufferNames()[i]); });
    if (status != ULX_SUCCESS) return status;
    status = Step(OcrRecognizerStep::kDeleteDefaultLstmInputData,
                  [&] { return DeleteDefaultBufferData(kLstmJobIndex, LstmInputBufferNames()[i]); });
    if (status != ULX_SUCCESS) return status;
  }
  const UlxError status = Step(OcrRecognizerStep::kDeleteDefaultCnnInputData,
                               [&] { return DeleteDefaultBufferData(kCnnJobIndex, kCnnInputBufferName); });
  if (status != ULX_SUCCESS) return status;
  return Step(OcrRecognizerStep::kDeleteDefaultCnnOutputData,
              [&] { return DeleteDefaultBufferData(kCnnJobIndex, kCnnOutputBufferName); });
}

// The pointer is borrowed: frontend_config_ keeps the ownership, and the destructor resets it.
const proto::FrontendConfig* OcrRecognizerIpu::GetFrontendConfig() { return frontend_config_.get(); }

// The size is that of the buffer for one launch, or for one replica when the stage is the LSTM,
// not for a whole batch. Both the stage and the name must exist, since they are looked up with
// at().
int64_t OcrRecognizerIpu::InputSizeBytes(int32_t stage, const std::string& name) {
  return execution_stage_list().at(stage).input_parameters.at(name).semantic_desc_.ComputeSize();
}

int64_t OcrRecognizerIpu::OutputSizeBytes(int32_t stage, const std::string& name) {
  return execution_stage_list().at(stage).output_parameters.at(name).semantic_desc_.ComputeSize();
}

// Creates the four buffers of one run, sized by the batch. Run calls it before CreateJobs, so the
// stage list must already describe both stages. On a failure the buffers created so far stay in
// their handles, and the caller has to delete them, which Run does through GiveBackAfterFailure.
UlxError OcrRecognizerIpu::AllocateDynamicMemory(int batch_size) {
  CHECK(cnn_input_buffer_ == nullptr);
  CHECK(cnn_to_lstm_buffer_ == nullptr);
  CHECK(lstm_output_buffers_[0] == nullptr);
  CHECK(lstm_output_buffers_[1] == nullptr);
  CHECK(execution_stage_list().size() >= 2);
  // One launch's worth is enough, because only the last, incomplete set of lines passes through
  // this buffer; complete sets are read from the caller's input.
  const uint64_t kCnnInputBufferSizeBytes = InputSizeBytes(kCnnJobIndex, kCnnInputBufferName);
  const uint64_t cnn_output_size = OutputSizeBytes(kCnnJobIndex, kCnnOutputBufferName);
  const uint64_t lstm_output_size = OutputSizeBytes(kLstmJobIndex, LstmOutputBufferNames()[0]);
  // The number of replica-sized pieces in the batch: with 8 lines per replica, 20 lines make 3
  // chunks, the last of them partly filled.
  const uint64_t chunks = static_cast<uint64_t>(CeilDiv(batch_size, kLinesPerLstmReplica));
  // Each chunk is given the size of a whole CNN output, which Run checks to be twice a replica's
  // input. The replicas' reads therefore end within the first half: for 3 chunks they reach 3
  // inputs, or 1.5 of the 3 CNN outputs reserved.
  const uint64_t kCnnToLstmBufferSizeBytes = chunks * cnn_output_size;
  // Each of the two output buffers has room for the whole batch although it receives every other
  // launch. A chunk thus has the same offset in either buffer, and Run and CopyAndReformatOutput
  // can compute it from the line number alone.
  const uint64_t kLstmOutputBufferSizeBytes = chunks * lstm_output_size;

  UlxError status = Step(OcrRecognizerStep::kCreateCnnInputBuffer, [&] {
    return UlxCreateDeviceBufferManaged(allocator_handle_, kCnnInputBufferSizeBytes, kUlxDefaultDeviceBufferAlignment,
                                        kUlxDefaultDeviceBufferHeap, kBufferAllocationFlags, &cnn_input_buffer_);
  });
  if (status != ULX_SUCCESS) return status;
  status = Step(OcrRecognizerStep::kCreateCnnToLstmBuffer, [&] {
    return UlxCreateDeviceBufferManaged(allocator_handle_, kCnnToLstmBufferSizeBytes, kUlxDefaultDeviceBufferAlignment,
                                        kUlxDefaultDeviceBufferHeap, kBufferAllocationFlags, &cnn_to_lstm_buffer_);
  });
  if (status != ULX_SUCCESS) return status;
  status = Step(OcrRecognizerStep::kCreateLstmOutputBuffer0, [&] {
    return UlxCreateDeviceBufferManaged(allocator_handle_, kLstmOutputBufferSizeBytes,
                                        kUlxDefaultDeviceBufferAlignment, kUlxDefaultDeviceBufferHeap,
                                        kBufferAllocationFlags, &lstm_output_buffers_[0]);
  });
  if (status != ULX_SUCCESS) return status;
  return Step(OcrRecognizerStep::kCreateLstmOutputBuffer1, [&] {
    return UlxCreateDeviceBufferManaged(allocator_handle_, kLstmOutputBufferSizeBytes,
                                        kUlxDefaultDeviceBufferAlignment, kUlxDefaultDeviceBufferHeap,
                                        kBufferAllocationFlags, &lstm_output_buffers_[1]);
  });
}

// Counterpart of a complete AllocateDynamicMemory: a null handle here stops the process, so it
// does not suit a partly allocated state, which GiveBackAfterFailure handles instead.
UlxError OcrRecognizerIpu::FreeDynamicMemory() {
  struct Entry {
    // Points at the member itself, so that the loop can set it to null after the deletion.
    UlxDeviceBufferHandle* handle;
    OcrRecognizerStep step;
  };
  const Entry entries[] = {
      {&cnn_input_buffer_, OcrRecognizerStep::kDeleteCnnInputBuffer},
      {&cnn_to_lstm_buffer_, OcrRecognizerStep::kDeleteCnnToLstmBuffer},
      {&lstm_output_buffers_[0], OcrRecognizerStep::kDeleteLstmOutputBuffer0},
      {&lstm_output_buffers_[1], OcrRecognizerStep::kDeleteLstmOutputBuffer1},
  };
  CHECK(cnn_input_buffer_ != nullptr);
  CHECK(cnn_to_lstm_buffer_ != nullptr);
  CHECK(lstm_output_buffers_[0] != nullptr);
  CHECK(lstm_output_buffers_[1] != nullptr);
  for (const Entry& entry : entries) {
    const UlxError status = Step(entry.step, [&] { return UlxDeleteDeviceBuffer(*entry.handle); });
    // The handle that failed and those after it are still set, while the deleted ones are null, so
    // GiveBackAfterFailure can carry on without deleting a buffer twice.
    if (status != ULX_SUCCESS) return status;
    *entry.handle = nullptr;
  }
  return ULX_SUCCESS;
}

// Copies the results of the one LSTM launch that began at line `batch_offset` into `output`,
// replica by replica. That launch must have been waited for, and `batch_offset` must be a multiple
// of MaxLstmBatchesPerRun(), because both the buffer and the chunk are derived from it. The
// descriptor is scratch space: its address and memory space are overwritten for each replica.
UlxError OcrRecognizerIpu::CopyAndReformatOutput(int batch_offset, int batch_size, UlxDeviceBufferHandle output,
                                                 BufferDescription* lstm_output_buffer_desc) {
  const int max_lines = MaxLstmBatchesPerRun();
  // Must agree with the choice Run makes when it fills in the output records: launches 0, 2, 4 use
  // buffer 0 and launches 1, 3, 5 use buffer 1.
  const int buffers_index = (batch_offset / max_lines) % 2;
  UlxDeviceBufferHandle dst = output;
  void* dst_addr = nullptr;
  void* src_addr = nullptr;
  UlxError status = Step(OcrRecognizerStep::kLockOutput, [&] { return UlxLockDeviceBuffer(dst, &dst_addr); });
  if (status != ULX_SUCCESS) return status;
  status = Step(OcrRecognizerStep::kLockLstmOutput,
                [&] { return UlxLockDeviceBuffer(lstm_output_buffers_[buffers_index], &src_addr); });
  if (status != ULX_SUCCESS) {
    // The output locked above is given back before the status goes up.
    UlxUnlockDeviceBuffer(dst);
    return status;
  }
  // A full launch has max_lines lines and the last one may have fewer; this keeps the copy from
  // reading results of lines beyond the batch.
  const int lines = std::min(batch_size - batch_offset, max_lines);
  const int64_t replica_output_bytes = lstm_output_buffer_desc->ComputeSize();
  for (int i = 0; i < CeilDiv(lines, kLinesPerLstmReplica); ++i) {
    // The chunk is counted from the start of the batch, as in Run. With 8 lines per replica and a
    // batch_offset of 32, replica 1 is read at chunk 32 / 8 + 1 = 5.
    lstm_output_buffer_desc->base_address_ =
        reinterpret_cast<int64_t>(src_addr) + (batch_offset / kLinesPerLstmReplica + i) * replica_output_bytes;
    lstm_output_buffer_desc->memory_space_ = BUFFER_MEMORY_SPACE_HOST;
    // The last replica may be partly filled: for 20 lines and 8 per replica the three calls copy
    // 8, 8 and 20 - 16 = 4 lines.
    CopyRecognizerLstmOutput(std::min(lines - kLinesPerLstmReplica * i, kLinesPerLstmReplica),
                             *lstm_output_buffer_desc, batch_offset + kLinesPerLstmReplica * i, batch_size,
                             static_cast<uint16_t*>(dst_addr));
  }
  // Both buffers are unlocked even if the first unlock fails; the output's failure is then the one
  // that is answered.
  status = Step(OcrRecognizerStep::kUnlockOutput, [&] { return UlxUnlockDeviceBuffer(dst); });
  const UlxError src_status = Step(OcrRecognizerStep::kUnlockLstmOutput,
                                   [&] { return UlxUnlockDeviceBuffer(lstm_output_buffers_[buffers_index]); });
  return status != ULX_SUCCESS ? status : src_status;
}

// Brings the object and the context back to the state before Run, from whatever step failed, and
// answers `status` unchanged; errors met on the way do not replace it. The order matters: launches
// end first, then the repeating job, the jobs and the context go, and the buffers that launches
// may still be using are deleted last.
UlxError OcrRecognizerIpu::GiveBackAfterFailure(UlxError status, std::unique_ptr<IpuContext>* ipu_context) {
  // Launches still in flight are waited for (each wait ends its launch, failed or not); a repeating
  // job that cannot be cleared is abandoned.
  while (repeating_job_state().jobs_in_flight > 0) WaitRepeatingJob(repeating_job_state().repeating_job_index);
  if (repeating_job_state().set && ClearRepeatingJob() != ULX_SUCCESS) AbandonRepeatingJob();
  // Without a device this object holds no context, as when AllocateDynamicMemory fails before
  // SetResources; `*ipu_context` is then left as it is.
  if (device() != nullptr) {
    if (DeleteJobs() != ULX_SUCCESS) LOG(ERROR) << "DeleteJobs() failed after a failed OcrRecognizerIpu::Run";
    std::unique_ptr<IpuContext> context = ReleaseResources();
    *ipu_context = std::move(context);
  }
  // A buffer that cannot be deleted is dropped all the same: the object must stay usable.
  for (UlxDeviceBufferHandle* handle :
       {&cnn_input_buffer_, &cnn_to_lstm_buffer_, &lstm_output_buffers_[0], &lstm_output_buffers_[1]}) {
    // Handles can be null here when the allocation stopped halfway or FreeDynamicMemory had
    // already deleted some of them.
    if (*handle == nullptr) continue;
    if (UlxDeleteDeviceBuffer(*handle) != ULX_SUCCESS) {
      LOG(ERROR) << "A buffer of OcrRecognizerIpu::Run could not be deleted after a failed run";
    }
    *handle = nullptr;
  }
  return status;
}

// Blocks until the whole batch is done. `input` must hold batch_size lines of
// kRecognizerInputBytesPerLine each, lying one after another, and `*ipu_context` must hold the
// context to use. Results are copied launch by launch, so after a failure `output` may already
// contain the lines of earlier launches.
UlxError OcrRecognizerIpu::Run(const UlxDeviceBufferHandle& input, UlxDeviceBufferHandle output, int batch_size,
                               std::unique_ptr<IpuContext>* ipu_context) {
  // The batch size comes from a client's request: refused before anything is taken.
  if (batch_size < 1) {
    LOG(ERROR) << "OcrRecognizerIpu::Run: batch_size " << batch_size << " below 1";
    return ULX_INVALID_ARGUMENT;
  }
  const int max_lines = MaxLstmBatchesPerRun();
  const int num_lstm_replicas = NumLstmReplicas();
  const std::vector<std::string> lstm_input_names = LstmInputBufferNames();
  const std::vector<std::string> lstm_output_names = LstmOutputBufferNames();
  LOG(INFO) << "Running OCR recognizer language: \"" << model_name() << "\"";

  // Done before the context is taken, so a failed allocation leaves the caller's context where it
  // was.
  UlxError status =
      Step(OcrRecognizerStep::kAllocateDynamicMemory, [&] { return AllocateDynamicMemory(batch_size); });
  if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);

  // Started after the allocation, so the time logged for the run does not include it. The inner
  // blocks around CreateJobs and DeleteJobs end their own timers early in the same way.
  RecognizerTimer run_timer(OcrRecognizerTimer::kRun);
  {
    RecognizerTimer create_jobs_timer(OcrRecognizerTimer::kCreateJobs);
    // Taking the context only succeeds (or stops the process).
    SetResources(std::move(*ipu_context));
    status = Step(OcrRecognizerStep::kCreateJobs, [&] { return CreateJobs(); });
    if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
  }

  CHECK(execution_stage_list().size() >= 2);
  ApiExecutionStage& cnn_stage = execution_stage_list().at(kCnnJobIndex);
  ApiExecutionStage& lstm_stage = execution_stage_list().at(kLstmJobIndex);
  // The descriptors of replica 0 stand for all replicas: sizes, offsets and the copying of results
  // below assume that every replica has the same layout.
  const BufferDescription lstm_input_desc =
      lstm_stage.input_parameters.at(lstm_input_names[0]).semantic_desc_.CopyWithoutMemory();
  const BufferDescription cnn_output_desc =
      cnn_stage.output_parameters.at(kCnnOutputBufferName).semantic_desc_.CopyWithoutMemory();
  BufferDescription lstm_output_buffer_desc_copy =
      lstm_stage.output_parameters.at(lstm_output_names[0]).semantic_desc_.CopyWithoutMemory();
  const uint64_t lstm_input_size = lstm_input_desc.ComputeSize();
  const uint64_t cnn_output_size = cnn_output_desc.ComputeSize();
  const uint64_t lstm_output_size = lstm_output_buffer_desc_copy.ComputeSize();
  // The CNN reads complete sets of lines in place, and the replicas read the CNN's features in
  // chunks of 8 lines: the installed graphs must agree with both.
  CHECK(InputSizeBytes(kCnnJobIndex, kCnnInputBufferName) == kLinesPerCnnLaunch * kRecognizerInputBytesPerLine);
  // One CNN output holds two replica inputs back to back. The output of launch i, written at i *
  // cnn_output_size, therefore starts at chunk 2 * i: launch 1 fills chunks 2 and 3. This lets the
  // replicas read the features without any rearranging in between.
  CHECK(cnn_output_size == 2 * lstm_input_size);

  const int total_cnn_iters = CeilDiv(batch_size, kLinesPerCnnLaunch);
  const int total_lstm_iters = CeilDiv(batch_size, max_lines);
  // In asynchronous mode each job receives the number of launches its loop below will make;
  // otherwise both receive 1.
  if (asynchronous()) {
    status = Step(OcrRecognizerStep::kSetLateParameterCnnIters,
                  [&] { return SetLateParameter(kCnnJobIndex, kLateParameterName, &total_cnn_iters); });
    if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
    status = Step(OcrRecognizerStep::kSetLateParameterLstmIters,
                  [&] { return SetLateParameter(kLstmJobIndex, kLateParameterName, &total_lstm_iters); });
  } else {
    const int single_frame_iter = 1;
    status = Step(OcrRecognizerStep::kSetLateParameterCnnSingleFrame,
                  [&] { return SetLateParameter(kCnnJobIndex, kLateParameterName, &single_frame_iter); });
    if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
    status = Step(OcrRecognizerStep::kSetLateParameterLstmSingleFrame,
                  [&] { return SetLateParameter(kLstmJobIndex, kLateParameterName, &single_frame_iter); });
  }
  if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);

  void* input_address = nullptr;
  status = Step(OcrRecognizerStep::kLockInput, [&] { return UlxLockDeviceBuffer(input, &input_address); });
  if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
  const int remainder = batch_size % kLinesPerCnnLaunch;
  if (remainder != 0) {
    // The last, incomplete set goes through the CNN's own input buffer; the lines after it there
    // keep what they hold, and their results are never copied out.
    ApiBuffer cnn_input = cnn_stage.input_parameters.at(kCnnInputBufferName);
    // cnn_input is a copy of the stage's entry, so putting the run's buffer into it does not
    // change the stage; the launches get the buffer through the finalize record instead.
    cnn_input.device_buffer_ = cnn_input_buffer_;
    LockBuffer(&cnn_input);
    CopyRecognizerCnnInput(remainder,
                           static_cast<const uint8_t*>(input_address) +
                               static_cast<int64_t>(batch_size - remainder) * kRecognizerInputBytesPerLine,
                           &cnn_input.semantic_desc_);
    UnlockBuffer(&cnn_input);
  }
  // The lock was needed for the host copy above; it is given back before the launches read the
  // same buffer on the device.
  status = Step(OcrRecognizerStep::kUnlockInput, [&] { return UlxUnlockDeviceBuffer(input); });
  if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);

  status = Step(OcrRecognizerStep::kSetRepeatingJobCnn, [&] { return SetRepeatingJob(kCnnJobIndex); });
  if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
  // These pointers reach into the stage's own records. What is written through them counts for the
  // next launch, once FinalizeBuffers has been called, so each pass sets them anew.
  UlxFinalizeBufferInfo* cnn_input_record = cnn_stage.finalize_buffer_info_by_name.at(kCnnInputBufferName);
  UlxFinalizeBufferInfo* cnn_output_record = cnn_stage.finalize_buffer_info_by_name.at(kCnnOutputBufferName);
  for (int i = 0; i < total_cnn_iters; ++i) {
    if (batch_size - kLinesPerCnnLaunch * i >= kLinesPerCnnLaunch) {
      cnn_input_record->buffer_config.buffer = input;
      cnn_input_record->buffer_config.offset =
          static_cast<uint64_t>(kLinesPerCnnLaunch) * i * kRecognizerInputBytesPerLine;
    } else {
      cnn_input_record->buffer_config.buffer = cnn_input_buffer_;
      cnn_input_record->buffer_config.offset = 0;
    }
    cnn_output_record->buffer_config.buffer = cnn_to_lstm_buffer_;
    cnn_output_record->buffer_config.offset = static_cast<uint64_t>(i) * cnn_output_size;
    status = Step(OcrRecognizerStep::kFinalizeBuffers, [&] { return FinalizeBuffers(); });
    if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
    status = Step(OcrRecognizerStep::kRunRepeatingJobAsyncCnn, [&] { return RunRepeatingJobAsync(kCnnJobIndex); });
    if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
    // The wait lags one launch behind: launch 1 is queued before the first wait, so the device has
    // work ready while the host prepares the next one. At most two launches are in flight, and one
    // is left when the loop ends.
    if (i > 0) {
      status = Step(OcrRecognizerStep::kWaitRepeatingJobCnn, [&] { return WaitRepeatingJob(kCnnJobIndex); });
      if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
    }
  }
  // Waits for the launch the loop left over. The LSTM must not start before it, since it reads the
  // features that launch writes.
  status = Step(OcrRecognizerStep::kWaitRepeatingJobCnn, [&] { return WaitRepeatingJob(kCnnJobIndex); });
  if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
  status = Step(OcrRecognizerStep::kClearRepeatingJob, [&] { return ClearRepeatingJob(); });
  if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
  status = Step(OcrRecognizerStep::kSetRepeatingJobLstm, [&] { return SetRepeatingJob(kLstmJobIndex); });
  if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);

  std::vector<UlxFinalizeBufferInfo*> lstm_input_records, lstm_output_records;
  for (int r = 0; r < num_lstm_replicas; ++r) {
    lstm_input_records.push_back(lstm_stage.finalize_buffer_info_by_name.at(lstm_input_names[r]));
    lstm_output_records.push_back(lstm_stage.finalize_buffer_info_by_name.at(lstm_output_names[r]));
    lstm_input_records[r]->buffer_config.buffer = cnn_to_lstm_buffer_;
    lstm_input_records[r]->buffer_config.offset = 0;
    // Starting values for replicas that a short first launch leaves out. Such a launch is the only
    // one and its results are read from buffer 0, so what the idle replicas write into buffer 1 is
    // not copied out.
    lstm_output_records[r]->buffer_config.buffer = lstm_output_buffers_[1];
    lstm_output_records[r]->buffer_config.offset = 0;
  }
  int last_batch_offset = 0;
  for (int l = 0; l < batch_size; l += max_lines) {
    const int lines = std::min(batch_size - l, max_lines);
    const int num_replicas = CeilDiv(lines, kLinesPerLstmReplica);
    CHECK(num_replicas <= NumLstmReplicas());
    // Replicas that a short launch leaves out keep their records and recompute what they did.
    for (int r = 0; r < num_replicas; ++r) {
      // The chunk index runs over the whole batch: with 8 lines per replica, l = 32 and r = 1 give
      // chunk 5, which fixes both where the features are read and where the result is written.
      const uint64_t chunk = static_cast<uint64_t>(l / kLinesPerLstmReplica + r);
      lstm_input_records[r]->buffer_config.buffer = cnn_to_lstm_buffer_;
      lstm_input_records[r]->buffer_config.offset = chunk * lstm_input_size;
      // Consecutive launches write to different buffers, so the host can copy the previous
      // launch's results while this one is running.
      lstm_output_records[r]->buffer_config.buffer = lstm_output_buffers_[(l / max_lines) % 2];
      lstm_output_records[r]->buffer_config.offset = chunk * lstm_output_size;
    }
    status = Step(OcrRecognizerStep::kFinalizeBuffers, [&] { return FinalizeBuffers(); });
    if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
    status = Step(OcrRecognizerStep::kRunRepeatingJobAsyncLstm, [&] { return RunRepeatingJobAsync(kLstmJobIndex); });
    if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
    // The new launch is already queued here, so the device stays busy while the host waits for the
    // previous one and copies it. The first pass has no previous launch.
    if (l > 0) {
      status = Step(OcrRecognizerStep::kWaitRepeatingJobLstm, [&] { return WaitRepeatingJob(kLstmJobIndex); });
      if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
      status = Step(OcrRecognizerStep::kCopyAndReformatOutputPrevious, [&] {
        return CopyAndReformatOutput(last_batch_offset, batch_size, output, &lstm_output_buffer_desc_copy);
      });
      if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
    }
    // Remembered for the next pass, which copies this launch; the last launch is copied after the
    // loop.
    last_batch_offset = l;
  }
  status = Step(OcrRecognizerStep::kWaitRepeatingJobLstm, [&] { return WaitRepeatingJob(kLstmJobIndex); });
  if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
  status = Step(OcrRecognizerStep::kClearRepeatingJob, [&] { return ClearRepeatingJob(); });
  if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
  const int final_batch_offset = (total_lstm_iters - 1) * max_lines;
  status = Step(OcrRecognizerStep::kCopyAndReformatOutputFinal, [&] {
    return CopyAndReformatOutput(final_batch_offset, batch_size, output, &lstm_output_buffer_desc_copy);
  });
  if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);

  {
    RecognizerTimer delete_jobs_timer(OcrRecognizerTimer::kDeleteJobs);
    status = Step(OcrRecognizerStep::kDeleteJobs, [&] { return DeleteJobs(); });
  }
  if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);
  // The buffers go after the jobs, whose records refer to them.
  status = Step(OcrRecognizerStep::kFreeDynamicMemory, [&] { return FreeDynamicMemory(); });
  if (status != ULX_SUCCESS) return GiveBackAfterFailure(status, ipu_context);

  // The context is handed back once jobs and buffers are gone, so the caller gets it without
  // anything of this run left on it.
  std::unique_ptr<IpuContext> context = ReleaseResources();
  ipu_context->reset();
  *ipu_context = std::move(context);
  return ULX_SUCCESS;
}

}  // namespace tessarel_nn
