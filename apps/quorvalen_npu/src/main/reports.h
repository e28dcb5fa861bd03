#ifndef QV_FRONTEND_REPORTS_H_
#define QV_FRONTEND_REPORTS_H_

#include "cli.h"
#include "line_sink.h"
#include "result.h"
#include "silicon_context.h"

namespace qv {

// The fixed-layout reports, one per subcommand, each taking the command it answers. Each runs its
// engines synchronously on the calling thread, writes its lines to `out` one whole line at a
// time, and returns success or an engine error unchanged. Only paged-attention and demo change
// the context (its KV cache), and they can run out of blocks; the two that run the
// micro-benchmark fail if the platform's mathematics library cannot be loaded.

Result<void> report(const SiliconContext& context, const CliCommand::Status& command,
                    LineSink& out);
Result<void> report(const SiliconContext& context, const CliCommand::Benchmark& command,
                    LineSink& out);
Result<void> report(const SiliconContext& context, const CliCommand::Quantize& command,
                    LineSink& out);
Result<void> report(SiliconContext& context, const CliCommand::PagedAttention& command,
                    LineSink& out);
Result<void> report(const SiliconContext& context, const CliCommand::Speculative& command,
                    LineSink& out);
Result<void> report(const SiliconContext& context, const CliCommand::Schedule& command,
                    LineSink& out);
Result<void> report(SiliconContext& context, const CliCommand::Demo& command, LineSink& out);
// The readiness line for AI tool hosts; reads nothing and starts no server.
Result<void> report(const SiliconContext& context, const CliCommand::Mcp& command,
                    LineSink& out);

}  // namespace qv

#endif  // QV_FRONTEND_REPORTS_H_
