#ifndef QV_OTA_UPDATER_UPDATE_METADATA_H_
#define QV_OTA_UPDATER_UPDATE_METADATA_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv {

// An update offer: the record that announces an available build. A plain value; every text is
// kept exactly as received (no trimming, no change of letter case).
struct UpdateMetadata {
  std::string version_available;
  std::string download_url;
  std::string sha256;                        // expected digest text; also the signed message
  std::optional<std::string> signature_hex;  // Ed25519 signature over `sha256`, 128 hex chars
  bool mandatory = false;                    // shown in the announcement; changes nothing else
};

// Reads an offer from JSON text: an object with the five members (others skipped), or an array
// of three to five elements in declaration order. A JSON null reads as no record (nullopt).
// Never throws; every malformed input is an Error.
Result<std::optional<UpdateMetadata>> read_update_metadata(std::string_view text);

}  // namespace qv

#endif  // QV_OTA_UPDATER_UPDATE_METADATA_H_
