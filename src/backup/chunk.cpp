#include "backup/chunk.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>

#include "base/perthread.h"
#include "base/text.h"

namespace merivane::backup {

namespace {

// One byte more than any chunk the engine writes: a stream that inflates to
// more is cut here and then fails the ID comparison.
constexpr size_t kInflateLimit = kOpenChunkRoom;

struct Compressor {
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  ~Compressor() { libdeflate_free_compressor(c); }
};
struct Decompressor {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~Decompressor() { libdeflate_free_decompressor(d); }
};

libdeflate_compressor* compressor() {
  Compressor& c = base::perThread<Compressor>();
  if (!c.c) {
    std::fprintf(stderr, "backup: out of memory for the compressor\n");
    std::abort();
  }
  return c.c;
}

libdeflate_decompressor* decompressor() {
  Decompressor& d = base::perThread<Decompressor>();
  if (!d.d) {
    std::fprintf(stderr, "backup: out of memory for the decompressor\n");
    std::abort();
  }
  return d.d;
}

// Already compressed or encrypted data (photos, videos, archives) gains
// nothing from a fast LZ pass, and the pass is slowest on exactly such data.
// A chunk is looked at in segments: those whose bytes are spread nearly
// evenly over all 256 values (order-0 entropy above 7.9 bits per byte) are
// written as stored blocks, the rest compressed at level 1. The result is
// one raw DEFLATE stream either way.
constexpr size_t kSegment = size_t{64} << 10;
constexpr size_t kMinJudged = size_t{4} << 10;  // smaller segments are compressed
// Bits per byte. Random bytes measure above it even in the 1 KiB looked at
// in the smallest segment judged (7.81 on average there, rarely below 7.76),
// while text and base64 stay far below (4 to 6).
constexpr double kStoredEntropy = 7.7;

bool looksIncompressible(const uint8_t* p, size_t n) {
  if (n < kMinJudged) return false;
  // A quarter of the segment tells: every fourth run of 256 bytes.
  constexpr size_t kRun = 256, kStride = 4 * kRun;
  uint32_t h[4][256] = {};
  size_t counted = 0;
  for (size_t off = 0; off < n; off += kStride) {
    size_t end = std::min(n, off + kRun), i = off;
    for (; i + 4 <= end; i += 4) {
      h[0][p[i]]++;
      h[1][p[i + 1]]++;
      h[2][p[i + 2]]++;
      h[3][p[i + 3]]++;
    }
    for (; i < end; i++) h[0][p[i]]++;
    counted += end - off;
  }
  double sum = 0;
  for (int b = 0; b < 256; b++) {
    uint32_t c = h[0][b] + h[1][b] + h[2][b] + h[3][b];
    if (c) sum += c * std::log2(static_cast<double>(c));
  }
  double bits = std::log2(static_cast<double>(counted)) - sum / static_cast<double>(counted);
  return bits > kStoredEntropy;
}

// Stored blocks (RFC 1951 section 3.2.4), the last one final.
size_t storeInto(std::span<const uint8_t> data, uint8_t* out) {
  size_t blocks = std::max<size_t>(1, (data.size() + 65534) / 65535);
  uint8_t* o = out;
  size_t off = 0;
  for (size_t b = 0; b < blocks; b++) {
    size_t len = std::min<size_t>(65535, data.size() - off);
    o[0] = b + 1 == blocks ? 1 : 0;
    o[1] = static_cast<uint8_t>(len);
    o[2] = static_cast<uint8_t>(len >> 8);
    o[3] = static_cast<uint8_t>(~len);
    o[4] = static_cast<uint8_t>(~len >> 8);
    if (len) std::memcpy(o + 5, data.data() + off, len);
    o += 5 + len;
    off += len;
  }
  return static_cast<size_t>(o - out);
}

struct Zlib {
  z_stream z{};
  bool ok = deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  ~Zlib() {
    if (ok) deflateEnd(&z);
  }
};

[[noreturn]] void deflateBroken(const char* what) {
  std::fprintf(stderr, "backup: deflate: %s\n", what);
  std::abort();
}

// A chunk of both kinds: one zlib stream whose level switches between 1 and
// 0 (stored) from run to run of segments.
size_t mixedInto(std::span<const uint8_t> data, const std::vector<bool>& stored, uint8_t* out, size_t cap) {
  Zlib& zl = base::perThread<Zlib>();
  if (!zl.ok) deflateBroken("out of memory");
  z_stream& z = zl.z;
  deflateReset(&z);
  int level = 1;
  if (deflateParams(&z, level, Z_DEFAULT_STRATEGY) != Z_OK) deflateBroken("cannot set the level");
  z.next_out = out;
  z.avail_out = static_cast<uInt>(cap);
  size_t seg = 0;
  while (seg < stored.size()) {
    size_t end = seg;
    while (end < stored.size() && stored[end] == stored[seg]) end++;
    int want = stored[seg] ? 0 : 1;
    if (want != level) {
      if (deflateParams(&z, want, Z_DEFAULT_STRATEGY) != Z_OK) deflateBroken("cannot switch the level");
      level = want;
    }
    size_t from = seg * kSegment, to = std::min(data.size(), end * kSegment);
    z.next_in = const_cast<Bytef*>(data.data() + from);
    z.avail_in = static_cast<uInt>(to - from);
    if (deflate(&z, Z_NO_FLUSH) != Z_OK || z.avail_in != 0) deflateBroken("output bound too small");
    seg = end;
  }
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) deflateBroken("output bound too small");
  return cap - z.avail_out;
}

// Room for the compressed form of n bytes, whichever way it is written:
// above the bounds of libdeflate, of zlib (about n + n/4096) and of stored
// blocks (n + 5 per 65,535 bytes).
size_t compressBound(size_t n) {
  return std::max(libdeflate_deflate_compress_bound(compressor(), n), n + n / 16 + 4096);
}

// Compresses data into out, which holds compressBound(data.size()) bytes.
size_t deflateInto(std::span<const uint8_t> data, uint8_t* out) {
  size_t cap = compressBound(data.size());
  std::vector<bool> stored((data.size() + kSegment - 1) / kSegment);
  size_t nStored = 0;
  for (size_t i = 0; i < stored.size(); i++) {
    size_t from = i * kSegment;
    stored[i] = looksIncompressible(data.data() + from, std::min(kSegment, data.size() - from));
    nStored += stored[i];
  }
  if (nStored > 0 && nStored == stored.size()) return storeInto(data, out);
  // zlib at level 1 runs at about half the speed of libdeflate, which in
  // turn is about three times slower on a stored segment than on a
  // compressible one: switching pays once a quarter of the chunk is stored.
  if (nStored > 0 && nStored * 4 >= stored.size()) return mixedInto(data, stored, out, cap);
  size_t n = libdeflate_deflate_compress(compressor(), data.data(), data.size(), out, cap);
  if (n == 0) deflateBroken("output bound too small");  // cannot happen with the bound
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
  std::vector<uint8_t> out(compressBound(data.size()));
  out.resize(deflateInto(data, out.data()));
  return out;
}

void Keys::SealChunkTo(std::string_view id, std::span<const uint8_t> plaintext, std::string& out) const {
  constexpr size_t kHead = 1 + secure::kNonceSize;
  // No need to clear the bytes first: the compressor and the seal write
  // every byte that is kept.
  out.resize_and_overwrite(kHead + compressBound(plaintext.size()) + secure::kTagSize, [&](char* p, size_t) {
    auto* o = reinterpret_cast<uint8_t*>(p);
    size_t n = deflateInto(plaintext, o + kHead);
    chunk.SealTo(std::span(o + kHead, n), secure::bytesOf(id), o);
    return n + secure::kSealOverhead;
  });
}

std::vector<uint8_t> Keys::SealChunk(std::string_view id, std::span<const uint8_t> plaintext) const {
  std::string out;
  SealChunkTo(id, plaintext, out);
  return std::vector<uint8_t>(out.begin(), out.end());
}

namespace {

// Inflates an opened chunk's DEFLATE stream into out (kInflateLimit bytes)
// and checks the plaintext against its ID.
base::Result<std::span<const uint8_t>> inflateChunk(const Keys& keys, std::string_view id, const std::string& s,
                                                    std::span<const uint8_t> compressed, std::span<uint8_t> out) {
  size_t n = 0;
  libdeflate_result r = libdeflate_deflate_decompress(decompressor(), compressed.data(), compressed.size(),
                                                      out.data(), kInflateLimit, &n);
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
  std::span<const uint8_t> plain(out.data(), n);
  if (keys.ChunkID(plain) != id) return base::failf("chunk {}: content does not match its ID", s);
  return plain;
}

}  // namespace

base::Result<std::span<const uint8_t>> Keys::OpenChunkInto(std::string_view id, std::span<const uint8_t> sealed,
                                                         std::vector<uint8_t>& buf) const {
  std::string s = shortID(id);
  auto compressed = chunk.Open(sealed, secure::bytesOf(id));
  if (!compressed) return base::wrapErr("chunk " + s, compressed.error());
  if (buf.size() != kInflateLimit) buf.resize(kInflateLimit);
  return inflateChunk(*this, id, s, *compressed, buf);
}

base::Result<std::span<const uint8_t>> Keys::OpenChunkInPlace(std::string_view id, std::span<uint8_t> sealed,
                                                            std::span<uint8_t> out) const {
  std::string s = shortID(id);
  if (out.size() < kInflateLimit) return base::failf("chunk {}: buffer of {} bytes too small", s, out.size());
  auto compressed = chunk.OpenInPlace(sealed, secure::bytesOf(id));
  if (!compressed) return base::wrapErr("chunk " + s, compressed.error());
  return inflateChunk(*this, id, s, *compressed, out);
}

base::Result<std::vector<uint8_t>> Keys::OpenChunk(std::string_view id, std::span<const uint8_t> sealed) const {
  std::vector<uint8_t> plain;
  auto r = OpenChunkInto(id, sealed, plain);
  if (!r) return std::unexpected(std::move(r.error()));
  plain.resize(r->size());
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

base::Result<std::string> gunzip(std::span<const uint8_t> data, size_t maxOut) {
  if (data.empty()) return base::fail("EOF");
  std::string out;
  size_t used = 0;
  // Room for one byte past the limit, so that going over it shows.
  const size_t cap = maxOut == SIZE_MAX ? maxOut : maxOut + 1;
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return base::fail("gzip: out of memory");
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  bool headerDone = false;
  base::Result<std::string> result;
  for (;;) {
    if (used == out.size()) {
      // Inflate straight into the result, doubling its room (not filled
      // first: inflate writes what is kept).
      size_t room = std::min(cap, std::max<size_t>(size_t{64} << 10, out.size() * 2));
      out.resize_and_overwrite(room, [](char*, size_t n) { return n; });
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - used, UINT_MAX));
    const uInt before = z.avail_out;
    int rc = inflate(&z, Z_NO_FLUSH);
    used += before - z.avail_out;
    if (used > maxOut) {
      result = base::fail(base::Error(fmt::format("gzip: more than {} bytes decompressed", maxOut)).withKind("too_large"));
      break;
    }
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
  out.resize(used);
  return out;
}

namespace {

std::string megabytes(size_t n) { return fmt::format("{} MB", n >> 20 ? n >> 20 : 1); }

}  // namespace

base::Result<std::vector<uint8_t>> Keys::SealManifest(const Manifest& m, size_t maxJSON) const {
  std::vector<uint8_t> gz;
  {
    std::string json = base::rec::toJSON(m);
    if (json.size() > maxJSON) {
      return base::failf("manifest: {} files make {} of JSON, more than the {} a snapshot may have", m.files.size(),
                         base::humanBytes(static_cast<int64_t>(json.size())), megabytes(maxJSON));
    }
    gz = gzipDefault(secure::bytesOf(json));
  }
  return manifest.Seal(gz, secure::bytesOf(kManifestAD));
}

base::Result<Manifest> Keys::OpenManifest(std::span<const uint8_t> sealed, size_t maxJSON) const {
  auto gz = manifest.Open(sealed, secure::bytesOf(kManifestAD));
  if (!gz) return base::wrapErr("manifest", gz.error());
  auto json = gunzip(*gz, maxJSON);
  if (!json) {
    if (json.error().is("too_large")) {
      return base::failf("manifest: more than {} once decompressed; refusing it", megabytes(maxJSON));
    }
    return std::unexpected(json.error());
  }
  return base::rec::fromJSON<Manifest>(*json);
}

}  // namespace merivane::backup
