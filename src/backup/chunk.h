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
inline constexpr std::string_view kManifestAD = "merivane-manifest-v1";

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

  base::Result<std::vector<uint8_t>> SealManifest(const Manifest& m) const;
  base::Result<Manifest> OpenManifest(std::span<const uint8_t> sealed) const;
};

// The three keys derived from the device's 32-byte backup key.
Keys DeriveKeys(const secure::Key& backupKey);

// Raw DEFLATE at level 1 and gzip at the default level, and their inverses
// (exposed for tests and the benchmark).
std::vector<uint8_t> deflateFast(std::span<const uint8_t> data);
std::vector<uint8_t> gzipDefault(std::span<const uint8_t> data);
base::Result<std::string> gunzip(std::span<const uint8_t> data);

}  // namespace merivane::backup
