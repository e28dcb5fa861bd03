#include "lib/speculative_verifier.h"

#include <algorithm>
#include <cstddef>

namespace qv {

SpeculativeResult verify_draft_tokens(float acceptance_threshold,
                                      std::span<const std::uint32_t> draft_tokens,
                                      std::span<const float> draft_probs,
                                      std::span<const float> target_probs) {
  SpeculativeResult result;
  const std::size_t length =
      std::min({draft_tokens.size(), draft_probs.size(), target_probs.size()});
  for (std::size_t i = 0; i < length; ++i) {
    // Written as comparisons that fail on NaN, so a NaN draft probability gives the floor and a
    // NaN ratio gives 1.0.
    const float q = draft_probs[i] > 1e-6f ? draft_probs[i] : 1e-6f;
    const float r = target_probs[i] / q;
    const float a = r < 1.0f ? r : 1.0f;
    if (!(a >= acceptance_threshold)) break;
    result.accepted_tokens.push_back(draft_tokens[i]);
  }
  result.speedup = 1.0f + 0.55f * static_cast<float>(result.accepted_tokens.size());
  return result;
}

}  // namespace qv
