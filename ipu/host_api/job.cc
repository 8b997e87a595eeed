// Jobs of the host API: creation, deletion, buffer finalization and late parameters. The flags of
// job configuration and execution.
#include "ipu/host_api/job.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/commandlineflags.h"
#include "base/logging.h"
#include "host_sw/api/proto/performance_monitor_config.pb.h"
#include "ipu/host_api/device_configuration_timers.h"
#include "ipu/host_api/job_flags.h"
#include "ipu/host_api/parameter_utils.h"
#include "ipu/host_api/tester/path_helpers.h"
#include "ipu/host_api/ulx_device_buffer.h"
#include "ipu/profiler/profiler.h"
#include "ipu/simulator/utils/image_file.h"

DEFINE_bool(force_device_configure, false,
            "If true, force full reconfiguration of the IPU for each launch.");
DEFINE_int32(job_execute_loop_count, 1,
             "Number of times to execute the same job (with same device configuration). This is a "
             "development only flag, not to be used in actual production");
DEFINE_bool(execute_first_stripe_only, false,
            "Only execute the first stripe when runtime striping is enabled.");

namespace {

using ulx_hal::DMA_CHANNEL_TERMINAL_MIPI;

// A name that may stand as one step of a dump path: no folder separator and no parent step.
bool IsPlainFileName(const std::string& name) {
  // Any occurrence of two dots is refused, so a name such as "a..b" fails as well as "..".
  // Refusing the slash also keeps out absolute names, which would otherwise replace the dump
  // folder when the path is joined.
  return !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos;
}

}  // namespace

// Leaves hal_ and ipu_target_ null and builds no payloads; a job is usable only after UlxCreateJob
// has filled in the rest.
UlxJob::UlxJob(UlxCompiledGraph* compiled_graph)
    : device_(compiled_graph->device),
      hal_(nullptr),
      ipu_target_(nullptr),
      compiled_graph_(compiled_graph),
      performance_monitor_(compiled_graph->device) {}

int32_t UlxJob::AddPerformanceMonitorConfig(const PerformanceMonitorCounterConfig& config) {
  return performance_monitor_.AddConfig(config);
}

UlxError UlxJob::GetPerformanceMonitorValue(const PerformanceMonitorCounterConfig& config,
                                            PerformanceMonitorValue* value) const {
  // Any non-zero answer of the monitor is reported as ULX_NOT_FOUND.
  return performance_monitor_.GetValue(config, value) == 0 ? ULX_SUCCESS : ULX_NOT_FOUND;
}

// A block without an entry counts as having the single core 0. UlxCreateJob makes entries for the
// STP and LBP blocks, so with STPs 1 and 2 in use, STP core 2 gives true and core 0 gives false.
bool UlxJob::UsesPerformanceMonitorBlock(int32_t block, int32_t core) const {
  auto it = performance_monitor_ids_.find(block);
  if (it == performance_monitor_ids_.end()) return core == 0;
  return it->second.count(core) != 0;
}

// Copies only the names, so a caller does not have to carry the program images.
std::map<int32_t, std::string> UlxJob::StpProgramsForDmaUpload() const {
  std::map<int32_t, std::string> names;
  for (const auto& [stp_id, program] : stp_programs_for_dma_upload_) names[stp_id] = program.name;
  return names;
}

// Whether more than one set-up of the transfer runs on the channel. With channel ids 4, 5, 4 this
// is true for 4 and false for 5.
bool SharesChannel(const JobDma& dma, int32_t channel_id) {
  int count = 0;
  for (const DmaChannelConfig& channel : dma.dma_channels) count += channel.channel_id == channel_id ? 1 : 0;
  return count > 1;
}

// Whether no later set-up uses the same channel. With channel ids 4, 5, 4, index 0 gives false and
// indexes 1 and 2 give true. The index must lie inside the list.
bool IsLastSetupOnChannel(const JobDma& dma, size_t index) {
  CHECK(index < dma.dma_channels.size());
  for (size_t i = index + 1; i < dma.dma_channels.size(); ++i) {
    if (dma.dma_channels[i].channel_id == dma.dma_channels[index].channel_id) return false;
  }
  return true;
}

// Keeps the order of first use: channel ids 4, 5, 4 give 4, 5. Callers use it to treat a channel
// once, however many set-ups it has.
std::vector<int32_t> DistinctChannelIds(const JobDma& dma) {
  std::vector<int32_t> ids;
  for (const DmaChannelConfig& channel : dma.dma_channels) {
    if (std::find(ids.begin(), ids.end(), channel.channel_id) == ids.end()) ids.push_back(channel.channel_id);
  }
  return ids;
}

// Joins, for each transfer node of the compiled graph, what the compiler decided (channels,
// terminals, stream) with what the API node says (shape, types, layout, conversion). Buffers are
// not known yet; UlxFinalizeBuffers assigns them. It also sets the MIPI input and output flags of
// the job.
void UlxJob::BuildPayloads() {
  const bool use_pipeline_ir = compiled_graph_->use_pipeline_ir();
  for (auto& [api_node, graph_payload_ref] : compiled_graph_->transfer_nodes) {
    const CompiledGraphTransferNode* graph_payload = &graph_payload_ref;
    JobPayload job_payload;
    job_payload.pipeline_node_name = graph_payload->pipeline_node_name;
    job_payload.name = graph_payload->parameter_name;
    job_payload.lbp_id = graph_payload->dma_node_id;
    job_payload.dma.dma_channels = graph_payload->dma_channels;
    job_payload.dma.source_terminal = graph_payload->source_terminal;
    job_payload.dma.destination_terminal = graph_payload->destination_terminal;
    job_payload.dma.is_mipi_direct_to_dram_transfer = graph_payload->is_mipi_direct_to_dram_transfer;
    job_payload.shape = api_node->type_.shape;
    job_payload.storage_element_type = api_node->storage_element_type_;
    job_payload.kernel_element_type = api_node->type_.element_type;
    job_payload.layout = api_node->layout_;
    job_payload.conversion = api_node->conversion_;
    // The shape must have its actual size by now; a node whose size is still open stops the
    // program.
    CHECK(is_shape_valid(job_payload.shape, ULX_ACTUAL_SIZE));

    if (job_payload.external_terminal() == DMA_CHANNEL_TERMINAL_MIPI) {
      if (job_payload.dma.source_terminal == DMA_CHANNEL_TERMINAL_MIPI) {
        has_mipi_input_ = true;
      } else {
        has_mipi_output_ = true;
      }
      job_payload.dma.mipi_stream = graph_payload->mipi_stream;
    }

    // Gather mode has exactly one source. Without the pipeline IR it comes from the API node, with
    // it from the compiled graph, and the checks stop the program when the other side has set it
    // too.
    if (!use_pipeline_ir) {
      if (api_node->gather_mode()) {
        CHECK(!graph_payload->gather_mode) << "jit should never set gather_mode of graph_payload!";
        job_payload.dma.gather_mode = true;
        job_payload.dma.gather_channel_info = api_node->gather_channel_info_;
      }
    } else {
      job_payload.dma.gather_mode = graph_payload->gather_mode;
      if (graph_payload->gather_mode) {
        CHECK(!api_node->gather_mode()) << "static compilation should never set gather_mode of api_node!";
        VLOG(2) << "found a CompiledGraphTransferNode (" << job_payload.name
                << ") has gather mode under static compilation because UlxNode" << api_node
                << " has no gather and pipeline ir is used!";
      }
    }
    payloads_.emplace(api_node, std::move(job_payload));
  }
}

