/*
 * Exercises the lock-free map, the factory registry built on it and the callbacks the registry
 * stores. Several map tests store a key's number as its value, so a lookup also shows that the
 * value was filled in. Growth is checked through the current and the retired arrays, then under
 * concurrent readers. The registry tests share one process-wide instance that is never destroyed,
 * so an entry is either unregistered again or added only in a death test's child process.
 */
#include "ocr/glyphon/segmentation/registerer.h"

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/callback.h"
#include "base/logging.h"
#include "gtest/gtest.h"
#include "ocr/glyphon/segmentation/lockfree_hashmap.h"

namespace {

typedef gtl::LockFreeHashMap<int> IntMap;

std::string Name(int i) { return "name_" + std::to_string(i); }

TEST(LockFreeHashMapTest, GrowsAtTheFourthSeventhAndThirteenthEntry) {
  IntMap map;
  std::vector<uint64_t> counts;
  for (int i = 0; i < 13; ++i) {
    auto inserted = map.FindOrInsert(Name(i), [&](int& v) { v = i; });
    ASSERT_TRUE(inserted.second);
    counts.push_back(map.current_array()->count());
  }
  // An insertion grows the map first when 0.7 * buckets is not above the current size. With 4
  // buckets the limit is 2.8, so the fourth insertion (size 3) doubles them; 8 gives 5.6 and the
  // seventh, 16 gives 11.2 and the thirteenth.
  EXPECT_EQ(counts, (std::vector<uint64_t>{4, 4, 4, 8, 8, 8, 16, 16, 16, 16, 16, 16, 32}));
  EXPECT_EQ(map.size(), 13u);
  ASSERT_EQ(map.retired_arrays().size(), 3u);
  // Every name is found through the current array and through each retired array that held it.
  for (int i = 0; i < 13; ++i) {
    const IntMap::Node* node = map.Find(Name(i));
    ASSERT_NE(node, nullptr) << i;
    EXPECT_EQ(node->value, i);
    EXPECT_EQ(node->key, Name(i));
  }
  // The last retired array has 16 buckets and holds the first 12 names, since the thirteenth was
  // linked only after the growth. A chain may hold a link record instead of the node, but node()
  // resolves both to the same pointer.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(IntMap::FindIn(map.retired_arrays()[2], Name(i)).node(), map.Find(Name(i)));
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(IntMap::FindIn(map.retired_arrays()[0], Name(i)).node(), map.Find(Name(i)));
  }
  // A name inserted after a growth is not in the arrays retired before it.
  EXPECT_TRUE(IntMap::FindIn(map.retired_arrays()[0], Name(5)).at_end());
  EXPECT_EQ(map.Find("absent"), nullptr);
  // Each node is reached from the array it was inserted into and from every later one.
  EXPECT_EQ(map.Find(Name(0))->link_count, 4u);
  // A count starts at 1 and each growth adds 1: Name(0) went through three growths, giving 4,
  // while Name(12) came after the last one.
  EXPECT_EQ(map.Find(Name(12))->link_count, 1u);
}

TEST(LockFreeHashMapTest, FindOrInsertOfAPresentKeyKeepsTheNode) {
  IntMap map;
  auto first = map.FindOrInsert("a", [](int& v) { v = 1; });
  auto second = map.FindOrInsert("a", [](int& v) { v = 2; });
  EXPECT_TRUE(first.second);
  EXPECT_FALSE(second.second);
  EXPECT_EQ(first.first, second.first);
  EXPECT_EQ(second.first->value, 1);
  EXPECT_EQ(map.size(), 1u);
  // Keys differ by length or by bytes, including embedded NULs.
  map.FindOrInsert(std::string("a\0b", 3));
  // The explicit length matters: built from the bare literal, the string would stop at the NUL,
  // equal the present "a" and leave the size at 1.
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.Find(std::string("a\0b", 3))->key.size(), 3u);
}

TEST(LockFreeHashMapTest, EraseUnlinksFromTheCurrentArrayAndKeepsTheElement) {
  IntMap map;
  for (int i = 0; i < 10; ++i) map.FindOrInsert(Name(i), [&](int& v) { v = i; });
  // The victims differ in history: with growths at the fourth and seventh insertion, 0 was carried
  // over twice, 5 once, and 9 was inserted straight into the current array.
  for (int victim : {0, 5, 9}) {
    IntMap::Iterator it = map.FindIterator(Name(victim));
    ASSERT_FALSE(it.at_end());
    const IntMap::Node* node = it.node();
    {
      // Erase does not lock by itself, so the caller must hold the mutex.
      absl::MutexLock lock(map.mutex());
      map.Erase(&it);
    }
    EXPECT_TRUE(it.at_end());
    EXPECT_EQ(map.Find(Name(victim)), nullptr);
    // The node stays readable for a reader still on it.
    EXPECT_EQ(node->value, victim);
  }
  EXPECT_EQ(map.size(), 7u);
  EXPECT_EQ(map.removed_elements().size(), 3u);
  for (int i : {1, 2, 3, 4, 6, 7, 8}) EXPECT_NE(map.Find(Name(i)), nullptr) << i;
}

TEST(LockFreeHashMapDeathTest, FatalChecks) {
  // Zero needs its own check, because (0 - 1) & 0 is 0 and would pass the power-of-two test.
  EXPECT_DEATH(IntMap::BucketArray(0), "lockfree_hashmap.h:[0-9]+ Check failed: max_size >= 1u \\(0 vs. 1\\)");
  EXPECT_DEATH(IntMap::BucketArray(6),
               "Check failed: \\(max_size - 1\\) & max_size == 0u \\(4 vs. 0\\)");
  // Together with "x", Name(2) is the fourth entry and makes the map grow, so the iterator still
  // names the retired array when Erase compares it.
  EXPECT_DEATH(
      {
        IntMap map;
        map.FindOrInsert("x");
        IntMap::Iterator it = map.FindIterator("x");
        for (int i = 0; i < 5; ++i) map.FindOrInsert(Name(i));
        absl::MutexLock lock(map.mutex());
        map.Erase(&it);
      },
      "Check failed: iter->array == array_.load\\(std::memory_order_acquire\\) Invalid iterator");
}

