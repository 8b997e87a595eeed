// Per-thread data: up to 511 keys, each naming one pointer-sized slot in a block that every thread
// owns, with a destructor per key that runs when the thread ends.
//
//   static PerThread::Key my_key(DeleteMyState);
//   void** slot = PerThread::GetSlot(&my_key);   // this thread's slot, zero at first
//
// The common lookup makes no thread-library call: a process-wide cache maps the caller's stack page
// to its thread's block. The thread-library key is only read on a cache miss.
#ifndef BASE_PER_THREAD_H_
#define BASE_PER_THREAD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace per_thread_internal {

// One {stack page, thread block} pair of the stack-page cache. A page of 0 marks a free pair, 1 a
// pair being written.
struct CachePair {
  std::atomic<uintptr_t> page;
  std::atomic<void**> block;
};

constexpr int kCacheLines = 1024;
constexpr int kPairsPerLine = 4;
static_assert(sizeof(CachePair) * kPairsPerLine == 64, "a cache line holds four pairs");

// 1024 lines of 64 bytes.
extern CachePair stack_page_cache[kCacheLines * kPairsPerLine];

}  // namespace per_thread_internal

class PerThread {
 public:
  // Slots per thread block; slot 0 is never used, so at most 511 keys exist.
  static constexpr int kPerThreadSlots = 512;
  static constexpr size_t kBlockBytes = kPerThreadSlots * sizeof(void*);

  using Destructor = void (*)(void*);

  // One static object per use. Its slot is assigned on first use and never released.
  class Key {
   public:
    constexpr explicit Key(Destructor destructor = nullptr) : offset_(0), destructor_(destructor) {}
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    // The byte offset of this key's slot in a thread block; assigns it on first use (fatal when
    // all 511 keys are in use).
    int32_t offset() {
      const int32_t offset = offset_.load(std::memory_order_acquire);
      return offset != 0 ? offset : Create();
    }

   private:
    int32_t Create();

    std::atomic<int32_t> offset_;  // 0: not yet assigned
    Destructor destructor_;
  };

  // This thread's slot for `key`. When the thread has no block yet it is created, unless `create`
  // is false: then the result is null.
  static void** GetSlot(Key* key, bool create = true) {
    const int32_t offset = key->offset();
    void** block = GetBlock(create);
    return block == nullptr ? nullptr
                            : reinterpret_cast<void**>(reinterpret_cast<char*>(block) + offset);
  }

  // This thread's block of kPerThreadSlots pointers (null when none and `create` is false).
  static inline void** GetBlock(bool create);

  // Thread exit: runs the slot destructors (at most 4 passes), drops the thread's cache pairs and
  // frees the block.
  static void KeyDest(void** block);

  // The number of keys assigned so far.
  static int KeysInUse();
  // The number of stack-page cache pairs that refer to `block` (diagnostics and tests).
  static int CachePairsReferring(const void* block);

 private:
  static void** GetBlockSlowPath(uintptr_t page, per_thread_internal::CachePair* line, bool create);
};

inline void** PerThread::GetBlock(bool create) {
  using per_thread_internal::CachePair;
  // The stack page of a local variable names the calling thread.
  const uintptr_t address = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t page = address >> 12;
  const uintptr_t byte_offset = (page + (address >> 17)) & 0xFFC0;
  CachePair* line = reinterpret_cast<CachePair*>(
      reinterpret_cast<char*>(per_thread_internal::stack_page_cache) + byte_offset);
  // The writer stores the block before it publishes the page (release), so a reader that sees its
  // page also sees its block.
  if (line[0].page.load(std::memory_order_acquire) == page) {
    return line[0].block.load(std::memory_order_relaxed);
  }
  if (line[1].page.load(std::memory_order_acquire) == page) {
    return line[1].block.load(std::memory_order_relaxed);
  }
  return GetBlockSlowPath(page, line, create);
}

#endif  // BASE_PER_THREAD_H_
