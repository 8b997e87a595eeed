// Service side of the QMI stand-in: hosts one instance of a service on its socket in the run directory,
// decodes each request with the service's description tables and hands it to the owner, which answers it
// (at once, later or never), sends indications and can drop connections. A stopped service closes every
// connection, which its clients see as the service going away.
#ifndef PLATFORM_QMI_QMI_SERVICE_H_
#define PLATFORM_QMI_QMI_SERVICE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/qmi/qmi_idl.h"

namespace platform {
namespace qmi {

class Service {
 public:
  struct Request {
    int connection = 0;  // id of the client connection, unique for the life of the Service
    uint16_t msg_id = 0;
    uint32_t txn_id = 0;
    std::vector<uint8_t> body;    // the encoded request
    std::vector<uint8_t> record;  // the decoded record (empty when decoding failed)
    int decode_error = QMI_NO_ERR;
  };
  // Runs on the service's thread for every request.
  using RequestHandler = std::function<void(const Request&)>;

  Service(qmi_idl_service_object_type service, uint32_t instance, std::string run_dir, RequestHandler handler);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Listens on the instance's socket; false when the socket cannot be made. Starting a started service
  // does nothing.
  bool Start();
  // Closes the socket and every connection. The owner's handler is not running when this returns; it must
  // not be called from the handler.
  void Stop();
  bool running() const;

  // While refusing, new connections are accepted and closed at once (clients keep trying until their
  // timeout); established ones are kept.
  void SetRefusing(bool refusing);

  // Encodes `record` as the response to `request_msg_id`/`txn_id` and sends it to `connection`.
  int Respond(int connection, uint16_t msg_id, uint32_t txn_id, const void* record, uint32_t record_len);
  // Encodes and sends an indication to one connection, or to all with `connection` -1. The error of the
  // encoding, QMI_SERVICE_ERR when no connection took it.
  int SendIndication(int connection, uint16_t msg_id, const void* record, uint32_t record_len);
  // Sends an indication body as given (also a malformed one).
  int SendRawIndication(int connection, uint16_t msg_id, const std::vector<uint8_t>& body);
  // Closes one connection, or all with -1.
  void DropConnection(int connection);

  std::vector<int> Connections() const;
  qmi_idl_service_object_type service_object() const { return service_; }

 private:
  void Loop();
  void AcceptOne();
  bool ServeOne(int connection, int fd);
  int SendTo(int connection, uint8_t kind, uint16_t msg_id, uint32_t txn, const std::vector<uint8_t>& body);

  const qmi_idl_service_object_type service_;
  const uint32_t instance_;
  const std::string run_dir_;
  const RequestHandler handler_;

  mutable std::mutex mutex_;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  bool refusing_ = false;
  int next_connection_ = 1;
  std::map<int, int> connections_;  // connection id -> descriptor
  std::vector<int> to_close_;       // dropped descriptors, closed by the loop
  std::thread thread_;
};

}  // namespace qmi
}  // namespace platform

#endif  // PLATFORM_QMI_QMI_SERVICE_H_
