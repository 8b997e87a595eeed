/*
 * Runs a model on the IPU as a list of stages, one per test in the front end's configuration.
 * Prepare acquires a device of its own, builds the stages, saves their compiled graphs if asked,
 * preloads the stored graphs and gives the device up again. SetResources then lends a device
 * through an IpuContext, CreateJobs turns the preloaded graphs into jobs, and FinalizeBuffers
 * binds the device buffers before RunJobSync or the repeating-job calls launch them. The stages
 * hold the nodes, buffers, compiled graphs and jobs that these steps share, and DeleteJobs and the
 * destructor take them apart.
 */
#include "ipu/host_api/tester/api_executor.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>

#include "base/file_helpers.h"
#include "base/logging.h"
#include "base/memory_checker.h"
#include "ipu/host_api/tester/api_frontend.h"
#include "ipu/host_api/tester/path_helpers.h"

// When true, Prepare builds stages without compiling and reads what the graph folder already
// holds. When false, it compiles each stage and writes the result to that folder before the same
// preload.
DEFINE_FLAG(bool, use_pregenerated_pcgs, true,
            "Should previous pcgs be used instead of generating new ones.");

// The source the executor's log lines and fatal checks carry.
#define EXECUTOR_SOURCE "host_sw/tester/api_executor.cc"
// The conditional skips the message and whatever is streamed into it when the level is off, so
// arguments to a disabled log line are not evaluated. LogMessageVoidify makes both branches void;
// its & binds more loosely than << and so applies after the whole streamed chain.
#define EXECUTOR_VLOG(level)                                                          \
  !VLOG_IS_ON(level) ? (void)0                                                        \
                     : ::base_logging::LogMessageVoidify() &                          \
                           ::base_logging::VerboseLogMessage(EXECUTOR_SOURCE, __LINE__, \
                                                             (level))                 \
                               .stream()
#define EXECUTOR_LOG(severity) \
  ::base_logging::LogMessage(EXECUTOR_SOURCE, __LINE__, ::base_logging::severity).stream()
// The process ends when the temporary message object is destroyed at the end of the statement, so
// code after it can rely on the tested condition without a return.
#define EXECUTOR_FATAL() ::base_logging::LogMessageFatal(EXECUTOR_SOURCE, __LINE__).stream()
// "Check failed: " + the condition text + " ", then the streamed text.
#define EXECUTOR_CHECK(condition)                                                \
  __builtin_expect(!!(condition), 1)                                             \
      ? (void)0                                                                  \
      : ::base_logging::LogMessageVoidify() &                                    \
            ::base_logging::LogMessageFatal(EXECUTOR_SOURCE, __LINE__).stream()  \
                << "Check failed: " #condition " "

