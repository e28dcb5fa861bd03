#include "main/cli.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "testing/subprocess.h"

namespace qv {
namespace {

using Kind = ParseOutcome::Kind;

ParseOutcome parse(std::vector<std::string> args) {
  return parse_command_line("quorvalen-npu", args);
}

// The subcommand a command stands for, named by the row of the command table at its variant's
// index, with the value it carries, e.g. "schedule 7". A row that makes another row's variant, or
// a variant out of the rows' order, shows as another name.
std::string describe(const CliCommand& command) {
  std::string text(program_grammar().subcommands[command.variant.index()].name);
  std::visit(
      [&text](const auto& c) {
        if constexpr (!std::is_empty_v<std::decay_t<decltype(c)>>) {
          const auto [value] = c;
          text += " " + std::to_string(value);
        }
      },
      command.variant);
  return text;
}

// "help" or "usage-error" when the grammar yields no command to run, "none" for an empty command
// line, else the command as described above.
std::string describe(const ParseOutcome& o) {
  if (o.kind == Kind::Help) return "help";
  if (o.kind == Kind::UsageError) return "usage-error";
  if (!o.cli.command) return "none";
  return describe(*o.cli.command);
}

TEST(Grammar, AcceptsAndRefusesFromATable) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "none"},
      {{"status"}, "status"},
      {{"benchmark"}, "benchmark"},
      {{"quantize"}, "quantize"},
      {{"speculative"}, "speculative"},
      {{"demo"}, "demo"},
      {{"mcp"}, "mcp"},
      {{"paged-attention"}, "paged-attention 64"},
      {{"schedule"}, "schedule 32"},
      {{"paged-attention", "-t", "128"}, "paged-attention 128"},
      {{"paged-attention", "-t128"}, "paged-attention 128"},
      {{"paged-attention", "-t=128"}, "paged-attention 128"},
      {{"paged-attention", "--tokens=128"}, "paged-attention 128"},
      {{"paged-attention", "--tokens", "128"}, "paged-attention 128"},
      {{"paged-attention", "--tokens", "0"}, "paged-attention 0"},
      {{"schedule", "-l", "0"}, "schedule 0"},
      {{"schedule", "--layers", "+7"}, "schedule 7"},
      {{"schedule", "-l", "007"}, "schedule 7"},
      {{"schedule", "-l", "18446744073709551615"}, "schedule 18446744073709551615"},
      {{"schedule", "-l", "18446744073709551616"}, "usage-error"},
      {{"schedule", "-l", "99999999999999999999"}, "usage-error"},
      {{"schedule", "--layers", "-7"}, "usage-error"},
      {{"schedule", "--layers", "7.0"}, "usage-error"},
      {{"schedule", "--layers", ""}, "usage-error"},
      {{"schedule", "--layers="}, "usage-error"},
      {{"schedule", "-l"}, "usage-error"},
      {{"schedule", "-l", "++7"}, "usage-error"},
      {{"schedule", "-l", "+"}, "usage-error"},
      {{"schedule", "-l", "0x10"}, "usage-error"},
      {{"schedule", "-l", " 7"}, "usage-error"},
      {{"schedule", "-l", "\xD9\xA3"}, "usage-error"},  // ARABIC-INDIC DIGIT THREE
      {{"schedule", "--tokens", "5"}, "usage-error"},
      {{"paged-attention", "-l", "5"}, "usage-error"},
      {{"paged-attention", "-t", "5", "-t", "6"}, "usage-error"},
      {{"paged-attention", "-t", "5", "--tokens=6"}, "usage-error"},
      {{"paged-attention", "-t", "5", "extra"}, "usage-error"},
      {{"paged-attention", "--tok", "5"}, "usage-error"},
      {{"status", "extra"}, "usage-error"},
      {{"status", "--tokens", "5"}, "usage-error"},
      {{"--tokens", "5", "paged-attention"}, "usage-error"},
      {{"-t", "5"}, "usage-error"},
      {{"Status"}, "usage-error"},
      {{"stat"}, "usage-error"},
      {{"unknown"}, "usage-error"},
      {{""}, "usage-error"},
      {{"status", "\xFF"}, "usage-error"},
      {{"\xED\xA0\x80"}, "usage-error"},
      {{"-h"}, "help"},
      {{"--help"}, "help"},
      {{"help"}, "help"},
      {{"help", "schedule"}, "help"},
      {{"help", "help"}, "help"},
      {{"help", "nope"}, "usage-error"},
      {{"help", "status", "extra"}, "usage-error"},
      {{"schedule", "-h"}, "help"},
      {{"schedule", "-l", "5", "--help"}, "help"},
      {{"schedule", "-l", "x", "--help"}, "usage-error"},  // left to right: the bad value first
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(describe(parse(c.args)), c.expected) << joined;
  }
}

