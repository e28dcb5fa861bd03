#include "platform/crypto_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/hex.h"

namespace qv {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& digest) {
  return encode_hex_lower(digest);
}

struct DigestVector {
  const char* name;
  std::string message;
  const char* sha256;
  const char* sha512;
};

// FIPS 180-4 example messages (one block, two blocks of each function, a million bytes).
const std::vector<DigestVector>& digest_vectors() {
  static const std::vector<DigestVector> vectors = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
       "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
       "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
       "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
       "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  };
  return vectors;
}

TEST(CryptoHash, Sha256MatchesTheStandardsVectors) {
  for (const DigestVector& v : digest_vectors()) {
    Result<Sha256Digest> digest = sha256(bytes_of(v.message));
    ASSERT_TRUE(digest.ok()) << v.name << ": " << digest.error().report();
    EXPECT_EQ(hex(digest.value()), v.sha256) << v.name;
  }
}

TEST(CryptoHash, Sha512MatchesTheStandardsVectors) {
  for (const DigestVector& v : digest_vectors()) {
    Result<Sha512Digest> digest = sha512({bytes_of(v.message)});
    ASSERT_TRUE(digest.ok()) << v.name << ": " << digest.error().report();
    EXPECT_EQ(hex(digest.value()), v.sha512) << v.name;
  }
}

// The parts are hashed as one concatenated message, whatever the cut points, including empty
// parts and cuts inside a 128-byte block.
TEST(CryptoHash, Sha512OfPartsIsTheDigestOfTheirConcatenation) {
  const std::string message = digest_vectors()[3].message + std::string(300, 'x');
  const std::span<const std::uint8_t> all = bytes_of(message);
  const std::string whole = hex(sha512({all}).value());
  const std::vector<std::vector<std::size_t>> cuts = {
      {0}, {1}, {32, 64}, {127, 128, 129}, {message.size()}, {5, 5, 5, 200}};
  for (const std::vector<std::size_t>& cut : cuts) {
    std::vector<std::span<const std::uint8_t>> parts;
    std::size_t from = 0;
    for (std::size_t to : cut) {
      parts.push_back(all.subspan(from, to - from));
      from = to;
    }
    parts.push_back(all.subspan(from));
    // The parts go in as one initializer list of five, padded with empty parts.
    while (parts.size() < 5) parts.push_back({});
    Result<Sha512Digest> digest = sha512({parts[0], parts[1], parts[2], parts[3], parts[4]});
    ASSERT_TRUE(digest.ok()) << digest.error().report();
    EXPECT_EQ(hex(digest.value()), whole) << "cut at " << cut.front();
  }
  EXPECT_EQ(hex(sha512({}).value()), digest_vectors()[0].sha512);
}

// A streamed digest is that of the pieces' concatenation, whatever the cut points: empty pieces,
// cuts inside a 64-byte block and on its edges, one piece, none.
TEST(CryptoHash, Sha256StreamOfPiecesIsTheDigestOfTheirConcatenation) {
  const std::string message = digest_vectors()[3].message + std::string(300, 'x');
  const std::span<const std::uint8_t> all = bytes_of(message);
  const std::string whole = hex(sha256(all).value());
  struct Case {
    std::span<const std::uint8_t> message;
    std::vector<std::size_t> cuts;
    std::string digest;
  };
  const Case cases[] = {
      {all, {}, whole},
      {all, {0, 0}, whole},
      {all, {1}, whole},
      {all, {63, 64, 65}, whole},
      {all, {5, 5, 5, 200, message.size()}, whole},
      {{}, {}, digest_vectors()[0].sha256},
      {{}, {0, 0}, digest_vectors()[0].sha256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.cuts));
    Result<Sha256Stream> stream = Sha256Stream::begin();
    ASSERT_TRUE(stream.ok()) << stream.error().report();
    std::size_t from = 0;
    for (std::size_t to : c.cuts) {
      ASSERT_TRUE(stream.value().update(c.message.subspan(from, to - from)).ok());
      from = to;
    }
    ASSERT_TRUE(stream.value().update(c.message.subspan(from)).ok());
    // A moved stream carries on where it was.
    Sha256Stream moved = std::move(stream).value();
    Result<Sha256Digest> digest = moved.finish();
    ASSERT_TRUE(digest.ok()) << digest.error().report();
    EXPECT_EQ(hex(digest.value()), c.digest);
  }
}

// The library is set up by whichever thread asks first; threads that race for it all get the
// right digest.
TEST(CryptoHash, FirstUseFromManyThreadsAtOnce) {
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      Result<Sha256Digest> a = sha256(bytes_of("abc"));
      Result<Sha512Digest> b = sha512({bytes_of("abc")});
      results[i] = (a.ok() ? hex(a.value()) : a.error().report()) + " " +
                   (b.ok() ? hex(b.value()) : b.error().report());
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& r : results) {
    EXPECT_EQ(r, std::string(digest_vectors()[1].sha256) + " " + digest_vectors()[1].sha512);
  }
}

}  // namespace
}  // namespace qv
