// Ed25519 verification on arbitrary key, message and signature texts, differentially against
// OpenSSL's EVP Ed25519.
//
// The input's first byte picks how the three inputs are made:
//   even: raw   - the key text, the signature text (each one length byte, then the text) and the
//                 message (the rest), exactly as given;
//   odd:  signed - a key pair derived from the next 32 bytes signs a message (one length byte,
//                 then the message) with OpenSSL; then the rest of the input, two bytes at a
//                 time, mutates the key, R, S, the message or the hex texts, and the last
//                 eight bytes set the letter case of the hex digits. Without mutations the
//                 signature is valid, so this reaches the accepting paths, not only refusals.
//
// Properties: every refusal is the one that the first fault calls for (hex, lengths, key point,
// then the signature equation), checked with a decoder and a curve test of the fuzzer's own
// (OpenSSL bignums); and the verdict equals OpenSSL's. The one allowed disagreement: OpenSSL
// accepts key encodings that RFC 8032 5.1.3 rejects (y >= p; x = 0 with the sign bit set), so
// for those keys only the refusal is checked and OpenSSL's verdict is ignored.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "base/hex.h"
#include "fuzz_check.h"
#include "updater/ed25519.h"

namespace qv::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

// Reads the input from the front; past its end every byte is 0 and every run is empty.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  bool empty() const { return data_.empty(); }
  std::uint8_t byte() {
    if (data_.empty()) return 0;
    const std::uint8_t b = data_.front();
    data_ = data_.subspan(1);
    return b;
  }
  Bytes take(std::size_t n) {
    n = std::min(n, data_.size());
    Bytes out(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
    data_ = data_.subspan(n);
    return out;
  }
  Bytes counted() { return take(byte()); }
  Bytes rest() { return take(data_.size()); }
  // The last `n` bytes, taken off the end.
  Bytes take_back(std::size_t n) {
    n = std::min(n, data_.size());
    Bytes out(data_.end() - static_cast<std::ptrdiff_t>(n), data_.end());
    data_ = data_.first(data_.size() - n);
    return out;
  }

 private:
  std::span<const std::uint8_t> data_;
};

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Encodings worth reaching directly: the eight small-order points (the identity among them),
// and encodings that 5.1.3 refuses but that name a point all the same.
constexpr std::string_view EDGE_ENCODINGS[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // identity
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8
    "0100000000000000000000000000000000000000000000000000000000000080",  // x = 0, sign bit
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // x = 0, sign bit
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // y = 2^255 - 1
    "5866666666666666666666666666666666666666666666666666666666666666",  // base point
};

// L, little-endian.
constexpr Key GROUP_ORDER = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// A hex reader of its own, apart from the one the verifier uses: the expected refusals are
// predicted from it, so a fault in the shared reader cannot hide itself.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Bytes> reference_hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]), low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

Bytes hex_decode_known(std::string_view text) { return *reference_hex_decode(text); }

// Lower-case hex, with the letters whose bit in `case_mask` is set written in capitals.
std::string hex_encode(std::span<const std::uint8_t> bytes, std::uint64_t case_mask) {
  std::string text;
  for (const std::uint8_t b : bytes) {
    for (const char c : {qv::HEX_DIGITS_LOWER[b >> 4], qv::HEX_DIGITS_LOWER[b & 15]}) {
      const bool upper = (case_mask >> (text.size() % 64)) & 1;
      text += (upper && c >= 'a') ? static_cast<char>(c - 'a' + 'A') : c;
    }
  }
  return text;
}

// What RFC 8032 5.1.3 makes of a key encoding.
enum class KeyClass { Point, NotAPoint, RefusedEncoding };

