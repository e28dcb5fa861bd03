#ifndef QV_OTA_UPDATER_VERSION_POLICY_H_
#define QV_OTA_UPDATER_VERSION_POLICY_H_

#include <string_view>

namespace qv {

// True when `offered` is a newer version than `running`: both are trimmed of Unicode white space,
// stripped of leading lowercase 'v's, split at '.', each piece read as [+]digits fitting 64 bits
// (pieces that do not read are dropped), and the lists compared position by position with missing
// positions as 0. Pure; thread-safe.
bool is_newer_version(std::string_view offered, std::string_view running);

// True when neither of `a` and `b` is newer than the other under is_newer_version: the same
// version as that rule reads them ("0.2" and "v0.2.0" are the same as "0.2.0").
bool is_same_version(std::string_view a, std::string_view b);

// True when `text` is a version that a build can carry: the form of the build's QV_VERSION
// setting (cmake/QvVersion.cmake), MAJOR.MINOR.PATCH with three decimal numbers from 0 to 65535,
// without signs or leading zeros, and nothing else.
bool is_build_version(std::string_view text);

}  // namespace qv

#endif  // QV_OTA_UPDATER_VERSION_POLICY_H_
