#include "updater/ed25519.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/hex.h"
#include "platform/crypto_hash.h"
#include "testing/subprocess.h"
#include "updater/edwards25519.h"
#include "updater/signer_key.h"
#include "updater_testing/ed25519_test_support.h"

namespace qv {
namespace {

namespace ec = edwards25519;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> unhex(std::string_view text) { return decode_hex(text).value(); }

std::array<std::uint8_t, 32> unhex32(std::string_view text) {
  std::vector<std::uint8_t> bytes = unhex(text);
  std::array<std::uint8_t, 32> out{};
  EXPECT_EQ(bytes.size(), 32u) << text;
  std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), 32), out.begin());
  return out;
}

std::string verdict(const Result<void>& r) { return r.ok() ? "valid" : r.error().message(); }

// The eight points of order dividing 8, by their canonical encodings.
const std::vector<std::string> SMALL_ORDER_POINTS = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // identity
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",  // order 8
};

// ---------------------------------------------------------------------------------------------
// The curve arithmetic underneath, checked against facts of the curve rather than against
// itself.

TEST(Edwards25519, ConstantsAndBasePointAreTheCurves) {
  const auto bytes_hex = [](const std::array<std::uint8_t, 32>& b) { return encode_hex_lower(b); };
  EXPECT_EQ(bytes_hex(ec::fe_to_bytes(ec::CURVE_D)),
            "a3785913ca4deb75abd841414d0a700098e879777940c78c73fe6f2bee6c0352");
  EXPECT_TRUE(ec::fe_equal(ec::fe_square(ec::SQRT_MINUS_ONE), ec::fe_neg(ec::fe_from_u64(1))));
  EXPECT_EQ(bytes_hex(ec::point_encode(ec::BASE_POINT)),
            "5866666666666666666666666666666666666666666666666666666666666666");
  // [L]B is the identity and [L-1]B is -B: B has order exactly L (L is prime).
  const ec::U256 l_minus_one = ec::u256_sub(ec::GROUP_ORDER, ec::U256{1, 0, 0, 0});
  EXPECT_TRUE(ec::point_is_identity(
      ec::double_scalar_multiply(ec::GROUP_ORDER, ec::BASE_POINT, {}, ec::IDENTITY)));
  EXPECT_EQ(bytes_hex(ec::point_encode(
                ec::double_scalar_multiply(l_minus_one, ec::BASE_POINT, {}, ec::IDENTITY))),
            bytes_hex(ec::point_encode(ec::point_negate(ec::BASE_POINT))));
  EXPECT_FALSE(ec::point_has_small_order(ec::BASE_POINT));
}