KeyClass classify_key(const Bytes& key) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* p = BN_new();
  BIGNUM* y = BN_new();
  BIGNUM* u = BN_new();
  BIGNUM* v = BN_new();
  BIGNUM* d = BN_new();
  BIGNUM* t = BN_new();
  BIGNUM* e = BN_new();
  check(ctx && p && y && u && v && d && t && e, "bignums allocate");
  BN_set_word(p, 1);
  BN_lshift(p, p, 255);
  BN_sub_word(p, 19);
  Bytes y_bytes = key;
  const bool sign = y_bytes[31] & 0x80;
  y_bytes[31] &= 0x7f;
  BN_lebin2bn(y_bytes.data(), 32, y);

  KeyClass result;
  if (BN_cmp(y, p) >= 0) {
    result = KeyClass::RefusedEncoding;
  } else {
    // d = -121665 / 121666; u = y^2 - 1, v = d y^2 + 1; x^2 = u / v.
    BN_set_word(t, 121666);
    BN_mod_inverse(d, t, p, ctx);
    BN_set_word(t, 121665);
    BN_mod_mul(d, d, t, p, ctx);
    BN_sub(d, p, d);
    BN_mod_sqr(t, y, p, ctx);
    BN_copy(u, t);
    BN_sub_word(u, 1);
    BN_nnmod(u, u, p, ctx);
    BN_mod_mul(v, d, t, p, ctx);
    BN_add_word(v, 1);
    BN_nnmod(v, v, p, ctx);
    if (BN_is_zero(u)) {
      result = sign ? KeyClass::RefusedEncoding : KeyClass::Point;  // x = 0
    } else {
      BN_mod_inverse(t, v, p, ctx);
      BN_mod_mul(t, t, u, p, ctx);  // x^2
      BN_copy(e, p);
      BN_sub_word(e, 1);
      BN_rshift1(e, e);
      BN_mod_exp(t, t, e, p, ctx);  // Euler's criterion: 1 for a square
      result = BN_is_one(t) ? KeyClass::Point : KeyClass::NotAPoint;
    }
  }
  for (BIGNUM* n : {p, y, u, v, d, t, e}) BN_free(n);
  BN_CTX_free(ctx);
  return result;
}

