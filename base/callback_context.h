// The callback context: the small record a callback captures from the thread that creates it.
//
// Every thread has a current context, kept in a PerThread slot and released when the thread ends.
// A callback object holds its own context: Init(true) copies the creating thread's current one
// (taking a reference on its shared object and on its owner), Release() drops those references.
#ifndef BASE_CALLBACK_CONTEXT_H_
#define BASE_CALLBACK_CONTEXT_H_

#include <atomic>
#include <cstdint>

#include "absl/time/time.h"

// An object a context refers to, with its own 32-bit reference count (1 at creation, owned by the
// creator). When the last reference goes, a self-deleting object is deleted; any other object runs
// its own release protocol: BeginRelease yields a value that FinishRelease consumes.
class ContextSharedObject {
 public:
  explicit ContextSharedObject(bool self_deleting) : self_deleting_(self_deleting) {}
  ContextSharedObject(const ContextSharedObject&) = delete;
  ContextSharedObject& operator=(const ContextSharedObject&) = delete;

  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref();
  int32_t ref_count() const { return refs_.load(std::memory_order_acquire); }

 protected:
  virtual ~ContextSharedObject();
  virtual void* BeginRelease() = 0;
  virtual void FinishRelease(void* value) = 0;

 private:
  std::atomic<int32_t> refs_{1};
  const bool self_deleting_;
};

// An object owned through a context's owner holder; deleted when the last holder reference goes.
class ContextOwnedObject {
 public:
  virtual ~ContextOwnedObject();
};

// The owner holder: the owned object and a 64-bit count of references (1 at creation).
class ContextOwnerHolder {
 public:
  explicit ContextOwnerHolder(ContextOwnedObject* owned) : owned_(owned) {}
  ContextOwnerHolder(const ContextOwnerHolder&) = delete;
  ContextOwnerHolder& operator=(const ContextOwnerHolder&) = delete;

  void Ref() { count_.fetch_add(1, std::memory_order_relaxed); }
  // At zero the owned object is deleted and the holder freed.
  void Unref();
  int64_t count() const { return count_.load(std::memory_order_acquire); }
  ContextOwnedObject* owned() const { return owned_; }

 private:
  ~ContextOwnerHolder() = default;
  ContextOwnedObject* owned_;
  std::atomic<int64_t> count_{1};
};

class CallbackContext {
 public:
  // Zero words, no shared object, no owner, deadline in the infinite future.
  CallbackContext() = default;
  CallbackContext(const CallbackContext&) = delete;
  CallbackContext& operator=(const CallbackContext&) = delete;

  // This thread's current context, created (without inheritance) on first use in the thread.
  static CallbackContext* Current();

  // With `inherit`: copies the first seven words of the current context (a reference on its shared
  // object), a reference to its owner and its deadline. Without: zero words, no owner, deadline in
  // the infinite future.
  void Init(bool inherit);
  // Drops the owner reference, then the shared-object reference.
  void Release();

  // The first seven words.
  uintptr_t words[4] = {0, 0, 0, 0};
  int value = 0;
  ContextSharedObject* shared = nullptr;  // a counted reference
  uintptr_t extra_word = 0;

  ContextOwnerHolder* owner = nullptr;  // a counted reference
  absl::Time deadline = absl::InfiniteFuture();
};

#endif  // BASE_CALLBACK_CONTEXT_H_
