#include "quorvalen_npu_release/signing_key.h"

#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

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
constexpr std::size_t MAX_KEY_FILE_BYTES = std::size_t{16} * 1024;

// The scrypt parameters of an encrypted key file: those of `openssl pkcs8 -topk8 -scrypt`, about
// 16 MiB of memory per derivation, within the 32 MiB that OpenSSL allows when it decrypts.
constexpr std::uint64_t SCRYPT_N = 16384;
constexpr std::uint64_t SCRYPT_R = 8;
constexpr std::uint64_t SCRYPT_P = 1;
// A fresh random salt of 128 bits for every key, as NIST SP 800-132 asks (OpenSSL 3.0 would
// take 64 by default).
constexpr int SALT_BYTES = 16;

// The state of the PEM reader's pass-phrase callback: the source, asked at most once, and what
// it gave. OpenSSL may call the callback more than once for one key.
struct PassPhraseRequest {
  const SigningKey::PassPhraseSource* source;
  std::optional<PassPhrase> phrase;
  std::optional<Error> error;
};

// The pass-phrase callback of the PEM reader (a C callback: nothing may be thrown through it).
int give_pass_phrase(char* buffer, int size, int, void* user) {
  auto* request = static_cast<PassPhraseRequest*>(user);
  try {
    if (!request->phrase && !request->error) {
      Result<PassPhrase> phrase = (*request->source)();
      if (phrase.ok()) {
        request->phrase = std::move(phrase.value());
      } else {
        request->error = phrase.error();
      }
    }
  } catch (const std::exception&) {  // std::bad_alloc
    request->error = Error("out of memory while asking for the pass phrase");
  }
  if (!request->phrase) return -1;
  const std::string_view text = request->phrase->text();
  if (text.size() > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buffer, text.data(), text.size());
  return static_cast<int>(text.size());
}

// The pass-phrase callback for an unencrypted key, which needs none.
int refuse_pass_phrase(char*, int, int, void*) { return -1; }

// The labels of the PEM block of a PKCS#8 private key, unencrypted and encrypted.
constexpr std::string_view PLAIN_LABEL = "PRIVATE KEY";
constexpr std::string_view ENCRYPTED_LABEL = "ENCRYPTED PRIVATE KEY";

