// The system-property change report (the libutils calls): callbacks that run when a process is told
// that system properties changed.
#ifndef PLATFORM_HIDL_SYSPROP_CHANGE_H_
#define PLATFORM_HIDL_SYSPROP_CHANGE_H_

namespace android {

typedef void (*sysprop_change_callback)();

// Higher priorities run first.
void add_sysprop_change_callback(sysprop_change_callback callback, int priority);
void report_sysprop_change();

}  // namespace android

#endif  // PLATFORM_HIDL_SYSPROP_CHANGE_H_
