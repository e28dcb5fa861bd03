#include "testing/barrier.h"

namespace qv::testing {

Barrier::Barrier(std::size_t count) : missing_(count) {}

void Barrier::arrive_and_wait() {
  MutexLock lock(mutex_);
  if (missing_ > 0) --missing_;
  if (missing_ == 0) {
    all_arrived_.notify_all();  // under the mutex: no waiter is between its test and its sleep
    return;
  }
  while (missing_ != 0) lock.wait(all_arrived_);
}

}  // namespace qv::testing
