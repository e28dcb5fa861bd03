#include "base/result.h"

#include <vector>

namespace qv {

std::string Error::report() const {
  std::string text = message_;
  std::vector<const Error*> causes;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) causes.push_back(e);
  if (causes.empty()) return text;
  text += "\n\nCaused by:";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    text += "\n    ";
    if (causes.size() > 1) text += std::to_string(i) + ": ";
    text += causes[i]->message();
  }
  return text;
}

}  // namespace qv
