#ifndef QV_OTA_UPDATER_SIGNER_KEY_H_
#define QV_OTA_UPDATER_SIGNER_KEY_H_

#include <array>
#include <cstdint>
#include <string_view>

#include "base/hex.h"
#include "updater/edwards25519.h"

namespace qv {

// The update signer's Ed25519 public key as 64 hexadecimal characters, fixed at build time by the
// CMake setting OTA_PUBLIC_KEY_HEX. The build refuses a key that fails check_signer_key (see
// signer_key.cpp).
inline constexpr std::string_view OTA_PUBLIC_KEY_HEX = QV_OTA_PUBLIC_KEY_HEX;

// What makes a text unfit to be the compiled-in signer key.
enum class SignerKeyFault {
  None,
  NotHex,      // not 64 hexadecimal characters
  NotAPoint,   // refused by the point decoding of RFC 8032 5.1.3
  SmallOrder,  // [8]A is the identity: every message then has signatures anyone can make
               // (A = identity, R = identity, S = 0 verifies anything), so it must never be
               // trusted
};

// Usable at compile time: decodes `hex` with the verifier's own point decoding.
constexpr SignerKeyFault check_signer_key(std::string_view hex) {
  if (hex.size() != 64) return SignerKeyFault::NotHex;
  std::array<std::uint8_t, 32> bytes{};
  if (decode_hex_into(hex, bytes) != std::string_view::npos) return SignerKeyFault::NotHex;
  const edwards25519::DecodedPoint a = edwards25519::point_decode(bytes);
  if (a.fault != edwards25519::DecodeFault::None) return SignerKeyFault::NotAPoint;
  if (edwards25519::point_has_small_order(a.point)) return SignerKeyFault::SmallOrder;
  return SignerKeyFault::None;
}

}  // namespace qv

#endif  // QV_OTA_UPDATER_SIGNER_KEY_H_