namespace {

struct CallText {
  ApiExecutorCall call;
  const char* text;
};

// Indexed directly by the enum's numeric value, so entries must stand in the enum's order without
// gaps. ApiExecutorCallText checks the entry it picks, and an enumerator added in the middle needs
// its row at the same place.
constexpr CallText kCallTexts[] = {
    {ApiExecutorCall::kDeleteCompiledGraph, "UlxDeleteCompiledGraph(graph)"},
    {ApiExecutorCall::kDeleteJob, "UlxDeleteJob(execution_stage.job)"},
    {ApiExecutorCall::kCreateCompiledGraph,
     "UlxCreateCompiledGraph( precompiled_graphs_, absl::StrCat(model_name_, i).c_str(), nodes.data(), "
     "node_names.data(), nodes.size(), &cgi, &execution_stage.compiled_graph)"},
    {ApiExecutorCall::kCreateJob,
     "UlxCreateJob(execution_stage_list_.at(i).compiled_graph, &execution_stage_list_.at(i).job)"},
    {ApiExecutorCall::kSetupForFinalizeBuffers, "SetupForFinalizeBuffers()"},
    {ApiExecutorCall::kSaveCompiledGraph,
     "UlxSaveCompiledGraph(pcg_store_path.c_str(), pcg_file_name.c_str(), bpisa_dir.c_str(), "
     "execution_stage.compiled_graph)"},
    {ApiExecutorCall::kPreloadPrecompiledGraphs,
     "UlxPreloadPrecompiledGraphs(pcg_base_path_.c_str(), pcg_file_name.c_str(), bpisa_dir.c_str(), "
     "&precompiled_graphs_)"},
    {ApiExecutorCall::kDeleteJobs, "DeleteJobs()"},
    {ApiExecutorCall::kSetLateParameters, "UlxSetLateParameters(stage.job, &ps, 1)"},
    {ApiExecutorCall::kFinalizeBuffers,
     "UlxFinalizeBuffers(stage.job, &(stage.finalize_buffer_infos[0]), stage.finalize_buffer_infos.size())"},
    {ApiExecutorCall::kExecuteJob, "UlxExecuteJob(execution_stage_list_.at(job_index).job)"},
    {ApiExecutorCall::kLoadDeviceConfig, "UlxLoadDeviceConfig(execution_stage_list_.at(job_index).job)"},
    {ApiExecutorCall::kUnloadDeviceConfig,
     "UlxUnloadDeviceConfig( execution_stage_list_.at(repeating_job_state_.repeating_job_index) .job)"},
    {ApiExecutorCall::kEnqueueJob, "UlxEnqueueJob(execution_stage_list_.at(job_index).job)"},
    {ApiExecutorCall::kRunJobSync, "RunJobSync(job_index)"},
    {ApiExecutorCall::kWaitForCompletion, "UlxWaitForCompletion(execution_stage_list_.at(job_index).job)"},
    {ApiExecutorCall::kDeleteDeviceBuffer, "UlxDeleteDeviceBuffer(api_buffer.device_buffer_)"},
    {ApiExecutorCall::kCreateDeviceBufferManaged,
     "UlxCreateDeviceBufferManaged( GetBufferAllocator(), 1, kUlxDefaultDeviceBufferAlignment, "
     "kUlxDefaultDeviceBufferHeap, 0, &api_buffer.device_buffer_)"},
};

constexpr char kFrontendConfigMissing[] = "Unable to obtain the Job's FrontendConfig proto description.";

// The nodes of a stage's inputs, then of its outputs, each in name order, with their names.
void CollectTransferNodes(const ExecutionStage& stage, std::vector<UlxNode*>* nodes,
                          std::vector<const char*>* node_names) {
  for (const auto* buffers : {&stage.input_parameters, &stage.output_parameters}) {
    for (const auto& [name, api_buffer] : *buffers) {
      if (api_buffer.node_ == nullptr) continue;
      nodes->push_back(api_buffer.node_);
      node_names->push_back(name.c_str());
    }
  }
}

// False (with an ERROR line) when `path` can be written by a user other than its owner or belongs
// to a user other than this process's user or root. A path that is not there is left to its reader.
bool IsTrustedPcgPath(const std::string& path) {
  // stat follows symbolic links, so the owner and mode examined are those of the link's target.
  struct stat info = {};
  if (stat(path.c_str(), &info) != 0) return true;
  if (info.st_uid != geteuid() && info.st_uid != 0) {
    EXECUTOR_LOG(ERROR) << "Refusing precompiled graphs at " << path << ": owned by user " << info.st_uid
                        << ", neither this process's user (" << geteuid() << ") nor root";
    return false;
  }
  // The mask is octal 022. Mode 0775 shares bit 020 with it and is refused, while 0755 shares none
  // and passes.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    EXECUTOR_LOG(ERROR) << "Refusing precompiled graphs at " << path << ": writable by other users (mode "
                        << std::oct << (info.st_mode & 07777) << std::dec << ")";
    return false;
  }
  return true;
}

// Checks `folder` and, down to `depth` levels, everything in it.
bool IsTrustedPcgTree(const std::string& folder, int depth) {
  if (!IsTrustedPcgPath(folder)) return false;
  if (depth == 0) return true;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return true;
  bool trusted = true;
  while (const struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = JoinPath(folder, name);
    struct stat info = {};
    // Linked folders are entered too, because stat reports the target's type; the falling depth is
    // what ends a loop of links.
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      trusted = IsTrustedPcgTree(path, depth - 1);
    } else {
      trusted = IsTrustedPcgPath(path);
    }
    // Leaving the loop instead of returning lets closedir run, so a refusal does not leak the
    // directory handle.
    if (!trusted) break;
  }
  closedir(dir);
  return trusted;
}

}  // namespace

// The check compares the row's own enumerator with the requested one, which turns a table out of
// step with the enum into a fatal error instead of a misleading log line.
const char* ApiExecutorCallText(ApiExecutorCall call) {
  const CallText& entry = kCallTexts[static_cast<int32_t>(call)];
  CHECK(entry.call == call);
  return entry.text;
}

void LogApiExecutorCalling(ApiExecutorCall call) {
  EXECUTOR_VLOG(1) << "CALLING " << ApiExecutorCallText(call);
}

// Hands the status back unchanged so that logging can be placed around a call without altering its
// result. Failures are logged at ERROR, successes only at verbose level 1.
UlxError LogApiExecutorStatus(ApiExecutorCall call, UlxError status) {
  if (status != ULX_SUCCESS) {
    EXECUTOR_LOG(ERROR) << "FAILED: " << ApiExecutorCallText(call) << "with error code: " << status;
  } else {
    EXECUTOR_VLOG(1) << "COMPLETED " << ApiExecutorCallText(call);
  }
  return status;
}

// The context owns its device, so destroying the context ends the device. ApiExecutor keeps a
// plain copy of the pointer and must drop it when the context goes.
IpuContext::~IpuContext() { UlxDeleteDevice(device_); }

