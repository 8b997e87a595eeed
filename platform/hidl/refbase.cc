#include "platform/hidl/refbase.h"

namespace android {
namespace {
// The strong count of an object that never had a strong reference.
constexpr int32_t kInitialStrong = 1 << 28;
}  // namespace

RefBase::RefBase() : refs_(new weakref_type(this)) { refs_->strong_.store(kInitialStrong); }

RefBase::~RefBase() {
  // An object that never had a strong reference and has no weak one owns its count block; otherwise
  // the block goes with the last weak reference.
  if (refs_->strong_.load(std::memory_order_acquire) == kInitialStrong &&
      refs_->weak_.load(std::memory_order_acquire) == 0) {
    delete refs_;
  }
}

void RefBase::incStrong(const void* id) const {
  refs_->incWeak(id);
  const int32_t before = refs_->strong_.fetch_add(1, std::memory_order_relaxed);
  if (before != kInitialStrong) return;
  refs_->strong_.fetch_sub(kInitialStrong, std::memory_order_relaxed);
  const_cast<RefBase*>(this)->onFirstRef();
}

void RefBase::decStrong(const void* id) const {
  weakref_type* const refs = refs_;
  // acq_rel rather than a release with a later fence: the thread that destroys must see every write
  // the other owners made, and ThreadSanitizer follows the ordering of the operation itself.
  const int32_t before = refs->strong_.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 1) {
    const_cast<RefBase*>(this)->onLastStrongRef(id);
    delete this;
  }
  refs->decWeak(id);
}

RefBase::weakref_type* RefBase::createWeak(const void* id) const {
  refs_->incWeak(id);
  return refs_;
}

int32_t RefBase::getStrongCount() const {
  const int32_t count = refs_->strong_.load(std::memory_order_relaxed);
  return count == kInitialStrong ? 0 : count;
}

void RefBase::weakref_type::incWeak(const void*) { weak_.fetch_add(1, std::memory_order_relaxed); }

void RefBase::weakref_type::decWeak(const void*) {
  const int32_t before = weak_.fetch_sub(1, std::memory_order_acq_rel);
  if (before != 1) return;
  if (strong_.load(std::memory_order_relaxed) == kInitialStrong) {
    // Only weak references were ever taken: the last one destroys the object, which frees this block.
    delete base_;
  } else {
    delete this;
  }
}

bool RefBase::weakref_type::attemptIncStrong(const void* id) {
  incWeak(id);
  int32_t current = strong_.load(std::memory_order_relaxed);
  while (current > 0 && current != kInitialStrong) {
    if (strong_.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) return true;
  }
  if (current == kInitialStrong) {
    int32_t expected = kInitialStrong;
    if (strong_.compare_exchange_strong(expected, 1, std::memory_order_relaxed)) {
      base_->onFirstRef();
      return true;
    }
    // Someone else took the first strong reference meanwhile.
    current = expected;
    while (current > 0 && current != kInitialStrong) {
      if (strong_.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) return true;
    }
  }
  decWeak(id);
  return false;
}

}  // namespace android
