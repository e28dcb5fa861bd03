#ifndef QV_QUORVALEN_NPU_RELEASE_SIGNING_KEY_H_
#define QV_QUORVALEN_NPU_RELEASE_SIGNING_KEY_H_

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "quorvalen_npu_release/pass_phrase.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace qv {

// An Ed25519 private key, held by OpenSSL's libcrypto (EVP). Owns its EVP_PKEY, which wipes the
// key bytes when it is freed; every buffer this class fills with key material (the PEM text) is
// wiped with OPENSSL_cleanse before it is released. No message of this class contains key
// material or a pass phrase. Move-only; one key may be used by one thread at a time.
class SigningKey {
 public:
  // The most work that opening an encrypted key may ask for; a key file that asks for more is
  // refused before anything is derived or asked, since OpenSSL would spend on the derivation
  // whatever the file says before the pass phrase can be found wrong (2^31-1 PBKDF2 iterations
  // take minutes). PBKDF2 (and PKCS#5 v1.5, PKCS#12) iterations: 10,000,000, about 1.7 s with
  // HMAC-SHA-256 here, 16 times OWASP's 600,000. scrypt's N*r*p: 2^22, 32 times what keygen
  // writes (N=16384, r=8, p=1).
  static constexpr std::uint64_t MAX_PBKDF2_ITERATIONS = 10'000'000;
  static constexpr std::uint64_t MAX_SCRYPT_COST = std::uint64_t{1} << 22;

  // A fresh key from OpenSSL's random generator.
  static Result<SigningKey> generate();

  // Where the pass phrase of an encrypted key comes from; asked at most once, and only for an
  // encrypted key.
  using PassPhraseSource = std::function<Result<PassPhrase>()>;

  // The key in the PEM text of a PKCS#8 private key: unencrypted ("-----BEGIN PRIVATE KEY-----",
  // the form `openssl genpkey` writes and `openssl pkey` reads) or encrypted ("-----BEGIN
  // ENCRYPTED PRIVATE KEY-----", opened with the pass phrase from `pass_phrase`). Refuses any
  // other key type, a wrong pass phrase, anything that is not such a PEM text, and a text that
  // holds more than the one key: the BEGIN line must come first, and nothing but white space
  // may follow the END line. An encrypted key whose derivation asks for more than the bounds
  // above is refused without asking for its pass phrase.
  static Result<SigningKey> from_pkcs8_pem(std::span<const std::uint8_t> file,
                                           const PassPhraseSource& pass_phrase);

  // The key in the private file `path` (read_private_file: refused when its group or others may
  // access it), as from_pkcs8_pem reads it. The file's bytes are wiped once read.
  static Result<SigningKey> from_private_file(const std::filesystem::path& path,
                                              const PassPhraseSource& pass_phrase);

  SigningKey(SigningKey&&) noexcept = default;
  SigningKey& operator=(SigningKey&&) noexcept = default;
  ~SigningKey();

  // Writes the key as PKCS#8 PEM to a new private file (create_private_file: mode 0600, never
  // over an existing file): encrypted with `encrypt_with` when it is given, as PBES2 with the
  // scrypt key derivation (N = 16384, r = 8, p = 1, a fresh 16-byte salt: what `openssl pkcs8
  // -topk8 -scrypt` writes) and AES-256-CBC; unencrypted otherwise.
  Result<void> write_private_file(const std::filesystem::path& path,
                                  const PassPhrase* encrypt_with) const;

  // The 32-byte public key as 64 lowercase hexadecimal characters.
  const std::string& public_key_hex() const { return public_key_hex_; }

  // The pure Ed25519 signature (RFC 8032, no context, no pre-hash) of `message`.
  Result<std::array<std::uint8_t, 64>> sign(std::span<const std::uint8_t> message) const;

 private:
  // Writes the key as PKCS#8 PEM (encrypted with `encrypt_with` when given) to `sink`, which
  // must not keep the bytes beyond the call: they are wiped when it returns.
  Result<void> write_pkcs8_pem(
      const PassPhrase* encrypt_with,
      const std::function<Result<void>(std::span<const std::uint8_t>)>& sink) const;

  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  SigningKey(std::unique_ptr<EVP_PKEY, Free> key, std::string public_key_hex)
      : key_(std::move(key)), public_key_hex_(std::move(public_key_hex)) {}
  static Result<SigningKey> adopt(EVP_PKEY* raw);

  std::unique_ptr<EVP_PKEY, Free> key_;
  std::string public_key_hex_;
};

}  // namespace qv

#endif  // QV_QUORVALEN_NPU_RELEASE_SIGNING_KEY_H_
