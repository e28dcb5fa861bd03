#ifndef QV_PLATFORM_CRYPTO_HASH_H_
#define QV_PLATFORM_CRYPTO_HASH_H_

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>

#include "base/result.h"

namespace qv {

// SHA-256 and SHA-512 from the platform's crypto: OpenSSL's libcrypto on POSIX (loaded on first
// use, so that start-up does not pay for it) and BCrypt on Windows. An Error only when the
// library cannot be loaded. Thread-safe.

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Result<Sha256Digest> sha256(std::span<const std::uint8_t> data);

// The digest of the concatenation of `parts`.
Result<Sha512Digest> sha512(std::initializer_list<std::span<const std::uint8_t>> parts);

// The platform's hash object of one digest in progress (the platform's half, below).
struct PlatformDigest;
using PlatformDigestPtr = std::unique_ptr<PlatformDigest, void (*)(PlatformDigest*)>;

// A SHA-256 digest taken piece by piece, for a message that arrives in parts: the digest of the
// concatenation of every piece given to update, in order. Owns its platform hash object;
// movable, and a moved-from stream may only be destroyed or assigned to. Not thread-safe;
// distinct streams may run on distinct threads.
class Sha256Stream {
 public:
  // An Error when the platform's crypto cannot be loaded or set up.
  static Result<Sha256Stream> begin();

  Result<void> update(std::span<const std::uint8_t> piece);
  // The digest of everything given so far. The stream is spent afterwards.
  Result<Sha256Digest> finish();

 private:
  explicit Sha256Stream(PlatformDigestPtr digest) : digest_(std::move(digest)) {}
  PlatformDigestPtr digest_;
};

// The platform's half (crypto_hash_posix.cpp, crypto_hash_win32.cpp): a hash object of one
// algorithm that is begun, fed and finished. crypto_hash.cpp builds every function above on it.
// Each failure's message begins "cannot compute <name>".
enum class DigestAlgorithm { Sha256, Sha512 };
Result<PlatformDigestPtr> begin_platform_digest(DigestAlgorithm algorithm, const char* name);
Result<void> feed_platform_digest(PlatformDigest& digest, std::span<const std::uint8_t> part);
// Writes the digest to `out`, whose size is the algorithm's digest length.
Result<void> finish_platform_digest(PlatformDigest& digest, std::span<std::uint8_t> out);
void free_platform_digest(PlatformDigest* digest);

}  // namespace qv

#endif  // QV_PLATFORM_CRYPTO_HASH_H_
