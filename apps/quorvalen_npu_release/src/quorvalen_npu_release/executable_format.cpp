#include "quorvalen_npu_release/executable_format.h"

#include <string>

namespace qv {
namespace {

// Little-endian fields; 0 past the end, which no check below accepts.
std::uint32_t read_le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  if (at > bytes.size() || bytes.size() - at < width) return 0;
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = value << 8 | bytes[at + i];
  return value;
}

constexpr std::uint32_t ELF_MACHINE_X86_64 = 62;
constexpr std::uint32_t ELF_TYPE_EXEC = 2;
constexpr std::uint32_t ELF_TYPE_DYN = 3;
constexpr std::uint32_t PE_MACHINE_AMD64 = 0x8664;
constexpr std::uint32_t PE_MACHINE_I386 = 0x14C;
constexpr std::uint32_t PE_MAGIC_PLUS = 0x20B;
constexpr std::uint32_t PE_FLAG_EXECUTABLE = 0x0002;
constexpr std::uint32_t PE_FLAG_DLL = 0x2000;

Result<ExecutableFormat> identify_elf(std::span<const std::uint8_t> b) {
  if (b.size() < 64) return Error("a truncated ELF file");
  if (b[4] != 2 || b[5] != 1) return Error("an ELF file that is not 64-bit little-endian");
  const std::uint32_t machine = read_le(b, 18, 2);
  if (machine != ELF_MACHINE_X86_64) {
    return Error("an ELF file for machine " + std::to_string(machine) + ", not x86-64 (62)");
  }
  const std::uint32_t type = read_le(b, 16, 2);
  if (type != ELF_TYPE_EXEC && type != ELF_TYPE_DYN) {
    return Error("an ELF file of type " + std::to_string(type) + ", not an executable");
  }
  return ExecutableFormat::ElfX86_64;
}

Result<ExecutableFormat> identify_pe(std::span<const std::uint8_t> b) {
  const std::size_t pe = read_le(b, 0x3C, 4);
  if (read_le(b, pe, 4) != 0x00004550) return Error("an MZ file without a PE header");
  const std::uint32_t machine = read_le(b, pe + 4, 2);
  if (machine != PE_MACHINE_AMD64) {
    return Error(machine == PE_MACHINE_I386
                     ? std::string("a PE image for 32-bit x86, not x86-64")
                     : "a PE image for machine " + std::to_string(machine) + ", not x86-64");
  }
  const std::uint32_t flags = read_le(b, pe + 22, 2);
  if ((flags & PE_FLAG_DLL) != 0) return Error("a DLL, not an executable");
  if ((flags & PE_FLAG_EXECUTABLE) == 0) return Error("a PE file that is not an executable image");
  if (read_le(b, pe + 24, 2) != PE_MAGIC_PLUS) return Error("a PE image that is not PE32+");
  return ExecutableFormat::PePlusX86_64;
}

}  // namespace

Result<ExecutableFormat> identify_x86_64_executable(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' &&
      bytes[3] == 'F') {
    return identify_elf(bytes);
  }
  if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') return identify_pe(bytes);
  return Error("not an executable: no ELF or PE header");
}

}  // namespace qv