// Fills the set of interrupts a launch waits for. It reads payloads_ and stp_ids_, so both must be
// complete before the call. A MIPI transfer is waited for through its stream's interrupt, any
// other through the interrupts of its DMA channels.
void UlxJob::BuildWaitInterrupts() {
  device_->CheckInitialized();
  wait_interrupts_.set_interrupt_description(&device_->ipu_desc().interrupt_desc);
  for (const auto& [node, payload] : payloads_) {
    if (payload.external_terminal() == DMA_CHANNEL_TERMINAL_MIPI) {
      if (payload.dma.source_terminal == DMA_CHANNEL_TERMINAL_MIPI) {
        wait_interrupts_.AddMipiInputWaitInterrupt(payload.dma.mipi_stream.stream_id);
      } else {
        wait_interrupts_.AddMipiOutputWaitInterrupt(payload.dma.mipi_stream.stream_id);
      }
    } else {
      // A channel of several set-ups notifies once, at the end of its last one.
      for (const int32_t channel_id : DistinctChannelIds(payload.dma)) {
        wait_interrupts_.AddWaitInterrupt(channel_id, 1, false);
      }
    }
  }
  // Handled when they fire, not required.
  for (int32_t stp_id : stp_ids_) wait_interrupts_.AddStpWaitInterrupt(stp_id, 0);
  // Set last, once all entries are in.
  wait_interrupts_.set_initialized(true);
}

// Builds a job that is ready for its buffers. The steps depend on each other: the HAL and target
// pointers come first, stp_ids_ is needed for the monitor ids and the wait interrupts, and
// BuildPayloads must run before BuildWaitInterrupts. The compiled graph and its device must exist,
// and the device must be initialized.
UlxError UlxCreateJob(UlxCompiledGraph* compiled_graph, UlxJob** job) {
  CHECK(compiled_graph != nullptr);
  CHECK(compiled_graph->device != nullptr);
  compiled_graph->device->CheckInitialized();
  auto* created = new UlxJob(compiled_graph);
  created->hal_ = created->device_->hal();
  created->ipu_target_ = created->device_->ipu_target();

  created->linebuffer_configs_ = compiled_graph->linebuffer_configs();
  created->stp_programs_for_register_upload_ = compiled_graph->program_binaries;
  for (const auto& [stp_id, image] : compiled_graph->ram_images) {
    // A RAM image may have no program binary under the same STP id; it is then kept without a
    // program name.
    auto binary = compiled_graph->program_binaries.find(stp_id);
    const std::string name = binary != compiled_graph->program_binaries.end() ? binary->second.name : "";
    created->stp_programs_for_dma_upload_.emplace(stp_id, UlxJob::DmaUploadProgram{name, image});
  }
  created->wait_interrupts_.set_sequence_number(NextWaitSetId());

  // The processors of the job are those of the upload path in use, because the two maps may cover
  // different STPs. Resets, starts and interrupt bindings all go by this list.
  if (UseDmaForUpload()) {
    for (const auto& entry : created->stp_programs_for_dma_upload_) created->stp_ids_.push_back(entry.first);
  } else {
    for (const auto& entry : created->stp_programs_for_register_upload_) {
      created->stp_ids_.push_back(entry.first);
    }
  }
  // Indexing creates the entry even when no id follows. A job without line buffers therefore
  // reports no LBP core at all, not the core 0 that UsesPerformanceMonitorBlock assumes for a
  // block without an entry.
  std::set<int32_t>& stps = created->performance_monitor_ids_[proto::PERFORMANCE_MONITOR_STP];
  stps.insert(created->stp_ids_.begin(), created->stp_ids_.end());
  std::set<int32_t>& lbps = created->performance_monitor_ids_[proto::PERFORMANCE_MONITOR_LBP];
  // Several line buffers of one pool share its id, which the set keeps once.
  for (const auto& entry : created->linebuffer_configs_) lbps.insert(entry.first.lbp_id);

  created->BuildPayloads();
  created->BuildWaitInterrupts();

  created->queue_state_ = QueueState::NOT_LOADED;
  // With no application or no data blobs there is nothing to send, so the parameters count as
  // transferred from the start. Line buffers are treated the same way below.
  created->parameters_transferred =
      compiled_graph->application == nullptr || compiled_graph->application->blobs().empty();
  created->vector_parameters_uploaded = false;
  created->linebuffers_configured = created->linebuffer_configs_.empty();
  created->log_info_ = Profiler::GetLogInfo();
  *job = created;
  return ULX_SUCCESS;
}

// Frees the gather buffers that UlxFinalizeBuffers created for the job; buffers given by the
// caller are left alone.
UlxError UlxDeleteJob(UlxJob* job) {
  if (!job->gather_buffers_.empty()) {
    CHECK(!job->compiled_graph()->use_pipeline_ir());
    for (UlxDeviceBufferHandle buffer : job->gather_buffers_) {
      UlxDeleteDeviceBuffer(buffer);
      for (auto& [node, payload] : job->payloads_) {
        // The payload must not go on naming a buffer that has just been deleted.
        if (payload.buffer_assigned && payload.dma.buffer_config.buffer == buffer) {
          payload.buffer_assigned = false;
        }
      }
    }
    job->gather_buffers_.clear();
  }
  // The device would otherwise keep a pointer to the deleted job, which ConfigureDevice reads as
  // the previously configured one.
  if (job->device_->configured_job() == job) job->device_->set_configured_job(nullptr);
  job->performance_monitor_.Release();
  delete job;
  return ULX_SUCCESS;
}

