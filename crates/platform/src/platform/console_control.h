#ifndef QV_PLATFORM_CONSOLE_CONTROL_H_
#define QV_PLATFORM_CONSOLE_CONTROL_H_

#include "base/task_runtime.h"

namespace qv {

// The console's requests to end the process: Ctrl+C, Ctrl+Break, closing the console window,
// logging off and shutting down. Windows runs the process's console control handlers for each
// one on a thread of its own, the last registered first, until one of them returns TRUE; at the
// end of the list the default handler calls ExitProcess. Between the two renames of a swap the
// executable's path is empty on Windows, so a request that ended the process there would leave
// no program at the path.
//
// Once the process has called guard_sections_from_console_requests, every request is held until
// the uninterruptible sections (TaskRuntime::begin_uninterruptible) of the guarded runtimes have
// ended, and is then passed on to the default action. Thread-safe.

// Guards `runtime`'s sections from console requests, for the rest of the process's life. The
// first call installs the console control handler (SetConsoleCtrlHandler), so a process that
// never begins a section installs nothing and keeps the default Ctrl+C at no cost; later calls
// only add `runtime` when it is new. POSIX installs nothing (there a signal ends the process at
// once, and the path stays filled throughout a swap), but records `runtime` all the same.
void guard_sections_from_console_requests(TaskRuntime& runtime);

// What the handler does with a request, whatever its kind: shuts every guarded runtime down, so
// that no section begins any more, and returns once their open sections have ended. The handler
// then lets the request go on to the default action, which ends the process. The system's
// handler thread calls it; tests call it directly.
void hold_console_request();

namespace internal {
// The platform's half of the first guard_sections_from_console_requests: installs the handler.
void install_console_request_handler();
}  // namespace internal

}  // namespace qv

#endif  // QV_PLATFORM_CONSOLE_CONTROL_H_
