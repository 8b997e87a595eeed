/*
 * Turns sensor navigation into key events: a loop on the worker thread polls the application and
 * reports each gesture as a press and a release. The loop runs while navigation is enabled and not
 * paused, and the functions that change either flag post or stop it under the state lock to keep
 * that true. A new object is enabled but paused, so the first resume starts the loop.
 */
#include "security/fingerprint/ridgel_navigation.h"

#include <string.h>

#include <atomic>
#include <new>

#include "security/fingerprint/ridgel_clock.h"
#include "security/fingerprint/ridgel_hal.h"
#include "security/fingerprint/ridgel_input.h"
#include "security/fingerprint/ridgel_log.h"

namespace {

// Atomic because the loop reads it on the worker thread while another thread may create a
// navigation object.
std::atomic<ridgel_hal_device*> hal_device{nullptr};

enum WaitMode : uint32_t { kPaced = 0, kFingerDown = 1, kFingerUp = 2 };

void SetDeviceState(uint32_t state) {
  ridgel_hal_device* device = hal_device.load();
  if (device != nullptr) device->state = state;
}

// The stop flag has a lock of its own because StopLoop joins the loop while the state lock is
// held; a loop that needed that lock to read the flag would never finish.
int Stopping(ridgel_navigation* nav) {
  pthread_mutex_lock(&nav->stop_lock);
  const int stop = nav->stop;
  pthread_mutex_unlock(&nav->stop_lock);
  return stop;
}

void SetStop(ridgel_navigation* nav, int stop) {
  pthread_mutex_lock(&nav->stop_lock);
  nav->stop = stop;
  pthread_mutex_unlock(&nav->stop_lock);
}

// With the state lock held.
void StopLoop(ridgel_navigation* nav) {
  // The cancel is for a loop waiting on the interrupt, the flag for one that is polling, so both
  // come before the join. They are cleared after it, or the next loop would end at once.
  ridgel_irq_set_cancel(nav->irq);
  SetStop(nav, 1);
  ridgel_worker_join_task(nav->worker);
  SetStop(nav, 0);
  ridgel_irq_clear_cancel(nav->irq);
}

// With the state lock held and the loop not running.
void PostLoop(ridgel_navigation* nav) {
  // The loop reads this copy without a lock, so it may change only while no loop runs. A
  // configuration set in the meantime takes effect at the next post.
  memcpy(nav->loop_config, nav->config, kRidgelNavConfigSize);
  nav->loop_config_set = nav->config_set;
  ridgel_worker_run_task(nav->worker, nav_loop, nav);
}

void SetConfig(ridgel_navigation* nav, const uint8_t config[kRidgelNavConfigSize]) {
  pthread_mutex_lock(&nav->state_lock);
  memcpy(nav->config, config, kRidgelNavConfigSize);
  nav->config_set = 1;
  pthread_mutex_unlock(&nav->state_lock);
}

void GetConfig(ridgel_navigation* nav, uint8_t config[kRidgelNavConfigSize]) {
  pthread_mutex_lock(&nav->state_lock);
  memcpy(config, nav->config, kRidgelNavConfigSize);
  pthread_mutex_unlock(&nav->state_lock);
}

// While paused, only the flag changes and a later resume posts the loop. Enabling what already
// runs does not post a second one.
void SetEnabled(ridgel_navigation* nav, int enabled) {
  pthread_mutex_lock(&nav->state_lock);
  const bool running = nav->enabled && !nav->paused;
  if (enabled == 1 && !nav->paused && !running) {
    PostLoop(nav);
  } else if (running && enabled == 0) {
    StopLoop(nav);
  }
  nav->enabled = enabled;
  pthread_mutex_unlock(&nav->state_lock);
}

int GetEnabled(ridgel_navigation* nav) {
  pthread_mutex_lock(&nav->state_lock);
  const int enabled = nav->enabled;
  pthread_mutex_unlock(&nav->state_lock);
  return enabled;
}

void FreeNavigation(ridgel_navigation* nav) {
  ridgel_irq_release(nav->irq);
  ridgel_worker_destroy(nav->worker);
  pthread_mutex_destroy(&nav->state_lock);
  pthread_mutex_destroy(&nav->stop_lock);
  delete nav;
}

}  // namespace

