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

// A digest in progress: libcrypto's context, set up for one algorithm.
struct EvpDigest {
  const EvpDigestApi* api;
  const char* name;
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> ctx;

  Error failed(const char* why) const { return Error(std::string("cannot compute ") + name + why); }

  Result<void> feed(std::span<const std::uint8_t> part) {
    if (part.empty()) return {};
    if (api->digest_update(ctx.get(), part.data(), part.size()) != 1) {
      return failed(": EVP_DigestUpdate failed");
    }
    return {};
  }

  template <std::size_t N>
  Result<std::array<std::uint8_t, N>> end() {
    std::array<std::uint8_t, N> digest{};
    unsigned int length = 0;
    if (api->digest_final_ex(ctx.get(), digest.data(), &length) != 1 || length != N) {
      return failed(": EVP_DigestFinal_ex failed");
    }
    return digest;
  }
};

Result<EvpDigest> begin_digest(const char* name, const evp_md_st* (*EvpDigestApi::*algorithm)()) {
  const Result<EvpDigestApi>& loaded = evp_digest_api();
  if (!loaded.ok()) return Error(std::string("cannot compute ") + name, loaded.error());
  const EvpDigestApi& api = loaded.value();
  EvpDigest d{&api, name, {api.md_ctx_new(), api.md_ctx_free}};
  if (d.ctx == nullptr) return d.failed(": out of memory");
  if (api.digest_init_ex(d.ctx.get(), (api.*algorithm)(), nullptr) != 1) {
    return d.failed(": EVP_DigestInit_ex failed");
  }
  return d;
}

template <std::size_t N>
Result<std::array<std::uint8_t, N>> evp_digest(
    const char* name, const evp_md_st* (*EvpDigestApi::*algorithm)(),
    std::initializer_list<std::span<const std::uint8_t>> parts) {
  Result<EvpDigest> d = begin_digest(name, algorithm);
  if (!d.ok()) return d.error();
  for (std::span<const std::uint8_t> part : parts) {
    if (Result<void> r = d.value().feed(part); !r.ok()) return r.error();
  }
  return d.value().template end<N>();
}

}  // namespace

Result<Sha256Digest> sha256(std::span<const std::uint8_t> data) {
  return evp_digest<32>("SHA-256", &EvpDigestApi::sha256, {data});
}

Result<Sha512Digest> sha512(std::initializer_list<std::span<const std::uint8_t>> parts) {
  return evp_digest<64>("SHA-512", &EvpDigestApi::sha512, parts);
}

struct Sha256Stream::State : EvpDigest {};

Result<Sha256Stream> Sha256Stream::begin() {
  Result<EvpDigest> d = begin_digest("SHA-256", &EvpDigestApi::sha256);
  if (!d.ok()) return d.error();
  return Sha256Stream(new State{std::move(d).value()});
}

void Sha256Stream::free_state(State* state) { delete state; }

Result<void> Sha256Stream::update(std::span<const std::uint8_t> piece) {
  return state_->feed(piece);
}

Result<Sha256Digest> Sha256Stream::finish() { return state_->end<32>(); }

}  // namespace qv
