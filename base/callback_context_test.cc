/*
 * Follows references through contexts by counting deletions and recording what the release
 * protocol sees. The tests of the current context run in threads of their own, which gives them a
 * fresh context and lets its release at thread end be observed after join. The last test drives a
 * shared object that does not delete itself down to zero.
 */
#include "base/callback_context.h"

#include <thread>

#include "gtest/gtest.h"

namespace {

class Owned : public ContextOwnedObject {
 public:
  explicit Owned(int* deleted) : deleted_(deleted) {}
  ~Owned() override { ++*deleted_; }

 private:
  int* deleted_;
};

class Shared : public ContextSharedObject {
 public:
  Shared(bool self_deleting, int* deleted) : ContextSharedObject(self_deleting), deleted_(deleted) {}
  ~Shared() override { ++*deleted_; }

  int begin_calls = 0;
  void* consumed = nullptr;
  // Starts at -1, which differs from both 0 and 1, so a protocol that never ran cannot look like
  // one that saw a real count.
  int count_seen_by_protocol = -1;

  static void Destroy(Shared* shared) { delete shared; }

 protected:
  void* BeginRelease() override {
    ++begin_calls;
    count_seen_by_protocol = ref_count();
    // Handing back the object's own address lets the test check that FinishRelease receives
    // exactly what BeginRelease returned.
    return this;
  }
  void FinishRelease(void* value) override { consumed = value; }

 private:
  int* deleted_;
};

TEST(CallbackContextTest, ThreadContextStartsEmpty) {
  std::thread([] {
    const CallbackContext* current = CallbackContext::Current();
    EXPECT_EQ(current, CallbackContext::Current());
    for (uintptr_t word : current->words) EXPECT_EQ(word, 0u);
    EXPECT_EQ(current->value, 0);
    EXPECT_EQ(current->shared, nullptr);
    EXPECT_EQ(current->extra_word, 0u);
    EXPECT_EQ(current->owner, nullptr);
    EXPECT_EQ(current->deadline, absl::InfiniteFuture());
  }).join();
}

TEST(CallbackContextTest, InheritCopiesTheCurrentContextAndTakesReferences) {
  int owned_deleted = 0;
  int shared_deleted = 0;
  std::thread([&] {
    CallbackContext* current = CallbackContext::Current();
    current->words[0] = 1;
    current->words[3] = 4;
    current->value = 5;
    current->extra_word = 7;
    // The creator's reference passes to the thread's context without a further Ref, so the count
    // is 1 until the capture below raises it to 2. The owner holder is handed over in the same
    // way.
    current->shared = new Shared(/*self_deleting=*/true, &shared_deleted);
    current->owner = new ContextOwnerHolder(new Owned(&owned_deleted));
    current->deadline = absl::FromUnixSeconds(1000);

    CallbackContext captured;
    captured.Init(/*inherit=*/true);
    EXPECT_EQ(captured.words[0], 1u);
    EXPECT_EQ(captured.words[3], 4u);
    EXPECT_EQ(captured.value, 5);
    EXPECT_EQ(captured.extra_word, 7u);
    EXPECT_EQ(captured.shared, current->shared);
    EXPECT_EQ(captured.shared->ref_count(), 2);
    EXPECT_EQ(captured.owner, current->owner);
    EXPECT_EQ(captured.owner->count(), 2);
    EXPECT_EQ(captured.deadline, absl::FromUnixSeconds(1000));

    // CallbackContext has no destructor that drops references, so a captured context must be
    // released explicitly; otherwise the counts would stay at 2 and neither object would be
    // deleted when the thread ends.
    captured.Release();
    EXPECT_EQ(captured.shared, nullptr);
    EXPECT_EQ(captured.owner, nullptr);
    EXPECT_EQ(current->shared->ref_count(), 1);
    EXPECT_EQ(current->owner->count(), 1);
    EXPECT_EQ(owned_deleted, 0);
    EXPECT_EQ(shared_deleted, 0);

    CallbackContext fresh;
    fresh.Init(/*inherit=*/false);
    EXPECT_EQ(fresh.words[0], 0u);
    EXPECT_EQ(fresh.shared, nullptr);
    EXPECT_EQ(fresh.owner, nullptr);
    EXPECT_EQ(fresh.deadline, absl::InfiniteFuture());
  }).join();
  // The thread's own context released its references when the thread ended.
  EXPECT_EQ(owned_deleted, 1);
  EXPECT_EQ(shared_deleted, 1);
}

TEST(CallbackContextTest, LastReferenceOfANonSelfDeletingObjectRunsItsReleaseProtocol) {
  int deleted = 0;
  auto* shared = new Shared(/*self_deleting=*/false, &deleted);
  shared->Ref();
  CallbackContext context;
  // The context takes over the reference added by Ref above; the creator's own stays with the
  // test.
  context.shared = shared;
  context.Release();  // 2 -> 1: nothing happens
  EXPECT_EQ(shared->begin_calls, 0);
  shared->Unref();  // the last reference
  EXPECT_EQ(shared->begin_calls, 1);
  EXPECT_EQ(shared->count_seen_by_protocol, 1);  // raised again while the protocol runs
  EXPECT_EQ(shared->consumed, shared);
  EXPECT_EQ(shared->ref_count(), 0);
  EXPECT_EQ(deleted, 0);
  // The protocol of this class only records its calls, so the test still has to delete the object.
  Shared::Destroy(shared);
  EXPECT_EQ(deleted, 1);
}

}  // namespace
