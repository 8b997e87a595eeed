// The model executor on the simulated IPU behind the real host API: the IPU context it acquires and
// lends, and the two-stage model prepared, saved as precompiled graphs, preloaded, given jobs and
// refused. The runs of its jobs with their pixels are in api_executor_run_test.cc.
#include "ipu/host_api/tester/api_executor_test_fixture.h"
#include "ipu/host_api/ulx_device_buffer.h"
#include "platform/ipu/ipu_driver_interface.h"

namespace {

namespace ipu_driver = platform::ipu_driver;

using namespace ::api_executor_testing;  // NOLINT

TEST_F(ObtainContextTest, TakesTheFreeIpuAndGivesItBackWhenDestroyed) {
  std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
  ASSERT_NE(context, nullptr);
  ASSERT_NE(context->device(), nullptr);
  // The whole IPU is held: a second holder cannot have any of it.
  UlxDeviceDescription all = {};
  all.resource_description_mode = ULX_ALL_RESOURCES_DESCRIPTION;
  UlxDevice* other = nullptr;
  EXPECT_NE(UlxGetDeviceWithOptionsBlocking(&all, 0, nullptr, 1'000'000, &other), ULX_SUCCESS);
  EXPECT_EQ(other, nullptr);

  context.reset();
  context = ApiExecutor::ObtainContext();
  EXPECT_NE(context, nullptr) << "the destroyed context released the IPU";
}

TEST_F(ObtainContextTest, TheHwcfgFlagNamesTheConfigurationTheIpuIsAcquiredWith) {
  char path[] = "/tmp/obtain-context-XXXXXX.hwcfg";
  const int fd = mkstemps(path, 6);
  ASSERT_GE(fd, 0);
  const std::string text = "hardware_id: 8 num_stencil_processors: 3\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  FLAGS_hwcfg = path;
  std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
  FLAGS_hwcfg = "";
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->device()->hardware_config_file(), path);
  EXPECT_EQ(context->device()->resource_allocator()->stp_ids().size(), 3u);
  context.reset();

  // The empty flag, as in netrund: the IPU's own configuration, all eight processors.
  context = ApiExecutor::ObtainContext();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->device()->hardware_config_file(), "");
  EXPECT_EQ(context->device()->resource_allocator()->stp_ids().size(), 8u);
  unlink(path);
}

