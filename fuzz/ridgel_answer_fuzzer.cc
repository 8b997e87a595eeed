// The fingerprint application's answers as the service reads them: any response and any bytes in
// the command buffer after every command of the catalogue, the sensor layer and the KPI control.
// Input: one byte choosing the command, four bytes of response, then the answer's payload.
#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/ridgel_fuzz_world.h"
#include "platform/properties/properties.h"
#include "platform/trusted_app/simulated_fingerprint.h"
#include "security/fingerprint/ridgel_commands.h"
#include "security/fingerprint/ridgel_kpi.h"
#include "security/fingerprint/ridgel_sensor.h"

namespace {

struct World : fuzz_support::RidgelWorld {
  std::string db_path;
};

World& TheWorld() {
  static World* world = [] {
    auto* w = new World{fuzz_support::MakeRidgelWorld("ridgel_answer_fuzzer"), {}};
    property_set("ridgel_kpi", "1");
    w->db_path = w->folder + "/user.db";
    FILE* db = fopen(w->db_path.c_str(), "w");
    if (db == nullptr || fputs("not a database", db) < 0 || fclose(db) != 0) abort();
    return w;
  }();
  return *world;
}

const fuzz_support::RidgelCommand kTargets[] = {
    {3, 2}, {3, 4}, {3, 6}, {8, 3}, {8, 5}, {11, 1}, {11, 2}, {11, 3}, {11, 4}, {11, 7}, {11, 10},
    {9, 0}, {9, 2}, {10, 4}, {2, 11},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  if (size < 5) return 0;
  const fuzz_support::RidgelCommand& target = kTargets[data[0] % (sizeof(kTargets) / sizeof(kTargets[0]))];
  int32_t response;
  memcpy(&response, data + 1, 4);
  auto app = w.secure->FingerprintApp();
  app->Edit([](platform::trusted_app::FingerprintAppScript& s) { s.queue.clear(); });
  app->Queue(target.group, target.command,
             platform::trusted_app::FingerprintAnswer{response, std::vector<uint8_t>(data + 5, data + size), {}});
  uint64_t u64 = 0;
  uint32_t u32 = 0;
  uint32_t words[4];
  uint8_t token[kRidgelAuthTokenSize];
  uint8_t config[kRidgelNavConfigSize];
  uint32_t ids[kRidgelMaxFingers];
  switch (target.group * 100 + target.command) {
    case 302: ridgel_tee_get_enrol_challenge(w.tee, &u64); break;
    case 304: ridgel_tee_get_auth_result(w.tee, token, sizeof(token)); break;
    case 306: ridgel_tee_check_enrol_timeout(w.tee, 30, 0); break;
    case 803: ridgel_tee_nav_poll_data(w.tee, words); break;
    case 805: ridgel_tee_nav_get_config(w.tee, config); break;
    case 1101: ridgel_tee_enrol(w.tee, &u32); break;
    case 1102: ridgel_tee_end_enrol(w.tee, &u32); break;
    case 1103: ridgel_tee_identify(w.tee, &u32); break;
    case 1104: ridgel_tee_update_template(w.tee, &u32); break;
    case 1107: {
      uint32_t count = 1 + data[0] % kRidgelMaxFingers;
      if (ridgel_tee_get_finger_ids(w.tee, &count, ids) == 0 && count > kRidgelMaxFingers) __builtin_trap();
      break;
    }
    case 1110: ridgel_tee_get_template_db_id(w.tee, &u64); break;
    case 900:  // results of a KPI stop
      ridgel_tee_kpi_start(w.tee);
      ridgel_tee_kpi_stop(w.tee);
      break;
    case 902:  // build information for the manifest tag
      ridgel_kpi_reset();
      ridgel_tee_kpi_start(w.tee);
      // Whatever the tag, the log stays in its folder.
      if (strncmp(ridgel_kpi_file_name(), "/data/diag_logs/oddc_", 21) != 0 ||
          strchr(ridgel_kpi_file_name() + 16, '/') != nullptr) {
        __builtin_trap();
      }
      break;
    case 1004: ridgel_tee_capture_image(w.sensor_layer, nullptr, nullptr); break;
    case 211: ridgel_tee_load_template_db(w.tee, w.db_path.c_str()); break;
  }
  return 0;
}
