// The identity record of a PE image: the DOS header's pointer to the PE header, the COFF header,
// the optional header's magic, and the section table, in which one section .qvid holds the note.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "updater/build_identity.h"
#include "updater/build_identity_reading.h"
#include "updater/identity_note.h"

namespace qv {
namespace {

using identity_reading::NoteSearch;
using identity_reading::read_le;
using identity_reading::sub_span;

constexpr std::uint64_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;
constexpr std::uint64_t PE32_PLUS_MAGIC = 0x20b;
constexpr std::uint64_t SECTION_HEADER_SIZE = 40;
// The most sections the Windows loader accepts in an image.
constexpr std::uint64_t MAX_SECTIONS = 96;

}  // namespace

Result<BuildIdentity> read_pe_identity(std::span<const std::uint8_t> image) {
  if (image.size() < 64) return Error("truncated DOS header");
  if (image[0] != 'M' || image[1] != 'Z') return Error("not a PE file");
  const std::uint64_t pe = *read_le(image, 0x3c, 4);
  const std::optional<std::uint64_t> signature = read_le(image, pe, 4);
  if (!signature) return Error("the PE header lies outside the file");
  if (*signature != 0x4550) return Error("no PE signature");  // "PE\0\0"
  const std::uint64_t coff = pe + 4;
  const std::optional<std::uint64_t> machine = read_le(image, coff, 2);
  const std::optional<std::uint64_t> sections = read_le(image, coff + 2, 2);
  const std::optional<std::uint64_t> optional_size = read_le(image, coff + 16, 2);
  if (!machine || !sections || !optional_size) return Error("truncated COFF header");
  if (*machine != IMAGE_FILE_MACHINE_AMD64) return Error("not a PE image for x86-64");
  const std::uint64_t optional_header = coff + 20;
  if (read_le(image, optional_header, 2) != PE32_PLUS_MAGIC) return Error("not a PE32+ image");
  if (*sections > MAX_SECTIONS) return Error("more than 96 sections");
  const std::optional<std::span<const std::uint8_t>> table =
      sub_span(image, optional_header + *optional_size, *sections * SECTION_HEADER_SIZE);
  if (!table) return Error("the section table lies outside the file");

  constexpr std::string_view NAME = QV_PE_IDENTITY_SECTION;
  // The name field is 8 bytes, NUL-padded.
  constexpr char PADDED_NAME[8] = QV_PE_IDENTITY_SECTION;
  NoteSearch search;
  bool seen = false;
  for (std::uint64_t i = 0; i < *sections; ++i) {
    const std::span<const std::uint8_t> header = table->subspan(i * SECTION_HEADER_SIZE, 40);
    if (!std::equal(header.begin(), header.begin() + 8, PADDED_NAME,
                    [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); })) {
      continue;
    }
    if (seen) return Error("more than one section " + std::string(NAME));
    seen = true;
    const std::uint64_t virtual_size = *read_le(header, 8, 4);
    const std::uint64_t raw_size = *read_le(header, 16, 4);
    const std::uint64_t raw_offset = *read_le(header, 20, 4);
    // The raw data is padded to the file alignment; the section itself is its virtual size.
    const std::optional<std::span<const std::uint8_t>> data =
        sub_span(image, raw_offset, std::min(virtual_size, raw_size));
    if (!data) return Error("the section " + std::string(NAME) + " lies outside the file");
    if (Result<void> walked = search.walk(*data, 4); !walked.ok()) return walked.error();
  }
  return search.result();
}

}  // namespace qv
