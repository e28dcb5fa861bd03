// The digests over the platform's hash objects: what is the same for libcrypto and BCrypt.

#include "platform/crypto_hash.h"

namespace qv {
namespace {

constexpr char SHA256_NAME[] = "SHA-256";

template <std::size_t N>
Result<std::array<std::uint8_t, N>> digest_of(
    DigestAlgorithm algorithm, const char* name,
    std::initializer_list<std::span<const std::uint8_t>> parts) {
  Result<PlatformDigestPtr> digest = begin_platform_digest(algorithm, name);
  if (!digest.ok()) return digest.error();
  for (std::span<const std::uint8_t> part : parts) {
    if (Result<void> r = feed_platform_digest(*digest.value(), part); !r.ok()) return r.error();
  }
  std::array<std::uint8_t, N> out{};
  if (Result<void> r = finish_platform_digest(*digest.value(), out); !r.ok()) return r.error();
  return out;
}

}  // namespace

Result<Sha256Digest> sha256(std::span<const std::uint8_t> data) {
  return digest_of<32>(DigestAlgorithm::Sha256, SHA256_NAME, {data});
}

Result<Sha512Digest> sha512(std::initializer_list<std::span<const std::uint8_t>> parts) {
  return digest_of<64>(DigestAlgorithm::Sha512, "SHA-512", parts);
}

Result<Sha256Stream> Sha256Stream::begin() {
  Result<PlatformDigestPtr> digest = begin_platform_digest(DigestAlgorithm::Sha256, SHA256_NAME);
  if (!digest.ok()) return digest.error();
  return Sha256Stream(std::move(digest).value());
}

Result<void> Sha256Stream::update(std::span<const std::uint8_t> piece) {
  return feed_platform_digest(*digest_, piece);
}

Result<Sha256Digest> Sha256Stream::finish() {
  Sha256Digest out{};
  if (Result<void> r = finish_platform_digest(*digest_, out); !r.ok()) return r.error();
  return out;
}

}  // namespace qv
