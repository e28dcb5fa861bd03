#ifndef QV_QUORVALEN_NPU_MAIN_CLI_H_
#define QV_QUORVALEN_NPU_MAIN_CLI_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/command_grammar.h"
#include "base/line_sink.h"
#include "base/result.h"
#include "lib/silicon_context.h"

namespace qv {

// The subcommand chosen on the command line: one variant per subcommand, in the order in which
// the help lists them (the rows of the command table in cli.cpp; cli_test.cpp names each variant
// by its row, so that a variant out of place shows). Only paged-attention and schedule carry a
// value. CONTRIBUTING.md lists what else a new subcommand takes.
struct CliCommand {
  struct Status {};
  struct Benchmark {};
  struct Quantize {};
  struct PagedAttention {
    std::uint64_t tokens;
  };
  struct Speculative {};
  struct Schedule {
    std::uint64_t layers;
  };
  struct Demo {};
  struct Mcp {};
  using Variant =
      std::variant<Status, Benchmark, Quantize, PagedAttention, Speculative, Schedule, Demo, Mcp>;
  Variant variant;
};

// The parsed command line: the subcommand, or none when no argument was given.
struct Cli {
  std::optional<CliCommand> command;
};

// What the grammar made of a command line.
struct ParseOutcome {
  using Kind = ParseKind;
  Kind kind;
  Cli cli;  // Run: the command to run
  // Complete output for Help and UsageError, as lines without their final line feeds.
  std::string text;
};

// The command grammar: a pure function from the arguments after the program's own name to the
// command, a help text or a usage error. `program_name` is the name shown in usage lines.
//
// Subcommand names match exactly; an option belongs to its subcommand and may be written
// "-t N", "-t=N", "-tN", "--tokens N" or "--tokens=N"; its value is an unsigned 64-bit decimal
// number (digits with at most one leading '+'). Every argument must be valid UTF-8.
ParseOutcome parse_command_line(std::string_view program_name, std::span<const std::string> args);

// The grammar that parse_command_line reads: subcommand i is variant i of CliCommand.
const Grammar& program_grammar();

// Reads an option value by read_decimal_u64 (ascii_text.h). On failure, the reason as a usage
// error quotes it.
std::variant<std::uint64_t, std::string> parse_u64_value(std::string_view text);

// Runs the report of `command` (the demonstration when there is none) on `context`, writing its
// lines to `out`. Returns the report's success or its error unchanged.
Result<void> run_command(SiliconContext& context, const std::optional<CliCommand>& command,
                         LineSink& out);

}  // namespace qv

#endif  // QV_QUORVALEN_NPU_MAIN_CLI_H_
