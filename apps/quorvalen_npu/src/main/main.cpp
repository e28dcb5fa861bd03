// The process entry of quorvalen-npu: parse the command line, build the execution context, run
// one report, and map the outcome to the exit status (0 success or help, 1 command error or
// output that did not reach standard output, 2 usage error).

#include <cstdlib>
#include <exception>

#include "base/task_runtime.h"
#include "main/cli.h"
#include "platform/console.h"
#include "updater/ota_updater.h"

// What std::terminate calls. The C++ runtime keeps the definition of this variable in an object
// of its own, so that a program may define it instead, as this one does: the runtime's default
// handler names the active exception's type before it aborts, and naming it links the runtime's
// symbol demangler and the C library's stdio, 57 KiB of code and 220 relocations that every
// start maps and applies (on Linux; the Windows runtime links them anyway). This program reports
// errors as Result values and lets no exception escape, so only a defect reaches std::terminate,
// which still aborts, without that message. The names are the runtime's, reserved on purpose.

// NOLINTBEGIN(bugprone-reserved-identifier)
namespace __cxxabiv1 {
extern std::terminate_handler __terminate_handler;
std::terminate_handler __terminate_handler = std::abort;
}  // namespace __cxxabiv1
// NOLINTEND(bugprone-reserved-identifier)

namespace qv {
namespace {

// The main task. Returns the exit status; a command error is handed back through `error` so
// that the entry prints it only after the runtime has shut down, after every report line.
int async_main(TaskRuntime& runtime, const ProcessArguments& arguments,
               std::optional<Error>& error) {
  // The process's one updater, ready before anything else happens. Offers reach it through
  // offer_update (nothing on the command line delivers one); its tasks hold their own
  // references, so dropping this one at the end does not cut them short. Building it starts no
  // thread and loads no library.
  OtaSettings updater_settings;
  updater_settings.runtime = &runtime;
  const std::shared_ptr<OtaUpdater> updater = OtaUpdater::create(std::move(updater_settings));

  const ParseOutcome parsed = parse_command_line(arguments.program_name, arguments.args);
  switch (parsed.kind) {
    case ParseOutcome::Kind::Help: stdout_lines().write_line(parsed.text); return 0;
    case ParseOutcome::Kind::UsageError: stderr_lines().write_line(parsed.text); return 2;
    case ParseOutcome::Kind::Run: break;
  }
  SiliconContext context;
  Result<void> outcome = run_command(context, parsed.cli.command, stdout_lines());
  if (!outcome.ok()) {
    error = outcome.error();
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  const qv::ProcessArguments arguments = qv::process_arguments(argc, argv);
  qv::TaskRuntime runtime;
  std::optional<qv::Error> error;
  int status = qv::async_main(runtime, arguments, error);
  runtime.shutdown();
  if (error) qv::stderr_lines().write_line("Error: " + error->report());
  // A report that did not reach its reader is no success (`status > /dev/full`); a reader that
  // has gone (`| head`) is not a failure and leaves the status alone.
  if (const std::optional<qv::Error> lost = qv::stdout_failure()) {
    qv::stderr_lines().write_line("Error: " + lost->report());
    if (status == 0) status = 1;
  }
  // Output is unbuffered, so nothing is lost by ending at once. With workers still running (an
  // update task abandoned while it waits on the network), ending without static destructors keeps
  // them from touching torn-down state.
  if (runtime.workers_started() > 0) std::_Exit(status);
  return status;
}
