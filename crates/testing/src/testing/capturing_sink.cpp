#include "testing/capturing_sink.h"

namespace qv::testing {

void CapturingSink::write_line(std::string_view line) {
  MutexLock lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> CapturingSink::lines() const {
  MutexLock lock(mutex_);
  return lines_;
}

std::string CapturingSink::text() const {
  MutexLock lock(mutex_);
  std::string all;
  for (const std::string& line : lines_) {
    all += line;
    all += '\n';
  }
  return all;
}

}  // namespace qv::testing
