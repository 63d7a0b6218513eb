// The shared files client: the session file, share arguments, the server's
// files API (list, download, upload, create folder, delete, move) and the
// texts the files command prints.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "base/time.h"
#include "http/client.h"

namespace merivane::drives {

// The files command's session ("files.json" in the state directory).
struct filesCreds {
  std::string coord;  // server URL without trailing "/"
  std::string token;
  std::string user;

  static constexpr std::string_view kName = "filesCreds";
  static constexpr auto fields() {
    using base::rec::field;
    return std::make_tuple(field("coord", &filesCreds::coord), field("token", &filesCreds::token),
                           field("user", &filesCreds::user));
  }
};

std::string filesCredsPath(const std::string& stateDir);
// Writes the session owner-only (folder 0700, file 0600).
base::Status saveFilesCreds(const std::string& path, const filesCreds& c);
base::Result<filesCreds> loadFilesCreds(const std::string& path);

// One row of a listing.
struct entry {
  std::string Path;
  bool Dir = false;
  int64_t Size = 0;
  base::Time mtime;

  static constexpr std::string_view kName = "entry";
  static constexpr auto fields() {
    using base::rec::field;
    return std::make_tuple(field("path", &entry::Path), field("dir", &entry::Dir), field("size", &entry::Size),
                           field("mtime", &entry::mtime));
  }
};

// A share as the files API lists it.
struct fileShare {
  std::string Name;
  std::string Access;
  int64_t Files = 0;
  int64_t Used = 0;

  static constexpr std::string_view kName = "fileShare";
  static constexpr auto fields() {
    using base::rec::field;
    return std::make_tuple(field("name", &fileShare::Name), field("access", &fileShare::Access),
                           field("files", &fileShare::Files), field("used", &fileShare::Used));
  }
};

// A share as the drives listing gives it.
struct driveShare {
  std::string Name;
  std::string Access;
  std::string Description;

  static constexpr std::string_view kName = "driveShare";
  static constexpr auto fields() {
    using base::rec::field;
    return std::make_tuple(field("name", &driveShare::Name), field("access", &driveShare::Access),
                           field("description", &driveShare::Description));
  }
};

// "%d B", "%.1f KB", "%.1f MB", "%.1f GB".
std::string humanSize(int64_t n);

// SHARE or SHARE:/path.
struct ShareArg {
  std::string share;
  std::string path = "/";
};
base::Result<ShareArg> parseShareArg(std::string_view arg);

// Escapes a path segment for a URL path ("a b" -> "a%20b").
std::string pathEscape(std::string_view s);

// The name a listing shows for path: its last element after trailing "/"
// are removed ("/" when nothing is left, "." for an empty path).
std::string baseName(std::string_view path);
// "%10s  %s  %s": size (empty for folders), local time, name ("/" appended
// for folders).
std::string entryRow(const entry& e);
// "%-24s %-6s %6d files  %s".
std::string shareRow(const fileShare& s);

// Bytes moved so far and the whole (-1 when unknown).
using Progress = std::function<void(int64_t done, int64_t total)>;

// The files API of the coordination server at coord with a bearer token.
class FilesClient {
 public:
  FilesClient(std::string coord, std::string token, base::Context ctx);

  base::Result<std::vector<fileShare>> shares();
  // A folder's entries; a file gives itself as the only entry.
  base::Result<std::vector<entry>> list(const ShareArg& a);
  // Downloads into local (through local + ".merivane-download", renamed at
  // the end); the number of bytes written.
  base::Result<int64_t> get(const ShareArg& a, const std::string& local, const Progress& progress = {});
  // Uploads the local file to the path; the bytes sent.
  base::Result<int64_t> put(const std::string& local, const ShareArg& a, const Progress& progress = {});
  base::Status mkdir(const ShareArg& a);
  // The number of items deleted.
  base::Result<int64_t> remove(const ShareArg& a);
  base::Status move(const std::string& share, const std::string& from, const std::string& to);

 private:
  std::string url(const std::string& share, std::string_view suffix, std::string_view query) const;
  base::Result<http::Response> call(const std::string& method, const std::string& url);
  base::Status checkStatus(const http::Response& r) const;

  std::string coord_, token_;
  base::Context ctx_;
  http::Client client_;
};

// The text of a failed answer: "%s (HTTP %d)" with the JSON "error" text.
std::string statusError(int status, std::string_view body);

}  // namespace merivane::drives
