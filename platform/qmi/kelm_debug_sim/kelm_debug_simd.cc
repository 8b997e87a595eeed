// kelm_debug_simd: the sensor processor's kelm_debug service as a program, in the QMI run directory
// (VENDOR_QMI_RUN_DIR or --run-dir), scripted through its control socket (kelm_debug_sim_control.h).
//
//   kelm_debug_simd [--run-dir DIR] [--instance N] [--start-delay-ms MS] [--restart-delay-ms MS]
//
// Ends on the control command "exit", SIGTERM or SIGINT; the service's clients then see it go away.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/qmi/kelm_debug_sim/kelm_debug_sim.h"
#include "platform/qmi/kelm_debug_sim/kelm_debug_sim_control.h"
#include "platform/qmi/qmi_transport.h"

namespace {

// Set by the handler and polled by main's loop. Storing to a volatile sig_atomic_t is among the
// few things a signal handler may do, so the shutdown work itself stays in main.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Takes a whole non-negative decimal number: "200" passes, while "", "12x", "-1" and a value that
// overflows long fail. errno is cleared first because strtol reports overflow only through it. On
// failure *value may already be overwritten, so callers must check the result.
bool ParseNumber(const char* text, long* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && *value >= 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: kelm_debug_simd [--run-dir DIR] [--instance N] [--start-delay-ms MS] "
               "[--restart-delay-ms MS]\n");
  return 2;
}

// Reads one command line from a control connection and answers it.
bool ServeControl(int fd, platform::qmi::KelmDebugSim* sim) {
  std::string line;
  char c;
  for (;;) {
    // Reads byte by byte up to the newline. A peer that closes early still has its partial line
    // run, and a signal does not cut a command short.
    const ssize_t n = recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    // Bounds the memory that one connection can make the program hold.
    if (line.size() > 1 << 20) break;
    line.push_back(c);
  }
  bool exit = false;
  // MSG_NOSIGNAL matters in the next call: a peer that has hung up must not kill the program with
  // SIGPIPE.
  const std::string reply = platform::qmi::ExecuteKelmDebugSimCommand(sim, line, &exit) + "\n";
  (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  return exit;
}

}  // namespace

int main(int argc, char** argv) {
  std::string run_dir = platform::qmi::DefaultRunDir();
  long instance = 0, start_delay_ms = 0, restart_delay_ms = 200;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Each option takes a value, so a lone trailing word ends in the usage message whatever it is.
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (arg == "--run-dir") {
      run_dir = value;
    } else if (arg == "--instance") {
      // 65535 is the largest instance accepted; 65536 gets the usage message.
      if (!ParseNumber(value, &instance) || instance > 0xffff) return Usage();
    } else if (arg == "--start-delay-ms") {
      if (!ParseNumber(value, &start_delay_ms)) return Usage();
    } else if (arg == "--restart-delay-ms") {
      if (!ParseNumber(value, &restart_delay_ms)) return Usage();
    } else {
      return Usage();
    }
  }
  struct sigaction sa {};
  // No SA_RESTART is set, so a signal interrupts poll and the loop sees g_stop at once.
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  if (!platform::qmi::EnsureRunDir(run_dir)) {
    std::fprintf(stderr, "kelm_debug_simd: cannot create run directory %s\n", run_dir.c_str());
    return 1;
  }
  platform::qmi::KelmDebugSim sim(run_dir, static_cast<uint32_t>(instance));
  sim.SetRestartDelay(std::chrono::milliseconds(restart_delay_ms));

  const std::string path = platform::qmi::KelmDebugSimControlPath(run_dir);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating null must fit too, since the copy below takes size() + 1 bytes.
  if (path.size() >= sizeof(addr.sun_path)) return 1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int control = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A socket file left by an earlier run would make bind fail with "address in use".
  unlink(path.c_str());
  if (control < 0 || bind(control, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(control, 8) != 0) {
    std::fprintf(stderr, "kelm_debug_simd: cannot listen on %s\n", path.c_str());
    return 1;
  }

  // The control socket is already listening here, so commands can script the service before its
  // delayed start.
  const auto start_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(start_delay_ms);
  bool started = false;
  bool exit = false;
  while (!exit && !g_stop) {
    if (!started && std::chrono::steady_clock::now() >= start_at) {
      if (!sim.Start()) {
        std::fprintf(stderr, "kelm_debug_simd: cannot start the service in %s\n", run_dir.c_str());
        return 1;
      }
      started = true;
    }
    pollfd pfd{control, POLLIN, 0};
    // Before the start the wait is 5 ms, so the service comes up close to its due time; afterwards
    // 100 ms is enough, as only g_stop needs rechecking.
    if (poll(&pfd, 1, started ? 100 : 5) <= 0) continue;
    const int fd = accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    exit = ServeControl(fd, &sim);
    close(fd);
  }
  sim.Stop();
  close(control);
  unlink(path.c_str());
  return 0;
}