// The line of `text` that starts at `at`, without its line ending (LF or CRLF), and where the
// next line starts.
std::string_view line_at(std::string_view text, std::size_t at, std::size_t& next) {
  const std::size_t end = text.find('\n', at);
  next = end == std::string_view::npos ? text.size() : end + 1;
  std::string_view line = text.substr(at, (end == std::string_view::npos ? text.size() : end) - at);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The one PEM block of a key file, up to the end of its END line, and whether it is encrypted.
// The file must begin with the block's BEGIN line and hold nothing but white space after its END
// line: a second key, or text that someone appended, is refused rather than silently ignored.
struct KeyBlock {
  std::span<const std::uint8_t> pem;
  bool encrypted = false;
};
Result<KeyBlock> key_block(std::span<const std::uint8_t> file) {
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  std::size_t next = 0;
  const std::string_view first = line_at(text, 0, next);
  std::string_view label;
  for (std::string_view candidate : {PLAIN_LABEL, ENCRYPTED_LABEL}) {
    if (first == "-----BEGIN " + std::string(candidate) + "-----") label = candidate;
  }
  if (label.empty()) {
    return Error(
        "not a PKCS#8 PEM private key: the file does not begin with -----BEGIN PRIVATE "
        "KEY----- or -----BEGIN ENCRYPTED PRIVATE KEY-----");
  }
  const std::string end_line = "-----END " + std::string(label) + "-----";
  for (std::size_t at = next; at < text.size(); at = next) {
    if (line_at(text, at, next) != end_line) continue;
    const std::string_view rest = text.substr(next);
    if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      return Error(rest.find("-----BEGIN ") != std::string_view::npos
                       ? "more than one PEM block: a key file holds exactly one key"
                       : "text after the key's END line: a key file holds the key and nothing "
                         "else");
    }
    return KeyBlock{file.first(next), label == ENCRYPTED_LABEL};
  }
  return Error("not a PKCS#8 PEM private key: no " + end_line + " line");
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct SigFree {
  void operator()(X509_SIG* sig) const { X509_SIG_free(sig); }
};
struct PbeParamFree {
  void operator()(PBEPARAM* p) const { PBEPARAM_free(p); }
};
struct Pbe2ParamFree {
  void operator()(PBE2PARAM* p) const { PBE2PARAM_free(p); }
};
struct Pbkdf2ParamFree {
  void operator()(PBKDF2PARAM* p) const { PBKDF2PARAM_free(p); }
};
struct ScryptParamsFree {
  void operator()(SCRYPT_PARAMS* p) const { SCRYPT_PARAMS_free(p); }
};

// The value of a non-negative ASN.1 INTEGER; UINT64_MAX for one that is absent, negative or too
// large, which every bound below refuses.
std::uint64_t integer_value(const ASN1_INTEGER* n) {
  std::uint64_t value = 0;
  if (n == nullptr || ASN1_INTEGER_get_uint64(&value, n) != 1) return UINT64_MAX;
  return value;
}

Error too_costly(const std::string& what, std::uint64_t bound) {
  return Error("the key's encryption asks for " + what + ", more than the " +
               std::to_string(bound) +
               " that this tool derives a key with: the whole derivation would run before a "
               "pass phrase could be found wrong");
}

// Refuses, before any key is derived, an encrypted key (the PEM block `pem`) whose key derivation
// asks for more work than SigningKey::MAX_PBKDF2_ITERATIONS or SigningKey::MAX_SCRYPT_COST: a
// derivation runs before the pass phrase can be found wrong, and OpenSSL runs whatever the file
// asks. What cannot be read here is left to the key reader to refuse.
Result<void> check_key_derivation(std::span<const std::uint8_t> pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<X509_SIG, SigFree> sig(
      bio ? PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!sig) return {};
  const X509_ALGOR* scheme = nullptr;
  X509_SIG_get0(sig.get(), &scheme, nullptr);
  if (OBJ_obj2nid(scheme->algorithm) != NID_pbes2) {
    // The PKCS#5 v1.5 and PKCS#12 schemes: a salt and an iteration count.
    std::unique_ptr<PBEPARAM, PbeParamFree> pbe(static_cast<PBEPARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), scheme->parameter)));
    if (pbe && integer_value(pbe->iter) > SigningKey::MAX_PBKDF2_ITERATIONS) {
      return too_costly(std::to_string(integer_value(pbe->iter)) + " iterations",
                        SigningKey::MAX_PBKDF2_ITERATIONS);
    }
    return {};
  }
  std::unique_ptr<PBE2PARAM, Pbe2ParamFree> pbe2(static_cast<PBE2PARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), scheme->parameter)));
  if (!pbe2 || pbe2->keyfunc == nullptr) return {};
  const ASN1_TYPE* kdf = pbe2->keyfunc->parameter;
  switch (OBJ_obj2nid(pbe2->keyfunc->algorithm)) {
    case NID_id_pbkdf2: {
      std::unique_ptr<PBKDF2PARAM, Pbkdf2ParamFree> params(
          static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf)));
      if (params && integer_value(params->iter) > SigningKey::MAX_PBKDF2_ITERATIONS) {
        return too_costly(std::to_string(integer_value(params->iter)) + " PBKDF2 iterations",
                          SigningKey::MAX_PBKDF2_ITERATIONS);
      }
      return {};
    }
    case NID_id_scrypt: {
      std::unique_ptr<SCRYPT_PARAMS, ScryptParamsFree> params(static_cast<SCRYPT_PARAMS*>(
          ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), kdf)));
      if (!params) return {};
      const std::uint64_t n = integer_value(params->costParameter);
      const std::uint64_t r = integer_value(params->blockSize);
      const std::uint64_t p = integer_value(params->parallelizationParameter);
      // N*r*p without overflow: each factor is at least 1 for a key that opens at all.
      const std::uint64_t bound = SigningKey::MAX_SCRYPT_COST;
      if (n > bound || r > bound || p > bound || (n != 0 && r > bound / n) ||
          (n * r != 0 && p > bound / (n * r))) {
        return too_costly("scrypt N=" + std::to_string(n) + " r=" + std::to_string(r) +
                              " p=" + std::to_string(p) + " (N*r*p)",
                          bound);
      }
      return {};
    }
    default: return {};
  }
}
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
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

