// The coprocessor link's payload path: oskel::Comm::Send of a message whose DMA payload is 4 KiB,
// 64 KiB or 1 MiB of heap memory, to a second process over the simulated link driver, which receives
// it whole into its own memory and answers with the size it received. One iteration is one such
// exchange.
//
// Baselines in the same run: memcpy of the same bytes in this process, and the same exchange over a
// plain Unix stream socket with a second process (the bytes read whole, an 8-byte answer).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "bench/bench_support.h"
#include "bench/link_channels.h"
#include "ipu/link/comm.h"
#include "ipu/link/hardware_buffer_impl.h"
#include "platform/oskelcomm/simulated_link.h"

namespace {

constexpr int kWaitMs = 20000;

// The client's side of the exchanges: the answers the peer sends back.
class Answers : public oskel::MessageHandler {
 public:
  void OnReceive(std::unique_ptr<oskel::Message> message, oskel::Comm*) override {
    uint64_t size = 0;
    if (message->GetBodySize() == sizeof(size)) memcpy(&size, message->GetBody(), sizeof(size));
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = size;
    ++count_;
    changed_.notify_all();
  }
  // Waits for the answer after `seen` earlier ones; the size it carries, or 0 after the wait limit.
  uint64_t WaitAfter(uint64_t seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return count_ > seen; })) return 0;
    return last_;
  }
  uint64_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t count_ = 0;
  uint64_t last_ = 0;
};

struct Environment {
  std::unique_ptr<bench::TempDir> run_dir;
  bench::ChildProcess link_peer;
  bench::SocketPeer socket_peer;
  Answers answers;
  std::unique_ptr<oskel::Comm> comm;
};
Environment* env = nullptr;

void LinkSystem(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0));
  oskel::HardwareBufferImpl payload(size, 7);
  const std::vector<uint8_t> bytes = bench::Pattern(size, 3);
  memcpy(payload.GetBufferMutable(), bytes.data(), size);
  for (auto _ : state) {
    const uint64_t seen = env->answers.count();
    const int result = env->comm->Send(bench::kLinkPayloadChannel, &payload, -1);
    if (result != 0) {
      state.SkipWithError(("Send failed: " + std::to_string(result)).c_str());
      break;
    }
    if (env->answers.WaitAfter(seen) != size) {
      state.SkipWithError("the peer did not receive the payload whole");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void LinkMemcpy(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> source = bench::Pattern(size, 3);
  std::vector<uint8_t> destination(size);
  for (auto _ : state) {
    memcpy(destination.data(), source.data(), size);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void LinkSocket(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> source = bench::Pattern(size, 3);
  uint64_t answer = 0;
  for (auto _ : state) {
    if (!bench::SocketExchange(env->socket_peer.fd(), source.data(), size, &answer, sizeof(answer))) {
      state.SkipWithError("the socket peer went away");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

bool SetUp(const std::string& peer_program) {
  env->run_dir = std::make_unique<bench::TempDir>(bench::MemoryBackedTempParent(), "link-bench");
  const std::string& dir = env->run_dir->path();
  if (dir.empty()) return false;
  platform::oskelcomm::InstallSimulatedLink(dir);
  if (!env->link_peer.Start({peer_program, "link", std::to_string(bench::kLinkBenchService)},
                            {std::string(platform::oskelcomm::kRunDirVariable) + "=" + dir}, dir + "/link_peer.log")) {
    return false;
  }
  env->comm = oskel::Comm::Create(oskel::Comm::CLIENT);
  env->comm->RegisterHandler(bench::kLinkPayloadChannel, &env->answers);
  if (env->comm->Open(bench::kLinkBenchService, 10000) != 0 || env->comm->StartReceiving() != 0) {
    fprintf(stderr, "link_bench: cannot open the link to the peer\n");
    return false;
  }
  return env->socket_peer.Start(BENCH_PEER_PROGRAM, dir);
}

bool TearDown() {
  bool clean = true;
  if (env->comm != nullptr && env->comm->IsConnected()) {
    const uint8_t stop = 0;
    env->comm->Send(bench::kLinkStopChannel, &stop, sizeof(stop), nullptr, -1);
    const int status = env->link_peer.Wait(kWaitMs);
    clean = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    env->comm->Close();
  }
  if (!clean) fprintf(stderr, "link_bench: the link peer did not end cleanly\n");
  // Whatever is still running is killed and reaped here.
  env->link_peer.Stop(SIGKILL, kWaitMs);
  env->socket_peer.Stop();
  env->comm.reset();
  platform::oskelcomm::UninstallSimulatedLink();
  env->run_dir.reset();
  return clean;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Environment environment;
  env = &environment;
  for (auto* b : {bench::Register("link_payload/system", LinkSystem),
                  bench::Register("link_payload/memcpy", LinkMemcpy),
                  bench::Register("link_payload/socket", LinkSocket)}) {
    b->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
  }
  return bench::RunBenchmarks([] { return SetUp(BENCH_PEER_PROGRAM); }, TearDown);
}