// Waits up to kObtainContextTimeoutNs for a device and resets it before handing it out. The result
// is null on failure and has to be tested before it is passed to SetResources, which is fatal on
// null.
std::unique_ptr<IpuContext> ApiExecutor::ObtainContext() {
  // The flag is empty in netrund: the IPU's own configuration.
  UlxDeviceDescription description = {};
  description.resource_description_mode = ULX_ALL_RESOURCES_DESCRIPTION;
  description.io_resource_description_mode = ULX_NO_RESOURCES_DESCRIPTION;
  // The description borrows the flag's characters, so the flag must not change until the device
  // call has returned.
  description.hardware_config_path = FLAGS_hwcfg.c_str();
  UlxDevice* device = nullptr;
  if (UlxGetDeviceWithOptionsBlocking(&description, 0, nullptr, kObtainContextTimeoutNs,
                                      &device) != ULX_SUCCESS) {
    LOG(ERROR) << "Failed to UlxGetDevice after 2 seconds. Returning nullptr.";
    return nullptr;
  }
  UlxResetDevice(device);
  return std::unique_ptr<IpuContext>(new IpuContext(device));
}

// The environment variable overrides the default graph folder. Whether launches are queued or run
// synchronously is settled here once, so the repeating-job methods take the same branch throughout
// the object's life.
ApiExecutor::ApiExecutor(std::string model_name)
    : model_name_(std::move(model_name)), asynchronous_(IsOskelCommServerPresent()) {
  const char* base = getenv("ML_IPU_PRECOMPILED_GRAPH_PATH");
  pcg_base_path_ = AddTrailingSlash(base != nullptr ? base : kDefaultPcgBasePath);
}

// Tears down in order of dependence: jobs and compiled graphs, the preloaded graphs, nodes and
// host memory, device buffers, the buffer allocator, and last the device. Any failed status tested
// on the way is fatal, since a destructor has no caller to report it to.
ApiExecutor::~ApiExecutor() {
  EXECUTOR_VLOG(1) << "Calling DeleteJobs()";
  const UlxError deleted = DeleteJobs();
  if (deleted != ULX_SUCCESS) EXECUTOR_FATAL() << "Check failed: ULX_SUCCESS == DeleteJobs() ";
  EXECUTOR_VLOG(1) << "Completed";
  if (precompiled_graphs_ != nullptr) {
    UlxDeletePrecompiledGraphs(precompiled_graphs_);
    precompiled_graphs_ = nullptr;
  }
  // Buffers shared between stages are one device buffer: freed once.
  std::set<UlxDeviceBufferHandle> device_buffers;
  for (ApiExecutionStage& stage : execution_stage_list_) {
    for (auto* buffers : {&stage.input_parameters, &stage.output_parameters}) {
      for (auto& [name, api_buffer] : *buffers) {
        // Handles are gathered here and freed after the loop. If stages 0 and 1 share one handle,
        // the set holds it once and it is deleted once. Buffers marked with a nonzero is_mipi_ are
        // left out and not deleted here.
        if (api_buffer.device_buffer_ != nullptr && api_buffer.is_mipi_ == 0) {
          device_buffers.insert(api_buffer.device_buffer_);
        }
        if (api_buffer.node_ != nullptr) {
          if (UlxDeleteNode(api_buffer.node_) != ULX_SUCCESS) {
            EXECUTOR_FATAL() << "Check failed: ULX_SUCCESS == UlxDeleteNode(api_buffer.node_) ";
          }
          api_buffer.node_ = nullptr;
        }
        if (api_buffer.semantic_desc_.memory_space_ == BUFFER_MEMORY_SPACE_HOST) {
          // The address is read before the free, so the comparison below does not depend on what
          // the free leaves in the description.
          const int64_t address = api_buffer.semantic_desc_.base_address_;
          api_buffer.semantic_desc_.FreeHostMemory();
          // A parameter input's two descriptions share the memory.
          if (api_buffer.dma_desc_.memory_space_ == BUFFER_MEMORY_SPACE_HOST &&
              api_buffer.dma_desc_.base_address_ == address) {
            api_buffer.dma_desc_.memory_space_ = BUFFER_MEMORY_SPACE_NONE;
            api_buffer.dma_desc_.base_address_ = 0;
          }
        }
      }
    }
    for (auto& [name, node] : stage.internal_nodes) UlxDeleteNode(node);
    stage.internal_nodes.clear();
  }
  for (UlxDeviceBufferHandle device_buffer : device_buffers) {
    EXECUTOR_CHECK(device_buffer);
    if (UlxDeleteDeviceBuffer(device_buffer) != ULX_SUCCESS) {
      EXECUTOR_FATAL() << "Check failed: ULX_SUCCESS == UlxDeleteDeviceBuffer(device_buffer) ";
    }
  }
  // Clears the handle in each stage that shared a buffer, including the ones left out of the set,
  // so no entry keeps a handle to a deleted buffer.
  for (ApiExecutionStage& stage : execution_stage_list_) {
    for (auto* buffers : {&stage.input_parameters, &stage.output_parameters}) {
      for (auto& [name, api_buffer] : *buffers) api_buffer.device_buffer_ = nullptr;
    }
  }
  DeleteBufferAllocator();
  // A device not lent by a context is the one a failed Prepare acquired.
  if (ipu_context_ == nullptr) DeleteDevice();
  // The borrowed pointer is cleared before the context is reset, because the reset deletes the
  // device it points to.
  device_ = nullptr;
  ipu_context_.reset();
}

