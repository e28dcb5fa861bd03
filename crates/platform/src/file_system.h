#ifndef QV_PLATFORM_FILE_SYSTEM_H_
#define QV_PLATFORM_FILE_SYSTEM_H_

#include "result.h"

namespace qv {

// The operating-system calls of the executable swap, behind one interface so that tests can make
// any of them fail. (Declared in full by the swap work.)
class FileSystem {
 public:
  virtual ~FileSystem() = default;
};

// The real file system and process of this program.
FileSystem& real_file_system();

}  // namespace qv

#endif  // QV_PLATFORM_FILE_SYSTEM_H_
