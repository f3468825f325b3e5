#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace quenby {

// Why something could not be done, in words fit for the log or the
// operator's report; the text is shown as it is.
struct Failure {
  std::string text;
  friend bool operator==(const Failure&, const Failure&) = default;
};

// The system's description of an error number, errno's or one a call returned.
inline Failure system_failure(int error) { return Failure{std::system_category().message(error)}; }

// A value, or the failure that kept it from being made. Every layer below the
// network code reports its failures this way; a caller tests ok() and then
// takes value() or failure().
template <class T>
class [[nodiscard]] Result {
 public:
  // A Result<bool> takes only a bool: a text or a pointer would turn into true.
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Failure> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             (!std::is_same_v<T, bool> || std::is_same_v<std::remove_cvref_t<U>, bool>))
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Failure& failure() const& { return std::get<1>(state_); }
  Failure&& failure() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Failure> state_;
};

// A step that makes no value: done, or the failure. `return {};` is done.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)) {}

  bool ok() const { return !failure_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Failure& failure() const& { return *failure_; }
  Failure&& failure() && { return std::move(*failure_); }

 private:
  std::optional<Failure> failure_;
};

}  // namespace quenby
