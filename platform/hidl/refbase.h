// Reference counting of the platform's objects: a reference-counted base with strong and weak counts,
// the strong reference `sp<T>` and the weak reference `wp<T>`.
//
// An object is destroyed when its last strong reference goes (after `onLastStrongRef`). Weak references
// keep only the count block alive; `wp<T>::promote` gives a strong reference while the object lives and
// null afterwards. All counts are atomic, so references may be taken and dropped on any thread.
#ifndef PLATFORM_HIDL_REFBASE_H_
#define PLATFORM_HIDL_REFBASE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace android {

class RefBase {
 public:
  // The count block, which outlives the object while weak references remain.
  class weakref_type {
   public:
    RefBase* refBase() const { return base_; }
    void incWeak(const void* id);
    void decWeak(const void* id);
    // Takes a strong reference if the object still lives; false once it has gone.
    bool attemptIncStrong(const void* id);

   private:
    friend class RefBase;
    explicit weakref_type(RefBase* base) : base_(base) {}
    std::atomic<int32_t> strong_;
    std::atomic<int32_t> weak_{0};
    RefBase* const base_;
  };

  void incStrong(const void* id) const;
  void decStrong(const void* id) const;
  weakref_type* createWeak(const void* id) const;
  weakref_type* getWeakRefs() const { return refs_; }
  // The strong count; for tests and diagnostics only.
  int32_t getStrongCount() const;

 protected:
  RefBase();
  virtual ~RefBase();
  // Called once, when the first strong reference is taken.
  virtual void onFirstRef() {}
  // Called when the last strong reference goes, just before the object is destroyed.
  virtual void onLastStrongRef(const void* /*id*/) {}

 private:
  RefBase(const RefBase&) = delete;
  RefBase& operator=(const RefBase&) = delete;
  weakref_type* const refs_;
};

template <typename T>
class wp;

