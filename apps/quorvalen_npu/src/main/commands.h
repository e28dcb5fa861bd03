#ifndef QV_FRONTEND_COMMANDS_H_
#define QV_FRONTEND_COMMANDS_H_

#include <optional>

#include "cli.h"
#include "line_sink.h"
#include "result.h"
#include "silicon_context.h"

namespace qv {

// Runs the report of `command` (the demonstration when there is none) on `context`, writing its
// lines to `out`. Returns the report's success or its error unchanged.
Result<void> run_command(SiliconContext& context, const std::optional<CliCommand>& command,
                         LineSink& out);

}  // namespace qv

#endif  // QV_FRONTEND_COMMANDS_H_
