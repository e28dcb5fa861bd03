// The identity record of an ELF file: the ELF header, its program headers, and the notes of its
// PT_NOTE segments (the loader's view; section headers may be stripped and are not read).

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "updater/build_identity.h"
#include "updater/build_identity_reading.h"

namespace qv {
namespace {

using identity_reading::NoteSearch;
using identity_reading::read_le;
using identity_reading::sub_span;

constexpr std::size_t ELF64_HEADER_SIZE = 64;
constexpr std::uint64_t ELF64_PHDR_SIZE = 56;
constexpr std::uint64_t PT_NOTE = 4;
constexpr std::uint64_t EM_X86_64 = 62;
constexpr std::uint64_t PN_XNUM = 0xffff;  // the count is elsewhere; no build of ours needs it

}  // namespace

Result<BuildIdentity> read_elf_identity(std::span<const std::uint8_t> image) {
  if (image.size() < ELF64_HEADER_SIZE) return Error("truncated ELF header");
  if (image[0] != 0x7f || image[1] != 'E' || image[2] != 'L' || image[3] != 'F') {
    return Error("not an ELF file");
  }
  if (image[4] != 2 || image[5] != 1) return Error("not a 64-bit little-endian ELF file");
  if (read_le(image, 18, 2) != EM_X86_64) return Error("not an ELF file for x86-64");
  const std::uint64_t phoff = *read_le(image, 32, 8);
  const std::uint64_t phentsize = *read_le(image, 54, 2);
  const std::uint64_t phnum = *read_le(image, 56, 2);
  if (phnum == PN_XNUM) return Error("extended program header count");
  if (phnum != 0 && phentsize < ELF64_PHDR_SIZE) return Error("program headers too small");
  // phnum and phentsize are below 2^16, so their product cannot overflow.
  const std::optional<std::span<const std::uint8_t>> headers =
      sub_span(image, phoff, phnum * phentsize);
  if (!headers) return Error("program headers lie outside the file");

  NoteSearch search;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    const std::span<const std::uint8_t> ph = headers->subspan(i * phentsize, ELF64_PHDR_SIZE);
    if (read_le(ph, 0, 4) != PT_NOTE) continue;
    const std::uint64_t offset = *read_le(ph, 8, 8);
    const std::uint64_t size = *read_le(ph, 32, 8);
    const std::uint64_t align = *read_le(ph, 48, 8);
    const std::optional<std::span<const std::uint8_t>> notes = sub_span(image, offset, size);
    if (!notes) return Error("a note segment lies outside the file");
    if (Result<void> walked = search.walk(*notes, align == 8 ? 8 : 4); !walked.ok()) {
      return walked.error();
    }
  }
  return search.result();
}

}  // namespace qv
