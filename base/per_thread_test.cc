#include "base/per_thread.h"

#include <stdio.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"

namespace {

using base_testing::ExactRegex;

std::string Escaped(const std::string& text) {
  const std::string anchored = ExactRegex(text);
  return anchored.substr(1, anchored.size() - 2);
}

template <typename F>
void RunInThread(F f) {
  std::thread thread(f);
  thread.join();
}

TEST(PerThreadTest, SlotsAreZeroAtFirstAndPrivateToTheirThread) {
  static PerThread::Key key;
  void** slot = PerThread::GetSlot(&key);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(*slot, nullptr);
  int mine = 1;
  *slot = &mine;
  EXPECT_EQ(PerThread::GetSlot(&key), slot);
  EXPECT_EQ(key.offset() % sizeof(void*), 0u);
  EXPECT_GT(key.offset(), 0);
  EXPECT_LT(key.offset(), static_cast<int32_t>(PerThread::kBlockBytes));

  RunInThread([&] {
    void** other = PerThread::GetSlot(&key);
    EXPECT_NE(other, slot);
    EXPECT_EQ(*other, nullptr);
  });
  EXPECT_EQ(*PerThread::GetSlot(&key), &mine);
  *slot = nullptr;
}

TEST(PerThreadTest, LookupWithoutCreateFindsNoBlockInAFreshThread) {
  static PerThread::Key key;
  RunInThread([&] {
    EXPECT_EQ(PerThread::GetSlot(&key, false), nullptr);
    void** created = PerThread::GetSlot(&key, true);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(PerThread::GetSlot(&key, false), created);
  });
}

TEST(PerThreadTest, DeepFramesOfOneThreadReachTheSameBlock) {
  static PerThread::Key key;
  RunInThread([&] {
    void** top = PerThread::GetBlock(true);
    // Each level sits on a deeper stack page than the one above it.
    struct Recurse {
      static void** At(int depth) {
        volatile char pad[5000];
        pad[0] = 0;
        void** block = depth == 0 ? PerThread::GetBlock(true) : At(depth - 1);
        pad[1] = pad[0];
        return block;
      }
    };
    for (int depth : {1, 3, 10, 40}) EXPECT_EQ(Recurse::At(depth), top) << depth;
  });
}

std::atomic<int> values_destroyed{0};
void CountDestroyed(void* value) {
  values_destroyed.fetch_add(1);
  delete static_cast<int*>(value);
}

TEST(PerThreadTest, DestructorsRunAtThreadExitAndTheCacheForgetsTheBlock) {
  static PerThread::Key counted(CountDestroyed);
  static PerThread::Key plain;  // no destructor: its value is dropped
  values_destroyed = 0;
  void** block = nullptr;
  int cached_pairs = 0;
  RunInThread([&] {
    *PerThread::GetSlot(&counted) = new int(5);
    *PerThread::GetSlot(&plain) = &cached_pairs;
    block = PerThread::GetBlock(true);
    cached_pairs = PerThread::CachePairsReferring(block);
  });
  EXPECT_EQ(values_destroyed, 1);
  EXPECT_GE(cached_pairs, 1);
  EXPECT_EQ(PerThread::CachePairsReferring(block), 0);
}

// Key `first` is created before `second`, so its slot comes first in every pass.
PerThread::Key* first_key;
PerThread::Key* second_key;
std::vector<int> destroyed;

void DestroyFirst(void* value) { destroyed.push_back(static_cast<int>(reinterpret_cast<intptr_t>(value))); }
void DestroySecond(void* value) {
  const int n = static_cast<int>(reinterpret_cast<intptr_t>(value));
  destroyed.push_back(n);
  // Stores a new value into the earlier slot: the next pass handles it.
  if (n == 20) *PerThread::GetSlot(first_key) = reinterpret_cast<void*>(11);
}

TEST(PerThreadTest, ValuesStoredByADestructorAreHandledInTheNextPass) {
  static PerThread::Key first(DestroyFirst);
  static PerThread::Key second(DestroySecond);
  first.offset();
  second.offset();
  first_key = &first;
  second_key = &second;
  destroyed.clear();
  RunInThread([] {
    *PerThread::GetSlot(first_key) = reinterpret_cast<void*>(10);
    *PerThread::GetSlot(second_key) = reinterpret_cast<void*>(20);
  });
  EXPECT_EQ(destroyed, (std::vector<int>{10, 20, 11}));
}

PerThread::Key* restoring_key;
int restore_calls = 0;
void RestoreSelf(void* value) {
  ++restore_calls;
  *PerThread::GetSlot(restoring_key) = value;
}

TEST(PerThreadTest, ValuesLeftAfterFourPassesAreDropped) {
  static PerThread::Key key(RestoreSelf);
  restoring_key = &key;
  restore_calls = 0;
  void** block = nullptr;
  RunInThread([&] {
    *PerThread::GetSlot(&key) = &restore_calls;
    block = PerThread::GetBlock(true);
  });
  EXPECT_EQ(restore_calls, 4);
  EXPECT_EQ(PerThread::CachePairsReferring(block), 0);
}

TEST(PerThreadTest, ManyThreadsKeepTheirOwnValues) {
  static PerThread::Key key;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        void** slot = PerThread::GetSlot(&key);
        *slot = reinterpret_cast<void*>(static_cast<intptr_t>(t * 100000 + i));
        std::this_thread::yield();
        if (*PerThread::GetSlot(&key) != reinterpret_cast<void*>(static_cast<intptr_t>(t * 100000 + i))) {
          mismatches.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(PerThreadDeathTest, The511thKeyIsGrantedAndThe512thIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        const int free_keys = 511 - PerThread::KeysInUse();
        int32_t last = 0;
        for (int i = 0; i < free_keys; ++i) last = (new PerThread::Key)->offset();
        fprintf(stderr, "keys %d, last offset %d\n", PerThread::KeysInUse(), last);
        (new PerThread::Key)->offset();
      },
      Escaped("keys 511, last offset 4088\n") + "[^\n]*" +
          Escaped("per_thread.cc:") + "[0-9]+" +
          Escaped("] RAW: Check next_free_key < kPerThreadSlots failed: too many PerThread keys "
                  "in use\n"));
}

}  // namespace