bool openssl_verifies(const Bytes& key, const Bytes& message, const Bytes& signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  check(ctx != nullptr, "EVP_MD_CTX_new");
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(),
                                   message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// The public key and signature of `message` under the key pair with private seed `seed`.
void openssl_sign(const Bytes& seed, const Bytes& message, Bytes& key, Bytes& signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  check(pkey != nullptr, "a 32-byte seed makes a private key");
  key.assign(32, 0);
  std::size_t key_len = key.size();
  check(EVP_PKEY_get_raw_public_key(pkey, key.data(), &key_len) == 1 && key_len == 32,
        "the public key of a private key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  signature.assign(64, 0);
  std::size_t sig_len = signature.size();
  check(ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestSign(ctx, signature.data(), &sig_len, message.data(), message.size()) == 1 &&
            sig_len == 64,
        "OpenSSL signs");
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
}

void flip_bit(std::span<std::uint8_t> bytes, unsigned bit) {
  if (!bytes.empty()) bytes[(bit / 8) % bytes.size()] ^= static_cast<std::uint8_t>(1u << (bit % 8));
}

// S + L over 256 bits: the same scalar, no longer below L.
void add_group_order(std::span<std::uint8_t> s) {
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = s[i] + GROUP_ORDER[i] + carry;
    s[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
}

// One text mutation: drop the last character, append a digit, put a non-hex character in, or
// prefix a space.
void mutate_text(std::string& text, std::uint8_t arg) {
  switch ((arg >> 1) & 3) {
    case 0:
      if (!text.empty()) text.pop_back();
      break;
    case 1: text += '0'; break;
    case 2:
      if (!text.empty()) text[(arg >> 3) % text.size()] = 'g';
      break;
    default: text.insert(text.begin(), ' ');
  }
}

struct Case {
  std::string key_hex;
  Bytes message;
  std::string signature_hex;
  bool known_valid = false;  // an unmutated OpenSSL signature
};

Case signed_case(Reader& in) {
  Bytes seed = in.take(32);
  seed.resize(32, 0);
  Bytes message = in.counted();
  std::uint64_t case_mask = 0;
  for (const std::uint8_t b : in.take_back(8)) case_mask = case_mask << 8 | b;
  Bytes key, signature;
  openssl_sign(seed, message, key, signature);
  const std::span<std::uint8_t> r = std::span(signature).first(32);
  const std::span<std::uint8_t> s = std::span(signature).last(32);

  bool mutated = false;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> text_mutations;
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    const std::uint8_t arg = in.byte();
    mutated = true;
    switch (op % 12) {
      case 0: flip_bit(key, arg); break;
      case 1: flip_bit(r, arg); break;
      case 2: flip_bit(s, arg); break;
      case 3:
        if (message.empty())
          message.push_back(arg);
        else
          flip_bit(message, arg + 256u * in.byte());
        break;
      case 4: add_group_order(s); break;
      case 5: {
        Bytes bytes = in.take(32);
        bytes.resize(32, 0);
        std::copy(bytes.begin(), bytes.end(), s.begin());
        break;
      }
      case 6: key = hex_decode_known(EDGE_ENCODINGS[arg % std::size(EDGE_ENCODINGS)]); break;
      case 7: {
        const Bytes edge = hex_decode_known(EDGE_ENCODINGS[arg % std::size(EDGE_ENCODINGS)]);
        std::copy(edge.begin(), edge.end(), r.begin());
        break;
      }
      case 8: key[31] ^= 0x80; break;  // the other sign of x
      case 9:
        std::fill(s.begin(), s.end(), 0);
        s[0] = arg % 9;
        break;
      case 10: message = in.counted(); break;  // the signature was made over another message
      default: text_mutations.emplace_back(op, arg); break;
    }
  }
  Case c{hex_encode(key, case_mask), message, hex_encode(signature, ~case_mask), !mutated};
  for (const auto& [op, arg] : text_mutations) {
    mutate_text((arg & 1) ? c.signature_hex : c.key_hex, arg);
  }
  return c;
}

void check_verdict(const Case& c) {
  const Result<void> ours = verify_ed25519_signature(c.key_hex, c.message, c.signature_hex);
  const std::string message = ours.ok() ? "" : ours.error().message();
  const auto refused_with = [&](std::string_view text) { return !ours.ok() && message == text; };
  const auto refused_starting = [&](std::string_view prefix) {
    return !ours.ok() && message.starts_with(prefix) && message.size() > prefix.size();
  };

  const std::optional<Bytes> key = reference_hex_decode(c.key_hex);
  if (!key) {
    check(refused_starting("Invalid public key hex: "), "a key that is not hex is refused as such");
    return;
  }
  if (key->size() != 32) {
    check(refused_with("Invalid Ed25519 public key length (must be 32 bytes)"),
          "a key of another length is refused as such");
    return;
  }
  const KeyClass key_class = classify_key(*key);
  if (key_class != KeyClass::Point) {
    check(refused_starting("Invalid Ed25519 verifying key point: "),
          "a key encoding that RFC 8032 5.1.3 refuses is refused as such");
    return;
  }
  const std::optional<Bytes> signature = reference_hex_decode(c.signature_hex);
  if (!signature) {
    check(refused_starting("Invalid signature hex: "),
          "a signature that is not hex is refused as such");
    return;
  }
  if (signature->size() != 64) {
    check(refused_with("Invalid Ed25519 signature length (must be 64 bytes)"),
          "a signature of another length is refused as such");
    return;
  }
  const bool openssl = openssl_verifies(*key, c.message, *signature);
  if (c.known_valid) check(openssl, "OpenSSL verifies its own signature");
  check(ours.ok() == openssl, "the verdict is OpenSSL's");
  if (!ours.ok()) {
    check(refused_starting("Ed25519 cryptographic signature mismatch: "),
          "a signature that does not verify is refused as a mismatch");
  }
}

}  // namespace
}  // namespace qv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::fuzz;
  Reader in(std::span(data, size));
  Case c;
  if (in.byte() % 2 == 0) {
    c.key_hex = as_text(in.counted());
    c.signature_hex = as_text(in.counted());
    c.message = in.rest();
  } else {
    c = signed_case(in);
  }
  check_verdict(c);
  return 0;
}
