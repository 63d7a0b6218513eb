#include "agent/state.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"

namespace merivane::agent {
namespace {

void initSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // no random source: nothing can work
}

std::string joinPath(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

// Creates dir and its missing parents with the given mode.
base::Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(base::sysError("mkdir " + dir, ENOTDIR));
  }
  std::filesystem::path p(dir);
  if (p.has_relative_path() && p.has_parent_path() && p.parent_path() != p) {
    std::string parent = p.parent_path().string();
    if (!parent.empty() && parent != dir) {
      if (auto st2 = mkdirAll(parent, mode); !st2) return st2;
    }
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return base::fail(base::sysError("mkdir " + dir, errno));
  }
  return {};
}

base::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("write " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string encodeState(const nodeState& st) {
  nodeState out = st;
  for (base::rec::Raw* r : {&out.patchHistory, &out.restart, &out.userApps}) {
    if (r->value.is_null()) r->value = boost::json::object{};
  }
  return base::rec::toJSONIndent(out);
}

PrivateKey newPrivateKey() {
  initSodium();
  PrivateKey k;
  randombytes_buf(k.data(), k.size());
  k[0] &= 0xF8;
  k[31] = static_cast<uint8_t>((k[31] & 0x7F) | 0x40);
  return k;
}

base::Result<proto::Key> publicKeyOf(const PrivateKey& priv) {
  initSodium();
  proto::Key pub;
  if (crypto_scalarmult_base(pub.data(), priv.data()) != 0) {
    return base::fail("compute public key: X25519 failed");
  }
  return pub;
}

std::optional<PrivateKey> parsePrivateKey(std::string_view hex) {
  auto b = base::hexDecode(hex);
  if (!b || b->size() != 32) return std::nullopt;
  PrivateKey k;
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

std::string privateKeyHex(const PrivateKey& priv) {
  return base::hexEncode(std::span<const uint8_t>(priv.data(), priv.size()));
}

base::Result<std::string> readStateFile(const std::string& path) { return base::readFile(path); }

LoadedState loadStateFrom(const std::string& dir, const FileReader& read,
                          std::optional<base::Error>* readErr) {
  LoadedState ls;
  if (!dir.empty()) {
    auto text = read(joinPath(dir, kStateFileName));
    if (text) {
      // A decoding error is ignored: whatever was decoded before it stays.
      (void)base::rec::fromJSON(*text, ls.state);
    } else if (readErr) {
      *readErr = text.error();
    }
  }
  if (auto k = parsePrivateKey(ls.state.privateKey)) {
    ls.priv = *k;
  } else {
    // No usable key: this is a new device, and nothing else that was stored
    // belongs to it.
    ls.priv = newPrivateKey();
    ls.state = nodeState{};
    ls.state.privateKey = privateKeyHex(ls.priv);
    ls.newKey = true;
  }
  return ls;
}

StateStore::StateStore(std::string dir, base::Logf logf)
    : dir_(std::move(dir)), logf_(std::move(logf)), tok_(std::make_shared<const std::string>()) {}

std::string StateStore::path() const {
  return dir_.empty() ? std::string() : joinPath(dir_, kStateFileName);
}

base::Status StateStore::loadOrCreateKey() {
  LoadedState ls = loadStateFrom(dir_, readStateFile);
  auto pub = publicKeyOf(ls.priv);
  if (!pub) return std::unexpected(pub.error());
  std::string token = ls.state.machineToken;
  {
    std::lock_guard lk(stateMu_);
    state_ = std::move(ls.state);
  }
  {
    std::unique_lock lk(keyMu_);
    priv_ = ls.priv;
    pub_ = *pub;
  }
  setToken(std::move(token));
  return {};
}

void StateStore::saveState() {
  std::lock_guard lk(stateMu_);
  saveStateLocked();
}

void StateStore::saveStateLocked() {
  if (dir_.empty()) return;
  auto st = writeStateLocked();
  if (st) {
    lastSaveError_.clear();
    return;
  }
  // The agent goes on with its in-memory state; say why the file is stale,
  // once for each new reason.
  if (st.error().message() != lastSaveError_) {
    lastSaveError_ = st.error().message();
    logf_("agent: save state: {}", lastSaveError_);
  }
}

base::Status StateStore::writeStateLocked() {
  if (auto st = mkdirAll(dir_, 0700); !st) return st;
  std::string data = encodeState(state_);
  std::string final = joinPath(dir_, kStateFileName);
  // A temporary file in the same directory, renamed over the old one once
  // its content is on disk: a crash leaves either the old file or the new.
  std::string tmpl = joinPath(dir_, ".state.json.XXXXXX");
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::fail(base::sysError("create " + final, errno));
  auto abandon = [&](base::Error e) -> base::Status {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return base::fail(std::move(e));
  };
  if (::fchmod(fd, 0600) != 0) return abandon(base::sysError("chmod " + tmpl, errno));
  if (auto st = writeAll(fd, data, tmpl); !st) return abandon(st.error());
  if (::fsync(fd) != 0) return abandon(base::sysError("sync " + tmpl, errno));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return base::fail(base::sysError("close " + tmpl, e));
  }
  if (::rename(tmpl.c_str(), final.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return base::fail(base::sysError("rename " + final, e));
  }
  // Make the rename itself durable.
  int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

nodeState StateStore::stateSnapshot() const {
  std::lock_guard lk(stateMu_);
  return state_;
}

proto::Key StateStore::publicKey() const {
  std::shared_lock lk(keyMu_);
  return pub_;
}

PrivateKey StateStore::privateKey() const {
  std::shared_lock lk(keyMu_);
  return priv_;
}

base::Status StateStore::setKeyPair(const PrivateKey& priv) {
  auto pub = publicKeyOf(priv);
  if (!pub) return std::unexpected(pub.error());
  std::unique_lock lk(keyMu_);
  priv_ = priv;
  pub_ = *pub;
  return {};
}

std::string StateStore::token() const { return *tok_.load(); }

void StateStore::setToken(std::string tok) {
  tok_.store(std::make_shared<const std::string>(std::move(tok)));
}

base::Result<State> LoadState(const std::string& dir) { return LoadState(dir, readStateFile); }

base::Result<State> LoadState(const std::string& dir, const FileReader& read) {
  std::optional<base::Error> readErr;
  LoadedState ls = loadStateFrom(dir, read, &readErr);
  if (readErr && readErr->is("permission")) {
    return base::wrapErr("can't read this device's state", *readErr);
  }
  if (ls.state.machineToken.empty()) {
    return base::failf("this device is not enrolled (no state in {}); run `merivane up` first", dir);
  }
  State st;
  static_cast<nodeState&>(st) = std::move(ls.state);
  st.Dir = dir;
  return st;
}

}  // namespace merivane::agent
