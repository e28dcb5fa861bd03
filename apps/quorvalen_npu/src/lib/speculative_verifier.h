#ifndef QV_QUORVALEN_NPU_LIB_SPECULATIVE_VERIFIER_H_
#define QV_QUORVALEN_NPU_LIB_SPECULATIVE_VERIFIER_H_

#include <cstdint>
#include <span>
#include <vector>

namespace qv {

// The outcome of verifying one draft, owned by the caller.
struct SpeculativeResult {
  std::vector<std::uint32_t> accepted_tokens;  // the accepted prefix of the draft, in order
  float speedup;                               // 1.0 + 0.55 * accepted_tokens.size()
};

// Keeps the longest prefix of the draft whose acceptance values reach `acceptance_threshold`.
// The acceptance value of position i is min(target_probs[i] / max(draft_probs[i], 1e-6), 1.0)
// in single precision, where a NaN draft probability counts as 1e-6 and a NaN ratio as 1.0. The
// first rejected position ends the verification; later positions are not examined. A NaN
// threshold accepts nothing. The three runs have the same length; should they not, positions
// beyond the shortest are not examined. Pure; safe to call from any thread.
SpeculativeResult verify_draft_tokens(float acceptance_threshold,
                                      std::span<const std::uint32_t> draft_tokens,
                                      std::span<const float> draft_probs,
                                      std::span<const float> target_probs);

}  // namespace qv

#endif  // QV_QUORVALEN_NPU_LIB_SPECULATIVE_VERIFIER_H_