// Takes ownership of the context and keeps a plain copy of its device pointer. Prepare has to
// finish first, since it acquires and gives up a device of its own and this call is fatal while
// one is held.
UlxError ApiExecutor::SetResources(std::unique_ptr<IpuContext> context) {
  EXECUTOR_CHECK(!device()) << "SetResources should not be called while another device is owned.";
  EXECUTOR_CHECK(context) << "SetResources was called with a nullptr";
  ipu_context_ = std::move(context);
  device_ = ipu_context_->device();
  return ULX_SUCCESS;
}

// The reverse of SetResources: the context moves to the caller and the member is left null, so
// another context can be set later. The device lives on with the returned context.
std::unique_ptr<IpuContext> ApiExecutor::ReleaseResources() {
  EXECUTOR_CHECK(device()) << "ReleaseResources should not be called while no device is owned.";
  device_ = nullptr;
  return std::move(ipu_context_);
}

// The sign is tested before the cast, because -1 converted to size_t would become a huge value. An
// index out of range is fatal, so callers use the reference without a test.
ApiExecutionStage& ApiExecutor::StageAt(int32_t index) {
  EXECUTOR_CHECK(index >= 0 && static_cast<size_t>(index) < execution_stage_list_.size())
      << "no stage " << index << " among " << execution_stage_list_.size();
  return execution_stage_list_[static_cast<size_t>(index)];
}

ApiExecutionStage& ApiExecutor::LastExecutionStage() {
  EXECUTOR_CHECK(!execution_stage_list_.empty());
  return execution_stage_list_.back();
}

ExecutionStage& ApiExecutor::execution_stage() { return StageAt(current_stage_index_); }

// Leaves the executor with preloaded graphs and stages that hold nodes and buffers, but with no
// device, compiled graph or job. CreateJobs later rebuilds the jobs on the lent device. Failures
// return a status, except for a bad configuration, which is fatal.
UlxError ApiExecutor::Prepare() {
  // Open: a Prepare that failed after building stages is not undone, so this answers success.
  if (!execution_stage_list_.empty()) return ULX_SUCCESS;
  set_pass_output_folder(false);
  // Real-time round robin at the policy's top priority; the thread keeps it (result not looked at).
  sched_param priority = {};
  priority.sched_priority = sched_get_priority_max(SCHED_RR);
  pthread_setschedparam(pthread_self(), SCHED_RR, &priority);

  const proto::FrontendConfig* config = GetFrontendConfig();
  if (config == nullptr) EXECUTOR_FATAL() << kFrontendConfigMissing;
  EXECUTOR_CHECK(config->test_size() > 0) << "The model's configuration holds no test.";
  SelectHardwareConfiguration(*config);
  CreateBufferAllocator(3);
  // The first test alone describes the device for the whole model, which is why an empty test list
  // was ruled out above.
  CreateDevice(config->test(0));
  if (device_ == nullptr) {
    // Reported by the acquisition; nothing was built, so a later Prepare starts afresh.
    EXECUTOR_LOG(ERROR) << "Prepare: no device for " << model_name_;
    // The allocator was made before the device was asked for, so it has to go again here. The
    // stage list is still empty, which lets the next call past the early return at the top.
    DeleteBufferAllocator();
    return ULX_TIMEOUT;
  }
  CreateExecutionStages(*config);
  UlxError status = PrepareModelBuffers(*config);
  if (status != ULX_SUCCESS) return status;

  const std::string pcg_file_name = model_name_ + ".pcg";
  const std::string bpisa_dir = JoinPath(pcg_base_path_, "bpisa_dir/");
  if (!base_flags::GetFlag(FLAGS_use_pregenerated_pcgs)) {
    CreateDirectoryRecursive(pcg_base_path_);
    if (!CheckPcgFolderOwnership()) return ULX_FAILURE;
    for (size_t i = 0; i < execution_stage_list_.size(); ++i) {
      // Stage graphs go to separate folders under one file name. For a model "m" and base "/x/",
      // stage 0 is stored as m.pcg under /x/m0 and stage 1 under /x/m1, while bpisa_dir is shared
      // between them.
      const std::string pcg_store_path = JoinPath(pcg_base_path_, model_name_ + std::to_string(i));
      current_stage_index_ = 0;
      ApiExecutionStage& execution_stage = execution_stage_list_[i];
      status = CallApiExecutorUlx(ApiExecutorCall::kSaveCompiledGraph, [&] {
        return UlxSaveCompiledGraph(pcg_store_path.c_str(), pcg_file_name.c_str(), bpisa_dir.c_str(),
                                    execution_stage.compiled_graph);
      });
      if (status != ULX_SUCCESS) return status;
    }
  }
  // Repeated after the save so that the files just written are covered as well, and done right
  // before the preload reads them.
  if (!CheckPcgFolderOwnership()) return ULX_FAILURE;
  status = CallApiExecutorUlx(ApiExecutorCall::kPreloadPrecompiledGraphs, [&] {
    return UlxPreloadPrecompiledGraphs(pcg_base_path_.c_str(), pcg_file_name.c_str(), bpisa_dir.c_str(),
                                       &precompiled_graphs_);
  });
  if (status != ULX_SUCCESS) return status;
  // The compiled graphs were needed only for saving, and the device is about to go. The stages
  // themselves stay, with their nodes and buffers.
  status = CallApiExecutorUlx(ApiExecutorCall::kDeleteJobs, [&] { return DeleteJobs(); });
  if (status != ULX_SUCCESS) return status;
  DeleteDevice();
  return ULX_SUCCESS;
}

