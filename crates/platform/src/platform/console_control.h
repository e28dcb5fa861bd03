#ifndef QV_PLATFORM_CONSOLE_CONTROL_H_
#define QV_PLATFORM_CONSOLE_CONTROL_H_

#include <condition_variable>
#include <optional>

#include "base/mutex.h"

namespace qv {

// The console's requests to end the process: Ctrl+C, Ctrl+Break and closing the console window.
// Windows runs the process's console control handlers for each one on a thread of its own, the
// last registered first, until one of them returns TRUE; at the end of the list the default
// handler calls ExitProcess. The system waits for a handler as long as it takes for Ctrl+C and
// Ctrl+Break, but after CTRL_CLOSE_EVENT it ends the process once a limited time has passed
// (about five seconds), whatever the handler does. CTRL_LOGOFF_EVENT and CTRL_SHUTDOWN_EVENT
// reach services only, never a console process.
//
// ConsoleRequests is what a request waits for before it goes on to the default action:
// - critical steps, which a request must not cut off (between the swap's two renames the
//   executable's path is empty on Windows): a request waits until they have ended. Each one's
//   own waits keep it well under the close-event limit.
// - stoppable work, which a request ends (the staging write, whose partial file must not stay):
//   a request asks it to stop (stop_requested) and waits until it has cleaned up and ended.
// Neither begins once a request has arrived. Anything else ends with the process where it stands
// (a download, the wait for another process's update lock). Thread-safe.
class ConsoleRequests {
 public:
  // Held while critical steps are under way (or stoppable work runs); movable.
  class Held {
   public:
    Held(Held&& other) noexcept : owner_(other.owner_), count_(other.count_) {
      other.owner_ = nullptr;
    }
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    friend class ConsoleRequests;
    Held(ConsoleRequests& owner, int& count) : owner_(&owner), count_(count) {}
    ConsoleRequests* owner_;  // nullptr once moved from
    int& count_;
  };

  // Begins critical steps; nullopt once a request has arrived.
  std::optional<Held> begin_critical();
  // Begins stoppable work; nullopt once a request has arrived.
  std::optional<Held> begin_stoppable();
  // Whether a request has arrived: stoppable work then cleans up and ends.
  bool stop_requested() const;

  // What the handler does with a request: marks it, then returns once no critical steps are
  // under way and no stoppable work runs. The system's handler thread calls it; tests call it
  // directly.
  void hold();

 private:
  mutable Mutex mutex_;
  std::condition_variable changed_;
  bool requested_ GUARDED_BY(mutex_) = false;
  int critical_ GUARDED_BY(mutex_) = 0;
  int stoppable_ GUARDED_BY(mutex_) = 0;
};

// The process's, which the console's requests are held for. The first call installs the console
// control handler (SetConsoleCtrlHandler; POSIX installs nothing, since there a signal ends the
// process at once and the swap keeps the executable's path filled throughout), so a process that
// never needs it keeps the default Ctrl+C at no cost.
ConsoleRequests& console_requests();

namespace internal {
// The platform's half of the first console_requests(): installs the handler, which calls
// console_requests().hold().
void install_console_request_handler();
}  // namespace internal

}  // namespace qv

#endif  // QV_PLATFORM_CONSOLE_CONTROL_H_
