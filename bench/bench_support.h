// Support shared by the benchmark programs: child processes that are always stopped, temporary
// folders, plain Unix-socket helpers for the baselines, and a main that prints, for every pair of
// the system's path and its baseline measured in the same run, the ratio of their times.
//
// Benchmark names follow "<group>/<path>/<size>": the path "system" is what this system does;
// every other path of the same group and size is a baseline of it.
#ifndef BENCH_BENCH_SUPPORT_H_
#define BENCH_BENCH_SUPPORT_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "benchmark/benchmark.h"

namespace bench {

// A program started as a child process. The child is killed if this process dies; it is stopped
// (and reaped) when the object goes away, whatever happened before.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `argv` with the extra environment `env` ("NAME=value"), its standard error into
  // `log_path` (when not empty). False when it cannot be started.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& log_path);
  bool running() const { return pid_ > 0; }
  // Sends `signal` and waits up to `timeout_ms` for the child to end; a child that does not end
  // is killed. The wait status, or -1 when the child had to be killed or was not running.
  int Stop(int signal, int timeout_ms);
  // Waits up to `timeout_ms` for the child to end by itself; the wait status, or -1.
  int Wait(int timeout_ms);

 private:
  pid_t pid_ = -1;
};

// A new folder under `parent` (made if missing), removed with everything in it when the object
// goes away. path() is empty when it could not be made.
class TempDir {
 public:
  explicit TempDir(const std::string& parent, const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// /dev/shm when it exists (file writes there do not wait for a disk), else $TMPDIR or /tmp.
std::string MemoryBackedTempParent();

// Plain Unix stream sockets.
int ListenUnix(const std::string& path);
// Connects, retrying for up to `timeout_ms` while nobody listens yet; -1 on failure.
int ConnectUnix(const std::string& path, int timeout_ms);
bool WriteFull(int fd, const void* data, size_t size);
bool ReadFull(int fd, void* data, size_t size);

// The frame of the socket baselines: the client sends this header and `request_size` bytes; the
// peer reads them all and answers with `reply_size` bytes (the request's first bytes, then zeros).
struct SocketFrame {
  uint32_t request_size;
  uint32_t reply_size;
};
// One exchange of the socket baselines on a connected socket: false when the peer is gone.
bool SocketExchange(int fd, const void* request, uint32_t request_size, void* reply, uint32_t reply_size);

// The second process of the socket baselines (bench_peer socket), connected.
class SocketPeer {
 public:
  ~SocketPeer() { Stop(); }
  // Starts `peer_program` on a socket in `dir` and connects to it. False on failure.
  bool Start(const std::string& peer_program, const std::string& dir);
  int fd() const { return fd_; }
  // Closes the connection; the peer ends (or is killed) and is reaped.
  void Stop();

 private:
  ChildProcess process_;
  int fd_ = -1;
};

std::vector<uint8_t> Pattern(size_t size, uint8_t seed);

// Registers a benchmark with a "min" statistic over its repetitions besides the usual ones.
benchmark::internal::Benchmark* Register(const std::string& name, void (*function)(benchmark::State&));

// Seconds as a short figure with its unit ("42.4 ms").
std::string FormatTime(double seconds);

// The goal of a group's ratio: at most `max_ratio` times the baseline's time, against the baseline path
// `baseline` (every baseline of the group when empty). The ratio table prints it beside the group's rows
// (of every size) and says whether the run met it. Call before RunBenchmarks; a later call for the same
// group replaces the goal.
void SetGoal(const std::string& group, double max_ratio, const std::string& baseline = "");

// Runs the benchmarks registered so far (after benchmark::Initialize) and prints the ratio table.
// `setup` runs before them and may register more; when it returns false nothing runs. `teardown`
// runs afterwards in any case and says whether everything ended cleanly. The exit status for main:
// 1 when the set-up, a benchmark or the teardown failed.
int RunBenchmarks(const std::function<bool()>& setup, const std::function<bool()>& teardown);

}  // namespace bench

#endif  // BENCH_BENCH_SUPPORT_H_