TEST(Edwards25519, FieldEncodingIsCanonical) {
  // Values at and just above p come out reduced; p - 1 stays as it is.
  const ec::Fe p_minus_one = ec::fe_neg(ec::fe_from_u64(1));
  EXPECT_EQ(encode_hex_lower(ec::fe_to_bytes(p_minus_one)),
            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_TRUE(ec::fe_is_zero(ec::fe_add(p_minus_one, ec::fe_from_u64(1))));
  EXPECT_EQ(encode_hex_lower(ec::fe_to_bytes(ec::fe_add(p_minus_one, ec::fe_from_u64(19)))),
            "1200000000000000000000000000000000000000000000000000000000000000");
  // All limbs at their largest (2^255 - 1 = p + 18) is 18.
  const ec::Fe all_ones{
      {ec::LIMB_MASK, ec::LIMB_MASK, ec::LIMB_MASK, ec::LIMB_MASK, ec::LIMB_MASK}};
  EXPECT_EQ(encode_hex_lower(ec::fe_to_bytes(all_ones)),
            "1200000000000000000000000000000000000000000000000000000000000000");
  // a * (1/a) = 1 for a value with every limb in use.
  const ec::Fe a = ec::fe_from_bytes(
      unhex32("0123456789abcdeffedcba98765432100f1e2d3c4b5a69788796a5b4c3d2e1f0"));
  EXPECT_TRUE(ec::fe_equal(ec::fe_mul(a, ec::fe_invert(a)), ec::fe_from_u64(1)));
}

TEST(Edwards25519, WideScalarReduction) {
  // 2^512 - 1 mod L, and L itself, and L + 5 spread over 64 bytes.
  std::array<std::uint8_t, 64> all_ones;
  all_ones.fill(0xff);
  EXPECT_EQ(encode_hex_lower(ec::u256_to_le_bytes(ec::scalar_reduce_wide(all_ones))),
            "000f9c44e31106a447938568a71b0ed065bef517d273ecce3d9a307c1b419903");
  std::array<std::uint8_t, 64> l_plus_5{};
  const std::array<std::uint8_t, 32> l = ec::u256_to_le_bytes(ec::GROUP_ORDER);
  std::copy(l.begin(), l.end(), l_plus_5.begin());
  l_plus_5[0] += 5;
  EXPECT_EQ(ec::scalar_reduce_wide(l_plus_5), (ec::U256{5, 0, 0, 0}));
}

TEST(Edwards25519, SmallOrderPointsAreRecognised) {
  for (const std::string& hex : SMALL_ORDER_POINTS) {
    const ec::DecodedPoint p = ec::point_decode(unhex32(hex));
    ASSERT_EQ(p.fault, ec::DecodeFault::None) << hex;
    EXPECT_TRUE(ec::point_has_small_order(p.point)) << hex;
    EXPECT_EQ(encode_hex_lower(ec::point_encode(p.point)), hex);
  }
}

// ---------------------------------------------------------------------------------------------
// Verification.

struct Rfc8032Vector {
  const char* name;
  const char* public_key;
  std::string message_hex;
  const char* signature;
};

// RFC 8032 section 7.1.
const std::vector<Rfc8032Vector>& rfc8032_vectors() {
  static const std::vector<Rfc8032Vector> vectors = {
      {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
       "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"TEST 1024", "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
       "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98"
       "fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23fb1433ddf73be84d8"
       "79de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
       "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc"
       "1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4fe"
       "ba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
       "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbef"
       "efd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7"
       "aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
       "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2"
       "d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24"
       "554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
       "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc"
       "2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b07"
       "07e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
       "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51a"
       "ddd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429e"
       "c96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
       "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c"
       "42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8"
       "ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
       "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08"
       "d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649"
       "de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
       "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a3"
       "2ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e"
       "6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
       "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b5"
       "0d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1"
       "369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
       "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c"
       "0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0",
       "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23"
       "c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
      {"TEST SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       // SHA-512("abc")
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c6"
       "6431e0303dca179c138ac17ad9bef1177331a704"},
  };
  return vectors;
}

TEST(Ed25519, Rfc8032VectorsVerifyAndTheirAlterationsDoNot) {
  for (const Rfc8032Vector& v : rfc8032_vectors()) {
    const std::vector<std::uint8_t> message = unhex(v.message_hex);
    EXPECT_EQ(verdict(verify_ed25519_signature(v.public_key, message, v.signature)), "valid")
        << v.name;
    std::vector<std::uint8_t> longer = message;
    longer.push_back(0);
    EXPECT_NE(verdict(verify_ed25519_signature(v.public_key, longer, v.signature)), "valid")
        << v.name;
    std::string other_r = v.signature;
    other_r[0] = other_r[0] == '0' ? '1' : '0';
    EXPECT_NE(verdict(verify_ed25519_signature(v.public_key, message, other_r)), "valid") << v.name;
  }
  EXPECT_EQ(encode_hex_lower(sha512({bytes_of("abc")}).value()), rfc8032_vectors()[4].message_hex);
}

// Every case of the Wycheproof EdDSA file, whose verdicts agree with the rule implemented here.
TEST(Ed25519, AllWycheproofCasesGetTheirExpectedVerdict) {
  std::ifstream in(testing::native_path(QV_WYCHEPROOF_ED25519_JSON), std::ios::binary);
  ASSERT_TRUE(in) << "cannot open " << QV_WYCHEPROOF_ED25519_JSON;
  const nlohmann::json doc = nlohmann::json::parse(in);
  int cases = 0, valid = 0;
  for (const nlohmann::json& group : doc.at("testGroups")) {
    const std::string key = group.at("publicKey").at("pk").get<std::string>();
    for (const nlohmann::json& test : group.at("tests")) {
      const std::vector<std::uint8_t> message = unhex(test.at("msg").get<std::string>());
      const Result<void> r =
          verify_ed25519_signature(key, message, test.at("sig").get<std::string>());
      const std::string expected = test.at("result").get<std::string>();
      ASSERT_TRUE(expected == "valid" || expected == "invalid") << expected;
      EXPECT_EQ(r.ok(), expected == "valid")
          << "tcId " << test.at("tcId") << " (" << test.at("comment") << "): " << verdict(r);
      ++cases;
      valid += expected == "valid";
    }
  }
  EXPECT_EQ(cases, doc.at("numberOfTests").get<int>());
  EXPECT_EQ(cases, 151);
  EXPECT_GT(valid, 0);
}

// The signature text with S + L in place of S.
std::string plus_group_order(const std::string& signature_hex) {
  return encode_hex_lower(ed25519_test::with_s_plus_group_order(unhex(signature_hex)));
}

// Each fault, in the order the checks are made: the first one found is the one reported.
TEST(Ed25519, ReportsTheFirstFaultInOrder) {
  const Rfc8032Vector& v = rfc8032_vectors()[2];  // TEST 3
  const std::string key = v.public_key;
  const std::string sig = v.signature;
  const std::vector<std::uint8_t> message = unhex(v.message_hex);
  const std::string zeros62(62, '0');
  struct Case {
    const char* fault;
    std::string key;
    std::vector<std::uint8_t> message;
    std::string signature;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"key not hex", "zz" + zeros62, message, sig,
       "Invalid public key hex: Invalid character 'z' at position 0"},
      {"key odd length, signature bad too", "0" + zeros62, message, "",
       "Invalid public key hex: Odd number of digits"},
      {"key 31 bytes", zeros62, message, sig,
       "Invalid Ed25519 public key length (must be 32 bytes)"},
      {"key 33 bytes", key + "00", message, sig,
       "Invalid Ed25519 public key length (must be 32 bytes)"},
      {"key y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", message,
       sig, "Invalid Ed25519 verifying key point: y coordinate is not below 2^255 - 19"},
      {"key y = p + 1 (identity, not canonical)",
       "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", message, sig,
       "Invalid Ed25519 verifying key point: y coordinate is not below 2^255 - 19"},
      {"key x = 0 with sign bit",
       "0100000000000000000000000000000000000000000000000000000000000080", message, sig,
       "Invalid Ed25519 verifying key point: x coordinate is 0 but its sign bit is set"},
      {"key y = -1, x = 0 with sign bit",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", message, sig,
       "Invalid Ed25519 verifying key point: x coordinate is 0 but its sign bit is set"},
      {"key y = 2, not on the curve",
       "0200000000000000000000000000000000000000000000000000000000000000", message, "zz",
       "Invalid Ed25519 verifying key point: no curve point has this y coordinate"},
      {"signature odd length", key, message, sig.substr(1),
       "Invalid signature hex: Odd number of digits"},
      {"signature not hex", key, message, sig.substr(0, 5) + "x" + sig.substr(6),
       "Invalid signature hex: Invalid character 'x' at position 5"},
      {"signature 63 bytes", key, message, sig.substr(2),
       "Invalid Ed25519 signature length (must be 64 bytes)"},
      {"signature 65 bytes", key, message, sig + "00",
       "Invalid Ed25519 signature length (must be 64 bytes)"},
      {"signature empty", key, message, "", "Invalid Ed25519 signature length (must be 64 bytes)"},
      {"S + L (not canonical)", key, message, plus_group_order(sig),
       "Ed25519 cryptographic signature mismatch: S is not below the group order"},
      {"S all ones", key, message, sig.substr(0, 64) + std::string(64, 'f'),
       "Ed25519 cryptographic signature mismatch: S is not below the group order"},
      // S = L is S = 0 modulo L: with the identity as key and as R the equation holds (see
      // SmallOrderKeysAreNotRefusedByVerification), so only the bound refuses it.
      {"S = L exactly", SMALL_ORDER_POINTS[0], message,
       plus_group_order(SMALL_ORDER_POINTS[0] + std::string(64, '0')),
       "Ed25519 cryptographic signature mismatch: S is not below the group order"},
      {"wrong message", key, unhex("af83"), sig,
       "Ed25519 cryptographic signature mismatch: [S]B - [k]A does not encode to R"},
      {"another key", rfc8032_vectors()[1].public_key, message, sig,
       "Ed25519 cryptographic signature mismatch: [S]B - [k]A does not encode to R"},
      {"the right inputs", key, message, sig, "valid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verdict(verify_ed25519_signature(c.key, c.message, c.signature)), c.expected)
        << c.fault;
  }
}

TEST(Ed25519, HexLetterCaseDoesNotMatter) {
  for (const Rfc8032Vector& v : rfc8032_vectors()) {
    std::string upper_sig = v.signature, upper_key = v.public_key;
    for (char& c : upper_sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<std::uint8_t> message = unhex(v.message_hex);
    EXPECT_EQ(verdict(verify_ed25519_signature(v.public_key, message, upper_sig)), "valid")
        << v.name;
    EXPECT_EQ(verdict(verify_ed25519_signature(upper_key, message, upper_sig)), "valid") << v.name;
  }
}

// The cofactorless rule refuses no key for its order: with the identity as key, R = identity and
// S = 0 verify any message (which is why the compiled-in key must not be such a point).
TEST(Ed25519, SmallOrderKeysAreNotRefusedByVerification) {
  const std::string& identity = SMALL_ORDER_POINTS[0];
  EXPECT_EQ(verdict(verify_ed25519_signature(identity, bytes_of("any message"),
                                             identity + std::string(64, '0'))),
            "valid");
  EXPECT_EQ(verdict(verify_ed25519_signature(identity, bytes_of("another"),
                                             identity + std::string(64, '0'))),
            "valid");
}

// ---------------------------------------------------------------------------------------------
// The compiled-in signer key.

TEST(SignerKey, RefusesKeysThatAreNotPointsOrHaveSmallOrder) {
  // A key of large order with a torsion component (A + T, T of order 8) is not of small order.
  const ec::Point a = ec::point_decode(unhex32(rfc8032_vectors()[0].public_key)).point;
  const ec::Point t = ec::point_decode(unhex32(SMALL_ORDER_POINTS[4])).point;
  const std::string mixed = encode_hex_lower(ec::point_encode(ec::point_add(a, t)));
  struct Case {
    std::string key;
    SignerKeyFault fault;
  };
  std::vector<Case> cases = {
      {std::string(OTA_PUBLIC_KEY_HEX), SignerKeyFault::None},
      {rfc8032_vectors()[0].public_key, SignerKeyFault::None},
      {"D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A", SignerKeyFault::None},
      {mixed, SignerKeyFault::None},
      {std::string(63, '1'), SignerKeyFault::NotHex},
      {std::string(66, '1'), SignerKeyFault::NotHex},
      {"g" + std::string(63, '1'), SignerKeyFault::NotHex},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       SignerKeyFault::NotAPoint},
      {"0100000000000000000000000000000000000000000000000000000000000080",
       SignerKeyFault::NotAPoint},
      {"0200000000000000000000000000000000000000000000000000000000000000",
       SignerKeyFault::NotAPoint},
  };
  for (const std::string& p : SMALL_ORDER_POINTS) cases.push_back({p, SignerKeyFault::SmallOrder});
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(check_signer_key(c.key)), static_cast<int>(c.fault)) << c.key;
  }
  EXPECT_NE(mixed, rfc8032_vectors()[0].public_key);
}

}  // namespace
}  // namespace qv
