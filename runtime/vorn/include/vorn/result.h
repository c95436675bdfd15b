#ifndef VORN_RESULT_H
#define VORN_RESULT_H

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "vorn/call_outcome.h"

namespace brel::shelf::vorn {

// A failure on its way into a Result of any type: what became of the call.
struct Failed {
  CallOutcome outcome;
};

// The failure a server answers when it refuses a call on purpose ("no such
// domain", "a key of 2 MiB is over the limit"): kFailedAtServer with the
// reason, which the client receives as its outcome's reason.
inline Failed Refuse(std::string reason) {
  return Failed{CallOutcome{CallStatus::kFailedAtServer, std::move(reason), 0}};
}

// The outcome of an operation that answers a T: the T, or why there is none.
// No operation that returns a Result throws for a failed call, and none uses
// an empty T to mean a failure.
//
//   Result<std::vector<std::string>> keys = domain->listKeys();
//   if (!keys) std::cerr << keys.error() << "\n";   // one line for a person
//   else for (const auto& key : *keys) ...
//
// A failed Result's outcome() is never kOk: for kFailedAtServer its reason is
// the server's (printable, one line, as CallOutcome says). [[nodiscard]]: a
// Result dropped unlooked-at is a failure nobody hears of; cast it to void
// where that is meant.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Failed failed) : outcome_(std::move(failed.outcome)) {  // NOLINT: likewise
    if (outcome_.ok()) outcome_.status = CallStatus::kFailedAtServer;
    if (outcome_.reason.empty()) outcome_.reason = "the call failed without a reason";
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  // The value; throws std::logic_error (a bug of the caller's) when failed.
  const T& value() const& { return Checked(), *value_; }
  T& value() & { return Checked(), *value_; }
  T&& value() && { return Checked(), std::move(*value_); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  // kOk when there is a value.
  const CallOutcome& outcome() const { return outcome_; }
  // "ok", or one sentence saying why the call failed (DescribeCallOutcome).
  std::string error() const { return DescribeCallOutcome(outcome_); }

 private:
  void Checked() const {
    if (!value_) throw std::logic_error("vorn: the value of a failed call was asked for: " + error());
  }

  std::optional<T> value_;
  CallOutcome outcome_;
};

// An operation that answers nothing but whether it worked.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failed failed) : outcome_(std::move(failed.outcome)), ok_(false) {  // NOLINT: implicit
    if (outcome_.ok()) outcome_.status = CallStatus::kFailedAtServer;
    if (outcome_.reason.empty()) outcome_.reason = "the call failed without a reason";
  }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const CallOutcome& outcome() const { return outcome_; }
  std::string error() const { return DescribeCallOutcome(outcome_); }

 private:
  CallOutcome outcome_;
  bool ok_ = true;
};

}  // namespace brel::shelf::vorn

#endif  // VORN_RESULT_H
