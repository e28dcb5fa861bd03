#include "base/command_grammar.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/ascii_text.h"
#include "base/utf8.h"

namespace qv {
namespace {

constexpr std::string_view HELP_DESCRIPTION =
    "Print this message or the help of the given subcommand(s)";

using Row = std::pair<std::string, std::string>;

bool is_help_flag(std::string_view arg) { return arg == "-h" || arg == "--help"; }

bool is_flag(const GrammarOption& o) { return o.value_name.empty(); }

// "--tokens <TOKENS>", or "--mandatory" for a flag: how messages and usage lines name an option.
std::string option_display(const GrammarOption& o) {
  std::string text = "--" + std::string(o.long_name);
  if (!is_flag(o)) text += " <" + std::string(o.value_name) + ">";
  return text;
}

std::string positional_display(const GrammarPositional& p) {
  const std::string name(p.value_name);
  return p.required ? "<" + name + ">" : "[" + name + "]";
}

std::string usage_line(const Grammar& grammar, std::string_view program,
                       const GrammarSubcommand* command) {
  std::string line = "Usage: " + std::string(program);
  if (command == nullptr) return line + (grammar.subcommand_required ? " <COMMAND>" : " [COMMAND]");
  line += " " + std::string(command->name);
  const auto& options = command->options;
  if (std::any_of(options.begin(), options.end(), [](const auto& o) { return !o.required; })) {
    line += " [OPTIONS]";
  }
  for (const GrammarOption& o : options) {
    if (o.required) line += " " + option_display(o);
  }
  for (const GrammarPositional& p : command->positionals) line += " " + positional_display(p);
  return line;
}

// Two-column rows "  left  right" with the right column aligned.
void append_rows(std::string& text, const std::vector<Row>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& [left, right] : rows) {
    text += "\n  " + (right.empty() ? left : pad_right(left, width) + "  " + right);
  }
}

std::string program_help(const Grammar& grammar, std::string_view program) {
  std::string text = std::string(grammar.description) + "\n\n" +
                     usage_line(grammar, program, nullptr) + "\n\nCommands:";
  std::vector<Row> rows;
  for (const GrammarSubcommand& command : grammar.subcommands) {
    rows.emplace_back(std::string(command.name), std::string(command.description));
  }
  rows.emplace_back("help", std::string(HELP_DESCRIPTION));
  append_rows(text, rows);
  text += "\n\nOptions:";
  rows = {{"-h, --help", "Print help"}};
  if (!grammar.version.empty()) rows.emplace_back("-V, --version", "Print version");
  append_rows(text, rows);
  return text;
}

std::string subcommand_help(const Grammar& grammar, std::string_view program,
                            const GrammarSubcommand& command) {
  std::string text =
      std::string(command.description) + "\n\n" + usage_line(grammar, program, &command);
  if (!command.positionals.empty()) {
    text += "\n\nArguments:";
    std::vector<Row> rows;
    for (const GrammarPositional& p : command.positionals) {
      rows.emplace_back(positional_display(p), std::string(p.help));
    }
    append_rows(text, rows);
  }
  text += "\n\nOptions:";
  std::vector<Row> rows;
  for (const GrammarOption& o : command.options) {
    // Long-only options line up with the long forms of those that also have a short one.
    const std::string names =
        (o.short_name != 0 ? "-" + std::string(1, o.short_name) + ", " : std::string(4, ' ')) +
        option_display(o);
    std::string right(o.help);
    if (o.default_text) {
      if (!right.empty()) right += ' ';
      right += "[default: " + std::string(*o.default_text) + "]";
    }
    rows.emplace_back(names, std::move(right));
  }
  rows.emplace_back("-h, --help", "Print help");
  append_rows(text, rows);
  return text;
}

std::string help_subcommand_help(std::string_view program) {
  std::string text = std::string(HELP_DESCRIPTION) + "\n\nUsage: " + std::string(program) +
                     " help [COMMAND]...\n\nArguments:";
  append_rows(text, {{"[COMMAND]...", "Print help for the subcommand(s)"}});
  return text;
}

GrammarOutcome help(std::string text) {
  return GrammarOutcome{GrammarOutcome::Kind::Help, std::nullopt, std::move(text)};
}

GrammarOutcome usage_error(const Grammar& grammar, std::string_view program,
                           const GrammarSubcommand* command, std::string_view message) {
  std::string text = "error: " + std::string(message) + "\n\n" +
                     usage_line(grammar, program, command) +
                     "\n\nFor more information, try '--help'.";
  return GrammarOutcome{GrammarOutcome::Kind::UsageError, std::nullopt, std::move(text)};
}

const GrammarSubcommand* find_command(const Grammar& grammar, std::string_view name) {
  for (const GrammarSubcommand& command : grammar.subcommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Which option `arg` names and the value attached to it ("--name=V", "-nV", "-n=V"), if any.
struct OptionArg {
  std::size_t index;
  std::optional<std::string_view> attached;
};
std::optional<OptionArg> match_option(const GrammarSubcommand& command, std::string_view arg) {
  for (std::size_t k = 0; k < command.options.size(); ++k) {
    const GrammarOption& o = command.options[k];
    const std::string long_form = "--" + std::string(o.long_name);
    if (arg == long_form) return OptionArg{k, std::nullopt};
    if (arg.starts_with(long_form + "=")) return OptionArg{k, arg.substr(long_form.size() + 1)};
    if (o.short_name == 0) continue;
    const std::string short_form = "-" + std::string(1, o.short_name);
    if (arg == short_form) return OptionArg{k, std::nullopt};
    if (arg.starts_with(short_form) && !arg.starts_with("--")) {
      std::string_view text = arg.substr(short_form.size());
      if (text.starts_with('=')) text.remove_prefix(1);
      return OptionArg{k, text};
    }
  }
  return std::nullopt;
}

// The arguments after a subcommand's name.
GrammarOutcome parse_subcommand(const Grammar& grammar, std::string_view program, std::size_t index,
                                std::span<const std::string> args) {
  const GrammarSubcommand& command = grammar.subcommands[index];
  GrammarMatch match;
  match.subcommand = index;
  match.option_table = command.options;
  match.options.resize(command.options.size());
  match.numbers.resize(command.options.size());
  std::vector<bool> given(command.options.size(), false);
  bool options_ended = false;
  auto refuse = [&](const std::string& message) {
    return usage_error(grammar, program, &command, message);
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!options_ended) {
      if (is_help_flag(arg)) return help(subcommand_help(grammar, program, command));
      if (arg == "--" && !command.positionals.empty()) {
        options_ended = true;
        continue;
      }
    }
    const std::optional<OptionArg> named = options_ended || arg.size() < 2 || arg.front() != '-'
                                               ? std::nullopt
                                               : match_option(command, arg);
    if (!named) {
      const bool looks_like_option = !options_ended && arg.size() > 1 && arg.front() == '-';
      if (looks_like_option || match.positionals.size() >= command.positionals.size()) {
        return refuse("unexpected argument " + single_quoted(arg) + " found");
      }
      match.positionals.emplace_back(arg);
      continue;
    }
    const GrammarOption& option = command.options[named->index];
    const std::string display = option_display(option);
    std::optional<std::string_view> text = named->attached;
    if (!text && !is_flag(option) && i + 1 < args.size()) text = args[++i];
    if (given[named->index]) {
      return refuse("the argument " + single_quoted(display) + " cannot be used multiple times");
    }
    given[named->index] = true;
    if (is_flag(option)) {
      if (text) {
        return refuse("unexpected value " + single_quoted(*text) + " for " +
                      single_quoted(display) + " found; no more were expected");
      }
      match.options[named->index] = std::string();
      continue;
    }
    if (!text) {
      return refuse("a value is required for " + single_quoted(display) + " but none was supplied");
    }
    if (option.read_number != nullptr) {
      auto number = option.read_number(*text);
      if (auto* reason = std::get_if<std::string>(&number)) {
        return refuse("invalid value " + single_quoted(*text) + " for " + single_quoted(display) +
                      ": " + *reason);
      }
      match.numbers[named->index] = std::get<std::uint64_t>(number);
    }
    match.options[named->index] = std::string(*text);
  }

  std::string missing;
  for (std::size_t k = 0; k < command.options.size(); ++k) {
    const GrammarOption& o = command.options[k];
    if (o.required && !given[k]) missing += "\n  " + option_display(o);
    if (!given[k] && o.default_text) {
      match.options[k] = std::string(*o.default_text);
      if (o.read_number != nullptr)
        match.numbers[k] = std::get<std::uint64_t>(o.read_number(*o.default_text));
    }
  }
  for (std::size_t k = match.positionals.size(); k < command.positionals.size(); ++k) {
    if (command.positionals[k].required) {
      missing += "\n  " + positional_display(command.positionals[k]);
    }
  }
  if (!missing.empty())
    return refuse("the following required arguments were not provided:" + missing);
  return GrammarOutcome{GrammarOutcome::Kind::Run, std::move(match), {}};
}

}  // namespace

const std::optional<std::string>& GrammarMatch::option(std::string_view long_name) const {
  for (std::size_t k = 0; k < option_table.size(); ++k) {
    if (option_table[k].long_name == long_name) return options[k];
  }
  std::abort();  // a caller asked for an option its own table does not have
}

GrammarOutcome parse_with_grammar(const Grammar& grammar, std::string_view program,
                                  std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (!is_valid_utf8(arg)) {
      return usage_error(grammar, program, nullptr,
                         "invalid UTF-8 was detected in one or more arguments");
    }
  }
  if (args.empty()) {
    if (!grammar.subcommand_required) return GrammarOutcome{};
    std::string names;
    for (const GrammarSubcommand& command : grammar.subcommands) {
      names += std::string(command.name) + ", ";
    }
    return usage_error(grammar, program, nullptr,
                       single_quoted(program) +
                           " requires a subcommand but one was not provided\n" +
                           "  [subcommands: " + names + "help]");
  }

