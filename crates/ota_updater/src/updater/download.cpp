#include "download.h"

// Placeholder until the verified download lands: refuses every offer.
namespace qv {
bool is_allowed_download_url(std::string_view) { return false; }
Result<std::vector<std::uint8_t>> download_and_verify(OtaUpdater&, const UpdateMetadata&) {
  return Error("download is not built yet");
}
}  // namespace qv
