/*
 * Talks to the storage side over HTTP. Each operation builds a request on url(path), and send()
 * adds the bearer token and a cap on the answer body sized for that request before handing it to
 * the shared client. Statuses of 300 or more become errors through statusError, except that a 409
 * to a commit becomes ErrMissingChunks with the IDs the server listed. The client is either the
 * one supplied in Client or one made lazily under mu_ and kept in own_.
 */
#include "backup/remote.h"

#include <boost/json.hpp>

#include "base/text.h"

namespace merivane::backup {

std::string ErrMissingChunks::message() const { return fmt::format("{} chunk(s) missing on server", IDs.size()); }

// The kind lets code that holds only a base::Error still recognise the missing-chunks case.
base::Error ErrMissingChunks::error() const { return base::Error(message()).withKind(std::string(kMissingChunksKind)); }

base::Error toError(const CommitError& e) {
  if (const auto* m = std::get_if<ErrMissingChunks>(&e)) return m->error();
  return std::get<base::Error>(e);
}

base::Error statusError(int status, std::string_view body) {
  // Only the first 4096 bytes are looked at. A longer JSON body is cut off and fails to parse, so
  // it falls back to its trimmed text. For example, status 507 with {"error":"quota"} gives "HTTP
  // 507: quota".
  std::string_view head = body.substr(0, 4096);
  std::string msg;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(head, ec);
  if (!ec && v.is_object()) {
    // An "error" member that is missing, not a string or empty also falls back to the body text.
    if (const auto* e = v.as_object().if_contains("error"); e && e->is_string() && !e->as_string().empty()) {
      msg = std::string(e->as_string());
    }
  }
  if (msg.empty()) msg = std::string(base::trimSpace(head));
  return base::Error(fmt::format("HTTP {}: {}", status, msg)).withHttpStatus(status);
}

namespace {

// A snapshot ID as one path segment.
std::string pathEscape(std::string_view s) {
  // Every byte outside letters, digits and "-_.~" becomes %XX in upper-case hex, so "a/b" gives
  // "a%2Fb" and a space gives "%20".
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  // "." and ".." contain only unreserved bytes and would otherwise act as dot segments that URL
  // resolution removes; encoding the dots keeps them as a literal ID.
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

}  // namespace

// A supplied Client is used without locking. Otherwise one client is created once under mu_ and
// shared by all calls; its body cap is the largest per-request cap, and each send passes its own
// smaller one.
http::Client& HTTPRemote::client() {
  if (Client) return *Client;
  std::lock_guard lk(mu_);
  if (!own_) {
    http::ClientOptions o;
    o.timeout = std::chrono::seconds(300);
    o.maxBodyBytes = kMaxManifestAnswer;
    own_ = std::make_shared<http::Client>(o);
  }
  return *own_;
}

std::string HTTPRemote::url(std::string_view path) const {
  std::string b = BaseURL;
  while (base::endsWith(b, "/")) b.pop_back();
  return b + Prefix + std::string(path);
}

base::Result<http::Response> HTTPRemote::send(const base::Context& ctx, http::Request req, size_t maxBody,
                                              std::string&& room) {
  req.header.set("Authorization", "Bearer " + Token);
  // room is passed on as memory for the answer body.
  return client().send(req, ctx, maxBody, std::move(room));
}

base::Result<bool> HTTPRemote::HasChunk(const base::Context& ctx, const std::string& id) {
  http::Request req;
  req.method = "HEAD";
  req.url = url("/chunks/" + id);
  auto r = send(ctx, std::move(req), kMaxSmallAnswer);
  if (!r) return std::unexpected(r.error());
  // A HEAD answer has no body, so statuses other than 200 and 404 are reported by number alone.
  if (r->status == 200) return true;
  if (r->status == 404) return false;
  return base::fail(base::Error(fmt::format("HTTP {}", r->status)).withHttpStatus(r->status));
}

base::Status HTTPRemote::PutChunk(const base::Context& ctx, const std::string& id, std::string sealed) {
  http::Request req;
  req.method = "PUT";
  req.url = url("/chunks/" + id);
  req.header.set("Content-Type", "application/octet-stream");
  req.body = std::move(sealed);
  auto r = send(ctx, std::move(req), kMaxSmallAnswer);
  if (!r) return std::unexpected(r.error());
  if (r->status >= 300) return base::fail(statusError(r->status, r->body));
  return {};
}

base::Result<std::string> HTTPRemote::GetChunk(const base::Context& ctx, const std::string& id) {
  std::string sealed;
  if (auto st = GetChunkInto(ctx, id, sealed); !st) return std::unexpected(st.error());
  return sealed;
}

base::Status HTTPRemote::GetChunkInto(const base::Context& ctx, const std::string& id, std::string& sealed) {
  http::Request req;
  req.url = url("/chunks/" + id);
  // sealed's buffer is moved into the request as room; on failure sealed is left moved-from, so
  // its contents cannot be relied on.
  auto r = send(ctx, std::move(req), kMaxChunkAnswer, std::move(sealed));
  if (!r) return std::unexpected(r.error());
  if (r->status >= 300) return base::fail(statusError(r->status, r->body));
  sealed = std::move(r->body);
  return {};
}

std::expected<std::string, CommitError> HTTPRemote::Commit(const base::Context& ctx, const SnapshotUpload& up) {
  http::Request req;
  req.method = "POST";
  req.url = url("/snapshots");
  req.header.set("Content-Type", "application/json");
  req.body = base::rec::toJSON(up);
  // The cap grows with the chunks sent: one chunk allows 65536 + 70 = 65606 bytes.
  auto r = send(ctx, std::move(req), maxCommitAnswer(up.chunks.size()));
  if (!r) return std::unexpected(CommitError(r.error()));
  if (r->status == 409) {
    ErrMissingChunks m;
    // A 409 body that does not parse still yields ErrMissingChunks, just with an empty ID list.
    if (auto a = base::rec::fromJSON<CommitAnswer>(r->body)) m.IDs = std::move(a->missing);
    return std::unexpected(CommitError(std::move(m)));
  }
  if (r->status >= 300) return std::unexpected(CommitError(statusError(r->status, r->body)));
  auto a = base::rec::fromJSON<CommitAnswer>(r->body);
  if (!a) return std::unexpected(CommitError(a.error()));
  return std::move(a->id);
}

base::Result<std::string> HTTPRemote::GetManifest(const base::Context& ctx, const std::string& snapshotID) {
  http::Request req;
  // The snapshot ID is escaped into exactly one path segment.
  req.url = url("/snapshots/" + pathEscape(snapshotID) + "/manifest");
  auto r = send(ctx, std::move(req), kMaxManifestAnswer);
  if (!r) return std::unexpected(r.error());
  if (r->status >= 300) return base::fail(statusError(r->status, r->body));
  return std::move(r->body);
}

}  // namespace merivane::backup
