#include "ipu/hal/clock_control.h"

#include <errno.h>

#include <fstream>
#include <string>

#include "base/logging.h"
#include "platform/path_root.h"

// The attribute is reached through the platform's path root, so that tests can supply it.

LpddrFrequency GetLpddrFrequency() {
  std::ifstream attribute(platform::PathUnderRoot(kLpddrFrequencyAttribute));
  if (!attribute.is_open()) return LpddrFrequency::UNKNOWN;
  std::string word;
  attribute >> word;
  if (word == "FSP0") return LpddrFrequency::FSP0;
  if (word == "FSP1") return LpddrFrequency::FSP1;
  if (word == "FSP2") return LpddrFrequency::FSP2;
  if (word == "FSP3") return LpddrFrequency::FSP3;
  return LpddrFrequency::UNKNOWN;
}

bool SetLpddrFrequency(LpddrFrequency level) {
  if (level == LpddrFrequency::UNKNOWN) {
    LOG(ERROR) << "Cannot set LPDDR frequency to UNKNOWN";
    return false;
  }
  const std::string path = platform::PathUnderRoot(kLpddrFrequencyAttribute);
  std::ofstream attribute(path);
  if (!attribute.is_open()) {
    LOG(ERROR) << "Cannot open " << path;
    return false;
  }
  // The text goes to the driver when the stream is flushed, at close: a refused value or a full
  // device shows only then, so the close is checked too.
  errno = 0;
  attribute << static_cast<int32_t>(level);
  attribute.close();
  if (attribute.fail()) {
    const int error = errno;
    LOG(ERROR) << "Cannot write " << path
               << (error != 0 ? ": " + base_logging::StrError(error) : std::string());
    return false;
  }
  return true;
}