// Readers keep finding every published key while a writer inserts and grows the map; run under
// ThreadSanitizer this also checks the publication order.
TEST(LockFreeHashMapTest, ReadersFindKeysWhileAWriterInserts) {
  IntMap map;
  constexpr int kKeys = 3000;
  // Counts the keys already inserted; it is raised only after the insertion, so a reader that
  // loads n may expect all indices below n. Zero must be skipped, as rng() % 0 is undefined.
  std::atomic<int> published{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(r);
      while (published.load(std::memory_order_acquire) < kKeys) {
        const int n = published.load(std::memory_order_acquire);
        if (n == 0) continue;
        const int i = static_cast<int>(rng() % n);
        const IntMap::Node* node = map.Find(Name(i));
        if (node == nullptr || node->value != i) failed = true;
      }
    });
  }
  for (int i = 0; i < kKeys; ++i) {
    map.FindOrInsert(Name(i), [&](int& v) { v = i; });
    published.store(i + 1, std::memory_order_release);
  }
  // Joining comes before the check of the flag and before the map goes out of scope, since readers
  // use both.
  for (auto& t : readers) t.join();
  EXPECT_FALSE(failed);
  // 4096 buckets hold up to 2868 entries (0.7 * 4096 = 2867.2), so 3000 keys need one more
  // doubling.
  EXPECT_EQ(map.current_array()->count(), 8192u);
}

// A registry of its own interface, so these tests do not meet the kernlet registrations.
struct Widget {
  virtual ~Widget() = default;
  virtual int id() const = 0;
};
struct WidgetA : Widget {
  int id() const override { return 1; }
};
struct WidgetB : Widget {
  int id() const override { return 2; }
};
Widget* MakeA() { return new WidgetA; }
Widget* MakeB() { return new WidgetB; }

typedef registration::Registerer<Widget> WidgetRegisterer;

TEST(RegistererTest, RegisterFindGetEntryAndUnregister) {
  WidgetRegisterer* registry = WidgetRegisterer::Get();
  EXPECT_EQ(registry, WidgetRegisterer::Get());
  ResultCallback<Widget*>* factory_a = NewPermanentCallback(&MakeA);
  EXPECT_TRUE(factory_a->IsRepeatable());
  EXPECT_TRUE(registry->Register("A", factory_a, "widgets/a_wrapper.copied"));
  // Again from the same path: refused quietly, the first factory stays.
  ResultCallback<Widget*>* factory_b = NewPermanentCallback(&MakeB);
  EXPECT_FALSE(registry->Register("A", factory_b, "widgets/a_wrapper.copied"));
  // A refused registration leaves ownership with the caller.
  delete factory_b;
  const WidgetRegisterer::Entry& entry = registry->GetEntry("A");
  EXPECT_EQ(entry.filename, "widgets/a_wrapper.copied");
  EXPECT_EQ(entry.factory.get(), factory_a);
  // The permanent callback runs any number of times.
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<Widget> w(entry.factory->Run());
    EXPECT_EQ(w->id(), 1);
  }
  EXPECT_EQ(registry->Find("B"), nullptr);
  EXPECT_EQ(registry->Unregister("B"), nullptr);
  const uint64_t size = registry->objects().size();
  // Unregister releases the factory from its entry, so the caller must own it; from here on
  // entry.factory is null, though the entry itself stays in memory.
  std::unique_ptr<ResultCallback<Widget*>> removed(registry->Unregister("A"));
  EXPECT_EQ(removed.get(), factory_a);
  EXPECT_EQ(registry->Find("A"), nullptr);
  EXPECT_EQ(registry->objects().size(), size - 1);
}

TEST(RegistererDeathTest, ConflictsAndUnknownNamesStopTheProcess) {
  EXPECT_DEATH(
      {
        WidgetRegisterer::Get()->Register("C", NewPermanentCallback(&MakeA), "widgets/c1.copied");
        WidgetRegisterer::Get()->Register("C", NewPermanentCallback(&MakeB), "widgets/c2.copied");
      },
      "registerer.h:[0-9]+ Check failed: p.first->second.filename == filename "
      "\\(widgets/c1.copied vs. widgets/c2.copied\\) : Object C is defined in different files. "
      "Please fix the name conflict.");
  EXPECT_DEATH(WidgetRegisterer::Get()->GetEntry("Missing"),
               "registerer.h:[0-9]+ Check failed: item != objects_.end\\(\\) : Object \"Missing\" "
               "hasn't been defined; maybe you forgot to link the library containing this class, "
               "or BUILD rule of the library is missing \"alwayslink = 1\"\\? This could also "
               "occur as the result of the job being killed by Tarrow \\(especially if the error "
               "was sporadic\\).");
}

TEST(CallbackTest, OneShotCallbackDestroysItselfAfterItsRun) {
  ResultCallback<Widget*>* once = NewCallback(&MakeB);
  // Asked before Run, because the callback deletes itself there and `once` dangles afterwards; for
  // the same reason the test never deletes it.
  EXPECT_FALSE(once->IsRepeatable());
  std::unique_ptr<Widget> w(once->Run());  // leak-checked under ASan
  EXPECT_EQ(w->id(), 2);
}

}  // namespace
