#ifndef QV_UPDATER_DOWNLOAD_H_
#define QV_UPDATER_DOWNLOAD_H_

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "result.h"
#include "update_metadata.h"

namespace qv {

class OtaUpdater;

// The largest build accepted, in bytes and as shown in one message.
inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = 157286400;  // 150 MiB
inline constexpr std::uint64_t MAX_DOWNLOAD_MB = 150;

// True when `url` may be downloaded from: https://, or plain http:// to this machine only
// (127.0.0.1 or localhost, with no userinfo). Applied to the offered URL and to every redirect.
bool is_allowed_download_url(std::string_view url);

// Called once the last body byte has arrived, before any check of the bytes; returns false to
// drop the build there (the program is ending).
using BodyArrivedHook = std::function<bool()>;

// The first update stage: downloads the offered build into memory through the updater's client
// and returns its bytes only when its SHA-256 matches the offer and the offer's Ed25519
// signature over the digest text verifies with the updater's signer key. Nothing touches disk.
// `body_arrived`, when set, is asked before the checks whether they are to run; when it says no,
// the result is an error that nobody is meant to print.
Result<std::vector<std::uint8_t>> download_and_verify(OtaUpdater& updater,
                                                      const UpdateMetadata& record,
                                                      const BodyArrivedHook& body_arrived = {});

}  // namespace qv

#endif  // QV_UPDATER_DOWNLOAD_H_
