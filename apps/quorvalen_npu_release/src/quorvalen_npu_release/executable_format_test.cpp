#include "quorvalen_npu_release/executable_format.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "testing/temp_dir.h"

namespace qv {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put_le(Bytes& b, std::size_t at, std::uint32_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The headers of a PE image as a linker writes them: the PE signature at 0x80, then the COFF
// header and the optional header's magic.
Bytes pe(std::uint32_t machine, std::uint32_t flags, std::uint32_t magic) {
  Bytes b(0x200, 0);
  b[0] = 'M';
  b[1] = 'Z';
  put_le(b, 0x3C, 0x80, 4);
  put_le(b, 0x80, 0x00004550, 4);
  put_le(b, 0x84, machine, 2);
  put_le(b, 0x80 + 22, flags, 2);
  put_le(b, 0x80 + 24, magic, 2);
  return b;
}

// This test program: an x86-64 ELF executable, edited at one header field.
Bytes own_elf(std::size_t at = 0, std::uint32_t value = 0, std::size_t width = 0) {
  const std::string text = testing::read_all(real_file_system().executable_path().value());
  Bytes b(text.begin(), text.begin() + 64);
  if (width > 0) put_le(b, at, value, width);
  return b;
}

TEST(ExecutableFormat, TellsX86_64ExecutablesFromOtherFiles) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string expected;  // "elf", "pe" or the error
  };
  const Case cases[] = {
      {"this test program", own_elf(), "elf"},
      {"ELF executable (ET_EXEC)", own_elf(16, 2, 2), "elf"},
      {"ELF for aarch64", own_elf(18, 183, 2), "an ELF file for machine 183, not x86-64 (62)"},
      {"ELF object file", own_elf(16, 1, 2), "an ELF file of type 1, not an executable"},
      {"32-bit ELF", own_elf(4, 1, 1), "an ELF file that is not 64-bit little-endian"},
      // The machine field still reads 62 in little-endian order: only the byte order refuses it.
      {"big-endian ELF64", own_elf(5, 2, 1), "an ELF file that is not 64-bit little-endian"},
      {"ELF header cut short", Bytes{0x7F, 'E', 'L', 'F', 2, 1}, "a truncated ELF file"},
      {"PE32+ executable", pe(0x8664, 0x0022, 0x20B), "pe"},
      {"PE32 for x86-64", pe(0x8664, 0x0022, 0x10B), "a PE image that is not PE32+"},
      {"32-bit PE", pe(0x14C, 0x0102, 0x10B), "a PE image for 32-bit x86, not x86-64"},
      {"PE for arm64", pe(0xAA64, 0x0022, 0x20B), "a PE image for machine 43620, not x86-64"},
      {"DLL", pe(0x8664, 0x2022, 0x20B), "a DLL, not an executable"},
      {"object image", pe(0x8664, 0x0020, 0x20B), "a PE file that is not an executable image"},
      {"MZ stub only", Bytes{'M', 'Z', 0, 0}, "an MZ file without a PE header"},
      {"text", Bytes{'#', '!', '/', 'b', 'i', 'n'}, "not an executable: no ELF or PE header"},
      {"empty", Bytes{}, "not an executable: no ELF or PE header"},
  };
  for (const Case& c : cases) {
    const Result<ExecutableFormat> r = identify_x86_64_executable(c.bytes);
    const std::string got = !r.ok()                                    ? r.error().message()
                            : r.value() == ExecutableFormat::ElfX86_64 ? "elf"
                                                                       : "pe";
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qv
