#include "platform/hidl/task_runner.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace android {
namespace hardware {
namespace details {

struct TaskRunner::Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> tasks;
  size_t limit = 0;
  bool started = false;
  bool stopped = false;
};

TaskRunner::TaskRunner() : queue_(std::make_shared<Queue>()) {}

TaskRunner::~TaskRunner() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->stopped = true;
    dropped.swap(queue_->tasks);
  }
  queue_->ready.notify_all();
  // `dropped` goes here, outside the lock: a task may hold the last reference to something that owns a
  // runner.
}

void TaskRunner::start(size_t limit) {
  {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    if (queue_->started) return;
    queue_->started = true;
    queue_->limit = limit;
  }
  // The thread keeps the queue alive; it may outlive the runner by the task it is running, which can
  // itself drop the runner's owner.
  std::thread([queue = queue_] {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(queue->mutex);
        queue->ready.wait(lock, [&] { return queue->stopped || !queue->tasks.empty(); });
        if (queue->stopped) return;
        task = std::move(queue->tasks.front());
        queue->tasks.pop_front();
      }
      task();
    }
  }).detach();
}

bool TaskRunner::push(const std::function<void()>& task) {
  {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    if (!queue_->started || queue_->stopped || queue_->tasks.size() >= queue_->limit) return false;
    queue_->tasks.push_back(task);
  }
  queue_->ready.notify_one();
  return true;
}

}  // namespace details
}  // namespace hardware
}  // namespace android
