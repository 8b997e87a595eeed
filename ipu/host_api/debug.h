// STP debug messages: a program running on a stencil processor raises an interrupt whose 16-bit data
// word names a message of the compiled graph; the host assembles it from text pieces and the current
// contents of STP registers and memories, read through the HAL, and prints it.
#ifndef IPU_HOST_API_DEBUG_H_
#define IPU_HOST_API_DEBUG_H_

#include <cstdint>
#include <string>

#include "ipu/hal/memory_identifier.h"

class UlxJob;

// One operand reference of a message: the memory it names and the register or word index.
struct DebugOperand {
  std::string prefix;
  uint64_t index = 0;
  common::hardware::MemoryType memory_type = common::hardware::STP_TEMP_REGISTER;
  bool halo = false;
  bool scalar = false;
};

// Reads a reference made of a memory-kind prefix of letters ("t", "s", "spill", "sheet", "sspill",
// "sconst") and a decimal index (none reads as 0), e.g. sheet3 or sconst12. Messages come with
// compiled graphs, which may be loaded from files: a token of other characters, one with characters
// after its digits, an index past 32 bits or an unknown prefix gives false with the reason in `error`.
bool ParseDebugOperand(const std::string& op, DebugOperand* operand, std::string* error);

// The text of message `message_id` of STP `stp_id` of the job's compiled graph: text pieces with
// "\n" read as a line end, and each operand's values as the lane-value formatter prints them (with
// code 32, two consecutive operands of the same scalar class make one 32-bit value). A pair the
// graph does not know gives an empty text; a bad operand ends the text with an ERROR line. The
// job's device must be initialised.
std::string FormatStpDebugMessage(int32_t stp_id, int32_t message_id, UlxJob* job);
// Writes that text to standard output, with no line end added.
void PrintStpDebugMessage(int32_t stp_id, int32_t message_id, UlxJob* job);

#endif  // IPU_HOST_API_DEBUG_H_
