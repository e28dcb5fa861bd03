#ifndef QV_OTA_UPDATER_VERSION_POLICY_H_
#define QV_OTA_UPDATER_VERSION_POLICY_H_

#include <string_view>

namespace qv {

// True when `offered` is a newer version than `running`: both are trimmed of Unicode white space,
// stripped of leading lowercase 'v's, split at '.', each piece read as [+]digits fitting 64 bits
// (pieces that do not read are dropped), and the lists compared position by position with missing
// positions as 0. Pure; thread-safe.
bool is_newer_version(std::string_view offered, std::string_view running);

}  // namespace qv

#endif  // QV_OTA_UPDATER_VERSION_POLICY_H_
