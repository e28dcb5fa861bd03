#ifndef QV_BASE_LINE_SINK_H_
#define QV_BASE_LINE_SINK_H_

#include <string_view>

namespace qv {

// Where a component writes its text lines. write_line appends the line feed itself and delivers
// the line whole: lines written from several threads never interleave inside a line.
// Implementations are thread-safe.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write_line(std::string_view line) = 0;
};

}  // namespace qv

#endif  // QV_BASE_LINE_SINK_H_
