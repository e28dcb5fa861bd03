#ifndef QV_TESTING_CAPTURING_SINK_H_
#define QV_TESTING_CAPTURING_SINK_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/line_sink.h"
#include "base/mutex.h"

namespace qv::testing {

// A sink that keeps the lines in memory, for tests. Thread-safe.
class CapturingSink : public LineSink {
 public:
  void write_line(std::string_view line) override;
  // A copy of the lines written so far, in order, without line feeds.
  std::vector<std::string> lines() const;
  // All lines joined, each followed by a line feed.
  std::string text() const;

 private:
  mutable Mutex mutex_;
  std::vector<std::string> lines_ GUARDED_BY(mutex_);
};

}  // namespace qv::testing

#endif  // QV_TESTING_CAPTURING_SINK_H_
