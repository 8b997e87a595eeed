/*
 * Issues commands over the link and matches the returning statuses to them. Submit numbers a
 * command and stores it twice, in the pending list for the next Flush and in the map by id where
 * OnStatuses finds it. Flush turns the pending list into batches with at most one write payload
 * each, and Wait blocks until a command's status is delivered. An entry leaves the map once it is
 * both delivered and released, in either order, or when its queue is released. Callbacks and link
 * calls run without mutex_.
 */
#include "ipu/command/queue/testing/link_command_issuer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/logging.h"
#include "ipu/command/queue/testing/issuer_delivery.h"

namespace ipu_testing {

using ipu::CommandMessage;
using ipu::CommandMessages;
using ipu::CommandState;
using ipu::CommandStatusMessage;
using ipu::CommandStatusMessages;

namespace {

bool IsRead(const std::shared_ptr<CommandState>& state) {
  return state->command.type() == CommandMessage::BUFFER_READ;
}

// A flush the issuer adds by itself. Nobody holds a handle to it, so it is added as already
// released and its entry goes as soon as its status arrives.
std::shared_ptr<CommandState> NewFlushState() {
  auto state = std::make_shared<CommandState>();
  state->command.set_type(CommandMessage::CTRL_FLUSH_STATUSES);
  return state;
}

}  // namespace

LinkCommandIssuer::LinkCommandIssuer() = default;

std::unique_ptr<LinkCommandIssuer> LinkCommandIssuer::Connect(int32_t service_id) {
  std::unique_ptr<LinkCommandIssuer> issuer(new LinkCommandIssuer);
  issuer->comm_ = oskel::Comm::Create(oskel::Comm::CLIENT);
  // Registered before opening, so that no status can arrive without a handler.
  issuer->comm_->RegisterHandler(kChannel, &issuer->receiver_);
  int result = issuer->comm_->Open(service_id);
  if (result == 0) result = issuer->comm_->StartReceiving();
  if (result != 0) {
    LOG(ERROR) << "LinkCommandIssuer cannot open service " << service_id << ": " << result;
    return nullptr;
  }
  return issuer;
}

LinkCommandIssuer::~LinkCommandIssuer() {
  // Ends the receiving thread before the states go.
  comm_.reset();
}

bool LinkCommandIssuer::AllocateQueue(uint32_t* queue_id) {
  absl::MutexLock lock(&mutex_);
  // Hands out the lowest free id; false means that all kQueueCount ids are taken.
  for (uint32_t id = 0; id < kQueueCount; ++id) {
    if (queues_.count(id) == 0) {
      queues_[id];
      *queue_id = id;
      return true;
    }
  }
  return false;
}

void LinkCommandIssuer::ReleaseQueue(uint32_t queue_id) {
  absl::MutexLock lock(&mutex_);
  queues_.erase(queue_id);
}

// Callers hold mutex_. Ids start at 1 and rise by one within a queue, in the order of the pending
// list.
uint64_t LinkCommandIssuer::AddCommand(uint32_t queue_id, Queue* queue,
                                       std::shared_ptr<CommandState> state, bool released) {
  const uint64_t cmd_id = ++queue->last_cmd_id;
  state->command.set_cmd_id(cmd_id);
  // Stored plus one so that 0 can mean never submitted: queue 0 is kept as 1, and Release
  // subtracts it again.
  state->reserved = static_cast<int32_t>(queue_id) + 1;
  // This copy must come before the move on the next line, which leaves the local pointer empty.
  queue->pending.push_back(state);
  queue->commands[cmd_id] = Entry{std::move(state), false, released};
  return cmd_id;
}

bool LinkCommandIssuer::Submit(uint32_t queue_id, const std::shared_ptr<CommandState>& state) {
  absl::MutexLock lock(&mutex_);
  auto it = queues_.find(queue_id);
  if (it == queues_.end()) return false;
  Queue& queue = it->second;
  // A status batch carries one read payload, so a read must be flushed before anything else
  // follows. If a read has id 4 and a write is submitted next, the added flush gets 5 and the
  // write 6. A flush from the caller needs no extra one.
  if (!queue.pending.empty() && IsRead(queue.pending.back()) &&
      state->command.type() != CommandMessage::CTRL_FLUSH_STATUSES) {
    AddCommand(queue_id, &queue, NewFlushState(), true);
  }
  AddCommand(queue_id, &queue, state, false);
  return true;
}

bool LinkCommandIssuer::Flush(uint32_t queue_id) {
  struct Batch {
    CommandMessages messages;
    const CommandState* writer = nullptr;
  };
  std::vector<Batch> batches;
  {
    absl::MutexLock lock(&mutex_);
    auto it = queues_.find(queue_id);
    if (it == queues_.end()) return false;
    Queue& queue = it->second;
    // Submit only sees a read once another command follows it, so a read at the end gets its flush
    // here.
    if (!queue.pending.empty() && IsRead(queue.pending.back())) {
      AddCommand(queue_id, &queue, NewFlushState(), true);
    }
    std::vector<std::shared_ptr<CommandState>> pending;
    pending.swap(queue.pending);
    batches.emplace_back();
    for (const auto& state : pending) {
      const bool write = state->command.type() == CommandMessage::BUFFER_WRITE;
      // A batch has room for one payload, so a second write opens a new batch while other commands
      // stay in the current one. Write, read, flush, write gives a batch of three and a batch of
      // one.
      if (write && batches.back().writer != nullptr) batches.emplace_back();
      Batch& batch = batches.back();
      *batch.messages.add_cmds() = state->command;
      if (write) batch.writer = state.get();
    }
  }
  for (Batch& batch : batches) {
    batch.messages.set_q_id(queue_id);
    std::unique_ptr<MemoryBuffer> payload;
    // An empty write travels without a payload.
    if (batch.writer != nullptr && batch.writer->write_size != 0) {
      payload = std::make_unique<MemoryBuffer>(const_cast<void*>(batch.writer->write_source),
                                               batch.writer->write_size);
    }
    const int result = comm_->Send(kChannel, batch.messages, payload.get(), -1);
    if (result != 0) {
      LOG(ERROR) << "LinkCommandIssuer could not send a batch of queue " << queue_id << ": "
                 << result;
      return false;
    }
  }
  return true;
}

bool LinkCommandIssuer::Wait(uint32_t queue_id, uint64_t cmd_id, absl::Duration timeout) {
  bool delivered = false;
  // True when waiting can end: the status was delivered, or the queue or entry is gone. In the
  // latter case delivered stays false, and so does Wait's result.
  auto settled = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    auto queue = queues_.find(queue_id);
    if (queue == queues_.end()) return true;
    auto entry = queue->second.commands.find(cmd_id);
    if (entry == queue->second.commands.end()) return true;
    delivered = entry->second.delivered;
    return delivered;
  };
  // The waiting thread receives the statuses itself, without the hand-over from the receiving thread.
  const auto now = std::chrono::steady_clock::now();
  // A timeout of a year or more counts as endless, because adding an infinite duration to now
  // would overflow. A negative one becomes zero.
  const auto deadline = timeout >= absl::Hours(24 * 365)
                            ? std::chrono::steady_clock::time_point::max()
                            : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        absl::ToChronoNanoseconds(std::max(timeout, absl::ZeroDuration())));
  const int received = comm_->ReceiveUntil(
      [&] {
        // The predicate locks for itself, so mutex_ must not be held around ReceiveUntil.
        absl::MutexLock lock(&mutex_);
        return settled();
      },
      deadline);
  absl::MutexLock lock(&mutex_);
  if (received < 0) {
    // The link cannot be received on here: wait for the receiving thread for what is left of the time.
    const auto left = deadline - std::chrono::steady_clock::now();
    mutex_.AwaitWithTimeout(absl::Condition(&settled), deadline == std::chrono::steady_clock::time_point::max()
                                                           ? timeout
                                                           : absl::FromChrono(left));
  } else {
    // Looks once more under the lock, so the result reflects the state at return.
    settled();
  }
  return delivered;
}

