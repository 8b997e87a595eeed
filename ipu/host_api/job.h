// Jobs of the host API: one runnable instance of a compiled graph on the device it was compiled for.
//
// A job holds, per transfer node of the graph, a payload with the DMA description of that transfer
// and the caller's buffer; copies of the graph's line-buffer configurations and STP programs; the
// interrupts that signal its completion; its performance-monitor record; and the flags that tell the
// device how much of its configuration is still valid. A job belongs to one thread at a time and
// takes no lock.
#ifndef IPU_HOST_API_JOB_H_
#define IPU_HOST_API_JOB_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ipu/compiler/assembler/assembler_options.h"
#include "ipu/compiler/mapping/ipu_target.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/hal/hal.h"
#include "ipu/hal/interrupt_config.h"
#include "ipu/host_api/compiled_graph.h"
#include "ipu/host_api/device.h"
#include "ipu/host_api/performance_monitor.h"
#include "ipu/host_api/ram_image.h"
#include "ipu/host_api/ulx_api.h"

enum UlxBufferType : int32_t {
  ULX_DEVICE_BUFFER = 0,
  ULX_MIPI_BUFFER = 1,  // no memory behind it
};

// Where a transfer node's data lies: the buffer, the byte offset of the image in it, and one stride
// in bytes per shape dimension (0: not given).
struct UlxBufferConfig {
  int32_t buffer_type;  // UlxBufferType
  UlxDeviceBufferHandle buffer;
  int64_t offset;
  int64_t strides[kUlxMaxDimensions];
};

struct UlxFinalizeBufferInfo {
  UlxNode* node;
  UlxBufferConfig buffer_config;
};

enum class QueueState : int32_t {
  INVALID = 0,
  NOT_LOADED = 1,
  LOADED_ON_HW = 2,
  ENQUEUED_ON_HW = 3,
};

// The DMA side of a payload, copied from the compiled graph's transfer node, with the caller's
// buffer.
struct JobDma {
  // One set-up per line buffer moved. Writers of their own rows of one output share one channel:
  // its set-ups follow one another in row order (SharesChannel).
  std::vector<DmaChannelConfig> dma_channels;
  int32_t source_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
  int32_t destination_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
  UlxBufferConfig buffer_config{};
  MipiStreamInfo mipi_stream;
  bool is_mipi_direct_to_dram_transfer = false;
  bool gather_mode = false;
  GatherChannelInfo gather_channel_info;
};

// Whether `channel_id` carries more than one of the transfer's set-ups.
bool SharesChannel(const JobDma& dma, int32_t channel_id);
// Whether the set-up at `index` of the transfer is the last one on its channel.
bool IsLastSetupOnChannel(const JobDma& dma, size_t index);
// The transfer's channel ids, each once, in the order of their first set-ups.
std::vector<int32_t> DistinctChannelIds(const JobDma& dma);

// A job's record of one transfer node.
struct JobPayload {
  std::string pipeline_node_name;
  std::string name;  // the caller's name of the node, used in messages and dump file names
  int32_t lbp_id = -1;  // the DMA node through which the channels are attached
  JobDma dma;
  UlxShape shape{};
  int32_t storage_element_type = 0;
  int32_t kernel_element_type = 0;
  int32_t layout = 0;
  int32_t conversion = 0;
  bool buffer_assigned = false;

  // Whether the source terminal is DRAM or MIPI.
  bool is_input() const {
    return dma.source_terminal == ulx_hal::DMA_CHANNEL_TERMINAL_DRAM ||
           dma.source_terminal == ulx_hal::DMA_CHANNEL_TERMINAL_MIPI;
  }
  // The source terminal for an input, else the destination terminal.
  int32_t external_terminal() const { return is_input() ? dma.source_terminal : dma.destination_terminal; }
};

// Which parts of a job's configuration are loaded onto the IPU.
struct DeviceConfigurationSteps {
  bool linebuffers = false;
  bool dma_channels = false;
  bool mipi_streams = false;
  bool stp_programs = false;
  bool array_parameters = false;
};

struct DeviceConfigurationTimers;

class UlxJob : public StripeJob {
 public:
  struct DmaUploadProgram {
    std::string name;
    InstructionRamImage image;  // shares its device buffer with the compiled graph's image
  };

  UlxJob(const UlxJob&) = delete;
  UlxJob& operator=(const UlxJob&) = delete;
  ~UlxJob() override = default;

  UlxDevice* device() const { return device_; }
  HalInterface* hal() const { return hal_; }
  mapping::IpuTarget* ipu_target() const { return ipu_target_; }
  UlxCompiledGraph* compiled_graph() const { return compiled_graph_; }
  // Ordered by node pointer; every walk over the payloads goes in this order.
  std::map<UlxNode*, JobPayload>& payloads() { return payloads_; }
  const std::map<UlxNode*, JobPayload>& payloads() const { return payloads_; }
  const std::map<LinebufferIdentifier, LinebufferConfig>& linebuffer_configs() const {
    return linebuffer_configs_;
  }
  const std::map<int32_t, assembler::ProgramBinary>& stp_programs_for_register_upload() const {
    return stp_programs_for_register_upload_;
  }
  const std::map<int32_t, DmaUploadProgram>& stp_programs_for_dma_upload() const {
    return stp_programs_for_dma_upload_;
  }
  // The STPs the job starts, stops and waits for, ascending.
  const std::vector<int32_t>& stp_ids() const { return stp_ids_; }
  const ulx_hal::WaitInterrupts& wait_interrupts() const { return wait_interrupts_; }
  ulx_hal::WaitInterrupts& wait_interrupts() { return wait_interrupts_; }
  bool has_mipi_input() const { return has_mipi_input_; }
  bool has_mipi_output() const { return has_mipi_output_; }
  const std::string& log_info() const { return log_info_; }
  // The device buffers finalization allocated for static gather; deleted with the job.
  const std::vector<UlxDeviceBufferHandle>& gather_buffers() const { return gather_buffers_; }