Result<SigningKey> SigningKey::from_pkcs8_pem(std::span<const std::uint8_t> file,
                                              const PassPhraseSource& pass_phrase) {
  Result<KeyBlock> block = key_block(file);
  if (!block.ok()) return block.error();
  const std::span<const std::uint8_t> pem = block.value().pem;
  if (block.value().encrypted) {
    if (Result<void> bounded = check_key_derivation(pem); !bounded.ok()) return bounded.error();
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return openssl_error("Cannot read the key");
  PassPhraseRequest request{&pass_phrase, std::nullopt, std::nullopt};
  EVP_PKEY* key = block.value().encrypted
                      ? PEM_read_bio_PrivateKey(bio.get(), nullptr, give_pass_phrase, &request)
                      : PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_pass_phrase, nullptr);
  if (key == nullptr) {
    if (request.error) {
      ERR_clear_error();
      return *request.error;
    }
    if (request.phrase) {
      ERR_clear_error();
      return Error(
          "the pass phrase does not open the key (a wrong pass phrase, or a damaged "
          "key file)");
    }
    return openssl_error("not a PEM private key that OpenSSL reads");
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

Result<SigningKey> SigningKey::from_private_file(const std::filesystem::path& path,
                                                 const PassPhraseSource& pass_phrase) {
  std::vector<std::uint8_t> buffer(MAX_KEY_FILE_BYTES);
  Result<std::size_t> length = read_private_file(path, buffer);
  Result<SigningKey> key =
      length.ok() ? from_pkcs8_pem(std::span(buffer).first(length.value()), pass_phrase)
                  : length.error();
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (!key.ok()) return Error("Cannot use the key file '" + path_display(path) + "'", key.error());
  return key;
}

Result<void> SigningKey::write_private_file(const std::filesystem::path& path,
                                            const PassPhrase* encrypt_with) const {
  return write_pkcs8_pem(encrypt_with, [&](std::span<const std::uint8_t> pem) {
    return create_private_file(path, pem);
  });
}

Result<void> SigningKey::write_pkcs8_pem(
    const PassPhrase* encrypt_with,
    const std::function<Result<void>(std::span<const std::uint8_t>)>& sink) const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
  if (!bio) return openssl_error("Cannot write the key");
  if (encrypt_with == nullptr) {
    if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                      nullptr) != 1) {
      return openssl_error("Cannot write the key");
    }
  } else {
    // PKCS8_PRIV_KEY_INFO wipes the key bytes it holds when it is freed.
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(EVP_PKEY2PKCS8(key_.get()));
    X509_ALGOR* scheme = PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, SALT_BYTES, nullptr,
                                               SCRYPT_N, SCRYPT_R, SCRYPT_P);
    if (!info || scheme == nullptr) {
      X509_ALGOR_free(scheme);
      return openssl_error("Cannot encrypt the key");
    }
    const std::string_view phrase = encrypt_with->text();
    // On success the encrypted key owns `scheme`.
    std::unique_ptr<X509_SIG, SigFree> encrypted(
        PKCS8_set0_pbe(phrase.data(), static_cast<int>(phrase.size()), info.get(), scheme));
    if (!encrypted) {
      X509_ALGOR_free(scheme);
      return openssl_error("Cannot encrypt the key");
    }
    if (PEM_write_bio_PKCS8(bio.get(), encrypted.get()) != 1) {
      return openssl_error("Cannot write the key");
    }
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
