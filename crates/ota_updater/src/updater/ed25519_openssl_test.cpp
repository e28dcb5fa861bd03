// Differential test of verify_ed25519_signature against OpenSSL's Ed25519, and a round trip
// through the openssl command line (how the tests of the download sign their builds). Linux only:
// it links the system libcrypto directly, which the program itself never does.

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/hex.h"
#include "testing/subprocess.h"
#include "updater/ed25519.h"
#include "updater/edwards25519.h"
#include "updater_testing/ed25519_test_support.h"

namespace qv {
namespace {

namespace ec = edwards25519;

using Bytes = std::vector<std::uint8_t>;

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// A key pair made by OpenSSL from a 32-byte seed (so the run is repeatable from the test's seed).
struct KeyPair {
  Pkey key;
  Bytes public_key;
};

KeyPair openssl_key_pair(const Bytes& seed) {
  KeyPair pair;
  pair.key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  EXPECT_NE(pair.key, nullptr);
  std::size_t length = 32;
  pair.public_key.resize(32);
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(pair.key.get(), pair.public_key.data(), &length), 1);
  return pair;
}

Bytes openssl_sign(EVP_PKEY* key, const Bytes& message) {
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes sig(64);
  std::size_t length = sig.size();
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &length, message.data(), message.size()), 1);
  return sig;
}

