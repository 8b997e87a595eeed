// The fingerprint service's error codes: negative responses of the trusted application and the
// service's own error returns share one table.
#ifndef SECURITY_FINGERPRINT_RIDGEL_ERRORS_H_
#define SECURITY_FINGERPRINT_RIDGEL_ERRORS_H_

enum ridgel_error {
  RIDGEL_ERROR_INPUT = -201,
  RIDGEL_ERROR_TIMEDOUT = -202,
  RIDGEL_ERROR_ALLOC = -203,
  RIDGEL_ERROR_COMM = -204,
  RIDGEL_ERROR_NOSPACE = -205,
  RIDGEL_ERROR_IO = -206,
  RIDGEL_ERROR_CANCELLED = -207,
  RIDGEL_ERROR_NOENTITY = -208,
  RIDGEL_ERROR_HARDWARE = -209,
  RIDGEL_ERROR_CONFIG = -210,
  RIDGEL_ERROR_NOT_INITIALIZED = -211,
  RIDGEL_ERROR_RESET_HARDWARE = -212,
  RIDGEL_ERROR_PN = -213,
  RIDGEL_ERROR_SENSOR_BROKEN = -214,     // vendor error 1003
  RIDGEL_ERROR_TOO_MANY_DEAD_PIXELS = -215,  // vendor error 1004
  RIDGEL_ERROR_CRYPTO = -216,
  RIDGEL_ERROR_DB = -217,
  RIDGEL_ERROR_TEMPLATE_CORRUPTED = -218,
};

// The text of `code`: "RIDGEL_ERROR_..." for -218..-201 (but "UNKNOWN ERROR" for -215 and -214),
// "UNKNOWN ERROR" for every other value.
const char* ridgel_error_str(int code);

#endif  // SECURITY_FINGERPRINT_RIDGEL_ERRORS_H_
