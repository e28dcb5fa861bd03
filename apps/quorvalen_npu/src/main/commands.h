#ifndef QV_FRONTEND_COMMANDS_H_
#define QV_FRONTEND_COMMANDS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "cli.h"
#include "line_sink.h"
#include "result.h"
#include "silicon_context.h"

namespace qv {

// The one option a subcommand may have.
struct OptionSpec {
  char short_name;                  // 't' for -t
  std::string_view long_name;       // "tokens" for --tokens
  std::string_view value_name;      // "TOKENS"
  std::string_view default_text;    // read through the same rule as a value on the command line
};

// One row of the command table: what the grammar and the help read, and what the dispatcher
// runs. `make` builds the command's variant from its option value (ignored without an option);
// `run` executes the command's report on the context.
struct CommandSpec {
  std::string_view name;
  std::string_view description;
  std::optional<OptionSpec> option;
  CliCommand (*make)(std::uint64_t option_value);
  Result<void> (*run)(SiliconContext& context, const CliCommand& command, LineSink& out);
};

// The subcommands in the order in which the help lists them; row i builds variant i.
std::span<const CommandSpec> command_table();

// The program's description, shown at the top of its help.
inline constexpr std::string_view kProgramDescription =
    "Quorvalen NPU & Model Acceleration Studio (14-in-1 TensorRT & llama.cpp Killer)";

// Runs the report of `command` (the demonstration when there is none) on `context`, writing its
// lines to `out`. Returns the report's success or its error unchanged.
Result<void> run_command(SiliconContext& context, const std::optional<CliCommand>& command,
                         LineSink& out);

// The readiness line for AI tool hosts; reads nothing and starts no server.
Result<void> report_mcp(LineSink& out);

}  // namespace qv

#endif  // QV_FRONTEND_COMMANDS_H_
