// The fingerprint sensor's kernel driver as the fingerprint service sees it: the platform device
// "soc:fp_ridgel1020" with its sysfs attributes, claimed through the device-file seam under the path
// root.
//
//  - "modalias": the driver's alias text (settable, read-only for the service);
//  - "irq": the interrupt line's level as text ("0\n" or "1\n"); every open file is notified
//    (priority and error events in a poll) when the level changes after the file's last read, and
//    a write of "1" re-arms the line (other texts are refused with EINVAL);
//  - "wakeup_enable": records every text written; reads give the last one.
//
// Tests place and lift a finger, which moves the level.
#ifndef PLATFORM_FINGERPRINT_SENSOR_SIMULATED_FINGERPRINT_SENSOR_H_
#define PLATFORM_FINGERPRINT_SENSOR_SIMULATED_FINGERPRINT_SENSOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

inline constexpr char kFingerprintDeviceDirectory[] = "/sys/bus/platform/devices/soc:fp_ridgel1020";
inline constexpr char kFingerprintModalias[] = "platform:ridgel1020\n";

class SimulatedFingerprintSensor {
 public:
  // Creates the device directory under the path root and claims its attributes.
  SimulatedFingerprintSensor();
  // Lifts the claims; open files keep working until closed.
  ~SimulatedFingerprintSensor();
  SimulatedFingerprintSensor(const SimulatedFingerprintSensor&) = delete;
  SimulatedFingerprintSensor& operator=(const SimulatedFingerprintSensor&) = delete;

  // The directory as the service finds it (under the path root).
  std::string Directory() const;

  void SetModalias(const std::string& text);
  // Claims or lifts "modalias" alone (a device without the attribute).
  void SetModaliasPresent(bool present);

  // Places a finger on the sensor; `print` names the print it shows (which template it matches;
  // 0 when it does not matter).
  void PlaceFinger(uint32_t print = 0);
  void LiftFinger() { SetLevel(0); }
  // The print of the finger placed last.
  uint32_t Print() const;
  // A finger placed with a navigation gesture (the application's gesture code) that the sensor saw;
  // the gesture waits until taken.
  void Swipe(uint32_t gesture);
  // The gesture seen last and not yet taken (0: none); taking it clears it.
  uint32_t TakeGesture();
  // Sets the line's level; a change notifies every open "irq" file.
  void SetLevel(int level);
  int Level() const;
  // Reads of "irq" from the start of the file so far (each one takes the file's pending change).
  int IrqReads() const;
  // Writes of "1" to "irq" so far.
  int RearmCount() const;
  // "irq" files open now.
  int OpenIrqFiles() const;

  std::vector<std::string> WakeupWrites() const;
  // Makes every later write to "wakeup_enable" fail with `error` (0: succeed again).
  void FailWakeupWrites(int error);

  struct State;

 private:
  void Claim(const std::string& attribute, bool claim);

  std::shared_ptr<State> state_;
  std::vector<std::string> directories_;  // as given and canonical
};

}  // namespace platform

#endif  // PLATFORM_FINGERPRINT_SENSOR_SIMULATED_FINGERPRINT_SENSOR_H_
