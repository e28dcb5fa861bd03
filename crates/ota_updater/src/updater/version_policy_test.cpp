#include "updater/version_policy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

struct Case {
  std::string offered;
  std::string running;
  bool newer;
};

TEST(IsNewerVersion, Table) {
  // One case a row, its comment beside it.
  // clang-format off
  const std::vector<Case> cases = {
      {"1.2.10", "1.2.9", true},  // numeric, not textual
      {"1.2.9", "1.2.10", false},
      {"1.2", "1.2.0", false},  // missing positions are 0
      {"1.2.0", "1.2", false},
      {"1.2.0.1", "1.2", true},
      {"0.2.0", "0.1.0", true},
      {"0.1.0", "0.1.0", false},
      {"0.1", "0.1.0", false},
      {"0.0.9", "0.1.0", false},
      {"2.0.0-beta", "2.0", false},  // the last piece is dropped: 2.0
      {"2.0.0-beta", "1.9", true},
      {"1.x.5", "1.5", false},  // reads as 1.5
      {"1.x.5", "1.4.9", true},
      {"v0.2.0", "0.1.0", true},
      {"vvv0.2.0", "v0.1.0", true},
      {"vv1", "0.9", true},
      {"V1", "0.1.0", false},  // uppercase V stays, the piece is dropped: no numbers at all
      {"V1.2", "1", true},     // reads as 2
      {"v", "0", false},
      {"+1", "0.9", true},
      {"++1", "0.9", false},  // only a single plus sign
      {"+", "0", false},
      {"-1", "0", false},  // a minus sign does not read
      {"1.-1.0", "1", false},
      {"1.+2", "1.1", true},
      {"1..2", "1.2", false},  // the empty piece is dropped, so this reads as 1.2
      {"1..2", "1.1", true},
      {".1", "0.9", true},  // reads as 1
      {"", "0.1.0", false},
      {"", "", false},
      {"0.1.0", "", true},
      {"007.0", "7", false},  // leading zeros
      {"18446744073709551615", "18446744073709551614", true},  // largest u64
      {"18446744073709551616", "0", false},  // 20 digits, one past u64: dropped
      {"1.99999999999999999999.2", "1.3", false},  // 20-digit piece dropped: reads as 1.2
      {"1.99999999999999999999.2", "1.1", true},
      {" 0.1.0 ", "0.1.0", false},  // surrounding spaces trimmed
      {" 0.2.0\t\n", "0.1.0", true},
      {"0.1 .0", "0.1.0", false},  // inner space: "1 " does not read, so this is 0.0
      {"\xE3\x80\x80" "0.2.0" "\xE3\x80\x80", "0.1.0", true},  // U+3000 padding
      {"\xC2\xA0" "v0.2.0" "\xE2\x80\xA8", "0.1.0", true},      // U+00A0, U+2028
      {"\xE2\x80\x8B" "1.0", "0.5", false},  // U+200B is not White_Space: the piece is dropped
      {"v 1.0", "0.5", false},                 // no trimming after the v: " 1" is dropped
      {"0.2\xC3\xA9", "0.1.9", false},           // non-ASCII in a piece: reads as 0
      {"\xFF" "0.2.0", "0.1.0", true},   // a malformed byte spoils its piece only: 2.0
      {"0.2.1\xE3\x80", "0.2.0", false},  // a truncated sequence is not white space: 0.2
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(is_newer_version(c.offered, c.running), c.newer)
        << "'" << c.offered << "' vs '" << c.running << "'";
  }
}

}  // namespace
}  // namespace qv