TEST_F(ObtainContextTest, GivesNoneWhileAnotherHolderKeepsTheIpu) {
  UlxDeviceDescription all = {};
  all.resource_description_mode = ULX_ALL_RESOURCES_DESCRIPTION;
  UlxDevice* holder = nullptr;
  ASSERT_EQ(UlxGetDeviceWithOptionsBlocking(&all, 0, nullptr, 1'000'000'000, &holder), ULX_SUCCESS);
  base_testing::TakeAndroidLog();

  const absl::Time start = absl::Now();
  EXPECT_EQ(ApiExecutor::ObtainContext(), nullptr);
  EXPECT_GE(absl::Now() - start, absl::Nanoseconds(ApiExecutor::kObtainContextTimeoutNs));
  EXPECT_THAT(TakeLogLines(kLogError),
              Contains("Failed to UlxGetDevice after 2 seconds. Returning nullptr."));

  EXPECT_EQ(UlxDeleteDevice(holder), ULX_SUCCESS);
  EXPECT_NE(ApiExecutor::ObtainContext(), nullptr);
}

TEST(ApiExecutorRecordsTest, FinalizeRecordsAndParameterSettingsOfADescription) {
  struct Row {
    int64_t width, height, planes, components, bits, pixel_group_bits;
    int64_t pixel_group_stride, component_stride;  // expected, in bytes
    uint32_t dimensions;
    UlxNumericType element_type;
  };
  const Row rows[] = {
      {64, 1, 1, 1, 16, 16, 0, 0, 1, ULX_UINT16},  // one component per plane: no strides
      {64, 1, 3, 1, 8, 8, 0, 0, 3, ULX_UINT8},
      {8, 4, 2, 4, 16, 64, 8, 2, 4, ULX_UINT16},   // whole-byte components: both strides
      {8, 4, 1, 2, 10, 20, 0, 0, 4, ULX_UINT10},   // components of 10 bits: none
      {1, 1, 1, 1, 32, 32, 0, 0, 1, ULX_UINT32},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height) + "x" + std::to_string(row.planes) +
                 "x" + std::to_string(row.components));
    ApiBuffer buffer;
    BufferDescription& d = buffer.dma_desc_;
    d.width_ = row.width;
    d.height_ = row.height;
    d.planes_ = row.planes;
    d.components_per_plane_ = row.components;
    d.bits_per_component_ = row.bits;
    d.pixelgroup_stride_in_bits_ = row.pixel_group_bits;
    d.row_stride_in_bytes_ = 1000;
    d.plane_stride_in_bytes_ = 5000;
    d.base_address_ = 0x1234;
    buffer.node_ = reinterpret_cast<UlxNode*>(uintptr_t{0x10});
    buffer.device_buffer_ = reinterpret_cast<UlxDeviceBufferHandle>(uintptr_t{0x20});
    const UlxFinalizeBufferInfo info = ApiExecutor::MakeFinalizeBufferInfo(buffer);
    EXPECT_EQ(info.node, buffer.node_);
    EXPECT_EQ(info.buffer_config.buffer_type, ULX_DEVICE_BUFFER);
    EXPECT_EQ(info.buffer_config.buffer, buffer.device_buffer_);
    EXPECT_EQ(info.buffer_config.offset, 0);
    EXPECT_EQ(info.buffer_config.strides[0], row.pixel_group_stride);
    EXPECT_EQ(info.buffer_config.strides[1], 1000);
    EXPECT_EQ(info.buffer_config.strides[2], 5000);
    EXPECT_EQ(info.buffer_config.strides[3], row.component_stride);

    const UlxParameterSetting ps = ApiExecutor::MakeParameterSetting(d);
    EXPECT_EQ(ps.node, nullptr);
    EXPECT_EQ(ps.name, nullptr);
    EXPECT_EQ(ps.type.shape.dimensions, row.dimensions);
    const int64_t extents[] = {row.width, row.height, row.planes, row.components};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(ps.type.shape.dim[i].extent, static_cast<uint64_t>(extents[i]));
      EXPECT_EQ(ps.type.shape.dim[i].kind, ULX_ACTUAL_SIZE);
      EXPECT_EQ(ps.type.shape.dim[i].min, 0);
    }
    EXPECT_EQ(ps.type.element_type, row.element_type);
    EXPECT_EQ(ps.value, reinterpret_cast<const void*>(uintptr_t{0x1234}));
  }
  // A MIPI stream's record carries its kind.
  ApiBuffer mipi;
  mipi.is_mipi_ = 1;
  EXPECT_EQ(ApiExecutor::MakeFinalizeBufferInfo(mipi).buffer_config.buffer_type, ULX_MIPI_BUFFER);
  ApiBuffer no_planes;
  no_planes.dma_desc_.planes_ = 0;
  EXPECT_DEATH(ApiExecutor::MakeFinalizeBufferInfo(no_planes), "Check failed: api_buffer.dma_desc_.planes_ > 0 ");
  ApiBuffer odd;
  odd.dma_desc_.components_per_plane_ = 3;
  odd.dma_desc_.bits_per_component_ = 8;
  odd.dma_desc_.pixelgroup_stride_in_bits_ = 20;
  EXPECT_DEATH(ApiExecutor::MakeFinalizeBufferInfo(odd),
               "Check failed: api_buffer.dma_desc_.pixelgroup_stride_in_bits_ % 8 == 0 ");
}

// A model that gives up the data of its input __in for a one-byte placeholder while it is prepared.
class PlaceholderModel : public FileModel {
 public:
  using FileModel::FileModel;
  UlxError PrepareModelBuffers(const proto::FrontendConfig& config) override {
    FileModel::PrepareModelBuffers(config);
    loaded_bytes = execution_stage_list().at(0).input_parameters.at("__in").device_buffer_->size_bytes();
    return DeleteDefaultBufferData(0, "__in");
  }
  uint64_t loaded_bytes = 0;  // the size of the buffer the placeholder replaces
};

