#ifndef QV_QUORVALEN_NPU_MAIN_REPORTS_H_
#define QV_QUORVALEN_NPU_MAIN_REPORTS_H_

#include <cstdint>

#include "base/line_sink.h"
#include "base/result.h"
#include "lib/silicon_context.h"

namespace qv {

// The fixed-layout reports, one per subcommand. Each runs its engines synchronously on the
// calling thread, writes its lines to `out` one whole line at a time, and returns success or an
// engine error unchanged. Only paged-attention and demo change the context (its KV cache), and
// they can run out of blocks; the two that run the micro-benchmark fail if the platform's
// mathematics library cannot be loaded.
Result<void> report_status(const SiliconContext& context, LineSink& out);
Result<void> report_benchmark(const SiliconContext& context, LineSink& out);
Result<void> report_quantize(LineSink& out);
Result<void> report_paged_attention(SiliconContext& context, std::uint64_t tokens, LineSink& out);
Result<void> report_speculative(const SiliconContext& context, LineSink& out);
Result<void> report_schedule(const SiliconContext& context, std::uint64_t layers, LineSink& out);
Result<void> report_demo(SiliconContext& context, LineSink& out);
// The readiness line for AI tool hosts: one fixed text; reads nothing and starts no server.
Result<void> report_mcp(LineSink& out);

}  // namespace qv

#endif  // QV_QUORVALEN_NPU_MAIN_REPORTS_H_
