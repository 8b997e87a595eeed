/*
 * Runs calls on local objects directly on the calling thread, sends calls on remote ones through a
 * RemoteChannel, and keeps the caller identity and worker pool used for serving. The identity is a
 * per-thread pointer that ScopedCaller sets for the length of a dispatch. The pool is one shared
 * queue, drained by detached threads and by threads that join. Configure the pool before starting
 * it, and start it before joining.
 */
#include "platform/hidl/binder.h"

#include <android/log.h>
#include <unistd.h>

#include <thread>
#include <utility>

namespace android {
namespace hardware {

status_t BHwBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                             TransactCallback callback) {
  data.setDataPosition(0);
  // A call from this process: the caller is this process.
  const bool nested = IPCThreadState::self()->isServingCall();
  CallerIdentity self_caller;
  self_caller.pid = getpid();
  self_caller.uid = getuid();
  self_caller.sid_requested = isRequestingSid();
  // Declared after self_caller so that it is destroyed first, since ScopedCaller keeps a pointer
  // to the identity. A call made while this thread serves another keeps the outer caller: while
  // serving pid 500, a local object called in turn also sees 500.
  std::unique_ptr<IPCThreadState::ScopedCaller> scope;
  if (!nested) scope = std::make_unique<IPCThreadState::ScopedCaller>(self_caller);
  bool replied = false;
  const status_t status = onTransact(code, data, reply, flags, [&](Parcel& parcel) {
    replied = true;
    parcel.setDataPosition(0);
    if (callback) callback(parcel);
  });
  if (reply != nullptr) reply->setDataPosition(0);
  // Covers an onTransact that succeeded without calling back, so that the callback still gets the
  // reply; replied prevents a second run.
  if (status == OK && !replied && callback && reply != nullptr) callback(*reply);
  return status;
}

status_t BHwBinder::onTransact(uint32_t, const Parcel&, Parcel*, uint32_t, TransactCallback) {
  return UNKNOWN_TRANSACTION;
}

status_t BHwBinder::linkToDeath(const sp<DeathRecipient>&, void*, uint32_t) { return INVALID_OPERATION; }

status_t BHwBinder::unlinkToDeath(const wp<DeathRecipient>&, void*, uint32_t, wp<DeathRecipient>*) {
  return INVALID_OPERATION;
}

BpHwBinder::BpHwBinder(std::shared_ptr<RemoteChannel> channel, uint64_t id)
    : channel_(std::move(channel)), id_(id) {}

BpHwBinder::~BpHwBinder() {
  // Gives back the full count at once: an id received three times has references_ at 3.
  if (channel_) channel_->Release(id_, references_);
}

status_t BpHwBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                              TransactCallback callback) {
  if (!isAlive()) return DEAD_OBJECT;
  Parcel scratch;
  Parcel* out = reply != nullptr ? reply : &scratch;
  const status_t status = channel_->Transact(id_, code, data, out, flags);
  if (status == OK && callback && (flags & FLAG_ONEWAY) == 0) callback(*out);
  return status;
}

bool BpHwBinder::isAlive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !dead_;
}

status_t BpHwBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie, uint32_t flags) {
  if (recipient == nullptr) return BAD_VALUE;
  std::lock_guard<std::mutex> lock(mutex_);
  // sendObituary has already emptied the list by then, so a recipient added now would never be
  // told.
  if (dead_) return DEAD_OBJECT;
  obituaries_.push_back(Obituary{recipient, cookie, flags});
  return OK;
}

status_t BpHwBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie, uint32_t,
                                   wp<DeathRecipient>* out_recipient) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dead_) return DEAD_OBJECT;
  for (size_t i = obituaries_.size(); i-- > 0;) {
    // Both must match, newest first: with links (r, 1), (r, 2), (r, 1), unlinking r with cookie 1
    // removes the third.
    if (obituaries_[i].recipient.get() == recipient.unsafe_get() && obituaries_[i].cookie == cookie) {
      if (out_recipient != nullptr) *out_recipient = obituaries_[i].recipient;
      obituaries_.erase(obituaries_.begin() + static_cast<std::ptrdiff_t>(i));
      return OK;
    }
  }
  return NAME_NOT_FOUND;
}

void BpHwBinder::addReference() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++references_;
}

void BpHwBinder::sendObituary() {
  std::vector<Obituary> obituaries;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_) return;
    dead_ = true;
    // The list is taken under the lock but the recipients are told without it, since one that
    // calls unlinkToDeath from binderDied would otherwise deadlock on mutex_; it gets DEAD_OBJECT
    // instead. dead_ makes a second call return early.
    obituaries.swap(obituaries_);
  }
  const wp<IBinder> who(static_cast<IBinder*>(this));
  for (const Obituary& obituary : obituaries) obituary.recipient->binderDied(who);
}

namespace {
thread_local IPCThreadState t_thread_state;
}  // namespace

IPCThreadState* IPCThreadState::self() { return &t_thread_state; }

pid_t IPCThreadState::getCallingPid() const { return current_ != nullptr ? current_->pid : getpid(); }
uid_t IPCThreadState::getCallingUid() const { return current_ != nullptr ? current_->uid : getuid(); }
const char* IPCThreadState::getCallingSid() const {
  if (current_ == nullptr || !current_->sid_requested) return nullptr;
  return current_->sid.c_str();
}

IPCThreadState::ScopedCaller::ScopedCaller(const CallerIdentity& caller) : previous_(self()->current_) {
  self()->current_ = &caller;
}
IPCThreadState::ScopedCaller::~ScopedCaller() { self()->current_ = previous_; }

void IPCThreadState::joinThreadPool(bool) { ProcessState::self()->joinThreadPool(); }

ProcessState* ProcessState::self() {
  // Never destroyed: binder threads may still run while the process exits.
  static ProcessState* const state = new ProcessState();
  return state;
}

void ProcessState::setThreadPoolConfiguration(size_t max_threads, bool caller_joins) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return;
  max_threads_ = max_threads > 0 ? max_threads : 1;
  caller_joins_ = caller_joins;
}

void ProcessState::startThreadPool() {
  size_t threads = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return;
    started_ = true;
    // A caller that joins is one of the threads: (1, joining) serves on the joining thread alone.
    threads = max_threads_ - (caller_joins_ ? 1 : 0);
  }
  // max_threads_ is at least 1, so the subtraction above cannot wrap. The default of 4 starts four
  // threads, or three when the caller joins.
  for (size_t i = 0; i < threads; ++i) std::thread([this] { workerLoop(); }).detach();
}

bool ProcessState::isThreadPoolStarted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

void ProcessState::post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Open: calls from other processes queue here without a bound.
    queue_.push_back(std::move(work));
  }
  work_ready_.notify_one();
}

void ProcessState::joinThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Marks the pool as started, so a later startThreadPool creates no threads; joinRpcThreadpool
    // therefore starts the pool first.
    started_ = true;
  }
  workerLoop();
}

void ProcessState::workerLoop() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate looks at the queue before sleeping, so work posted before this thread
      // existed is not missed.
      work_ready_.wait(lock, [this] { return !queue_.empty(); });
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so other workers can take work meanwhile and this work may itself
    // call post.
    work();
  }
}

void configureRpcThreadpool(size_t max_threads, bool caller_will_join) {
  ProcessState::self()->setThreadPoolConfiguration(max_threads, caller_will_join);
}

void joinRpcThreadpool() {
  ProcessState::self()->startThreadPool();
  ProcessState::self()->joinThreadPool();
}

}  // namespace hardware
}  // namespace android
