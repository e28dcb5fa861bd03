// What the grammar offers beyond the main program's one-option subcommands (whose every form
// apps/quorvalen_npu/src/main/cli_test.cpp pins): text values, flags, required options,
// positionals, "--", and a required subcommand.

#include "base/command_grammar.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Reads a level as its number of characters, so that a run shows what the grammar handed back.
std::variant<std::uint64_t, std::string> length_without_spaces(std::string_view v) {
  if (v.find(' ') != std::string_view::npos) return std::string("contains a space");
  return std::uint64_t{v.size()};
}

const GrammarOption PACK_OPTIONS[] = {
    {.long_name = "key", .value_name = "FILE", .help = "The key", .required = true},
    {.long_name = "level",
     .short_name = 'l',
     .value_name = "N",
     .default_text = "3",
     .read_number = length_without_spaces},
    {.long_name = "force", .help = "Overwrite"},
};
const GrammarPositional PACK_POSITIONALS[] = {{"INPUT", "What to pack", true},
                                              {"OUTPUT", "", false}};
const GrammarSubcommand SUBCOMMANDS[] = {
    {"pack", "Pack a file", PACK_OPTIONS, PACK_POSITIONALS},
    {"list", "List", {}, {}},
};
const Grammar GRAMMAR{"A test tool", SUBCOMMANDS, true};

GrammarOutcome parse(std::vector<std::string> args) {
  return parse_with_grammar(GRAMMAR, "tool", args);
}

// "key=... level=TEXT/NUMBER force | INPUT OUTPUT" for a run, else "help" or the first line of the
// error.
std::string describe(const GrammarOutcome& o) {
  if (o.kind == GrammarOutcome::Kind::Help) return "help";
  if (o.kind == GrammarOutcome::Kind::UsageError) return o.text.substr(0, o.text.find('\n'));
  const GrammarMatch& m = *o.match;
  std::string text = std::string(SUBCOMMANDS[m.subcommand].name);
  if (m.subcommand == 0) {
    text += " key=" + m.option("key").value_or("-");
    text += " level=" + m.option("level").value_or("-") + "/" + std::to_string(m.numbers[1]);
    if (m.flag("force")) text += " force";
  }
  for (const auto& p : m.positionals) text += " [" + p + "]";
  return text;
}

TEST(CommandGrammar, ReadsOptionsFlagsAndPositionals) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"pack", "--key", "k.pem", "in"}, "pack key=k.pem level=3/1 [in]"},
      {{"pack", "in", "--key=k.pem", "out", "--force"},
       "pack key=k.pem level=3/1 force [in] [out]"},
      {{"pack", "--key", "--force", "in"}, "pack key=--force level=3/1 [in]"},
      {{"pack", "--key", "k", "-l9", "in"}, "pack key=k level=9/1 [in]"},
      {{"pack", "--key", "k", "--", "-in", "--force"}, "pack key=k level=3/1 [-in] [--force]"},
      {{"pack", "--key", "k", "-", "--level="}, "pack key=k level=/0 [-]"},
      {{"pack", "--key", "k", "-l", "a b", "in"},
       "error: invalid value 'a b' for '--level <N>': contains a space"},
      {{"pack", "in"}, "error: the following required arguments were not provided:"},
      {{"pack", "--key", "k"}, "error: the following required arguments were not provided:"},
      {{"pack", "--key", "k", "a", "b", "c"}, "error: unexpected argument 'c' found"},
      {{"pack", "--key", "k", "in", "--force", "--force"},
       "error: the argument '--force' cannot be used multiple times"},
      {{"pack", "--key", "k", "in", "--force=yes"},
       "error: unexpected value 'yes' for '--force' found; no more were expected"},
      {{"pack", "--key", "k", "in", "-f"}, "error: unexpected argument '-f' found"},
      {{"pack", "--key", "k", "in", "--forc"}, "error: unexpected argument '--forc' found"},
      {{"pack", "--key"}, "error: a value is required for '--key <FILE>' but none was supplied"},
      {{"list", "--"}, "error: unexpected argument '--' found"},
      {{"list"}, "list"},
      {{"pack", "--help", "--bogus"}, "help"},
      {{"pack", "--key", "k", "--", "--help"}, "pack key=k level=3/1 [--help]"},
      {{}, "error: 'tool' requires a subcommand but one was not provided"},
      // A grammar without a version has no --version (the release tool's tests show one with).
      {{"--version"}, "error: unexpected argument '--version' found"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(describe(parse(c.args)), c.expected) << joined;
  }
}

TEST(CommandGrammar, HelpAndUsageNameRequiredArgumentsAndPositionals) {
  EXPECT_EQ(parse({"help", "pack"}).text,
            "Pack a file\n"
            "\n"
            "Usage: tool pack [OPTIONS] --key <FILE> <INPUT> [OUTPUT]\n"
            "\n"
            "Arguments:\n"
            "  <INPUT>   What to pack\n"
            "  [OUTPUT]\n"
            "\n"
            "Options:\n"
            "      --key <FILE>  The key\n"
            "  -l, --level <N>   [default: 3]\n"
            "      --force       Overwrite\n"
            "  -h, --help        Print help");
  EXPECT_EQ(parse({"pack"}).text,
            "error: the following required arguments were not provided:\n"
            "  --key <FILE>\n"
            "  <INPUT>\n"
            "\n"
            "Usage: tool pack [OPTIONS] --key <FILE> <INPUT> [OUTPUT]\n"
            "\n"
            "For more information, try '--help'.");
  EXPECT_EQ(parse({}).text,
            "error: 'tool' requires a subcommand but one was not provided\n"
            "  [subcommands: pack, list, help]\n"
            "\n"
            "Usage: tool <COMMAND>\n"
            "\n"
            "For more information, try '--help'.");
}

}  // namespace
}  // namespace qv
