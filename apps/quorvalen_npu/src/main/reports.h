#ifndef QV_FRONTEND_REPORTS_H_
#define QV_FRONTEND_REPORTS_H_

#include <cstdint>

#include "line_sink.h"
#include "result.h"
#include "silicon_context.h"

namespace qv {

// The fixed-layout reports of the subcommands. Each runs its engines synchronously on the
// calling thread, writes its lines to `out` one whole line at a time, and returns success or an
// engine error unchanged: the two that use the KV cache can run out of blocks, and the two that
// run the micro-benchmark fail if the platform's mathematics library cannot be loaded.

Result<void> report_status(const SiliconContext& context, LineSink& out);
Result<void> report_benchmark(const SiliconContext& context, LineSink& out);
Result<void> report_quantize(LineSink& out);
Result<void> report_paged_attention(SiliconContext& context, std::uint64_t tokens, LineSink& out);
Result<void> report_speculative(const SiliconContext& context, LineSink& out);
Result<void> report_schedule(const SiliconContext& context, std::uint64_t layers, LineSink& out);
Result<void> report_demo(SiliconContext& context, LineSink& out);

}  // namespace qv

#endif  // QV_FRONTEND_REPORTS_H_
