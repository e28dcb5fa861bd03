#include "testing/fifo.h"

namespace qv::testing {

bool make_fifo(const std::filesystem::path&) { return false; }

void release_fifo_writer(const std::filesystem::path&) {}

}  // namespace qv::testing
