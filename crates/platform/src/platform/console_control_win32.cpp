#include <windows.h>

#include "platform/console_control.h"

namespace qv {
namespace {

// Runs on a thread that the system starts for the request. FALSE passes the request on to the
// next handler, in the end to the default one, which ends the process. The system waits for a
// handler as long as it takes for Ctrl+C and Ctrl+Break, and ends the process after about five
// seconds for a close, logoff or shutdown; a swap's section lasts milliseconds.
BOOL WINAPI on_console_request(DWORD /*kind*/) {
  hold_console_request();
  return FALSE;
}

}  // namespace

namespace internal {

void install_console_request_handler() {
  // Should it fail, the process keeps the default behaviour, as before the first section.
  (void)SetConsoleCtrlHandler(on_console_request, TRUE);
}

}  // namespace internal
}  // namespace qv
