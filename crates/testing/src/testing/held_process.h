#ifndef QV_TESTING_HELD_PROCESS_H_
#define QV_TESTING_HELD_PROCESS_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace qv::testing {

// A child process, started from `program` with the one argument `argument`, that this object
// keeps hold of until it is destroyed, also once the child has ended: on Windows its process
// handle stays open, on POSIX it is not reaped (a zombie). Either way its id stays taken by a
// process that runs nothing. Destroying the object waits for the child's end and lets it go.
class HeldProcess {
 public:
  // nullptr when the child could not be started.
  static std::unique_ptr<HeldProcess> start(const std::filesystem::path& program,
                                            const std::string& argument);
  virtual ~HeldProcess() = default;

  virtual std::uint32_t pid() const = 0;
  // Waits until the child has ended, keeping hold of it; false when it had not within `bound`.
  virtual bool wait_ended(std::chrono::milliseconds bound) = 0;
};

}  // namespace qv::testing

#endif  // QV_TESTING_HELD_PROCESS_H_
