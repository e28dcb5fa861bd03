// The platform-independent part of the console request guard: which runtimes it guards, and
// what a request does with them.

#include "platform/console_control.h"

#include <algorithm>
#include <vector>

#include "base/mutex.h"

namespace qv {
namespace {

// The guarded runtimes, by handle: a runtime may be gone by the time a request arrives.
struct Guarded {
  Mutex mutex;
  bool installed GUARDED_BY(mutex) = false;
  std::vector<TaskRuntime::Handle> runtimes GUARDED_BY(mutex);
};

Guarded& guarded() {
  static Guarded g;
  return g;
}

}  // namespace

void guard_sections_from_console_requests(TaskRuntime& runtime) {
  const TaskRuntime::Handle handle = runtime.handle();
  Guarded& g = guarded();
  MutexLock lock(g.mutex);
  std::erase_if(g.runtimes, [](const TaskRuntime::Handle& h) { return h.expired(); });
  const bool known =
      std::any_of(g.runtimes.begin(), g.runtimes.end(),
                  [&](const TaskRuntime::Handle& h) { return h.same_runtime(handle); });
  if (!known) g.runtimes.push_back(handle);
  if (!g.installed) {
    internal::install_console_request_handler();
    g.installed = true;
  }
}

void hold_console_request() {
  std::vector<TaskRuntime::Handle> runtimes;
  {
    Guarded& g = guarded();
    MutexLock lock(g.mutex);
    runtimes = g.runtimes;
  }
  // Outside the lock: a task that has just begun its section may be on its way into
  // guard_sections_from_console_requests, and its section could not end while that call waited
  // for the lock held here.
  for (const TaskRuntime::Handle& h : runtimes) h.shutdown();
}

}  // namespace qv
