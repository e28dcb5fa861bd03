#include "updater/background_sha256.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/hex.h"
#include "platform/crypto_hash.h"

namespace qv {
namespace {

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;
constexpr char EMPTY_SHA256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::vector<std::uint8_t> message(std::size_t size) {
  std::mt19937 random(static_cast<std::uint32_t>(size));
  std::vector<std::uint8_t> bytes(size);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

std::string hex(const Result<Sha256Digest>& digest) {
  if (!digest.ok()) return "error: " + digest.error().report();
  return encode_hex_lower(digest.value());
}

// The owner's side as a download plays it: pieces written behind the published end of one
// buffer, and, where a case says so, the buffer moved to a new place after a piece (its old place
// overwritten and freed, so that a thread still reading there would hash the wrong bytes).
TEST(BackgroundSha256, DigestsWhatWasPublishedHoweverItArrived) {
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
    std::optional<std::size_t> move_after;  // the index of the piece after which it moves
  };
  const Case cases[] = {
      {"one piece within a batch", {1000}, std::nullopt},
      {"16 KiB pieces over three batches and a part batch", std::vector<std::size_t>(200, 16 * KIB),
       std::nullopt},
      {"one-byte pieces", std::vector<std::size_t>(3000, 1), std::nullopt},
      {"one piece of more than two slices", {9 * MIB + 5}, std::nullopt},
      {"moved within a batch", {100, 200, 300}, 0},
      {"moved after more than a batch", {MIB + MIB / 2, MIB + MIB / 2, 7}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t total = 0;
    for (std::size_t piece : c.pieces) total += piece;
    const std::vector<std::uint8_t> expected = message(total);

    BackgroundSha256 digest;
    digest.begin();
    std::vector<std::uint8_t> buffer(total);
    std::size_t filled = 0;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      std::copy_n(expected.begin() + static_cast<std::ptrdiff_t>(filled), c.pieces[i],
                  buffer.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += c.pieces[i];
      digest.publish(buffer.data(), filled);
      if (c.move_after == i) {
        digest.wait_until_hashed();
        std::vector<std::uint8_t> moved(buffer);
        std::fill(buffer.begin(), buffer.end(), std::uint8_t{0xA5});
        buffer = std::move(moved);
      }
    }
    EXPECT_EQ(hex(digest.finish()), hex(sha256(expected)));
  }
}

TEST(BackgroundSha256, DigestsNoBytesAsTheEmptyMessage) {
  BackgroundSha256 begun;
  begun.begin();
  EXPECT_EQ(hex(begun.finish()), EMPTY_SHA256);
  // The download asks for a digest even when no head came: nothing was begun.
  BackgroundSha256 never_begun;
  EXPECT_EQ(hex(never_begun.finish()), EMPTY_SHA256);
}

}  // namespace
}  // namespace qv
