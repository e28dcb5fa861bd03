#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/crypto_hash.h"
#include "platform/dynamic_library.h"

namespace qv {
namespace {

// The BCrypt functions the digests call and the two algorithm providers, set up once when a
// digest is first asked for (bcrypt.dll is loaded then, not at start-up). Provider handles may be
// shared by threads; each digest makes its own hash object. Nothing is ever closed: the
// providers live as long as the process.
struct BcryptDigestApi {
  decltype(&BCryptOpenAlgorithmProvider) open_algorithm_provider;
  decltype(&BCryptCreateHash) create_hash;
  decltype(&BCryptHashData) hash_data;
  decltype(&BCryptFinishHash) finish_hash;
  decltype(&BCryptDestroyHash) destroy_hash;
  BCRYPT_ALG_HANDLE sha256;
  BCRYPT_ALG_HANDLE sha512;
};

std::string status_text(NTSTATUS status) {
  char text[16];
  snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(status));
  return text;
}

Result<BcryptDigestApi> load_bcrypt_digest_api() {
  Result<void*> library = load_system_library({"bcrypt.dll"});
  if (!library.ok()) return Error("BCrypt is unavailable", library.error());
  BcryptDigestApi api{};
  SymbolBinder binder(library.value());
  binder.bind(api.open_algorithm_provider, "BCryptOpenAlgorithmProvider");
  binder.bind(api.create_hash, "BCryptCreateHash");
  binder.bind(api.hash_data, "BCryptHashData");
  binder.bind(api.finish_hash, "BCryptFinishHash");
  binder.bind(api.destroy_hash, "BCryptDestroyHash");
  if (!binder.complete()) return Error("bcrypt.dll lacks " + binder.missing());
  NTSTATUS status = api.open_algorithm_provider(&api.sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) {
    return Error("BCryptOpenAlgorithmProvider(SHA256) failed: " + status_text(status));
  }
  status = api.open_algorithm_provider(&api.sha512, BCRYPT_SHA512_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) {
    return Error("BCryptOpenAlgorithmProvider(SHA512) failed: " + status_text(status));
  }
  return api;
}

// Set up on first use; the static's initialisation is thread-safe, and a failure is kept.
const Result<BcryptDigestApi>& bcrypt_digest_api() {
  static const Result<BcryptDigestApi> api = load_bcrypt_digest_api();
  return api;
}

}  // namespace

// A digest in progress: a BCrypt hash object of one algorithm.
struct PlatformDigest {
  const BcryptDigestApi* api;
  const char* name;
  std::unique_ptr<void, NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE)> hash;

  Error failed(const char* call, NTSTATUS status) const {
    return Error(std::string("cannot compute ") + name + ": " + call +
                 " failed: " + status_text(status));
  }
};

Result<PlatformDigestPtr> begin_platform_digest(DigestAlgorithm algorithm, const char* name) {
  const Result<BcryptDigestApi>& loaded = bcrypt_digest_api();
  if (!loaded.ok()) return Error(std::string("cannot compute ") + name, loaded.error());
  const BcryptDigestApi& api = loaded.value();
  // The system allocates the hash object when none is passed (Windows 7 and later).
  PlatformDigestPtr d(new PlatformDigest{&api, name, {nullptr, api.destroy_hash}},
                      &free_platform_digest);
  const BCRYPT_ALG_HANDLE provider = algorithm == DigestAlgorithm::Sha256 ? api.sha256 : api.sha512;
  BCRYPT_HASH_HANDLE hash = nullptr;
  const NTSTATUS status = api.create_hash(provider, &hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) return d->failed("BCryptCreateHash", status);
  d->hash.reset(hash);
  return d;
}

Result<void> feed_platform_digest(PlatformDigest& digest, std::span<const std::uint8_t> part) {
  // BCryptHashData takes a 32-bit length; larger parts go in pieces.
  while (!part.empty()) {
    const std::size_t piece = std::min<std::size_t>(part.size(), 1u << 30);
    const NTSTATUS status = digest.api->hash_data(
        digest.hash.get(), const_cast<PUCHAR>(part.data()), static_cast<ULONG>(piece), 0);
    if (!BCRYPT_SUCCESS(status)) return digest.failed("BCryptHashData", status);
    part = part.subspan(piece);
  }
  return {};
}

Result<void> finish_platform_digest(PlatformDigest& digest, std::span<std::uint8_t> out) {
  const NTSTATUS status =
      digest.api->finish_hash(digest.hash.get(), out.data(), static_cast<ULONG>(out.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return digest.failed("BCryptFinishHash", status);
  return {};
}

void free_platform_digest(PlatformDigest* digest) { delete digest; }

}  // namespace qv