// Works in three passes: take over the caller's buffers, create buffers for gather transfers that
// have none, then check that every payload has an actual shape and a buffer. A failed check
// returns ULX_FAILURE without marking the buffers as finalized. When a node is listed twice, the
// later entry wins.
UlxError UlxFinalizeBuffers(UlxJob* job, const UlxFinalizeBufferInfo* buffers, int32_t num_buffers) {
  const UlxFinalizeBufferInfo* f = buffers;
  if (num_buffers > 0) CHECK(f);
  for (int32_t i = 0; i < num_buffers; ++i) {
    auto it = job->payloads_.find(f[i].node);
    // An input that the compiled graph never reads has no transfer, so a buffer for it is accepted
    // and ignored. Any other unknown node stops the program.
    if (it == job->payloads_.end() && job->compiled_graph()->unread_input_nodes.count(f[i].node) != 0) continue;
    if (it == job->payloads_.end()) {
      CHECK(false) << "Unable to find transfer node " << static_cast<const void*>(f[i].node);
    }
    it->second.dma.buffer_config = f[i].buffer_config;
    it->second.buffer_assigned = true;
  }

  if (!job->compiled_graph()->use_pipeline_ir()) {
    for (auto& [node, payload] : job->payloads_) {
      // A payload that already has a buffer is passed over, so a second call does not create
      // another gather buffer for it.
      if (payload.buffer_assigned || !node->gather_channel_info_.present) continue;
      const JobDma& dma = payload.dma;
      CHECK(dma.gather_mode && !job->compiled_graph()->use_pipeline_ir());
      const BufferDescription* buffer_desc = &node->gather_channel_info_.buffer_descriptions[0];
      CHECK(buffer_desc->ComputeSize() > 0);
      UlxDeviceBufferHandle buffer = nullptr;
      if (UlxOskelCreateDeviceBufferSimple(static_cast<uint64_t>(buffer_desc->ComputeSize()), 0, &buffer) !=
          ULX_SUCCESS) {
        // Left without a buffer: the check below refuses the job.
        continue;
      }
      // Recorded at once, since UlxDeleteJob frees exactly the buffers in this list.
      job->gather_buffers_.push_back(buffer);
      payload.dma.buffer_config = {ULX_DEVICE_BUFFER,
                                   buffer,
                                   0,
                                   {0, buffer_desc->row_stride_in_bytes_, buffer_desc->plane_stride_in_bytes_, 0}};
      payload.buffer_assigned = true;
    }
  }

  for (const auto& [node, payload] : job->payloads_) {
    if (!is_shape_valid(payload.shape, ULX_ACTUAL_SIZE) || !payload.buffer_assigned) return ULX_FAILURE;
  }
  job->buffers_finalized = true;
  return ULX_SUCCESS;
}

// Applies the settings in order and stops at the first one refused. Settings before it stay in
// force, which is why the error paths still mark the parameters as not transferred when at least
// one setting came first.
UlxError UlxSetLateParameters(UlxJob* job, const UlxParameterSetting* settings, int32_t num_settings) {
  job->device()->CheckInitialized();
  for (int32_t i = 0; i < num_settings; ++i) {
    const UlxParameterSetting& param = settings[i];
    // Late parameters are found by name, so a setting that carries a node stops the program.
    CHECK(!param.node);
    CHECK(param.name != nullptr);
    const UlxParameterType& type = param.type;
    // A type without dimensions is a scalar. It must be of type int16 and takes its own path: no
    // hardware limit check and no dump.
    if (type.shape.dimensions == 0) {
      CHECK(type.element_type == ULX_INT16);
      int64_t value = 0;
      ConvertToInteger(type.element_type, param.value, &value);
      SetDataBlobParameterInt16(job, -1, param.name, value);
      continue;
    }
    if (!ShapeFitsHardwareLimits(type, job->device()->ipu_desc())) {
      LOG(ERROR) << "Ulx Parameter Setting: " << param.name << " does not satisfy dma hardware restrictions.";
      // What the settings before this one changed must still reach the device.
      if (i > 0) job->parameters_transferred = false;
      return ULX_NOT_SUPPORTED;
    }
    // An unknown name or a type mismatch changes nothing (SetLateBoundParameter checks every blob
    // first): ULX_NOT_FOUND or ULX_NOT_SUPPORTED.
    if (const UlxError status = SetLateBoundParameter(job, param); status != ULX_SUCCESS) {
      if (i > 0) job->parameters_transferred = false;
      return status;
    }
    // Dumps go to a folder named after the graph, one file per parameter. Both names become steps
    // of the path, so a name that is not plain is logged and skipped; the setting itself still
    // holds.
    if (!FLAGS_dump_path.empty()) {
      const std::string& graph_name = job->compiled_graph()->name;
      const std::string name = param.name;
      if (!IsPlainFileName(graph_name) || !IsPlainFileName(name)) {
        LOG(ERROR) << "Ulx Parameter Setting: " << name << " of graph " << graph_name
                   << " is not a plain file name; not dumped.";
      } else {
        const std::string path = JoinPathUnlessAbsolute(JoinPathUnlessAbsolute(FLAGS_dump_path, graph_name),
                                                        name + ".tmp");
        SaveTmpImage(path, ParameterTypeToBufferDescription(param));
      }
    }
  }
  // Marks the array parameters for another transfer; RunConfigurationSteps sets the flag again
  // after sending them.
  if (num_settings > 0) job->parameters_transferred = false;
  return ULX_SUCCESS;
}

// --- Device configuration.

namespace {

using ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
using ulx_hal::DMA_CHANNEL_TERMINAL_INTERNAL;
using ulx_hal::DMA_CHANNEL_TERMINAL_LBP;

// The largest CSI-2 data type value.
constexpr int32_t kMaxMipiDataTypeValue = 63;

// Runs a timer from construction to destruction when `timer` is not null.
class StepTimer {
 public:
  // A null timer makes the object do nothing, so callers can switch timing off without a branch of
  // their own. As the destructor stops the timer, early returns are timed as well.
  explicit StepTimer(Timer* timer) : timer_(timer) {
    if (timer_ != nullptr) timer_->Start();
  }
  ~StepTimer() {
    if (timer_ != nullptr) timer_->Stop();
  }
  // A copy would stop the same timer a second time.
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