template <typename T>
class sp {
 public:
  sp() : ptr_(nullptr) {}
  sp(std::nullptr_t) : ptr_(nullptr) {}  // NOLINT(runtime/explicit)
  sp(T* other) : ptr_(other) {  // NOLINT(runtime/explicit)
    if (ptr_) ptr_->incStrong(this);
  }
  sp(const sp<T>& other) : ptr_(other.ptr_) {
    if (ptr_) ptr_->incStrong(this);
  }
  sp(sp<T>&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  template <typename U>
  sp(U* other) : ptr_(other) {  // NOLINT(runtime/explicit)
    if (ptr_) ptr_->incStrong(this);
  }
  template <typename U>
  sp(const sp<U>& other) : ptr_(other.get()) {  // NOLINT(runtime/explicit)
    if (ptr_) ptr_->incStrong(this);
  }
  template <typename U>
  sp(sp<U>&& other) : ptr_(other.get()) {  // NOLINT(runtime/explicit)
    other.release_for_move();
  }
  ~sp() {
    if (ptr_) ptr_->decStrong(this);
  }

  sp& operator=(const sp<T>& other) {
    T* old = ptr_;
    if (other.ptr_) other.ptr_->incStrong(this);
    ptr_ = other.ptr_;
    if (old) old->decStrong(this);
    return *this;
  }
  sp& operator=(sp<T>&& other) noexcept {
    if (this != &other) {
      T* old = ptr_;
      ptr_ = other.ptr_;
      other.ptr_ = nullptr;
      if (old) old->decStrong(this);
    }
    return *this;
  }
  sp& operator=(T* other) {
    T* old = ptr_;
    if (other) other->incStrong(this);
    ptr_ = other;
    if (old) old->decStrong(this);
    return *this;
  }
  sp& operator=(std::nullptr_t) {
    clear();
    return *this;
  }
  template <typename U>
  sp& operator=(const sp<U>& other) {
    return *this = sp<T>(other);
  }

  void clear() {
    T* old = ptr_;
    ptr_ = nullptr;
    if (old) old->decStrong(this);
  }

  T* get() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

  // Used by the moving constructor of a related type.
  void release_for_move() { ptr_ = nullptr; }

  // Wraps an object whose strong reference the caller already holds.
  static sp<T> fromExisting(T* other) { return sp<T>(other); }

 private:
  template <typename U>
  friend class wp;
  T* ptr_;
};

template <typename T, typename U>
bool operator==(const sp<T>& a, const sp<U>& b) {
  return a.get() == b.get();
}
template <typename T, typename U>
bool operator!=(const sp<T>& a, const sp<U>& b) {
  return a.get() != b.get();
}
template <typename T, typename U>
bool operator==(const sp<T>& a, const U* b) {
  return a.get() == b;
}
template <typename T, typename U>
bool operator!=(const sp<T>& a, const U* b) {
  return a.get() != b;
}
template <typename T>
bool operator==(const sp<T>& a, std::nullptr_t) {
  return a.get() == nullptr;
}
template <typename T>
bool operator!=(const sp<T>& a, std::nullptr_t) {
  return a.get() != nullptr;
}
template <typename T>
bool operator<(const sp<T>& a, const sp<T>& b) {
  return std::less<T*>()(a.get(), b.get());
}

template <typename T>
class wp {
 public:
  wp() : ptr_(nullptr), refs_(nullptr) {}
  wp(std::nullptr_t) : wp() {}  // NOLINT(runtime/explicit)
  wp(T* other) : ptr_(other), refs_(other ? other->createWeak(this) : nullptr) {}  // NOLINT
  template <typename U>
  wp(U* other) : ptr_(other), refs_(other ? other->createWeak(this) : nullptr) {}  // NOLINT
  wp(const sp<T>& other) : wp(other.get()) {}  // NOLINT(runtime/explicit)
  template <typename U>
  wp(const sp<U>& other) : wp(static_cast<T*>(other.get())) {}  // NOLINT(runtime/explicit)
  wp(const wp<T>& other) : ptr_(other.ptr_), refs_(other.refs_) {
    if (refs_) refs_->incWeak(this);
  }
  wp(wp<T>&& other) noexcept : ptr_(other.ptr_), refs_(other.refs_) {
    other.ptr_ = nullptr;
    other.refs_ = nullptr;
  }
  ~wp() {
    if (refs_) refs_->decWeak(this);
  }

  wp& operator=(const wp<T>& other) {
    if (other.refs_) other.refs_->incWeak(this);
    if (refs_) refs_->decWeak(this);
    ptr_ = other.ptr_;
    refs_ = other.refs_;
    return *this;
  }
  wp& operator=(wp<T>&& other) noexcept {
    if (this != &other) {
      if (refs_) refs_->decWeak(this);
      ptr_ = other.ptr_;
      refs_ = other.refs_;
      other.ptr_ = nullptr;
      other.refs_ = nullptr;
    }
    return *this;
  }
  wp& operator=(const sp<T>& other) { return *this = wp<T>(other); }
  wp& operator=(T* other) { return *this = wp<T>(other); }
  wp& operator=(std::nullptr_t) {
    clear();
    return *this;
  }

  void clear() {
    if (refs_) refs_->decWeak(this);
    ptr_ = nullptr;
    refs_ = nullptr;
  }

  // A strong reference while the object lives; null once it has gone.
  sp<T> promote() const {
    sp<T> result;
    if (ptr_ && refs_->attemptIncStrong(&result)) result.ptr_ = ptr_;
    return result;
  }

  // The raw pointer, for identity comparisons only: it may point at a destroyed object.
  T* unsafe_get() const { return ptr_; }

  bool operator==(const wp<T>& o) const { return ptr_ == o.ptr_; }
  bool operator!=(const wp<T>& o) const { return ptr_ != o.ptr_; }
  bool operator==(const T* o) const { return ptr_ == o; }
  bool operator!=(const T* o) const { return ptr_ != o; }
  bool operator<(const wp<T>& o) const { return std::less<T*>()(ptr_, o.ptr_); }

 private:
  T* ptr_;
  RefBase::weakref_type* refs_;
};

}  // namespace android

#endif  // PLATFORM_HIDL_REFBASE_H_
