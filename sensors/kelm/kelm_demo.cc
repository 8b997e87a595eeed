// A short sensor-hub session for the demo: libkelm against the kelm_debug_simd program, whose run
// directory is VENDOR_QMI_RUN_DIR. Connects, has the service send a calibration and a log indication,
// restarts the service and waits for the reconnect, then forces a crash. What libkelm logs goes to standard
// error; the files it writes are under VENDOR_PATH_ROOT.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <android/log.h>

#include "platform/qmi/kelm_debug_sim/kelm_debug_sim_control.h"
#include "platform/qmi/qmi_transport.h"
#include "sensors/kelm/kelm.h"
#include "sensors/kelm/kelm_client.h"

namespace {

using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

int main() {
  const char* run_dir_env = getenv(platform::qmi::kRunDirVariable);
  if (run_dir_env == nullptr) {
    fprintf(stderr, "kelm_demo: %s is not set\n", platform::qmi::kRunDirVariable);
    return 2;
  }
  const std::string run_dir = run_dir_env;
  auto command = [&](const std::string& line) {
    const std::string reply = platform::qmi::KelmDebugSimCommand(run_dir, line);
    printf("service> %s\n  %s\n", line.c_str(), reply.c_str());
    return reply;
  };
  auto set_up_seen = [&] { return platform::qmi::KelmDebugSimCommand(run_dir, "requests").rfind("ok 2 ", 0) == 0; };

  __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);  // the debug lines too
  kelm_init();
  if (!WaitUntil(set_up_seen, 10s)) return 1;
  command("requests");
  // A gyroscope calibration (TLV 0x11, 70 bytes: offset[0] = 0.5) and a log batch of two entries.
  command("ind 5 114600" "0000003f" + std::string(132, '0'));
  command("ind 3 01" "2300" "2100" "e8030000" "0002" "68656c6c6f2066726f6d20534c504900" "d2040000" "0201" "626f6f7400"
          "10" "0400" "03000000" "11" "0400" "e8030000");
  std::this_thread::sleep_for(200ms);

  command("clear");
  command("restart 300");
  if (!WaitUntil(set_up_seen, 10s)) return 1;
  command("requests");

  command("clear");
  kelm_trigger_crash(0x42);
  // The processor restarts: the crash request, then the set-up of the reconnect.
  if (!WaitUntil([&] { return platform::qmi::KelmDebugSimCommand(run_dir, "requests").rfind("ok 3 ", 0) == 0; }, 10s)) {
    return 1;
  }
  command("requests");
  kelm::ReleaseClient();
  return 0;
}
