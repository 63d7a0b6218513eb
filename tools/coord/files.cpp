/*
 * Serves shared folders, each a subfolder of one directory: a JSON files API handled directly on
 * disk, and a WebDAV service forwarded to a child WebDAV server (rclone) on a loopback port. start
 * creates the directory, picks a free loopback port, spawns the backend there with default signal
 * handling, waits for it to accept connections, then builds the HTTP client used for forwarding.
 * Every handler first calls the auth callback. The files API maps a share name and a slash path to
 * a disk path through localPath, which refuses ".." segments and share names that are hidden or
 * contain slashes. The destructor stops the spawned backend.
 */
#include "coord/files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/record.h"
#include "base/text.h"
#include "base/time.h"
#include "drives/endpoint.h"

extern char** environ;

namespace merivane::coord {

namespace fs = std::filesystem;

namespace {

// One share in the files listing: files and used are the count and total bytes of the regular
// files found under it, and the listing always sets access to "write".
struct ShareView {
  std::string name, access;
  int64_t files = 0, used = 0;
  static constexpr std::string_view kName = "Share";
  static constexpr auto fields() {
    using base::rec::field;
    return std::make_tuple(field("name", &ShareView::name), field("access", &ShareView::access),
                           field("files", &ShareView::files), field("used", &ShareView::used));
  }
};

// One share as listed by GET /dav/; the listing leaves description empty.
struct DriveView {
  std::string name, access, description;
  static constexpr std::string_view kName = "Drive";
  static constexpr auto fields() {
    using base::rec::field;
    return std::make_tuple(field("name", &DriveView::name), field("access", &DriveView::access),
                           field("description", &DriveView::description));
  }
};

// One file or folder: path is the path shown to the caller, not the disk path; size is zero for
// folders, and mtime keeps its default when lstat fails.
struct EntryView {
  std::string path;
  bool dir = false;
  int64_t size = 0;
  base::Time mtime;
  static constexpr std::string_view kName = "Entry";
  static constexpr auto fields() {
    using base::rec::field;
    return std::make_tuple(field("path", &EntryView::path), field("dir", &EntryView::dir),
                           field("size", &EntryView::size), field("mtime", &EntryView::mtime));
  }
};

// Answer of a DELETE: the number of filesystem entries remove_all reported as removed.
struct Deleted {
  int64_t deleted = 0;
  static constexpr std::string_view kName = "Deleted";
  static constexpr auto fields() { return std::make_tuple(base::rec::field("deleted", &Deleted::deleted)); }
};

// Body of every error answer built by errAnswer, a record with the single key "error".
struct ErrorView {
  std::string error;
  static constexpr std::string_view kName = "Error";
  static constexpr auto fields() { return std::make_tuple(base::rec::field("error", &ErrorView::error)); }
};

// Builds a JSON response; body must already be JSON text.
http::Response jsonAnswer(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.header.set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

http::Response errAnswer(int status, std::string msg) { return jsonAnswer(status, base::rec::toJSON(ErrorView{std::move(msg)})); }

// A share name is usable only if it is non-empty, does not start with a dot and contains neither
// "/" nor "\\". It therefore names exactly one direct child of the shares folder, and entries such
// as "..", "." or ".git" are never shares.
bool goodName(std::string_view n) {
  return !n.empty() && !n.starts_with('.') && n.find('/') == std::string_view::npos &&
         n.find('\\') == std::string_view::npos;
}

// A free loopback port (the backend is told to listen there).
base::Result<uint16_t> freePort() {
  // Binding to port 0 lets the kernel choose a port, getsockname reads the chosen one back, and
  // the socket is closed so the backend can bind that port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::failf("socket: {}", std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    return base::failf("bind: {}", std::strerror(e));
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Reports whether something listens on the loopback port, using one plain TCP connect whose socket
// is closed at once.
bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Counts regular files under p recursively and adds their sizes to *used, which must be non-null.
// Unreadable folders are skipped; any other iteration error ends the walk and returns the count so
// far.
int64_t countFiles(const fs::path& p, int64_t* used) {
  int64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      n++;
      *used += static_cast<int64_t>(it->file_size(ec));
    }
  }
  return n;
}

// lstat describes a symlink itself, not its target, so a link to a folder reports dir false and
// the link's own size.
EntryView entryOf(const fs::path& p, const std::string& shown) {
  EntryView e;
  e.path = shown;
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) {
    e.dir = S_ISDIR(st.st_mode);
    e.size = e.dir ? 0 : st.st_size;
    e.mtime = base::Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
  }
  return e;
}

}  // namespace

