#ifndef QV_BASE_LINE_SINK_H_
#define QV_BASE_LINE_SINK_H_

#include <string>
#include <string_view>
#include <vector>

#include "mutex.h"

namespace qv {

// Where a component writes its text lines. write_line appends the line feed itself and delivers
// the line whole: lines written from several threads never interleave inside a line.
// Implementations are thread-safe.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write_line(std::string_view line) = 0;
};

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

}  // namespace qv

#endif  // QV_BASE_LINE_SINK_H_
