#ifndef QV_OTA_UPDATER_IDENTITY_NOTE_H_
#define QV_OTA_UPDATER_IDENTITY_NOTE_H_

// The identity record that every executable of this project carries, as it lies in the file:
// one ELF note (the Elf64_Nhdr layout: name size, description size and type, then the name and
// the description, each padded to four bytes). On Linux it sits in a note section of its own, so
// that `readelf -n` lists it; on Windows the same bytes form a PE section of their own (see
// build_identity.h for why not the version resource).
//
// The description is IDENTITY_DESC_SIZE bytes: four lines of text, "product=", "platform=",
// "version=" and "key=" each followed by its value and a line feed, in that order, then NUL
// bytes to the end. Its fixed size lets a release step or a test rewrite the text in place.
//
// Header-only and constexpr, so that the generated source of each executable (cmake/QvIdentity
// .cmake) builds its record at compile time from the same layout that the reader parses.

#include <cstddef>
#include <cstdint>
#include <string_view>

// Section names: attributes need string literals, so these are macros.
#define QV_ELF_IDENTITY_SECTION ".note.quorvalen.identity"
#define QV_PE_IDENTITY_SECTION ".qvid"

namespace qv {

inline constexpr std::string_view IDENTITY_NOTE_NAME = "Quorvalen";  // stored with its NUL
inline constexpr std::uint32_t IDENTITY_NOTE_TYPE = 1;
inline constexpr std::size_t IDENTITY_NAME_SIZE = IDENTITY_NOTE_NAME.size() + 1;
inline constexpr std::size_t IDENTITY_NAME_PADDED = (IDENTITY_NAME_SIZE + 3) / 4 * 4;
inline constexpr std::size_t IDENTITY_DESC_SIZE = 192;
inline constexpr std::size_t IDENTITY_NOTE_SIZE = 12 + IDENTITY_NAME_PADDED + IDENTITY_DESC_SIZE;
inline constexpr std::string_view IDENTITY_FIELDS[] = {"product", "platform", "version", "key"};

// The record's bytes, little-endian like both formats on x86-64; notes are 4-byte aligned.
struct alignas(4) IdentityNote {
  unsigned char bytes[IDENTITY_NOTE_SIZE];
};

// The record naming `product`, `platform`, `version` and `public_key_hex`. Values that do not fit
// write past the array, which stops the compilation of a constant expression (the generated
// source is one).
constexpr IdentityNote make_identity_note(std::string_view product, std::string_view platform,
                                          std::string_view version,
                                          std::string_view public_key_hex) {
  IdentityNote note{};
  std::size_t at = 0;
  const auto put_u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) note.bytes[at++] = static_cast<unsigned char>(v >> (8 * i));
  };
  const auto put_text = [&](std::string_view text) {
    for (char c : text) note.bytes[at++] = static_cast<unsigned char>(c);
  };
  put_u32(IDENTITY_NAME_SIZE);
  put_u32(IDENTITY_DESC_SIZE);
  put_u32(IDENTITY_NOTE_TYPE);
  put_text(IDENTITY_NOTE_NAME);
  at = 12 + IDENTITY_NAME_PADDED;
  const std::string_view values[] = {product, platform, version, public_key_hex};
  for (std::size_t i = 0; i < 4; ++i) {
    put_text(IDENTITY_FIELDS[i]);
    put_text("=");
    put_text(values[i]);
    put_text("\n");
  }
  return note;
}

}  // namespace qv

#endif  // QV_OTA_UPDATER_IDENTITY_NOTE_H_
