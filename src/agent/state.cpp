#include "agent/state.h"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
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

// The leftovers of a save that stopped half way: the shared writer's
// temporary files (".state.json.XXXXXX").
bool isStateTemp(std::string_view name) {
  return name.size() == kStateFileName.size() + 8 && name.starts_with(".") &&
         name.substr(1, kStateFileName.size()) == kStateFileName && name[kStateFileName.size() + 1] == '.';
}

// A file that is not there: the path or a folder on it does not exist.
bool missing(const base::Error& e) { return e.sysErrno() == ENOENT || e.sysErrno() == ENOTDIR; }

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
      ls.found = true;
      ls.text = std::move(*text);
      // Whatever was decoded before an error stays.
      if (auto st = base::rec::fromJSON(ls.text, ls.state); !st) ls.decodeErr = st.error();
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

void StateStore::removeLeftovers() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
    if (isStateTemp(e.path().filename().string())) std::filesystem::remove(e.path(), ec);
  }
}

std::string StateStore::keepAside(const LoadedState& ls) {
  std::string path = joinPath(dir_, kStateFileName);
  std::string stamp = base::formatRFC3339(base::Time::nowUTC().utc());
  // 2024-05-06T07:08:09.123Z -> 20240506T070809Z
  std::string compact;
  for (char c : stamp.substr(0, 19)) {
    if (c != '-' && c != ':') compact.push_back(c);
  }
  std::string bad = path + ".bad-" + compact + "Z";
  for (int n = 2; std::filesystem::symlink_status(bad).type() != std::filesystem::file_type::not_found; n++) {
    bad = path + ".bad-" + compact + "Z-" + std::to_string(n);
  }
  // With a new identity the file goes aside whole; with the key kept, a copy
  // does, and the file stays until the next save replaces it.
  base::Status st = ls.newKey ? (std::rename(path.c_str(), bad.c_str()) == 0
                                     ? base::Status{}
                                     : base::Status(base::fail(base::sysError("rename " + path, errno))))
                              : base::writeFileAtomic(bad, ls.text, 0600);
  if (!st) return "";
  if (ls.newKey) {
    // It holds the old private key: owner-only, as the state file is.
    std::error_code ec;
    std::filesystem::permissions(bad, std::filesystem::perms(0600), ec);
    (void)base::syncDir(dir_);
  }
  return bad;
}

base::Status StateStore::loadOrCreateKey() {
  if (!dir_.empty()) removeLeftovers();
  std::optional<base::Error> readErr;
  LoadedState ls = loadStateFrom(dir_, readStateFile, &readErr);
  // A file that is there but cannot be read holds this device's identity:
  // going on as a new device would replace it at the first save.
  if (readErr && !missing(*readErr)) return base::wrapErr("can't read this device's state", *readErr);
  if (ls.found && (ls.decodeErr || ls.newKey)) {
    // Nothing of the old file is lost: it is kept beside the new one.
    std::string path = joinPath(dir_, kStateFileName);
    std::string why = ls.decodeErr ? fmt::format("does not decode ({})", ls.decodeErr->message()) : "holds no usable key";
    std::string bad = keepAside(ls);
    if (bad.empty()) {
      return base::failf("state file {} {}, and it could not be kept aside; move it away to start as a new device",
                         path, why);
    }
    if (ls.newKey) {
      logf_("agent: state file {} {}; kept it as {} and starting as a new device", path, why, bad);
    } else {
      logf_("agent: state file {} {}; kept a copy as {}", path, why, bad);
    }
  }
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
  if (auto d = base::Dir::openOrCreate(dir_, 0700); !d) return std::unexpected(d.error());
  // A temporary file in the same folder, synced and renamed over the old
  // one, then the folder synced: after a crash or power loss the file holds
  // the old state or the new, never a mix or nothing.
  return base::writeFileAtomic(joinPath(dir_, kStateFileName), encodeState(state_), 0600);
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