TEST_F(ApiExecutorTest, DefaultBufferDataGivesWayToAPlaceholder) {
  base_logging::FLAGS_v = 1;
  {
    PlaceholderModel model("Scaler", folder_ + "/model.cfg", folder_);
    base_testing::TakeAndroidLog();
    ASSERT_EQ(model.Prepare(), ULX_SUCCESS);
    const std::vector<std::string> lines = TakeLogLines(kLogVerbose1, "api_executor.cc");
    EXPECT_THAT(lines, Contains("COMPLETED UlxDeleteDeviceBuffer(api_buffer.device_buffer_)"));
    EXPECT_THAT(lines, Contains("COMPLETED UlxCreateDeviceBufferManaged( GetBufferAllocator(), 1, "
                                "kUlxDefaultDeviceBufferAlignment, kUlxDefaultDeviceBufferHeap, 0, "
                                "&api_buffer.device_buffer_)"));
    const UlxDeviceBufferHandle placeholder = Buffer(&model, 0, "__in");
    ASSERT_NE(placeholder, nullptr);
    // A new one-byte buffer (its address may be the freed one's).
    EXPECT_GT(model.loaded_bytes, 1u);
    EXPECT_EQ(placeholder->size_bytes(), 1u);
    // The buffer of an output can be replaced too; a name in neither list stops the process.
    EXPECT_EQ(model.DeleteDefaultBufferData(1, "__out"), ULX_SUCCESS);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(model.DeleteDefaultBufferData(1, "__in"), "Check failed: entry != stage.output_parameters.end");
  }
  // The destructor freed the placeholders (the live-buffer list would stop a double deletion).
}

// In the fixture, which shows the link's server node before the first executor takes the test.
TEST_F(ApiExecutorTest, BaseFolderFromTheEnvironmentWithATrailingSlash) {
  struct Row {
    const char* value;  // null: not set
    std::string expected;
  };
  const Row rows[] = {
      {"/data/pcg", "/data/pcg/"},
      {"/data/pcg/", "/data/pcg/"},
      {nullptr, "/tmp/ApiExecutorPCGs/"},
  };
  for (const Row& row : rows) {
    if (row.value != nullptr) {
      setenv("ML_IPU_PRECOMPILED_GRAPH_PATH", row.value, 1);
    } else {
      unsetenv("ML_IPU_PRECOMPILED_GRAPH_PATH");
    }
    struct Bare : ApiExecutor {
      Bare() : ApiExecutor("M") {}
      UlxError PrepareModelBuffers(const proto::FrontendConfig&) override { return ULX_SUCCESS; }
      const proto::FrontendConfig* GetFrontendConfig() override { return nullptr; }
    } executor;
    EXPECT_EQ(executor.pcg_base_path(), row.expected) << (row.value ? row.value : "unset");
    EXPECT_FALSE(executor.IsPrepared());
  }
  unsetenv("ML_IPU_PRECOMPILED_GRAPH_PATH");
}

