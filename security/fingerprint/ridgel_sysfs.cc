/*
 * Finds the sensor's device directory by the text of one attribute, then works on that directory
 * through an open descriptor. The lookup feeds the handle's creation, which opens the directory
 * and makes a pipe; a wait alternates between reading a freshly opened "irq" file and polling it
 * together with the pipe. Another thread ends a wait by putting a byte in the pipe. The byte stays
 * until it is cleared, so a wait started in between is cancelled too, unless the level it wants is
 * already there. A handle must outlive the waits that use it.
 */
#include "security/fingerprint/ridgel_sysfs.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "platform/device_files.h"
#include "platform/path_root.h"
#include "security/fingerprint/ridgel_errors.h"
#include "security/fingerprint/ridgel_log.h"

namespace {

constexpr size_t kAttributeReadMax = 31;

}  // namespace

int ridgel_sysfs_path_by_attr(const char* attribute, const char* pattern, const char* directory,
                              char* path, size_t path_size) {
  const int n = snprintf(path, path_size, "%s%s/%s", platform::PathRoot().c_str(), directory, attribute);
  // snprintf returns the length it needed, so n equal to path_size already means that the last
  // character was lost to the terminator.
  if (n < 0 || static_cast<size_t>(n) >= path_size) return 0;
  const int fd = platform::Open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    TAC_LOGE("Unable to open '%s'", path);
    return 0;
  }
  // The attribute's bytes are the driver's: terminate them before searching.
  char text[kAttributeReadMax + 1];
  const ssize_t got = platform::Read(fd, text, kAttributeReadMax);
  platform::Close(fd);
  if (got < 0) {
    TAC_LOGE("Unable to read '%s'", path);
    return 0;
  }
  text[got] = '\0';
  if (strstr(text, pattern) == nullptr) return 0;
  // n minus the attribute's length is the index where its name starts: "/d/modalias" has n = 11,
  // 11 - 8 = 3, and "/d/" remains.
  path[static_cast<size_t>(n) - strlen(attribute)] = '\0';
  return 1;
}

int ridgel_sysfs_node_write(int dir_fd, const char* attribute, const char* text) {
  const int fd = platform::OpenAt(dir_fd, attribute, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    TAC_LOGE("%s openat: %s failed, %s", __func__, attribute, strerror(errno));
    return RIDGEL_ERROR_IO;
  }
  int result = 0;
  const size_t length = strlen(text);
  if (platform::Write(fd, text, length) != static_cast<ssize_t>(length)) {
    TAC_LOGE("%s write failed %i", __func__, errno);
    result = RIDGEL_ERROR_IO;
  }
  platform::Close(fd);
  return result;
}

ridgel_irq* ridgel_irq_init() {
  // Minus one marks a descriptor that is not open yet, so the release below can undo a start that
  // failed at any step.
  auto* irq = new (std::nothrow) ridgel_irq{-1, -1, -1};
  if (irq == nullptr) return nullptr;
  char path[kRidgelSysfsPathMax];
  int pipe_fds[2];
  if (!ridgel_sysfs_path_by_attr(kRidgelModaliasAttr, kRidgelModaliasPattern, kRidgelSysfsDevice, path,
                                 sizeof(path))) {
    TAC_LOGE("%s Error didn't find phys path device", __func__);
  } else if ((irq->dev_fd = platform::Open(path, O_RDONLY | O_CLOEXEC)) < 0) {
    TAC_LOGE("%s open %s failed %i", __func__, path, errno);
  } else if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    TAC_LOGE("%s pipe failed %i", __func__, errno);
  } else {
    irq->cancel_read_fd = pipe_fds[0];
    irq->cancel_write_fd = pipe_fds[1];
    return irq;
  }
  ridgel_irq_release(irq);
  return nullptr;
}

void ridgel_irq_release(ridgel_irq* irq) {
  if (irq == nullptr) return;
  for (int fd : {irq->dev_fd, irq->cancel_read_fd, irq->cancel_write_fd}) {
    if (fd >= 0) platform::Close(fd);
  }
  delete irq;
}

int ridgel_irq_wait(ridgel_irq* irq, int level) {
  const char wanted = level ? '1' : '0';
  int result = 0;
  int fd = platform::OpenAt(irq->dev_fd, "irq", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  for (;;) {
    if (fd < 0) {
      TAC_LOGE("%s openat failed with error %i", __func__, -errno);
      result = RIDGEL_ERROR_IO;
      break;
    }
    char value = 0;
    const ssize_t got = platform::Read(fd, &value, 1);
    if (got < 0) {
      TAC_LOGE("%s read failed with error %i", __func__, -errno);
      result = RIDGEL_ERROR_IO;
      break;
    }
    // End of file means an empty attribute, which has no level to compare.
    if (got == 0) {
      result = RIDGEL_ERROR_IO;
      break;
    }
    // Checked before the pipe, so a level that is already there returns 0 even while a cancel is
    // set.
    if (value == wanted) break;

    struct pollfd entries[2] = {{fd, POLLPRI | POLLERR, 0}, {irq->cancel_read_fd, POLLIN, 0}};
    const int polled = platform::Poll(entries, 2, -1);
    // The write below may change errno, so the poll's value is kept for the log.
    const int poll_error = errno;
    ridgel_sysfs_node_write(irq->dev_fd, "irq", "1");  // re-arm whatever the poll returned
    if (polled < 0) {
      TAC_LOGE("%s poll failed with error %i", __func__, -poll_error);
      result = RIDGEL_ERROR_IO;
      break;
    }
    // When both entries fire, the cancel wins. Its byte is left in the pipe for
    // ridgel_irq_clear_cancel.
    if (entries[1].revents != 0) {
      TAC_LOGI("%s {{%d,%d,%x},{%d,%d,%x}}", __func__, entries[0].fd, entries[0].events,
               entries[0].revents, entries[1].fd, entries[1].events, entries[1].revents);
      result = RIDGEL_ERROR_CANCELLED;
      break;
    }
    // Reading moved this descriptor past its first byte; a new one starts at the beginning and
    // gets the current level.
    platform::Close(fd);
    fd = platform::OpenAt(irq->dev_fd, "irq", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd >= 0) platform::Close(fd);
  if (result != 0) TAC_LOGE("%s error %s", __func__, ridgel_error_str(result));
  return result;
}

int ridgel_irq_set_cancel(ridgel_irq* irq) {
  const unsigned char one = 1;
  if (write(irq->cancel_write_fd, &one, 1) != 1) {
    TAC_LOGE("%s write failed %i", __func__, errno);
    return RIDGEL_ERROR_IO;
  }
  return 0;
}

// The pipe is blocking, so a clear with no set before it waits for one. Two sets need two clears.
int ridgel_irq_clear_cancel(ridgel_irq* irq) {
  unsigned char byte = 0;
  if (read(irq->cancel_read_fd, &byte, 1) != 1) {
    TAC_LOGE("%s read failed %i", __func__, errno);
    return RIDGEL_ERROR_IO;
  }
  return 0;
}

int ridgel_irq_wakeup_enable(ridgel_irq* irq) {
  return ridgel_sysfs_node_write(irq->dev_fd, "wakeup_enable", "enable");
}

int ridgel_irq_wakeup_disable(ridgel_irq* irq) {
  return ridgel_sysfs_node_write(irq->dev_fd, "wakeup_enable", "disable");
}
