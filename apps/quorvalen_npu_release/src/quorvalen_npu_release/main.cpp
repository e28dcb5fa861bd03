// The process entry of quorvalen-npu-release, the update signer's tool: parse the command line,
// run one command, and map the outcome to the exit status as the program does (0 success or
// help, 1 command error printed as "Error: ...", 2 usage error).

#include "platform/console.h"
#include "quorvalen_npu_release/pass_phrase.h"
#include "quorvalen_npu_release/release_cli.h"
#include "quorvalen_npu_release/release_commands.h"

int main(int argc, char** argv) {
  const qv::ProcessArguments arguments = qv::process_arguments(argc, argv);
  const qv::ReleaseParseOutcome parsed =
      qv::parse_release_command_line(arguments.program_name, arguments.args);
  switch (parsed.kind) {
    case qv::ReleaseParseOutcome::Kind::Help: qv::stdout_lines().write_line(parsed.text); return 0;
    case qv::ReleaseParseOutcome::Kind::UsageError:
      qv::stderr_lines().write_line(parsed.text);
      return 2;
    case qv::ReleaseParseOutcome::Kind::Run: break;
  }
  const qv::Result<void> outcome =
      qv::run_release_command(*parsed.command, qv::stdout_lines(), qv::controlling_terminal());
  if (!outcome.ok()) {
    qv::stderr_lines().write_line("Error: " + outcome.error().report());
    return 1;
  }
  return 0;
}
