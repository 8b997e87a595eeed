// Android's plain mutex and its scoped lock, as the camera nodes use them.
#ifndef PLATFORM_ANDROID_MUTEX_H_
#define PLATFORM_ANDROID_MUTEX_H_

#include <mutex>

namespace android {

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // 0 on success, as the platform's lock calls answer.
  int lock() {
    mutex_.lock();
    return 0;
  }
  void unlock() { mutex_.unlock(); }
  // 0 when taken, -EBUSY (-16) when another holder has it.
  int tryLock() { return mutex_.try_lock() ? 0 : -16; }

  // Holds the mutex for the lifetime of the object.
  class Autolock {
   public:
    explicit Autolock(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
    explicit Autolock(Mutex* mutex) : mutex_(*mutex) { mutex_.lock(); }
    ~Autolock() { mutex_.unlock(); }
    Autolock(const Autolock&) = delete;
    Autolock& operator=(const Autolock&) = delete;

   private:
    Mutex& mutex_;
  };

 private:
  std::mutex mutex_;
};

}  // namespace android

#endif  // PLATFORM_ANDROID_MUTEX_H_
