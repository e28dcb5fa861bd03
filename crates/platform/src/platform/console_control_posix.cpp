#include "platform/console_control.h"

namespace qv::internal {

// A signal ends the process where it stands, and the swap keeps the executable's path filled
// throughout (the backup is a second name of the running file), so nothing is installed.
void install_console_request_handler() {}

}  // namespace qv::internal
