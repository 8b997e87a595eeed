// Running jobs on the IPU: the synchronous execution (unstriped, or stripe by stripe), the repeating
// use (load, enqueue, wait, unload), the start of a launch and the wait for its completion
// interrupts. Everything runs on the caller's thread and takes no lock.
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "base/file_helpers.h"
#include "base/logging.h"
#include "base/time_helpers.h"
#include "ipu/compiler/trace/trace_analysis.h"
#include "ipu/hal/interrupt_description.h"
#include "ipu/host_api/api_common.h"
#include "ipu/host_api/debug.h"
#include "ipu/host_api/device_configuration_timers.h"
#include "ipu/host_api/job.h"
#include "ipu/host_api/job_flags.h"
#include "ipu/host_api/striped_graph.h"
#include "ipu/host_api/ulx_device_buffer.h"
#include "ipu/profiler/profiler.h"

namespace {

using common::hardware::IpuInterruptType;
using ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
using ulx_hal::DMA_CHANNEL_TERMINAL_MIPI;

constexpr int32_t kAllPerformanceMonitorBlocks = 31;
// WaitForCompletion compares this with the error field of MIPI input interrupts; a match turns the
// result of the wait into ULX_MIPI_INPUT_OVERFLOW.
constexpr int32_t kMipiInputOverflow = -5;

// From the start of the hardware to the end of the wait that finishes it.
Timer& IpuExecutionTimer() {
  // One timer serves the whole process, so it is shared by all jobs. EnqueueOnce starts it when
  // the hardware goes from loaded to running, not for launches added while it runs, so launches
  // queued behind one another are not timed apart.
  static Timer timer;
  return timer;
}

void StopIpuExecutionTimer(const UlxJob* job, const std::string& name) {
  Timer& timer = IpuExecutionTimer();
  // Without a valid start time there is nothing to measure, and the wait goes unrecorded.
  if (!timer.start_time_valid()) return;
  timer.Stop();
  Profiler::RecordTask(4, timer.GetElapsedTimeUs(), job->log_info(), name, false);
}

// Decides whether a job that is not yet configured needs its array parameters transferred. A graph
// without a compiled application counts as having none.
bool HasDataBlobs(const UlxJob* job) {
  const mapping::CompiledApplication* application = job->compiled_graph()->application.get();
  if (application == nullptr) return false;
  for (const mapping::CompiledMemoryBlob* blob : application->blobs()) {
    if (blob->IsDataBlob()) return true;
  }
  return false;
}

// Works out what ConfigureDevice still has to do. A job the device already holds needs just what
// is outstanding, any other job needs all that it uses. For a loaded job with payloads, line
// buffers configured and parameters transferred, dma_channels is the one step switched on here,
// which lets EnqueueOnce add launches while earlier ones still run.
DeviceConfigurationSteps ChooseSteps(const UlxJob* job) {
  DeviceConfigurationSteps steps;
  // The force flag makes a loaded job count as not configured, so its full set of steps is chosen
  // again.
  const bool configured = job->device()->configured_job() == job && !FLAGS_force_device_configure;
  steps.dma_channels = !job->payloads().empty();
  if (configured) {
    steps.linebuffers = !job->linebuffers_configured;
    steps.array_parameters = !job->parameters_transferred;
  } else {
    steps.linebuffers = !job->linebuffer_configs().empty();
    steps.mipi_streams = job->has_mipi_input() || job->has_mipi_output();
    steps.stp_programs = !job->stp_ids().empty();
    steps.array_parameters = HasDataBlobs(job);
  }
  return steps;
}

void WarnOfLockedBuffers(const UlxJob* job) {
  // This check only logs. The launch goes ahead with locked buffers, and the results may then be
  // wrong.
  if (job->BuffersUnlocked()) return;
  LOG(ERROR) << "Warning! Some transfer buffers were locked for CPU use; "
             << "proceeding with IPU transfers; please check results! ";
}

// Maps every device buffer for the host; an output's buffer is no longer resident anywhere.
void PrepareBuffers(UlxJob* job) {
  for (auto& [node, payload] : job->payloads()) {
    const UlxBufferConfig& config = payload.dma.buffer_config;
    if (config.buffer_type != ULX_DEVICE_BUFFER || config.buffer == nullptr) continue;
    void* address = nullptr;
    // The address is not used here; the call is made for the mapping itself.
    config.buffer->Mmap(&address);
    // From here until a successful wait calls SetOutputsOnDevice, the output's old content must
    // not be taken for current. A launch that fails leaves it in this state.
    if (!payload.is_input()) config.buffer->ClearResidency();
  }
}

// Counterpart of the ClearResidency in PrepareBuffers: marks the output buffers as current on the
// device. WaitForCompletion calls it after a launch that succeeded, so a failed one never presents
// its outputs as valid.
void SetOutputsOnDevice(UlxJob* job) {
  for (auto& [node, payload] : job->payloads()) {
    const UlxBufferConfig& config = payload.dma.buffer_config;
    if (config.buffer_type != ULX_DEVICE_BUFFER || config.buffer == nullptr || payload.is_input()) continue;
    config.buffer->SetOnDevice();
  }
}

// Starts the parts of a launch in a fixed order: host data is copied, buffers are prepared, then
// come MIPI outputs, DMA transfers, processors and MIPI inputs. RunUnstriped passes true and a
// frame count of 1, EnqueueOnce false and -1. An error returns at once and leaves running whatever
// had started, so both callers follow it with StopFailedLaunch.
UlxError StartJob(UlxJob* job, bool start_dma, int32_t mipi_input_frame_count, absl::Duration timeout) {
  CompiledGraphExecutionObserver* observer = job->compiled_graph()->execution_observer;
  if (observer != nullptr) observer->OnJobStart(job);
  for (auto& [node, payload] : job->payloads()) {
    const UlxBufferConfig& config = payload.dma.buffer_config;
    if (config.buffer_type == ULX_DEVICE_BUFFER && config.buffer != nullptr) {
      config.buffer->CopyHostToDeviceWait(job->device(), timeout);
    }
  }
  PrepareBuffers(job);
  if (job->has_mipi_output()) {
    if (job->EnableMipiOutputStreams(1) != ULX_SUCCESS) return ULX_FAILURE;
    LOG(INFO) << "Starting MIPI Output Streams";
  }
  if (start_dma) {
    for (const auto& [node, payload] : job->payloads()) {
      const int32_t source = payload.dma.source_terminal;
      // Direct transfers into DRAM whose source is MIPI or DRAM are not started by this loop. Both
      // conditions must hold: a direct transfer from another source is started like the rest.
      if (payload.dma.is_mipi_direct_to_dram_transfer &&
          (source == DMA_CHANNEL_TERMINAL_MIPI || source == DMA_CHANNEL_TERMINAL_DRAM)) {
        continue;
      }
      // A shared channel's set-ups started as they were attached.
      for (const int32_t channel_id : DistinctChannelIds(payload.dma)) {
        if (SharesChannel(payload.dma, channel_id)) continue;
        if (job->hal()->StartDmaTransfer(payload.lbp_id, channel_id) != 0) return ULX_FAILURE;
      }
    }
    LOG(INFO) << "Starting DMA Transfers";
  }
  if (job->StartStpPrograms() != ULX_SUCCESS) return ULX_FAILURE;
  // Input streams come last, so that frames are let in once the transfers and processors that take
  // them have been started.
  if (job->has_mipi_input()) {
    if (job->EnableMipiInputStreams(mipi_input_frame_count) != ULX_SUCCESS) return ULX_FAILURE;
    LOG(INFO) << "Starting MIPI Input Streams";
  }
  return ULX_SUCCESS;
}

// Turns the HAL's wait result, a negative errno on failure, into an API status: -ETIMEDOUT becomes
// ULX_TIMEOUT and -ECANCELED becomes ULX_CANCELLED. A negative value without a case of its own
// becomes ULX_FAILURE, with the number kept in the log.
UlxError WaitResultStatus(int result) {
  if (result >= 0) return ULX_SUCCESS;
  switch (result) {
    case -ENOTRECOVERABLE:
      VLOG(1) << "Fatal error while waiting for interrupts";
      return ULX_FAILURE;
    case -ECANCELED:
      VLOG(1) << "CANCEL while waiting for interrupts";
      return ULX_CANCELLED;
    case -ETIMEDOUT:
      VLOG(1) << "TIMEOUT waiting for interrupts";
      return ULX_TIMEOUT;
    default:
      VLOG(1) << "ERROR " << result;
      return ULX_FAILURE;
  }
}

// Prints the debug message of each STP interrupt that arrived, takes it off the record and resumes
// the processor once it has stalled. A processor whose state cannot be read fails the wait.
UlxError HandleStpInterrupts(UlxJob* job, absl::Duration timeout, ulx_hal::TriggeredInterrupts* triggered) {
  // A copy is taken because the loop below removes interrupts from the record it would otherwise
  // be walking.
  const std::vector<ulx_hal::StpInterruptRecord> records = triggered->stp_interrupts();
  if (!records.empty() && job->ipu_target()->ipu_desc().num_stps <= 0) LOG(FATAL) << "Check failed: num_stps_ > 0 ";
  for (const ulx_hal::StpInterruptRecord& record : records) {
    // Skips interrupts that are no longer on the record, such as a second entry with an id that an
    // earlier pass of this loop has just removed.
    if (!triggered->HasInterrupt(record.interrupt.interrupt_id)) continue;
    PrintStpDebugMessage(record.stp_id, record.interrupt.data, job);
    VLOG(1) << "Handling STP irq: stp_id=" << record.stp_id << " irqid=" << record.interrupt.interrupt_id;
    // The record lives on through the rounds of the caller's loop. If the interrupt stayed in it,
    // the next round would print its message and handle it a second time.
    triggered->RemoveInterrupt(record.interrupt.interrupt_id);
    // A processor that has halted (its program ended) is not stalled and has nothing to resume; one
    // that neither stalls nor halts within the job time-out times the wait out.
    const absl::Time deadline = absl::Now() + timeout;
    ProcessorState state;
    // Polls until the processor stalls, halts or passes the deadline. The deadline is set afresh
    // for each interrupt and ignores the time already spent waiting: with a time-out of 10
    // seconds, two interrupts can take up to 20 seconds here.
    do {
      if (job->hal()->GetProgramState(record.stp_id, &state) != 0) return ULX_FAILURE;
      if (state.enabled && !state.stalled && absl::Now() > deadline) {
        LOG(ERROR) << "STP " << record.stp_id << " did not stall after its interrupt";
        return ULX_TIMEOUT;
      }
    } while (state.enabled && !state.stalled);
    if (state.stalled && job->hal()->ResumeProcessor(record.stp_id) != 0) return ULX_FAILURE;
  }
  return ULX_SUCCESS;
}

// A processor whose program stopped early (a word that does not decode, a fault of its run) raises
// its interrupt with an error: the launch cannot complete, so the wait fails now rather than at the
// time-out its transfers would reach.
UlxError CheckStpFaults(const ulx_hal::TriggeredInterrupts& triggered, UlxError status) {
  // Goes through all the records, so that each faulted processor is logged, but replaces only a
  // success. A wait that had already timed out still reports ULX_TIMEOUT.
  for (const ulx_hal::StpInterruptRecord& record : triggered.stp_interrupts()) {
    if (record.interrupt.error == 0 || !triggered.HasInterrupt(record.interrupt.interrupt_id)) continue;
    LOG(ERROR) << "STP " << record.stp_id << " stopped with a fault; interrupt id: " << record.interrupt.interrupt_id
               << " error: " << record.interrupt.error;
    if (status == ULX_SUCCESS) status = ULX_FAILURE;
  }
  return status;
}

// Waits for one launch and takes it off enqueued_jobs_count_ whether it succeeds or not. Errors
// leave the loop with break rather than return, because the count, the queue state and the
// observer calls below must be brought up to date in either case. Calling it with nothing enqueued
// ends the process.
UlxError WaitForCompletion(UlxJob* job, absl::Duration timeout) {
  if (job->enqueued_jobs_count_ <= 0) LOG(FATAL) << "Check failed: enqueued_jobs_count_ > 0 ";
  job->device()->CheckInitialized();
  ulx_hal::WaitInterrupts& wait = job->wait_interrupts();
  wait.set_timeout(timeout);
  const InterruptDescription& description = job->ipu_target()->ipu_desc().interrupt_desc;
  ulx_hal::TriggeredInterrupts triggered;
  triggered.SetInterruptDescription(&description);

  UlxError status = ULX_SUCCESS;
  // A launch stopped with an earlier failed one has nothing left to wait for.
  const bool abandoned = job->abandoned_launches_ > 0;
  // An abandoned launch uses up one wait and fails without touching the hardware, which keeps
  // waits and enqueued launches paired. With two abandoned launches, the next two waits fail at
  // once.
  if (abandoned) {
    --job->abandoned_launches_;
    LOG(ERROR) << "The launch of job " << job->GraphName() << " was stopped with an earlier failed launch";
    status = ULX_FAILURE;
  }
  // One call to the HAL may return before all required interrupts have arrived, for instance on an
  // STP interrupt that just carries a debug message. The rounds add to the same record until the
  // required mask is covered.
  while (!abandoned && !triggered.HasAllInterrupts(wait.required_interrupts_mask())) {
    VLOG(1) << "Waiting for completion interrupts; all interrupts: " << std::hex << wait.interrupts_mask()
            << " required " << wait.required_interrupts_mask() << std::dec;
    status = WaitResultStatus(job->hal()->WaitForInterrupts(wait, &triggered));
    // Whatever arrived is acknowledged even if the wait itself failed. A failed acknowledgement
    // does not hide the earlier error.
    if (job->hal()->AcknowledgeInterrupts(triggered.interrupts_mask()) != 0 && status == ULX_SUCCESS) {
      status = ULX_FAILURE;
    }
    if (job->has_mipi_input()) {
      for (const ulx_hal::InterruptRecord& record : triggered.pending()) {
        if (description.GetInterruptType(record.interrupt_id) != IpuInterruptType::MIPI_INPUT_INTERRUPT ||
            record.error != kMipiInputOverflow) {
          continue;
        }
        LOG(ERROR) << "Mipi Input Stream Overflow; interrupt id: " << record.interrupt_id;
        // An overflow explains a failed wait better than its general status, so it replaces a
        // time-out or failure as well as a success. A cancelled wait stays cancelled.
        if (status != ULX_CANCELLED) status = ULX_MIPI_INPUT_OVERFLOW;
      }
    }
    // Must come before HandleStpInterrupts, which removes the interrupts from the record and would
    // take the fault with them.
    status = CheckStpFaults(triggered, status);
    if (status != ULX_SUCCESS) break;
    status = HandleStpInterrupts(job, timeout, &triggered);
    if (status != ULX_SUCCESS) break;
  }
  if (FLAGS_runtime_timing_info_log_level > 1) {
    // The difference is the time used: a time-out of 10 seconds with 9.7 remaining is logged as
    // 0.3 seconds.
    LOG(INFO) << "WaitForInterrupts time: " << (timeout - triggered.remaining_time());
    triggered.Log();
  }
  triggered.Clear();
  // A launch that failed leaves nothing running: the next configuration would otherwise wait for
  // its processors for ever, and its transfers and interrupts would reach the next launch.
  if (status != ULX_SUCCESS && !abandoned) job->StopFailedLaunch();
  // The count still includes this launch, so 1 means it is the last. With two enqueued, the first
  // wait sees 2 and leaves the output streams on; the second sees 1, disables them and returns the
  // job to LOADED_ON_HW, from where the next EnqueueOnce starts the hardware again.
  if (job->enqueued_jobs_count_ == 1) {
    if (job->DisableMipiOutputStreams() != ULX_SUCCESS && status == ULX_SUCCESS) status = ULX_FAILURE;
    job->queue_state_ = QueueState::LOADED_ON_HW;
  }
  --job->enqueued_jobs_count_;
  VLOG(1) << "Wait-for-completion return status: " << status;
  if (status == ULX_SUCCESS) SetOutputsOnDevice(job);
  CompiledGraphExecutionObserver* observer = job->compiled_graph()->execution_observer;
  // Observers are told of failed and abandoned launches too, so a call to OnJobCompletion does not
  // mean success.
  if (observer != nullptr) {
    observer->OnJobWaitEnd(job);
    observer->OnJobCompletion(job);
  }
  return status;
}

// Unbinds the job's STP interrupts and releases its MIPI interrupts through the HAL's hooks, up to
// the first the HAL refuses; the job is no longer loaded.
void ClearInterrupts(UlxJob* job) {
  // The job must still be the device's configured job, so callers reset configured_job after this
  // call and not before it.
  if (job != job->device()->configured_job()) LOG(FATAL) << "Check failed: this == device()->configured_job() ";
  if (job->ipu_target()->dma_nodes().size() != 1) {
    LOG(FATAL) << "Check failed: 1 == ipu_target->dma_nodes().size() ";
  }
  const InterruptDescription& description = job->ipu_target()->ipu_desc().interrupt_desc;
  for (const ulx_hal::WaitInterrupts::Entry& entry : job->wait_interrupts().interrupts()) {
    switch (description.GetInterruptType(entry.interrupt_id)) {
      case IpuInterruptType::DMA_CHANNEL_INTERRUPT:
        break;
      case IpuInterruptType::MIPI_INPUT_INTERRUPT: {
        const int32_t stream = description.GetMipiInputStreamIndex(entry.interrupt_id);
        // Both halves of the release are needed. If the first is refused, the second is not
        // attempted.
        if (job->hal()->MipiInputInterruptReleaseA(stream) != 0 ||
            job->hal()->MipiInputInterruptReleaseB(stream) != 0) {
          job->queue_state_ = QueueState::NOT_LOADED;
          return;
        }
        break;
      }
      case IpuInterruptType::MIPI_OUTPUT_INTERRUPT:
        if (job->hal()->MipiOutputInterruptRelease(description.GetMipiOutputStreamIndex(entry.interrupt_id)) != 0) {
          job->queue_state_ = QueueState::NOT_LOADED;
          return;
        }
        break;
      case IpuInterruptType::STP_INTERRUPT:
        if (job->hal()->BindStpInterrupt(description.GetStpId(entry.interrupt_id), -1) != 0) {
          job->queue_state_ = QueueState::NOT_LOADED;
          return;
        }
        break;
      default:
        LOG(FATAL) << "Unimplemented code " << "Error: Trying to ClearInterrupt for interrupt id: "
                   << entry.interrupt_id;
    }
  }
  job->queue_state_ = QueueState::NOT_LOADED;
}

// Loads what stays on the device between launches. The device must be free: a job that is still
// configured ends the process. DMA channels are left out because EnqueueOnce configures them for
// each launch, and a striped job's transfers are not settled until PatchJobForStripe has run.
UlxError LoadDeviceConfig(UlxJob* job) {
  if (job->device()->configured_job() != nullptr) LOG(FATAL) << "Check failed: !device()->configured_job() ";
  DeviceConfigurationSteps steps = ChooseSteps(job);
  steps.dma_channels = false;
  return job->ConfigureDevice(steps, true, false);
}

// Adds one launch. The first one starts the hardware; while the job is ENQUEUED_ON_HW, further
// calls configure their transfers and raise the count without calling StartJob.
UlxError EnqueueOnce(UlxJob* job, absl::Duration timeout) {
  const DeviceConfigurationSteps steps = ChooseSteps(job);
  WarnOfLockedBuffers(job);
  const UlxJob* configured = job->device()->configured_job();
  // Steps other than DMA channels would change state that running launches depend on. They are
  // refused while another job holds the device or while this job has launches outstanding. A job
  // whose parameters are not yet transferred can thus be enqueued with a count of 0 but not with a
  // count of 2.
  if ((steps.linebuffers || steps.mipi_streams || steps.stp_programs || steps.array_parameters) &&
      configured != nullptr && (configured != job || job->enqueued_jobs_count_ != 0)) {
    LOG(ERROR) << "EnqueueJob: Failed to enqueue the job!";
    return ULX_FAILURE;
  }
  UlxError status = job->ConfigureDevice(steps, false, true);
  if (status != ULX_SUCCESS) {
    LOG(ERROR) << "EnqueueJob: LoadDeviceConfig failed with error: " << status;
    return status;
  }
  if (job->queue_state_ != QueueState::ENQUEUED_ON_HW) {
    // Configuration has to leave the job either loaded or already running; any other state ends
    // the process.
    if (job->queue_state_ != QueueState::LOADED_ON_HW) {
      LOG(FATAL) << "Check failed: QueueState::LOADED_ON_HW == queue_state_ ";
    }
    const int32_t monitor = job->performance_monitor()->Configure(kAllPerformanceMonitorBlocks);
    if (monitor != 0) return static_cast<UlxError>(monitor);
    IpuExecutionTimer().Start();
    status = StartJob(job, false, -1, timeout);
    if (status != ULX_SUCCESS) {
      LOG(ERROR) << "EnqueueJob: StartJob failed with error: " << status;
      // Part of the launch may already run. It has not been counted yet, so there is no wait to
      // follow that would stop it.
      job->StopFailedLaunch();
      return status;
    }
    job->queue_state_ = QueueState::ENQUEUED_ON_HW;
  }
  // Counted for launches that joined a running job as well, because this number, not the queue
  // state, tells how many waits are due.
  ++job->enqueued_jobs_count_;
  return ULX_SUCCESS;
}

// Makes as many waits as UlxEnqueueJob or a stripe makes launches, since they use the same flag.
// With a flag of 3 the count goes from 3 to 0, and timings taken before it reaches 0 are labelled
// as unreliable. The first failure ends the loop and leaves the later launches counted.
UlxError WaitLoop(UlxJob* job, absl::Duration timeout) {
  for (int32_t i = 0; i < FLAGS_job_execute_loop_count; ++i) {
    const UlxError status = WaitForCompletion(job, timeout);
    if (status != ULX_SUCCESS) return status;
    StopIpuExecutionTimer(job, job->enqueued_jobs_count_ == 0
                                   ? "Async IPU execution (may be greater than actual execution)"
                                   : "Async IPU execution (timing info may not be reliable)");
  }
  return ULX_SUCCESS;
}

// The wait for one stripe's launches, the monitor read and the device's end of the stripe.
UlxError FinishStripe(UlxJob* job, absl::Duration timeout, bool last_stripe) {
  UlxError status = WaitLoop(job, timeout);
  if (status != ULX_SUCCESS) return status;
  // The monitor is read after the launches have ended and before the device ends the stripe.
  const int32_t monitor = job->performance_monitor()->Collect();
  if (monitor != 0) return static_cast<UlxError>(monitor);
  return job->device()->EndStripe(job, last_stripe);
}

// Runs one launch from configuration to release. It needs finalized buffers and no outstanding
// launches; the latter is checked fatally, because WaitForCompletion could not tell this launch
// from older ones.
UlxError RunUnstriped(UlxJob* job, absl::Duration timeout) {
  if (!job->buffers_finalized) return ULX_FAILURE;
  if (job->enqueued_jobs_count_ != 0) LOG(FATAL) << "Check failed: enqueued_jobs_count_ == 0 ";
  UlxError status = job->device()->BeginStripe(job);
  if (status != ULX_SUCCESS) return status;
  status = job->ConfigureDevice(ChooseSteps(job), true, false);
  if (status != ULX_SUCCESS) return status;
  WarnOfLockedBuffers(job);
  int32_t monitor = job->performance_monitor()->Configure(kAllPerformanceMonitorBlocks);
  if (monitor != 0) return static_cast<UlxError>(monitor);
  IpuExecutionTimer().Start();
  status = StartJob(job, true, 1, timeout);
  if (status != ULX_SUCCESS) {
    // Some of the launch may have started (transfers into paced line buffers, processors).
    job->StopFailedLaunch();
    return status;
  }
  // WaitForCompletion insists on a count above 0 and brings it back to 0. This path does not go
  // through EnqueueOnce, so it counts its launch itself.
  ++job->enqueued_jobs_count_;
  status = WaitForCompletion(job, timeout);
  if (status != ULX_SUCCESS) return status;
  StopIpuExecutionTimer(job, "IPU execution");
  monitor = job->performance_monitor()->Collect();
  if (monitor != 0) return static_cast<UlxError>(monitor);
  ClearInterrupts(job);
  return job->device()->EndStripe(job, true);
}

// Loads the configuration once and then overlaps host and device work. For three stripes the order
// is: patch 0, enqueue 0, patch 1, finish 0, enqueue 1, patch 2, finish 1, enqueue 2, finish 2.
UlxError RunStriped(UlxJob* job, absl::Duration timeout) {
  UlxError status = LoadDeviceConfig(job);
  if (status != ULX_SUCCESS) return status;
  const std::vector<StripeConfiguration>& stripes = job->compiled_graph()->stripe_configurations;
  for (size_t stripe = 0; stripe < stripes.size(); ++stripe) {
    Timer patch_timer;
    patch_timer.Start();
    // Patching comes before the wait for the previous stripe, so it takes place while that stripe
    // may still be running.
    PatchJobForStripe(stripes[stripe], job);
    patch_timer.Stop();
    Profiler::RecordTask(5, patch_timer.GetElapsedTimeUs(), job->log_info(),
                         "Patch Job for Stripe: " + std::to_string(stripe), false);
    if (stripe > 0) {
      status = FinishStripe(job, timeout, false);
      if (status != ULX_SUCCESS) return status;
    }
    status = job->device()->BeginStripe(job);
    if (status != ULX_SUCCESS) return status;
    for (int32_t i = 0; i < FLAGS_job_execute_loop_count; ++i) {
      status = EnqueueOnce(job, timeout);
      if (status != ULX_SUCCESS) return status;
    }
    // Leaving here keeps the first stripe's launches outstanding. The FinishStripe after the loop
    // waits for them and ends that stripe as the last one.
    if (FLAGS_execute_first_stripe_only) {
      LOG(INFO) << "Executed first stripe only due to user specified option.";
      break;
    }
  }
  status = FinishStripe(job, timeout, true);
  if (status != ULX_SUCCESS) return status;
  // Comes before configured_job is reset, because ClearInterrupts checks it.
  ClearInterrupts(job);
  job->vector_parameters_uploaded = false;
  job->device()->set_configured_job(nullptr);
  return ULX_SUCCESS;
}

// The traced launches each STP had in this process.
std::map<int32_t, int32_t>& TraceLaunchCounters() {
  static std::map<int32_t, int32_t> counters;
  return counters;
}

// The rename files of the job's register-upload programs, each with its STP's next launch number. A
// file that cannot be written is logged and left out; the job runs on.
void WriteTraceFiles(UlxJob* job) {
  const std::string& trace_dir = job->device()->trace_dir();
  std::map<int32_t, TraceStage> stages;
  for (const auto& [stp_id, program] : job->stp_programs_for_register_upload()) {
    TraceStage& stage = stages[stp_id];
    stage.name = program.name;
    stage.number = program.clone_number;
    // A new STP starts at 0 and the counter outlives the job: in a fresh process, two runs of a
    // job with one program on an STP are numbered 0 and 1.
    stage.launch = TraceLaunchCounters()[stp_id]++;
  }
  // A missing directory ends the process, whereas a file that fails to be written is merely
  // logged.
  if (!CreateDirectoryRecursive(trace_dir)) LOG(FATAL) << "Check failed: MakeDirectories(device_->TraceDir()) ";
  // Open: the compiled graph keeps no register-trace renames, so the files name their stages only.
  if (!PrintTraceAnalysis(stages, {}, trace_dir)) {
    LOG(ERROR) << "Trace files of job " << job->GraphName() << " were not all written to " << trace_dir;
  }
}

// Runs the job once, striped if its graph has stripe configurations. Trace files are written
// first, so they exist even if the launch fails; that time counts in local_timer but not in
// execute_timer. A failure returns before any of these times is recorded and before configured_job
// is reset.
UlxError ExecuteOnce(UlxJob* job, absl::Duration timeout) {
  Timer local_timer;
  local_timer.Start();
  const std::string local_log_info = Profiler::GetLogInfo();
  if (!job->device()->trace_dir().empty()) WriteTraceFiles(job);
  Timer execute_timer;
  execute_timer.Start();
  const UlxError status = job->compiled_graph()->stripe_configurations.empty() ? RunUnstriped(job, timeout)
                                                                               : RunStriped(job, timeout);
  if (status != ULX_SUCCESS) return status;
  // RunStriped has already done this; the unstriped path relies on it, and the next
  // LoadDeviceConfig needs the device to be free.
  job->device()->set_configured_job(nullptr);
  execute_timer.Stop();
  Profiler::RecordTask(2, execute_timer.GetElapsedTimeUs(), job->log_info(), "Execute Job", false);
  local_timer.Stop();
  Profiler::RecordTask(30, local_timer.GetElapsedTimeUs(), local_log_info, "", false);
  return ULX_SUCCESS;
}

}  // namespace

