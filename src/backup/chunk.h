// The backup keys and the sealed forms of chunks and manifests.
//
// A chunk is named by the hex HMAC-SHA256 of its plaintext under the chunk-ID
// key; it is stored as its raw DEFLATE stream (level 1) sealed under the
// chunk key with its ID as additional data, so it opens only under the name
// it was stored under. A manifest is stored as its JSON, gzipped at the
// default level and sealed under the manifest key with "merivane-manifest-v1"
// as additional data.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/records.h"
#include "base/error.h"
#include "secure/key.h"

namespace merivane::backup {

// The largest chunk plaintext the engine writes (4 MiB).
inline constexpr size_t kChunkSize = size_t{4} << 20;
// Room an opened chunk needs: one byte more than any chunk the engine writes,
// so that a stream that inflates to more is caught.
inline constexpr size_t kOpenChunkRoom = kChunkSize + 1;
inline constexpr std::string_view kManifestAD = "merivane-manifest-v1";

// The largest manifest JSON, as written and as read back once decompressed
// (512 MiB). A file entry with a typical path takes about 216 bytes, so this
// is room for about 2.5 million files, and reading it back takes about four
// and a half times its size in memory (a manifest of a million files, 216 MB,
// peaks at 980 MB). Without a limit, the small gzip stream of a hostile or
// broken server could inflate without end (1,000 to 1), and a restore would
// run the device out of memory before it saw the problem. A run whose
// manifest would be larger fails rather than commit a snapshot that could not
// be restored.
inline constexpr size_t kMaxManifestJSON = size_t{512} << 20;

// The first 12 characters of a chunk ID (the whole of a shorter one).
std::string shortID(std::string_view id);

struct Keys {
  secure::Key chunkID;   // "backup/chunk-id"
  secure::Key chunk;     // "backup/chunk-enc"
  secure::Key manifest;  // "backup/manifest"

  // The lowercase hex HMAC of plaintext under the chunk-ID key.
  std::string ChunkID(std::span<const uint8_t> plaintext) const;

  std::vector<uint8_t> SealChunk(std::string_view id, std::span<const uint8_t> plaintext) const;
  // The same into out, compressed and sealed in place there.
  void SealChunkTo(std::string_view id, std::span<const uint8_t> plaintext, std::string& out) const;
  // The plaintext of a sealed chunk stored under id; errors "chunk <short>: ...".
  base::Result<std::vector<uint8_t>> OpenChunk(std::string_view id, std::span<const uint8_t> sealed) const;
  // The same into buf, which is kept at its working size (a little over
  // kChunkSize) so that a caller opening many chunks fills it only once; the
  // plaintext is the returned prefix of buf.
  base::Result<std::span<const uint8_t>> OpenChunkInto(std::string_view id, std::span<const uint8_t> sealed,
                                                       std::vector<uint8_t>& buf) const;
  // The same without copies: sealed is decrypted where it lies (its content
  // is used up) and inflated into out, which holds at least kOpenChunkRoom
  // bytes; the plaintext is the returned prefix of out.
  base::Result<std::span<const uint8_t>> OpenChunkInPlace(std::string_view id, std::span<uint8_t> sealed,
                                                          std::span<uint8_t> out) const;

  // maxJSON: the limit of the manifest's JSON (tests make it small).
  base::Result<std::vector<uint8_t>> SealManifest(const Manifest& m, size_t maxJSON = kMaxManifestJSON) const;
  base::Result<Manifest> OpenManifest(std::span<const uint8_t> sealed, size_t maxJSON = kMaxManifestJSON) const;
};

// The three keys derived from the device's 32-byte backup key.
Keys DeriveKeys(const secure::Key& backupKey);

// Raw DEFLATE at level 1 and gzip at the default level, and their inverses
// (exposed for tests and the benchmark).
std::vector<uint8_t> deflateFast(std::span<const uint8_t> data);
std::vector<uint8_t> gzipDefault(std::span<const uint8_t> data);
// gunzip fails (kind "too_large") once the output would pass maxOut bytes.
base::Result<std::string> gunzip(std::span<const uint8_t> data, size_t maxOut = kMaxManifestJSON);

}  // namespace merivane::backup
