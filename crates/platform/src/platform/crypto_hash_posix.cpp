#include <cstddef>
#include <memory>
#include <string>

#include "platform/crypto_hash.h"
#include "platform/dynamic_library.h"

// OpenSSL's opaque types, declared under their own names so that the function pointers below have
// exactly the types of libcrypto's prototypes; no OpenSSL header is needed to build the program.
struct evp_md_ctx_st;
struct evp_md_st;
struct engine_st;

namespace qv {
namespace {

// The few libcrypto 3 functions the digests call, resolved once when a digest is first asked
// for. libcrypto stays loaded for the life of the process, so the pointers never dangle.
struct EvpDigestApi {
  evp_md_ctx_st* (*md_ctx_new)();
  void (*md_ctx_free)(evp_md_ctx_st*);
  const evp_md_st* (*sha256)();
  const evp_md_st* (*sha512)();
  int (*digest_init_ex)(evp_md_ctx_st*, const evp_md_st*, engine_st*);
  int (*digest_update)(evp_md_ctx_st*, const void*, std::size_t);
  int (*digest_final_ex)(evp_md_ctx_st*, unsigned char*, unsigned int*);
};

Result<EvpDigestApi> load_evp_digest_api() {
  Result<void*> library = load_system_library({"libcrypto.so.3"});
  if (!library.ok()) return Error("OpenSSL libcrypto is unavailable", library.error());
  EvpDigestApi api{};
  SymbolBinder binder(library.value());
  binder.bind(api.md_ctx_new, "EVP_MD_CTX_new");
  binder.bind(api.md_ctx_free, "EVP_MD_CTX_free");
  binder.bind(api.sha256, "EVP_sha256");
  binder.bind(api.sha512, "EVP_sha512");
  binder.bind(api.digest_init_ex, "EVP_DigestInit_ex");
  binder.bind(api.digest_update, "EVP_DigestUpdate");
  binder.bind(api.digest_final_ex, "EVP_DigestFinal_ex");
  if (!binder.complete()) return Error("OpenSSL libcrypto lacks " + binder.missing());
  return api;
}

// Loaded on first use; the static's initialisation is thread-safe, and a failure is kept (the
// system's libcrypto will not appear later in the process).
const Result<EvpDigestApi>& evp_digest_api() {
  static const Result<EvpDigestApi> api = load_evp_digest_api();
  return api;
}

}  // namespace

// A digest in progress: libcrypto's context, set up for one algorithm.
struct PlatformDigest {
  const EvpDigestApi* api;
  const char* name;
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> ctx;

  Error failed(const char* why) const { return Error(std::string("cannot compute ") + name + why); }
};

Result<PlatformDigestPtr> begin_platform_digest(DigestAlgorithm algorithm, const char* name) {
  const Result<EvpDigestApi>& loaded = evp_digest_api();
  if (!loaded.ok()) return Error(std::string("cannot compute ") + name, loaded.error());
  const EvpDigestApi& api = loaded.value();
  PlatformDigestPtr d(new PlatformDigest{&api, name, {api.md_ctx_new(), api.md_ctx_free}},
                      &free_platform_digest);
  if (d->ctx == nullptr) return d->failed(": out of memory");
  const evp_md_st* md = algorithm == DigestAlgorithm::Sha256 ? api.sha256() : api.sha512();
  if (api.digest_init_ex(d->ctx.get(), md, nullptr) != 1) {
    return d->failed(": EVP_DigestInit_ex failed");
  }
  return d;
}

Result<void> feed_platform_digest(PlatformDigest& digest, std::span<const std::uint8_t> part) {
  if (part.empty()) return {};
  if (digest.api->digest_update(digest.ctx.get(), part.data(), part.size()) != 1) {
    return digest.failed(": EVP_DigestUpdate failed");
  }
  return {};
}

Result<void> finish_platform_digest(PlatformDigest& digest, std::span<std::uint8_t> out) {
  unsigned int length = 0;
  if (digest.api->digest_final_ex(digest.ctx.get(), out.data(), &length) != 1 ||
      length != out.size()) {
    return digest.failed(": EVP_DigestFinal_ex failed");
  }
  return {};
}

void free_platform_digest(PlatformDigest* digest) { delete digest; }

}  // namespace qv
