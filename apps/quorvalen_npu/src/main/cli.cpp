#include "cli.h"

#include <utility>
#include <vector>

#include "command_grammar.h"
#include "commands.h"

namespace qv {
namespace {

std::optional<std::string> check_u64_value(std::string_view text) {
  auto parsed = parse_u64_value(text);
  if (auto* reason = std::get_if<std::string>(&parsed)) return std::move(*reason);
  return std::nullopt;
}

// The command table in the shared grammar's terms: one row per command, each with its one
// option, if any. Built once; the table it reads is constant.
struct ProgramGrammar {
  std::vector<GrammarOption> options;  // one per command, unused for those without one
  std::vector<GrammarSubcommand> subcommands;
  Grammar grammar;

  ProgramGrammar(const ProgramGrammar&) = delete;  // `grammar` points into the members
  ProgramGrammar& operator=(const ProgramGrammar&) = delete;
  ProgramGrammar() {
    const std::span<const CommandSpec> table = command_table();
    options.resize(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
      const CommandSpec& command = table[i];
      std::span<const GrammarOption> own;
      if (command.option) {
        const OptionSpec& o = *command.option;
        options[i] = GrammarOption{.long_name = o.long_name,
                                   .short_name = o.short_name,
                                   .value_name = o.value_name,
                                   .default_text = o.default_text,
                                   .check = check_u64_value};
        own = std::span<const GrammarOption>(&options[i], 1);
      }
      subcommands.push_back(GrammarSubcommand{command.name, command.description, own, {}});
    }
    grammar = Grammar{kProgramDescription, subcommands, false};
  }
};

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
  static const ProgramGrammar program_grammar;
  GrammarOutcome outcome = parse_with_grammar(program_grammar.grammar, program, args);
  switch (outcome.kind) {
    case GrammarOutcome::Kind::Help:
      return ParseOutcome{ParseOutcome::Kind::kHelp, Cli{}, std::move(outcome.text)};
    case GrammarOutcome::Kind::UsageError:
      return ParseOutcome{ParseOutcome::Kind::kUsageError, Cli{}, std::move(outcome.text)};
    case GrammarOutcome::Kind::Run:
      break;
  }
  if (!outcome.match) return ParseOutcome{ParseOutcome::Kind::kRun, Cli{}, {}};
  const CommandSpec& command = command_table()[outcome.match->subcommand];
  std::uint64_t value = 0;
  if (command.option) {
    // The grammar has checked the text (or it is the default, read by the same rule).
    value = std::get<std::uint64_t>(parse_u64_value(*outcome.match->options.front()));
  }
  return ParseOutcome{ParseOutcome::Kind::kRun, Cli{command.make(value)}, {}};
}

}  // namespace qv
