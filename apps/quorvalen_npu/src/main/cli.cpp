#include "main/cli.h"

#include <array>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

#include "base/ascii_text.h"
#include "base/command_grammar.h"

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

// One row of the command table: what the grammar matches and the help shows, and `make`, which
// builds the row's variant from the option value (ignored by a subcommand without an option).
struct CommandSpec {
  std::string_view name;
  std::string_view description;
  std::optional<OptionSpec> option;
  CliCommand (*make)(std::uint64_t option_value);
};

template <typename Command>
constexpr CliCommand make_command(std::uint64_t option_value) {
  if constexpr (std::is_empty_v<Command>) {
    return CliCommand{Command{}};
  } else {
    return CliCommand{Command{option_value}};
  }
}

template <typename Command>
constexpr CommandSpec row(std::string_view name, std::string_view description,
                          std::optional<OptionSpec> option = std::nullopt) {
  return CommandSpec{name, description, option, make_command<Command>};
}

// The subcommands in the order in which the help lists them.
using C = CliCommand;
constexpr std::array COMMANDS = {
    row<C::Status>("status",
                   "Display real-time silicon execution providers, NPU TOPS, and UMA memory status"),
    row<C::Benchmark>(
        "benchmark",
        "Execute silicon hardware speed benchmark (FLOPs, bandwidth, token throughput)"),
    row<C::Quantize>("quantize", "Test INT4 SIMD vector quantization and GGUF header validation"),
    row<C::PagedAttention>(
        "paged-attention",
        "Inspect PagedAttention KV-cache virtual block allocation and fragmentation",
        OptionSpec{'t', "tokens", "TOKENS", "64"}),
    row<C::Speculative>("speculative",
                        "Run speculative draft model verification with acceleration ratio"),
    row<C::Schedule>("schedule", "Partition transformer layers across CPU, GPU, and on-device NPU",
                     OptionSpec{'l', "layers", "LAYERS", "32"}),
    row<C::Demo>("demo", "Run comprehensive human-verifiable demonstration of all 14 sub-engines"),
    row<C::Mcp>("mcp", "Launch Stdio JSON-RPC 2.0 AI MCP Bridge"),
};

// Row i builds variant i, and has an option exactly when that variant carries a value.
template <std::size_t... I>
constexpr bool table_matches_variant(std::index_sequence<I...>) {
  return ((COMMANDS[I].make(0).variant.index() == I &&
           COMMANDS[I].option.has_value() ==
               !std::is_empty_v<std::variant_alternative_t<I, CliCommand::Variant>>) &&
          ...);
}
static_assert(COMMANDS.size() == std::variant_size_v<CliCommand::Variant>,
              "one command-table row per CliCommand variant");
static_assert(table_matches_variant(std::make_index_sequence<COMMANDS.size()>()),
              "the command table is in variant order, with an option where the variant has a value");

std::optional<std::string> check_u64_value(std::string_view text) {
  auto parsed = parse_u64_value(text);
  if (auto* reason = std::get_if<std::string>(&parsed)) return std::move(*reason);
  return std::nullopt;
}

// The command table in the shared grammar's terms, made when the program is compiled: one
// option row per command (empty for those without an option) and one subcommand row per command.
constexpr GrammarOption grammar_option(const CommandSpec& command) {
  if (!command.option) return {};
  const OptionSpec& o = *command.option;
  return GrammarOption{.long_name = o.long_name,
                       .short_name = o.short_name,
                       .value_name = o.value_name,
                       .default_text = o.default_text,
                       .check = check_u64_value};
}

template <std::size_t... I>
constexpr std::array<GrammarOption, sizeof...(I)> grammar_options(std::index_sequence<I...>) {
  return {grammar_option(COMMANDS[I])...};
}

constexpr std::array GRAMMAR_OPTIONS =
    grammar_options(std::make_index_sequence<COMMANDS.size()>());

template <std::size_t... I>
constexpr std::array<GrammarSubcommand, sizeof...(I)> grammar_subcommands(
    std::index_sequence<I...>) {
  return {GrammarSubcommand{
      COMMANDS[I].name, COMMANDS[I].description,
      COMMANDS[I].option ? std::span<const GrammarOption>(&GRAMMAR_OPTIONS[I], 1)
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
  switch (outcome.kind) {
    case GrammarOutcome::Kind::Help:
      return ParseOutcome{ParseOutcome::Kind::Help, Cli{}, std::move(outcome.text)};
    case GrammarOutcome::Kind::UsageError:
      return ParseOutcome{ParseOutcome::Kind::UsageError, Cli{}, std::move(outcome.text)};
    case GrammarOutcome::Kind::Run:
      break;
  }
  if (!outcome.match) return ParseOutcome{ParseOutcome::Kind::Run, Cli{}, {}};
  const CommandSpec& command = COMMANDS[outcome.match->subcommand];
  std::uint64_t value = 0;
  if (command.option) {
    // The grammar has checked the text (or it is the default, read by the same rule).
    value = std::get<std::uint64_t>(parse_u64_value(*outcome.match->options.front()));
  }
  return ParseOutcome{ParseOutcome::Kind::Run, Cli{command.make(value)}, {}};
}

}  // namespace qv