UlxError UlxExecuteJob(UlxJob* job) {
  if (job == nullptr) return ULX_FAILURE;
  const absl::Duration timeout = GetJobTimeout();
  VLOG(1) << "Running with " << FLAGS_job_execute_loop_count << " launches of the same job";
  // With a loop count of 0 nothing is launched, yet the buffers are mapped and the outputs marked
  // as on the device, as they would be after a run.
  if (FLAGS_job_execute_loop_count == 0) {
    PrepareBuffers(job);
    SetOutputsOnDevice(job);
    return ULX_SUCCESS;
  }
  VLOG(1) << "Running with " << FLAGS_job_execute_loop_count << " launches of the same job";
  for (int32_t i = 0; i < FLAGS_job_execute_loop_count; ++i) {
    const UlxError status = ExecuteOnce(job, timeout);
    if (status != ULX_SUCCESS) return status;
  }
  return ULX_SUCCESS;
}

// First step of the repeating use. A null job returns an error, but a device that still holds a
// configured job ends the process, so unload the previous one first.
UlxError UlxLoadDeviceConfig(UlxJob* job) {
  if (job == nullptr) return ULX_FAILURE;
  return LoadDeviceConfig(job);
}

// The job must be the configured one, or ClearInterrupts ends the process. Taking off the
// abandoned launches restores the count: with 2 enqueued and 2 abandoned it returns to 0, which
// RunUnstriped demands.
UlxError UlxUnloadDeviceConfig(UlxJob* job) {
  if (job == nullptr) return ULX_FAILURE;
  // Launches abandoned by a failed one are not waited for after an unload (a failed execution of
  // several launches leaves them counted): the job can be loaded and run afresh.
  job->enqueued_jobs_count_ -= job->abandoned_launches_;
  job->abandoned_launches_ = 0;
  ClearInterrupts(job);
  job->device()->set_configured_job(nullptr);
  return ULX_SUCCESS;
}

// Returns while the launches are still running. If one fails to enqueue, those before it are not
// taken back here.
UlxError UlxEnqueueJob(UlxJob* job) {
  if (job == nullptr) return ULX_FAILURE;
  const absl::Duration timeout = GetJobTimeout();
  for (int32_t i = 0; i < FLAGS_job_execute_loop_count; ++i) {
    const UlxError status = EnqueueOnce(job, timeout);
    if (status != ULX_SUCCESS) return status;
  }
  return ULX_SUCCESS;
}

// Pairs with one UlxEnqueueJob call; a wait without a matching launch ends the process. The
// time-out applies to each launch, so three launches may take up to three times as long.
UlxError UlxWaitForCompletion(UlxJob* job) {
  if (job == nullptr) return ULX_FAILURE;
  return WaitLoop(job, GetJobTimeout());
}
