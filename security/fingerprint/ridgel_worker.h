// The fingerprint service's single-slot task worker: one background thread that runs one task at
// a time. The HAL core owns one and navigation another.
#ifndef SECURITY_FINGERPRINT_RIDGEL_WORKER_H_
#define SECURITY_FINGERPRINT_RIDGEL_WORKER_H_

#include <pthread.h>

typedef void (*ridgel_task_fn)(void* argument);

struct ridgel_worker {
  pthread_mutex_t lock;
  pthread_cond_t cond;  // every event: task posted, task taken, task finished, exit
  pthread_t thread;
  bool started;
  ridgel_task_fn function;  // the slot; null when empty
  void* argument;
  unsigned char exit;  // guarded by lock
  int busy;            // guarded by lock
};

// A worker with its thread running, or null.
ridgel_worker* ridgel_worker_new();
// Stops the thread (a running task finishes first) and frees the worker. Null: nothing.
void ridgel_worker_destroy(ridgel_worker* worker);
// Puts the task in the slot and returns once the thread has taken it (not when it has finished).
// Callers join before posting, so the slot never holds two tasks.
void ridgel_worker_run_task(ridgel_worker* worker, ridgel_task_fn function, void* argument);
// Waits while a task runs.
void ridgel_worker_join_task(ridgel_worker* worker);

// The thread's body.
void* worker_function(void* worker);

// For tests: the hook that stands in for pthread_create (null: the real one).
typedef int (*ridgel_thread_create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void ridgel_worker_set_thread_create(ridgel_thread_create_fn create);

#endif  // SECURITY_FINGERPRINT_RIDGEL_WORKER_H_
