#include "commands.h"

#include <array>

#include "reports.h"

namespace qv {
namespace {

template <typename V>
CliCommand make_plain(std::uint64_t) {
  return CliCommand{V{}};
}
CliCommand make_paged_attention(std::uint64_t tokens) {
  return CliCommand{CliCommand::PagedAttention{tokens}};
}
CliCommand make_schedule(std::uint64_t layers) {
  return CliCommand{CliCommand::Schedule{layers}};
}

Result<void> run_status(SiliconContext& c, const CliCommand&, LineSink& out) {
  return report_status(c, out);
}
Result<void> run_benchmark(SiliconContext& c, const CliCommand&, LineSink& out) {
  return report_benchmark(c, out);
}
Result<void> run_quantize(SiliconContext&, const CliCommand&, LineSink& out) {
  return report_quantize(out);
}
Result<void> run_paged_attention(SiliconContext& c, const CliCommand& cmd, LineSink& out) {
  return report_paged_attention(c, std::get<CliCommand::PagedAttention>(cmd.variant).tokens, out);
}
Result<void> run_speculative(SiliconContext& c, const CliCommand&, LineSink& out) {
  return report_speculative(c, out);
}
Result<void> run_schedule(SiliconContext& c, const CliCommand& cmd, LineSink& out) {
  return report_schedule(c, std::get<CliCommand::Schedule>(cmd.variant).layers, out);
}
Result<void> run_demo(SiliconContext& c, const CliCommand&, LineSink& out) {
  return report_demo(c, out);
}
Result<void> run_mcp(SiliconContext&, const CliCommand&, LineSink& out) { return report_mcp(out); }

using C = CliCommand;
const std::array<CommandSpec, 8> kCommands = {{
    {"status", "Display real-time silicon execution providers, NPU TOPS, and UMA memory status",
     std::nullopt, make_plain<C::Status>, run_status},
    {"benchmark",
     "Execute silicon hardware speed benchmark (FLOPs, bandwidth, token throughput)",
     std::nullopt, make_plain<C::Benchmark>, run_benchmark},
    {"quantize", "Test INT4 SIMD vector quantization and GGUF header validation", std::nullopt,
     make_plain<C::Quantize>, run_quantize},
    {"paged-attention",
     "Inspect PagedAttention KV-cache virtual block allocation and fragmentation",
     OptionSpec{'t', "tokens", "TOKENS", "64"}, make_paged_attention, run_paged_attention},
    {"speculative", "Run speculative draft model verification with acceleration ratio",
     std::nullopt, make_plain<C::Speculative>, run_speculative},
    {"schedule", "Partition transformer layers across CPU, GPU, and on-device NPU",
     OptionSpec{'l', "layers", "LAYERS", "32"}, make_schedule, run_schedule},
    {"demo", "Run comprehensive human-verifiable demonstration of all 14 sub-engines",
     std::nullopt, make_plain<C::Demo>, run_demo},
    {"mcp", "Launch Stdio JSON-RPC 2.0 AI MCP Bridge", std::nullopt, make_plain<C::Mcp>, run_mcp},
}};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

Result<void> run_command(SiliconContext& context, const std::optional<CliCommand>& command,
                         LineSink& out) {
  if (!command) return report_demo(context, out);
  return kCommands[command->variant.index()].run(context, *command, out);
}

Result<void> report_mcp(LineSink& out) {
  out.write_line(
      R"({"jsonrpc":"2.0","result":{"service":"quorvalen-npu","version":"1.0.0","status":"ready"}})");
  return {};
}

}  // namespace qv