  bool buffers_finalized = false;
  int32_t enqueued_jobs_count_ = 0;
  QueueState queue_state_ = QueueState::NOT_LOADED;
  bool parameters_transferred = false;
  bool vector_parameters_uploaded = false;
  bool linebuffers_configured = false;
  // Launches counted in `enqueued_jobs_count_` that a failed launch of the job stopped with it: the
  // hardware runs none of them any more, so their waits fail at once.
  int32_t abandoned_launches_ = 0;

  // The performance-monitor record: forwarded to the job's monitor.
  int32_t AddPerformanceMonitorConfig(const PerformanceMonitorCounterConfig& config);
  // ULX_NOT_FOUND when no counter has that configuration.
  UlxError GetPerformanceMonitorValue(const PerformanceMonitorCounterConfig& config,
                                      PerformanceMonitorValue* value) const;
  // The ids per performance-monitor block the job uses (block 3: LBPs, 4: STPs).
  const std::map<int32_t, std::set<int32_t>>& performance_monitor_ids() const {
    return performance_monitor_ids_;
  }

  // Loads the steps of the job's configuration onto the IPU (waiting for idle STPs first when line
  // buffers, programs or parameters are loaded), and binds the job's STP interrupts when asked. On
  // success the job is the device's configured job and a job not loaded yet is loaded. A refused
  // interrupt binding gives ULX_FAILURE and undoes the bindings of this call, the configured job and
  // the queue state. HAL refusals give ULX_FAILURE; upload failures pass their status up.
  UlxError ConfigureDevice(const DeviceConfigurationSteps& steps, bool bind_interrupts, bool enqueued_launch);
  // The MIPI output streams of the job's payloads, in payload order; nothing to do for none.
  UlxError EnableMipiOutputStreams(int32_t frame_count);
  UlxError DisableMipiOutputStreams();
  // Direct-to-DRAM input streams first (flag false), then the others (flag true).
  UlxError EnableMipiInputStreams(int32_t frame_count);
  // Starts idle STPs and resumes stalled ones; a running one is left (WARNING).
  UlxError StartStpPrograms();
  // Stops the job's STPs that still run (WARNING), then resets every processor.
  UlxError ResetProcessors();
  // After a launch that failed (an error, a time-out, a cancel) the hardware may be stuck mid-frame:
  // processors running or stalled on rows that never come, DMA transfers waiting on paced line
  // buffers, completion interrupts still to come. Stops the job's processors, resets its DMA
  // channels and disables its MIPI input streams, so that nothing of the launch runs on or fires
  // later, and takes the interrupts that already fired off the device. The line buffers' flow and
  // the parameters are set up again by the next launch of the job; the job stays the device's
  // configured job. The other launches still counted are abandoned with it.
  void StopFailedLaunch();
  // False (with an ERROR per buffer) when a payload's device buffer is still locked for the CPU.
  bool BuffersUnlocked() const;

  // StripeJob.
  PerformanceMonitor* performance_monitor() override { return &performance_monitor_; }
  bool UsesPerformanceMonitorBlock(int32_t block, int32_t core) const override;
  std::map<int32_t, std::string> StpProgramsForDmaUpload() const override;
  std::string GraphName() const override { return compiled_graph_->name; }

 private:
  // The MIPI stream ids of the job's input (`input`) or output transfers.
  std::vector<int32_t> MipiStreamIds(bool input) const;
  friend UlxError UlxCreateJob(UlxCompiledGraph* compiled_graph, UlxJob** job);
  friend void PatchJobForStripe(const StripeConfiguration& stripe_config, UlxJob* job);
  friend UlxError UlxDeleteJob(UlxJob* job);
  friend UlxError UlxFinalizeBuffers(UlxJob* job, const UlxFinalizeBufferInfo* buffers,
                                     int32_t num_buffers);

  explicit UlxJob(UlxCompiledGraph* compiled_graph);
  void BuildPayloads();
  void BuildWaitInterrupts();
  UlxError RunConfigurationSteps(const DeviceConfigurationSteps& steps, DeviceConfigurationTimers* timers,
                                 bool enqueued_launch);
  UlxError SetupMipiStream(UlxNode* node, const JobPayload& payload, DeviceConfigurationTimers* timers);
  UlxError ConfigureDmaChannels(JobPayload* payload, DeviceConfigurationTimers* timers, bool enqueued_launch);
  UlxError BindInterrupts(DeviceConfigurationTimers* timers);

  UlxDevice* device_;
  HalInterface* hal_;
  mapping::IpuTarget* ipu_target_;
  UlxCompiledGraph* compiled_graph_;
  std::map<UlxNode*, JobPayload> payloads_;
  std::map<LinebufferIdentifier, LinebufferConfig> linebuffer_configs_;
  std::map<int32_t, assembler::ProgramBinary> stp_programs_for_register_upload_;
  std::map<int32_t, DmaUploadProgram> stp_programs_for_dma_upload_;
  std::vector<int32_t> stp_ids_;
  ulx_hal::WaitInterrupts wait_interrupts_;
  bool has_mipi_input_ = false;
  bool has_mipi_output_ = false;
  PerformanceMonitor performance_monitor_;
  std::map<int32_t, std::set<int32_t>> performance_monitor_ids_;
  std::string log_info_;
  std::vector<UlxDeviceBufferHandle> gather_buffers_;
};

#endif  // IPU_HOST_API_JOB_H_
