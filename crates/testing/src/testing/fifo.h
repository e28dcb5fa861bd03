#ifndef QV_TESTING_FIFO_H_
#define QV_TESTING_FIFO_H_

#include <filesystem>

namespace qv::testing {

// Makes a FIFO (named pipe) at `path`; false where the platform has none (Windows) or the call
// fails. Opening a FIFO for writing waits until a reader opens it.
bool make_fifo(const std::filesystem::path& path);

// Reads the FIFO at `path` until its writer closes it, so that a writer waiting in its open goes
// on; for a test whose code under test was caught waiting there.
void release_fifo_writer(const std::filesystem::path& path);

}  // namespace qv::testing

#endif  // QV_TESTING_FIFO_H_
