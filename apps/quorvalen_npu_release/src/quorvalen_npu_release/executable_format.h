#ifndef QV_QUORVALEN_NPU_RELEASE_EXECUTABLE_FORMAT_H_
#define QV_QUORVALEN_NPU_RELEASE_EXECUTABLE_FORMAT_H_

#include <cstdint>
#include <span>

#include "base/result.h"

namespace qv {

// The two forms a build of the program takes.
enum class ExecutableFormat {
  ElfX86_64,     // ELF, 64-bit little-endian, machine x86-64, an executable (ET_EXEC, or ET_DYN
                 // as a position-independent executable is)
  PePlusX86_64,  // PE32+ image for x86-64 that is not a DLL
};

// Which of the two `bytes` is, read from the headers alone; otherwise an error saying what the
// file is instead ("an ELF file for machine 183", "a PE image for 32-bit x86", "not an
// executable: no ELF or PE header"). A guard against offering the wrong file, not a validation
// of the whole image. Pure.
Result<ExecutableFormat> identify_x86_64_executable(std::span<const std::uint8_t> bytes);

}  // namespace qv

#endif  // QV_QUORVALEN_NPU_RELEASE_EXECUTABLE_FORMAT_H_
