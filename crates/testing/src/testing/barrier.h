#ifndef QV_TESTING_BARRIER_H_
#define QV_TESTING_BARRIER_H_

#include <condition_variable>
#include <cstddef>

#include "base/mutex.h"

namespace qv::testing {

// A one-time meeting point of a fixed number of threads, so that what they do next starts at
// the same moment: arrive_and_wait() returns once `count` calls have arrived. Thread-safe; it
// must outlive every thread that waits on it.
//
// Used in place of the standard latch and barrier, which mingw-w64's libstdc++ (no futex) builds
// on a condition variable whose waiter tests the count and then sleeps without testing it
// again under the lock, while the last thread to arrive notifies without holding the lock: a
// wake-up that falls between the two is lost and that waiter sleeps for ever. Here the count is
// read and changed only under the mutex, and every waiter sleeps on it as its predicate.
class Barrier {
 public:
  explicit Barrier(std::size_t count);
  Barrier(const Barrier&) = delete;
  Barrier& operator=(const Barrier&) = delete;

  // Arrives, then waits until all `count` have arrived. More than `count` calls return at once.
  void arrive_and_wait();

 private:
  Mutex mutex_;
  std::condition_variable all_arrived_;
  std::size_t missing_ GUARDED_BY(mutex_);  // arrivals still to come; only falls
};

}  // namespace qv::testing

#endif  // QV_TESTING_BARRIER_H_
