#include "main/cli.h"

#include <array>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

#include "base/ascii_text.h"
#include "main/reports.h"

namespace qv {
namespace {

// The program's description, shown at the top of its help.
constexpr std::string_view PROGRAM_DESCRIPTION =
    "Quorvalen NPU & Model Acceleration Studio (14-in-1 TensorRT & llama.cpp Killer)";

// The one option a subcommand may have.
struct OptionSpec {
  char short_name;                // 't' for -t
  std::string_view long_name;     // "tokens" for --tokens
  std::string_view value_name;    // "TOKENS"
  std::string_view default_text;  // read through the same rule as a value on the command line
};

// How a row runs its command: the report, called with the command's own value.
using RunReport = Result<void> (*)(SiliconContext& context, const CliCommand& command,
                                   LineSink& out);

// One row of the command table: what the grammar matches and the help shows; `make`, which
// builds the row's variant from the option value (ignored by a subcommand without an option);
// and `run`, which runs a command of the row's variant.
struct CommandSpec {
  std::string_view name;
  std::string_view description;
  std::optional<OptionSpec> option;
  CliCommand (*make)(std::uint64_t option_value);
  RunReport run;
};

template <typename Command>
constexpr CliCommand make_command(std::uint64_t option_value) {
  if constexpr (std::is_empty_v<Command>) {
    return CliCommand{Command{}};
  } else {
    return CliCommand{Command{option_value}};
  }
}

// The report of a command of variant `Command`, given the command itself.
template <typename Command>
using TypedReport = Result<void> (*)(SiliconContext& context, const Command& command,
                                     LineSink& out);

template <typename Command, TypedReport<Command> REPORT>
Result<void> run_report(SiliconContext& context, const CliCommand& command, LineSink& out) {
  return REPORT(context, std::get<Command>(command.variant), out);
}

template <typename Command, TypedReport<Command> REPORT>
constexpr CommandSpec row(std::string_view name, std::string_view description,
                          std::optional<OptionSpec> option = std::nullopt) {
  return CommandSpec{name, description, option, make_command<Command>, run_report<Command, REPORT>};
}

// Each command's call of its report, passing the value it carries.
using C = CliCommand;
Result<void> status(SiliconContext& context, const C::Status&, LineSink& out) {
  return report_status(context, out);
}
Result<void> benchmark(SiliconContext& context, const C::Benchmark&, LineSink& out) {
  return report_benchmark(context, out);
}
Result<void> quantize(SiliconContext&, const C::Quantize&, LineSink& out) {
  return report_quantize(out);
}
Result<void> paged_attention(SiliconContext& context, const C::PagedAttention& c, LineSink& out) {
  return report_paged_attention(context, c.tokens, out);
}
Result<void> speculative(SiliconContext& context, const C::Speculative&, LineSink& out) {
  return report_speculative(context, out);
}
Result<void> schedule(SiliconContext& context, const C::Schedule& c, LineSink& out) {
  return report_schedule(context, c.layers, out);
}
Result<void> demo(SiliconContext& context, const C::Demo&, LineSink& out) {
  return report_demo(context, out);
}
Result<void> mcp(SiliconContext&, const C::Mcp&, LineSink& out) { return report_mcp(out); }

// The subcommands in the order in which the help lists them.
constexpr std::array COMMANDS = {
    row<C::Status, status>(
        "status", "Display real-time silicon execution providers, NPU TOPS, and UMA memory status"),
    row<C::Benchmark, benchmark>(
        "benchmark",
        "Execute silicon hardware speed benchmark (FLOPs, bandwidth, token throughput)"),
    row<C::Quantize, quantize>("quantize",
                               "Test INT4 SIMD vector quantization and GGUF header validation"),
    row<C::PagedAttention, paged_attention>(
        "paged-attention",
        "Inspect PagedAttention KV-cache virtual block allocation and fragmentation",
        OptionSpec{'t', "tokens", "TOKENS", "64"}),
    row<C::Speculative, speculative>(
        "speculative", "Run speculative draft model verification with acceleration ratio"),
    row<C::Schedule, schedule>("schedule",
                               "Partition transformer layers across CPU, GPU, and on-device NPU",
                               OptionSpec{'l', "layers", "LAYERS", "32"}),
    row<C::Demo, demo>("demo",
                       "Run comprehensive human-verifiable demonstration of all 14 sub-engines"),
    row<C::Mcp, mcp>("mcp", "Launch Stdio JSON-RPC 2.0 AI MCP Bridge"),
};

// Row i builds variant i, and has an option exactly when that variant carries a value.
template <std::size_t... I>
constexpr bool table_matches_variant(std::index_sequence<I...>) {
  return ((COMMANDS[I].make(0).variant.index() == I &&
           COMMANDS[I].option.has_value() ==
               !std::is_empty_v<std::variant_alternative_t<I, CliCommand::Variant>>)&&...);
}
static_assert(COMMANDS.size() == std::variant_size_v<CliCommand::Variant>,
              "one command-table row per CliCommand variant");
static_assert(
    table_matches_variant(std::make_index_sequence<COMMANDS.size()>()),
    "the command table is in variant order, with an option where the variant has a value");

// The command table in the shared grammar's terms, made when the program is compiled: one
// option row per command (empty for those without an option) and one subcommand row per command.
constexpr GrammarOption grammar_option(const CommandSpec& command) {
  if (!command.option) return {};
  const OptionSpec& o = *command.option;
  return GrammarOption{.long_name = o.long_name,
                       .short_name = o.short_name,
                       .value_name = o.value_name,
                       .default_text = o.default_text,
                       .read_number = parse_u64_value};
}

template <std::size_t... I>
constexpr std::array<GrammarOption, sizeof...(I)> grammar_options(std::index_sequence<I...>) {
  return {grammar_option(COMMANDS[I])...};
}

constexpr std::array GRAMMAR_OPTIONS = grammar_options(std::make_index_sequence<COMMANDS.size()>());

template <std::size_t... I>
constexpr std::array<GrammarSubcommand, sizeof...(I)> grammar_subcommands(
    std::index_sequence<I...>) {
  return {GrammarSubcommand{COMMANDS[I].name,
                            COMMANDS[I].description,
                            COMMANDS[I].option
                                ? std::span<const GrammarOption>(&GRAMMAR_OPTIONS[I], 1)
                                : std::span<const GrammarOption>(),
                            {}}...};
}

constexpr std::array GRAMMAR_SUBCOMMANDS =
    grammar_subcommands(std::make_index_sequence<COMMANDS.size()>());

constexpr Grammar PROGRAM_GRAMMAR{PROGRAM_DESCRIPTION, GRAMMAR_SUBCOMMANDS, false};

}  // namespace

std::variant<std::uint64_t, std::string> parse_u64_value(std::string_view text) {
  const DecimalReading r = read_decimal_u64(text);
  switch (r.fault) {
    case DecimalFault::Empty: return std::string("cannot parse integer from empty string");
    case DecimalFault::InvalidDigit: return std::string("invalid digit found in string");
    case DecimalFault::TooLarge: return std::string("number too large to fit in target type");
    case DecimalFault::None: break;
  }
  return r.value;
}

ParseOutcome parse_command_line(std::string_view program, std::span<const std::string> args) {
  GrammarOutcome outcome = parse_with_grammar(PROGRAM_GRAMMAR, program, args);
  if (outcome.kind != ParseKind::Run || !outcome.match) {
    return ParseOutcome{outcome.kind, Cli{}, std::move(outcome.text)};
  }
  const CommandSpec& command = COMMANDS[outcome.match->subcommand];
  // The value the grammar read from the option (or its default); a row without one ignores it.
  const std::uint64_t value = command.option ? outcome.match->numbers.front() : 0;
  return ParseOutcome{ParseKind::Run, Cli{command.make(value)}, {}};
}

Result<void> run_command(SiliconContext& context, const std::optional<CliCommand>& command,
                         LineSink& out) {
  if (!command) return report_demo(context, out);
  return COMMANDS[command->variant.index()].run(context, *command, out);
}

}  // namespace qv
