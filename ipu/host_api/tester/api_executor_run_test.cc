// Runs of the two-stage model's jobs on the simulated IPU with program execution: real pixels through
// the chained stages, from graphs compiled here or in an earlier process, finalize records re-pointed
// between launches, and repeating jobs on the job queue and in the launch call.
#include "ipu/host_api/tester/api_executor_test_fixture.h"
#include "platform/ipu/ipu_driver_interface.h"

namespace {

namespace ipu_driver = platform::ipu_driver;

using namespace ::api_executor_testing;  // NOLINT

TEST_F(ApiExecutorTest, RunsTheChainedStagesAcrossTwoUses) {
  auto model = RunnableModel();
  RunAndCheck(model.get());
  RunAndCheck(model.get());
  Release(model.get());
  model->SetResources(ApiExecutor::ObtainContext());
  ASSERT_EQ(model->CreateJobs(), ULX_SUCCESS);
  ASSERT_EQ(model->FinalizeBuffers(), ULX_SUCCESS);
  RunAndCheck(model.get());
  Release(model.get());
}

// A ".hwcfg" file named by the flag: the model is compiled for and run on the IPU the file
// describes (the simulated IPU's own configuration, with two of its processors and three of its
// pools), and the pixels come out right.
TEST_F(ApiExecutorTest, RunsTheChainedStagesOnTheIpuAHardwareConfigurationFileDescribes) {
  const std::string path = folder_ + "/two_stps.hwcfg";
  std::ofstream(path)
      << "hardware_id: 8 num_stencil_processors: 2 num_line_buffer_pools: 3\n"
         "stencil_processor_config { type: 'managed_adapter' sheet_generator_config {\n"
         "  sheet_request_delay: 29 } request_throttle_rate: 0.5 request_throttle_window: 2 }\n"
         "line_buffer_pool_config { type: 'streaming_fullwidth_adapter' size_kbytes: 256\n"
         "  max_num_line_buffers: 8 max_num_line_buffer_channels: 256 lbp_version: OSKEL }\n"
         "noc_config { type: 'wide_mesh' }\n"
         "dma_config { type: 'complex' mipi_input_noc_outstanding: 8 }\n"
         "dram_config { type: 'host' burst_length_in_bytes: 32 latency_in_cycles: 88\n"
         "  requests_in_flight: 40 }\n"
         "compiler_config { linebuffer_latency: 12 ulx_api_translator_config: TARVOS }\n"
         "mipi_config { num_streams_per_mipi_output_interface: 4\n"
         "  mipi_output_first_dma_channel_id: 12 mipi_output_interfaces_share_dma_channels: true }\n"
         "clock_period_ps: 1666 has_mipi: true hardware_version_major: 1 isa_version: TARVOS\n";
  FLAGS_hwcfg = path;
  auto model = RunnableModel();
  ASSERT_NE(model->device(), nullptr);
  EXPECT_EQ(model->device()->hardware_config_file(), path);
  EXPECT_THAT(model->device()->resource_allocator()->stp_ids(), ElementsAre(1, 2));
  EXPECT_EQ(ipu_->ResourceOwner(platform::IpuResource::kStp, 3), 0) << "left free";
  RunAndCheck(model.get());
  Release(model.get());
  FLAGS_hwcfg = "";
}

TEST_F(ApiExecutorTest, ASecondProcessPreparesFromTheSavedGraphsWithoutCompiling) {
  {
    auto model = Model();
    ASSERT_EQ(model->Prepare(), ULX_SUCCESS);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        UsePregeneratedGraphsOnly();
        // The child ran the test from its start: the saving model above compiled in this process too.
        base_testing::TakeAndroidLog();
        auto model = RunnableModel();
        RunAndCheck(model.get());
        const bool compiled = LoggedAProgramLoad();
        Release(model.get());
        _exit(::testing::Test::HasFailure() || compiled ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ApiExecutorTest, FinalizeRecordsMoveTheDataBetweenLaunches) {
  auto model = RunnableModel();
  RunAndCheck(model.get());
  // Stage 1 reads from __in's device buffer now and writes into __mid's.
  ApiExecutionStage& add = model->execution_stage_list().at(1);
  add.finalize_buffer_info_by_name.at("__mid")->buffer_config.buffer = Buffer(model.get(), 0, "__in");
  add.finalize_buffer_info_by_name.at("__out")->buffer_config.buffer = Buffer(model.get(), 0, "__mid");
  ASSERT_EQ(model->FinalizeBuffers(), ULX_SUCCESS);
  const std::vector<uint16_t> in = ReadImage(Buffer(model.get(), 0, "__in"));
  const std::vector<uint16_t> out_before = ReadImage(Buffer(model.get(), 1, "__out"));
  ASSERT_EQ(model->RunJobSync(1), ULX_SUCCESS);
  const std::vector<uint16_t> mid = ReadImage(Buffer(model.get(), 0, "__mid"));
  for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(mid[i], static_cast<uint16_t>(in[i] + 5)) << i;
  EXPECT_EQ(ReadImage(Buffer(model.get(), 1, "__out")), out_before);
  Release(model.get());
}

// The second launch is enqueued while the first runs: the device queues its transfers behind the
// first launch's, and it writes where its finalize records point by then.
TEST_F(ApiExecutorTest, RepeatingJobsOnTheJobQueue) {
  auto model = RunnableModel();
  ASSERT_TRUE(model->asynchronous());
  // Refusals answer 1 and change nothing.
  EXPECT_EQ(model->RunRepeatingJobAsync(0), ULX_FAILURE);
  EXPECT_EQ(model->WaitRepeatingJob(0), ULX_FAILURE);
  EXPECT_EQ(model->ClearRepeatingJob(), ULX_FAILURE);
  ASSERT_EQ(model->SetRepeatingJob(0), ULX_SUCCESS);
  EXPECT_EQ(model->SetRepeatingJob(1), ULX_FAILURE);
  EXPECT_EQ(model->WaitRepeatingJob(0), ULX_FAILURE);
  EXPECT_EQ(model->RunRepeatingJobAsync(1), ULX_FAILURE);
  // Two launches outstanding, a third refused, waits in order.
  ASSERT_EQ(model->RunRepeatingJobAsync(0), ULX_SUCCESS);
  ApiExecutionStage& scale = model->execution_stage_list().at(0);
  scale.finalize_buffer_info_by_name.at("__mid")->buffer_config.buffer = Buffer(model.get(), 1, "__out");
  ASSERT_EQ(model->FinalizeBuffers(), ULX_SUCCESS);
  ASSERT_EQ(model->RunRepeatingJobAsync(0), ULX_SUCCESS);
  EXPECT_EQ(model->repeating_job_state().jobs_in_flight, 2);
  EXPECT_EQ(model->RunRepeatingJobAsync(0), ULX_FAILURE);
  EXPECT_EQ(model->ClearRepeatingJob(), ULX_FAILURE);
  EXPECT_TRUE(model->repeating_job_state().set);
  EXPECT_EQ(model->WaitRepeatingJob(1), ULX_FAILURE);
  ASSERT_EQ(model->WaitRepeatingJob(0), ULX_SUCCESS);
  EXPECT_EQ(model->repeating_job_state().jobs_in_flight, 1);
  ASSERT_EQ(model->WaitRepeatingJob(0), ULX_SUCCESS);
  EXPECT_EQ(model->WaitRepeatingJob(0), ULX_FAILURE);
  ASSERT_EQ(model->ClearRepeatingJob(), ULX_SUCCESS);
  EXPECT_FALSE(model->repeating_job_state().set);
  // Each launch computed __in * 3: the first into __mid, the second into __out.
  const std::vector<uint16_t> in = ReadImage(Buffer(model.get(), 0, "__in"));
  const std::vector<uint16_t> mid = ReadImage(Buffer(model.get(), 0, "__mid"));
  const std::vector<uint16_t> out = ReadImage(Buffer(model.get(), 1, "__out"));
  for (size_t i = 0; i < in.size(); ++i) {
    ASSERT_EQ(mid[i], static_cast<uint16_t>(in[i] * 3)) << i;
    ASSERT_EQ(out[i], static_cast<uint16_t>(in[i] * 3)) << i;
  }
  Release(model.get());
}

TEST_F(ApiExecutorTest, WithoutTheServerNodeRepeatingJobsRunInTheLaunchCall) {
  // The node test is made once per process: a fresh process without the node.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::UnregisterDevice(kServerNode);
        auto model = RunnableModel();
        bool ok = !model->asynchronous();
        ok = ok && model->SetRepeatingJob(1) == ULX_SUCCESS;
        base_logging::FLAGS_v = 1;
        base_testing::TakeAndroidLog();
        ok = ok && model->RunRepeatingJobAsync(1) == ULX_SUCCESS;
        // The launch ran to completion inside the call.
        const std::vector<std::string> lines = TakeLogLines(kLogVerbose1, "api_executor.cc");
        ok = ok && lines.size() == 4 && lines[0] == "CALLING RunJobSync(job_index)" &&
             lines[3] == "COMPLETED RunJobSync(job_index)";
        ok = ok && model->RunRepeatingJobAsync(1) == ULX_SUCCESS;
        ok = ok && model->RunRepeatingJobAsync(1) == ULX_SUCCESS;
        ok = ok && model->repeating_job_state().jobs_in_flight == 3;
        ok = ok && model->ClearRepeatingJob() == ULX_FAILURE;
        for (int i = 0; i < 3; ++i) ok = ok && model->WaitRepeatingJob(1) == ULX_SUCCESS;
        ok = ok && model->WaitRepeatingJob(1) == ULX_FAILURE;
        ok = ok && model->ClearRepeatingJob() == ULX_SUCCESS;
        Release(model.get());
        _exit(ok && !::testing::Test::HasFailure() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A one-stage model whose program adds entry 1 of the constants __k, a parameter input (one row,
// no transfer node), to every pixel of __in.
TEST_F(ApiExecutorTest, LateParametersSetPerJobReachTheProgram) {
  std::ofstream(folder_ + "/offset.visa")
      << "[offset]\n!visa\n"
         ".buffer __in IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
         ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
         ".buffer __k CONST[2].b16 1/1:1/1 [0..0][0..0][0..3][0..4294967295][0..4294967295] -1 -1 16\n"
         "input.b16 t1 <- __in, x, 1, 0, 1, y, 1, 0, 1, 0;\nldc.b16 st2 <- __k, 1;\nadd.b16 t2 <- t1, st2;\n"
         "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t2;\nterminate.b16;\n";
  std::ofstream(folder_ + "/offset.cfg") << R"(
      test {
        name: "offset"
        pipeline {
          isa_filename: "offset.visa"
          input_parameter { name: "__in" width: 64 height: 32 }
          input_parameter { name: "__k" width: 4 height: 1 }
          output_parameter { name: "__out" width: 64 height: 32 }
        }
        input_set {
          input { name: "__in" pattern: XYZ }
          input { name: "__k" value: 1 value: 2 value: 3 value: 4 }
        }
      })";
  FileModel model("Offset", folder_ + "/offset.cfg", folder_);
  ASSERT_EQ(model.Prepare(), ULX_SUCCESS);
  ASSERT_TRUE(model.execution_stage_list().at(0).input_parameters.at("__k").node_ == nullptr);
  model.SetResources(ApiExecutor::ObtainContext());
  ASSERT_EQ(model.CreateJobs(), ULX_SUCCESS);
  ASSERT_EQ(model.FinalizeBuffers(), ULX_SUCCESS);
  const std::vector<uint16_t> in = ReadImage(Buffer(&model, 0, "__in"));
  auto run_and_check = [&](int added) {
    ASSERT_EQ(model.RunJobSync(0), ULX_SUCCESS);
    const std::vector<uint16_t> out = ReadImage(Buffer(&model, 0, "__out"));
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], static_cast<uint16_t>(in[i] + added)) << i;
  };
  // The configuration's values, set up with the jobs; then each setting replaces them for the next run.
  run_and_check(2);
  const int16_t first[4] = {10, 20, 30, 40};
  ASSERT_EQ(model.SetLateParameter(0, "__k", first), ULX_SUCCESS);
  run_and_check(20);
  const int16_t second[4] = {0, -7, 0, 0};
  ASSERT_EQ(model.SetLateParameter(0, "__k", second), ULX_SUCCESS);
  run_and_check(-7);
  // An input that no constant of the program holds is refused and changes nothing.
  TakeLogLines(kLogError);
  std::vector<uint16_t> image(in.size(), 1);
  EXPECT_EQ(model.SetLateParameter(0, "__in", image.data()), ULX_NOT_FOUND);
  EXPECT_THAT(TakeLogLines(kLogError), ElementsAre("Parameter not found in application blobs: __in",
                                                   "FAILED: UlxSetLateParameters(stage.job, &ps, 1)with error code: " +
                                                       std::to_string(ULX_NOT_FOUND)));
  run_and_check(-7);
  Release(&model);
}

TEST_F(ApiExecutorTest, EnqueueFailuresAreLoggedAndReturned) {
  auto model = RunnableModel();
  TakeLogLines(kLogError);
  ASSERT_EQ(model->SetRepeatingJob(0), ULX_SUCCESS);
  ipu_->FailNextRequests(ipu_driver::kStartStp, EIO);
  const UlxError enqueued = model->RunRepeatingJobAsync(0);
  EXPECT_NE(enqueued, ULX_SUCCESS);
  EXPECT_EQ(model->repeating_job_state().jobs_in_flight, 0);
  EXPECT_THAT(TakeLogLines(kLogError, "api_executor.cc"),
              Contains("FAILED: UlxEnqueueJob(execution_stage_list_.at(job_index).job)with error code: " +
                       std::to_string(enqueued)));
  ASSERT_EQ(model->ClearRepeatingJob(), ULX_SUCCESS);
  Release(model.get());
}

// A failed wait ends its launch (the host API has stopped it): the next wait is for the launch
// behind it, and with none left the repeating job clears. An abandoned job is forgotten whole.
TEST_F(ApiExecutorTest, AFailedWaitEndsItsLaunchAndAJobCanBeAbandoned) {
  auto model = RunnableModel();
  ASSERT_TRUE(model->asynchronous());
  ASSERT_EQ(model->SetRepeatingJob(0), ULX_SUCCESS);
  ASSERT_EQ(model->RunRepeatingJobAsync(0), ULX_SUCCESS);
  ASSERT_EQ(model->RunRepeatingJobAsync(0), ULX_SUCCESS);
  ipu_->FailNextRequests(ipu_driver::kWaitInterrupts, EIO);
  EXPECT_NE(model->WaitRepeatingJob(0), ULX_SUCCESS);
  EXPECT_EQ(model->repeating_job_state().jobs_in_flight, 1);
  // The launch behind the failed one was stopped with it; its wait ends it either way.
  model->WaitRepeatingJob(0);
  EXPECT_EQ(model->repeating_job_state().jobs_in_flight, 0);
  EXPECT_EQ(model->WaitRepeatingJob(0), ULX_FAILURE);
  ASSERT_EQ(model->ClearRepeatingJob(), ULX_SUCCESS);

  ASSERT_EQ(model->SetRepeatingJob(0), ULX_SUCCESS);
  ASSERT_EQ(model->RunRepeatingJobAsync(0), ULX_SUCCESS);
  ASSERT_EQ(model->WaitRepeatingJob(0), ULX_SUCCESS);
  model->AbandonRepeatingJob();
  EXPECT_FALSE(model->repeating_job_state().set);
  EXPECT_EQ(model->repeating_job_state().jobs_in_flight, 0);
  // The device is whole again: the model runs and computes its pixels.
  RunAndCheck(model.get());
  Release(model.get());
}

}  // namespace
