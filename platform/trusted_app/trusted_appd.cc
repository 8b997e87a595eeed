// trusted_appd: the simulated secure world as a process of its own. Clients of other processes
// start and use its trusted applications through the client library (qseecom.h); tests script its
// faults through remote.h. Listens on "trusted_appd.sock" in the run directory (VENDOR_TA_RUN_DIR,
// default "/tmp/ta-<uid>") until SIGTERM or SIGINT.
//
// The simulated fingerprint application reads the fingerprint sensor (finger, print and navigation
// gesture) through the control socket of the process that owns the sensor (the fingerprint
// service), in the same run directory; while none serves there, no finger is on the sensor. TRUSTED_APPD_FINGERPRINT_VERSION, when set, is the
// version that application reports (to start a service against a mismatching build).
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/fingerprint_sensor/sensor_control.h"
#include "platform/trusted_app/remote.h"
#include "platform/trusted_app/secure_world.h"
#include "platform/trusted_app/simulated_fingerprint.h"

namespace {

volatile int stop_flag = 0;

void OnSignal(int) {
  stop_flag = 1;
}

}  // namespace

int main() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::string run_dir = platform::trusted_app::TrustedAppRunDir();
  if (mkdir(run_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    fprintf(stderr, "trusted_appd: cannot make %s: %s\n", run_dir.c_str(), strerror(errno));
    return 1;
  }
  // The run directory holds the only way in: it must be this user's own, open to nobody else.
  struct stat st;
  if (lstat(run_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 077) != 0) {
    fprintf(stderr, "trusted_appd: %s is not a private directory of this user\n", run_dir.c_str());
    return 1;
  }
  const std::string socket_path = run_dir + "/" + platform::trusted_app::kTrustedAppSocketName;
  platform::trusted_app::SecureWorld world;
  const char* version = getenv("TRUSTED_APPD_FINGERPRINT_VERSION");
  world.FingerprintApp()->Edit([&run_dir, version](platform::trusted_app::FingerprintAppScript& s) {
    s.sensor_level = [run_dir] {
      platform::SensorState state;
      return platform::SensorControlState(run_dir, &state) ? state.level : 0;
    };
    s.sensor_print = [run_dir] {
      platform::SensorState state;
      return platform::SensorControlState(run_dir, &state) ? state.print : 0u;
    };
    s.sensor_gesture = [run_dir] {
      uint32_t gesture = 0;
      return platform::SensorControlTakeGesture(run_dir, &gesture) ? gesture : 0u;
    };
    if (version != nullptr) s.version = version;
  });
  fprintf(stderr, "trusted_appd: serving on %s\n", socket_path.c_str());
  if (!platform::trusted_app::ServeSecureWorld(&world, socket_path, &stop_flag)) {
    fprintf(stderr, "trusted_appd: cannot serve on %s: %s\n", socket_path.c_str(), strerror(errno));
    return 1;
  }
  return 0;
}
