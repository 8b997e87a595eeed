// Memory clock control: reads and selects the LPDDR frequency set point through the memory-frequency
// driver's text attribute.
#ifndef IPU_HAL_CLOCK_CONTROL_H_
#define IPU_HAL_CLOCK_CONTROL_H_

#include <cstdint>

// The set points of the coprocessor's LPDDR memory.
enum class LpddrFrequency : int32_t {
  UNKNOWN = -1,  // any other text, or the attribute cannot be read
  FSP0 = 0,
  FSP1 = 1,
  FSP2 = 2,
  FSP3 = 3,
};

// The driver's attribute: reads back "FSP0" to "FSP3", takes the decimal number of a set point.
inline constexpr char kLpddrFrequencyAttribute[] = "/sys/kernel/qrh_freq_cool/lpddr_freq";

// The current set point; UNKNOWN when the attribute cannot be read or holds another word. Logs
// nothing.
LpddrFrequency GetLpddrFrequency();

// Writes `level` as a decimal number (no newline) into the attribute. False, after an ERROR log,
// for UNKNOWN, when the attribute cannot be opened for writing, or when the write fails (also a
// failure that only shows when the text is flushed or the file closed). Any value other than
// UNKNOWN, also one outside FSP0 to FSP3, is written unchanged.
bool SetLpddrFrequency(LpddrFrequency level);

#endif  // IPU_HAL_CLOCK_CONTROL_H_
