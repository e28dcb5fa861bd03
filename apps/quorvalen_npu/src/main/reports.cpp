#include "reports.h"

// Placeholder bodies until the engines land; every one refuses to run.
namespace qv {
namespace {
Result<void> not_built() { return Error("this report is not built yet"); }
}  // namespace
Result<void> report_status(const SiliconContext&, LineSink&) { return not_built(); }
Result<void> report_benchmark(const SiliconContext&, LineSink&) { return not_built(); }
Result<void> report_quantize(LineSink&) { return not_built(); }
Result<void> report_paged_attention(SiliconContext&, std::uint64_t, LineSink&) { return not_built(); }
Result<void> report_speculative(const SiliconContext&, LineSink&) { return not_built(); }
Result<void> report_schedule(const SiliconContext&, std::uint64_t, LineSink&) { return not_built(); }
Result<void> report_demo(SiliconContext&, LineSink&) { return not_built(); }
}  // namespace qv
