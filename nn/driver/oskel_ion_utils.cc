/*
 * Turns a buffer descriptor into a new one by importing it into a process-wide ION client, sharing
 * the resulting handle and freeing that handle again.
 */
#include "nn/driver/oskel_ion_utils.h"

#include <android/log.h>

#include "ipu/hal/ion/ion.h"

namespace tessarel_common {
namespace {

constexpr char kTag[] = "OskelIonUtils";
// Used only from the request queue's worker thread.
int ion_client = -1;

}  // namespace

int convertIonBufferFd(int fd) {
  if (ion_client < 0) {
    // A failed open leaves the value negative, so the next call tries again.
    ion_client = ion_open();
    if (ion_client < 0) {
      __android_log_write(ANDROID_LOG_ERROR, kTag, "Could not open /dev/ion");
      return -1;
    }
  }
  int handle = 0;
  if (ion_import(ion_client, fd, &handle) < 0) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Could not import shared fd %d", fd);
    return -1;
  }
  int shared = -1;
  if (ion_share(ion_client, handle, &shared) < 0) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Could not share the imported fd%d", fd);
    ion_free(ion_client, handle);
    return -1;
  }
  // A failed free is only logged, because the shared descriptor is already valid and the caller
  // still gets it.
  if (ion_free(ion_client, handle) < 0) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Could not release ion buffer fd, this an ion leak%d", fd);
  }
  return shared;
}

}  // namespace tessarel_common
