/*
 * Connects a device to the coordination server's backup service. Each public call first refuses
 * plain http to a non-loopback host unless the device allows it, because every request carries the
 * machine token. It then issues an authenticated GET through coordGet. BackupClient turns the
 * server's base64 backup key into derived keys plus an HTTP chunk remote. Snapshots returns the
 * raw snapshot list, and snapshotInfo reads one entry into typed fields. decodeKey is also used by
 * the restore code for task keys.
 */
#include <chrono>

#include <fmt/format.h>

#include "backupjob/backupjob.h"
#include "base/text.h"
#include "http/client.h"
#include "proto/endpoints.h"
#include "proto/netaddr.h"
#include "service/version.h"

namespace merivane::backupjob {
namespace {

using namespace std::chrono_literals;

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A GET at the coordination server with the device's token and the version
// and platform headers, on a client with a 30-second limit.
base::Result<http::Response> coordGet(const base::Context& ctx, const Device& d, std::string_view path) {
  // A fresh client is built for each request; ctx is passed to send alongside the 30-second limit.
  http::ClientOptions o;
  o.timeout = 30s;
  http::Client c(o);
  http::Request req;
  req.url = trimSlashes(d.coordURL) + std::string(path);
  req.header.set("Authorization", "Bearer " + d.machineToken);
  req.header.set("X-Merivane-Version", std::string(service::kVersion));
  req.header.set("X-Merivane-Platform", std::string(service::platform()));
  return c.send(req, ctx);
}

// Reads a JSON number of any stored kind as int64. A missing key or a non-number gives 0, and
// doubles are truncated toward zero (3.9 gives 3).
int64_t intOf(const boost::json::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->as_double());
  return 0;
}

// The backup key answer has a single string field "key", which base::rec::fromJSON reads by the
// names that fields() lists.
struct KeyAnswer {
  std::string key;
  static constexpr std::string_view kName = "BackupKeyResponse";
  static constexpr auto fields() { return std::make_tuple(base::rec::field("key", &KeyAnswer::key)); }
};

}  // namespace

bool insecureRemote(std::string_view url) {
  auto u = http::parseURL(url);
  if (!u || u->scheme != "http") return false;
  if (base::equalFold(u->host, "localhost")) return false;
  auto ip = proto::parseIPAddr(u->host);
  return !(ip && ip->isLoopback());
}

// Bad base64 and a decoded length other than secure::kKeySize both fail with the caller's message,
// so exactly kKeySize bytes are copied into k.bytes.
base::Result<secure::Key> decodeKey(std::string_view b64, std::string_view invalid) {
  auto raw = base::base64Decode(b64);
  if (!raw || raw->size() != secure::kKeySize) return base::fail(std::string(invalid));
  secure::Key k;
  std::copy(raw->begin(), raw->end(), k.bytes.begin());
  return k;
}

// The transport check comes before any request goes out. The remote gets the trimmed base URL, the
// backup path and the same token.
base::Result<Client> BackupClient(const base::Context& ctx, const Device& d) {
  if (insecureRemote(d.coordURL) && !d.allowInsecure) return base::fail(std::string(kInsecureMessage));
  auto resp = coordGet(ctx, d, proto::kBackupKeyPath);
  if (!resp) return std::unexpected(resp.error());
  // withHttpStatus keeps the status on the error, where Error::httpStatus finds it even after
  // wrapping.
  if (resp->status != 200) return base::fail(base::Error::format("backup key: HTTP {}", resp->status).withHttpStatus(resp->status));
  auto ans = base::rec::fromJSON<KeyAnswer>(resp->body);
  if (!ans) return std::unexpected(ans.error());
  auto key = decodeKey(ans->key, "invalid backup key from server");
  if (!key) return std::unexpected(key.error());
  Client c;
  // The key from the server is not used raw; the working keys are derived from it.
  c.keys = backup::DeriveKeys(*key);
  c.remote = std::make_shared<backup::HTTPRemote>(trimSlashes(d.coordURL), std::string(proto::kBackupPath),
                                                  d.machineToken);
  return c;
}

// The body must be a JSON array of objects. A single non-object element fails the whole call
// rather than being skipped. Elements are moved out of the parsed value.
base::Result<std::vector<boost::json::object>> Snapshots(const base::Context& ctx, const Device& d) {
  // The machine token goes along: no plain http to a remote host either.
  if (insecureRemote(d.coordURL) && !d.allowInsecure) return base::fail(std::string(kInsecureMessage));
  auto resp = coordGet(ctx, d, proto::kBackupSnapshotsPath);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return base::fail(base::Error::format("HTTP {}", resp->status).withHttpStatus(resp->status));
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(resp->body, ec);
  if (ec) return base::failf("snapshots: {}", ec.message());
  if (!v.is_array()) return base::fail("snapshots: want a list");
  std::vector<boost::json::object> out;
  for (auto& x : v.as_array()) {
    if (!x.is_object()) return base::fail("snapshots: want a list of objects");
    out.push_back(std::move(x.as_object()));
  }
  return out;
}

// Lenient reading: a missing or wrongly typed field keeps its default, an unparsable "created"
// stays unset, and absent counts come out 0 through intOf.
SnapshotInfo snapshotInfo(const boost::json::object& o) {
  SnapshotInfo s;
  if (const auto* v = o.if_contains("id"); v && v->is_string()) s.id = std::string(v->as_string());
  if (const auto* v = o.if_contains("created"); v && v->is_string()) {
    if (auto t = base::parseRFC3339(std::string_view(v->as_string()))) s.created = *t;
  }
  s.files = intOf(o, "files");
  s.bytes = intOf(o, "bytes");
  s.errors = intOf(o, "errors");
  return s;
}

}  // namespace merivane::backupjob
