// Errors that carry the text the user sees, an optional cause and typed
// details that callers can test.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace merivane::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}

  // "prefix: " + cause's text; the cause stays reachable for its details.
  static Error wrap(std::string_view prefix, Error cause);

  template <class... A>
  static Error format(fmt::format_string<A...> f, A&&... args) {
    return Error(fmt::format(f, std::forward<A>(args)...));
  }

  // The full text, including the wrapped causes.
  const std::string& message() const { return msg_; }
  const std::string& what() const { return msg_; }

  // The wrapped error, or null.
  const Error* cause() const { return cause_.get(); }

  // Details: the first one set along the chain of causes.
  std::optional<int> httpStatus() const;
  std::optional<int> exitCode() const;
  std::optional<int> sysErrno() const;
  // A short machine-readable tag ("not_found", "permission", ...).
  std::optional<std::string> kind() const;
  bool is(std::string_view k) const { return kind() == k; }

  Error& setHttpStatus(int s) { http_ = s; return *this; }
  Error& setExitCode(int c) { exit_ = c; return *this; }
  Error& setErrno(int e) { errno_ = e; return *this; }
  Error& setKind(std::string k) { kind_ = std::move(k); return *this; }

  Error withHttpStatus(int s) && { http_ = s; return std::move(*this); }
  Error withExitCode(int c) && { exit_ = c; return std::move(*this); }
  Error withErrno(int e) && { errno_ = e; return std::move(*this); }
  Error withKind(std::string k) && { kind_ = std::move(k); return std::move(*this); }

 private:
  std::string msg_;
  std::shared_ptr<const Error> cause_;
  std::optional<int> http_;
  std::optional<int> exit_;
  std::optional<int> errno_;
  std::optional<std::string> kind_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <class... A>
std::unexpected<Error> failf(fmt::format_string<A...> f, A&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<A>(args)...)));
}
inline std::unexpected<Error> wrapErr(std::string_view prefix, Error cause) {
  return std::unexpected<Error>(Error::wrap(prefix, std::move(cause)));
}

// An error from errno with "prefix: strerror" text, tagged "not_found" or
// "permission" where that applies.
Error sysError(std::string_view prefix, int err);

}  // namespace merivane::base

template <>
struct fmt::formatter<merivane::base::Error> : fmt::formatter<std::string_view> {
  auto format(const merivane::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