TEST(Grammar, ProgramHelpText) {
  const ParseOutcome o = parse({"--help"});
  ASSERT_EQ(o.kind, Kind::Help);
  EXPECT_EQ(o.text,
            "Quorvalen NPU & Model Acceleration Studio (14-in-1 TensorRT & llama.cpp Killer)\n"
            "\n"
            "Usage: quorvalen-npu [COMMAND]\n"
            "\n"
            "Commands:\n"
            "  status           Display real-time silicon execution providers, NPU TOPS, and UMA "
            "memory status\n"
            "  benchmark        Execute silicon hardware speed benchmark (FLOPs, bandwidth, token "
            "throughput)\n"
            "  quantize         Test INT4 SIMD vector quantization and GGUF header validation\n"
            "  paged-attention  Inspect PagedAttention KV-cache virtual block allocation and "
            "fragmentation\n"
            "  speculative      Run speculative draft model verification with acceleration ratio\n"
            "  schedule         Partition transformer layers across CPU, GPU, and on-device NPU\n"
            "  demo             Run comprehensive human-verifiable demonstration of all 14 "
            "sub-engines\n"
            "  mcp              Launch Stdio JSON-RPC 2.0 AI MCP Bridge\n"
            "  help             Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -h, --help  Print help");
  EXPECT_EQ(parse({"help"}).text, o.text);
  EXPECT_EQ(parse({"-h"}).text, o.text);
}

TEST(Grammar, SubcommandHelpTexts) {
  EXPECT_EQ(parse({"paged-attention", "--help"}).text,
            "Inspect PagedAttention KV-cache virtual block allocation and fragmentation\n"
            "\n"
            "Usage: quorvalen-npu paged-attention [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  -t, --tokens <TOKENS>  [default: 64]\n"
            "  -h, --help             Print help");
  EXPECT_EQ(parse({"help", "schedule"}).text,
            "Partition transformer layers across CPU, GPU, and on-device NPU\n"
            "\n"
            "Usage: quorvalen-npu schedule [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  -l, --layers <LAYERS>  [default: 32]\n"
            "  -h, --help             Print help");
  EXPECT_EQ(parse({"mcp", "-h"}).text,
            "Launch Stdio JSON-RPC 2.0 AI MCP Bridge\n"
            "\n"
            "Usage: quorvalen-npu mcp\n"
            "\n"
            "Options:\n"
            "  -h, --help  Print help");
}

