// The version rule on arbitrary texts. `is_newer_version` must be a strict weak ordering whatever
// the bytes: irreflexive, asymmetric, transitive, and with "neither is newer" an equivalence
// that the ordering respects. A broken ordering would let two offers each count as newer than
// the other, or an offer count as newer than itself.

#include <cstddef>
#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "updater/version_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qv::is_newer_version;
  using qv::fuzz::check;
  FuzzedDataProvider input(data, size);
  const std::string a = input.ConsumeRandomLengthString();
  const std::string b = input.ConsumeRandomLengthString();
  const std::string c = input.ConsumeRemainingBytesAsString();

  const bool ab = is_newer_version(a, b);
  const bool ba = is_newer_version(b, a);
  const bool bc = is_newer_version(b, c);
  const bool cb = is_newer_version(c, b);
  const bool ac = is_newer_version(a, c);
  const bool ca = is_newer_version(c, a);

  check(!is_newer_version(a, a) && !is_newer_version(b, b) && !is_newer_version(c, c),
        "no version is newer than itself");
  check(!(ab && ba) && !(bc && cb) && !(ac && ca), "at most one of a < b and b < a");
  check(!(ab && bc) || ac, "newer is transitive");
  check(!(cb && ba) || ca, "newer is transitive");
  if (!ab && !ba) {  // a and b are the same version
    check(ac == bc && ca == cb, "versions that are the same compare alike with any other");
  }
  return 0;
}
