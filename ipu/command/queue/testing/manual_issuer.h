// Test support: an issuer in memory. It records every call, assigns command ids per queue, keeps
// the submitted states, and delivers the statuses a test hands it, as a transport would.
#ifndef IPU_COMMAND_QUEUE_TESTING_MANUAL_ISSUER_H_
#define IPU_COMMAND_QUEUE_TESTING_MANUAL_ISSUER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "ipu/command/queue/command_queue.h"

namespace ipu_testing {

class ManualIssuer : public ipu::CommandIssuerInterface {
 public:
  using Batch = std::vector<std::shared_ptr<ipu::CommandState>>;

  bool AllocateQueue(uint32_t* queue_id) override;
  void ReleaseQueue(uint32_t queue_id) override;
  bool Submit(uint32_t queue_id, const std::shared_ptr<ipu::CommandState>& state) override;
  // Refused while `flush_result` is false; otherwise hands the pending batch to `on_flush`.
  bool Flush(uint32_t queue_id) override;
  bool Wait(uint32_t queue_id, uint64_t cmd_id, absl::Duration timeout) override;
  void Release(const std::shared_ptr<ipu::CommandState>& state) override;

  // Delivers `status` to the submitted command of `queue_id` with its cmd_id; `read_data` are the
  // bytes of a BUFFER_READ. False when no such command was submitted.
  bool Deliver(uint32_t queue_id, const ipu::CommandStatusMessage& status,
               const std::string& read_data = "");
  // Answers every command of `batch` with ERROR_NONE and no body.
  void AnswerAll(uint32_t queue_id, const Batch& batch);

  // "AllocateQueue 0", "Submit 0 101", "Flush 0", "Wait 0 1", "Release 101", "ReleaseQueue 0".
  std::vector<std::string> calls();
  // The state submitted to `queue_id` with `cmd_id`, or null.
  std::shared_ptr<ipu::CommandState> submitted(uint32_t queue_id, uint64_t cmd_id);

  bool allocate_result = true;
  bool flush_result = true;
  // Called by a successful Flush with the queue id and the batch.
  std::function<void(uint32_t, const Batch&)> on_flush;

 private:
  absl::Mutex mutex_;
  std::vector<std::string> calls_ ABSL_GUARDED_BY(mutex_);
  uint32_t next_queue_id_ ABSL_GUARDED_BY(mutex_) = 0;
  std::map<uint32_t, uint64_t> last_cmd_id_ ABSL_GUARDED_BY(mutex_);
  std::map<uint32_t, Batch> pending_ ABSL_GUARDED_BY(mutex_);
  std::map<std::pair<uint32_t, uint64_t>, std::shared_ptr<ipu::CommandState>> states_
      ABSL_GUARDED_BY(mutex_);
  std::set<std::pair<uint32_t, uint64_t>> delivered_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace ipu_testing

#endif  // IPU_COMMAND_QUEUE_TESTING_MANUAL_ISSUER_H_
