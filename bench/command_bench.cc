// The command path to the real ipu_cmdrunner: netrund's command queue client, carried over the
// simulated link by the link issuer of the queue's test support, to the program running as a child
// process on the simulated link, ION and IPU.
//
//   command_round_trip: one batch of CTRL_GET_TIMESTAMP and CTRL_FLUSH_STATUSES, and its statuses
//     back. Baseline: a Unix-socket exchange of the same numbers of bytes with a second process.
//   batch_throughput: 1,000 pairs of a 4 KiB BUFFER_WRITE into a device buffer and its BUFFER_READ
//     back, 50 pairs per flush. Baseline: the same bytes both ways through a plain Unix socket, 50
//     exchanges in flight at a time.
// The goal for both: at most 2 times their baseline (a ratio of 2.00 or less).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "benchmark/benchmark.h"
#include "bench/bench_support.h"
#include "ipu/command/queue/command_queue.h"
#include "ipu/command/queue/testing/link_command_issuer.h"
#include "platform/oskelcomm/simulated_link.h"

namespace {

constexpr int32_t kPort = 13;
constexpr int kWaitMs = 20000;
constexpr absl::Duration kTimeout = absl::Seconds(20);
// The link message header in front of every body.
constexpr uint32_t kLinkHeaderBytes = 16;

constexpr int kPairs = 1000;
constexpr int kPairsPerBatch = 50;
constexpr uint32_t kPairBytes = 4096;

struct Environment {
  std::unique_ptr<bench::TempDir> run_dir;
  bench::ChildProcess processor;
  bench::SocketPeer socket_peer;
  std::unique_ptr<ipu_testing::LinkCommandIssuer> issuer;
  std::unique_ptr<ipu::CommandQueueInterface> queue;
  int32_t device_buffer = -1;
  // What one round trip carries on the link: the batch and the status batch, with their headers.
  uint32_t round_trip_request = 0;
  uint32_t round_trip_reply = 0;
};
Environment* env = nullptr;

void RoundTripSystem(benchmark::State& state) {
  int64_t timestamp = 0;
  for (auto _ : state) {
    ipu::CommandPtr get = env->queue->CreateCtrlGetTimestamp(&timestamp);
    ipu::CommandPtr flush = env->queue->CreateCtrlFlushStatuses();
    if (!get->Submit() || !flush->Submit() || !env->queue->Flush() || !flush->Wait(kTimeout) ||
        get->GetStatus() != 0 || flush->GetStatus() != 0) {
      state.SkipWithError("the timestamp batch failed");
      break;
    }
  }
  benchmark::DoNotOptimize(timestamp);
}

void RoundTripSocket(benchmark::State& state) {
  std::vector<uint8_t> request = bench::Pattern(env->round_trip_request, 1);
  std::vector<uint8_t> reply(env->round_trip_reply);
  for (auto _ : state) {
    if (!bench::SocketExchange(env->socket_peer.fd(), request.data(), env->round_trip_request, reply.data(),
                               env->round_trip_reply)) {
      state.SkipWithError("the socket peer went away");
      break;
    }
  }
}

void ThroughputSystem(benchmark::State& state) {
  const std::vector<uint8_t> source = bench::Pattern(kPairBytes * kPairsPerBatch, 9);
  std::vector<uint8_t> destination(source.size());
  for (auto _ : state) {
    bool ok = true;
    for (int done = 0; ok && done < kPairs; done += kPairsPerBatch) {
      std::vector<ipu::CommandPtr> commands;
      for (int i = 0; i < kPairsPerBatch; ++i) {
        commands.push_back(env->queue->CreateBufferWrite(env->device_buffer, 0, source.data() + i * kPairBytes,
                                                         kPairBytes));
        commands.push_back(env->queue->CreateBufferRead(env->device_buffer, 0,
                                                        destination.data() + i * kPairBytes, kPairBytes));
      }
      for (const ipu::CommandPtr& command : commands) ok = ok && command->Submit();
      ok = ok && env->queue->Flush() && commands.back()->Wait(kTimeout);
      for (const ipu::CommandPtr& command : commands) ok = ok && command->GetStatus() == 0;
    }
    if (!ok || destination != source) {
      state.SkipWithError("a buffer write or read failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kPairs} * kPairBytes * 2);
}

void ThroughputSocket(benchmark::State& state) {
  const std::vector<uint8_t> source = bench::Pattern(kPairBytes * kPairsPerBatch, 9);
  std::vector<uint8_t> destination(source.size());
  for (auto _ : state) {
    bool ok = true;
    for (int done = 0; ok && done < kPairs; done += kPairsPerBatch) {
      bool sent = true;
      std::thread writer([&] {
        for (int i = 0; sent && i < kPairsPerBatch; ++i) {
          const bench::SocketFrame frame = {kPairBytes, kPairBytes};
          sent = bench::WriteFull(env->socket_peer.fd(), &frame, sizeof(frame)) &&
                 bench::WriteFull(env->socket_peer.fd(), source.data() + i * kPairBytes, kPairBytes);
        }
      });
      for (int i = 0; ok && i < kPairsPerBatch; ++i) {
        ok = bench::ReadFull(env->socket_peer.fd(), destination.data() + i * kPairBytes, kPairBytes);
      }
      writer.join();
      ok = ok && sent;
    }
    if (!ok || destination != source) {
      state.SkipWithError("the socket peer went away");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kPairs} * kPairBytes * 2);
}

// The bytes of one timestamp batch and its statuses as they travel on the link.
void MeasureRoundTripBytes() {
  ipu::CommandMessages batch;
  batch.set_q_id(0);
  ipu::CommandMessage* get = batch.add_cmds();
  get->set_type(ipu::CommandMessage::CTRL_GET_TIMESTAMP);
  get->set_cmd_id(1000);
  ipu::CommandMessage* flush = batch.add_cmds();
  flush->set_type(ipu::CommandMessage::CTRL_FLUSH_STATUSES);
  flush->set_cmd_id(1001);
  ipu::CommandStatusMessages statuses;
  statuses.set_q_id(0);
  ipu::CommandStatusMessage* got = statuses.add_statuses();
  got->set_cmd_id(1000);
  got->set_error(ipu::CommandStatusMessage::ERROR_NONE);
  got->mutable_ctrl_get_timestamp()->set_timestamp_ns(int64_t{1} << 50);
  ipu::CommandStatusMessage* flushed = statuses.add_statuses();
  flushed->set_cmd_id(1001);
  flushed->set_error(ipu::CommandStatusMessage::ERROR_NONE);
  env->round_trip_request = kLinkHeaderBytes + static_cast<uint32_t>(batch.ByteSizeLong());
  env->round_trip_reply = kLinkHeaderBytes + static_cast<uint32_t>(statuses.ByteSizeLong());
}

bool SetUp() {
  env->run_dir = std::make_unique<bench::TempDir>(bench::MemoryBackedTempParent(), "command-bench");
  const std::string& dir = env->run_dir->path();
  if (dir.empty()) return false;
  platform::oskelcomm::InstallSimulatedLink(dir);
  if (!env->processor.Start({IPU_CMDRUNNER_PROGRAM, "--oskel_comm_port=" + std::to_string(kPort)},
                            {std::string(platform::oskelcomm::kRunDirVariable) + "=" + dir},
                            dir + "/ipu_cmdrunner.log")) {
    return false;
  }
  // The program registers its port a moment after it starts.
  for (int attempt = 0; env->issuer == nullptr && attempt < 500; ++attempt) {
    env->issuer = ipu_testing::LinkCommandIssuer::Connect(kPort);
    if (env->issuer == nullptr) usleep(20000);
  }
  if (env->issuer == nullptr) return false;
  env->queue = ipu::CreateCommandQueue(env->issuer.get());
  if (env->queue == nullptr) return false;
  ipu::CommandPtr init = env->queue->CreateIpuInit("");
  ipu::CommandPtr alloc = env->queue->CreateBufferAlloc(kPairBytes, 64, &env->device_buffer);
  if (!ipu::SubmitAndWait(init.get(), kTimeout) || !ipu::SubmitAndWait(alloc.get(), kTimeout)) {
    fprintf(stderr, "command_bench: ipu_cmdrunner refused the IPU set-up (see %s/ipu_cmdrunner.log)\n", dir.c_str());
    return false;
  }
  MeasureRoundTripBytes();
  return env->socket_peer.Start(BENCH_PEER_PROGRAM, dir);
}

bool TearDown() {
  env->queue.reset();
  env->issuer.reset();
  bool clean = true;
  if (env->processor.running()) {
    // The program's own way to end: SIGTERM, exit status 0.
    const int status = env->processor.Stop(SIGTERM, kWaitMs);
    clean = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean) fprintf(stderr, "command_bench: ipu_cmdrunner did not end with status 0 after SIGTERM\n");
  }
  env->socket_peer.Stop();
  platform::oskelcomm::UninstallSimulatedLink();
  env->run_dir.reset();
  return clean;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Environment environment;
  env = &environment;
  bench::Register("command_round_trip/system", RoundTripSystem)->UseRealTime();
  bench::Register("command_round_trip/socket", RoundTripSocket)->UseRealTime();
  bench::Register("batch_throughput/system", ThroughputSystem)->UseRealTime()->Unit(benchmark::kMillisecond);
  bench::Register("batch_throughput/socket", ThroughputSocket)->UseRealTime()->Unit(benchmark::kMillisecond);
  bench::SetGoal("command_round_trip", 2);
  bench::SetGoal("batch_throughput", 2);
  return bench::RunBenchmarks(SetUp, TearDown);
}
