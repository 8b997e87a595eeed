#include "base/per_thread.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "absl/base/const_init.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/spinlock.h"

namespace per_thread_internal {

alignas(64) CachePair stack_page_cache[kCacheLines * kPairsPerLine];

}  // namespace per_thread_internal

namespace {

using per_thread_internal::CachePair;

constexpr int kPerThreadSlots = PerThread::kPerThreadSlots;
constexpr int kDestructorPasses = 4;

// Guards the key allocator and the destructor table.
ABSL_CONST_INIT absl::base_internal::SpinLock key_lock(absl::kConstInit,
                                                       absl::base_internal::SCHEDULE_KERNEL_ONLY);
int next_free_key = 1;  // slot 0 is never used
PerThread::Destructor destructors[kPerThreadSlots];

// The thread-library key whose value is the thread's block; created on the first cache miss.
pthread_key_t per_thread_key;
std::atomic<bool> per_thread_key_created{false};
ABSL_CONST_INIT absl::base_internal::SpinLock pthread_key_lock(
    absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);

void CreateThreadLibraryKey() {
  if (per_thread_key_created.load(std::memory_order_acquire)) return;
  absl::base_internal::SpinLockHolder holder(&pthread_key_lock);
  if (per_thread_key_created.load(std::memory_order_relaxed)) return;
  ABSL_RAW_CHECK(pthread_key_create(&per_thread_key, [](void* v) { PerThread::KeyDest(reinterpret_cast<void **>(v)); }) == 0,
                 "cannot create the thread-library key");
  per_thread_key_created.store(true, std::memory_order_release);
}

bool SetSlowPathTLS(void** data) { return pthread_setspecific(per_thread_key, data) == 0; }

}  // namespace

int32_t PerThread::Key::Create() {
  absl::base_internal::SpinLockHolder holder(&key_lock);
  int32_t offset = offset_.load(std::memory_order_relaxed);
  if (offset == 0) {
    ABSL_RAW_CHECK(next_free_key < kPerThreadSlots, "too many PerThread keys in use");
    destructors[next_free_key] = destructor_;
    offset = static_cast<int32_t>(next_free_key * sizeof(void*));
    ++next_free_key;
    offset_.store(offset, std::memory_order_release);
  }
  return offset;
}

int PerThread::KeysInUse() {
  absl::base_internal::SpinLockHolder holder(&key_lock);
  return next_free_key - 1;
}

void** PerThread::GetBlockSlowPath(uintptr_t page, CachePair* line, bool create) {
  for (int i = 2; i < per_thread_internal::kPairsPerLine; ++i) {
    if (line[i].page.load(std::memory_order_acquire) == page) {
      return line[i].block.load(std::memory_order_relaxed);
    }
  }
  CreateThreadLibraryKey();

  CachePair* free_pair = nullptr;
  for (int i = 0; i < per_thread_internal::kPairsPerLine; ++i) {
    if (line[i].page.load(std::memory_order_relaxed) == 0) {
      free_pair = &line[i];
      break;
    }
  }

  void** data = static_cast<void**>(pthread_getspecific(per_thread_key));
  if (data == nullptr && create) {
    data = static_cast<void**>(calloc(kPerThreadSlots, sizeof(void*)));
    ABSL_RAW_CHECK(data != nullptr, "cannot allocate a PerThread block");
    ABSL_RAW_CHECK(SetSlowPathTLS(data), "cannot store the PerThread block");
  }

  const uintptr_t sp = page;
  ABSL_RAW_CHECK(sp != 1, "PerThread can't tolerate using page frame 1 in a stack");

  if (free_pair != nullptr && data != nullptr) {
    uintptr_t expected = 0;
    if (free_pair->page.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
      free_pair->block.store(data, std::memory_order_relaxed);
      free_pair->page.store(page, std::memory_order_release);
    }
  }
  return data;
}

void PerThread::KeyDest(void** block) {
  if (block == nullptr) return;
  Destructor table[kPerThreadSlots];
  {
    absl::base_internal::SpinLockHolder holder(&key_lock);
    memcpy(table, destructors, sizeof(table));
  }
  // While its destructors run, the block stays this thread's block: a destructor that stores
  // into another slot stores into this block (whatever stack page it runs on), and that value is
  // handled in the next pass.
  SetSlowPathTLS(block);

  for (int pass = 0; pass < kDestructorPasses; ++pass) {
    bool ran = false;
    for (int slot = 1; slot < kPerThreadSlots; ++slot) {
      void* value = block[slot];
      if (value != nullptr && table[slot] != nullptr) {
        block[slot] = nullptr;
        table[slot](value);
        ran = true;
      }
    }
    if (!ran) break;
  }

  SetSlowPathTLS(nullptr);
  for (CachePair& pair : per_thread_internal::stack_page_cache) {
    if (pair.block.load(std::memory_order_relaxed) == block) {
      pair.page.store(1, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      pair.block.store(nullptr, std::memory_order_relaxed);
      pair.page.store(0, std::memory_order_release);
    }
  }
  free(block);
}

int PerThread::CachePairsReferring(const void* block) {
  int count = 0;
  for (const CachePair& pair : per_thread_internal::stack_page_cache) {
    if (pair.block.load(std::memory_order_relaxed) == block) ++count;
  }
  return count;
}
