/*
 * Runs tasks one at a time on a background thread, handing each over through a one-entry slot. The
 * poster fills the slot and sleeps until the thread empties it; the thread raises busy in the same
 * locked section, so a join that follows a post cannot miss the task. One mutex guards slot, busy
 * and exit, and one condition variable carries their changes, so each waiter retests its own
 * condition in a loop.
 */
#include "security/fingerprint/ridgel_worker.h"

#include <atomic>
#include <new>

#include "security/fingerprint/ridgel_log.h"

namespace {

std::atomic<ridgel_thread_create_fn> thread_create{nullptr};

}  // namespace

void ridgel_worker_set_thread_create(ridgel_thread_create_fn create) { thread_create = create; }

void* worker_function(void* argument) {
  ridgel_worker* worker = static_cast<ridgel_worker*>(argument);
  pthread_mutex_lock(&worker->lock);
  worker->busy = 0;
  pthread_cond_broadcast(&worker->cond);
  while (!worker->exit) {
    bool leave = false;
    while (worker->function != nullptr) {
      const ridgel_task_fn function = worker->function;
      void* task_argument = worker->argument;
      worker->busy = 1;
      worker->function = nullptr;
      worker->argument = nullptr;
      pthread_cond_broadcast(&worker->cond);
      // The task runs unlocked and from the local copies, since the slot may be refilled
      // meanwhile.
      pthread_mutex_unlock(&worker->lock);
      function(task_argument);
      pthread_mutex_lock(&worker->lock);
      worker->busy = 0;
      pthread_cond_broadcast(&worker->cond);
      // An exit set during the task has already been broadcast, so waiting again could sleep
      // forever and hang the join in ridgel_worker_destroy; the flag carries the break past that
      // wait.
      if (worker->exit) {
        leave = true;
        break;
      }
    }
    if (leave) break;
    pthread_cond_wait(&worker->cond, &worker->lock);
  }
  pthread_mutex_unlock(&worker->lock);
  return nullptr;
}

ridgel_worker* ridgel_worker_new() {
  ridgel_worker* worker = new (std::nothrow) ridgel_worker{};
  if (worker == nullptr) return nullptr;
  pthread_mutex_init(&worker->lock, nullptr);
  pthread_cond_init(&worker->cond, nullptr);
  worker->busy = 0;
  const ridgel_thread_create_fn create = thread_create.load();
  const int result = create != nullptr ? create(&worker->thread, nullptr, worker_function, worker)
                                       : pthread_create(&worker->thread, nullptr, worker_function, worker);
  if (result != 0) {
    HAL_LOGE("%s pthread_create failed %i\n", "ridgel_worker_new", result);
    // started is still false here, so destroy skips pthread_join for a thread that never existed
    // and just frees the rest.
    ridgel_worker_destroy(worker);
    return nullptr;
  }
  worker->started = true;
  return worker;
}

void ridgel_worker_destroy(ridgel_worker* worker) {
  if (worker == nullptr) return;
  pthread_mutex_lock(&worker->lock);
  worker->exit = 1;
  pthread_cond_broadcast(&worker->cond);
  pthread_mutex_unlock(&worker->lock);
  if (worker->started) pthread_join(worker->thread, nullptr);
  pthread_mutex_destroy(&worker->lock);
  pthread_cond_destroy(&worker->cond);
  delete worker;
}

void ridgel_worker_run_task(ridgel_worker* worker, ridgel_task_fn function, void* argument) {
  pthread_mutex_lock(&worker->lock);
  worker->function = function;
  worker->argument = argument;
  pthread_cond_broadcast(&worker->cond);
  while (worker->function != nullptr) pthread_cond_wait(&worker->cond, &worker->lock);
  pthread_mutex_unlock(&worker->lock);
}

void ridgel_worker_join_task(ridgel_worker* worker) {
  pthread_mutex_lock(&worker->lock);
  while (worker->busy) pthread_cond_wait(&worker->cond, &worker->lock);
  pthread_mutex_unlock(&worker->lock);
}