bool ApiExecutor::CheckPcgFolderOwnership() const {
  // The preload reads the graph file in every sub-folder of the base folder (or in the first
  // sub-folder below one that has none) and the binaries in bpisa_dir: the tree down to those.
  return IsTrustedPcgTree(pcg_base_path_, 3);
}

// Appends one stage per test, in configuration order, so a test's position is also the job index
// that the run methods take. Bad configurations are fatal here because the method has no status to
// return.
void ApiExecutor::CreateExecutionStages(const proto::FrontendConfig& config) {
  for (const proto::TestConfig& test_config : config.test()) {
    // The size before the append is the new stage's index, and it has to be set before the build
    // steps, which work on the current stage.
    current_stage_index_ = static_cast<int32_t>(execution_stage_list_.size());
    execution_stage_list_.emplace_back();
    if (test_config.input_set_size() != 1) {
      EXECUTOR_FATAL() << "Check failed: test_config.input_set_size() == 1 (" << test_config.input_set_size()
                       << " vs. 1) Only single inputs per launch are supported.";
    }
    // Every input needs its data in input set 0, looked up before the stage is built: building an
    // input connected between launches that no earlier stage provides would otherwise stop first.
    const proto::InputSet& input_set = test_config.input_set(0);
    // Filled in the order of the pipeline's input parameters, so position i in both lists means
    // the same input when the data is loaded below. If two inputs in the set share a name, the
    // first one wins.
    std::vector<const proto::ImageData*> image_data_list;
    for (const proto::ImageParameter& parameter : test_config.pipeline().input_parameter()) {
      const proto::ImageData* image_data = nullptr;
      for (const proto::ImageData& input : input_set.input()) {
        if (input.name() == parameter.name()) {
          image_data = &input;
          break;
        }
      }
      if (image_data == nullptr) {
        EXECUTOR_FATAL() << "No Input input_file found for buffer name: " << parameter.name();
      }
      image_data_list.push_back(image_data);
    }
    if (base_flags::GetFlag(FLAGS_use_pregenerated_pcgs)) {
      if (!CreateExecutionStage(test_config)) {
        EXECUTOR_FATAL() << "Check failed: CreateExecutionStage(&test_config) ";
      }
    } else {
      // The graph of the stage before stays with its compiled graph until DeleteJobs.
      if (graph_ != nullptr) earlier_graphs_.push_back(graph_);
      graph_ = nullptr;
      if (!SetupPipeline(test_config)) {
        EXECUTOR_FATAL() << "Check failed: SetupPipeline(&test_config) " << "Failed to compile pipeline.";
      }
    }
    for (int i = 0; i < test_config.pipeline().input_parameter_size(); ++i) {
      const proto::ImageParameter& parameter = test_config.pipeline().input_parameter(i);
      // These inputs must still be listed in the input set, but their data is not loaded at this
      // point.
      if (parameter.connect_between_launches() || parameter.dynamic_per_run()) continue;
      LoadInputData(*image_data_list[static_cast<size_t>(i)], "");
    }
  }
}

// Needs a finished Prepare and a device from SetResources. A second call after success does
// nothing. If a step fails, handles made so far stay in their stages, where DeleteJobs finds them,
// and jobs_created_ stays false.
UlxError ApiExecutor::CreateJobs() {
  EXECUTOR_CHECK(IsPrepared()) << "Prepare needs to be called before Run can be called";
  EXECUTOR_CHECK(device()) << "CreateJobs was called before ObtainContext was called.";
  if (jobs_created_) {
    EXECUTOR_VLOG(2) << "ApiExecutor::Prepare was called while already prepared. This is a no-op.";
    return ULX_SUCCESS;
  }
  if (GetFrontendConfig() == nullptr) EXECUTOR_FATAL() << kFrontendConfigMissing;
  for (size_t i = 0; i < execution_stage_list_.size(); ++i) {
    ApiExecutionStage& execution_stage = execution_stage_list_[i];
    std::vector<UlxNode*> nodes;
    std::vector<const char*> node_names;
    CollectTransferNodes(execution_stage, &nodes, &node_names);
    // The compile information of the current stage serves every stage (the stages of a model
    // declare the same symbols and options).
    UlxCompileGraphInfo cgi;
    FillCompileGraphInfo(&cgi);
    // The stage's name in the preloaded graphs, built exactly as Prepare builds the stage's folder
    // name: "m" and stage 1 give "m1". Change the two together.
    const std::string base_name = model_name_ + std::to_string(i);
    UlxError status = CallApiExecutorUlx(ApiExecutorCall::kCreateCompiledGraph, [&] {
      return UlxCreateCompiledGraph(precompiled_graphs_, base_name.c_str(), nodes.data(), node_names.data(),
                                    static_cast<int32_t>(nodes.size()), &cgi, &execution_stage.compiled_graph);
    });
    if (status != ULX_SUCCESS) return status;
    status = CallApiExecutorUlx(ApiExecutorCall::kCreateJob,
                                [&] { return UlxCreateJob(execution_stage.compiled_graph, &execution_stage.job); });
    if (status != ULX_SUCCESS) return status;
  }
  // Comes after the loop because late parameters are set on a job, which must exist by then.
  const UlxError status =
      CallApiExecutorUlx(ApiExecutorCall::kSetupForFinalizeBuffers, [&] { return SetupForFinalizeBuffers(); });
  if (status != ULX_SUCCESS) return status;
  jobs_created_ = true;
  return ULX_SUCCESS;
}