ridgel_navigation* ridgel_navigation_new(ridgel_hal_device* device, ridgel_tee* tee) {
  ridgel_navigation* nav = new (std::nothrow) ridgel_navigation{};
  if (nav == nullptr) return nullptr;
  pthread_mutex_init(&nav->state_lock, nullptr);
  pthread_mutex_init(&nav->stop_lock, nullptr);
  nav->irq = ridgel_irq_init();
  nav->tee = tee;
  nav->worker = nav->irq != nullptr ? ridgel_worker_new() : nullptr;
  if (nav->irq == nullptr || nav->worker == nullptr) {
    FreeNavigation(nav);
    return nullptr;
  }
  nav->ops = {SetConfig, GetConfig, SetEnabled, GetEnabled};
  nav->enabled = 1;
  nav->paused = 1;
  // This fills the configuration but leaves config_set at 0, so the loop sends none until
  // SetConfig has been called.
  if (ridgel_tee_nav_get_config(tee, nav->config) != 0) {
    HAL_LOGE("%s ridgel_tee_nav_get_config failed", "ridgel_navigation_new");
    FreeNavigation(nav);
    return nullptr;
  }
  // Recorded only now: a device whose open fails is freed, and a running loop of an earlier
  // navigation object must not write into it.
  hal_device = device;
  return nav;
}

void ridgel_navigation_destroy(ridgel_navigation* nav) {
  if (nav == nullptr) return;
  FreeNavigation(nav);
}

// Returns only after the loop has ended, because StopLoop joins it. A second pause finds the flag
// set and stops nothing.
void ridgel_navigation_pause(ridgel_navigation* nav) {
  pthread_mutex_lock(&nav->state_lock);
  if (nav->enabled && !nav->paused) StopLoop(nav);
  nav->paused = 1;
  pthread_mutex_unlock(&nav->state_lock);
}

void ridgel_navigation_resume(ridgel_navigation* nav) {
  pthread_mutex_lock(&nav->state_lock);
  if (nav->enabled && nav->paused) PostLoop(nav);
  nav->paused = 0;
  pthread_mutex_unlock(&nav->state_lock);
}

void nav_loop(void* argument) {
  ridgel_navigation* nav = static_cast<ridgel_navigation*>(argument);
  SetDeviceState(RIDGEL_STATE_NAVIGATING);
  if (nav->loop_config_set && ridgel_tee_nav_set_config(nav->tee, nav->loop_config) != 0) return;
  if (ridgel_tee_nav_init(nav->tee) != 0) return;
  // Zero makes the first elapsed time huge, so the first paced pass sleeps only the minimum.
  int64_t previous = 0;
  while (!Stopping(nav)) {
    uint32_t data[4] = {0, 0, 0, 0};
    if (ridgel_tee_nav_poll_data(nav->tee, data) != 0) break;
    if (data[0] != 0) {
      report_input_event(kRidgelNavEventType, data[0], 1);
      report_input_event(kRidgelNavEventType, data[0], 0);
    }
    RidgelClock& clock = ridgel_clock();
    if (data[3] == kPaced) {
      const int64_t elapsed = clock.WallMicros() - previous;
      // Sleeps for what is left of the poll period since the last paced sleep ended, but at least
      // the minimum; the comparison also keeps the value from going negative before the unsigned
      // cast.
      const int64_t sleep = elapsed + kRidgelNavMinSleepUs > kRidgelNavPollPeriodUs ? kRidgelNavMinSleepUs
                                                                                    : kRidgelNavPollPeriodUs - elapsed;
      clock.SleepUs(static_cast<unsigned>(sleep));
      previous = clock.WallMicros();
    } else if (data[3] == kFingerDown || data[3] == kFingerUp) {
      // A non-zero result ends the loop instead of polling again.
      if (ridgel_irq_wait(nav->irq, data[3] == kFingerDown ? 1 : 0) != 0) break;
    }
  }
  SetDeviceState(RIDGEL_STATE_IDLE);
  ridgel_tee_nav_exit(nav->tee);
}
