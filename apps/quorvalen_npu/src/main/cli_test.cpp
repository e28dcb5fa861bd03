#include "main/cli.h"

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv
