/*
 * Gives the benchmark programs their common run and report loop, along with child processes,
 * scratch directories and a Unix socket exchange to measure against. Benchmarks are named
 * group/path; RunBenchmarks sends their results through a reporter that keeps the best time of
 * each, then sets every group's "system" entry against the others of that group. Goals live in one
 * process-wide map that is read when the table is printed, so they must be set before
 * RunBenchmarks. The socket baseline starts a child process, connects to it with retries and ends
 * it by closing the connection.
 */
#include "bench/bench_support.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "benchmark/benchmark.h"

extern char** environ;

namespace bench {
namespace {

// nanosleep writes the time left back into delay, so an interrupted sleep goes on for the
// remainder only. Seconds are split off because the nanosecond field must stay below one billion.
void SleepMs(int ms) {
  struct timespec delay = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}


// The highest system-to-baseline time ratio that still counts as met; a ratio of 0 shows as no
// goal.
struct Goal {
  double max_ratio;
  std::string baseline;  // empty: every baseline of the group
};
// A function-local static is built on first use, so a goal can be set at any point of start-up.
std::map<std::string, Goal>& Goals() {
  static std::map<std::string, Goal> goals;
  return goals;
}

// The console output, and the best time per iteration of every benchmark over its repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // A run with an error gives no time, but it turns the exit status of RunBenchmarks to 1.
      if (run.error_occurred) {
        failed_ = true;
        continue;
      }
      // Single runs, or the "min" statistic over repetitions when only statistics are shown.
      const bool minimum = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
      // Other aggregates, such as the mean or the deviation, are not times of a best run and would
      // spoil the minimum. The iteration check also keeps the division below from dividing by
      // zero.
      if ((run.run_type != Run::RT_Iteration && !minimum) || run.iterations == 0) continue;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      // Keyed by name and argument text, for example "assembler/system" with "2000", so each size
      // keeps its own best.
      Best& best = best_[{run.run_name.function_name, run.run_name.args}];
      // A new entry starts at 0 seconds, which no real time would beat, so the run count tells
      // whether it has been filled.
      if (best.runs == 0 || seconds < best.seconds) best.seconds = seconds;
      best.runs += minimum ? static_cast<int>(run.repetitions) : 1;
    }
  }

  // One row per pair of the system's path and a baseline of the same group and size.
  void PrintRatios() const {
    struct Row {
      std::string benchmark, baseline;
      double system, base;
      int runs;
      double goal;
    };
    std::vector<Row> rows;
    for (const auto& [name, system] : best_) {
      const std::string& function = name.first;
      // The last slash splits group from path: "assembler/system" gives the group "assembler".
      // Names without a "system" ending start no row of their own.
      const size_t slash = function.rfind('/');
      if (slash == std::string::npos || function.compare(slash + 1, std::string::npos, "system") != 0) {
        continue;
      }
      const std::string group = function.substr(0, slash);
      const auto goal = Goals().find(group);
      for (const auto& [other, baseline] : best_) {
        // A baseline has the same arguments, begins with the group and its slash, and has no
        // further slash. The slash in the prefix keeps "aec" from matching "aec_hist/sum_hist",
        // and "a/b/x" belongs to group "a/b", not to "a".
        if (other.second != name.second || other.first == function ||
            other.first.compare(0, slash + 1, group + "/") != 0 ||
            other.first.find('/', slash + 1) != std::string::npos) {
          continue;
        }
        const std::string path = other.first.substr(slash + 1);
        const bool has_goal =
            goal != Goals().end() && (goal->second.baseline.empty() || goal->second.baseline == path);
        rows.push_back({name.second.empty() ? group : group + "/" + name.second, path, system.seconds,
                        baseline.seconds, std::min(system.runs, baseline.runs),
                        has_goal ? goal->second.max_ratio : 0.0});
      }
    }
    if (rows.empty()) return;
    printf("\nThe system's path against its baselines, measured in this run (time per iteration, the best"
           " of each benchmark's runs; a ratio above 1 means the system's path is slower):\n\n");
    printf("| benchmark | baseline | system | baseline time | ratio | goal | runs |\n");
    printf("|---|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
      const double ratio = row.system / row.base;
      char goal[64] = "";
      // With 3 ms against 2 ms the ratio is 1.50, and a goal of 1.2 prints "missed: <= 1.2". A
      // missed goal is only shown; it does not change the exit status.
      if (row.goal > 0) snprintf(goal, sizeof(goal), "%s %.3g", ratio <= row.goal ? "met: <=" : "missed: <=", row.goal);
      printf("| %s | %s | %s | %s | %.2f | %s | %d |\n", row.benchmark.c_str(), row.baseline.c_str(),
             FormatTime(row.system).c_str(), FormatTime(row.base).c_str(), ratio, goal, row.runs);
    }
    fflush(stdout);
  }

  bool failed() const { return failed_; }

 private:
  struct Best {
    double seconds = 0;
    int runs = 0;
  };
  std::map<std::pair<std::string, std::string>, Best> best_;
  bool failed_ = false;
};

}  // namespace