void LinkCommandIssuer::Release(const std::shared_ptr<CommandState>& state) {
  if (state->reserved == 0) return;  // never submitted
  const uint32_t queue_id = static_cast<uint32_t>(state->reserved - 1);
  absl::MutexLock lock(&mutex_);
  auto queue = queues_.find(queue_id);
  if (queue == queues_.end()) return;
  auto entry = queue->second.commands.find(state->command.cmd_id());
  if (entry == queue->second.commands.end()) return;
  // An undelivered entry has to stay, because the status still on its way needs the state;
  // OnStatuses erases it after delivery.
  if (entry->second.delivered) {
    queue->second.commands.erase(entry);
  } else {
    entry->second.released = true;
  }
}

int LinkCommandIssuer::delivered_count() {
  absl::MutexLock lock(&mutex_);
  return delivered_count_;
}

bool LinkCommandIssuer::WaitForDelivered(int count, absl::Duration timeout) {
  absl::MutexLock lock(&mutex_);
  // The count is a running total over all queues, not one that starts with this call.
  auto reached = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return delivered_count_ >= count; };
  return mutex_.AwaitWithTimeout(absl::Condition(&reached), timeout);
}

size_t LinkCommandIssuer::held_count() {
  absl::MutexLock lock(&mutex_);
  size_t count = 0;
  // Flushes added by the issuer are included until their statuses arrive.
  for (const auto& queue : queues_) count += queue.second.commands.size();
  return count;
}

