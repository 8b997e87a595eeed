// fingerprint_client: a small client of the fingerprint service ("default") for the demo. It sets its
// callback and an active group in a fresh folder, enrols a simulated finger by placing it on the
// service's sensor (the control socket in the trusted-application run directory), authenticates with
// it and with an unknown finger, and prints every callback on the way.
//
// Usage: fingerprint_client [store folder]. Exit status 0 when the enrolled finger was accepted with
// a token and the unknown one rejected.
#include <android/hardware/biometrics/fingerprint/2.2/IBiometricsFingerprint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/fingerprint_sensor/sensor_control.h"
#include "platform/trusted_app/secure_world.h"
#include "security/fingerprint/client_recorder.h"

#include "platform/temp_folder.h"
namespace {

using ::android::sp;
using ::android::hardware::hidl_array;
using ::android::hardware::biometrics::fingerprint::V2_1::RequestStatus;
using ::android::hardware::biometrics::fingerprint::V2_2::IBiometricsFingerprint;

constexpr uint32_t kGroup = 1;

bool Ok(const char* what, RequestStatus status) {
  printf("%s: %d\n", what, static_cast<int>(status));
  return status == RequestStatus::SYS_OK;
}

// The finger of the last onEnrollResult with nothing remaining; 0 when there is none.
uint32_t EnrolledFinger(const std::vector<std::string>& calls) {
  uint32_t finger = 0;
  for (const std::string& call : calls) {
    unsigned f = 0, g = 0, r = 0;
    if (sscanf(call.c_str(), "onEnrollResult %u %u %u", &f, &g, &r) == 3 && r == 0) finger = f;
  }
  return finger;
}

}  // namespace

int main(int argc, char** argv) {
  std::string store;
  if (argc > 1) {
    store = argv[1];
  } else {
    std::string pattern_path = platform_testing::TempPath("fingerprint-store.XXXXXX");
    char* pattern = pattern_path.data();
    if (mkdtemp(pattern) == nullptr) {
      perror("fingerprint_client: mkdtemp");
      return 2;
    }
    store = pattern;
  }
  const std::string run_dir = platform::trusted_app::TrustedAppRunDir();
  sp<IBiometricsFingerprint> service;
  for (int i = 0; i < 500 && service == nullptr; ++i) {
    service = IBiometricsFingerprint::tryGetService("default");
    if (service == nullptr) usleep(10000);
  }
  if (service == nullptr) {
    fprintf(stderr, "fingerprint_client: no fingerprint service\n");
    return 1;
  }
  sp<fingerprint_client::Recorder22> client = new fingerprint_client::Recorder22;
  fingerprint_client::Recorder21& calls = client->inner;
  calls.echo = true;
  printf("setNotify: device %llu\n", static_cast<unsigned long long>(static_cast<uint64_t>(service->setNotify(client))));
  if (!Ok(("setActiveGroup " + std::to_string(kGroup) + " " + store).c_str(),
          service->setActiveGroup(kGroup, store))) {
    return 1;
  }

  printf("placing a finger on the sensor and enrolling it\n");
  if (!platform::SensorControlPlace(run_dir, 0)) {
    fprintf(stderr, "fingerprint_client: the sensor does not answer in %s\n", run_dir.c_str());
    return 1;
  }
  const uint64_t challenge = service->preEnroll();
  hidl_array<uint8_t, 69> hat = {};
  for (int i = 0; i < 8; ++i) hat.data()[1 + i] = static_cast<uint8_t>(challenge >> (8 * i));
  if (!Ok("enroll", service->enroll(hat, kGroup, 60))) return 1;
  calls.WaitUntil([](const std::vector<std::string>& seen) { return EnrolledFinger(seen) != 0; });
  platform::SensorControlLift(run_dir);
  const uint32_t finger = EnrolledFinger(calls.Take());
  if (finger == 0) {
    fprintf(stderr, "fingerprint_client: the enrolment did not finish\n");
    return 1;
  }
  Ok("postEnroll", service->postEnroll());

  printf("authenticating with the enrolled finger %u\n", finger);
  Ok("authenticate", service->authenticate(0x5151, kGroup));
  platform::SensorControlPlace(run_dir, finger);
  const bool accepted = calls.WaitFor("onAuthenticated " + std::to_string(finger) + " ");
  platform::SensorControlLift(run_dir);
  const size_t token = calls.Token().size();
  calls.Take();

  printf("authenticating with an unknown finger\n");
  Ok("authenticate", service->authenticate(0x5252, kGroup));
  platform::SensorControlPlace(run_dir, 0xdead);
  const bool rejected = calls.WaitFor("onAuthenticated 0 ");
  platform::SensorControlLift(run_dir);
  Ok("cancel", service->cancel());
  calls.WaitFor("onError");

  printf("enrolled finger %s with a %zu-byte token; unknown finger %s\n", accepted ? "accepted" : "NOT accepted",
         token, rejected ? "rejected" : "NOT rejected");
  return accepted && token == 69 && rejected ? 0 : 1;
}
