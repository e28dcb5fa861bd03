#ifndef QV_BASE_TASK_RUNTIME_H_
#define QV_BASE_TASK_RUNTIME_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace qv {

namespace internal {
struct RuntimeState;
}  // namespace internal

// The process's task runtime: the main task runs on the thread that owns the runtime; detached
// background tasks run on worker threads.
//
// Workers are started only when a task is spawned and no worker is idle, so a command that spawns
// nothing starts no thread. Up to one worker per logical processor serves tasks, plus up to 512
// more for tasks that block (an update download blocks its worker on the network).
//
// shutdown() drops tasks that are still queued and lets a task inside an uninterruptible section
// (the executable swap) finish that section; tasks blocked elsewhere are abandoned where they
// wait, and end with the process. Sections cannot begin after shutdown has started.
//
// Thread-safe. The runtime's shared state is held by its workers too, so it outlives the object.
class TaskRuntime {
 public:
  // An uninterruptible section in progress; shutdown waits for it to end. Movable, not copyable.
  class Section {
   public:
    Section(Section&& other) noexcept;
    Section& operator=(Section&&) = delete;
    ~Section();

   private:
    friend class TaskRuntime;
    explicit Section(std::shared_ptr<internal::RuntimeState> state);
    std::shared_ptr<internal::RuntimeState> state_;
  };

  // worker_limit 0 means one per logical processor (at least one) plus 512 for blocking work.
  explicit TaskRuntime(std::size_t worker_limit = 0);
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;
  ~TaskRuntime();  // shuts down

  // Runs `task` on a worker, detached: nobody waits for it. Ignored after shutdown.
  void spawn(std::function<void()> task);

  // Begins a section that shutdown lets finish; nullopt once shutdown has begun.
  std::optional<Section> begin_uninterruptible();

  // Drops queued tasks and waits for sections in progress. Workers are not ended: idle ones stay
  // parked until the process ends. Idempotent.
  void shutdown();

  // Waits until no task is queued or running; false on timeout. For hosts and tests that must
  // observe a task's effects.
  bool wait_idle(std::chrono::milliseconds timeout);

  // Number of worker threads started so far.
  std::size_t workers_started() const;

 private:
  std::shared_ptr<internal::RuntimeState> state_;
};

}  // namespace qv

#endif  // QV_BASE_TASK_RUNTIME_H_
