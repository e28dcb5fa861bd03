#include "quorvalen_npu_release/signing_key.h"

#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/hex.h"
#include "platform/file_system.h"
#include "quorvalen_npu_release/private_file.h"

namespace qv {
namespace {

// OpenSSL's description of its most recent error, and the queue emptied. Describes what failed
// (e.g. "no start line"), never the data it failed on.
Error openssl_error(const std::string& message) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return Error(message);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Error(message, Error(text));
}

// Larger than any PEM text of an Ed25519 key (about 120 bytes), and than most other keys'.
constexpr std::size_t MAX_KEY_FILE_BYTES = 16 * 1024;

// The pass-phrase callback of the PEM reader: there is no pass phrase, so an encrypted key fails
// to read instead of prompting on the terminal.
int refuse_pass_phrase(char*, int, int, void*) { return -1; }

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

void SigningKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

SigningKey::~SigningKey() = default;

Result<SigningKey> SigningKey::adopt(EVP_PKEY* raw) {
  std::unique_ptr<EVP_PKEY, Free> key(raw);
  std::array<std::uint8_t, 32> public_key{};
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 ||
      length != public_key.size()) {
    return openssl_error("Cannot read the public half of the key");
  }
  return SigningKey(std::move(key), encode_hex_lower(public_key));
}

Result<SigningKey> SigningKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return openssl_error("Cannot generate an Ed25519 key");
  return adopt(key);
}

Result<SigningKey> SigningKey::from_pkcs8_pem(std::span<const std::uint8_t> pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return openssl_error("Cannot read the key");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_pass_phrase, nullptr);
  if (key == nullptr) {
    return openssl_error("not an unencrypted PEM private key (PKCS#8, as keygen writes it)");
  }
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    const char* type = EVP_PKEY_get0_type_name(key);
    const std::string message = std::string("not an Ed25519 private key but ") +
                                (type != nullptr ? type : "another kind of") + " key";
    EVP_PKEY_free(key);
    return Error(message);
  }
  return adopt(key);
}

Result<SigningKey> SigningKey::from_private_file(const std::filesystem::path& path) {
  std::vector<std::uint8_t> buffer(MAX_KEY_FILE_BYTES);
  Result<std::size_t> length = read_private_file(path, buffer);
  Result<SigningKey> key =
      length.ok() ? from_pkcs8_pem(std::span(buffer).first(length.value())) : length.error();
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (!key.ok()) return Error("Cannot use the key file '" + path_display(path) + "'", key.error());
  return key;
}

Result<void> SigningKey::write_private_file(const std::filesystem::path& path) const {
  return write_pkcs8_pem(
      [&](std::span<const std::uint8_t> pem) { return create_private_file(path, pem); });
}

Result<void> SigningKey::write_pkcs8_pem(
    const std::function<Result<void>(std::span<const std::uint8_t>)>& sink) const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
  if (!bio) return openssl_error("Cannot write the key");
  if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                    nullptr) != 1) {
    return openssl_error("Cannot write the key");
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0 || data == nullptr) return openssl_error("Cannot write the key");
  Result<void> written = sink(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)));
  OPENSSL_cleanse(data, static_cast<std::size_t>(length));
  return written;
}

Result<std::array<std::uint8_t, 64>> SigningKey::sign(std::span<const std::uint8_t> message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> signature{};
  std::size_t length = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size()) {
    return openssl_error("Ed25519 signing failed");
  }
  return signature;
}

}  // namespace qv