TEST_F(ApiExecutorTest, PreparesOnceSavesEachStageAndLendsTheContextAcrossUses) {
  auto model = Model();
  ASSERT_EQ(model->Prepare(), ULX_SUCCESS);
  EXPECT_EQ(model->prepare_model_buffers_calls, 1);
  ASSERT_EQ(model->execution_stage_list().size(), 2u);
  EXPECT_TRUE(model->IsPrepared());
  EXPECT_EQ(&model->LastExecutionStage(), &model->execution_stage_list().at(1));
  // Nothing of the device stays: no device, compiled graph or graph.
  EXPECT_EQ(model->device(), nullptr);
  EXPECT_EQ(model->graph(), nullptr);
  for (ApiExecutionStage& stage : model->execution_stage_list()) EXPECT_EQ(stage.compiled_graph, nullptr);
  // The saving loop leaves the current index at 0.
  EXPECT_EQ(model->current_stage_index(), 0);
  // One device buffer serves both stages for __mid.
  EXPECT_EQ(Buffer(model.get(), 0, "__mid"), Buffer(model.get(), 1, "__mid"));
  EXPECT_NE(model->precompiled_graphs(), nullptr);

  // The folder layout: <base>/Scaler0/Scaler.pcg, <base>/Scaler1/Scaler.pcg, binaries in bpisa_dir.
  EXPECT_EQ(List(pcg_base_), (std::vector<std::string>{"Scaler0", "Scaler1", "bpisa_dir"}));
  EXPECT_EQ(List(pcg_base_ + "/Scaler0"), std::vector<std::string>{"Scaler.pcg"});
  EXPECT_EQ(List(pcg_base_ + "/Scaler1"), std::vector<std::string>{"Scaler.pcg"});
  EXPECT_EQ(List(pcg_base_ + "/bpisa_dir").size(), 2u);
  struct stat info = {};
  ASSERT_EQ(stat((pcg_base_ + "/Scaler0").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  // Prepare raised the thread to real-time round robin where the process may.
  int policy = 0;
  sched_param priority = {};
  ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &priority), 0);
  if (geteuid() == 0) {
    EXPECT_EQ(policy, SCHED_RR);
  }

  // A second Prepare does nothing, logs nothing.
  base_logging::FLAGS_v = 2;
  base_testing::TakeAndroidLog();
  EXPECT_EQ(model->Prepare(), ULX_SUCCESS);
  for (const auto& entry : base_testing::TakeAndroidLog()) EXPECT_EQ(entry.text.find("api_executor.cc"), std::string::npos) << entry.text;
  EXPECT_EQ(model->prepare_model_buffers_calls, 1);

  std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
  ASSERT_NE(context, nullptr);
  UlxDevice* device = context->device();
  EXPECT_EQ(model->SetResources(std::move(context)), ULX_SUCCESS);
  EXPECT_EQ(model->device(), device);
  ASSERT_EQ(model->CreateJobs(), ULX_SUCCESS);
  const std::vector<std::string> info_lines = TakeLogLines(kLogVerbose1, "api_executor.cc");
  EXPECT_THAT(info_lines, Contains("CALLING UlxCreateJob(execution_stage_list_.at(i).compiled_graph, "
                                   "&execution_stage_list_.at(i).job)"));
  EXPECT_THAT(info_lines, Contains("COMPLETED SetupForFinalizeBuffers()"));
  UlxJob* first_job = model->execution_stage_list().at(0).job;
  ASSERT_NE(first_job, nullptr);
  // A second CreateJobs: the message, no second set.
  EXPECT_EQ(model->CreateJobs(), ULX_SUCCESS);
  EXPECT_THAT(TakeLogLines(kLogVerbose2, "api_executor.cc"),
              Contains("ApiExecutor::Prepare was called while already prepared. This is a no-op."));
  EXPECT_EQ(model->execution_stage_list().at(0).job, first_job);
  // Records: inputs with a device buffer and outputs.
  EXPECT_EQ(model->execution_stage_list().at(0).finalize_buffer_infos.size(), 2u);
  EXPECT_EQ(model->execution_stage_list().at(1).finalize_buffer_info_by_name.at("__out")->buffer_config.buffer,
            Buffer(model.get(), 1, "__out"));
  base_logging::FLAGS_v = 0;

  ASSERT_EQ(model->FinalizeBuffers(), ULX_SUCCESS);

  // The context goes back and serves a second use of the model.
  Release(model.get());
  EXPECT_EQ(model->device(), nullptr);
  EXPECT_FALSE(model->jobs_created());
  for (ApiExecutionStage& stage : model->execution_stage_list()) {
    EXPECT_EQ(stage.job, nullptr);
    EXPECT_TRUE(stage.finalize_buffer_infos.empty());
  }
  context = ApiExecutor::ObtainContext();
  ASSERT_NE(context, nullptr);
  model->SetResources(std::move(context));
  ASSERT_EQ(model->CreateJobs(), ULX_SUCCESS);
  ASSERT_EQ(model->FinalizeBuffers(), ULX_SUCCESS);
  Release(model.get());
}

