/*
 * Holds the session behind three separate mutexes: one guards creation in Get, one the issuer
 * pointer and one the set of live buffer handles. Issuer lookups therefore do not wait for handle
 * tracking. Broken preconditions, such as a missing issuer or a handle tracked twice, end the
 * program through CHECK instead of returning an error.
 */
#include "ipu/host_api/session.h"

#include "absl/base/const_init.h"
#include "base/logging.h"
#include "base/string_helpers.h"

namespace {

// Constant-initialized, so Get can already be called while static objects of other files are being
// constructed.
ABSL_CONST_INIT absl::Mutex session_mutex(absl::kConstInit);
UlxSession* session = nullptr;

namespace gtl {
template <typename Collection, typename Key>
bool ContainsKey(const Collection& collection, const Key& key) {
  return collection.find(key) != collection.end();
}
}  // namespace gtl

}  // namespace

UlxSession* UlxSession::Get() {
  absl::MutexLock lock(&session_mutex);
  if (session == nullptr) session = new UlxSession;
  return session;
}

ipu::CommandIssuerInterface* UlxSession::issuer() {
  absl::MutexLock lock(&issuer_mutex_);
  CHECK(issuer_);
  return issuer_;
}

void UlxSession::set_issuer(ipu::CommandIssuerInterface* issuer) {
  absl::MutexLock lock(&issuer_mutex_);
  issuer_ = issuer;
}

bool UlxSession::has_issuer() {
  absl::MutexLock lock(&issuer_mutex_);
  return issuer_ != nullptr;
}

void UlxSession::TrackDeviceBuffer(UlxDeviceBuffer* ulx_device_buffer) {
  absl::MutexLock lock(&mutex_);
  absl::flat_hash_set<UlxDeviceBuffer*>* m = &ulx_device_buffer_tracker_;
  const auto value = ulx_device_buffer;
  CHECK(InsertIfNotPresent(m, value)) << "duplicate value: " << static_cast<const void*>(value);
}

void UlxSession::UntrackDeviceBuffer(UlxDeviceBuffer* ulx_device_buffer) {
  absl::MutexLock lock(&mutex_);
  CHECK(gtl::ContainsKey(ulx_device_buffer_tracker_, ulx_device_buffer));
  ulx_device_buffer_tracker_.erase(ulx_device_buffer);
}

bool UlxSession::IsTracked(UlxDeviceBuffer* ulx_device_buffer) {
  absl::MutexLock lock(&mutex_);
  return ulx_device_buffer_tracker_.contains(ulx_device_buffer);
}

void UlxSession::set_mem_allocator(UlxMemoryAllocator* allocator) {
  // Passes only while the pointer is null, so a second allocator, even the same one again, stops
  // the program.
  CHECK(!mem_allocator_);
  mem_allocator_ = allocator;
}
