// The model executor of the graph executor: runs one model, made of one or more IPU pipelines (one
// per test of the model's front-end configuration), through the host API.
//
// Once, Prepare builds every stage on a device of its own (compiling it, or only building its nodes
// when the precompiled graphs exist already), saves the precompiled graphs, preloads them and gives
// the device and the compiled graphs up again: nodes, buffers and preloaded graphs stay. For each use
// of the IPU a caller obtains an IpuContext, lends it with SetResources, recreates the compiled
// graphs and jobs with CreateJobs, finalizes buffers, sets late parameters, runs jobs (synchronously
// or as a repeating job), then DeleteJobs and ReleaseResources give everything back.
//
// Stage i of a model M lives in the folder <base>/M<i>/ as the file M.pcg, its program binaries in
// <base>/bpisa_dir/; the base folder is ML_IPU_PRECOMPILED_GRAPH_PATH (default
// "/tmp/ApiExecutorPCGs/") with a trailing slash. Those folders and files are code the IPU runs: a
// folder or file that another user can write, or that belongs to a user other than the process's
// user or root, is refused.
//
// Every host-API call is logged "CALLING " + its text and "COMPLETED " + its text at verbosity 1;
// a failure is logged at ERROR "FAILED: " + text + "with error code: " + status and returned.
// Misuse of the calling order stops the process. Log lines carry the source
// "host_sw/tester/api_executor".
#ifndef IPU_HOST_API_TESTER_API_EXECUTOR_H_
#define IPU_HOST_API_TESTER_API_EXECUTOR_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/commandlineflags.h"
#include "ipu/host_api/job.h"
#include "ipu/host_api/tester/frontend.h"
#include "ipu/host_api/tester/ipu_context.h"
#include "ipu/host_api/ulx_api.h"

DECLARE_FLAG(bool, use_pregenerated_pcgs);

// The host-API calls (and own steps) of the model executor; each has one text, logged around it.
enum class ApiExecutorCall : int32_t {
  kDeleteCompiledGraph,
  kDeleteJob,
  kCreateCompiledGraph,
  kCreateJob,
  kSetupForFinalizeBuffers,
  kSaveCompiledGraph,
  kPreloadPrecompiledGraphs,
  kDeleteJobs,
  kSetLateParameters,
  kFinalizeBuffers,
  kExecuteJob,
  kLoadDeviceConfig,
  kUnloadDeviceConfig,
  kEnqueueJob,
  kRunJobSync,
  kWaitForCompletion,
  kDeleteDeviceBuffer,
  kCreateDeviceBufferManaged,
};
const char* ApiExecutorCallText(ApiExecutorCall call);
// Logs "CALLING " + text, makes the call, logs "COMPLETED " + text or, at ERROR, "FAILED: " + text +
// "with error code: " + status; returns the status.
UlxError LogApiExecutorStatus(ApiExecutorCall call, UlxError status);
void LogApiExecutorCalling(ApiExecutorCall call);
template <typename Call>
UlxError CallApiExecutorUlx(ApiExecutorCall call, Call&& make_call) {
  LogApiExecutorCalling(call);
  return LogApiExecutorStatus(call, make_call());
}

// A stage of a model: the front end's stage, its job and the finalize-buffer records of its
// buffers, found by buffer name (the records are reserved for all buffers before they are filled, so
// the map's pointers stay valid).
struct ApiExecutionStage : public ExecutionStage {
  ApiExecutionStage() { finalize_buffer_info_by_name.max_load_factor(1.0f); }

  UlxJob* job = nullptr;
  std::vector<UlxFinalizeBufferInfo> finalize_buffer_infos;
  std::unordered_map<std::string, UlxFinalizeBufferInfo*> finalize_buffer_info_by_name;
};

// The state of the repeating job: whether one is set, the stage it runs and its launches in flight.
struct RepeatingJobState {
  bool set = false;
  int32_t repeating_job_index = 0;
  int32_t jobs_in_flight = 0;
};

class ApiExecutor : public Frontend {
 public:
  // How long ObtainContext waits for the IPU.
  static constexpr int64_t kObtainContextTimeoutNs = 2'000'000'000;
  // Launches of the repeating job that may be in flight at once on the device's job queue.
  static constexpr int32_t kMaxJobsInFlight = 2;
  // The precompiled-graph folder without ML_IPU_PRECOMPILED_GRAPH_PATH.
  static constexpr char kDefaultPcgBasePath[] = "/tmp/ApiExecutorPCGs/";

  explicit ApiExecutor(std::string model_name);
  // Deletes the jobs, the preloaded graphs, every node and device buffer (shared ones once), the
  // host memory of the buffers, the allocator and a still-held context.
  ~ApiExecutor() override;

  // Takes the whole IPU (all core resources, no MIPI streams) within kObtainContextTimeoutNs,
  // resets it and wraps it; null, with an ERROR line, when the IPU could not be acquired.
  static std::unique_ptr<IpuContext> ObtainContext();