 private:
  Timer* timer_;
};

// Overall timers run above timing level 0, per-item timers above 1.
Timer* Overall(Timer* timer) { return FLAGS_runtime_timing_info_log_level > 0 ? timer : nullptr; }
Timer* Detailed(Timer* timer) { return FLAGS_runtime_timing_info_log_level > 1 ? timer : nullptr; }
template <typename Map, typename Key>
Timer* PerItem(Map* timers, const Key& key) {
  // Indexing adds the entry, so at level 1 and below the map is not even touched.
  return FLAGS_runtime_timing_info_log_level > 1 ? &(*timers)[key] : nullptr;
}

// Both edges belong to the region, hence the plus 1: left 0 and right 639 give 640 columns. The
// height follows the same rule.
int64_t RegionWidth(const base::ImageRegion& region) { return region.right - region.left + 1; }
int64_t RegionHeight(const base::ImageRegion& region) { return region.bottom - region.top + 1; }

}  // namespace

// Runs the chosen steps, then binds interrupts when asked. The queue state must not be INVALID. A
// job that was not loaded becomes LOADED_ON_HW after success; any other state stays as it is.
UlxError UlxJob::ConfigureDevice(const DeviceConfigurationSteps& steps, bool bind_interrupts, bool enqueued_launch) {
  CHECK(QueueState::INVALID != queue_state_) << "Queue State: " << static_cast<int32_t>(queue_state_);
  DeviceConfigurationTimers timers;
  // Remembered because RunConfigurationSteps makes this job the configured one before the
  // interrupts are bound; a failed bind puts the former job back.
  UlxJob* previously_configured = device_->configured_job();
  {
    // The inner scope ends before the timers are logged, so the total has stopped by then.
    StepTimer total(Overall(&timers.device_configuration));
    const UlxError status = RunConfigurationSteps(steps, &timers, enqueued_launch);
    if (status != ULX_SUCCESS) return status;
    if (bind_interrupts && BindInterrupts(&timers) != ULX_SUCCESS) {
      device_->set_configured_job(previously_configured);
      return ULX_FAILURE;
    }
  }
  if (queue_state_ == QueueState::NOT_LOADED) queue_state_ = QueueState::LOADED_ON_HW;
  LogDeviceConfigurationTimers(timers);
  return ULX_SUCCESS;
}

// Binds the interrupts of the job's MIPI streams first, then those of its processors, and ends at
// the first failure. Payloads that do not touch MIPI are passed over, so DMA channel interrupts
// are not bound here.
UlxError UlxJob::BindInterrupts(DeviceConfigurationTimers* timers) {
  device_->CheckInitialized();
  StepTimer all(Overall(&timers->interrupt_configuration));
  for (const auto& [node, payload] : payloads_) {
    if (payload.external_terminal() != DMA_CHANNEL_TERMINAL_MIPI) continue;
    const int32_t stream = payload.dma.mipi_stream.stream_id;
    const bool input = payload.dma.source_terminal == DMA_CHANNEL_TERMINAL_MIPI;
    // An input stream has two hooks, and the second runs only when the first succeeded. The 1
    // stands for a failed first hook, as any non-zero value counts as failure.
    const int hooked = input ? (hal_->MipiInputInterruptHookA(stream) == 0 ? hal_->MipiInputInterruptHookB(stream) : 1)
                             : hal_->MipiOutputInterruptHook(stream);
    if (hooked != 0) {
      LOG(ERROR) << "int: unable to bind the interrupt of MIPI " << (input ? "input" : "output") << " stream "
                 << stream;
      return ULX_FAILURE;
    }
  }
  const InterruptDescription& interrupts = ipu_target_->ipu_desc().interrupt_desc;
  for (int32_t stp_id : stp_ids_) {
    StepTimer one(PerItem(&timers->stp_interrupts, static_cast<uint32_t>(stp_id)));
    if (hal_->BindStpInterrupt(stp_id, interrupts.GetStpInterruptId(stp_id)) != 0) {
      LOG(ERROR) << "int: unable to bind the interrupt of stp " << stp_id;
      return ULX_FAILURE;
    }
  }
  return ULX_SUCCESS;
}

// Carries out the steps in a fixed order: wait for idle processors, line buffers, processor reset,
// programs, array parameters, then MIPI streams and DMA channels. Each flag in steps switches one
// part on. The first failing step ends the run, and the job becomes the device's configured one
// only after the last step, so a failure leaves the former entry in place.
UlxError UlxJob::RunConfigurationSteps(const DeviceConfigurationSteps& steps, DeviceConfigurationTimers* timers,
                                       bool enqueued_launch) {
  Timer configuration_timer;
  configuration_timer.Start();
  {
    StepTimer wait(Detailed(&timers->wait_for_idle));
    // Line buffers, programs and array parameters are used by running programs, so the processors
    // have to be idle before any of them changes. MIPI and DMA steps alone do not wait.
    if (steps.linebuffers || steps.stp_programs || steps.array_parameters) hal_->WaitForAllStpsIdle();
  }
  {
    StepTimer all(Overall(&timers->linebuffer_configuration));
    if (steps.linebuffers) {
      for (const auto& [id, config] : linebuffer_configs_) {
        StepTimer one(PerItem(&timers->linebuffers, std::make_pair(static_cast<uint32_t>(id.lbp_id),
                                                                    static_cast<uint32_t>(id.lb_id))));
        VLOG(3) << "  LB(" << id.lbp_id << "," << id.lb_id << ") : " << config;
        if (hal_->SetupLineBuffer(id.lbp_id, id.lb_id, config) != 0) return ULX_FAILURE;
      }
      linebuffers_configured = true;
    } else {
      VLOG(3) << "  Skip configuration of line buffers";
    }
  }
  if (steps.stp_programs || steps.array_parameters) ResetProcessors();
  {
    StepTimer all(Overall(&timers->stp_configuration));
    mapping::CompiledApplication* application = compiled_graph_->application.get();
    // A graph without an application is treated as type 1 and may thus use the DMA upload.
    const int32_t program_type = application != nullptr ? application->program_type() : 1;
    if (steps.stp_programs) {
      device_->CheckInitialized();
      // The upload through DMA needs both the setting and program type 1; every other combination
      // goes through registers.
      const int status = UseDmaForUpload() && program_type == 1
                             ? ConfigureStpProgramsViaDma(device_, hal_, stp_programs_for_dma_upload_, timers)
                             : ConfigureStpProgramsViaCsr(hal_, stp_programs_for_register_upload_, timers);
      if (status != 0) {
        LOG(ERROR) << "Failed to set up stencil processors " << status;
        return static_cast<UlxError>(status);
      }
    } else {
      VLOG(3) << "  Skip set up of stencil processor programs";
    }
    if (steps.array_parameters) {
      int status = 0;
      // Without an application there is nothing to send, yet the flag below is still set, since
      // nothing is outstanding.
      if (application == nullptr) {
        status = 0;
      } else if (program_type == 0) {
        // Type 0 has its own transfer, whichever upload path is set.
        status = TransferDataBlobsForVisaProgram(hal_, application);
      } else if (!UseDmaForUpload()) {
        VLOG(2) << "Transferring Array Parameters via CSR; detailed timing info " << "will not be available";
        status = TransferDataBlobs(hal_, application);
      } else {
        status = TransferDataBlobsViaDma(this, device_, hal_, application, timers);
      }
      if (status != 0) {
        LOG(ERROR) << "Failed to transfer array parameters " << status;
        return static_cast<UlxError>(status);
      }
      parameters_transferred = true;
    } else {
      VLOG(3) << "  Skip transfer of array parameters";
    }
  }
  {
    StepTimer all(Overall(&timers->dma_configuration));
    for (auto& [node, payload] : payloads_) {
      // The stream is set up before the DMA channel of the same payload is attached.
      if (steps.mipi_streams && payload.external_terminal() == DMA_CHANNEL_TERMINAL_MIPI) {
        CHECK(UlxNode::kTransferMipi == node->kind_);
        if (SetupMipiStream(node, payload, timers) != ULX_SUCCESS) return ULX_FAILURE;
      }
      if (!steps.dma_channels) continue;
      const int32_t source = payload.dma.source_terminal;
      // In a direct transfer from MIPI to DRAM, a payload with source MIPI or DRAM has no channel
      // to attach here. The channel belongs to the payload with an internal source, which
      // ConfigureDmaChannels turns into a MIPI to DRAM transfer.
      if (payload.dma.is_mipi_direct_to_dram_transfer &&
          (source == DMA_CHANNEL_TERMINAL_DRAM || source == DMA_CHANNEL_TERMINAL_MIPI)) {
        CHECK(DMA_CHANNEL_TERMINAL_MIPI == payload.external_terminal());
        continue;
      }
      if (ConfigureDmaChannels(&payload, timers, enqueued_launch) != ULX_SUCCESS) return ULX_FAILURE;
    }
  }
  device_->set_configured_job(this);
  configuration_timer.Stop();
  // Reached only when all steps succeeded, so the profiler never sees a partial configuration.
  Profiler::RecordTask(3, configuration_timer.GetElapsedTimeUs(), log_info_, "IPU configuration", false);
  return ULX_SUCCESS;
}

