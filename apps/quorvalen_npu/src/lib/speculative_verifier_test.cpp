#include "lib/speculative_verifier.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

constexpr float FLOAT_NAN = std::numeric_limits<float>::quiet_NaN();
constexpr float FLOAT_INFINITY = std::numeric_limits<float>::infinity();

// The draft that the reports verify; acceptance values 1.0, 1.0, 0.98947370 and 0.9375.
const std::vector<std::uint32_t> TOKENS = {101, 102, 103, 104};
const std::vector<float> DRAFT = {0.9f, 0.85f, 0.95f, 0.8f};
const std::vector<float> TARGET = {0.92f, 0.88f, 0.94f, 0.75f};

TEST(SpeculativeVerifier, ThresholdsOnTheBuiltInDraft) {
  struct Case {
    float threshold;
    std::vector<std::uint32_t> accepted;
    float speedup;
  };
  const Case cases[] = {
      {0.75f, {101, 102, 103, 104}, 3.2f},
      {0.9375f, {101, 102, 103, 104}, 3.2f},  // reaching the threshold exactly passes
      {std::nextafter(0.9375f, 1.0f), {101, 102, 103}, 2.65f},
      {0.95f, {101, 102, 103}, 2.65f},
      {1.0f, {101, 102}, 2.1f},  // only the ratios capped at 1.0 reach it
      {std::nextafter(1.0f, 2.0f), {}, 1.0f},
      {FLOAT_INFINITY, {}, 1.0f},
      {FLOAT_NAN, {}, 1.0f},  // every comparison with NaN fails
      {0.0f, {101, 102, 103, 104}, 3.2f},
      {-FLOAT_INFINITY, {101, 102, 103, 104}, 3.2f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    const SpeculativeResult r = verify_draft_tokens(c.threshold, TOKENS, DRAFT, TARGET);
    EXPECT_EQ(r.accepted_tokens, c.accepted);
    EXPECT_EQ(bits(r.speedup), bits(c.speedup));
  }
}

TEST(SpeculativeVerifier, SpeedupPerAcceptedCount) {
  // 1.0 + 0.55 * n in single precision, n accepted of a long enough draft.
  const float expected[] = {1.0f, 1.55f, 2.1f, 2.65f, 3.2f, 3.75f};
  for (std::size_t n = 0; n < 6; ++n) {
    std::vector<std::uint32_t> tokens(n + 1, 7);
    std::vector<float> draft(n + 1, 0.5f), target(n + 1, 0.5f);
    target[n] = 0.0f;  // the first rejection
    const SpeculativeResult r = verify_draft_tokens(0.75f, tokens, draft, target);
    EXPECT_EQ(r.accepted_tokens.size(), n);
    EXPECT_EQ(bits(r.speedup), bits(expected[n])) << n;
  }
}

TEST(SpeculativeVerifier, ProbabilityEdgeCases) {
  struct Case {
    const char* name;
    std::vector<float> draft;
    std::vector<float> target;
    std::vector<std::uint32_t> accepted;
  };
  const Case cases[] = {
      // A draft probability of 0 (or below, or NaN) counts as 1e-6.
      {"zero draft", {0.0f, 0.0f}, {1e-6f, 0.5e-6f}, {1}},
      {"negative draft", {-1.0f}, {1e-6f}, {1}},
      {"nan draft", {FLOAT_NAN, FLOAT_NAN}, {0.5f, 0.5e-6f}, {1}},
      // A NaN ratio counts as 1.0.
      {"nan target", {0.5f}, {FLOAT_NAN}, {1}},
      {"infinite target", {0.5f}, {FLOAT_INFINITY}, {1}},
      // The first rejection ends the run although positions 2 and 3 would pass.
      {"rejection in the middle", {0.9f, 0.9f, 0.9f, 0.9f}, {0.9f, 0.1f, 0.9f, 0.9f}, {1}},
      {"empty draft", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> tokens;
    for (std::size_t i = 0; i < c.draft.size(); ++i)
      tokens.push_back(static_cast<std::uint32_t>(i + 1));
    const SpeculativeResult r = verify_draft_tokens(0.75f, tokens, c.draft, c.target);
    EXPECT_EQ(r.accepted_tokens, c.accepted);
  }
}

TEST(SpeculativeVerifier, RunsOfUnequalLengthStopAtTheShortest) {
  const std::vector<float> two_targets = {0.92f, 0.88f};
  const SpeculativeResult r = verify_draft_tokens(0.75f, TOKENS, DRAFT, two_targets);
  EXPECT_EQ(r.accepted_tokens, (std::vector<std::uint32_t>{101, 102}));
}

}  // namespace
}  // namespace qv
