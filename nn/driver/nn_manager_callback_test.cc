/*
 * Drives the callback directly, with no manager or server behind it. A table of reports, each made
 * from a second thread, checks the wake-up, the codes given to the end handler and the log lines.
 * A second test lets the waits run out.
 */
#include "nn/driver/nn_manager_callback.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ipu/link/testing/log_recorder.h"

namespace android {
namespace nn {
namespace tessarel_driver {
namespace {

TEST(NNManagerCallbackTest, ReportsWakeWaitersAndReachTheEndHandler) {
  struct Case {
    const char* name;
    void (*report)(NNManagerCallback&);
    bool started;
    bool stopped;
    std::vector<int32_t> ends;
    std::vector<std::pair<int, std::string>> lines;
  };
  const std::vector<Case> cases = {
      {"start", [](NNManagerCallback& c) { c.OnServiceStart(); }, true, false, {}, {{base_logging::INFO, "netrund started"}}},
      {"end by signal", [](NNManagerCallback& c) { c.OnServiceEnd(9); }, false, true, {9}, {{base_logging::INFO, "netrund exited9"}}},
      {"error", [](NNManagerCallback& c) { c.OnServiceError(3); }, true, true, {-1},
       {{base_logging::ERROR, "netrund error, error 3"}}},
      {"fatal error", [](NNManagerCallback& c) { c.OnServiceError(12); }, true, true, {-1},
       {{base_logging::ERROR, "netrund error, error 12"}, {base_logging::ERROR, "oskel fatal error"}}},
  };
  for (const Case& c : cases) {
    oskel_testing::LogRecorder log;
    std::vector<int32_t> ends;
    NNManagerCallback callback([&ends](int32_t code) { ends.push_back(code); });
    // The report comes on another thread while the waiter waits.
    std::thread reporter([&] { c.report(callback); });
    // Waits on a flag the report sets: a plain end leaves started_ false, so WaitStart would time
    // out there. If the report comes first, the flag is already set and the wait returns at once.
    const bool waited = c.started ? callback.WaitStart() : callback.WaitStop();
    // The handler fills ends on the reporter thread without a lock, so the join must precede the
    // comparison.
    reporter.join();
    EXPECT_TRUE(waited) << c.name;
    EXPECT_EQ(ends, c.ends) << c.name;
    for (const auto& [severity, text] : c.lines) EXPECT_TRUE(log.Has(severity, text)) << c.name << ": " << text;
    if (c.started && c.stopped) { EXPECT_TRUE(callback.WaitStop()) << c.name; }
  }
}

TEST(NNManagerCallbackTest, WaitsGiveUpAfterOneSecond) {
  NNManagerCallback callback(nullptr);
  // This wait and the last one each run their full second, so the test takes about two.
  EXPECT_FALSE(callback.WaitStart());
  callback.OnServiceStart();
  EXPECT_TRUE(callback.WaitStart());
  EXPECT_FALSE(callback.WaitStop());  // a start is no end
}

}  // namespace
}  // namespace tessarel_driver
}  // namespace nn
}  // namespace android
