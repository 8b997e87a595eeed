// The service side of the QMI stand-in reads the frames a client sends on its connection and decodes
// each request with the service's tables. The input is a list of packets (a 2-byte little-endian
// length, then the bytes) sent as they are on a connection to a kelm_debug service after the
// handshake; a version request ends the list, and its answer must come back. A request that decodes
// is encoded again to the body it came in, or to one that decodes to the same record.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/qmi/qmi_idl.h"
#include "platform/qmi/qmi_service.h"
#include "platform/qmi/qmi_transport.h"
#include "sensors/kelm/kelm_debug_v01.h"

namespace {

using platform::qmi::Frame;
using platform::qmi::FrameKind;
using platform::qmi::Service;

constexpr uint32_t kSentinelTxn = 0xfeedf00d;

qmi_idl_service_object_type Object() { return kelm_debug_get_service_object_v01(); }

void CheckRequest(const Service::Request& request) {
  if (request.decode_error != QMI_NO_ERR) {
    if (!request.record.empty()) __builtin_trap();
    return;
  }
  uint32_t record_len = 0;
  if (qmi_idl_get_message_c_struct_len(Object(), QMI_IDL_REQUEST, request.msg_id, &record_len) != QMI_NO_ERR ||
      request.record.size() != record_len) {
    __builtin_trap();
  }
  uint32_t max_len = 0;
  if (qmi_idl_get_max_message_len(Object(), QMI_IDL_REQUEST, request.msg_id, &max_len) != QMI_NO_ERR) {
    __builtin_trap();
  }
  std::vector<uint8_t> body(max_len);
  uint32_t body_len = 0;
  if (qmi_idl_message_encode(Object(), QMI_IDL_REQUEST, request.msg_id, request.record.data(), record_len,
                             body.data(), max_len, &body_len) != QMI_NO_ERR) {
    return;
  }
  std::vector<uint8_t> again(record_len);
  std::vector<uint8_t> body_again(max_len);
  uint32_t body_again_len = 0;
  if (qmi_idl_message_decode(Object(), QMI_IDL_REQUEST, request.msg_id, body.data(), body_len, again.data(),
                             record_len) != QMI_NO_ERR ||
      qmi_idl_message_encode(Object(), QMI_IDL_REQUEST, request.msg_id, again.data(), record_len,
                             body_again.data(), max_len, &body_again_len) != QMI_NO_ERR ||
      body_again_len != body_len || body_again != body) {
    __builtin_trap();
  }
}

std::unique_ptr<Service> service;
std::string socket_path;

void OnRequest(const Service::Request& request) {
  CheckRequest(request);
  if (request.txn_id == kSentinelTxn && request.msg_id == KELM_DEBUG_VERSION_REQ_V01 &&
      request.decode_error == QMI_NO_ERR) {
    sns_common_version_resp_msg_v01 response;
    memset(&response, 0, sizeof(response));
    service->Respond(request.connection, request.msg_id, request.txn_id, &response, sizeof(response));
  }
}

int Connect() {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) abort();
  const uint32_t id = Object()->service_id;
  Frame hello;
  if (!platform::qmi::SendFrame(fd, FrameKind::kHello, 0, 0, &id, sizeof(id)) ||
      platform::qmi::ReceiveFrame(fd, &hello) != platform::qmi::ReceiveResult::kFrame ||
      hello.kind != FrameKind::kHello) {
    abort();
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string run_dir = fuzz_support::MakeTempFolder("qmi_service_request_fuzzer");
  service = std::make_unique<Service>(Object(), 0, run_dir, OnRequest);
  if (!service->Start()) abort();
  socket_path = platform::qmi::ServiceSocketPath(run_dir, Object()->service_id, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = Connect();
  while (size >= 2) {
    size_t length = data[0] | data[1] << 8;
    data += 2;
    size -= 2;
    if (length > size) length = size;
    // An empty packet would read as the end of the connection.
    if (length > 0 && send(fd, data, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) break;
    data += length;
    size -= length;
  }
  // The service answers the closing request unless a packet ended the connection.
  if (platform::qmi::SendFrame(fd, FrameKind::kRequest, KELM_DEBUG_VERSION_REQ_V01, kSentinelTxn, nullptr, 0)) {
    for (;;) {
      if (!fuzz_support::WaitReadable(fd, 10000)) __builtin_trap();
      Frame frame;
      const platform::qmi::ReceiveResult result = platform::qmi::ReceiveFrame(fd, &frame);
      if (result == platform::qmi::ReceiveResult::kClosed) __builtin_trap();
      if (result == platform::qmi::ReceiveResult::kFrame && frame.kind == FrameKind::kResponse &&
          frame.txn_id == kSentinelTxn) {
        break;
      }
    }
  }
  close(fd);
  return 0;
}
