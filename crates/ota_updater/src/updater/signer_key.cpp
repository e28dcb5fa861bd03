#include "updater/signer_key.h"

// The compiled-in key is checked here, once, while the updater is compiled: a key that is not a
// point, or one of small order, would make the updater accept forged builds, so such a build must
// not exist.
namespace qv {
namespace {

constexpr SignerKeyFault COMPILED_KEY_FAULT = check_signer_key(OTA_PUBLIC_KEY_HEX);

static_assert(COMPILED_KEY_FAULT != SignerKeyFault::NotHex,
              "OTA_PUBLIC_KEY_HEX must be 64 hexadecimal characters");
static_assert(COMPILED_KEY_FAULT != SignerKeyFault::NotAPoint,
              "OTA_PUBLIC_KEY_HEX does not decode as an Ed25519 point (RFC 8032 section 5.1.3)");
static_assert(COMPILED_KEY_FAULT != SignerKeyFault::SmallOrder,
              "OTA_PUBLIC_KEY_HEX is a point of small order: with it forged signatures verify");

}  // namespace
}  // namespace qv
