// Binder objects of the hardware binder: `IBinder`, the local object `BHwBinder`, the proxy `BpHwBinder`
// of an object in another process, `BpHwRefBase` (what interface proxies derive from), the calling
// thread's view of the caller (`IPCThreadState`) and the process's binder thread pool (`ProcessState`).
#ifndef PLATFORM_HIDL_BINDER_H_
#define PLATFORM_HIDL_BINDER_H_

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hidl/errors.h"
#include "platform/hidl/parcel.h"
#include "platform/hidl/refbase.h"

namespace android {
namespace hardware {

class BHwBinder;
class BpHwBinder;

class IBinder : public virtual RefBase {
 public:
  enum : uint32_t {
    FIRST_CALL_TRANSACTION = 0x00000001,
    LAST_CALL_TRANSACTION = 0x0effffff,
    FLAG_ONEWAY = 0x00000001,
  };

  // Receives the reply parcel of a call; a stub calls it at most once.
  using TransactCallback = std::function<void(Parcel&)>;

  class DeathRecipient : public virtual RefBase {
   public:
    virtual void binderDied(const wp<IBinder>& who) = 0;
  };

  virtual status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0,
                            TransactCallback callback = nullptr) = 0;
  // A proxy's recipients are told once, when the object's process goes away. Local objects never die:
  // they answer INVALID_OPERATION.
  virtual status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0) = 0;
  virtual status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0,
                                 wp<DeathRecipient>* out_recipient = nullptr) = 0;

  virtual BHwBinder* localBinder() { return nullptr; }
  virtual BpHwBinder* remoteBinder() { return nullptr; }

 protected:
  ~IBinder() override = default;
};

class BHwBinder : public IBinder {
 public:
  BHwBinder() = default;

  // Runs `onTransact` on the calling thread; the reply is ready to read from its start afterwards.
  status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0,
                    TransactCallback callback = nullptr) final;
  status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0) override;
  status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0,
                         wp<DeathRecipient>* out_recipient = nullptr) override;
  BHwBinder* localBinder() override { return this; }

  // Whether the object wants its callers' security identity with each call.
  void setRequestingSid(bool requesting) { requesting_sid_ = requesting; }
  bool isRequestingSid() const { return requesting_sid_; }

 protected:
  ~BHwBinder() override = default;
  // The default knows no code: UNKNOWN_TRANSACTION.
  virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                              TransactCallback callback);

 private:
  std::atomic<bool> requesting_sid_{false};
};

// What carries a proxy's calls to the process that holds the object (the socket transport).
class RemoteChannel {
 public:
  virtual ~RemoteChannel() = default;
  virtual status_t Transact(uint64_t id, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) = 0;
  // The proxy of object `id` goes away; `references` counts the times its id was received.
  virtual void Release(uint64_t id, uint32_t references) = 0;
};

class BpHwBinder : public IBinder {
 public:
  BpHwBinder(std::shared_ptr<RemoteChannel> channel, uint64_t id);

  status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0,
                    TransactCallback callback = nullptr) override;
  // DEAD_OBJECT once the object's process is gone.
  status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0) override;
  // Removes the most recent link of `recipient` with `cookie`; NAME_NOT_FOUND when there is none.
  status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0,
                         wp<DeathRecipient>* out_recipient = nullptr) override;
  BpHwBinder* remoteBinder() override { return this; }

  uint64_t id() const { return id_; }
  const std::shared_ptr<RemoteChannel>& channel() const { return channel_; }
  bool isAlive() const;

  // Transport side: one more reception of this object's id; the object's process has gone.
  void addReference();
  void sendObituary();

 protected:
  ~BpHwBinder() override;

 private:
  struct Obituary {
    sp<DeathRecipient> recipient;
    void* cookie;
    uint32_t flags;
  };

  const std::shared_ptr<RemoteChannel> channel_;
  const uint64_t id_;
  mutable std::mutex mutex_;
  bool dead_ = false;
  uint32_t references_ = 1;
  std::vector<Obituary> obituaries_;
};

// Base of interface proxies: holds the remote binder.
class BpHwRefBase : public virtual RefBase {
 public:
  explicit BpHwRefBase(const sp<IBinder>& remote) : remote_(remote) {}
  const sp<IBinder>& remote() const { return remote_; }

 protected:
  ~BpHwRefBase() override = default;

 private:
  const sp<IBinder> remote_;
};

// Who called: the pid and uid of the calling process (from the socket's peer credentials for a call from
// another process, this process for a local call) and, when the called object asked for it, the
// caller's security context.
struct CallerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
  bool sid_requested = false;
  std::string sid;
};

class IPCThreadState {
 public:
  static IPCThreadState* self();

  // The caller of the call this thread is serving; this process when it serves none.
  pid_t getCallingPid() const;
  uid_t getCallingUid() const;
  // The caller's security context when the called object requests it (empty when the system has
  // none); null otherwise.
  const char* getCallingSid() const;
  bool isServingCall() const { return current_ != nullptr; }

  // Runtime side: the caller while a call is dispatched on this thread (nests).
  class ScopedCaller {
   public:
    explicit ScopedCaller(const CallerIdentity& caller);
    ~ScopedCaller();

   private:
    const CallerIdentity* previous_;
  };

  // Makes the calling thread one of the binder threads; never returns.
  void joinThreadPool(bool is_main = true);

 private:
  const CallerIdentity* current_ = nullptr;
};

// The process's binder thread pool, which serves calls that arrive from other processes.
class ProcessState {
 public:
  static ProcessState* self();

  // The most threads to run, and whether the caller will join the pool itself (it then starts one less).
  // Must come before `startThreadPool`; later calls are ignored.
  void setThreadPoolConfiguration(size_t max_threads, bool caller_joins);
  // Starts the pool once; later calls do nothing.
  void startThreadPool();
  bool isThreadPoolStarted() const;
  // Queues work for the pool. Work queued before the pool starts waits for it.
  void post(std::function<void()> work);
  // Runs queued work on the calling thread, forever.
  void joinThreadPool();

 private:
  ProcessState() = default;
  void workerLoop();

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<std::function<void()>> queue_;
  size_t max_threads_ = 4;
  bool caller_joins_ = false;
  bool started_ = false;
};

// The service side's usual start-up: configure, then join.
void configureRpcThreadpool(size_t max_threads, bool caller_will_join);
void joinRpcThreadpool();

}  // namespace hardware
}  // namespace android

#endif  // PLATFORM_HIDL_BINDER_H_
