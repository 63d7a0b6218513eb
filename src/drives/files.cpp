/*
 * Talks to the server's file API and provides the helpers its commands use. FilesClient builds
 * every URL under coord + "/api/v1/files", escapes the share name into the path and passes file
 * paths as query values. Each request carries the bearer token, and any status above 299 becomes
 * an error holding the server's "error" text and the HTTP status. Downloads stream into a
 * temporary file beside the target and are renamed into place only when complete; uploads stream
 * from an open descriptor with their size stated. Session credentials are kept as JSON in
 * files.json under the state directory.
 */
#include "drives/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <windows.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "platform/private_file.h"
#if defined(_WIN32)
#include "base/win.h"
#endif

namespace merivane::drives {
namespace {

// Local files by their UTF-8 paths, not inherited by programs we start.
#if defined(_WIN32)
int openLocal(const std::string& path, int flags, int mode = 0) {
  // _O_NOINHERIT keeps the handle from child processes and _O_BINARY stops newline translation.
  // Any nonzero mode becomes read-and-write permission.
  return ::_wopen(base::widen(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, mode ? (_S_IREAD | _S_IWRITE) : 0);
}
void removeLocal(const std::string& path) { ::_wunlink(base::widen(path).c_str()); }
int renameLocal(const std::string& from, const std::string& to) {
  // With MOVEFILE_REPLACE_EXISTING an existing target is replaced, as with POSIX rename. Every
  // failure is reported as EACCES.
  if (::MoveFileExW(base::widen(from).c_str(), base::widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  errno = EACCES;
  return -1;
}
#else
// O_CLOEXEC keeps the descriptor out of programs started later.
int openLocal(const std::string& path, int flags, int mode = 0) { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }
void removeLocal(const std::string& path) { ::unlink(path.c_str()); }
int renameLocal(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); }
#endif

}  // namespace

namespace {

std::string trimSlash(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// Yields text such as "open /tmp/a: No such file or directory".
std::string sysErr(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// A file descriptor closed with the object.
struct Fd {
  // -1 means there is nothing to close. Code that closes fd itself must set it to -1 so the
  // destructor does not close it again.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The JSON answer to a DELETE, {"deleted": n}, mapped through base::rec by kName and fields().
struct Deleted {
  int64_t deleted = 0;
  static constexpr std::string_view kName = "Deleted";
  static constexpr auto fields() { return std::make_tuple(base::rec::field("deleted", &Deleted::deleted)); }
};

}  // namespace

std::string filesCredsPath(const std::string& stateDir) {
  return (std::filesystem::path(stateDir) / "files.json").string();
}

base::Status saveFilesCreds(const std::string& path, const filesCreds& c) {
  // A newline follows the JSON. Write errors come back prefixed with "save the session".
  if (auto st = platform::writePrivateFile(path, base::rec::toJSON(c) + "\n"); !st) {
    return base::wrapErr("save the session", st.error());
  }
  return {};
}

base::Result<filesCreds> loadFilesCreds(const std::string& path) {
  auto body = base::readFile(path);
  if (!body) return std::unexpected(body.error());
  return base::rec::fromJSON<filesCreds>(*body);
}

std::string humanSize(int64_t n) { return base::humanBytes(n); }

// The argument is split at the first colon only. "Finance:/a:b" gives share "Finance" and path
// "/a:b"; "Finance" or "Finance:" gives an empty path; ":x" fails because the share is empty.
base::Result<ShareArg> parseShareArg(std::string_view arg) {
  ShareArg a;
  size_t colon = arg.find(':');
  a.share = std::string(arg.substr(0, colon));
  if (a.share.empty()) return base::fail("give SHARE or SHARE:/path");
  if (colon != std::string_view::npos && colon + 1 < arg.size()) a.path = std::string(arg.substr(colon + 1));
  return a;
}

// Letters, digits and "-._~$&+:=@" are kept, and every other byte is written as %XX. "/" is
// escaped too, so "a b/c" becomes "a%20b%2Fc" and a share name stays a single segment.
std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// "" gives ".", "/" or "///" gives "/", "a/b/" gives "b" and "file" gives "file".
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string entryRow(const entry& e) {
  // The time is shown in local time, to the minute.
  std::time_t t = static_cast<std::time_t>(e.mtime.unix);
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  std::string when = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min);
  std::string name = baseName(e.Path);
  if (e.Dir) name += "/";
  // The size is right-aligned in 10 columns and left blank for folders, whose names get a trailing
  // "/".
  return fmt::format("{:>10}  {}  {}", e.Dir ? "" : humanSize(e.Size), when, name);
}

std::string shareRow(const fileShare& s) {
  return fmt::format("{:<24} {:<6} {:>6} files  {}", s.Name, s.Access, s.Files, humanSize(s.Used));
}

// The message comes from a string "error" field in a JSON object body. For {"error":"no such
// share"} with 404 the result is "no such share (HTTP 404)"; any other body leaves the message
// empty, giving " (HTTP 404)".
std::string statusError(int status, std::string_view body) {
  std::string msg;
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (!ec && v.is_object()) {
    if (auto* e = v.as_object().if_contains("error"); e && e->is_string()) msg = std::string(e->as_string());
  }
  return fmt::format("{} (HTTP {})", msg, status);
}

FilesClient::FilesClient(std::string coord, std::string token, base::Context ctx)
    : coord_(trimSlash(coord)), token_(std::move(token)), ctx_(std::move(ctx)), client_([] {
        http::ClientOptions o;
        o.timeout = std::chrono::hours(6);
        return o;
      }()) {}

// For share "My Docs", suffix "/content" and query "path=%2Fa" the URL is coord +
// "/api/v1/files/My%20Docs/content?path=%2Fa". An empty share gives the URL that lists all shares.
std::string FilesClient::url(const std::string& share, std::string_view suffix, std::string_view query) const {
  std::string u = coord_ + "/api/v1/files";
  if (!share.empty()) u += "/" + pathEscape(share);
  u += suffix;
  if (!query.empty()) u += "?" + std::string(query);
  return u;
}

base::Status FilesClient::checkStatus(const http::Response& r) const {
  // Statuses above 299 fail, so redirects count as failures too.
  if (r.status > 299) return base::fail(base::Error(statusError(r.status, r.body)).withHttpStatus(r.status));
  return {};
}

// Used for requests without a body whose whole answer is read into r.body.
base::Result<http::Response> FilesClient::call(const std::string& method, const std::string& u) {
  http::Request req;
  req.method = method;
  req.url = u;
  req.header.set("Authorization", "Bearer " + token_);
  auto r = client_.send(req, ctx_);
  if (!r) return r;
  if (auto st = checkStatus(*r); !st) return std::unexpected(st.error());
  return r;
}

base::Result<std::vector<fileShare>> FilesClient::shares() {
  auto r = call("GET", url("", "", ""));
  if (!r) return std::unexpected(r.error());
  auto list = base::rec::fromJSON<std::vector<fileShare>>(r->body);
  if (!list) return base::wrapErr("read the shares", list.error());
  return *list;
}

base::Result<std::vector<entry>> FilesClient::list(const ShareArg& a) {
  auto r = call("GET", url(a.share, "", "path=" + http::queryEscape(a.path)));
  if (!r) return std::unexpected(r.error());
  std::string_view body = base::trimSpace(r->body);
  // A body that is an object is a single entry; otherwise it must be an array. Both come back as a
  // vector.
  if (body.starts_with('{')) {
    auto one = base::rec::fromJSON<entry>(body);
    if (!one) return base::wrapErr("read the listing", one.error());
    return std::vector<entry>{*one};
  }
  auto list = base::rec::fromJSON<std::vector<entry>>(body);
  if (!list) return base::wrapErr("read the listing", list.error());
  return *list;
}

base::Result<int64_t> FilesClient::get(const ShareArg& a, const std::string& local, const Progress& progress) {
  http::Request req;
  req.url = url(a.share, "/content", "path=" + http::queryEscape(a.path));
  req.header.set("Authorization", "Bearer " + token_);
  // open returns after the headers, so a large file is never held in memory.
  auto r = client_.open(req, ctx_);
  if (!r) return std::unexpected(r.error());
  if (r->status > 299) {
    // The error text is small: read up to 64 KiB of it.
    std::string body;
    std::vector<uint8_t> buf(16 * 1024);
    while (body.size() < (64u << 10)) {
      auto n = r->bodyReader(buf);
      if (!n || *n == 0) break;
      body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return base::fail(base::Error(statusError(r->status, body)).withHttpStatus(r->status));
  }
  // The temporary file sits beside the target, so a partial download never appears under the final
  // name.
  const std::string tmp = local + ".merivane-download";
  Fd f;
  // O_TRUNC discards anything left by an earlier failed run.
  f.fd = openLocal(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (f.fd < 0) return base::fail(sysErr("open", tmp, errno));
  // The helper closes the file, marks it -1 so Fd does not close it again, and deletes the partial
  // file before returning the error.
  auto fail = [&](base::Error e) -> base::Result<int64_t> {
    ::close(f.fd);
    f.fd = -1;
    removeLocal(tmp);
    return std::unexpected(std::move(e));
  };
  std::vector<uint8_t> buf(1 << 20);
  int64_t written = 0;
  // The total passed to progress is -1 when the server stated no length.
  if (progress) progress(0, r->contentLength);
  for (;;) {
    auto n = r->bodyReader(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    // write may store only part of a chunk, so the loop resumes at off until the chunk is done,
    // retrying after EINTR.
    for (size_t off = 0; off < *n;) {
      ssize_t w = ::write(f.fd, buf.data() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(base::Error(sysErr("write", tmp, errno)));
      off += static_cast<size_t>(w);
    }
    written += static_cast<int64_t>(*n);
    if (progress) progress(written, r->contentLength);
  }
  // Only a stated length can be checked; without one, a cut connection shows up only as a reader
  // error.
  if (r->contentLength >= 0 && written != r->contentLength) {
    return fail(base::Error(fmt::format("download cut short ({} of {} bytes)", written, r->contentLength)));
  }
  // close can report a write failure that surfaced late. fd is set to -1 first so the descriptor
  // is not closed a second time.
  if (::close(f.fd) != 0) {
    f.fd = -1;
    return fail(base::Error(sysErr("close", tmp, errno)));
  }
  f.fd = -1;
  if (renameLocal(tmp, local) != 0) {
    // errno is saved before removeLocal can change it.
    int err = errno;
    removeLocal(tmp);
    return base::fail(fmt::format("rename {} {}: {}", tmp, local, std::strerror(err)));
  }
  return written;
}

base::Result<int64_t> FilesClient::put(const std::string& local, const ShareArg& a, const Progress& progress) {
  Fd f;
  f.fd = openLocal(local, O_RDONLY);
  if (f.fd < 0) return base::fail(sysErr("open", local, errno));
#if defined(_WIN32)
  struct _stat64 st {};  // sizes above 2 GiB
  if (::_fstat64(f.fd, &st) != 0) return base::fail(sysErr("stat", local, errno));
#else
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return base::fail(sysErr("stat", local, errno));
#endif
  // Only a regular file is sent; folders, pipes and devices are refused before any request.
  if (!S_ISREG(st.st_mode)) return base::failf("{} is not a regular file", local);
  ShareArg to = a;
  // A path ending in "/" names a folder: "Finance:/in/" with local "/tmp/a.txt" uploads to
  // "/in/a.txt".
  if (to.path.ends_with('/')) to.path += std::filesystem::path(local).filename().string();
  const int64_t size = st.st_size;
  int64_t sent = 0;
  http::Request req;
  req.method = "PUT";
  req.url = url(to.share, "/content", "path=" + http::queryEscape(to.path));
  req.header.set("Authorization", "Bearer " + token_);
  req.header.set("Content-Type", "application/octet-stream");
  req.contentLength = size;
  const int fd = f.fd;
  // The reader holds sent, progress and local by reference, which stays valid because send
  // finishes before put returns. A read of 0 ends the body.
  req.bodyReader = [fd, &sent, size, &progress, &local](std::span<uint8_t> buf) -> base::Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail(sysErr("read", local, errno));
      sent += n;
      if (progress) progress(sent, size);
      return static_cast<size_t>(n);
    }
  };
  if (progress) progress(0, size);
  auto r = client_.send(req, ctx_);
  if (!r) return std::unexpected(r.error());
  if (auto s = checkStatus(*r); !s) return std::unexpected(s.error());
  // The result is the size from fstat, not the count the reader sent.
  return size;
}

base::Status FilesClient::mkdir(const ShareArg& a) {
  auto r = call("POST", url(a.share, "/mkdir", "path=" + http::queryEscape(a.path)));
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<int64_t> FilesClient::remove(const ShareArg& a) {
  // The answer states how many items were deleted.
  auto r = call("DELETE", url(a.share, "", "path=" + http::queryEscape(a.path)));
  if (!r) return std::unexpected(r.error());
  auto d = base::rec::fromJSON<Deleted>(r->body);
  if (!d) return base::wrapErr("read the answer", d.error());
  return d->deleted;
}

base::Status FilesClient::move(const std::string& share, const std::string& from, const std::string& to) {
  // Both paths are query values within the same share.
  auto r = call("POST", url(share, "/move", "from=" + http::queryEscape(from) + "&to=" + http::queryEscape(to)));
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace merivane::drives
