#ifndef QV_UPDATER_TESTING_ED25519_TEST_SUPPORT_H_
#define QV_UPDATER_TESTING_ED25519_TEST_SUPPORT_H_

#include <array>
#include <cstdint>
#include <vector>

#include "updater/edwards25519.h"

namespace qv::ed25519_test {

// The 64-byte signature with S + L in place of S: the same scalar modulo L, but not canonical.
// S < L < 2^253, so the sum still fits in S's 32 little-endian bytes.
inline std::vector<std::uint8_t> with_s_plus_group_order(std::vector<std::uint8_t> sig) {
  const std::array<std::uint8_t, 32> l = edwards25519::u256_to_le_bytes(edwards25519::GROUP_ORDER);
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + l[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return sig;
}

}  // namespace qv::ed25519_test

#endif  // QV_UPDATER_TESTING_ED25519_TEST_SUPPORT_H_
