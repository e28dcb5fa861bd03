#include "main/commands.h"

#include <variant>

#include "main/reports.h"

namespace qv {
namespace {

// The dispatch table: each command variant to its report. std::visit refuses to compile when a
// variant has no row here.
struct Dispatch {
  SiliconContext& context;
  LineSink& out;

  Result<void> operator()(const CliCommand::Status&) const { return report_status(context, out); }
  Result<void> operator()(const CliCommand::Benchmark&) const {
    return report_benchmark(context, out);
  }
  Result<void> operator()(const CliCommand::Quantize&) const { return report_quantize(out); }
  Result<void> operator()(const CliCommand::PagedAttention& c) const {
    return report_paged_attention(context, c.tokens, out);
  }
  Result<void> operator()(const CliCommand::Speculative&) const {
    return report_speculative(context, out);
  }
  Result<void> operator()(const CliCommand::Schedule& c) const {
    return report_schedule(context, c.layers, out);
  }
  Result<void> operator()(const CliCommand::Demo&) const { return report_demo(context, out); }
  Result<void> operator()(const CliCommand::Mcp&) const { return report_mcp(out); }
};

}  // namespace

Result<void> run_command(SiliconContext& context, const std::optional<CliCommand>& command,
                         LineSink& out) {
  if (!command) return report_demo(context, out);
  return std::visit(Dispatch{context, out}, command->variant);
}

}  // namespace qv
