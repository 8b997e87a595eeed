// The fingerprint platform device's sysfs attributes: finding the device directory, writing an
// attribute, and the interrupt handle that waits for a level of the "irq" attribute with a
// cancellation pipe and switches the interrupt's wake-up on and off.
//
// Paths are taken under the path root (platform/path_root.h); every file goes through the
// device-file seam, so a simulated driver can stand in for the kernel's.
#ifndef SECURITY_FINGERPRINT_RIDGEL_SYSFS_H_
#define SECURITY_FINGERPRINT_RIDGEL_SYSFS_H_

#include <stddef.h>

inline constexpr char kRidgelSysfsDevice[] = "/sys/bus/platform/devices/soc:fp_ridgel1020";
inline constexpr char kRidgelModaliasAttr[] = "modalias";
inline constexpr char kRidgelModaliasPattern[] = "ridgel1020";
inline constexpr size_t kRidgelSysfsPathMax = 4096;

// 1 when `directory`/`attribute` (under the path root) exists and its first 31 bytes contain
// `pattern`; `path` then holds the directory (under the path root) with a trailing "/". Else 0.
int ridgel_sysfs_path_by_attr(const char* attribute, const char* pattern, const char* directory,
                              char* path, size_t path_size);

// Writes `text` (without its terminator) to `attribute` of the directory open as `dir_fd`.
// 0 or -206 (RIDGEL_ERROR_IO).
int ridgel_sysfs_node_write(int dir_fd, const char* attribute, const char* text);

// Interrupt handle: the device directory (read-only) and a blocking cancellation pipe.
struct ridgel_irq {
  int dev_fd;
  int cancel_read_fd;
  int cancel_write_fd;
};

// A handle of its own for every waiter, or null when the device is missing or foreign.
ridgel_irq* ridgel_irq_init();
void ridgel_irq_release(ridgel_irq* irq);

// Waits until "irq" reads `level` (0 or 1). 0, -206 (RIDGEL_ERROR_IO) or -207 (RIDGEL_ERROR_CANCELLED
// while a cancel is set).
int ridgel_irq_wait(ridgel_irq* irq, int level);
// Sets and clears the cancel: every set is followed by exactly one clear. 0 or -206.
int ridgel_irq_set_cancel(ridgel_irq* irq);
int ridgel_irq_clear_cancel(ridgel_irq* irq);
// Writes "enable" or "disable" to "wakeup_enable". 0 or -206.
int ridgel_irq_wakeup_enable(ridgel_irq* irq);
int ridgel_irq_wakeup_disable(ridgel_irq* irq);

#endif  // SECURITY_FINGERPRINT_RIDGEL_SYSFS_H_
