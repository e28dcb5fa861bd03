#include <windows.h>

#include "platform/console_control.h"

namespace qv {
namespace {

// Runs on a thread that the system starts for the request. FALSE passes the request on to the
// next handler, in the end to the default one, which ends the process. What hold() waits for is
// bounded well under the time the system allows after CTRL_CLOSE_EVENT (console_control.h).
BOOL WINAPI on_console_request(DWORD /*kind*/) {
  console_requests().hold();
  return FALSE;
}

}  // namespace

namespace internal {

void install_console_request_handler() {
  // Should it fail, the process keeps the default behaviour: a request ends it at once.
  (void)SetConsoleCtrlHandler(on_console_request, TRUE);
}

}  // namespace internal
}  // namespace qv