TEST_F(ApiExecutorTest, RepeatingJobCallsBeforeOneIsSetAreRefused) {
  auto model = RunnableModel();
  EXPECT_TRUE(model->asynchronous());
  EXPECT_EQ(model->RunRepeatingJobAsync(0), ULX_FAILURE);
  EXPECT_EQ(model->WaitRepeatingJob(0), ULX_FAILURE);
  EXPECT_EQ(model->ClearRepeatingJob(), ULX_FAILURE);
  EXPECT_FALSE(model->repeating_job_state().set);
  EXPECT_EQ(model->repeating_job_state().jobs_in_flight, 0);
  Release(model.get());
}

// The device's line-buffer set-up fails once (both record forms); the job's configuration meets it
// before anything else runs.
void FailNextLineBufferSetup(platform::SimulatedIpu* ipu) {
  ipu->FailNextRequests(ipu_driver::kSetupLineBufferNewer, EIO);
  ipu->FailNextRequests(ipu_driver::kSetupLineBufferOlder, EIO);
}

TEST_F(ApiExecutorTest, HostApiFailuresAreLoggedAndReturned) {
  auto model = RunnableModel();
  TakeLogLines(kLogError);
  FailNextLineBufferSetup(ipu_.get());
  const UlxError status = model->RunJobSync(1);
  EXPECT_NE(status, ULX_SUCCESS);
  EXPECT_THAT(TakeLogLines(kLogError, "api_executor.cc"),
              Contains("FAILED: UlxExecuteJob(execution_stage_list_.at(job_index).job)with error code: " +
                       std::to_string(status)));
  // A repeating job whose configuration fails is not set.
  FailNextLineBufferSetup(ipu_.get());
  const UlxError loaded = model->SetRepeatingJob(0);
  EXPECT_NE(loaded, ULX_SUCCESS);
  EXPECT_THAT(TakeLogLines(kLogError, "api_executor.cc"),
              Contains("FAILED: UlxLoadDeviceConfig(execution_stage_list_.at(job_index).job)with error code: " +
                       std::to_string(loaded)));
  EXPECT_FALSE(model->repeating_job_state().set);
  EXPECT_EQ(model->RunRepeatingJobAsync(0), ULX_FAILURE);
  Release(model.get());
}