void LinkCommandIssuer::Receiver::OnReceive(std::unique_ptr<oskel::Message> message,
                                            oskel::Comm* comm) {
  issuer_->OnStatuses(std::move(message), comm);
}

void LinkCommandIssuer::OnStatuses(std::unique_ptr<oskel::Message> message, oskel::Comm* comm) {
  // True once the payload needs no more handling, either because there is none or because it was
  // received or cancelled.
  bool payload_settled = message->GetPayloadSize() == 0;
  CommandStatusMessages statuses;
  if (!message->ToProto(&statuses)) {
    LOG(ERROR) << "LinkCommandIssuer received a status batch that does not parse";
    if (!payload_settled) comm->CancelPayload(*message);
    return;
  }
  // The bytes of the batch's one successful BUFFER_READ.
  auto read_data = [&](void* destination, uint64_t size) {
    if (size == 0) return true;
    if (payload_settled) return false;
    // Set before the size check, since both outcomes use up the payload and a second read in the
    // batch must not touch it.
    payload_settled = true;
    if (message->GetPayloadSize() != size) {
      LOG(ERROR) << "LinkCommandIssuer: read of " << size << " bytes answered with "
                 << message->GetPayloadSize();
      comm->CancelPayload(*message);
      return false;
    }
    MemoryBuffer buffer(destination, size);
    return comm->ReceivePayload(*message, &buffer) == 0;
  };
  for (const CommandStatusMessage& status : statuses.statuses()) {
    std::shared_ptr<CommandState> state;
    {
      absl::MutexLock lock(&mutex_);
      auto queue = queues_.find(statuses.q_id());
      if (queue != queues_.end()) {
        auto entry = queue->second.commands.find(status.cmd_id());
        // A second status for an already delivered command is ignored, so callbacks do not run
        // twice.
        if (entry != queue->second.commands.end() && !entry->second.delivered) {
          state = entry->second.state;
        }
      }
    }
    if (state == nullptr) {
      LOG(WARNING) << "LinkCommandIssuer: status for no command: queue " << statuses.q_id()
                   << " id " << status.cmd_id();
      continue;
    }
    // Called without the lock, because a callback may call back into Submit or Release, which take
    // mutex_. The shared pointer keeps the state alive meanwhile.
    DeliverStatus(*state, status, read_data);
    absl::MutexLock lock(&mutex_);
    ++delivered_count_;
    // Looked up again, since the queue or the entry may have been removed while the lock was free.
    auto queue = queues_.find(statuses.q_id());
    if (queue == queues_.end()) continue;
    auto entry = queue->second.commands.find(status.cmd_id());
    if (entry == queue->second.commands.end()) continue;
    if (entry->second.released) {
      queue->second.commands.erase(entry);
    } else {
      // Set only after the callbacks have returned, so a Wait that returns true means they are
      // done.
      entry->second.delivered = true;
    }
  }
  // Covers payloads no read took, for instance when the command's outputs were detached.
  if (!payload_settled) comm->CancelPayload(*message);
}

}  // namespace ipu_testing
