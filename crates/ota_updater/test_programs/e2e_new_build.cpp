// The "new build" of the updater's end-to-end tests: the program that an update puts in place
// of the host. It only says which build it is.

#include "platform/console.h"

int main() {
  qv::stdout_lines().write_line("e2e build 0.2.0");
  return 0;
}
