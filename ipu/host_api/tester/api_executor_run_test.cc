// Runs of the two-stage model's jobs on the simulated IPU with program execution: real pixels through
// the chained stages, from graphs compiled here or in an earlier process, finalize records re-pointed
// between launches, and repeating jobs on the job queue and in the launch call.
#include "ipu/host_api/tester/api_executor_test_fixture.h"

namespace {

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

TEST_F(ApiExecutorTest, EnqueueFailuresAreLoggedAndReturned) {
  auto model = RunnableModel();
  TakeLogLines(kLogError);
  ASSERT_EQ(model->SetRepeatingJob(0), ULX_SUCCESS);
  ipu_->FailNextRequests(kStartStp, EIO);
  const UlxError enqueued = model->RunRepeatingJobAsync(0);
  EXPECT_NE(enqueued, ULX_SUCCESS);
  EXPECT_EQ(model->repeating_job_state().jobs_in_flight, 0);
  EXPECT_THAT(TakeLogLines(kLogError, "api_executor.cc"),
              Contains("FAILED: UlxEnqueueJob(execution_stage_list_.at(job_index).job)with error code: " +
                       std::to_string(enqueued)));
  ASSERT_EQ(model->ClearRepeatingJob(), ULX_SUCCESS);
  Release(model.get());
}

}  // namespace
