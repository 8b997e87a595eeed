// An owning pointer that copies by cloning: copying a clone_ptr<T> copies the pointee through its
// Clone() (which returns std::unique_ptr<T>), so that a polymorphic member copies with its owner.
#ifndef IPU_HAL_CLONE_PTR_H_
#define IPU_HAL_CLONE_PTR_H_

#include <memory>
#include <utility>

namespace base {

template <typename T>
class clone_ptr {
 public:
  clone_ptr() = default;
  explicit clone_ptr(std::unique_ptr<T> p) : p_(std::move(p)) {}
  clone_ptr(const clone_ptr& other) : p_(other.p_ ? other.p_->Clone() : nullptr) {}
  clone_ptr(clone_ptr&& other) noexcept = default;
  clone_ptr& operator=(const clone_ptr& other) {
    if (this != &other) p_ = other.p_ ? other.p_->Clone() : nullptr;
    return *this;
  }
  clone_ptr& operator=(clone_ptr&& other) noexcept = default;

  // Replaces the pointee (the old one is destroyed).
  void reset(std::unique_ptr<T> p = nullptr) { p_ = std::move(p); }

  T* get() const { return p_.get(); }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace base

#endif  // IPU_HAL_CLONE_PTR_H_
