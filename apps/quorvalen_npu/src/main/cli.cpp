#include "cli.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "utf8.h"

namespace qv {
namespace {

// The program's description, shown at the top of its help.
constexpr std::string_view kProgramDescription =
    "Quorvalen NPU & Model Acceleration Studio (14-in-1 TensorRT & llama.cpp Killer)";

constexpr std::string_view kHelpDescription =
    "Print this message or the help of the given subcommand(s)";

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
constexpr std::array kCommands = {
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
  return ((kCommands[I].make(0).variant.index() == I &&
           kCommands[I].option.has_value() ==
               !std::is_empty_v<std::variant_alternative_t<I, CliCommand::Variant>>) &&
          ...);
}
static_assert(kCommands.size() == std::variant_size_v<CliCommand::Variant>,
              "one command-table row per CliCommand variant");
static_assert(table_matches_variant(std::make_index_sequence<kCommands.size()>()),
              "the command table is in variant order, with an option where the variant has a value");

std::string pad(std::string_view text, std::size_t width) {
  std::string s(text);
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::string option_display(const OptionSpec& o) {
  return "--" + std::string(o.long_name) + " <" + std::string(o.value_name) + ">";
}

std::string usage_line(std::string_view program, const CommandSpec* command) {
  std::string line = "Usage: " + std::string(program);
  if (command == nullptr) return line + " [COMMAND]";
  line += " " + std::string(command->name);
  if (command->option) line += " [OPTIONS]";
  return line;
}

// Two-column rows "  left  right" with the right column aligned.
void append_rows(std::string& text, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& [left, right] : rows) {
    text += "\n  " + (right.empty() ? left : pad(left, width) + "  " + right);
  }
}

std::string program_help(std::string_view program) {
  std::string text = std::string(kProgramDescription) + "\n\n" + usage_line(program, nullptr) +
                     "\n\nCommands:";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const CommandSpec& command : kCommands) {
    rows.emplace_back(std::string(command.name), std::string(command.description));
  }
  rows.emplace_back("help", std::string(kHelpDescription));
  append_rows(text, rows);
  text += "\n\nOptions:";
  append_rows(text, {{"-h, --help", "Print help"}});
  return text;
}

std::string subcommand_help(std::string_view program, const CommandSpec& command) {
  std::string text =
      std::string(command.description) + "\n\n" + usage_line(program, &command) + "\n\nOptions:";
  std::vector<std::pair<std::string, std::string>> rows;
  if (command.option) {
    rows.emplace_back("-" + std::string(1, command.option->short_name) + ", " +
                          option_display(*command.option),
                      "[default: " + std::string(command.option->default_text) + "]");
  }
  rows.emplace_back("-h, --help", "Print help");
  append_rows(text, rows);
  return text;
}

std::string help_subcommand_help(std::string_view program) {
  std::string text = std::string(kHelpDescription) + "\n\nUsage: " + std::string(program) +
                     " help [COMMAND]...\n\nArguments:";
  append_rows(text, {{"[COMMAND]...", "Print help for the subcommand(s)"}});
  return text;
}

ParseOutcome help(std::string text) {
  return ParseOutcome{ParseOutcome::Kind::kHelp, Cli{}, std::move(text)};
}

ParseOutcome usage_error(std::string_view program, const CommandSpec* command,
                         std::string_view message) {
  std::string text = "error: " + std::string(message) + "\n\n" + usage_line(program, command) +
                     "\n\nFor more information, try '--help'.";
  return ParseOutcome{ParseOutcome::Kind::kUsageError, Cli{}, std::move(text)};
}

const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

bool is_help_flag(std::string_view arg) { return arg == "-h" || arg == "--help"; }

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// The arguments of a subcommand: its one option (at most once) and the help flag.
ParseOutcome parse_subcommand(std::string_view program, const CommandSpec& command,
                              std::span<const std::string> args) {
  std::optional<std::uint64_t> value;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (is_help_flag(arg)) return help(subcommand_help(program, command));

    std::optional<std::string_view> text;  // the option's value, when arg is the option
    bool is_option = false;
    if (command.option) {
      const std::string long_form = "--" + std::string(command.option->long_name);
      const std::string short_form = "-" + std::string(1, command.option->short_name);
      if (arg == long_form || arg == short_form) {
        is_option = true;
        if (i + 1 < args.size()) text = args[++i];
      } else if (arg.starts_with(long_form + "=")) {
        is_option = true;
        text = arg.substr(long_form.size() + 1);
      } else if (arg.starts_with(short_form)) {
        is_option = true;
        text = arg.substr(short_form.size());
        if (text->starts_with('=')) text->remove_prefix(1);
      }
    }
    if (!is_option) {
      return usage_error(program, &command, "unexpected argument " + quoted(arg) + " found");
    }
    const std::string display = option_display(*command.option);
    if (value) {
      return usage_error(program, &command,
                         "the argument " + quoted(display) + " cannot be used multiple times");
    }
    if (!text) {
      return usage_error(program, &command,
                         "a value is required for " + quoted(display) + " but none was supplied");
    }
    auto parsed = parse_u64_value(*text);
    if (const auto* reason = std::get_if<std::string>(&parsed)) {
      return usage_error(program, &command,
                         "invalid value " + quoted(*text) + " for " + quoted(display) + ": " +
                             *reason);
    }
    value = std::get<std::uint64_t>(parsed);
  }
  if (!value && command.option) {
    value = std::get<std::uint64_t>(parse_u64_value(command.option->default_text));
  }
  return ParseOutcome{ParseOutcome::Kind::kRun, Cli{command.make(value.value_or(0))}, {}};
}

}  // namespace

std::variant<std::uint64_t, std::string> parse_u64_value(std::string_view text) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::string("invalid digit found in string");
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) overflow = true;
    value = value * 10 + d;
  }
  if (overflow) return std::string("number too large to fit in target type");
  return value;
}

ParseOutcome parse_command_line(std::string_view program, std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (!is_valid_utf8(arg)) {
      return usage_error(program, nullptr, "invalid UTF-8 was detected in one or more arguments");
    }
  }
  if (args.empty()) return ParseOutcome{ParseOutcome::Kind::kRun, Cli{}, {}};

  const std::string_view first = args.front();
  if (is_help_flag(first)) return help(program_help(program));
  if (first == "help") {
    if (args.size() == 1) return help(program_help(program));
    const std::string_view name = args[1];
    if (args.size() > 2) {
      return usage_error(program, nullptr, "unexpected argument " + quoted(args[2]) + " found");
    }
    if (name == "help") return help(help_subcommand_help(program));
    if (const CommandSpec* command = find_command(name)) {
      return help(subcommand_help(program, *command));
    }
    return usage_error(program, nullptr, "unrecognized subcommand " + quoted(name));
  }
  if (first.size() > 1 && first.front() == '-') {
    return usage_error(program, nullptr, "unexpected argument " + quoted(first) + " found");
  }
  const CommandSpec* command = find_command(first);
  if (command == nullptr) {
    return usage_error(program, nullptr, "unrecognized subcommand " + quoted(first));
  }
  return parse_subcommand(program, *command, args.subspan(1));
}

}  // namespace qv
