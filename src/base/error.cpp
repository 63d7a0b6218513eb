/*
 * Builds chained errors. wrap puts a prefix before the cause's message and keeps the cause. Each
 * accessor walks from this error down the cause chain and returns the first HTTP status, exit
 * code, errno or kind it finds. sysError turns an errno into such an error, with kinds for missing
 * files and denied access.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace merivane::base {

Error Error::wrap(std::string_view prefix, Error cause) {
  // The text is flattened at wrap time: wrap("manifest", Error("HTTP 500")) reads "manifest: HTTP
  // 500", while httpStatus still finds the cause's status.
  Error e(std::string(prefix) + ": " + cause.message());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::optional<int> Error::httpStatus() const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->http_) return e->http_;
  }
  return std::nullopt;
}

std::optional<int> Error::exitCode() const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->exit_) return e->exit_;
  }
  return std::nullopt;
}

std::optional<int> Error::sysErrno() const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->errno_) return e->errno_;
  }
  return std::nullopt;
}

std::optional<std::string> Error::kind() const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->kind_) return e->kind_;
  }
  return std::nullopt;
}

Error sysError(std::string_view prefix, int err) {
  std::string text = prefix.empty() ? std::string(std::strerror(err))
                                    : std::string(prefix) + ": " + std::strerror(err);
  Error e(std::move(text));
  e.setErrno(err);
  if (err == ENOENT) e.setKind("not_found");
  // EACCES and EPERM both map to "permission".
  if (err == EACCES || err == EPERM) e.setKind("permission");
  return e;
}

}  // namespace merivane::base
