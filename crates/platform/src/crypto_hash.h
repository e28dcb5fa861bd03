#ifndef QV_PLATFORM_CRYPTO_HASH_H_
#define QV_PLATFORM_CRYPTO_HASH_H_

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "result.h"

namespace qv {

// SHA-256 and SHA-512 from the platform's crypto: OpenSSL's libcrypto on POSIX (loaded on first
// use, so that start-up does not pay for it) and BCrypt on Windows. An Error only when the
// library cannot be loaded. Thread-safe.

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Result<Sha256Digest> sha256(std::span<const std::uint8_t> data);

// The digest of the concatenation of `parts`.
Result<Sha512Digest> sha512(std::initializer_list<std::span<const std::uint8_t>> parts);

}  // namespace qv

#endif  // QV_PLATFORM_CRYPTO_HASH_H_