// Sorts inputs into two kinds. Those with a device buffer get an entry for FinalizeBuffers, and
// those without one are passed to the job by value from host memory. Outputs always get an entry.
UlxError ApiExecutor::SetupForFinalizeBuffers() {
  for (ApiExecutionStage& stage : execution_stage_list_) {
    // The name map stores pointers into this vector, so it must not reallocate while being filled.
    // Three inputs and two outputs reserve five places, enough even if no input is passed by
    // value. The vector is expected to be empty, as DeleteJobs leaves it.
    stage.finalize_buffer_infos.reserve(stage.input_parameters.size() + stage.output_parameters.size());
    for (auto& [name, api_buffer] : stage.input_parameters) {
      if (api_buffer.device_buffer_ != nullptr) {
        stage.finalize_buffer_infos.push_back(MakeFinalizeBufferInfo(api_buffer));
        stage.finalize_buffer_info_by_name[name] = &stage.finalize_buffer_infos.back();
        continue;
      }
      UlxParameterSetting ps = MakeParameterSetting(api_buffer.dma_desc_);
      ps.name = name.c_str();
      const UlxError status =
          CallApiExecutorUlx(ApiExecutorCall::kSetLateParameters, [&] { return UlxSetLateParameters(stage.job, &ps, 1); });
      if (status != ULX_SUCCESS) return status;
    }
    for (auto& [name, api_buffer] : stage.output_parameters) {
      stage.finalize_buffer_infos.push_back(MakeFinalizeBufferInfo(api_buffer));
      stage.finalize_buffer_info_by_name[name] = &stage.finalize_buffer_infos.back();
    }
  }
  return ULX_SUCCESS;
}

// Translates the DMA layout into byte strides, ordered as pixel group, row, plane and component.
// The entry copies the device buffer handle as it is at this call.
UlxFinalizeBufferInfo ApiExecutor::MakeFinalizeBufferInfo(const ApiBuffer& api_buffer) {
  const BufferDescription& dma_desc = api_buffer.dma_desc_;
  if (!(dma_desc.planes_ > 0)) EXECUTOR_FATAL() << "Check failed: api_buffer.dma_desc_.planes_ > 0 ";
  UlxFinalizeBufferInfo info = {};
  info.node = api_buffer.node_;
  info.buffer_config.buffer_type = api_buffer.is_mipi_;
  info.buffer_config.buffer = api_buffer.device_buffer_;
  info.buffer_config.offset = 0;
  int64_t pixel_group_stride = 0;
  int64_t component_stride = 0;
  // Only interleaved components of whole bytes get the two inner strides. Four components of 8
  // bits with a 32-bit pixel group give strides 4 and 1. A single component, or components of 10
  // bits, leave both at 0.
  if (dma_desc.components_per_plane_ > 1 && dma_desc.bits_per_component_ % 8 == 0) {
    if (dma_desc.pixelgroup_stride_in_bits_ % 8 != 0) {
      EXECUTOR_FATAL() << "Check failed: api_buffer.dma_desc_.pixelgroup_stride_in_bits_ % 8 == 0 ";
    }
    pixel_group_stride = dma_desc.pixelgroup_stride_in_bits_ / 8;
    component_stride = dma_desc.bits_per_component_ / 8;
  }
  info.buffer_config.strides[0] = pixel_group_stride;
  info.buffer_config.strides[1] = dma_desc.row_stride_in_bytes_;
  info.buffer_config.strides[2] = dma_desc.plane_stride_in_bytes_;
  info.buffer_config.strides[3] = component_stride;
  return info;
}

