// The command grammar on arbitrary argument lists: the input is split at NUL bytes into the
// arguments after the program's name. Beyond memory safety, every outcome must be well-formed:
// the same arguments always give the same outcome, a refusal reads like one, help is shown only
// when asked for, and a command carries the value its arguments gave it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "main/cli.h"

namespace qv::fuzz {
namespace {

constexpr std::string_view PROGRAM = "quorvalen-npu";

bool same_outcome(const ParseOutcome& a, const ParseOutcome& b) {
  if (a.kind != b.kind || a.text != b.text) return false;
  if (a.cli.command.has_value() != b.cli.command.has_value()) return false;
  return !a.cli.command || a.cli.command->variant.index() == b.cli.command->variant.index();
}

// The option value a command carries, when it has one.
std::optional<std::uint64_t> option_value(const CliCommand& command) {
  if (const auto* p = std::get_if<CliCommand::PagedAttention>(&command.variant)) return p->tokens;
  if (const auto* s = std::get_if<CliCommand::Schedule>(&command.variant)) return s->layers;
  return std::nullopt;
}

void check_run(const std::vector<std::string>& args, const ParseOutcome& outcome) {
  check(outcome.text.empty(), "a command to run comes without text");
  if (!outcome.cli.command) {
    check(args.empty(), "no subcommand only for an empty command line");
    return;
  }
  check(!args.empty() && args.size() <= 3, "a subcommand takes at most its option and a value");
  const std::optional<std::uint64_t> value = option_value(*outcome.cli.command);
  if (!value) {
    check(args.size() == 1, "a subcommand without an option takes no further argument");
    return;
  }
  // The value came from the arguments, or is the default when the option is absent.
  const std::string digits = std::to_string(*value);
  const bool tokens =
      std::holds_alternative<CliCommand::PagedAttention>(outcome.cli.command->variant);
  const std::string long_name = tokens ? "--tokens" : "--layers";
  if (args.size() == 1) {
    check(*value == (tokens ? 64u : 32u), "an absent option gives the default");
  } else {
    std::string_view text = args.back();
    if (args.size() == 2) {
      const std::string_view arg = args[1];
      text = arg.starts_with(long_name + "=") ? arg.substr(long_name.size() + 1) : arg.substr(2);
      if (!arg.starts_with("--") && text.starts_with('=')) text.remove_prefix(1);
    }
    if (text.starts_with('+')) text.remove_prefix(1);
    check(!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos,
          "a value is digits after at most one plus sign");
    const std::size_t first_digit = std::min(text.find_first_not_of('0'), text.size() - 1);
    check(text.substr(first_digit) == digits, "the value is the decimal number written");
  }
  // Written back in its plainest form, the command must read the same.
  const std::vector<std::string> canonical = {args.front(), long_name + "=" + digits};
  const ParseOutcome again = parse_command_line(PROGRAM, canonical);
  check(again.kind == ParseOutcome::Kind::Run && again.cli.command &&
            again.cli.command->variant.index() == outcome.cli.command->variant.index() &&
            option_value(*again.cli.command) == value,
        "the value written back reads as the same command");
}

}  // namespace
}  // namespace qv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  using namespace qv::fuzz;
  std::vector<std::string> args;
  if (size > 0) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    for (;;) {
      const std::size_t nul = input.find('\0', start);
      args.emplace_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
  }

  const ParseOutcome outcome = parse_command_line(PROGRAM, args);
  check(same_outcome(outcome, parse_command_line(PROGRAM, args)), "parsing is deterministic");
  switch (outcome.kind) {
    case ParseOutcome::Kind::Run: check_run(args, outcome); break;
    case ParseOutcome::Kind::Help: {
      check(!outcome.cli.command && !outcome.text.empty(), "help is text only");
      bool asked = false;
      for (const std::string& arg : args) asked |= arg == "-h" || arg == "--help" || arg == "help";
      check(asked, "help only when asked for");
      break;
    }
    case ParseOutcome::Kind::UsageError: {
      const std::string_view text = outcome.text;
      check(!outcome.cli.command, "a refusal carries no command");
      check(text.starts_with("error: "), "a refusal begins with \"error: \"");
      check(text.find("\n\nUsage: quorvalen-npu") != std::string_view::npos,
            "a refusal shows the usage line");
      check(text.ends_with("\n\nFor more information, try '--help'."),
            "a refusal ends with the hint");
      check(!args.empty(), "an empty command line is never refused");
      break;
    }
    default: check(false, "the outcome is one of its three kinds");
  }
  return 0;
}
