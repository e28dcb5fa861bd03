#include "task_runtime.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace qv {

struct internal::RuntimeState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> queue;
  std::size_t worker_limit = 0;  // 0 until the first spawn computes it
  std::size_t workers = 0;
  std::size_t idle_workers = 0;
  std::size_t running_tasks = 0;
  std::size_t open_sections = 0;
  bool shutting_down = false;
};

namespace {

void worker_loop(std::shared_ptr<internal::RuntimeState> state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    // Parked until there is work, also after shutdown (which empties the queue for good): a
    // thread that ended while the process exits could be caught half-way through tearing down
    // its thread-local state (a loaded library's per-thread data, say), and nothing is gained by
    // ending the threads of a process that is about to end.
    ++state->idle_workers;
    state->changed.wait(lock, [&] { return !state->queue.empty(); });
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

TaskRuntime::Section::Section(std::shared_ptr<internal::RuntimeState> state) : state_(std::move(state)) {}

TaskRuntime::Section::Section(Section&& other) noexcept : state_(std::move(other.state_)) {}

TaskRuntime::Section::~Section() {
  if (!state_) return;
  std::lock_guard<std::mutex> lock(state_->mutex);
  --state_->open_sections;
  state_->changed.notify_all();
}

TaskRuntime::TaskRuntime(std::size_t worker_limit) : state_(std::make_shared<internal::RuntimeState>()) {
  // 0 stays until the first spawn: asking for the processor count reads a system file, a cost
  // that a command which never spawns should not pay.
  state_->worker_limit = worker_limit;
}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::spawn(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(state_->mutex);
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
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->shutting_down) return std::nullopt;
  ++state_->open_sections;
  return Section(state_);
}

void TaskRuntime::shutdown() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->shutting_down = true;
  state_->queue.clear();
  state_->changed.notify_all();
  state_->changed.wait(lock, [&] { return state_->open_sections == 0; });
}

bool TaskRuntime::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    return state_->queue.empty() && state_->running_tasks == 0;
  });
}

std::size_t TaskRuntime::workers_started() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->workers;
}

}  // namespace qv
