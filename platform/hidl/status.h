// The outcome of a HIDL call: `Status` (an exception code with a message, or a transport error) and
// `Return<T>` (a status plus the method's value).
//
// A failed `Return` whose status the caller never looked at is logged at error level when it goes away.
// Unlike the platform this runtime stands in for, neither that nor reading the value of a failed call
// ends the process: a peer's failure must not end a service. Such a value reads as a default T.
#ifndef PLATFORM_HIDL_STATUS_H_
#define PLATFORM_HIDL_STATUS_H_

#include <cstdint>
#include <string>
#include <utility>

#include "platform/hidl/errors.h"

namespace android {
namespace hardware {

class Parcel;

class Status final {
 public:
  enum Exception : int32_t {
    EX_NONE = 0,
    EX_SECURITY = -1,
    EX_BAD_PARCELABLE = -2,
    EX_ILLEGAL_ARGUMENT = -3,
    EX_NULL_POINTER = -4,
    EX_ILLEGAL_STATE = -5,
    EX_NETWORK_MAIN_THREAD = -6,
    EX_UNSUPPORTED_OPERATION = -7,
    EX_HAS_REPLY_HEADER = -128,
    EX_TRANSACTION_FAILED = -129,
  };

  static Status ok() { return Status(); }
  static Status fromExceptionCode(int32_t exception_code);
  static Status fromExceptionCode(int32_t exception_code, const std::string& message);
  // OK gives an OK status; any other code a transaction failure carrying that code.
  static Status fromStatusT(status_t status);

  Status() = default;

  bool isOk() const { return exception_ == EX_NONE; }
  int32_t exceptionCode() const { return exception_; }
  const std::string& exceptionMessage() const { return message_; }
  // The transport's error code of a failed transaction; OK otherwise.
  status_t transactionError() const { return exception_ == EX_TRANSACTION_FAILED ? error_ : OK; }
  std::string description() const;

 private:
  Status(int32_t exception, status_t error, std::string message)
      : exception_(exception), error_(error), message_(std::move(message)) {}

  int32_t exception_ = EX_NONE;
  status_t error_ = OK;
  std::string message_;
};

// The reply's status: the exception code, then the message when the code is not EX_NONE.
status_t writeToParcel(const Status& status, Parcel* parcel);
// Fails with the read's error when the parcel holds no complete status.
status_t readFromParcel(Status* status, const Parcel& parcel);

namespace details {

// What Return<T> and Return<void> share: the status and whether the caller has looked at it.
class return_status {
 public:
  return_status() = default;
  return_status(const Status& status) : status_(status) {}  // NOLINT(runtime/explicit)
  return_status(const return_status&) = delete;
  return_status& operator=(const return_status&) = delete;
  return_status(return_status&& other) noexcept;
  return_status& operator=(return_status&& other) noexcept;
  ~return_status();

  bool isOk() const {
    checked_ = true;
    return status_.isOk();
  }
  bool isOkUnchecked() const { return status_.isOk(); }
  bool isDeadObject() const {
    return status_.exceptionCode() == Status::EX_TRANSACTION_FAILED && status_.transactionError() == DEAD_OBJECT;
  }
  const Status& getStatus() const {
    checked_ = true;
    return status_;
  }
  std::string description() const { return status_.description(); }
  // Marks the status as seen without testing it.
  void assertOk() const;

 protected:
  // Called where the value of the call is used: a failed status is logged (once).
  void checkedValueAccess() const;

 private:
  Status status_;
  mutable bool checked_ = false;
};

}  // namespace details

template <typename T>
class Return : public details::return_status {
 public:
  Return(T value) : details::return_status(), value_(std::move(value)) {}  // NOLINT(runtime/explicit)
  Return(const Status& status) : details::return_status(status), value_() {}  // NOLINT(runtime/explicit)
  Return(Return&& other) noexcept = default;
  Return& operator=(Return&& other) noexcept = default;

  T withDefault(T default_value) const { return isOk() ? value_ : default_value; }
  operator T() const {  // NOLINT(runtime/explicit)
    checkedValueAccess();
    return value_;
  }

 private:
  T value_;
};

template <>
class Return<void> : public details::return_status {
 public:
  Return() : details::return_status() {}
  Return(const Status& status) : details::return_status(status) {}  // NOLINT(runtime/explicit)
  Return(Return&& other) noexcept = default;
  Return& operator=(Return&& other) noexcept = default;
};

inline Return<void> Void() { return Return<void>(); }

}  // namespace hardware
}  // namespace android

#endif  // PLATFORM_HIDL_STATUS_H_
