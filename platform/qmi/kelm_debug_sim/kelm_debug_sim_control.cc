/*
 * Carries text commands to a running simulator and carries them out on its side.
 * KelmDebugSimCommand is the client: it connects to the control socket in the run folder, sends
 * one line and reads one line back. ExecuteKelmDebugSimCommand is the other end: it splits the
 * line at white space, checks the arguments, calls the simulator and builds the reply. Both sides
 * derive the socket path from the run folder, and message bodies cross as hex text through ToHex
 * and FromHex.
 */
#include "platform/qmi/kelm_debug_sim/kelm_debug_sim_control.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "platform/qmi/kelm_debug_sim/kelm_debug_sim.h"

namespace platform {
namespace qmi {

std::string KelmDebugSimControlPath(const std::string& run_dir) { return run_dir + "/kelm_debug_simd.ctl"; }

std::string ToHex(const std::vector<uint8_t>& bytes) {
  // The dash keeps an empty body visible as a word of its own in a reply that is split at spaces.
  if (bytes.empty()) return "-";
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : bytes) {
    // High half first: the byte 31 is written as "1f".
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

bool FromHex(const std::string& hex, std::vector<uint8_t>* bytes) {
  bytes->clear();
  if (hex == "-") return true;
  if (hex.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    // On a bad digit the pairs decoded so far stay in `bytes`, so the caller should use it only
    // when the result is true.
    if (hi < 0 || lo < 0) return false;
    bytes->push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

std::string KelmDebugSimCommand(const std::string& run_dir, const std::string& line,
                                std::chrono::milliseconds timeout) {
  const std::string path = KelmDebugSimControlPath(run_dir);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminator too, so a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof(addr.sun_path)) return "";
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = -1;
  for (;;) {
    // Each attempt takes a new socket, because the state of one whose connect failed is
    // unspecified.
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) break;
    close(fd);
    // Checked after a failed attempt, so even a zero timeout tries once. Retrying lets a caller
    // start the program and send a command before its socket exists.
    if (std::chrono::steady_clock::now() >= deadline) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string request = line + "\n";
  std::string reply;
  // MSG_NOSIGNAL turns a closed peer into an error return where SIGPIPE could end the process. A
  // partly sent line counts as a failure and gives an empty reply.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char c;
    for (;;) {
      const ssize_t n = recv(fd, &c, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      // The newline ends the reply and is not part of it; a closed connection or an error also
      // ends it, keeping what has arrived.
      if (n <= 0 || c == '\n') break;
      reply.push_back(c);
    }
  }
  close(fd);
  return reply;
}

// Arguments are checked before the simulator is called, so a line refused for its usage changes
// nothing. Words after the last expected argument are ignored.
std::string ExecuteKelmDebugSimCommand(KelmDebugSim* sim, const std::string& line, bool* exit) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  // Numbers are read as decimal, so message id 0x21 has to be given as 33. A missing, non-numeric
  // or negative value fails.
  auto number = [&in](long* value) { return static_cast<bool>(in >> *value) && *value >= 0; };
  long id = 0, a = 0, b = 0, c = 0;
  if (command == "answer") {
    std::string mode;
    // The limit keeps the later cast to 16 bits exact; 65536 would otherwise turn into id 0.
    if (!number(&id) || id > 0xffff || !(in >> mode)) return "error usage: answer <msg id> <mode> ...";
    KelmDebugSim::Answer answer;
    if (mode == "respond") {
      // Result and error must each fit one byte; the delay in milliseconds has no upper limit
      // here.
      if (!number(&a) || !number(&b) || !number(&c) || a > 255 || b > 255) {
        return "error usage: answer <msg id> respond <result> <error> <delay ms>";
      }
      answer.result = static_cast<uint8_t>(a);
      answer.error = static_cast<uint8_t>(b);
      answer.delay = std::chrono::milliseconds(c);
    } else if (mode == "none") {
      answer.mode = KelmDebugSim::Answer::Mode::kNoAnswer;
    } else if (mode == "drop") {
      answer.mode = KelmDebugSim::Answer::Mode::kDropConnection;
    } else {
      return "error unknown answer mode " + mode;
    }
    // Replaces the whole earlier answer for this id, so "none" after a delayed "respond" leaves no
    // delay behind.
    sim->SetAnswer(static_cast<uint16_t>(id), answer);
    return "ok";
  }
  if (command == "refuse") {
    if (!number(&a) || a > 1) return "error usage: refuse 0|1";
    sim->SetRefusing(a == 1);
    return "ok";
  }
  if (command == "restart-delay" || command == "restart") {
    if (!number(&a)) return "error usage: " + command + " <ms>";
    if (command == "restart") {
      // Returns once the service is down. The worker thread brings it back later, so "ok" does not
      // mean that clients can connect again.
      sim->Restart(std::chrono::milliseconds(a));
    } else {
      sim->SetRestartDelay(std::chrono::milliseconds(a));
    }
    return "ok";
  }
  if (command == "stop") {
    sim->Stop();
    return "ok";
  }
  if (command == "start") return sim->Start() ? "ok" : "error cannot listen";
  if (command == "ind") {
    std::string hex;
    std::vector<uint8_t> body;
    if (!number(&id) || id > 0xffff || !(in >> hex) || !FromHex(hex, &body)) {
      return "error usage: ind <msg id> <hex body>";
    }
    const int rc = sim->SendRawIndication(static_cast<uint16_t>(id), body);
    return rc == QMI_NO_ERR ? "ok" : "error " + std::to_string(rc);
  }
  if (command == "requests") {
    // Works on a copy, so requests arriving meanwhile cannot make the count disagree with the
    // list.
    const auto requests = sim->Requests();
    std::string reply = "ok " + std::to_string(requests.size());
    for (const auto& r : requests) reply += " " + std::to_string(r.msg_id) + ":" + ToHex(r.body);
    return reply;
  }
  if (command == "clear") {
    sim->ClearRequests();
    return "ok";
  }
  if (command == "clients") return "ok " + std::to_string(sim->ConnectionCount());
  if (command == "last-push") {
    const auto push = sim->LastPushedCalibration();
    if (!push) return "ok none";
    // Sends the decoded record as it lies in memory, not its encoded form, so the reader needs the
    // same struct layout to interpret it.
    const auto* p = reinterpret_cast<const uint8_t*>(&*push);
    return "ok " + ToHex(std::vector<uint8_t>(p, p + sizeof(*push)));
  }
  // The other commands leave *exit untouched, so the caller has to set it to false beforehand.
  if (command == "exit") {
    *exit = true;
    return "ok";
  }
  return "error unknown command " + command;
}

}  // namespace qmi
}  // namespace platform
