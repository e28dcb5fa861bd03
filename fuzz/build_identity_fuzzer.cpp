// The readers of a build's identity record on arbitrary bytes: the bytes of a downloaded build
// once its signature holds, and whatever file the release tool is pointed at. Every input must
// end in a record or an error (the sanitizers catch a read out of bounds; libFuzzer's time limit
// catches work that the headers could make unbounded).
//
// Properties: an accepted record is well formed (a build version, a 64-digit key, names); the
// dispatcher agrees with the reader of the format it picked; and the record written back with
// the layout that builds are made with decodes to the same record.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz_check.h"
#include "updater/build_identity.h"
#include "updater/identity_note.h"
#include "updater/version_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qv::fuzz::check;
  const std::span<const std::uint8_t> image(data, size);
  const qv::Result<qv::BuildIdentity> id = qv::read_build_identity(image);
  const bool elf = size >= 4 && data[0] == 0x7f && data[1] == 'E';
  const qv::Result<qv::BuildIdentity> by_format =
      elf ? qv::read_elf_identity(image) : qv::read_pe_identity(image);
  if (!id.ok()) return 0;

  const qv::BuildIdentity& r = id.value();
  check(qv::is_build_version(r.version), "an accepted record has a build version");
  check(r.public_key_hex.size() == 64, "an accepted record has a 64-digit key");
  check(!r.product.empty() && !r.platform.empty(), "an accepted record names product and platform");
  check(by_format.ok() && by_format.value() == r, "the dispatcher reads as the format's reader");

  const qv::IdentityNote note =
      qv::make_identity_note(r.product, r.platform, r.version, r.public_key_hex);
  const std::span<const std::uint8_t> description =
      std::span<const std::uint8_t>(note.bytes).subspan(12 + qv::IDENTITY_NAME_PADDED);
  const qv::Result<qv::BuildIdentity> again = qv::decode_identity_description(description);
  check(again.ok() && again.value() == r, "a record written back decodes to itself");
  return 0;
}
