#ifndef QV_PLATFORM_CONSOLE_H_
#define QV_PLATFORM_CONSOLE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_sink.h"
#include "base/result.h"

namespace qv {

// The process's standard streams and command line.
//
// Output bypasses the C runtime's streams: every line is one write of its bytes to the stream
// handle, so nothing is buffered in the process (the last line is out when write_line returns)
// and no text-mode translation turns "\n" into "\r\n". On a Windows console the UTF-8 text is
// written as UTF-16 so that it reads correctly whatever the console's code page.

// Line sinks for standard output and standard error; each line is written under one lock per
// stream, whole. A write that fails ends the stream's output: no later line is written, so that
// what did arrive is a beginning of what was meant, without a hole. On POSIX the first use of
// either sink makes the process ignore SIGPIPE, so that a closed pipe fails writes instead of
// ending the process.
LineSink& stdout_lines();
LineSink& stderr_lines();

// Why standard output lost a line, once a write to it has failed: "cannot write to standard
// output: No space left on device (os error 28)" (a full disk, /dev/full, a closed descriptor).
// None while every line arrived, and none for a closed pipe (a reader that has gone, as in
// `quorvalen-npu demo | head -n 3`), whose reader asked for no more. A command that printed its
// result reports this as its failure, so that no script takes a lost result for success.
// Failures of standard error have nowhere to be reported and are not kept.
std::optional<Error> stdout_failure();

// The process's command line as byte strings. On POSIX these are argv's bytes unchanged; on
// Windows the wide command line is split by the usual Windows rules and converted to UTF-8, an
// unpaired surrogate becoming bytes that are not valid UTF-8 (so the grammar refuses them).
struct ProcessArguments {
  // The file name with which the program was started, without directories (and, on Windows,
  // without a trailing ".exe"), so that messages read alike on every platform.
  std::string program_name;
  // The arguments after the program's own name.
  std::vector<std::string> args;
};
ProcessArguments process_arguments(int argc, char** argv);

}  // namespace qv

#endif  // QV_PLATFORM_CONSOLE_H_
