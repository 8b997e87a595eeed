/*
 * Connects to a command processor as the client end of a link, sends it command batches and queues
 * the status batches that come back. Connect is the way to get an object: it opens the port,
 * registers the object as handler and starts reception. From then on OnReceive turns each message
 * that parses into a Reply at the back of a deque, and WaitForReply takes replies from the front,
 * both under one mutex. Free functions build commands and print statuses as text.
 */
#include "ipu/command/processor/client/command_client.h"

#include <errno.h>

#include <algorithm>
#include <utility>

#include "absl/time/clock.h"
#include "ipu/link/hardware_buffer_impl.h"

namespace ipu_client {

// Failed attempts are repeated with a 5 ms pause until the deadline. The time is tested after the
// attempt, so even a zero timeout makes one try.
std::unique_ptr<CommandClient> CommandClient::Connect(int32_t port, absl::Duration timeout) {
  std::unique_ptr<oskel::Comm> comm = oskel::Comm::Create(oskel::Comm::CLIENT);
  // The link refuses a client while no server holds the port, and while the server still holds the
  // connection of a client that went away: try again until the time is up.
  const absl::Time deadline = absl::Now() + timeout;
  for (;;) {
    // A deadline already passed gives 0 here instead of a negative wait.
    const int64_t left_ms = std::max<int64_t>(0, absl::ToInt64Milliseconds(deadline - absl::Now()));
    if (comm->Open(port, left_ms) == 0) break;
    if (absl::Now() >= deadline) return nullptr;
    absl::SleepFor(absl::Milliseconds(5));
  }
  std::unique_ptr<CommandClient> client(new CommandClient(std::move(comm)));
  // The handler has to be in place before reception starts, or a first message could find nobody
  // to take it.
  client->comm_->RegisterHandler(0, client.get());
  if (client->comm_->StartReceiving() != 0) return nullptr;
  return client;
}

CommandClient::~CommandClient() { Close(); }

void CommandClient::Close() { comm_->Close(); }

// The payload is copied into a buffer of its own, which lives until Send has returned; the
// caller's string is only read.
int CommandClient::Send(const google::protobuf::MessageLite& batch, const std::string* payload) {
  std::unique_ptr<oskel::HardwareBufferImpl> buffer;
  if (payload != nullptr) {
    buffer = std::make_unique<oskel::HardwareBufferImpl>(payload->size(), 0);
    if (!buffer->IsValid()) return -ENOMEM;
    std::copy(payload->begin(), payload->end(), static_cast<char*>(buffer->GetBufferMutable()));
  }
  return comm_->Send(0, batch, buffer.get(), -1);
}

// A payload that comes with an unparsable body is cancelled and the message dropped. When the body
// parses but the payload cannot be fetched, the reply is still queued, with has_payload false.
void CommandClient::OnReceive(std::unique_ptr<oskel::Message> message, oskel::Comm* comm) {
  Reply reply;
  const bool parsed = message->ToProto(&reply.statuses);
  if (message->GetPayloadSize() != 0) {
    if (parsed) {
      oskel::HardwareBufferImpl buffer(message->GetPayloadSize(), 0);
      if (buffer.IsValid() && comm->ReceivePayload(*message, &buffer) == 0) {
        reply.payload.assign(static_cast<const char*>(buffer.GetBuffer()), buffer.GetSize());
        reply.has_payload = true;
      }
    } else {
      comm->CancelPayload(*message);
    }
  }
  if (!parsed) return;
  // The lock is taken only now, so a slow payload transfer does not hold up a caller in
  // WaitForReply.
  absl::MutexLock lock(&mutex_);
  replies_.push_back(std::move(reply));
}

bool CommandClient::WaitForReply(Reply* reply, absl::Duration timeout) {
  absl::MutexLock lock(&mutex_);
  auto has_reply = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return !replies_.empty(); };
  // The mutex is held again when the wait ends, so the reply seen by the condition is still there
  // to be taken.
  if (!mutex_.AwaitWithTimeout(absl::Condition(&has_reply), timeout)) return false;
  *reply = std::move(replies_.front());
  replies_.pop_front();
  return true;
}

ipu::CommandMessage MakeCommand(uint64_t cmd_id, ipu::CommandMessage::Type type) {
  ipu::CommandMessage cmd;
  cmd.set_cmd_id(cmd_id);
  cmd.set_type(type);
  return cmd;
}

ipu::CommandMessage MakeFlush(uint64_t cmd_id) {
  return MakeCommand(cmd_id, ipu::CommandMessage::CTRL_FLUSH_STATUSES);
}

std::string FormatStatuses(const ipu::CommandStatusMessages& statuses) {
  std::string text;
  for (const ipu::CommandStatusMessage& status : statuses.statuses()) {
    text += std::to_string(status.cmd_id()) + " " +
            ipu::CommandStatusMessage::Error_Name(status.error());
    if (status.has_ipu_get_hw_config()) {
      // The whole description is long: its identity and main counts.
      const proto::HardwareConfig& config = status.ipu_get_hw_config();
      text += " hardware id " + std::to_string(config.hardware_id()) + ", " +
              std::to_string(config.num_stencil_processors()) + " stencil processors, " +
              std::to_string(config.num_line_buffer_pools()) + " line-buffer pools, " +
              std::to_string(config.dma_config().num_channels()) + " DMA channels, " +
              std::to_string(config.interrupt_controller_config().num_interrupts()) +
              " interrupts";
    } else if (status.has_irq_wait()) {
      text += " interrupts";
      for (const ipu::CommandStatusMessage::IrqWait::Irq& irq : status.irq_wait().irqs()) {
        text += " " + std::to_string(irq.irq_id());
      }
    } else if (status.status_oneof_case() != ipu::CommandStatusMessage::STATUS_ONEOF_NOT_SET) {
      // The id and the error are already in the line: they are cleared in a copy so that only the
      // body is printed.
      ipu::CommandStatusMessage body = status;
      body.clear_cmd_id();
      body.clear_error();
      text += " " + body.ShortDebugString();
    }
    text += "\n";
  }
  return text;
}

}  // namespace ipu_client