// Builds the stream's configuration from two sources: the virtual channel and data type come from
// the API node, the sizes and segments from the compiled stream. A stream is served by exactly one
// DMA channel.
UlxError UlxJob::SetupMipiStream(UlxNode* node, const JobPayload& payload, DeviceConfigurationTimers* timers) {
  const JobDma& mipi_dma = payload.dma;
  CHECK(1 == mipi_dma.dma_channels.size());
  const MipiStreamInfo& stream = mipi_dma.mipi_stream;
  const bool input = mipi_dma.source_terminal == DMA_CHANNEL_TERMINAL_MIPI;
  ulx_hal::MipiStreamConfig config;
  config.set_virtual_channel(node->mipi_virtual_channel_id_);
  config.set_data_type(node->mipi_data_type_);
  config.set_image_width(stream.image_width);
  config.set_image_height(stream.image_height);
  config.set_processor_data_type(stream.processor_data_type);
  config.set_stripe_height(stream.stripe_height);
  // The segment start and the words per row are set for input streams only; the end and the count
  // per row apply to both directions.
  if (input) {
    config.set_segment_start(stream.segment_start);
    config.set_segment_words_per_row(stream.segment_words_per_row);
  }
  config.set_segment_end(stream.segment_end);
  config.set_segments_per_row(stream.segments_per_row);
  config.set_dma_channel_id(mipi_dma.dma_channels[0].channel_id);
  // Checks the data type on the wire and the one the processor sees; a value outside 0 to 63 stops
  // the program before the hardware is touched.
  for (int32_t data_type : {config.data_type(), config.processor_data_type()}) {
    CHECK(data_type >= 0);
    CHECK(data_type <= kMaxMipiDataTypeValue);
  }
  StepTimer one(PerItem(&timers->mipi_dma_channels, static_cast<uint32_t>(config.dma_channel_id())));
  const int result = input ? hal_->ConfigureMipiInputStream(stream.stream_id, config, false)
                           : hal_->ConfigureMipiOutputStream(stream.stream_id, config, false);
  if (result != 0) {
    LOG(ERROR) << "mipi: unable to configure stream " << stream.stream_id << " of " << payload.name;
    return ULX_FAILURE;
  }
  return ULX_SUCCESS;
}

