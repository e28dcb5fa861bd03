#ifndef QV_BASE_MUTEX_H_
#define QV_BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace qv {

// A mutual-exclusion lock that the thread-safety analysis knows: std::mutex with the annotations
// that libstdc++ leaves out. Members it protects say so with GUARDED_BY. Not recursive; neither
// copyable nor movable.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction, for one scope on one thread. In between it may
// let go and take the mutex again, and wait on a condition variable, which lets go of the mutex
// while it waits and holds it again when it returns (also on a spurious wake-up, so callers wait
// in a loop on their condition).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  void wait(std::condition_variable& changed) { changed.wait(lock_); }
  // As wait, but returns std::cv_status::timeout once `deadline` has passed.
  std::cv_status wait_until(std::condition_variable& changed,
                            std::chrono::steady_clock::time_point deadline) {
    return changed.wait_until(lock_, deadline);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace qv

#endif  // QV_BASE_MUTEX_H_