TEST(Grammar, UsageErrorTexts) {
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  const Case cases[] = {
      {{"stat"},
       "error: unrecognized subcommand 'stat'\n\nUsage: quorvalen-npu [COMMAND]\n\n"
       "For more information, try '--help'."},
      {{"schedule", "-l", "-7"},
       "error: invalid value '-7' for '--layers <LAYERS>': invalid digit found in string\n\n"
       "Usage: quorvalen-npu schedule [OPTIONS]\n\nFor more information, try '--help'."},
      {{"schedule", "-l", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--layers <LAYERS>': number too large to "
       "fit in target type\n\nUsage: quorvalen-npu schedule [OPTIONS]\n\n"
       "For more information, try '--help'."},
      {{"schedule", "--layers="},
       "error: invalid value '' for '--layers <LAYERS>': cannot parse integer from empty string\n\n"
       "Usage: quorvalen-npu schedule [OPTIONS]\n\nFor more information, try '--help'."},
      {{"paged-attention", "-t"},
       "error: a value is required for '--tokens <TOKENS>' but none was supplied\n\n"
       "Usage: quorvalen-npu paged-attention [OPTIONS]\n\nFor more information, try '--help'."},
      {{"paged-attention", "-t", "5", "-t", "6"},
       "error: the argument '--tokens <TOKENS>' cannot be used multiple times\n\n"
       "Usage: quorvalen-npu paged-attention [OPTIONS]\n\nFor more information, try '--help'."},
      {{"status", "x"},
       "error: unexpected argument 'x' found\n\nUsage: quorvalen-npu status\n\n"
       "For more information, try '--help'."},
      {{"status", "\xFF"},
       "error: invalid UTF-8 was detected in one or more arguments\n\n"
       "Usage: quorvalen-npu [COMMAND]\n\nFor more information, try '--help'."},
  };
  for (const Case& c : cases) {
    const ParseOutcome o = parse(c.args);
    EXPECT_EQ(o.kind, Kind::UsageError);
    EXPECT_EQ(o.text, c.text);
  }
}

TEST(Grammar, UsageLineNamesTheProgramAsStarted) {
  const std::vector<std::string> args = {"nope"};
  EXPECT_NE(parse_command_line("qnpu", args).text.find("Usage: qnpu [COMMAND]"), std::string::npos);
}

// The whole of a file of the source tree, or "" when it cannot be read.
std::string read_file(const char* path) {
  std::ifstream in(testing::native_path(path), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first word of `text` after `skip` characters, without the quotes and brackets around it.
std::string first_word(std::string_view text, std::size_t skip) {
  text.remove_prefix(std::min(skip, text.size()));
  const std::size_t begin = text.find_first_not_of(" \"`[");
  if (begin == std::string_view::npos) return {};
  text.remove_prefix(begin);
  return std::string(text.substr(0, text.find_first_of(" \"`]")));
}

// The commands that the manual page's COMMANDS section lists: the first word of the line after
// each ".TP".
std::vector<std::string> man_page_commands(const std::string& page) {
  std::vector<std::string> names;
  std::istringstream lines(page.substr(page.find("\n.SH COMMANDS\n") + 1));
  std::string line;
  std::getline(lines, line);  // the section's heading
  bool term = false;
  while (std::getline(lines, line) && !line.starts_with(".SH")) {
    if (term) names.push_back(first_word(line, line.find(' ')));
    term = line == ".TP";
  }
  return names;
}

// The commands that the README's command table lists, in its first column.
std::vector<std::string> readme_commands(const std::string& readme) {
  std::vector<std::string> names;
  std::istringstream lines(readme.substr(readme.find("\n| command |") + 1));
  std::string line;
  std::getline(lines, line);  // the heading
  std::getline(lines, line);  // the rule under it
  while (std::getline(lines, line) && line.starts_with("| ")) names.push_back(first_word(line, 1));
  return names;
}

// The README's command table and the manual page's COMMANDS section list the commands of the
// grammar in its order (the manual page also the grammar's own help, last), so that a command
// added to the table and forgotten in either document fails here.
TEST(CommandTable, ReadmeAndManualPageListItsCommands) {
  std::vector<std::string> commands;
  for (const GrammarSubcommand& c : program_grammar().subcommands) commands.emplace_back(c.name);
  EXPECT_EQ(readme_commands(read_file(QV_README)), commands) << QV_README;
  commands.emplace_back("help");
  EXPECT_EQ(man_page_commands(read_file(QV_MAN_PAGE)), commands) << QV_MAN_PAGE;
}

}  // namespace
}  // namespace qv
