// The simulated fingerprint sensor's control requests come from any process of the user: any bytes
// as one request. A request is answered "ok", "error", a state "<0|1> <print>" or a gesture number;
// only the well-formed requests move the sensor, and the state it reports afterwards is what the
// request set.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/fingerprint_sensor/sensor_control.h"
#include "platform/path_root.h"

namespace {

platform::SimulatedFingerprintSensor& Sensor() {
  static platform::SimulatedFingerprintSensor* sensor = [] {
    setenv(platform::kPathRootVariable, fuzz_support::MakeTempFolder("sensor-control-fuzz").c_str(), 1);
    return new platform::SimulatedFingerprintSensor;
  }();
  return *sensor;
}

bool Digits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::SimulatedFingerprintSensor& sensor = Sensor();
  const std::string request(reinterpret_cast<const char*>(data), size);
  const int level_before = sensor.Level();
  const uint32_t print_before = sensor.Print();
  const std::string answer = platform::AnswerSensorControl(&sensor, request);
  if (answer == "error") {
    if (sensor.Level() != level_before || sensor.Print() != print_before) abort();
  } else if (answer == "ok") {
    if (request == "lift" ? sensor.Level() != 0 : sensor.Level() != 1) abort();
    if (request.rfind("place ", 0) == 0 && std::to_string(sensor.Print()) != std::to_string(std::stoul(request.substr(6)))) {
      abort();
    }
  } else if (request == "state") {
    if (answer != std::to_string(sensor.Level()) + " " + std::to_string(sensor.Print())) abort();
  } else if (request != "gesture" || !Digits(answer)) {
    abort();
  }
  return 0;
}
