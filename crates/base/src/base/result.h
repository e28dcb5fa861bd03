#ifndef QV_BASE_RESULT_H_
#define QV_BASE_RESULT_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qv {

// An error value: one message line, optionally wrapping the error that caused it. Errors cross
// component boundaries as values (never as exceptions); a caller either passes one on unchanged
// or wraps it in a message of its own. Immutable once built, so copies may share the cause chain
// and are safe to read from any thread.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The outermost message, without any cause.
  const std::string& message() const { return message_; }
  // The wrapped error, or null.
  const Error* cause() const { return cause_.get(); }

  // The message followed, when there are causes, by a blank line, "Caused by:" and one indented
  // line per cause (numbered when there are several).
  std::string report() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Either a value of type T or an Error. Construct from either; inspect with ok() before taking
// value() or error().
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Preconditions: ok() for value(), !ok() for error().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Success without a value, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Precondition: !ok().
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace qv

#endif  // QV_BASE_RESULT_H_