// Describes a value in host memory by shape, element type and address. The name is left null for
// the caller to fill in, and the value pointer borrows the memory behind the description.
UlxParameterSetting ApiExecutor::MakeParameterSetting(const BufferDescription& dma_desc) {
  UlxParameterSetting ps = {};
  const int64_t extents[kUlxMaxDimensions] = {dma_desc.width_, dma_desc.height_, dma_desc.planes_,
                                             dma_desc.components_per_plane_};
  uint32_t dimensions = 1;
  for (uint32_t i = 0; i < kUlxMaxDimensions; ++i) {
    ps.type.shape.dim[i].kind = ULX_ACTUAL_SIZE;
    ps.type.shape.dim[i].extent = static_cast<uint64_t>(extents[i]);
    ps.type.shape.dim[i].min = 0;
    // Trailing extents of 1 are dropped, but a 1 in the middle counts. Extents 64, 1, 3, 1 give 3
    // dimensions, and 1, 1, 1, 1 give 1, the starting value.
    if (extents[i] > 1) dimensions = i + 1;
  }
  ps.type.shape.dimensions = dimensions;
  ps.type.element_type = GetUlxNumericType(dma_desc);
  ps.value = dma_desc.GetBaseAddressAsPointer();
  return ps;
}

// Shape and type come from the stored description and only the data pointer is replaced, so the
// data must have the layout of that description. The stored description is not changed: jobs
// created anew start from its own memory again.
UlxError ApiExecutor::SetLateParameter(int32_t job_index, const std::string& buffer_name, const void* data) {
  ApiExecutionStage& stage = StageAt(job_index);
  const auto entry = stage.input_parameters.find(buffer_name);
  EXECUTOR_CHECK(entry != stage.input_parameters.end()) << "stage " << job_index << " has no input " << buffer_name;
  UlxParameterSetting ps = MakeParameterSetting(entry->second.dma_desc_);
  ps.name = buffer_name.c_str();
  ps.value = data;
  return CallApiExecutorUlx(ApiExecutorCall::kSetLateParameters, [&] { return UlxSetLateParameters(stage.job, &ps, 1); });
}

// Uses the entries gathered by CreateJobs, so it has to follow it. It stops at the first failure,
// with the stages before that one already finalized.
UlxError ApiExecutor::FinalizeBuffers() {
  for (ApiExecutionStage& stage : execution_stage_list_) {
    const UlxError status = CallApiExecutorUlx(ApiExecutorCall::kFinalizeBuffers, [&] {
      return UlxFinalizeBuffers(stage.job, stage.finalize_buffer_infos.data(),
                                static_cast<int32_t>(stage.finalize_buffer_infos.size()));
    });
    if (status != ULX_SUCCESS) return status;
  }
  return ULX_SUCCESS;
}

UlxError ApiExecutor::RunJobSync(int32_t job_index) {
  UlxJob* job = StageAt(job_index).job;
  return CallApiExecutorUlx(ApiExecutorCall::kExecuteJob, [&] { return UlxExecuteJob(job); });
}

// At most one job can be the repeating one. The state is recorded after the device configuration
// has loaded, so a failed load leaves nothing to clear.
UlxError ApiExecutor::SetRepeatingJob(int32_t job_index) {
  if (repeating_job_state_.set) return ULX_FAILURE;
  UlxJob* job = StageAt(job_index).job;
  if (asynchronous_) {
    const UlxError status = CallApiExecutorUlx(ApiExecutorCall::kLoadDeviceConfig, [&] { return UlxLoadDeviceConfig(job); });
    if (status != ULX_SUCCESS) return status;
  }
  repeating_job_state_.set = true;
  repeating_job_state_.repeating_job_index = job_index;
  return ULX_SUCCESS;
}

// Refuses while launches are still to be waited for. If the unload fails, the job remains set and
// the call can be repeated.
UlxError ApiExecutor::ClearRepeatingJob() {
  if (!repeating_job_state_.set || repeating_job_state_.jobs_in_flight != 0) return ULX_FAILURE;
  if (asynchronous_) {
    UlxJob* job = StageAt(repeating_job_state_.repeating_job_index).job;
    const UlxError status =
        CallApiExecutorUlx(ApiExecutorCall::kUnloadDeviceConfig, [&] { return UlxUnloadDeviceConfig(job); });
    if (status != ULX_SUCCESS) return status;
  }
  repeating_job_state_.set = false;
  return ULX_SUCCESS;
}

// Each successful call must be matched by one WaitRepeatingJob. Two launches bring the count to 2,
// two waits bring it back to 0, and then ClearRepeatingJob is accepted.
UlxError ApiExecutor::RunRepeatingJobAsync(int32_t job_index) {
  if (!repeating_job_state_.set || job_index != repeating_job_state_.repeating_job_index) return ULX_FAILURE;
  if (asynchronous_) {
    // Tested before the enqueue, so a refused launch leaves both the queue and the count as they
    // were.
    if (repeating_job_state_.jobs_in_flight >= kMaxJobsInFlight) return ULX_FAILURE;
    UlxJob* job = StageAt(job_index).job;
    const UlxError status = CallApiExecutorUlx(ApiExecutorCall::kEnqueueJob, [&] { return UlxEnqueueJob(job); });
    if (status != ULX_SUCCESS) return status;
  } else {
    const UlxError status = CallApiExecutorUlx(ApiExecutorCall::kRunJobSync, [&] { return RunJobSync(job_index); });
    if (status != ULX_SUCCESS) return status;
  }
  // Counted in the synchronous case too, although that job has already run, so callers can pair
  // launches and waits the same way in both modes.
  ++repeating_job_state_.jobs_in_flight;
  return ULX_SUCCESS;
}

