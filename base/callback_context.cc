/*
 * Keeps one callback context per thread and the reference counts of the objects that contexts
 * point to. Current creates a thread's context on first use, Init(true) copies it and takes
 * references, and Release gives them back; the per-thread key's destructor does the same for the
 * thread's own context.
 */
#include "base/callback_context.h"

#include "absl/debugging/leak_check.h"
#include "base/per_thread.h"

ContextSharedObject::~ContextSharedObject() = default;

void ContextSharedObject::Unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (self_deleting_) {
    delete this;
    return;
  }
  // Not self-deleting: the object's own protocol decides what becomes of it.
  refs_.fetch_add(1, std::memory_order_relaxed);
  // The count stands at 1 here, so a Ref and Unref pair inside the protocol cannot start it again.
  // The protocol must leave the object alive, since the count is lowered afterwards.
  FinishRelease(BeginRelease());
  refs_.fetch_sub(1, std::memory_order_acq_rel);
}

ContextOwnedObject::~ContextOwnedObject() = default;

void ContextOwnerHolder::Unref() {
  if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  delete owned_;
  delete this;
}

namespace {

void DestroyThreadContext(void* value) {
  auto* context = static_cast<CallbackContext*>(value);
  context->Release();
  delete context;
}

PerThread::Key thread_context_key(DestroyThreadContext);

}  // namespace

CallbackContext* CallbackContext::Current() {
  void** slot = PerThread::GetSlot(&thread_context_key);
  if (*slot == nullptr) {
    auto* context = new CallbackContext;
    // Inheriting here would call Current again while the slot is still null and recurse without
    // end.
    context->Init(false);
    // Lives until the thread ends.
    *slot = absl::IgnoreLeak(context);
  }
  return static_cast<CallbackContext*>(*slot);
}

// Pointers already held are overwritten without being released, so a context in use needs Release
// first.
void CallbackContext::Init(bool inherit) {
  if (!inherit) {
    for (uintptr_t& word : words) word = 0;
    value = 0;
    shared = nullptr;
    extra_word = 0;
    owner = nullptr;
    deadline = absl::InfiniteFuture();
    return;
  }
  const CallbackContext* current = Current();
  for (int i = 0; i < 4; ++i) words[i] = current->words[i];
  value = current->value;
  shared = current->shared;
  if (shared != nullptr) shared->Ref();
  extra_word = current->extra_word;
  owner = current->owner;
  if (owner != nullptr) owner->Ref();
  deadline = current->deadline;
}

void CallbackContext::Release() {
  if (owner != nullptr) {
    owner->Unref();
    owner = nullptr;
  }
  if (shared != nullptr) {
    shared->Unref();
    shared = nullptr;
  }
}
