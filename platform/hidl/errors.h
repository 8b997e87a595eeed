// The platform's status_t values.
#ifndef PLATFORM_HIDL_ERRORS_H_
#define PLATFORM_HIDL_ERRORS_H_

#include <errno.h>

#include <cstdint>
#include <string>

namespace android {

typedef int32_t status_t;

enum : status_t {
  OK = 0,
  NO_ERROR = OK,
  UNKNOWN_ERROR = INT32_MIN,           // -2147483648
  NO_MEMORY = -ENOMEM,
  INVALID_OPERATION = -ENOSYS,
  BAD_VALUE = -EINVAL,
  BAD_TYPE = INT32_MIN + 1,            // -2147483647
  NAME_NOT_FOUND = -ENOENT,
  PERMISSION_DENIED = -EPERM,
  NO_INIT = -ENODEV,
  ALREADY_EXISTS = -EEXIST,
  DEAD_OBJECT = -EPIPE,
  FAILED_TRANSACTION = INT32_MIN + 2,  // -2147483646
  BAD_INDEX = -EOVERFLOW,
  NOT_ENOUGH_DATA = -ENODATA,
  WOULD_BLOCK = -EWOULDBLOCK,
  TIMED_OUT = -ETIMEDOUT,
  UNKNOWN_TRANSACTION = -EBADMSG,
  FDS_NOT_ALLOWED = INT32_MIN + 7,
  UNEXPECTED_NULL = INT32_MIN + 8,     // -2147483640
};

// A readable name of a status_t ("BAD_TYPE", "-5 (I/O error)" for a plain negative errno).
std::string statusToString(status_t status);

}  // namespace android

#endif  // PLATFORM_HIDL_ERRORS_H_
