#include "updater/ed25519.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/hex.h"
#include "platform/crypto_hash.h"
#include "updater/edwards25519.h"

namespace qv {

namespace {

namespace ec = edwards25519;

const char* describe(ec::DecodeFault fault) {
  switch (fault) {
    case ec::DecodeFault::YNotBelowPrime: return "y coordinate is not below 2^255 - 19";
    case ec::DecodeFault::NoSquareRoot: return "no curve point has this y coordinate";
    case ec::DecodeFault::ZeroXWithSignBit: return "x coordinate is 0 but its sign bit is set";
    case ec::DecodeFault::None: break;
  }
  return "no fault";
}

template <std::size_t N>
std::array<std::uint8_t, N> to_array(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

}  // namespace

Result<void> verify_ed25519_signature(std::string_view public_key_hex,
                                      std::span<const std::uint8_t> message,
                                      std::string_view signature_hex) {
  Result<std::vector<std::uint8_t>> key = decode_hex(public_key_hex);
  if (!key.ok()) return Error("Invalid public key hex: " + key.error().message());
  if (key.value().size() != 32) {
    return Error("Invalid Ed25519 public key length (must be 32 bytes)");
  }
  const std::array<std::uint8_t, 32> key_bytes = to_array<32>(key.value());
  const ec::DecodedPoint a = ec::point_decode(key_bytes);
  if (a.fault != ec::DecodeFault::None) {
    return Error(std::string("Invalid Ed25519 verifying key point: ") + describe(a.fault));
  }

  Result<std::vector<std::uint8_t>> signature = decode_hex(signature_hex);
  if (!signature.ok()) return Error("Invalid signature hex: " + signature.error().message());
  if (signature.value().size() != 64) {
    return Error("Invalid Ed25519 signature length (must be 64 bytes)");
  }
  const std::span<const std::uint8_t> sig(signature.value());
  const std::array<std::uint8_t, 32> r_bytes = to_array<32>(sig.first(32));
  const std::array<std::uint8_t, 32> s_bytes = to_array<32>(sig.last(32));
  if (!ec::scalar_is_canonical(s_bytes)) {
    return Error("Ed25519 cryptographic signature mismatch: S is not below the group order");
  }

  Result<Sha512Digest> digest = sha512({r_bytes, key_bytes, message});
  if (!digest.ok()) {
    // Without the hash nothing can be verified; the key and signature are not at fault.
    return Error("Ed25519 verification is unavailable", digest.error());
  }
  const ec::U256 k = ec::scalar_reduce_wide(digest.value());
  const ec::U256 s = ec::u256_from_le_bytes(s_bytes.data());
  // [S]B - [k]A, then compared with R as encoded bytes: R itself is never decoded, so an R that
  // is not a canonical encoding can never match.
  const ec::Point check =
      ec::double_scalar_multiply(s, ec::BASE_POINT, k, ec::point_negate(a.point));
  if (ec::point_encode(check) != r_bytes) {
    return Error("Ed25519 cryptographic signature mismatch: [S]B - [k]A does not encode to R");
  }
  return {};
}

}  // namespace qv
