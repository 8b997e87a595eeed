// Jobs of the host API: creation, deletion, buffer finalization and late parameters. The flags of
// job configuration and execution.
#include "ipu/host_api/job.h"

#include <atomic>
#include <string>
#include <utility>

#include "base/commandlineflags.h"
#include "base/logging.h"
#include "host_sw/api/proto/performance_monitor_config.pb.h"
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
  return !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos;
}

}  // namespace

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
  return performance_monitor_.GetValue(config, value) == 0 ? ULX_SUCCESS : ULX_NOT_FOUND;
}

bool UlxJob::UsesPerformanceMonitorBlock(int32_t block, int32_t core) const {
  auto it = performance_monitor_ids_.find(block);
  if (it == performance_monitor_ids_.end()) return core == 0;
  return it->second.count(core) != 0;
}

std::map<int32_t, std::string> UlxJob::StpProgramsForDmaUpload() const {
  std::map<int32_t, std::string> names;
  for (const auto& [stp_id, program] : stp_programs_for_dma_upload_) names[stp_id] = program.name;
  return names;
}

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
    CHECK(is_shape_valid(job_payload.shape, ULX_ACTUAL_SIZE));

    if (job_payload.external_terminal() == DMA_CHANNEL_TERMINAL_MIPI) {
      if (job_payload.dma.source_terminal == DMA_CHANNEL_TERMINAL_MIPI) {
        has_mipi_input_ = true;
      } else {
        has_mipi_output_ = true;
      }
      job_payload.dma.mipi_stream = graph_payload->mipi_stream;
    }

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
      for (const DmaChannelConfig& channel : payload.dma.dma_channels) {
        wait_interrupts_.AddWaitInterrupt(channel.channel_id, 1, false);
      }
    }
  }
  // Handled when they fire, not required.
  for (int32_t stp_id : stp_ids_) wait_interrupts_.AddStpWaitInterrupt(stp_id, 0);
  wait_interrupts_.set_initialized(true);
}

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
    auto binary = compiled_graph->program_binaries.find(stp_id);
    const std::string name = binary != compiled_graph->program_binaries.end() ? binary->second.name : "";
    created->stp_programs_for_dma_upload_.emplace(stp_id, UlxJob::DmaUploadProgram{name, image});
  }
  created->wait_interrupts_.set_sequence_number(NextWaitSetId());

  if (UseDmaForUpload()) {
    for (const auto& entry : created->stp_programs_for_dma_upload_) created->stp_ids_.push_back(entry.first);
  } else {
    for (const auto& entry : created->stp_programs_for_register_upload_) {
      created->stp_ids_.push_back(entry.first);
    }
  }
  std::set<int32_t>& stps = created->performance_monitor_ids_[proto::PERFORMANCE_MONITOR_STP];
  stps.insert(created->stp_ids_.begin(), created->stp_ids_.end());
  std::set<int32_t>& lbps = created->performance_monitor_ids_[proto::PERFORMANCE_MONITOR_LBP];
  for (const auto& entry : created->linebuffer_configs_) lbps.insert(entry.first.lbp_id);

  created->BuildPayloads();
  created->BuildWaitInterrupts();

  created->queue_state_ = QueueState::NOT_LOADED;
  created->parameters_transferred =
      compiled_graph->application == nullptr || compiled_graph->application->blobs().empty();
  created->vector_parameters_uploaded = false;
  created->linebuffers_configured = created->linebuffer_configs_.empty();
  created->log_info_ = Profiler::GetLogInfo();
  *job = created;
  return ULX_SUCCESS;
}

UlxError UlxDeleteJob(UlxJob* job) {
  if (!job->gather_buffers_.empty()) {
    CHECK(!job->compiled_graph()->use_pipeline_ir());
    for (UlxDeviceBufferHandle buffer : job->gather_buffers_) {
      UlxDeleteDeviceBuffer(buffer);
      for (auto& [node, payload] : job->payloads_) {
        if (payload.buffer_assigned && payload.dma.buffer_config.buffer == buffer) {
          payload.buffer_assigned = false;
        }
      }
    }
    job->gather_buffers_.clear();
  }
  if (job->device_->configured_job() == job) job->device_->set_configured_job(nullptr);
  job->performance_monitor_.Release();
  delete job;
  return ULX_SUCCESS;
}

UlxError UlxFinalizeBuffers(UlxJob* job, const UlxFinalizeBufferInfo* buffers, int32_t num_buffers) {
  const UlxFinalizeBufferInfo* f = buffers;
  if (num_buffers > 0) CHECK(f);
  for (int32_t i = 0; i < num_buffers; ++i) {
    auto it = job->payloads_.find(f[i].node);
    if (it == job->payloads_.end()) {
      CHECK(false) << "Unable to find transfer node " << static_cast<const void*>(f[i].node);
    }
    it->second.dma.buffer_config = f[i].buffer_config;
    it->second.buffer_assigned = true;
  }

  if (!job->compiled_graph()->use_pipeline_ir()) {
    for (auto& [node, payload] : job->payloads_) {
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

UlxError UlxSetLateParameters(UlxJob* job, const UlxParameterSetting* settings, int32_t num_settings) {
  job->device()->CheckInitialized();
  for (int32_t i = 0; i < num_settings; ++i) {
    const UlxParameterSetting& param = settings[i];
    CHECK(!param.node);
    CHECK(param.name != nullptr);
    const UlxParameterType& type = param.type;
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
    // A type mismatch changes nothing (SetLateBoundParameter checks every blob first).
    if (SetLateBoundParameter(job, param) != ULX_SUCCESS) {
      if (i > 0) job->parameters_transferred = false;
      return ULX_NOT_SUPPORTED;
    }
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
  if (num_settings > 0) job->parameters_transferred = false;
  return ULX_SUCCESS;
}
