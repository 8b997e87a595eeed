// A client of the command processor over the link: sends command batches on channel 0 of a port and
// collects the status batches (with their read payloads) that come back. Used by the client tool and
// by the tests; it speaks the command processor's revision of the command schema.
#ifndef IPU_COMMAND_PROCESSOR_CLIENT_COMMAND_CLIENT_H_
#define IPU_COMMAND_PROCESSOR_CLIENT_COMMAND_CLIENT_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "host_sw/command/proto/command.pb.h"
#include "ipu/link/comm.h"

namespace ipu_client {

// One status batch as received: the statuses and the bytes of its payload (empty when none came).
struct Reply {
  ipu::CommandStatusMessages statuses;
  std::string payload;
  bool has_payload = false;
};

class CommandClient : public oskel::MessageHandler {
 public:
  // Opens the client side of `port`, waiting up to `timeout` for a server to take it; null when
  // none does in time.
  static std::unique_ptr<CommandClient> Connect(int32_t port, absl::Duration timeout);
  ~CommandClient() override;
  CommandClient(const CommandClient&) = delete;
  CommandClient& operator=(const CommandClient&) = delete;

  // Sends one batch; `payload`, when given, travels as its DMA payload (the data of a
  // BUFFER_WRITE). 0 or a negative errno. Any message may be sent as a batch body, to try what the
  // server does with it.
  int Send(const google::protobuf::MessageLite& batch, const std::string* payload = nullptr);
  // The next reply, waiting up to `timeout`; false when none came.
  bool WaitForReply(Reply* reply, absl::Duration timeout);
  // Closes the link; the server sees it go down.
  void Close();

  void OnReceive(std::unique_ptr<oskel::Message> message, oskel::Comm* comm) override;

 private:
  explicit CommandClient(std::unique_ptr<oskel::Comm> comm) : comm_(std::move(comm)) {}

  std::unique_ptr<oskel::Comm> comm_;
  absl::Mutex mutex_;
  std::deque<Reply> replies_ ABSL_GUARDED_BY(mutex_);
};

// Builders of single commands.
ipu::CommandMessage MakeCommand(uint64_t cmd_id, ipu::CommandMessage::Type type);
ipu::CommandMessage MakeFlush(uint64_t cmd_id);

// The statuses of a reply as text, one line per status: "<cmd_id> <ERROR name>", then the body: a
// hardware description as its identity and main counts, an interrupt wait as the ids it lists, any
// other body in the single-line text form.
std::string FormatStatuses(const ipu::CommandStatusMessages& statuses);

}  // namespace ipu_client

#endif  // IPU_COMMAND_PROCESSOR_CLIENT_COMMAND_CLIENT_H_