// In the synchronous case the work was done at launch, so only the count goes down and the status
// is success; a failure there was already returned by the launch.
UlxError ApiExecutor::WaitRepeatingJob(int32_t job_index) {
  if (!repeating_job_state_.set || job_index != repeating_job_state_.repeating_job_index ||
      repeating_job_state_.jobs_in_flight == 0) {
    return ULX_FAILURE;
  }
  if (asynchronous_) {
    UlxJob* job = StageAt(job_index).job;
    const UlxError status =
        CallApiExecutorUlx(ApiExecutorCall::kWaitForCompletion, [&] { return UlxWaitForCompletion(job); });
    // The wait ends the launch whatever its status: a failed launch has been stopped.
    --repeating_job_state_.jobs_in_flight;
    return status;
  }
  --repeating_job_state_.jobs_in_flight;
  return ULX_SUCCESS;
}

// Drops the repeating job without regard to launches in flight, where ClearRepeatingJob would
// refuse. The unload's status is ignored so that the state is reset in any case, and
// SetRepeatingJob can be used again.
void ApiExecutor::AbandonRepeatingJob() {
  if (!repeating_job_state_.set) return;
  if (asynchronous_) {
    UlxJob* job = StageAt(repeating_job_state_.repeating_job_index).job;
    CallApiExecutorUlx(ApiExecutorCall::kUnloadDeviceConfig, [&] { return UlxUnloadDeviceConfig(job); });
  }
  repeating_job_state_ = RepeatingJobState();
}

// Swaps a buffer's device memory for a new one from the executor's allocator. Inputs are searched
// before outputs, so a name found in both means the input.
UlxError ApiExecutor::DeleteDefaultBufferData(int32_t job_index, const std::string& buffer_name) {
  ApiExecutionStage& stage = StageAt(job_index);
  auto entry = stage.input_parameters.find(buffer_name);
  if (entry == stage.input_parameters.end()) {
    entry = stage.output_parameters.find(buffer_name);
    EXECUTOR_CHECK(entry != stage.output_parameters.end()) << "stage " << job_index << " has no buffer " << buffer_name;
  }
  ApiBuffer& api_buffer = entry->second;
  UlxError status = CallApiExecutorUlx(ApiExecutorCall::kDeleteDeviceBuffer,
                                       [&] { return UlxDeleteDeviceBuffer(api_buffer.device_buffer_); });
  if (status != ULX_SUCCESS) return status;
  // Cleared before the replacement is made: if the creation fails, the entry holds null and the
  // destructor does not delete the old handle a second time.
  api_buffer.device_buffer_ = nullptr;
  return CallApiExecutorUlx(ApiExecutorCall::kCreateDeviceBufferManaged, [&] {
    return UlxCreateDeviceBufferManaged(GetBufferAllocator(), 1, kUlxDefaultDeviceBufferAlignment,
                                        kUlxDefaultDeviceBufferHeap, 0, &api_buffer.device_buffer_);
  });
}

// Can be called again at any point, since each handle is set to null once its deletion succeeds
// and a repeat after a failure goes on from there. The compiled graphs of all stages go before the
// first job. Prepare calls it after the preload, and the destructor calls it too.
UlxError ApiExecutor::DeleteJobs() {
  // Cleared first, so even a partly failed deletion makes CreateJobs build again instead of
  // returning early.
  jobs_created_ = false;
  // The last stage's graph is the front end's own; the earlier stages' graphs go through it in turn.
  UlxGraph* const last_graph = graph_;
  // DeleteGraph takes its graph from graph_, so each earlier graph is put there for its turn and
  // the last stage's graph is restored afterwards.
  for (UlxGraph* graph : earlier_graphs_) {
    graph_ = graph;
    DeleteGraph();
  }
  earlier_graphs_.clear();
  graph_ = last_graph;
  DeleteGraph();
  for (ApiExecutionStage& stage : execution_stage_list_) {
    if (stage.compiled_graph == nullptr) continue;
    UlxCompiledGraph* graph = stage.compiled_graph;
    const UlxError status =
        CallApiExecutorUlx(ApiExecutorCall::kDeleteCompiledGraph, [&] { return UlxDeleteCompiledGraph(graph); });
    if (status != ULX_SUCCESS) return status;
    stage.compiled_graph = nullptr;
  }
  for (ApiExecutionStage& execution_stage : execution_stage_list_) {
    if (execution_stage.job != nullptr) {
      const UlxError status =
          CallApiExecutorUlx(ApiExecutorCall::kDeleteJob, [&] { return UlxDeleteJob(execution_stage.job); });
      if (status != ULX_SUCCESS) return status;
      execution_stage.job = nullptr;
    }
    // The two containers are emptied together because the map's pointers refer to elements of the
    // vector. Empty containers are also what SetupForFinalizeBuffers needs for its reservation to
    // be enough.
    execution_stage.finalize_buffer_infos.clear();
    execution_stage.finalize_buffer_info_by_name.clear();
  }
  return ULX_SUCCESS;
}
