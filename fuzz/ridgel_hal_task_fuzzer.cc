// The fingerprint HAL core's tasks over any answers of the fingerprint application, and gesture
// events of any number and type. Input: byte 0 chooses the task (authenticate, enrol, remove one,
// remove all, enumerate, gesture), bytes 1..4 a finger id or a gesture; then answers, each one byte
// choosing the command, four bytes of response, one byte of payload length and the payload. Commands
// without a scripted answer are answered by the simulated application's model.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/ridgel_fuzz_world.h"
#include "platform/trusted_app/simulated_fingerprint.h"
#include "platform/uinput/simulated_uinput.h"
#include "security/fingerprint/ridgel_hal.h"
#include "security/fingerprint/ridgel_input.h"

namespace {

struct World : fuzz_support::RidgelWorld {
  std::shared_ptr<platform::SimulatedUinput> uinput;
  ridgel_hal_device device{};
};

// Every callback keeps to what the bridge relies on.
void CheckRemaining(uint32_t remaining) {
  if (remaining >= kRidgelMaxFingers) __builtin_trap();
}
const ridgel_hal_callbacks kCallbacks = {
    [](void*, uint32_t, uint32_t, uint32_t) {},
    [](void*, int32_t) {},
    [](void*, uint32_t finger, uint32_t, const uint8_t* token, uint32_t length) {
      if ((token == nullptr) != (length == 0) || (length != 0 && length != kRidgelAuthTokenSize) ||
          (finger == 0) != (token == nullptr)) {
        __builtin_trap();
      }
    },
    [](void*, int32_t code) {
      if (code == RIDGEL_HAL_ERROR_CANCELED) __builtin_trap();  // only ridgel_cancel reports it
    },
    [](void*, uint32_t, uint32_t, uint32_t remaining) { CheckRemaining(remaining); },
    [](void*, uint32_t, uint32_t, uint32_t remaining) { CheckRemaining(remaining); },
};

World& TheWorld() {
  static World* world = [] {
    auto* w = new World{fuzz_support::MakeRidgelWorld("ridgel_hal_task_fuzzer"), {}, {}};
    w->uinput = std::make_shared<platform::SimulatedUinput>();
    platform::RegisterDevice(platform::kUinputDevicePath, w->uinput);
    ridgel_hal_device& d = w->device;
    d.tee = w->tee;
    d.sensor = w->sensor_layer;
    d.bio = d.tee;
    if (ridgel_tee_init_hw_auth(d.tee) != 0 || create_input_device() != 0) {
      abort();
    }
    d.callback = &kCallbacks;
    d.active_gid = 7;
    snprintf(d.db_path, sizeof(d.db_path), "%s/user.db", w->folder.c_str());
    return w;
  }();
  return *world;
}

const fuzz_support::RidgelCommand kTargets[] = {
    {3, 1}, {3, 3}, {3, 4}, {3, 6}, {10, 2}, {10, 3}, {10, 4}, {11, 0}, {11, 1}, {11, 2}, {11, 3}, {11, 4},
    {11, 7}, {11, 8}, {11, 10}, {2, 11}, {2, 12},
};

uint32_t U32At(const uint8_t* p) {
  uint32_t value;
  memcpy(&value, p, 4);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  if (size < 5) return 0;
  auto app = w.secure->FingerprintApp();
  app->Edit([](platform::trusted_app::FingerprintAppScript& s) {
    s.queue.clear();
    s.presented_finger = 0x1001;
  });
  app->EditModel([](platform::trusted_app::FingerprintAppModel& m) {
    m.db.finger_ids = {0x1001, 0x1002};
    m.enrolling = false;
  });
  const uint32_t word = U32At(data + 1);
  size_t at = 5;
  while (at + 6 <= size) {
    const fuzz_support::RidgelCommand& target = kTargets[data[at] % (sizeof(kTargets) / sizeof(kTargets[0]))];
    const int32_t response = static_cast<int32_t>(U32At(data + at + 1));
    const size_t length = std::min<size_t>(data[at + 5], size - at - 6);
    app->Queue(target.group, target.command,
               platform::trusted_app::FingerprintAnswer{
                   response, std::vector<uint8_t>(data + at + 6, data + at + 6 + length), {}});
    at += 6 + length;
  }
  ridgel_hal_device& d = w.device;
  switch (data[0] % 6) {
    case 0: d.auth_operation_id = word; do_authenticate(&d); break;
    case 1: d.enroll_timeout = 60; do_enroll(&d); break;
    case 2: d.remove_finger_id = word; do_remove(&d); break;
    case 3: d.remove_finger_id = 0; do_remove(&d); break;
    case 4: do_enumerate(&d); break;
    case 5: {
      const int result = report_input_event(kRidgelNavEventType ^ (word & 0xff0000), word & 0xffff, 1);
      if (result != 0 && result != kRidgelInputUnrecognised) __builtin_trap();
      break;
    }
  }
  if (d.state != RIDGEL_STATE_IDLE) __builtin_trap();
  app->ClearRecord();
  return 0;
}
