// The second process of the transfer benchmarks.
//
//   bench_peer socket <path>   serves one connection on a Unix stream socket at <path>: reads each
//                              request of the socket baselines whole and answers it (SocketFrame).
//   bench_peer link <service>  serves <service> of the coprocessor link (the simulated driver in
//                              OSKELCOMM_RUN_DIR): receives the payload of every message on channel
//                              1 whole into its own memory and answers with its size (8 bytes);
//                              a message on channel 99 closes the service.
//
// Exit status 0 when the client ended the session, 1 on a failure.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/link_channels.h"
#include "ipu/link/comm.h"
#include "ipu/link/hardware_buffer_impl.h"
#include "platform/oskelcomm/simulated_link.h"

namespace {

int ServeSocket(const std::string& path) {
  const int listen_fd = bench::ListenUnix(path);
  if (listen_fd < 0) {
    perror("bench_peer: listen");
    return 1;
  }
  const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  close(listen_fd);
  unlink(path.c_str());
  if (fd < 0) {
    perror("bench_peer: accept");
    return 1;
  }
  std::vector<uint8_t> request, reply;
  bench::SocketFrame frame;
  while (bench::ReadFull(fd, &frame, sizeof(frame))) {
    request.resize(frame.request_size);
    if (!bench::ReadFull(fd, request.data(), request.size())) break;
    reply.assign(frame.reply_size, 0);
    std::copy_n(request.begin(), std::min(request.size(), reply.size()), reply.begin());
    if (!bench::WriteFull(fd, reply.data(), reply.size())) break;
  }
  close(fd);
  return 0;
}

class PayloadSink : public oskel::MessageHandler {
 public:
  void OnReceive(std::unique_ptr<oskel::Message> message, oskel::Comm* comm) override {
    if (message->GetChannel() == bench::kLinkStopChannel) {
      stopped_ = true;
      comm->Close();
      return;
    }
    const uint64_t size = message->GetPayloadSize();
    uint64_t answer = 0;
    if (size != 0) {
      std::unique_ptr<oskel::HardwareBufferImpl>& buffer = buffers_[size];
      if (buffer == nullptr) buffer = std::make_unique<oskel::HardwareBufferImpl>(size, 0);
      if (comm->ReceivePayload(*message, buffer.get()) == 0) answer = size;
    }
    if (comm->Send(bench::kLinkPayloadChannel, &answer, sizeof(answer), nullptr, -1) != 0) failed_ = true;
  }
  bool stopped() const { return stopped_; }
  bool failed() const { return failed_; }

 private:
  // One receiving memory per size, reused as the socket peer reuses its buffer.
  std::map<uint64_t, std::unique_ptr<oskel::HardwareBufferImpl>> buffers_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> failed_{false};
};

int ServeLink(int32_t service_id) {
  platform::oskelcomm::InstallSimulatedLinkIfAbsent();
  std::unique_ptr<oskel::Comm> comm = oskel::Comm::Create(oskel::Comm::SERVER);
  PayloadSink sink;
  comm->RegisterHandler(bench::kLinkPayloadChannel, &sink);
  comm->RegisterHandler(bench::kLinkStopChannel, &sink);
  int result = comm->Open(service_id);
  if (result == 0) result = comm->StartReceiving();
  if (result != 0) {
    fprintf(stderr, "bench_peer: link open or start failed: %d\n", result);
    return 1;
  }
  comm->JoinReceiving();
  comm->Close();
  return sink.stopped() && !sink.failed() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "socket") == 0) return ServeSocket(argv[2]);
  if (argc == 3 && strcmp(argv[1], "link") == 0) return ServeLink(atoi(argv[2]));
  fprintf(stderr, "usage: %s socket <path> | link <service id>\n", argv[0]);
  return 1;
}