// A child still running is killed and reaped here, so it neither outlives its owner nor stays
// behind as a zombie.
ChildProcess::~ChildProcess() {
  if (pid_ > 0) Stop(SIGKILL, 5000);
}

// Starts one child at a time. True means that the fork worked, not that the program ran: a failed
// exec shows up later as exit code 127 from Wait. argv[0] has to be a path, since execve does not
// search PATH.
bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& log_path) {
  if (pid_ > 0 || argv.empty()) return false;
  // Everything the child needs is made before the fork: between fork and exec it only calls what
  // is safe in a copy of a process with threads.
  std::vector<std::string> arguments = argv;
  std::vector<char*> child_argv;
  for (std::string& argument : arguments) child_argv.push_back(argument.data());
  child_argv.push_back(nullptr);
  std::vector<std::string> environment = env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equals = strchr(*entry, '=');
    const std::string name(*entry, equals == nullptr ? strlen(*entry) : static_cast<size_t>(equals - *entry));
    // The caller's entries win over inherited ones. Comparing up to and including the equals sign
    // keeps an extra TMP=x from displacing TMPDIR.
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& extra) {
      return extra.compare(0, name.size() + 1, name + "=") == 0;
    });
    if (!replaced) environment.push_back(*entry);
  }
  // The pointers are taken only after environment has stopped growing, because a reallocation
  // would move the strings and leave them dangling.
  std::vector<char*> child_env;
  for (std::string& entry : environment) child_env.push_back(entry.data());
  child_env.push_back(nullptr);
  int log_fd = -1;
  if (!log_path.empty()) {
    // Close-on-exec drops this descriptor in the child, while the copy that dup2 puts on
    // descriptor 2 stays open. Only stderr goes to the log.
    log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0) return false;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The child goes with this process, however this process ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal would never arrive; a changed
    // parent pid reveals that case.
    if (getppid() != parent) _exit(127);
    if (log_fd >= 0 && dup2(log_fd, 2) < 0) _exit(127);
    execve(child_argv[0], child_argv.data(), child_env.data());
    _exit(127);
  }
  if (log_fd >= 0) close(log_fd);
  if (pid < 0) return false;
  pid_ = pid;
  return true;
}

// Polls about once a millisecond and returns the raw waitpid status, so exit code 1 reads as 256.
// -1 means no child, a lost child or a timeout; only after a timeout is pid_ still set, which Stop
// relies on.
int ChildProcess::Wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  for (int waited = 0;; ++waited) {
    int status = 0;
    const pid_t result = waitpid(pid_, &status, WNOHANG);
    if (result == pid_) {
      pid_ = -1;
      return status;
    }
    if (result < 0 && errno != EINTR) {  // not our child any more
      pid_ = -1;
      return -1;
    }
    // Tested after the poll, so a timeout of 0 still collects a child that has already ended.
    if (waited >= timeout_ms) return -1;
    SleepMs(1);
  }
}

int ChildProcess::Stop(int signal, int timeout_ms) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  const int status = Wait(timeout_ms);
  // Wait clears pid_ once the child is gone. If it is still set, the time ran out, and SIGKILL,
  // which cannot be caught, makes the blocking waitpid below end.
  if (pid_ <= 0) return status;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return -1;
}

TempDir::TempDir(const std::string& parent, const std::string& prefix) {
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  std::string pattern = parent + "/" + prefix + "-XXXXXX";
  // mkdtemp fills in the X characters in place, so pattern then holds the real name. On failure
  // path_ stays empty, and the destructor removes nothing.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code error;
  // The overload with an error code does not throw for file system errors, which matters in a
  // destructor.
  std::filesystem::remove_all(path_, error);
}

// Prefers /dev/shm when it is a writable directory, then a non-empty TMPDIR, then /tmp.
std::string MemoryBackedTempParent() {
  struct stat st;
  if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0) return "/dev/shm";
  const char* tmp = getenv("TMPDIR");
  return tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
}

