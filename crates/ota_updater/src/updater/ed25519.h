#ifndef QV_OTA_UPDATER_ED25519_H_
#define QV_OTA_UPDATER_ED25519_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"

namespace qv {

// Checks an Ed25519 signature (RFC 8032, pure Ed25519) given as hexadecimal text against a public
// key given as hexadecimal text: the key is decoded as section 5.1.3 prescribes, S must be below
// the group order, and the signature is valid when encode([S]B - [k]A) equals R byte for byte
// (the cofactorless equation), k = SHA-512(R || A || message) mod L. Handles public data only, so
// it is not constant-time. Thread-safe.
Result<void> verify_ed25519_signature(std::string_view public_key_hex,
                                      std::span<const std::uint8_t> message,
                                      std::string_view signature_hex);

}  // namespace qv

#endif  // QV_OTA_UPDATER_ED25519_H_