// Turns each channel set-up of a payload into a hardware configuration and attaches it. The buffer
// description is worked out once for the payload, then a copy of it is cut, reshaped and shifted
// for each set-up. A refused attach ends the loop with ULX_FAILURE.
UlxError UlxJob::ConfigureDmaChannels(JobPayload* payload, DeviceConfigurationTimers* timers, bool enqueued_launch) {
  const JobDma& dma = payload->dma;
  const bool use_pipeline_ir = compiled_graph_->use_pipeline_ir();
  BufferDescription api_desc = PatchImageDataStorage(*payload, use_pipeline_ir);
  VLOG(1) << "API buffer " << api_desc;
  if (dma.buffer_config.buffer_type == ULX_DEVICE_BUFFER) {
    const BufferDescription& buffer_desc = api_desc;
    VLOG(3) << "Source buffer on host: " << static_cast<const void*>(dma.buffer_config.buffer);
    CHECK(buffer_desc.memory_space_ == BUFFER_MEMORY_SPACE_HOST);
    int32_t share_fd = -1;
    // When the buffer can be shared, the device reaches it through the file descriptor and the
    // offset. A negative answer leaves the sharing fields as they were.
    if (dma.buffer_config.buffer->Share(&share_fd) >= 0) {
      CHECK(share_fd >= 0);
      api_desc.shareable_ = true;
      api_desc.share_fd_ = share_fd;
      api_desc.share_offset_bytes_ = dma.buffer_config.offset;
    }
    // Only transfers into line buffers are dumped, and not those in gather mode. The dump comes
    // before the description is switched to IPU memory below, because it describes a host buffer
    // until then.
    if (!FLAGS_dump_path.empty() && !dma.gather_mode && dma.destination_terminal == DMA_CHANNEL_TERMINAL_LBP) {
      if (!IsPlainFileName(compiled_graph_->name) || !IsPlainFileName(payload->name)) {
        LOG(ERROR) << "Transfer node " << payload->name << " of graph " << compiled_graph_->name
                   << " is not a plain file name; not dumped.";
      } else {
        SaveTmpImage(JoinPathUnlessAbsolute(JoinPathUnlessAbsolute(FLAGS_dump_path, compiled_graph_->name),
                                            payload->name + ".tmp"),
                     api_desc);
      }
    }
    api_desc.memory_space_ = BUFFER_MEMORY_SPACE_IPU;
  }
  CHECK((dma.dma_channels.size() == 1) || !dma.is_mipi_direct_to_dram_transfer);
  const bool is_mipi_dma =
      dma.is_mipi_direct_to_dram_transfer || payload->external_terminal() == DMA_CHANNEL_TERMINAL_MIPI;
  // Gather mode decided by the compiled graph. It changes the direction and the shape of single
  // channels below; gather mode from an API node does not.
  const bool static_gather = use_pipeline_ir && dma.gather_mode;
  for (size_t setup_index = 0; setup_index < dma.dma_channels.size(); ++setup_index) {
    const DmaChannelConfig& channel_info = dma.dma_channels[setup_index];
    VLOG(3) << " DMA(pool: " << payload->lbp_id << ", ch: " << channel_info.channel_id << ")";
    CHECK(channel_info.channel_id >= 0);
    CHECK(channel_info.image_region.IsValid());
    StepTimer one(PerItem(&timers->dma_channels, static_cast<uint32_t>(channel_info.channel_id)));
    ulx_hal::DmaChannelConfig dma_channel_config;
    dma_channel_config.source_terminal = static_cast<ulx_hal::DmaChannelTerminal>(dma.source_terminal);
    dma_channel_config.destination_terminal = static_cast<ulx_hal::DmaChannelTerminal>(dma.destination_terminal);
    // The payload names the source as internal, but the hardware has to see the real ends of the
    // transfer, MIPI and DRAM.
    if (dma.is_mipi_direct_to_dram_transfer) {
      CHECK(DMA_CHANNEL_TERMINAL_INTERNAL == dma.source_terminal);
      CHECK(DMA_CHANNEL_TERMINAL_DRAM == dma.destination_terminal);
      dma_channel_config.source_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_MIPI;
      dma_channel_config.destination_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
    } else if (static_gather) {
      VLOG(2) << "Patch dma direction for channel " << channel_info.channel_id;
      // Even channels of a static gather run from the line buffer to memory, while odd ones keep
      // the payload's direction. Channel 6 is turned round, channel 7 is not.
      if (channel_info.channel_id % 2 == 0) {
        dma_channel_config.source_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
        dma_channel_config.destination_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
      }
    }
    dma_channel_config.lb_address = channel_info.linebuffer_address;
    dma_channel_config.lb_offset = {channel_info.linebuffer_offset.first, channel_info.linebuffer_offset.second};
    dma_channel_config.image_offset = {channel_info.image_offset.first, channel_info.image_offset.second};
    dma_channel_config.sheet_size = {channel_info.sheet_size.first, channel_info.sheet_size.second};
    dma_channel_config.stripe_height = channel_info.stripe_height;
    dma_channel_config.gather_mode = channel_info.gather_mode;
    dma_channel_config.noc_outstanding = channel_info.noc_outstanding;
    dma_channel_config.retry_interval = channel_info.retry_interval;

    // A fresh copy for each set-up: the changes below must not carry over to the next channel.
    BufferDescription desc = api_desc;
    BufferDescription* buffer_desc = &desc;
    const int64_t region_width = RegionWidth(channel_info.image_region);
    const int64_t region_height = RegionHeight(channel_info.image_region);
    // For a static gather the buffer has the shape of the channel's own region with a single
    // plane, whatever the shape of the API buffer.
    if (static_gather) {
      desc.width_ = region_width;
      desc.height_ = region_height;
      desc.planes_ = 1;
      VLOG(2) << "Static Gather: Patch channel=" << channel_info.channel_id << " shape using width=" << region_width
              << ", height=" << region_height;
      // The direction from line buffer to memory uses one component in a linear layout, so the
      // strides are computed anew from the patched shape.
      if (dma_channel_config.source_terminal == ulx_hal::DMA_CHANNEL_TERMINAL_LBP) {
        desc.components_per_plane_ = 1;
        desc.layout_ = BUFFER_LAYOUT_LINEAR;
        desc.manually_configured = false;
        desc.ComputeLayout();
      }
    } else {
      // Cuts the region to what the image still has after the offset. With an image 640 wide,
      // offset 600 and a region of 64, the width becomes 40; with offset -8 it stays 64, since 648
      // is more than the region.
      desc.width_ = std::min<int64_t>(region_width, desc.width_ - channel_info.image_offset.first);
      desc.height_ = std::min<int64_t>(region_height, desc.height_ - channel_info.image_offset.second);
    }
    // For MIPI transfers a packed RAW10 or RAW12 buffer is described as flat, and the layout is
    // computed again to match. Any other packed encoding stops the program.
    if (desc.is_raw_packing_ && is_mipi_dma) {
      CHECK((buffer_desc->encoding_ == BufferEncoding::BUFFER_ENCODING_RAW10) ||
            (buffer_desc->encoding_ == BufferEncoding::BUFFER_ENCODING_RAW12));
      desc.encoding_ = BUFFER_ENCODING_FLAT;
      desc.is_raw_packing_ = false;
      desc.manually_configured = false;
      desc.ComputeLayout();
    }
    const bool from_memory = dma_channel_config.source_terminal == DMA_CHANNEL_TERMINAL_DRAM ||
                             dma_channel_config.source_terminal == DMA_CHANNEL_TERMINAL_MIPI;
    // A buffer of one row read from memory is described as a tiled buffer of four rows instead.
    // MIPI transfers must not get here.
    if (from_memory && desc.height_ == 1) {
      CHECK(!is_mipi_dma);
      int64_t width = desc.width_;
      switch (desc.bits_per_component_) {
        case 8:
        case 16:
          break;
        case 32:
          // A 32-bit component is moved as two of 16 bits, so the row has twice as many elements.
          width *= 2;
          break;
        default:
          CHECK(false);
      }
      desc.layout_ = BUFFER_LAYOUT_TILED;
      desc.height_ = 4;
      // A quarter of the row, rounded up, then raised to a multiple of 4. For 100 elements of 8
      // bits, 103 / 4 gives 25, which is raised to 28, so 4 rows hold 112. For 10 elements of 32
      // bits, the width is 20 first, then 5, then 8.
      desc.width_ = (width + 3) / 4 + (4 - ((width + 3) / 4) % 4) % 4;
      desc.bits_per_component_ = desc.bits_per_component_ == 8 ? 8 : 16;
      desc.manually_configured = false;
      desc.ComputeLayout();
    } else if (compiled_graph_->application != nullptr && compiled_graph_->application->emulate_32bit_io() &&
               desc.bits_per_component_ == 32) {
      // Each 32-bit component is presented as two of 16 bits, so the row keeps its size in bytes.
      // A one-row buffer from memory has already been split in the branch above.
      VLOG(3) << "Emulating 32bit I/O";
      CHECK(buffer_desc->layout_ == BUFFER_LAYOUT_LINEAR) << *buffer_desc;
      desc.components_per_plane_ *= 2;
      desc.bits_per_component_ = 16;
    }
    const int32_t length = channel_info.component_range.GetLength();
    // A length of 0 means that no range is given. A shorter range drops planes from the end: 4
    // planes of one component with a length of 3 leave 3 planes. That works only for one component
    // per plane and a range that starts at 0, hence the checks.
    if (length != 0 && length < desc.planes_ * desc.components_per_plane_) {
      CHECK(buffer_desc->components_per_plane_ == 1);
      CHECK(channel_info.component_range.first == 0);
      VLOG(1) << "DMA channel component range mismatch: dma buffer range " << desc.planes_ * desc.components_per_plane_
              << ", inferred range " << length << ", reducing buffer component range.";
      desc.planes_ = length;
    }
    // Moves the positive part of the image offset into the line-buffer offset and the base
    // address. Image offset (16, -2) with line-buffer offset (0, 0) becomes image offset (0, -2)
    // and line-buffer offset (16, 0), and the base moves to pixel (16, 0). A negative part stays
    // in the image offset.
    const int32_t ox = std::max(dma_channel_config.image_offset.x, 0);
    const int32_t oy = std::max(dma_channel_config.image_offset.y, 0);
    dma_channel_config.lb_offset.x += ox;
    dma_channel_config.lb_offset.y += oy;
    dma_channel_config.image_offset.x -= ox;
    dma_channel_config.image_offset.y -= oy;
    // The distance in bytes from the first pixel to the new start, taken from the layout so that
    // it also holds for tiled buffers.
    const int64_t diff = desc.ComputeAddress(ox, oy, 0) - desc.ComputeAddress(0, 0, 0);
    // Only the copy in the configuration is shifted; desc keeps the old base. The share offset
    // moves by the same distance, so both ways of naming the buffer still agree.
    dma_channel_config.buffer_description = desc;
    dma_channel_config.buffer_description.base_address_ += diff;
    dma_channel_config.buffer_description.share_offset_bytes_ += diff;
    VLOG(1) << "Adjusting image offset by (" << ox << ", " << oy << "), " << ", base address diff " << diff
            << " for " << dma_channel_config;
    CHECK(dma_channel_config.length_in_bytes == 0);
    dma_channel_config.length_in_bytes = desc.ComputeSize() + diff;
    if (dma_channel_config.gather_mode) {
      // Positive offsets have just been moved away, so this fires only when a negative one is
      // left.
      CHECK(dma_channel_config.image_offset.x == 0 && dma_channel_config.image_offset.y == 0)
          << "Dma Gather channels require START_X/Y == 0; " << "Stripe configuration is wrong! "
          << "image_offset=" << dma_channel_config.image_offset.x << "," << dma_channel_config.image_offset.y
          << " lb_offset=" << dma_channel_config.lb_offset.x << "," << dma_channel_config.lb_offset.y;
    }
    VLOG(1) << "DMA config " << dma_channel_config;
    // The set-ups of a shared channel start as they are attached, each queued behind the one before
    // (a later one cannot wait for a start); only the last one notifies its end, which comes after
    // all the others'.
    const bool shared = SharesChannel(dma, channel_info.channel_id);
    const bool notify = !shared || IsLastSetupOnChannel(dma, setup_index);
    if (hal_->AttachDmaBuffer(payload->lbp_id, channel_info.channel_id, dma_channel_config, enqueued_launch || shared,
                              notify) != 0) {
      return ULX_FAILURE;
    }
  }
  return ULX_SUCCESS;
}

