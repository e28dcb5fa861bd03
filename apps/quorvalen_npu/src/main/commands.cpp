#include "commands.h"

#include <variant>

#include "reports.h"

namespace qv {

Result<void> run_command(SiliconContext& context, const std::optional<CliCommand>& command,
                         LineSink& out) {
  if (!command) return report(context, CliCommand::Demo{}, out);
  // One report overload per variant: a variant without its report does not compile.
  return std::visit([&](const auto& chosen) { return report(context, chosen, out); },
                    command->variant);
}

}  // namespace qv
