#ifndef QV_OTA_UPDATER_BINARY_SWAP_H_
#define QV_OTA_UPDATER_BINARY_SWAP_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/line_sink.h"
#include "base/result.h"

namespace qv {

class FileSystem;

// The second update stage: puts the verified build in place of the running executable through
// a staging file and a backup (".update_new_<pid>.tmp" and "<exe name>.old" in the executable's
// directory), rolling back when the final rename fails. Synchronous; runs under one process-wide
// lock so that two swaps never interleave, and from the staging write to the final rename also
// under a lock file in the directory (".update.lock", waited for at most 30 s) that serialises
// the swaps of every process run from there. Staging files of processes that no longer run from
// the directory, and backups moved aside (".update_old_<pid>_<n>.tmp", only where a running
// image cannot be deleted) whose image no longer runs, are removed under that lock; no other
// file of the directory is ever removed or moved. `fs` supplies every operating-system call (tests
// substitute one that fails on demand); the success line goes to `out`.
Result<void> apply_binary_swap(std::vector<std::uint8_t> bytes, std::string_view expected_digest,
                               FileSystem& fs, LineSink& out);

}  // namespace qv

#endif  // QV_OTA_UPDATER_BINARY_SWAP_H_
