// The storage side of backups: chunks by ID, snapshot commits and sealed
// manifests. HTTPRemote reaches it through the coordination server.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "backup/records.h"
#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace merivane::backup {

// The storage side lacks chunks that a snapshot refers to.
struct ErrMissingChunks {
  std::vector<std::string> IDs;
  // "%d chunk(s) missing on server".
  std::string message() const;
  // The same as an error of kind "missing_chunks".
  base::Error error() const;
};

inline constexpr std::string_view kMissingChunksKind = "missing_chunks";

// A commit's failure: the missing chunks, or any other error.
using CommitError = std::variant<ErrMissingChunks, base::Error>;
base::Error toError(const CommitError& e);

class Remote {
 public:
  virtual ~Remote() = default;
  virtual base::Result<bool> HasChunk(const base::Context& ctx, const std::string& id) = 0;
  // sealed is taken by value so that implementations can send it without a
  // copy.
  virtual base::Status PutChunk(const base::Context& ctx, const std::string& id, std::string sealed) = 0;
  virtual base::Result<std::string> GetChunk(const base::Context& ctx, const std::string& id) = 0;
  // GetChunk into sealed, whose memory a caller that fetches many chunks
  // hands in again each time. By default through GetChunk.
  virtual base::Status GetChunkInto(const base::Context& ctx, const std::string& id, std::string& sealed) {
    auto r = GetChunk(ctx, id);
    if (!r) return std::unexpected(r.error());
    sealed = std::move(*r);
    return {};
  }
  virtual std::expected<std::string, CommitError> Commit(const base::Context& ctx, const SnapshotUpload& up) = 0;
  virtual base::Result<std::string> GetManifest(const base::Context& ctx, const std::string& snapshotID) = 0;
};

// The HTTP form: BaseURL + Prefix + the operation's path, with the bearer
// token. Safe for concurrent use.
class HTTPRemote : public Remote {
 public:
  std::string BaseURL;
  std::string Prefix;  // e.g. "/api/v1/backup"
  std::string Token;
  // Null: a client with a 300-second overall time-out.
  std::shared_ptr<http::Client> Client;

  HTTPRemote() = default;
  HTTPRemote(std::string baseURL, std::string prefix, std::string token,
             std::shared_ptr<http::Client> client = nullptr)
      : BaseURL(std::move(baseURL)), Prefix(std::move(prefix)), Token(std::move(token)), Client(std::move(client)) {}

  base::Result<bool> HasChunk(const base::Context& ctx, const std::string& id) override;
  base::Status PutChunk(const base::Context& ctx, const std::string& id, std::string sealed) override;
  base::Result<std::string> GetChunk(const base::Context& ctx, const std::string& id) override;
  base::Status GetChunkInto(const base::Context& ctx, const std::string& id, std::string& sealed) override;
  std::expected<std::string, CommitError> Commit(const base::Context& ctx, const SnapshotUpload& up) override;
  base::Result<std::string> GetManifest(const base::Context& ctx, const std::string& snapshotID) override;

 private:
  http::Client& client();
  std::string url(std::string_view path) const;
  // maxBody: the largest answer body this request can legitimately get.
  base::Result<http::Response> send(const base::Context& ctx, http::Request req, size_t maxBody,
                                    std::string&& room = {});

  std::mutex mu_;
  std::shared_ptr<http::Client> own_;
};

// Largest answer bodies read; a larger one fails the request. Each is what
// its request can legitimately bring back:
// - a sealed chunk: at most 4 MiB of plaintext stored, plus framing;
inline constexpr size_t kMaxChunkAnswer = size_t{8} << 20;
// - a sealed manifest: its gzip form, which the decompressed limit
//   (kMaxManifestJSON) bounds below this;
inline constexpr size_t kMaxManifestAnswer = size_t{512} << 20;
// - nothing but a status and an error text (HEAD and PUT of a chunk);
inline constexpr size_t kMaxSmallAnswer = size_t{64} << 10;
// - a commit: the new ID, or the missing chunks, which are among the chunks
//   sent (64 hex digits, quotes and a comma each).
constexpr size_t maxCommitAnswer(size_t chunks) { return kMaxSmallAnswer + 70 * chunks; }

// The error of an answer with status 300 or more: "HTTP %d: %s" with the
// answer's "error" member or its trimmed text (of the first 4096 bytes).
base::Error statusError(int status, std::string_view body);

}  // namespace merivane::backup
