#include "main/cli.h"

#include <array>
#include <iterator>
#include <utility>

#include "base/ascii_text.h"
#include "main/reports.h"

namespace qv {
namespace {

// The program's description, shown at the top of its help.
constexpr std::string_view PROGRAM_DESCRIPTION =
    "Quorvalen NPU & Model Acceleration Studio (14-in-1 TensorRT & llama.cpp Killer)";

// The options of paged-attention and schedule. Their values are read once, by the grammar, as an
// unsigned decimal number (parse_u64_value); so is the default.
constexpr GrammarOption TOKENS_OPTION[] = {{.long_name = "tokens",
                                            .short_name = 't',
                                            .value_name = "TOKENS",
                                            .default_text = "64",
                                            .read_number = parse_u64_value}};
constexpr GrammarOption LAYERS_OPTION[] = {{.long_name = "layers",
                                            .short_name = 'l',
                                            .value_name = "LAYERS",
                                            .default_text = "32",
                                            .read_number = parse_u64_value}};

// One row of the command table: the subcommand as the grammar reads it and the help shows it;
// `make`, which builds the row's variant from the grammar's match (the number its option's reader
// made); and `run`, which calls the report of a command of the row's variant. Row i makes
// variant i: run_command finds a command's row by its variant's index.
struct CommandRow {
  GrammarSubcommand subcommand;
  CliCommand (*make)(const GrammarMatch& match);
  Result<void> (*run)(SiliconContext& context, const CliCommand& command, LineSink& out);
};

// The subcommands in the order in which the help lists them.
using C = CliCommand;
constexpr CommandRow COMMANDS[] = {
    {{"status", "Display real-time silicon execution providers, NPU TOPS, and UMA memory status"},
     [](const GrammarMatch&) { return C{C::Status{}}; },
     [](SiliconContext& context, const C&, LineSink& out) { return report_status(context, out); }},
    {{"benchmark", "Execute silicon hardware speed benchmark (FLOPs, bandwidth, token throughput)"},
     [](const GrammarMatch&) { return C{C::Benchmark{}}; },
     [](SiliconContext& context, const C&, LineSink& out) {
       return report_benchmark(context, out);
     }},
    {{"quantize", "Test INT4 SIMD vector quantization and GGUF header validation"},
     [](const GrammarMatch&) { return C{C::Quantize{}}; },
     [](SiliconContext&, const C&, LineSink& out) { return report_quantize(out); }},
    {{"paged-attention",
      "Inspect PagedAttention KV-cache virtual block allocation and fragmentation", TOKENS_OPTION},
     [](const GrammarMatch& m) { return C{C::PagedAttention{m.numbers[0]}}; },
     [](SiliconContext& context, const C& c, LineSink& out) {
       return report_paged_attention(context, std::get<C::PagedAttention>(c.variant).tokens, out);
     }},
    {{"speculative", "Run speculative draft model verification with acceleration ratio"},
     [](const GrammarMatch&) { return C{C::Speculative{}}; },
     [](SiliconContext& context, const C&, LineSink& out) {
       return report_speculative(context, out);
     }},
    {{"schedule", "Partition transformer layers across CPU, GPU, and on-device NPU", LAYERS_OPTION},
     [](const GrammarMatch& m) { return C{C::Schedule{m.numbers[0]}}; },
     [](SiliconContext& context, const C& c, LineSink& out) {
       return report_schedule(context, std::get<C::Schedule>(c.variant).layers, out);
     }},
    {{"demo", "Run comprehensive human-verifiable demonstration of all 14 sub-engines"},
     [](const GrammarMatch&) { return C{C::Demo{}}; },
     [](SiliconContext& context, const C&, LineSink& out) { return report_demo(context, out); }},
    {{"mcp", "Launch Stdio JSON-RPC 2.0 AI MCP Bridge"},
     [](const GrammarMatch&) { return C{C::Mcp{}}; },
     [](SiliconContext&, const C&, LineSink& out) { return report_mcp(out); }},
};
static_assert(std::size(COMMANDS) == std::variant_size_v<CliCommand::Variant>,
              "one command-table row per CliCommand variant");

constexpr std::array GRAMMAR_SUBCOMMANDS = grammar_subcommands(COMMANDS);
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
  return ParseOutcome{
      ParseKind::Run, Cli{COMMANDS[outcome.match->subcommand].make(*outcome.match)}, {}};
}

const Grammar& program_grammar() { return PROGRAM_GRAMMAR; }

Result<void> run_command(SiliconContext& context, const std::optional<CliCommand>& command,
                         LineSink& out) {
  if (!command) return report_demo(context, out);
  return COMMANDS[command->variant.index()].run(context, *command, out);
}

}  // namespace qv
