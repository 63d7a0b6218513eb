#include "backup/chunk.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/text.h"

namespace merivane::backup {

namespace {

// One byte more than any chunk the engine writes: a stream that inflates to
// more is cut here and then fails the ID comparison.
constexpr size_t kInflateLimit = kChunkSize + 1;

struct Compressor {
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  ~Compressor() { libdeflate_free_compressor(c); }
};
struct Decompressor {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~Decompressor() { libdeflate_free_decompressor(d); }
};

libdeflate_compressor* compressor() {
  thread_local Compressor c;
  if (!c.c) {
    std::fprintf(stderr, "backup: out of memory for the compressor\n");
    std::abort();
  }
  return c.c;
}

libdeflate_decompressor* decompressor() {
  thread_local Decompressor d;
  if (!d.d) {
    std::fprintf(stderr, "backup: out of memory for the decompressor\n");
    std::abort();
  }
  return d.d;
}

size_t deflateInto(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  libdeflate_compressor* c = compressor();
  size_t bound = libdeflate_deflate_compress_bound(c, data.size());
  if (out.size() < bound) out.resize(bound);
  size_t n = libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size());
  if (n == 0) {  // cannot happen with the bound
    std::fprintf(stderr, "backup: deflate: output bound too small\n");
    std::abort();
  }
  return n;
}

}  // namespace

std::string shortID(std::string_view id) { return std::string(id.substr(0, 12)); }

Keys DeriveKeys(const secure::Key& backupKey) {
  return Keys{backupKey.Derive("backup/chunk-id"), backupKey.Derive("backup/chunk-enc"),
              backupKey.Derive("backup/manifest")};
}

std::string Keys::ChunkID(std::span<const uint8_t> plaintext) const {
  auto mac = chunkID.MAC(plaintext);
  return base::hexEncode(mac);
}

std::vector<uint8_t> deflateFast(std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  out.resize(deflateInto(data, out));
  return out;
}

void Keys::SealChunkTo(std::string_view id, std::span<const uint8_t> plaintext, std::vector<uint8_t>& scratch,
                       std::string& out) const {
  size_t n = deflateInto(plaintext, scratch);
  // Every byte is written by the seal: no need to clear them first.
  out.resize_and_overwrite(n + secure::kSealOverhead, [&](char* p, size_t len) {
    chunk.SealTo(std::span(scratch.data(), n), secure::bytesOf(id), reinterpret_cast<uint8_t*>(p));
    return len;
  });
}

std::vector<uint8_t> Keys::SealChunk(std::string_view id, std::span<const uint8_t> plaintext) const {
  std::vector<uint8_t> scratch;
  std::string out;
  SealChunkTo(id, plaintext, scratch, out);
  return std::vector<uint8_t>(out.begin(), out.end());
}

base::Result<std::vector<uint8_t>> Keys::OpenChunk(std::string_view id, std::span<const uint8_t> sealed) const {
  std::string s = shortID(id);
  auto compressed = chunk.Open(sealed, secure::bytesOf(id));
  if (!compressed) return base::wrapErr("chunk " + s, compressed.error());
  std::vector<uint8_t> plain(kInflateLimit);
  size_t n = 0;
  libdeflate_result r = libdeflate_deflate_decompress(decompressor(), compressed->data(), compressed->size(),
                                                      plain.data(), plain.size(), &n);
  switch (r) {
    case LIBDEFLATE_SUCCESS:
      break;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      // More than the limit: whatever the first limit bytes are, they are
      // not a chunk the engine wrote.
      return base::failf("chunk {}: content does not match its ID", s);
    default:
      return base::failf("chunk {}: decompress: flate: corrupt input", s);
  }
  plain.resize(n);
  if (ChunkID(plain) != id) return base::failf("chunk {}: content does not match its ID", s);
  return plain;
}

std::vector<uint8_t> gzipDefault(std::span<const uint8_t> data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::fprintf(stderr, "backup: gzip: out of memory\n");
    std::abort();
  }
  std::vector<uint8_t> out(deflateBound(&z, data.size()) + 64);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  if (rc != Z_STREAM_END) {
    std::fprintf(stderr, "backup: gzip: output bound too small\n");
    std::abort();
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

base::Result<std::string> gunzip(std::span<const uint8_t> data) {
  if (data.empty()) return base::fail("EOF");
  std::string out;
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return base::fail("gzip: out of memory");
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  std::vector<uint8_t> buf(256 << 10);
  bool headerDone = false;
  base::Result<std::string> result;
  for (;;) {
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
    if (z.total_out > 0 || rc == Z_STREAM_END) headerDone = true;
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // Another member follows.
      inflateReset(&z);
      headerDone = false;
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      result = base::fail("unexpected EOF");
      break;
    }
    std::string msg = z.msg ? z.msg : "";
    if (msg == "incorrect header check" || msg == "unknown compression method" || msg == "unknown header flags set" ||
        (!headerDone && msg == "header crc mismatch")) {
      result = base::fail("gzip: invalid header");
    } else if (msg == "incorrect data check" || msg == "incorrect length check") {
      result = base::fail("gzip: invalid checksum");
    } else {
      result = base::fail("flate: corrupt input");
    }
    break;
  }
  inflateEnd(&z);
  if (!result) return result;
  return out;
}

base::Result<std::vector<uint8_t>> Keys::SealManifest(const Manifest& m) const {
  std::string json = base::rec::toJSON(m);
  auto gz = gzipDefault(secure::bytesOf(json));
  return manifest.Seal(gz, secure::bytesOf(kManifestAD));
}

base::Result<Manifest> Keys::OpenManifest(std::span<const uint8_t> sealed) const {
  auto gz = manifest.Open(sealed, secure::bytesOf(kManifestAD));
  if (!gz) return base::wrapErr("manifest", gz.error());
  auto json = gunzip(*gz);
  if (!json) return std::unexpected(json.error());
  return base::rec::fromJSON<Manifest>(*json);
}

}  // namespace merivane::backup
