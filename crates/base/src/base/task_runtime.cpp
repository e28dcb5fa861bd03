#include "base/task_runtime.h"

#include <condition_variable>
#include <list>
#include <system_error>
#include <thread>

#include "base/mutex.h"

namespace qv {

struct internal::RuntimeState {
  Mutex mutex;
  std::condition_variable changed;
  std::list<std::function<void()>> queue GUARDED_BY(mutex);
  std::size_t worker_limit GUARDED_BY(mutex) = 0;  // 0 until the first spawn computes it
  std::size_t workers GUARDED_BY(mutex) = 0;
  std::size_t idle_workers GUARDED_BY(mutex) = 0;
  std::size_t running_tasks GUARDED_BY(mutex) = 0;
  std::size_t open_sections GUARDED_BY(mutex) = 0;
  bool shutting_down GUARDED_BY(mutex) = false;
};

namespace {

// The worker holds its own reference to the state, which outlives the runtime object.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void worker_loop(std::shared_ptr<internal::RuntimeState> state) {
  MutexLock lock(state->mutex);
  for (;;) {
    // Parked until there is work, also after shutdown (which empties the queue for good): a
    // thread that ended while the process exits could be caught half-way through tearing down
    // its thread-local state (a loaded library's per-thread data, say), and nothing is gained by
    // ending the threads of a process that is about to end.
    ++state->idle_workers;
    while (state->queue.empty()) lock.wait(state->changed);
    --state->idle_workers;
    std::function<void()> task = std::move(state->queue.front());
    state->queue.pop_front();
    ++state->running_tasks;
    lock.unlock();
    task();
    task = nullptr;  // release what the task captured before reporting it finished
    lock.lock();
    --state->running_tasks;
    state->changed.notify_all();
  }
}

}  // namespace

TaskRuntime::Section::Section(std::shared_ptr<internal::RuntimeState> state)
    : state_(std::move(state)) {}

TaskRuntime::Section::Section(Section&& other) noexcept : state_(std::move(other.state_)) {}

TaskRuntime::Section::~Section() {
  if (!state_) return;
  MutexLock lock(state_->mutex);
  --state_->open_sections;
  state_->changed.notify_all();
}

TaskRuntime::TaskRuntime(std::size_t worker_limit)
    : state_(std::make_shared<internal::RuntimeState>()) {
  // 0 stays until the first spawn: asking for the processor count reads a system file, a cost
  // that a command which never spawns should not pay.
  MutexLock lock(state_->mutex);
  state_->worker_limit = worker_limit;
}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::spawn(std::function<void()> task) {
  MutexLock lock(state_->mutex);
  if (state_->shutting_down) return;
  state_->queue.push_back(std::move(task));
  if (state_->worker_limit == 0) {
    const unsigned cpus = std::thread::hardware_concurrency();
    state_->worker_limit = (cpus == 0 ? 1 : cpus) + 512;
  }
  if (state_->idle_workers < state_->queue.size() && state_->workers < state_->worker_limit) {
    try {
      std::thread(worker_loop, state_).detach();
      ++state_->workers;
    } catch (const std::system_error&) {
      // No thread to be had: the task stays queued for a worker that exists or comes later.
      // Background work never decides the command's outcome, so this is not an error.
    }
  }
  state_->changed.notify_one();
}

std::optional<TaskRuntime::Section> TaskRuntime::begin_uninterruptible() {
  MutexLock lock(state_->mutex);
  if (state_->shutting_down) return std::nullopt;
  ++state_->open_sections;
  return Section(state_);
}

namespace {

void shut_down(internal::RuntimeState& state) {
  MutexLock lock(state.mutex);
  state.shutting_down = true;
  // Who may wait on `changed`: workers, and wait_idle while tasks are queued or run (which needs
  // a worker). With neither, the notification reaches nobody, and a report that never spawned
  // is spared binding one more C function on its way out.
  const bool anyone_waits = state.workers != 0 || !state.queue.empty();
  state.queue.clear();
  if (anyone_waits) state.changed.notify_all();
  while (state.open_sections != 0) lock.wait(state.changed);
}

}  // namespace

void TaskRuntime::shutdown() { shut_down(*state_); }

bool TaskRuntime::wait_idle(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(state_->mutex);
  while (!state_->queue.empty() || state_->running_tasks != 0) {
    if (lock.wait_until(state_->changed, deadline) == std::cv_status::timeout) {
      return state_->queue.empty() && state_->running_tasks == 0;
    }
  }
  return true;
}

std::size_t TaskRuntime::workers_started() const {
  MutexLock lock(state_->mutex);
  return state_->workers;
}

}  // namespace qv
