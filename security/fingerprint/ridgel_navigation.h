// Navigation gestures: while no fingerprint operation runs, the application's gesture engine is
// polled on a worker of its own and its swipes become arrow keys of the virtual input device.
#ifndef SECURITY_FINGERPRINT_RIDGEL_NAVIGATION_H_
#define SECURITY_FINGERPRINT_RIDGEL_NAVIGATION_H_

#include <pthread.h>
#include <stdint.h>

#include "security/fingerprint/ridgel_commands.h"
#include "security/fingerprint/ridgel_sysfs.h"
#include "security/fingerprint/ridgel_tac.h"
#include "security/fingerprint/ridgel_worker.h"

struct ridgel_hal_device;
struct ridgel_navigation;

// The control surface, in this order.
struct ridgel_navigation_ops {
  void (*set_config)(ridgel_navigation* nav, const uint8_t config[kRidgelNavConfigSize]);
  void (*get_config)(ridgel_navigation* nav, uint8_t config[kRidgelNavConfigSize]);
  void (*set_enabled)(ridgel_navigation* nav, int enabled);
  int (*get_enabled)(ridgel_navigation* nav);
};

// Poll pacing in wait mode 0 (microseconds between polls) and the shortest sleep.
inline constexpr int64_t kRidgelNavPollPeriodUs = 12500;
inline constexpr int64_t kRidgelNavMinSleepUs = 10;

struct ridgel_navigation {
  ridgel_navigation_ops ops;
  pthread_mutex_t state_lock;  // the flags and the configuration
  pthread_mutex_t stop_lock;   // only the stop flag; the loop takes no other lock
  ridgel_tee* tee;             // not owned
  ridgel_irq* irq;             // owned
  ridgel_worker* worker;       // owned
  int enabled;
  int paused;
  int stop;
  uint8_t config[kRidgelNavConfigSize];
  int config_set;
  // The configuration as it was when the loop was posted (the loop reads this copy, so a
  // configuration set while it runs takes effect at the next start).
  uint8_t loop_config[kRidgelNavConfigSize];
  int loop_config_set;
};

// Reads the configuration and, once the object exists, records `device` process-wide (the loop
// sets its state); null on failure.
ridgel_navigation* ridgel_navigation_new(ridgel_hal_device* device, ridgel_tee* tee);
void ridgel_navigation_destroy(ridgel_navigation* nav);
// Stops the loop when it runs; paused afterwards.
void ridgel_navigation_pause(ridgel_navigation* nav);
// Starts the loop when enabled and paused; not paused afterwards.
void ridgel_navigation_resume(ridgel_navigation* nav);

// The navigation task (argument: the object).
void nav_loop(void* nav);

#endif  // SECURITY_FINGERPRINT_RIDGEL_NAVIGATION_H_
