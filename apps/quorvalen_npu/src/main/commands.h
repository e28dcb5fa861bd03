#ifndef QV_QUORVALEN_NPU_MAIN_COMMANDS_H_
#define QV_QUORVALEN_NPU_MAIN_COMMANDS_H_

#include <optional>

#include "base/line_sink.h"
#include "base/result.h"
#include "lib/silicon_context.h"
#include "main/cli.h"

namespace qv {

// Runs the report of `command` (the demonstration when there is none) on `context`, writing its
// lines to `out`. Returns the report's success or its error unchanged.
Result<void> run_command(SiliconContext& context, const std::optional<CliCommand>& command,
                         LineSink& out);

}  // namespace qv

#endif  // QV_QUORVALEN_NPU_MAIN_COMMANDS_H_