// Without the link's server node (a fresh process: the node test is made once per process) the
// repeating job needs no device configuration: its refusals, and a launch that fails inside the call.
TEST_F(ApiExecutorTest, SynchronousRepeatingJobRefusalsAndAFailedLaunch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::UnregisterDevice(kServerNode);
        auto model = RunnableModel();
        bool ok = !model->asynchronous();
        ok = ok && model->SetRepeatingJob(1) == ULX_SUCCESS;
        ok = ok && model->SetRepeatingJob(0) == ULX_FAILURE;
        ok = ok && model->repeating_job_state().repeating_job_index == 1;
        ok = ok && model->RunRepeatingJobAsync(0) == ULX_FAILURE;
        ok = ok && model->WaitRepeatingJob(1) == ULX_FAILURE;
        TakeLogLines(kLogError);
        FailNextLineBufferSetup(ipu_.get());
        const UlxError status = model->RunRepeatingJobAsync(1);
        ok = ok && status != ULX_SUCCESS && model->repeating_job_state().jobs_in_flight == 0;
        const std::vector<std::string> errors = TakeLogLines(kLogError, "api_executor.cc");
        const std::string code = "with error code: " + std::to_string(status);
        ok = ok && errors.size() == 2 &&
             errors[0] == "FAILED: UlxExecuteJob(execution_stage_list_.at(job_index).job)" + code &&
             errors[1] == "FAILED: RunJobSync(job_index)" + code;
        ok = ok && model->ClearRepeatingJob() == ULX_SUCCESS && !model->repeating_job_state().set;
        ok = ok && model->ClearRepeatingJob() == ULX_FAILURE;
        Release(model.get());
        _exit(ok && !::testing::Test::HasFailure() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The node test and the flag are per process: a child that prepares from the graphs saved here,
// with the programs' text gone (a compile would stop it), and creates its jobs.
TEST_F(ApiExecutorTest, ASecondProcessPreparesFromTheSavedGraphs) {
  {
    auto model = Model();
    ASSERT_EQ(model->Prepare(), ULX_SUCCESS);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        UsePregeneratedGraphsOnly();
        base_testing::TakeAndroidLog();
        auto model = RunnableModel();
        const bool compiled = LoggedAProgramLoad();
        // Without compiling, the current index stays at the last stage.
        const bool last = model->current_stage_index() == 1;
        Release(model.get());
        _exit(::testing::Test::HasFailure() || compiled || !last ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ApiExecutorTest, PreloadFailuresAreAnswered) {
  // The graphs were never saved: the preload finds none, and creating the compiled graphs fails.
  base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, true);
  auto model = Model();
  TakeLogLines(kLogError);
  EXPECT_EQ(model->Prepare(), ULX_FAILURE);
  EXPECT_THAT(TakeLogLines(kLogError, "api_executor.cc"),
              Contains("FAILED: UlxPreloadPrecompiledGraphs(pcg_base_path_.c_str(), pcg_file_name.c_str(), "
                       "bpisa_dir.c_str(), &precompiled_graphs_)with error code: 1"));
}

TEST_F(ApiExecutorTest, ABrokenSavedGraphIsALoadFailure) {
  {
    auto model = Model();
    ASSERT_EQ(model->Prepare(), ULX_SUCCESS);
  }
  // Truncated stage 1.
  const std::string pcg = pcg_base_ + "/Scaler1/Scaler.pcg";
  ASSERT_EQ(truncate(pcg.c_str(), 10), 0);
  base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, true);
  auto model = Model();
  ASSERT_EQ(model->Prepare(), ULX_SUCCESS);
  model->SetResources(ApiExecutor::ObtainContext());
  TakeLogLines(kLogError);
  const UlxError status = model->CreateJobs();
  EXPECT_NE(status, ULX_SUCCESS);
  EXPECT_THAT(TakeLogLines(kLogError, "api_executor.cc"),
              Contains(HasSubstr("FAILED: UlxCreateCompiledGraph( precompiled_graphs_, absl::StrCat(model_name_, "
                                 "i).c_str(), nodes.data(), node_names.data(), nodes.size(), &cgi, "
                                 "&execution_stage.compiled_graph)with error code: ")));
  EXPECT_FALSE(model->jobs_created());
  Release(model.get());
}

TEST_F(ApiExecutorTest, RefusesPrecompiledGraphsOthersCanWrite) {
  {
    auto model = Model();
    ASSERT_EQ(model->Prepare(), ULX_SUCCESS);
  }
  base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, true);
  const std::string paths[] = {pcg_base_ + "/", pcg_base_ + "/Scaler0", pcg_base_ + "/Scaler1/Scaler.pcg",
                               pcg_base_ + "/bpisa_dir", pcg_base_ + "/bpisa_dir/" + List(pcg_base_ + "/bpisa_dir")[0]};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    struct stat info = {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    for (mode_t extra : {mode_t{S_IWOTH}, mode_t{S_IWGRP}}) {
      ASSERT_EQ(chmod(path.c_str(), (info.st_mode & 07777) | extra), 0);
      auto model = Model();
      TakeLogLines(kLogError);
      EXPECT_EQ(model->Prepare(), ULX_FAILURE);
      EXPECT_THAT(TakeLogLines(kLogError, "api_executor.cc"),
                  Contains(HasSubstr("Refusing precompiled graphs at " + path + ": writable by other users")));
      EXPECT_EQ(model->precompiled_graphs(), nullptr);
    }
    ASSERT_EQ(chmod(path.c_str(), info.st_mode & 07777), 0);
  }
  // Another user's file.
  const std::string pcg = pcg_base_ + "/Scaler0/Scaler.pcg";
  ASSERT_EQ(chown(pcg.c_str(), 4242, 4242), 0);
  {
    auto model = Model();
    TakeLogLines(kLogError);
    EXPECT_EQ(model->Prepare(), ULX_FAILURE);
    EXPECT_THAT(TakeLogLines(kLogError, "api_executor.cc"),
                Contains(HasSubstr("Refusing precompiled graphs at " + pcg + ": owned by user 4242")));
  }
  ASSERT_EQ(chown(pcg.c_str(), geteuid(), getegid()), 0);
  auto trusted = Model();
  EXPECT_EQ(trusted->Prepare(), ULX_SUCCESS);
}

TEST_F(ApiExecutorTest, MisuseStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto model = Model();
  EXPECT_DEATH(model->SetResources(nullptr), "Check failed: context SetResources was called with a nullptr");
  EXPECT_DEATH(model->ReleaseResources(),
               "Check failed: device\\(\\) ReleaseResources should not be called while no device is owned.");
  EXPECT_DEATH(model->CreateJobs(),
               "Check failed: IsPrepared\\(\\) Prepare needs to be called before Run can be called");
  ASSERT_EQ(model->Prepare(), ULX_SUCCESS);
  EXPECT_DEATH(model->CreateJobs(),
               "Check failed: device\\(\\) CreateJobs was called before ObtainContext was called.");
  std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
  ASSERT_NE(context, nullptr);
  model->SetResources(std::move(context));
  EXPECT_DEATH(model->SetResources(nullptr),
               "Check failed: !device\\(\\) SetResources should not be called while another device is owned.");
  EXPECT_DEATH(model->RunJobSync(2), "Check failed: index >= 0");
  EXPECT_DEATH(model->SetLateParameter(0, "__nothing", nullptr), "Check failed: entry != stage.input_parameters.end");
  model->ReleaseResources();
}

TEST_F(ApiExecutorTest, ConfigurationErrorsStopPrepare) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Empty : ApiExecutor {
    Empty() : ApiExecutor("E") {}
    UlxError PrepareModelBuffers(const proto::FrontendConfig&) override { return ULX_SUCCESS; }
    const proto::FrontendConfig* GetFrontendConfig() override { return nullptr; }
  };
  EXPECT_DEATH(Empty().Prepare(), "Unable to obtain the Job's FrontendConfig proto description.");
  std::string cfg;
  {
    std::ifstream file(folder_ + "/model.cfg");
    cfg.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  const std::string two_sets = cfg.substr(0, cfg.find("golden { name: \"__mid\"")) + "}\n input_set {" +
                               cfg.substr(cfg.find("golden { name: \"__mid\""));
  std::ofstream(folder_ + "/model.cfg") << two_sets;
  EXPECT_DEATH(Model()->Prepare(), "test_config.input_set_size\\(\\) == 1.*Only single inputs per launch are supported.");
  // Every input must be named in the input set.
  std::string missing = cfg;
  const std::string in_input = "input { name: \"__in\" pattern: XYZ }";
  missing.replace(missing.find(in_input), in_input.size(), "");
  std::ofstream(folder_ + "/model.cfg") << missing;
  EXPECT_DEATH(Model()->Prepare(), "No Input input_file found for buffer name: __in");
  // Also an input connected between launches, looked up before its stage is built.
  std::string connected = cfg;
  const std::string mid_input = "input { name: \"__mid\" filename: \"mid.tmp\" }";
  connected.replace(connected.find(mid_input), mid_input.size(), "");
  std::ofstream(folder_ + "/model.cfg") << connected;
  EXPECT_DEATH(Model()->Prepare(), "No Input input_file found for buffer name: __mid");
  // With the flag on the stage is only built, and the lookup comes first too.
  base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, true);
  std::ofstream(folder_ + "/model.cfg") << connected;
  EXPECT_DEATH(Model()->Prepare(), "No Input input_file found for buffer name: __mid");
}

}  // namespace