std::vector<int32_t> UlxJob::MipiStreamIds(bool input) const {
  std::vector<int32_t> ids;
  for (const auto& [node, payload] : payloads_) {
    // An output payload is one that is not an input and has MIPI as its outer end; an input
    // payload is known by its source alone.
    const bool mipi = input ? payload.dma.source_terminal == DMA_CHANNEL_TERMINAL_MIPI
                            : !payload.is_input() && payload.external_terminal() == DMA_CHANNEL_TERMINAL_MIPI;
    if (mipi) ids.push_back(payload.dma.mipi_stream.stream_id);
  }
  return ids;
}

UlxError UlxJob::EnableMipiOutputStreams(int32_t frame_count) {
  const std::vector<int32_t> ids = MipiStreamIds(false);
  // A job without MIPI outputs succeeds without asking the HAL, so callers need not check first.
  if (ids.empty()) return ULX_SUCCESS;
  if (hal_->EnableMipiOutputStreams(ids, frame_count, false) != 0) {
    VLOG(1) << "Could not enable MIPI Output Streams";
    return ULX_FAILURE;
  }
  return ULX_SUCCESS;
}

UlxError UlxJob::DisableMipiOutputStreams() {
  const std::vector<int32_t> ids = MipiStreamIds(false);
  // As when enabling, no streams means success without a call.
  if (ids.empty()) return ULX_SUCCESS;
  if (hal_->DisableMipiOutputStreams(ids) != 0) {
    VLOG(1) << "Could not disable MIPI Output Streams";
    return ULX_FAILURE;
  }
  return ULX_SUCCESS;
}

// Splits the input streams into those that go straight to DRAM and the rest, because the HAL call
// takes a different last argument for each group. An empty group is not sent; the direct streams
// are enabled first.
UlxError UlxJob::EnableMipiInputStreams(int32_t frame_count) {
  std::vector<int32_t> direct;
  std::vector<int32_t> others;
  for (const auto& [node, payload] : payloads_) {
    if (payload.dma.source_terminal != DMA_CHANNEL_TERMINAL_MIPI) continue;
    (payload.dma.is_mipi_direct_to_dram_transfer ? direct : others).push_back(payload.dma.mipi_stream.stream_id);
  }
  if (!direct.empty() && hal_->EnableMipiInputStreams(direct, frame_count, false) != 0) return ULX_FAILURE;
  if (!others.empty() && hal_->EnableMipiInputStreams(others, frame_count, true) != 0) return ULX_FAILURE;
  return ULX_SUCCESS;
}