base::Result<std::shared_ptr<FileShares>> FileShares::start(std::string dir, Auth auth, base::Logf log) {
  // Plain new rather than make_shared, because the constructor is private.
  std::shared_ptr<FileShares> f(new FileShares());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::failf("files: create {}: {}", dir, ec.message());
  // The absolute path is kept so the backend's argument and later localPath lookups name the same
  // folder.
  f->dir_ = fs::absolute(dir).string();
  f->auth_ = std::move(auth);
  f->log_ = std::move(log);
  auto port = freePort();
  if (!port) return std::unexpected(port.error());
  std::string addr = fmt::format("127.0.0.1:{}", *port);
  // The backend serves the whole shares folder below the /dav base URL, with /dev/null as its
  // config and only error logging.
  std::vector<std::string> args = {"rclone", "serve", "webdav", f->dir_, "--addr", addr, "--baseurl", "/dav",
                                   "--config", "/dev/null", "--log-level", "ERROR"};
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay alive until the spawn call returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The server blocks its stop signals for a waiting thread and ignores
  // SIGPIPE: the backend starts with neither.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  // The empty mask unblocks everything the parent blocked, and the three signals in defaults get
  // their default action back; both settings take effect only because the flags below are set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawnp searches PATH for the program and returns an error code instead of setting errno.
  int e = ::posix_spawnp(&pid, "rclone", nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (e != 0) return base::failf("files: start rclone: {}", std::strerror(e));
  f->pid_ = pid;
  // Polls up to 200 times at 25 ms, about five seconds, for the backend to accept. If the backend
  // exits meanwhile, it is reaped and start fails. After the last try, start continues whether or
  // not the port accepted.
  for (int i = 0; i < 200 && !accepts(*port); i++) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // pid_ is cleared so the destructor does not signal a process that was already reaped.
      f->pid_ = -1;
      return base::fail("files: rclone ended at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  f->backend_ = "http://" + addr;
  http::ClientOptions co;
  co.timeout = std::chrono::nanoseconds(0);
  co.maxIdlePerHost = 16;
  f->client_ = std::make_unique<http::Client>(co);
  f->log_("coord: shared folders in {} (WebDAV backend on {})", f->dir_, addr);
  return f;
}

// Sends SIGTERM and polls up to 100 times at 50 ms, about five seconds, returning as soon as the
// backend is reaped; otherwise it sends SIGKILL and waits without limit.
FileShares::~FileShares() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; i++) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

// The handlers capture this, so the FileShares must outlive the server's use of these routes. Both
// "/api/v1/files" and "/api/v1/files/" reach files, so the share list answers with or without the
// trailing slash.
void FileShares::addRoutes(http::Server& s) {
  s.handleStreaming("", "/api/v1/files", [this](const http::ServerRequest& r) { return files(r); });
  s.handleStreaming("", "/api/v1/files/", [this](const http::ServerRequest& r) { return files(r); });
  s.handleStreaming("", "/dav/", [this](const http::ServerRequest& r) { return dav(r); });
}

// Maps a share and a slash-separated path inside it to a disk path. Empty and "." segments are
// dropped and any ".." fails, so "/a//./b" in share s becomes dir_/s/a/b. The share must be an
// existing folder, but the target need not exist.
base::Result<std::string> FileShares::localPath(const std::string& share, const std::string& path) const {
  if (!goodName(share)) return base::failf("no share {}", base::quote(share));
  fs::path root = fs::path(dir_) / share;
  if (!fs::is_directory(root)) return base::failf("no share {}", base::quote(share));
  fs::path p = root;
  for (const auto& seg : base::split(path, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return base::failf("bad path {}", base::quote(path));
    p /= seg;
  }
  return p.string();
}

// Dispatches on what follows "/api/v1/files". Nothing or "/" lists the shares. Otherwise the first
// segment is the share and the rest is the operation, and the file path comes from the path query
// value. Example: "/api/v1/files/docs/content?path=/a.txt" gives share "docs", op "content", path
// "/a.txt".
http::Response FileShares::files(const http::ServerRequest& r) {
  if (!auth_(r)) return errAnswer(401, "not signed in");
  std::string rest = r.path.substr(std::string_view("/api/v1/files").size());
  if (rest.empty() || rest == "/") {
    if (r.method != "GET") return errAnswer(405, "method not allowed");
    std::vector<ShareView> list;
    std::error_code ec;
    for (const auto& d : fs::directory_iterator(dir_, ec)) {
      std::string name = d.path().filename().string();
      if (!d.is_directory() || !goodName(name)) continue;
      ShareView s{name, "write"};
      s.files = countFiles(d.path(), &s.used);
      list.push_back(s);
    }
    // Sorted by name because directory_iterator order is unspecified.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return jsonAnswer(200, base::rec::toJSON(list));
  }
  // Drops the leading "/" so rest begins with the share name.
  rest.erase(0, 1);
  std::string op;
  // Only the first "/" splits, so op may itself contain slashes: "docs/a/b" gives op "a/b", which
  // matches no operation and ends in 404.
  if (size_t slash = rest.find('/'); slash != std::string::npos) {
    op = rest.substr(slash + 1);
    rest.resize(slash);
  }
  // The share is path-escaped: a "+" stays a "+".
  std::string esc;
  // queryUnescape would turn "+" into a space, so each "+" is first rewritten as "%2B": "my+notes"
  // stays "my+notes", while "my%20notes" becomes "my notes".
  for (char c : rest) esc += c == '+' ? std::string("%2B") : std::string(1, c);
  auto share = http::queryUnescape(esc);
  if (!share) return errAnswer(400, "bad share name");
  const std::string& shareName = *share;
  std::string path = r.queryValue("path");
  // A missing path means the share's root.
  if (path.empty()) path = "/";

  // A file answers with a single entry and a folder with a sorted list. Listed paths are built
  // from the requested path, so both "/docs" and "/docs/" list a child as "/docs/x".
  if (op.empty() && r.method == "GET") {
    auto p = localPath(shareName, path);
    if (!p) return errAnswer(404, p.error().message());
    std::error_code ec;
    if (!fs::exists(*p, ec)) return errAnswer(404, "no such file or folder");
    if (!fs::is_directory(*p, ec)) return jsonAnswer(200, base::rec::toJSON(entryOf(*p, path)));
    std::vector<EntryView> list;
    for (const auto& d : fs::directory_iterator(*p, ec)) {
      std::string base = path.ends_with('/') ? path : path + "/";
      list.push_back(entryOf(d.path(), base + d.path().filename().string()));
    }
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return jsonAnswer(200, base::rec::toJSON(list));
  }
  if (op.empty() && r.method == "DELETE") {
    auto p = localPath(shareName, path);
    if (!p) return errAnswer(404, p.error().message());
    // Comparing against dir_/share keeps the share folder itself from removal; because localPath
    // drops empty and "." segments, "/", "" and "/./" all resolve to that root.
    if (fs::path(*p) == fs::path(dir_) / shareName) return errAnswer(400, "the share itself cannot be deleted");
    std::error_code ec;
    if (!fs::exists(*p, ec)) return errAnswer(404, "no such file or folder");
    // remove_all deletes recursively and counts every removed entry, folders included.
    auto n = fs::remove_all(*p, ec);
    if (ec) return errAnswer(500, ec.message());
    return jsonAnswer(200, base::rec::toJSON(Deleted{static_cast<int64_t>(n)}));
  }
  // Streams the file. The descriptor is owned by a shared_ptr whose deleter closes it, so it stays
  // open while any copy of the body reader lives.
  if (op == "content" && r.method == "GET") {
    auto p = localPath(shareName, path);
    if (!p) return errAnswer(404, p.error().message());
    int fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errAnswer(404, "no such file");
    struct stat st {};
    // fstat on the opened descriptor checks the very file that will be read; folders and other
    // non-regular files are refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return errAnswer(400, "not a file");
    }
    auto holder = std::shared_ptr<int>(new int(fd), [](int* f) {
      ::close(*f);
      delete f;
    });
    http::Response ans;
    ans.header.set("Content-Type", "application/octet-stream");
    // The length comes from fstat at open time, and the reader returns whatever read yields, with
    // zero marking the end of data.
    ans.contentLength = st.st_size;
    ans.bodyReader = [holder](std::span<uint8_t> buf) -> base::Result<size_t> {
      for (;;) {
        ssize_t n = ::read(*holder, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fail(std::strerror(errno));
        return static_cast<size_t>(n);
      }
    };
    return ans;
  }
  // Writes the body to a sibling temporary file named after the process and thread, then renames
  // it over the target, so readers see either the old file or the complete new one. On every
  // failure path the temporary file is unlinked.
  if (op == "content" && r.method == "PUT") {
    auto p = localPath(shareName, path);
    if (!p) return errAnswer(404, p.error().message());
    // A path ending in "/" or naming the share root is refused because there is no file name to
    // write.
    if (path.ends_with('/') || fs::path(*p) == fs::path(dir_) / shareName) return errAnswer(400, "give a file path");
    std::error_code ec;
    // Missing parent folders are created first; if that fails, the open below fails and answers
    // 500.
    fs::create_directories(fs::path(*p).parent_path(), ec);
    std::string tmp = *p + ".upload-" + std::to_string(::getpid()) + "-" +
                      std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errAnswer(500, std::strerror(errno));
    // Copies the request body in 1 MiB chunks until the reader returns zero; any short write
    // counts as failure.
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
      auto n = r.bodyReader(buf);
      if (!n) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return errAnswer(400, n.error().message());
      }
      if (*n == 0) break;
      if (::write(fd, buf.data(), *n) != static_cast<ssize_t>(*n)) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return errAnswer(500, "write failed");
      }
    }
    ::close(fd);
    if (::rename(tmp.c_str(), p->c_str()) != 0) {
      ::unlink(tmp.c_str());
      return errAnswer(500, std::strerror(errno));
    }
    return jsonAnswer(200, "{}");
  }
  // Creates the folder and any missing parents; a folder that already exists is not an error.
  if (op == "mkdir" && r.method == "POST") {
    auto p = localPath(shareName, path);
    if (!p) return errAnswer(404, p.error().message());
    std::error_code ec;
    fs::create_directories(*p, ec);
    if (ec) return errAnswer(500, ec.message());
    return jsonAnswer(200, "{}");
  }
  // Both from and to are paths in the same share, taken from the query: a bad from answers 404 and
  // a bad to answers 400.
  if (op == "move" && r.method == "POST") {
    auto from = localPath(shareName, r.queryValue("from"));
    auto to = localPath(shareName, r.queryValue("to"));
    if (!from) return errAnswer(404, from.error().message());
    if (!to) return errAnswer(400, to.error().message());
    std::error_code ec;
    if (!fs::exists(*from, ec)) return errAnswer(404, "no such file or folder");
    fs::rename(*from, *to, ec);
    if (ec) return errAnswer(500, ec.message());
    return jsonAnswer(200, "{}");
  }
  return errAnswer(404, "404 page not found");
}

// Checks the token, answers GET /dav/ itself with the share list, and forwards every other request
// to the backend, with "webdav backend: " prefixed to forwarding errors.
http::Response FileShares::dav(const http::ServerRequest& r) {
  if (!auth_(r)) {
    // Unlike the files API, the 401 here is plain text rather than JSON.
    http::Response a = http::Response::text(401, "not signed in\n");
    return a;
  }
  if (r.path == "/dav/" && r.method == "GET") {
    std::vector<DriveView> list;
    std::error_code ec;
    for (const auto& d : fs::directory_iterator(dir_, ec)) {
      std::string name = d.path().filename().string();
      if (d.is_directory() && goodName(name)) list.push_back(DriveView{name, "write", ""});
    }
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return jsonAnswer(200, base::rec::toJSON(list));
  }
  return drives::forward(*client_, r, drives::Upstream{backend_, ""}, base::Context::background(),
                         "webdav backend: ");
}

}  // namespace merivane::coord
