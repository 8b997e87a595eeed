// Control of the kelm_debug_simd program through its control socket "<run dir>/kelm_debug_simd.ctl":
// one text line per command, one line per reply ("ok ..." or "error <text>").
//
//   answer <msg id> respond <result> <error> <delay ms>   answer a request id so
//   answer <msg id> none | drop                          never answer it / drop the client on it
//   refuse 0|1                                           refuse new connections or accept them again
//   restart-delay <ms>                                   how long a forced crash keeps the service away
//   restart <ms>                                         drop every client now and come back after <ms>
//   stop | start                                         take the service away / bring it back
//   ind <msg id> <hex body>                              send an indication body as given ("-" empty)
//   requests                                             "ok <n> <id>:<hex> ..." of every request received
//   clear                                                forget the requests received
//   clients                                              "ok <number of connected clients>"
//   last-push                                            "ok <hex of the last pushed request record>" or "ok none"
//   exit                                                 end the program
#ifndef PLATFORM_QMI_KELM_DEBUG_SIM_KELM_DEBUG_SIM_CONTROL_H_
#define PLATFORM_QMI_KELM_DEBUG_SIM_KELM_DEBUG_SIM_CONTROL_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {
namespace qmi {

class KelmDebugSim;

std::string KelmDebugSimControlPath(const std::string& run_dir);

// Sends one command line and returns the reply line; "" when the program cannot be reached within
// `timeout`.
std::string KelmDebugSimCommand(const std::string& run_dir, const std::string& line,
                                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Executes one command line on `sim` and returns the reply line. Sets `*exit` for "exit".
std::string ExecuteKelmDebugSimCommand(KelmDebugSim* sim, const std::string& line, bool* exit);

std::string ToHex(const std::vector<uint8_t>& bytes);
// False on odd length or a non-hex digit. "-" is the empty body.
bool FromHex(const std::string& hex, std::vector<uint8_t>* bytes);

}  // namespace qmi
}  // namespace platform

#endif  // PLATFORM_QMI_KELM_DEBUG_SIM_KELM_DEBUG_SIM_CONTROL_H_
