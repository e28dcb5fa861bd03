#ifndef QV_BASE_COMMAND_GRAMMAR_H_
#define QV_BASE_COMMAND_GRAMMAR_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv {

// A declarative command-line grammar of subcommands, shared by the project's executables so that
// they read alike: the same option forms, help layout, usage errors and exit statuses (help 0,
// usage error 2). The tables are plain data owned by the caller; parsing is a pure function.

// One option of a subcommand, always written in its long form "--name" and, when it has a short
// name, also as "-n". An option with a value name takes a value ("--name V", "--name=V", and for
// the short form "-n V", "-n=V", "-nV"); one without is a flag, present or not.
struct GrammarOption {
  std::string_view long_name = {};                    // "tokens" for --tokens
  char short_name = 0;                                // 't' for -t; 0 for none
  std::string_view value_name = {};                   // "TOKENS"; empty for a flag
  std::string_view help = {};                         // may be empty
  std::optional<std::string_view> default_text = {};  // shown in the help; the value when absent
  bool required = false;
  // Reads a value as it appears (and the default, which must read): the number it stands for,
  // or the reason it does not read, which the usage error quotes. Null: the value is text, and
  // any text reads.
  std::variant<std::uint64_t, std::string> (*read_number)(std::string_view value) = nullptr;
};

// One positional argument of a subcommand, in the order in which they are given.
struct GrammarPositional {
  std::string_view value_name;  // "BUILD"
  std::string_view help;
  bool required = true;
};

struct GrammarSubcommand {
  std::string_view name;
  std::string_view description;
  std::span<const GrammarOption> options = {};
  std::span<const GrammarPositional> positionals = {};
};

// A program's grammar: its description and its subcommands, in the order in which the help lists
// them (the parser adds its own `help` subcommand after them).
struct Grammar {
  std::string_view description;
  std::span<const GrammarSubcommand> subcommands;
  bool subcommand_required = false;
  // When not empty, "-V" or "--version" in place of a subcommand is Help with the text
  // "<program> <version>", and the program's help lists the option.
  std::string_view version = {};
};

// The subcommands of a program's command table, in row order, as Grammar::subcommands takes them.
// Each row of `rows` holds its GrammarSubcommand as the member `subcommand`; the rest of a row is
// the program's own (what it makes of a match, what it runs). Made when the program is compiled.
template <typename Row, std::size_t N>
constexpr std::array<GrammarSubcommand, N> grammar_subcommands(const Row (&rows)[N]) {
  std::array<GrammarSubcommand, N> subcommands{};
  for (std::size_t i = 0; i < N; ++i) subcommands[i] = rows[i].subcommand;
  return subcommands;
}

// A command line that fits the grammar.
struct GrammarMatch {
  std::size_t subcommand = 0;                   // index into Grammar::subcommands
  std::span<const GrammarOption> option_table;  // the options of that subcommand
  // One entry per option of the subcommand, in table order: the value given (or the default),
  // "" for a flag that is present, nullopt for an option that is absent without a default.
  std::vector<std::optional<std::string>> options;
  // One entry per option, in table order: what its read_number made of its value; 0 for an
  // option without one, or absent without a default.
  std::vector<std::uint64_t> numbers;
  std::vector<std::string> positionals;  // the positionals given, in order

  // The entry of the option named `long_name`. Precondition: the subcommand has that option.
  const std::optional<std::string>& option(std::string_view long_name) const;
  bool flag(std::string_view long_name) const { return option(long_name).has_value(); }
};

// What a command line asks for, the same in every program of the project.
enum class ParseKind {
  Run,         // run the command it names
  Help,        // print the help text on standard output; exit status 0
  UsageError,  // print the refusal on standard error; exit status 2
};

// What the grammar made of a command line.
struct GrammarOutcome {
  using Kind = ParseKind;
  // Run: `match` holds the subcommand, or nullopt when none was given (and none is required).
  Kind kind = Kind::Run;
  std::optional<GrammarMatch> match;
  // Complete output for Help and UsageError, as lines without their final line feeds.
  std::string text;
};

// Parses the arguments after the program's own name. `program_name` is the name shown in usage
// lines. Arguments are read left to right and the first fault is the one reported; every
// argument must be valid UTF-8. Subcommand and option names match exactly (no abbreviations);
// an option belongs to its subcommand and is accepted only after its name; "--" ends the options
// of a subcommand that has positionals.
GrammarOutcome parse_with_grammar(const Grammar& grammar, std::string_view program_name,
                                  std::span<const std::string> args);

}  // namespace qv

#endif  // QV_BASE_COMMAND_GRAMMAR_H_