// OpenSSL's verdict on a raw 32-byte key, as the EVP interface gives it.
bool openssl_verifies(const Bytes& public_key, const Bytes& message, const Bytes& sig) {
  Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (key == nullptr) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

// The two encodings that RFC 8032 5.1.3 refuses and OpenSSL does not.
enum class KeyEncoding { Canonical, YNotBelowPrime, ZeroXWithSignBit };

KeyEncoding key_encoding(const Bytes& key) {
  std::array<std::uint8_t, 32> y{};
  std::copy(key.begin(), key.end(), y.begin());
  const bool sign = y[31] & 0x80;
  y[31] &= 0x7f;
  const ec::U256 value = ec::u256_from_le_bytes(y.data());
  if (!ec::u256_less(value, ec::FIELD_PRIME)) return KeyEncoding::YNotBelowPrime;
  // x = 0 exactly when y = 1 or y = -1.
  const ec::U256 minus_one = ec::u256_sub(ec::FIELD_PRIME, ec::U256{1, 0, 0, 0});
  if (sign && (value == ec::U256{1, 0, 0, 0} || value == minus_one)) {
    return KeyEncoding::ZeroXWithSignBit;
  }
  return KeyEncoding::Canonical;
}

Bytes flip_bit(Bytes bytes, std::size_t bit) {
  bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  return bytes;
}

Bytes le_bytes(const ec::U256& value) {
  const std::array<std::uint8_t, 32> b = ec::u256_to_le_bytes(value);
  return Bytes(b.begin(), b.end());
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The canonical encodings of the eight points of order dividing 8, and encodings of some of them
// that are not canonical (y + p, and x = 0 with the sign bit set).
std::vector<Bytes> small_order_encodings() {
  const std::vector<std::string> hex = {
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
      // Not canonical:
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // y = p + 1, sign
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // y = p, sign
      "0100000000000000000000000000000000000000000000000000000000000080",  // y = 1, sign
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // y = -1, sign
  };
  std::vector<Bytes> out;
  for (const std::string& h : hex) out.push_back(decode_hex(h).value());
  return out;
}

struct Tally {
  int cases = 0;
  int both_accept = 0;
  int both_reject = 0;
  std::map<std::string, int> accepted_differences;  // by kind
  std::map<std::string, int> by_kind;               // cases by kind of input
};

// Runs one case through both verifiers; a disagreement fails the test unless it is the known one
// (OpenSSL accepting a key encoding that 5.1.3 refuses).
void compare(Tally& tally, const std::string& kind, const Bytes& key, const Bytes& message,
             const Bytes& sig) {
  ++tally.cases;
  ++tally.by_kind[kind];
  const Result<void> ours =
      verify_ed25519_signature(encode_hex_lower(key), message, encode_hex_lower(sig));
  const bool theirs = openssl_verifies(key, message, sig);
  // Whatever OpenSSL says, a key encoding that 5.1.3 refuses must be refused, for that reason.
  const KeyEncoding encoding = key_encoding(key);
  if (encoding != KeyEncoding::Canonical) {
    const std::string expected =
        encoding == KeyEncoding::YNotBelowPrime
            ? "Invalid Ed25519 verifying key point: y coordinate is not below 2^255 - 19"
            : "Invalid Ed25519 verifying key point: x coordinate is 0 but its sign bit is set";
    EXPECT_EQ(ours.ok() ? "valid" : ours.error().message(), expected)
        << kind << ": key " << encode_hex_lower(key);
  }
  if (ours.ok() == theirs) {
    ++(theirs ? tally.both_accept : tally.both_reject);
    return;
  }
  if (theirs && !ours.ok() && encoding != KeyEncoding::Canonical) {
    ++tally.accepted_differences[encoding == KeyEncoding::YNotBelowPrime ? "key y >= p"
                                                                         : "key x = 0, sign 1"];
    return;
  }
  ADD_FAILURE() << kind << ": ours " << (ours.ok() ? "valid" : ours.error().message())
                << ", OpenSSL " << (theirs ? "valid" : "invalid") << "\n  key "
                << encode_hex_lower(key) << "\n  msg " << encode_hex_lower(message) << "\n  sig "
                << encode_hex_lower(sig);
}

TEST(Ed25519Differential, AgreesWithOpenSslExceptOnKeyEncodingsRfc8032Refuses) {
  std::mt19937_64 rng(0x0ed25519);
  const auto random_bytes = [&rng](std::size_t n) {
    Bytes out(n);
    for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
  };
  const auto random_below = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  Tally tally;

  // Real signatures by OpenSSL, and mutations of each.
  for (int i = 0; i < 250; ++i) {
    const KeyPair pair = openssl_key_pair(random_bytes(32));
    const Bytes message = random_bytes(i < 4 ? i : random_below(300));
    const Bytes sig = openssl_sign(pair.key.get(), message);
    const Bytes& key = pair.public_key;
    compare(tally, "genuine", key, message, sig);
    if (!message.empty()) {
      compare(tally, "message bit flip", key, flip_bit(message, random_below(message.size() * 8)),
              sig);
    }
    compare(tally, "message extended", key, concat(message, {0}), sig);
    compare(tally, "R bit flip", key, message, flip_bit(sig, random_below(256)));
    compare(tally, "S bit flip", key, message, flip_bit(sig, 256 + random_below(256)));
    compare(tally, "S + L", key, message, ed25519_test::with_s_plus_group_order(sig));
    for (int k = 0; k < 3; ++k) {
      compare(tally, "key bit flip", flip_bit(key, random_below(256)), message, sig);
    }
    compare(tally, "key sign flip", flip_bit(key, 255), message, sig);
    compare(tally, "random signature", key, message, random_bytes(64));
    // R of another point kept, S canonical random.
    Bytes s_random = sig;
    const Bytes s = le_bytes(ec::scalar_reduce_wide([&] {
      std::array<std::uint8_t, 64> wide{};
      for (std::uint8_t& b : wide) b = static_cast<std::uint8_t>(rng());
      return wide;
    }()));
    std::copy(s.begin(), s.end(), s_random.begin() + 32);
    compare(tally, "random canonical S", key, message, s_random);
    // Random 32 bytes as a key (about half are not points).
    compare(tally, "random key", random_bytes(32), message, sig);
  }

  // Small-order and non-canonical keys and R values, with S = 0, S = 1 and random S.
  const std::vector<Bytes> small = small_order_encodings();
  for (const Bytes& key : small) {
    for (const Bytes& r : small) {
      for (int m = 0; m < 3; ++m) {
        const Bytes message = random_bytes(m == 0 ? 0 : 1 + random_below(64));
        const Bytes zero(32, 0);
        Bytes one(32, 0);
        one[0] = 1;
        compare(tally, "small-order key and R, S = 0", key, message, concat(r, zero));
        compare(tally, "small-order key and R, S = 1", key, message, concat(r, one));
        compare(tally, "small-order key and R, S random", key, message,
                concat(r, le_bytes(ec::U256{rng(), rng(), rng(), rng() >> 4})));
      }
    }
  }

  // Every y in [p, 2^255) with both signs as the key, against R = identity and S = 0 (valid for
  // the identity key) and against a genuine signature.
  const KeyPair pair = openssl_key_pair(random_bytes(32));
  const Bytes message = random_bytes(40);
  const Bytes genuine = openssl_sign(pair.key.get(), message);
  for (int k = 0; k < 19; ++k) {
    for (int sign = 0; sign < 2; ++sign) {
      Bytes key = le_bytes(ec::FIELD_PRIME);
      key[0] = static_cast<std::uint8_t>(key[0] + k);
      if (sign) key[31] |= 0x80;
      compare(tally, "key y >= p", key, message, concat(small[0], Bytes(32, 0)));
      compare(tally, "key y >= p", key, message, genuine);
    }
  }

  std::cout << "differential cases: " << tally.cases << " (both accept " << tally.both_accept
            << ", both reject " << tally.both_reject << ")\n";
  for (const auto& [kind, n] : tally.by_kind) std::cout << "  " << kind << ": " << n << "\n";
  for (const auto& [kind, n] : tally.accepted_differences) {
    std::cout << "accepted difference (OpenSSL valid, ours refuses the key), " << kind << ": " << n
              << "\n";
  }
  // The cases above are built so that each outcome occurs; a run where one does not would mean
  // that a verifier was not really exercised.
  EXPECT_GE(tally.cases, 4000);
  EXPECT_GE(tally.both_accept, 250);
  EXPECT_GT(tally.accepted_differences["key y >= p"], 0);
  EXPECT_GT(tally.accepted_differences["key x = 0, sign 1"], 0);
}

// A signature made by the openssl command line (as the download tests make theirs) verifies,
// over a digest text with and without a trailing newline and in upper case.
TEST(Ed25519Differential, OpensslCommandLineSignaturesVerify) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("qv_ed25519_cli_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  const std::string key_pem = (dir / "key.pem").string();
  const testing::ProcessOutput gen = testing::run_process(
      "/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", key_pem});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  const testing::ProcessOutput pub = testing::run_process(
      "/usr/bin/openssl", {"pkey", "-in", key_pem, "-pubout", "-outform", "DER"});
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  ASSERT_EQ(pub.out.size(), 44u);  // SubjectPublicKeyInfo: 12 bytes of header, then the key
  const std::string key_hex = encode_hex_lower(Bytes(pub.out.end() - 32, pub.out.end()));

  const std::vector<std::string> messages = {
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n",
      "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
  };
  for (const std::string& text : messages) {
    const std::string msg_path = (dir / "msg").string();
    std::ofstream(msg_path, std::ios::binary) << text;
    const testing::ProcessOutput sig = testing::run_process(
        "/usr/bin/openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", key_pem, "-in", msg_path});
    ASSERT_EQ(sig.exit_code, 0) << sig.err;
    ASSERT_EQ(sig.out.size(), 64u);
    const std::string sig_hex = encode_hex_lower(Bytes(sig.out.begin(), sig.out.end()));
    const Bytes message(text.begin(), text.end());
    const Result<void> r = verify_ed25519_signature(key_hex, message, sig_hex);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    // The same signature does not cover the other texts.
    for (const std::string& other : messages) {
      if (other == text) continue;
      EXPECT_FALSE(
          verify_ed25519_signature(key_hex, Bytes(other.begin(), other.end()), sig_hex).ok());
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv
