// Runs tasks one after another on a thread of its own, in the order they were pushed (the pass-through
// wrappers' one-way calls).
#ifndef PLATFORM_HIDL_TASK_RUNNER_H_
#define PLATFORM_HIDL_TASK_RUNNER_H_

#include <cstddef>
#include <functional>
#include <memory>

namespace android {
namespace hardware {
namespace details {

class TaskRunner {
 public:
  TaskRunner();
  // Stops the thread after the task it is running; tasks still waiting are dropped.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Starts the thread; at most `limit` tasks may wait at once.
  void start(size_t limit);
  // False, and the task is not queued, when the runner was not started or `limit` tasks wait already.
  bool push(const std::function<void()>& task);

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
};

}  // namespace details
}  // namespace hardware
}  // namespace android

#endif  // PLATFORM_HIDL_TASK_RUNNER_H_