// Brings each processor of the job to a running state according to what it is doing now: one that
// is off is started, a stalled one is resumed, and one already running only gets a warning. The
// first failure ends the loop.
UlxError UlxJob::StartStpPrograms() {
  for (int32_t stp_id : stp_ids_) {
    ProcessorState state;
    hal_->GetProgramState(stp_id, &state);
    int result = 0;
    if (!state.enabled) {
      result = hal_->StartProcessor(stp_id);
    } else if (state.stalled) {
      result = hal_->ResumeProcessor(stp_id);
      // A processor stalled for rows goes on by itself once the launch's transfers (started before
      // it) bring them, and may be running again when the resume comes: the device refuses to resume
      // a running processor as busy (one it holds stays stalled until resumed). It is active.
      if (result == -EBUSY) {
        LOG(WARNING) << "StartStpPrograms: stp: " << stp_id << " went on before its resume";
        result = 0;
      }
    } else {
      LOG(WARNING) << "StartStpPrograms called when stp: " << stp_id << " is already active";
    }
    if (result != 0) return ULX_FAILURE;
  }
  return ULX_SUCCESS;
}

// Stops the job's processors that are still running, then resets every processor of the device,
// not just those of the job.
UlxError UlxJob::ResetProcessors() {
  uint64_t enabled = 0;
  uint64_t stalled = 0;
  if (hal_->GetAllProcessorStates(&enabled, &stalled) < 0) return ULX_FAILURE;
  for (int32_t stp_id : stp_ids_) {
    // The state masks have one bit per processor: STP 3 is bit 3, the value 8.
    const uint64_t bit = uint64_t{1} << (stp_id % 32);
    // Enabled but not stalled means running. Only such a processor is stopped first; a stalled or
    // disabled one goes straight to the reset.
    if ((enabled & bit) != 0 && (stalled & bit) == 0) {
      LOG(WARNING) << "ResetProcessors called when stp: " << stp_id << " is still active";
      if (hal_->StopProcessor(stp_id) < 0) return ULX_FAILURE;
    }
  }
  return hal_->ResetAllProcessors() < 0 ? ULX_FAILURE : ULX_SUCCESS;
}

// Brings the device and the job back to a state from which another launch can start. Processors
// stop first, then DMA channels, then MIPI inputs, and only then are interrupts drained, so that
// the sources are quiet by that time. Errors are logged and the clean-up goes on, because the
// later steps are needed either way.
void UlxJob::StopFailedLaunch() {
  LOG(WARNING) << "Stopping the failed launch of job " << compiled_graph_->name;
  if (ResetProcessors() != ULX_SUCCESS) LOG(ERROR) << "Could not reset the processors of the failed launch";
  for (const auto& [node, payload] : payloads_) {
    // A channel with several set-ups is reset once.
    for (const int32_t channel_id : DistinctChannelIds(payload.dma)) {
      if (hal_->ResetDmaChannel(payload.lbp_id, channel_id) != 0) {
        LOG(ERROR) << "Could not reset DMA channel " << channel_id << " of the failed launch";
      }
    }
  }
  // A continuous MIPI input stream would go on feeding the stopped line buffers.
  const std::vector<int32_t> mipi_inputs = MipiStreamIds(true);
  if (!mipi_inputs.empty() && hal_->DisableMipiInputStreams(mipi_inputs) != 0) {
    LOG(ERROR) << "Could not disable the MIPI input streams of the failed launch";
  }
  // Interrupts of the launch that fired after its wait ended would complete the next wait early. A
  // wait that does not block takes each of them off the device; an id may hold several. Each id is
  // drained through a wait set of its own: the HAL keeps the job's wait record with the time left
  // when the wait ended early (a processor's fault), and a wait on that record would block for it.
  // The drains also replace that record, so the job's next wait starts with its whole time-out.
  const InterruptDescription& description = ipu_target_->ipu_desc().interrupt_desc;
  // Bounds the loop for each interrupt id, so an interrupt that keeps firing cannot hold up the
  // clean-up for ever.
  constexpr int kMaxDrains = 64;
  for (const ulx_hal::WaitInterrupts::Entry& entry : wait_interrupts_.interrupts()) {
    ulx_hal::WaitInterrupts drain(&description);
    drain.AddWaitInterrupt(entry.interrupt_id, 1, false);
    drain.set_timeout(absl::ZeroDuration());
    drain.set_initialized(true);
    for (int i = 0; i < kMaxDrains; ++i) {
      ulx_hal::TriggeredInterrupts triggered;
      triggered.SetInterruptDescription(&description);
      const int result = hal_->WaitForInterrupts(drain, &triggered);
      // Nothing was waiting any more, so this id is drained.
      if (triggered.interrupts_mask() == 0) break;
      // Acknowledged before the result is looked at, so that an interrupt reported along with an
      // error is taken off as well. A time-out is normal for a wait of zero length and does not
      // end the loop.
      hal_->AcknowledgeInterrupts(triggered.interrupts_mask());
      if (result < 0 && result != -ETIMEDOUT) break;
    }
  }
  // The count includes the failed launch itself: with 3 enqueued, 2 are abandoned.
  if (enqueued_jobs_count_ > 1) {
    LOG(WARNING) << "Abandoning " << (enqueued_jobs_count_ - 1) << " further enqueued launches of job "
                 << compiled_graph_->name;
    abandoned_launches_ = enqueued_jobs_count_ - 1;
  }
  // The reset makes the earlier configuration unreliable, so the next launch has to set up line
  // buffers and parameters again.
  linebuffers_configured = false;
  parameters_transferred = false;
  vector_parameters_uploaded = false;
}

// Looks at every payload instead of stopping at the first locked buffer, so that the log names all
// of them.
bool UlxJob::BuffersUnlocked() const {
  bool unlocked = true;
  for (const auto& [node, payload] : payloads_) {
    const JobDma& dma = payload.dma;
    CHECK((dma.buffer_config.buffer_type == ULX_DEVICE_BUFFER) || (dma.buffer_config.buffer_type == ULX_MIPI_BUFFER));
    // Only device buffers can be locked by the host; MIPI buffers are passed over.
    if (dma.buffer_config.buffer_type != ULX_DEVICE_BUFFER || !dma.buffer_config.buffer->IsLocked()) continue;
    void* vaddr = nullptr;
    // Mapped only to show the address in the log line.
    dma.buffer_config.buffer->Mmap(&vaddr);
    CHECK(vaddr != nullptr);
    LOG(ERROR) << "Buffer still locked before StartJob, handle: " << static_cast<const void*>(dma.buffer_config.buffer)
               << ", vaddr: " << vaddr << ", size: " << dma.buffer_config.buffer->size_bytes();
    unlocked = false;
  }
  return unlocked;
}
