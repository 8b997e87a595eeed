/*
 * Stands in for the command processor in memory. Submitted commands wait in a per-queue batch
 * until Flush hands them to the on_flush callback; Deliver finds a state again by queue and
 * command id, applies a status to it and lets Wait return. AnswerAll does this for a whole batch.
 * One mutex guards the bookkeeping, and it is not held while on_flush or DeliverStatus runs.
 */
#include "ipu/command/queue/testing/manual_issuer.h"

#include <cstring>

#include "ipu/command/queue/testing/issuer_delivery.h"

namespace ipu_testing {

bool ManualIssuer::AllocateQueue(uint32_t* queue_id) {
  absl::MutexLock lock(&mutex_);
  if (!allocate_result) {
    calls_.push_back("AllocateQueue refused");
    return false;
  }
  *queue_id = next_queue_id_++;
  calls_.push_back("AllocateQueue " + std::to_string(*queue_id));
  return true;
}

void ManualIssuer::ReleaseQueue(uint32_t queue_id) {
  absl::MutexLock lock(&mutex_);
  calls_.push_back("ReleaseQueue " + std::to_string(queue_id));
}

bool ManualIssuer::Submit(uint32_t queue_id, const std::shared_ptr<ipu::CommandState>& state) {
  absl::MutexLock lock(&mutex_);
  // A queue's missing entry starts as 0 and is raised before use, so each queue counts its own ids
  // from 1.
  const uint64_t cmd_id = ++last_cmd_id_[queue_id];
  state->command.set_cmd_id(cmd_id);
  pending_[queue_id].push_back(state);
  states_[{queue_id, cmd_id}] = state;
  calls_.push_back("Submit " + std::to_string(queue_id) + " " +
                   std::to_string(state->command.type()));
  return true;
}

bool ManualIssuer::Flush(uint32_t queue_id) {
  Batch batch;
  {
    absl::MutexLock lock(&mutex_);
    calls_.push_back("Flush " + std::to_string(queue_id));
    // A refused flush leaves the batch pending, so the next accepted one hands over old and new
    // commands together.
    if (!flush_result) return false;
    batch.swap(pending_[queue_id]);
  }
  // Called without the mutex, because on_flush may call Deliver or AnswerAll, which lock it, and
  // absl::Mutex is not reentrant.
  if (on_flush) on_flush(queue_id, batch);
  return true;
}

bool ManualIssuer::Wait(uint32_t queue_id, uint64_t cmd_id, absl::Duration timeout) {
  absl::MutexLock lock(&mutex_);
  calls_.push_back("Wait " + std::to_string(queue_id) + " " + std::to_string(cmd_id));
  const std::pair<uint32_t, uint64_t> key(queue_id, cmd_id);
  auto arrived = [this, key]()
                     ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return delivered_.count(key) != 0; };
  return mutex_.AwaitWithTimeout(absl::Condition(&arrived), timeout);
}

void ManualIssuer::Release(const std::shared_ptr<ipu::CommandState>& state) {
  absl::MutexLock lock(&mutex_);
  calls_.push_back("Release " + std::to_string(state->command.type()));
}

bool ManualIssuer::Deliver(uint32_t queue_id, const ipu::CommandStatusMessage& status,
                           const std::string& read_data) {
  std::shared_ptr<ipu::CommandState> state = submitted(queue_id, status.cmd_id());
  if (state == nullptr) return false;
  // The read fails unless the supplied bytes match the destination size exactly; size 0 skips the
  // copy.
  DeliverStatus(*state, status, [&read_data](void* destination, uint64_t size) {
    if (read_data.size() != size) return false;
    if (size != 0) memcpy(destination, read_data.data(), size);
    return true;
  });
  // Recorded only after the status has been applied, so a thread released from Wait finds the
  // state already updated.
  absl::MutexLock lock(&mutex_);
  delivered_.insert({queue_id, status.cmd_id()});
  return true;
}

void ManualIssuer::AnswerAll(uint32_t queue_id, const Batch& batch) {
  for (const auto& state : batch) {
    ipu::CommandStatusMessage status;
    status.set_cmd_id(state->command.cmd_id());
    status.set_error(ipu::CommandStatusMessage::ERROR_NONE);
    Deliver(queue_id, status);
  }
}

std::vector<std::string> ManualIssuer::calls() {
  absl::MutexLock lock(&mutex_);
  return calls_;
}

std::shared_ptr<ipu::CommandState> ManualIssuer::submitted(uint32_t queue_id, uint64_t cmd_id) {
  absl::MutexLock lock(&mutex_);
  auto it = states_.find({queue_id, cmd_id});
  return it == states_.end() ? nullptr : it->second;
}

}  // namespace ipu_testing
