#ifndef QV_PLATFORM_POSIX_ERROR_H_
#define QV_PLATFORM_POSIX_ERROR_H_

#include <string>
#include <system_error>

#include "base/result.h"

namespace qv {

// "Permission denied (os error 13)": the C library's text for `err` and the number, how every
// POSIX implementation of the platform layer reports a failed call. POSIX sources only.
inline Error os_error(int err) {
  return Error(std::generic_category().message(err) + " (os error " + std::to_string(err) + ")");
}

}  // namespace qv

#endif  // QV_PLATFORM_POSIX_ERROR_H_
