// The host API's process-wide session: what the rest of the host API shares — the session's own
// memory allocator, the command issuer on which remote command queues are created, and the tracker
// of every live device buffer handle.
#ifndef IPU_HOST_API_SESSION_H_
#define IPU_HOST_API_SESSION_H_

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_set.h"
#include "absl/synchronization/mutex.h"

namespace ipu {
class CommandIssuerInterface;
}  // namespace ipu
class UlxMemoryAllocator;
class UlxDeviceBuffer;

class UlxSession {
 public:
  // The session, created on first call and never destroyed.
  static UlxSession* Get();

  // The command issuer. Asking while none is installed is a broken invariant (fatal check).
  ipu::CommandIssuerInterface* issuer();
  // Installs the issuer remote allocators build their command queues on (null: none). Nothing in
  // the host API installs one: the program that serves the host API does at start-up, tests with
  // the queue client's test issuers. The issuer must outlive its use.
  void set_issuer(ipu::CommandIssuerInterface* issuer);
  // Whether an issuer is installed.
  bool has_issuer();

  // Every device buffer handle created and not yet deleted. Tracking one twice, or untracking one
  // that is not tracked, stops the program.
  void TrackDeviceBuffer(UlxDeviceBuffer* ulx_device_buffer);
  void UntrackDeviceBuffer(UlxDeviceBuffer* ulx_device_buffer);
  bool IsTracked(UlxDeviceBuffer* ulx_device_buffer);

  // The session's own allocator (null until UlxOskelGetMemoryAllocator made it); set once.
  UlxMemoryAllocator* mem_allocator() const { return mem_allocator_; }
  void set_mem_allocator(UlxMemoryAllocator* allocator);

 private:
  UlxSession() = default;

  UlxMemoryAllocator* mem_allocator_ = nullptr;
  absl::Mutex issuer_mutex_;
  ipu::CommandIssuerInterface* issuer_ ABSL_GUARDED_BY(issuer_mutex_) = nullptr;
  absl::Mutex mutex_;
  absl::flat_hash_set<UlxDeviceBuffer*> ulx_device_buffer_tracker_ ABSL_GUARDED_BY(mutex_);
};

#endif  // IPU_HOST_API_SESSION_H_
