/*
 * Turns status codes and exceptions into text, carries a Status through a parcel, and reports
 * failed call results that nobody looked at. A Status pairs an exception code with a transport
 * error, which matters for EX_TRANSACTION_FAILED. return_status wraps one with a `checked_` flag;
 * moving hands over the duty to check, and a failure still unchecked at destruction or overwriting
 * is logged.
 */
#include "platform/hidl/status.h"

#include <android/log.h>

#include <cstring>

#include "platform/hidl/parcel.h"

namespace android {

std::string statusToString(status_t status) {
  switch (status) {
    case OK: return "OK";
    case UNKNOWN_ERROR: return "UNKNOWN_ERROR";
    case NO_MEMORY: return "NO_MEMORY";
    case INVALID_OPERATION: return "INVALID_OPERATION";
    case BAD_VALUE: return "BAD_VALUE";
    case BAD_TYPE: return "BAD_TYPE";
    case NAME_NOT_FOUND: return "NAME_NOT_FOUND";
    case PERMISSION_DENIED: return "PERMISSION_DENIED";
    case NO_INIT: return "NO_INIT";
    case ALREADY_EXISTS: return "ALREADY_EXISTS";
    case DEAD_OBJECT: return "DEAD_OBJECT";
    case FAILED_TRANSACTION: return "FAILED_TRANSACTION";
    case BAD_INDEX: return "BAD_INDEX";
    case NOT_ENOUGH_DATA: return "NOT_ENOUGH_DATA";
    case WOULD_BLOCK: return "WOULD_BLOCK";
    case TIMED_OUT: return "TIMED_OUT";
    case UNKNOWN_TRANSACTION: return "UNKNOWN_TRANSACTION";
    case FDS_NOT_ALLOWED: return "FDS_NOT_ALLOWED";
    case UNEXPECTED_NULL: return "UNEXPECTED_NULL";
    default: break;
  }
  // Unnamed codes from -4095 to -1 are read as negated errno values: on Linux -28 gives "-28 (No
  // space left on device)". Anything else is printed as a bare number.
  if (status < 0 && status > -4096) return std::to_string(status) + " (" + strerror(-status) + ")";
  return std::to_string(status);
}

namespace hardware {
namespace {
constexpr char kTag[] = "hidl";
}  // namespace

Status Status::fromExceptionCode(int32_t exception_code) {
  return fromExceptionCode(exception_code, std::string());
}

Status Status::fromExceptionCode(int32_t exception_code, const std::string& message) {
  // No transport error is given here, so a transaction failure gets UNKNOWN_ERROR rather than
  // contradict itself with OK.
  return Status(exception_code, exception_code == EX_TRANSACTION_FAILED ? UNKNOWN_ERROR : OK, message);
}

Status Status::fromStatusT(status_t status) {
  // OK must not become a transaction failure, so it maps to the default status.
  if (status == OK) return Status();
  return Status(EX_TRANSACTION_FAILED, status, std::string());
}

std::string Status::description() const {
  if (exception_ == EX_NONE) return "No error";
  std::string text = "Status(" + std::to_string(exception_) + ", ";
  switch (exception_) {
    case EX_SECURITY: text += "EX_SECURITY"; break;
    case EX_BAD_PARCELABLE: text += "EX_BAD_PARCELABLE"; break;
    case EX_ILLEGAL_ARGUMENT: text += "EX_ILLEGAL_ARGUMENT"; break;
    case EX_NULL_POINTER: text += "EX_NULL_POINTER"; break;
    case EX_ILLEGAL_STATE: text += "EX_ILLEGAL_STATE"; break;
    case EX_NETWORK_MAIN_THREAD: text += "EX_NETWORK_MAIN_THREAD"; break;
    case EX_UNSUPPORTED_OPERATION: text += "EX_UNSUPPORTED_OPERATION"; break;
    case EX_HAS_REPLY_HEADER: text += "EX_HAS_REPLY_HEADER"; break;
    case EX_TRANSACTION_FAILED: text += "EX_TRANSACTION_FAILED: " + statusToString(error_); break;
    default: text += "unknown exception"; break;
  }
  text += ")";
  if (!message_.empty()) text += ": " + message_;
  return text;
}

status_t writeToParcel(const Status& status, Parcel* parcel) {
  status_t result = parcel->writeInt32(status.exceptionCode());
  // Success is the exception code alone; a failure is followed by its message, even an empty one.
  // The reader must branch the same way to stay in step. The transport error is not written, so a
  // DEAD_OBJECT failure reads back as UNKNOWN_ERROR.
  if (result != OK || status.isOk()) return result;
  return parcel->writeCString(status.exceptionMessage().c_str());
}

// `status` is assigned only after every read has succeeded; on an error it keeps its old value.
status_t readFromParcel(Status* status, const Parcel& parcel) {
  int32_t exception = 0;
  status_t result = parcel.readInt32(&exception);
  if (result != OK) return result;
  if (exception == Status::EX_NONE) {
    *status = Status::ok();
    return OK;
  }
  const char* message = nullptr;
  result = parcel.readCString(&message);
  if (result != OK) return result;
  *status = Status::fromExceptionCode(exception, message);
  return OK;
}

namespace details {

return_status::return_status(return_status&& other) noexcept
    : status_(std::move(other.status_)), checked_(other.checked_) {
  // Moving a plain integer code leaves it in place, so the source is reset by hand. Otherwise both
  // objects would report the same failure.
  other.status_ = Status::ok();
  other.checked_ = true;
}

return_status& return_status::operator=(return_status&& other) noexcept {
  if (this != &other) {
    // The old status is about to be lost, so an unchecked failure is reported now, as the
    // destructor would have done.
    if (!checked_ && !status_.isOk()) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "Failed HIDL return status not checked: %s",
                          status_.description().c_str());
    }
    status_ = std::move(other.status_);
    checked_ = other.checked_;
    other.status_ = Status::ok();
    other.checked_ = true;
  }
  return *this;
}

return_status::~return_status() {
  if (!checked_ && !status_.isOk()) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Failed HIDL return status not checked: %s",
                        status_.description().c_str());
  }
}

// Logs a failure but does not stop the process, so the caller carries on. It logs on each call,
// even when the status was checked before.
void return_status::assertOk() const {
  checked_ = true;
  if (!status_.isOk()) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Attempted to use a failed HIDL status: %s",
                        status_.description().c_str());
  }
}

// Unlike assertOk, stays silent once the status has been checked, so repeated reads of a failed
// result log at most once.
void return_status::checkedValueAccess() const {
  if (!checked_ && !status_.isOk()) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Attempted to retrieve value from failed HIDL call: %s",
                        status_.description().c_str());
  }
  checked_ = true;
}

}  // namespace details
}  // namespace hardware
}  // namespace android
