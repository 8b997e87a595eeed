// The simulated fingerprint sensor driven from other processes: the process that owns the sensor
// serves a control socket (a Unix-domain sequenced-packet socket, "fingerprint_sensor.sock" in the
// trusted-application run directory), so that a test or a demo client places and lifts fingers and
// the simulated trusted application in `trusted_appd` reads what the sensor sees.
//
// Every request is one packet of text and gets one packet back:
//   "place <print>"  a finger showing print <print> (decimal, 0..4294967295) goes down; "ok"
//   "lift"           the finger leaves; "ok"
//   "state"          "<level> <print>": 1 while a finger is down, and the print placed last
//   "swipe <gesture>" a finger goes down with a navigation gesture (the application's code); "ok"
//   "gesture"        "<gesture>": the gesture seen and not yet taken (0: none), which it takes
// Anything else is answered "error". Only processes of the owner's user may connect.
#ifndef PLATFORM_FINGERPRINT_SENSOR_SENSOR_CONTROL_H_
#define PLATFORM_FINGERPRINT_SENSOR_SENSOR_CONTROL_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/fingerprint_sensor/simulated_fingerprint_sensor.h"

namespace platform {

inline constexpr char kFingerprintSensorSocketName[] = "fingerprint_sensor.sock";

// Answers one request text for `sensor` (the protocol above).
std::string AnswerSensorControl(SimulatedFingerprintSensor* sensor, const std::string& request);

class SensorControlServer {
 public:
  explicit SensorControlServer(SimulatedFingerprintSensor* sensor) : sensor_(sensor) {}
  ~SensorControlServer();
  SensorControlServer(const SensorControlServer&) = delete;
  SensorControlServer& operator=(const SensorControlServer&) = delete;

  // Binds the socket in `directory` (which must be a directory of this user that no one else may
  // enter) and serves it on a thread of its own; false with errno when it cannot.
  bool Start(const std::string& directory);
  void Stop();
  const std::string& path() const { return path_; }

 private:
  void Serve();

  SimulatedFingerprintSensor* const sensor_;
  std::string path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// The sensor as another process sees it through the socket in `directory`.
struct SensorState {
  int level = 0;
  uint32_t print = 0;
};
bool SensorControlPlace(const std::string& directory, uint32_t print);
bool SensorControlLift(const std::string& directory);
// False when no sensor serves in `directory` (or it answered something else).
bool SensorControlState(const std::string& directory, SensorState* state);
bool SensorControlSwipe(const std::string& directory, uint32_t gesture);
// False when no sensor serves in `directory`.
bool SensorControlTakeGesture(const std::string& directory, uint32_t* gesture);

}  // namespace platform

#endif  // PLATFORM_FINGERPRINT_SENSOR_SENSOR_CONTROL_H_