namespace {

bool MakeAddress(const std::string& path, struct sockaddr_un* address) {
  memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // The path must leave room for its terminating zero; on Linux the field has 108 bytes, so 107
  // characters is the longest path accepted.
  if (path.size() >= sizeof(address->sun_path)) return false;
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

int ListenUnix(const std::string& path) {
  struct sockaddr_un address;
  if (!MakeAddress(path, &address)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // bind fails on a name that already exists, so a socket file left by an earlier run has to go
  // first.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Retries because the peer may not be listening yet. Each attempt uses a new socket, since one
// whose connect failed is not reliably reusable. A timeout of 10,000 ms allows 2,001 attempts, 5
// ms apart.
int ConnectUnix(const std::string& path, int timeout_ms) {
  struct sockaddr_un address;
  if (!MakeAddress(path, &address)) return -1;
  for (int waited = 0;; waited += 5) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0) return fd;
    close(fd);
    if (waited >= timeout_ms) return -1;
    SleepMs(5);
  }
}

bool WriteFull(int fd, const void* data, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process. send may take fewer bytes than asked, hence the loop.
    const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadFull(int fd, void* data, size_t size) {
  uint8_t* bytes = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    // 0 is the end of the stream. The peer's serving loop ends this way when the client closes,
    // and the buffer may be partly filled by then.
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Sends both sizes, then the request, then reads a reply that has no header of its own. The peer
// reads the whole request before it answers, so the two ends do not block writing to each other.
// After a failure the position in the stream is unknown, and the connection cannot carry another
// exchange.
bool SocketExchange(int fd, const void* request, uint32_t request_size, void* reply, uint32_t reply_size) {
  const SocketFrame frame = {request_size, reply_size};
  return WriteFull(fd, &frame, sizeof(frame)) && WriteFull(fd, request, request_size) &&
         ReadFull(fd, reply, reply_size);
}

bool SocketPeer::Start(const std::string& peer_program, const std::string& dir) {
  const std::string path = dir + "/baseline.sock";
  if (!process_.Start({peer_program, "socket", path}, {}, dir + "/socket_peer.log")) return false;
  // If no connection comes about, the child is left running until Stop.
  fd_ = ConnectUnix(path, 10000);
  return fd_ >= 0;
}

void SocketPeer::Stop() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
    // Closing the socket ends the peer's read loop, so it gets 20 seconds to exit by itself. The
    // Stop below does nothing if it has; without a connection it kills at once.
    process_.Wait(20000);
  }
  process_.Stop(SIGKILL, 20000);
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  // 13 * 256 is a multiple of 256, so the first two terms alone would repeat every 256 bytes; i >>
  // 8 shifts each block by one. With seed 1, byte 0 is 1 and byte 256 is 2.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  return bytes;
}

// The reporter looks for the statistic by the name "min", so the two must change together. The
// returned benchmark can be chained with Arg or Unit.
benchmark::internal::Benchmark* Register(const std::string& name, void (*function)(benchmark::State&)) {
  return benchmark::RegisterBenchmark(name.c_str(), function)
      ->ComputeStatistics("min", [](const std::vector<double>& values) {
        return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
      });
}

std::string FormatTime(double seconds) {
  char text[32];
  if (seconds >= 1) {
    snprintf(text, sizeof(text), "%.3g s", seconds);
  } else if (seconds >= 1e-3) {
    snprintf(text, sizeof(text), "%.3g ms", seconds * 1e3);
  } else if (seconds >= 1e-6) {
    snprintf(text, sizeof(text), "%.3g us", seconds * 1e6);
  } else {
    snprintf(text, sizeof(text), "%.3g ns", seconds * 1e9);
  }
  return text;
}

// A group holds one goal, and a later call replaces it. An empty baseline applies it to every
// baseline of the group.
void SetGoal(const std::string& group, double max_ratio, const std::string& baseline) {
  Goals()[group] = Goal{max_ratio, baseline};
}

// Expects benchmarks to be initialised and registered already. teardown also runs after a failed
// setup, so it must cope with a half-finished one. The result is 1 if setup, teardown or any
// benchmark failed.
int RunBenchmarks(const std::function<bool()>& setup, const std::function<bool()>& teardown) {
  if (!setup()) {
    fprintf(stderr, "benchmark set-up failed\n");
    teardown();
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const bool clean = teardown();
  reporter.PrintRatios();
  benchmark::Shutdown();
  if (reporter.failed()) fprintf(stderr, "a benchmark failed\n");
  return reporter.failed() || !clean ? 1 : 0;
}

}  // namespace bench
