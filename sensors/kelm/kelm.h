// libkelm's entry points for the sensor service that loads it: the connection to the sensor processor's
// kelm_debug service, the forced crash of the processor and the watchdog that forces it.
#ifndef SENSORS_KELM_KELM_H_
#define SENSORS_KELM_KELM_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Starts the log capture and connects to the service in the background; returns at once.
void kelm_init(void);

// Asks the sensor processor to crash (and restart) with `reason`.
void kelm_trigger_crash(uint32_t reason);

// Arms a deadline `timeout_ms` from now for the operation `name`: unless it is stopped in time, the sensor
// processor is forced to crash with `reason` and this process ends. Returns the entry's id.
uint32_t kelm_debug_wdog_start(const char* name, uint32_t reason, uint32_t timeout_ms);

// Disarms the entry `id`; an id that is not armed changes nothing.
void kelm_debug_wdog_stop(uint32_t id);

#ifdef __cplusplus
}
#endif

#endif  // SENSORS_KELM_KELM_H_