  // Lends the context's device to the executor; stops the process when a device is held already
  // or the context is null. Always ULX_SUCCESS when it returns.
  UlxError SetResources(std::unique_ptr<IpuContext> context);
  // Gives the context back; stops the process when none is held.
  std::unique_ptr<IpuContext> ReleaseResources();

  bool IsPrepared() const { return !execution_stage_list_.empty(); }
  // The last stage; the list must not be empty.
  ApiExecutionStage& LastExecutionStage();

  // The stage at the current index (outside the list stops the process).
  ExecutionStage& execution_stage() override;
  bool ConnectsBuffersBetweenLaunches() const override { return true; }

  // Builds the model once (see the head of this file); a second call does nothing.
  UlxError Prepare();
  // Recreates each stage's compiled graph from the preloaded graphs and creates its job, then the
  // finalize-buffer records. Needs Prepare and a held device; a second call does nothing.
  UlxError CreateJobs();
  // Deletes the graphs, compiled graphs and jobs and empties the finalize-buffer records.
  UlxError DeleteJobs();
  // The finalize-buffer records of each stage; inputs without a device buffer are passed to the
  // job as late parameters.
  UlxError SetupForFinalizeBuffers();
  UlxError FinalizeBuffers();
  UlxError RunJobSync(int32_t job_index);

  // The repeating job: one stage whose launches go through the device's job queue when the
  // coprocessor link's server device exists (at most kMaxJobsInFlight in flight), and run
  // synchronously in RunRepeatingJobAsync otherwise. A call in the wrong state returns 1 and
  // changes nothing. A wait that fails still ends its launch (the host API has stopped it).
  UlxError SetRepeatingJob(int32_t job_index);
  UlxError ClearRepeatingJob();
  UlxError RunRepeatingJobAsync(int32_t job_index);
  UlxError WaitRepeatingJob(int32_t job_index);
  // Gives up the repeating job after a failed launch or wait: its launches in flight are no longer
  // waited for and, on the job queue, its configuration is unloaded (a failure there is logged and
  // not returned). Does nothing when no repeating job is set.
  void AbandonRepeatingJob();

  // Sets the input `buffer_name` of stage `job_index` as a late parameter read from `data`.
  UlxError SetLateParameter(int32_t job_index, const std::string& buffer_name, const void* data);
  // Replaces the device buffer of a stage's buffer by a one-byte placeholder (the model supplies
  // its data per run); for PrepareModelBuffers.
  UlxError DeleteDefaultBufferData(int32_t job_index, const std::string& buffer_name);

  // The finalize-buffer record of a buffer (field by field: node, kind, handle, offset 0, strides).
  static UlxFinalizeBufferInfo MakeFinalizeBufferInfo(const ApiBuffer& api_buffer);
  // A zeroed parameter setting of a DMA description: its shape, element type and host memory.
  static UlxParameterSetting MakeParameterSetting(const BufferDescription& dma_desc);

  const std::string& model_name() const { return model_name_; }
  const std::string& pcg_base_path() const { return pcg_base_path_; }
  std::deque<ApiExecutionStage>& execution_stage_list() { return execution_stage_list_; }
  int32_t current_stage_index() const { return current_stage_index_; }
  void set_current_stage_index(int32_t index) { current_stage_index_ = index; }
  const RepeatingJobState& repeating_job_state() const { return repeating_job_state_; }
  bool asynchronous() const { return asynchronous_; }
  bool jobs_created() const { return jobs_created_; }
  UlxPrecompiledGraphs* precompiled_graphs() const { return precompiled_graphs_; }

  // Sets up the model's own buffers (called by Prepare).
  virtual UlxError PrepareModelBuffers(const proto::FrontendConfig& config) = 0;
  // The model's parsed configuration, or null.
  virtual const proto::FrontendConfig* GetFrontendConfig() = 0;

 protected:
  // One stage per test of the configuration, compiled (or only built with use_pregenerated_pcgs),
  // with the inputs of its input set loaded.
  void CreateExecutionStages(const proto::FrontendConfig& config);

 private:
  ApiExecutionStage& StageAt(int32_t index);
  // False (with an ERROR line) when the precompiled-graph folder, a sub-folder or a file in them
  // can be written by another user or belongs to a user other than the process's user or root.
  bool CheckPcgFolderOwnership() const;

  int32_t current_stage_index_ = 0;
  std::string model_name_;
  std::string pcg_base_path_;
  // A deque: stages are neither copied nor moved, and their addresses stay put as the list grows.
  std::deque<ApiExecutionStage> execution_stage_list_;
  UlxPrecompiledGraphs* precompiled_graphs_ = nullptr;
  bool jobs_created_ = false;
  RepeatingJobState repeating_job_state_;
  bool asynchronous_ = false;
  std::unique_ptr<IpuContext> ipu_context_;
  // The graphs of the stages compiled before the last one: their compiled graphs read the graph's
  // pipeline when they are saved, so they live until DeleteJobs.
  std::vector<UlxGraph*> earlier_graphs_;
};

#endif  // IPU_HOST_API_TESTER_API_EXECUTOR_H_