  const std::string_view first = args.front();
  if (is_help_flag(first)) return help(program_help(grammar, program));
  if (!grammar.version.empty() && (first == "-V" || first == "--version")) {
    return help(std::string(program) + " " + std::string(grammar.version));
  }
  if (first == "help") {
    if (args.size() == 1) return help(program_help(grammar, program));
    const std::string_view name = args[1];
    if (args.size() > 2) {
      return usage_error(grammar, program, nullptr,
                         "unexpected argument " + single_quoted(args[2]) + " found");
    }
    if (name == "help") return help(help_subcommand_help(program));
    if (const GrammarSubcommand* command = find_command(grammar, name)) {
      return help(subcommand_help(grammar, program, *command));
    }
    return usage_error(grammar, program, nullptr, "unrecognized subcommand " + single_quoted(name));
  }
  if (first.size() > 1 && first.front() == '-') {
    return usage_error(grammar, program, nullptr,
                       "unexpected argument " + single_quoted(first) + " found");
  }
  const GrammarSubcommand* command = find_command(grammar, first);
  if (command == nullptr) {
    return usage_error(grammar, program, nullptr,
                       "unrecognized subcommand " + single_quoted(first));
  }
  return parse_subcommand(grammar, program,
                          static_cast<std::size_t>(command - grammar.subcommands.data()),
                          args.subspan(1));
}

}  // namespace qv
