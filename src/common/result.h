// Result: the value of an operation that may fail, or the text of its failure.
// Expected failures travel as values; exceptions are kept for what cannot go on.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vandrel {

// Whose failure an error is. A failure of the thing asked for (missing, or stored
// in a shape that cannot be read) comes again however often it is asked for; a
// failure of the service asked (unreachable, too slow, refusing) may be gone the next
// time. The place where a failure arises says which it is; a failure is the
// service's unless that place says otherwise, so that nothing unknown is ever taken
// for a missing thing.
enum class Fault { kService, kSubject };

struct Error {
  std::string message;
  Fault fault = Fault::kService;

  bool subjects_own() const { return fault == Fault::kSubject; }
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace vandrel
