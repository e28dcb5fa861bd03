// Whole-process tests of the quorvalen-npu binary: complete standard output, standard error and
// exit status.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/subprocess.h"

namespace qv {
namespace {

testing::ProcessOutput run_cli(const std::vector<std::string>& args,
                               const std::string& input = "") {
  return testing::run_process(QV_CLI_PATH, args, input);
}

TEST(CliProcess, McpPrintsOnlyTheReadinessLine) {
  // Data waiting on standard input is never read.
  const auto r = run_cli({"mcp"}, "{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "{\"jsonrpc\":\"2.0\",\"result\":{\"service\":\"quorvalen-npu\",\"version\":\"1.0.0\","
            "\"status\":\"ready\"}}\n");
  EXPECT_EQ(r.out.size(), 90u);
  EXPECT_EQ(r.err, "");
}

TEST(CliProcess, HelpGoesToStandardOutputWithStatusZero) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    const auto r = run_cli(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with(
        "Quorvalen NPU & Model Acceleration Studio (14-in-1 TensorRT & llama.cpp Killer)\n\n"
        "Usage: quorvalen-npu [COMMAND]\n\nCommands:\n"));
    EXPECT_TRUE(r.out.ends_with("\nOptions:\n  -h, --help  Print help\n"));
  }
  const auto sub = run_cli({"schedule", "--help"});
  EXPECT_EQ(sub.exit_code, 0);
  EXPECT_EQ(sub.out,
            "Partition transformer layers across CPU, GPU, and on-device NPU\n\n"
            "Usage: quorvalen-npu schedule [OPTIONS]\n\n"
            "Options:\n"
            "  -l, --layers <LAYERS>  [default: 32]\n"
            "  -h, --help             Print help\n");
}

TEST(CliProcess, UsageErrorsGoToStandardErrorWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"Status"},
       "error: unrecognized subcommand 'Status'\n\nUsage: quorvalen-npu [COMMAND]\n\n"
       "For more information, try '--help'.\n"},
      {{"paged-attention", "-t", "5", "-t", "6"},
       "error: the argument '--tokens <TOKENS>' cannot be used multiple times\n\n"
       "Usage: quorvalen-npu paged-attention [OPTIONS]\n\nFor more information, try '--help'.\n"},
      {{"schedule", "--layers", "7.0"},
       "error: invalid value '7.0' for '--layers <LAYERS>': invalid digit found in string\n\n"
       "Usage: quorvalen-npu schedule [OPTIONS]\n\nFor more information, try '--help'.\n"},
      {{"help", "nope"},
       "error: unrecognized subcommand 'nope'\n\nUsage: quorvalen-npu [COMMAND]\n\n"
       "For more information, try '--help'.\n"},
      // Bytes of a lone surrogate: invalid UTF-8 on POSIX, an unpaired surrogate on Windows.
      {{"status", "\xED\xA0\x80"},
       "error: invalid UTF-8 was detected in one or more arguments\n\n"
       "Usage: quorvalen-npu [COMMAND]\n\nFor more information, try '--help'.\n"},
  };
  for (const Case& c : cases) {
    const auto r = run_cli(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A line arrives whole with its line feed at every length, on both sides of the longest that the
// sink puts together on the stack (255 bytes before its line feed) and past it, where the heap
// takes over. An unknown subcommand of n letters makes a usage error of 102 + n bytes.
TEST(CliProcess, LinesArriveWholeAtEveryLength) {
  for (std::size_t n = 150; n <= 158; ++n) {
    const std::string name(n, 'x');
    const auto r = run_cli({name});
    const std::string line = "error: unrecognized subcommand '" + name +
                             "'\n\nUsage: quorvalen-npu [COMMAND]\n\n"
                             "For more information, try '--help'.";
    ASSERT_EQ(line.size(), 102 + n);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, line + "\n") << line.size() << " bytes";
  }
}

// A reader that has gone, as in `quorvalen-npu demo | head -n 3`: every write fails and is
// dropped, no signal ends the process, and the exit status is the command's own.
TEST(CliProcess, ClosedStandardStreamsLeaveTheExitStatusAlone) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  const Case cases[] = {
      {{"demo"}, 0},
      {{"--help"}, 0},
      {{"paged-attention", "--tokens", "2000"}, 1},  // its error line goes to standard error
      {{"Status"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto r = testing::run_process(QV_CLI_PATH, c.args, "", std::chrono::seconds(60),
                                        testing::ChildOutput::ClosedPipes);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
}

// Output that never reaches its reader is no success: a report into a full disk or a closed
// descriptor ends with status 1 and the reason on standard error, whatever the command.
TEST(CliProcess, OutputThatCannotBeWrittenFailsTheCommand) {
  struct Case {
    std::vector<std::string> args;
    testing::ChildOutput output;
  };
  const Case cases[] = {
      {{"status"}, testing::ChildOutput::UnwritableStdout},
      {{"mcp"}, testing::ChildOutput::UnwritableStdout},
      {{"--help"}, testing::ChildOutput::UnwritableStdout},
      {{"demo"}, testing::ChildOutput::ClosedStdout},
      {{"schedule", "--help"}, testing::ChildOutput::ClosedStdout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.output == testing::ChildOutput::ClosedStdout ? " >&-" : " > full"));
    const auto r =
        testing::run_process(QV_CLI_PATH, c.args, "", std::chrono::seconds(60), c.output);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: cannot write to standard output: " +
                         testing::stdout_refusal(c.output) + "\n");
  }
  // A command's own error comes first, its status stays.
  const auto failed =
      testing::run_process(QV_CLI_PATH, {"paged-attention", "--tokens", "2000"}, "",
                           std::chrono::seconds(60), testing::ChildOutput::UnwritableStdout);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(failed.err.starts_with("Error: ")) << failed.err;
  EXPECT_TRUE(failed.err.ends_with("\nError: cannot write to standard output: " +
                                   testing::stdout_refusal(testing::ChildOutput::UnwritableStdout) +
                                   "\n"))
      << failed.err;
}

}  // namespace
}  // namespace qv
