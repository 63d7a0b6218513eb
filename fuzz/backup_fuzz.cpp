// Fuzzes the opening of sealed chunks and manifests with fixed keys. Raw
// inputs exercise the blob checks; inputs sealed here with the right keys
// reach the inflater, the gzip reader and the manifest decoder behind them.
// Nothing may crash, an opened chunk must match its ID and never exceed the
// chunk size, and an opened manifest must seal and open to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "backup/chunk.h"

using namespace merivane;

namespace {

const backup::Keys& keys() {
  static const backup::Keys k = [] {
    secure::Key b;
    for (size_t i = 0; i < b.bytes.size(); i++) b.bytes[i] = static_cast<uint8_t>(i * 13 + 5);
    return backup::DeriveKeys(b);
  }();
  return k;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void openedChunk(const std::string& id, const base::Result<std::span<const uint8_t>>& r) {
  if (!r) return;
  check(r->size() <= backup::kChunkSize + 1);
  check(keys().ChunkID(*r) == id);
}

void openedManifest(const base::Result<backup::Manifest>& m) {
  if (!m) return;
  auto again = keys().SealManifest(*m);
  check(again.has_value());
  auto back = keys().OpenManifest(*again);
  check(back.has_value() && *back == *m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  const auto& k = keys();
  static const std::string id = k.ChunkID(secure::bytesOf("fuzz"));
  // One chunk buffer for every input: filling a fresh one per input would
  // cost more than the rest of the run.
  static std::vector<uint8_t> buf;
  switch (data[0] % 5) {
    case 0:  // a sealed chunk as it comes from the store
      openedChunk(id, k.OpenChunkInto(id, in, buf));
      break;
    case 1:  // a sealed manifest as it comes from the store
      openedManifest(k.OpenManifest(in));
      break;
    case 2:  // an arbitrary DEFLATE stream inside a valid seal
      openedChunk(id, k.OpenChunkInto(id, k.chunk.Seal(in, secure::bytesOf(id)), buf));
      break;
    case 3:  // an arbitrary gzip stream inside a valid seal
      openedManifest(k.OpenManifest(k.manifest.Seal(in, secure::bytesOf(backup::kManifestAD))));
      break;
    case 4:  // arbitrary JSON text inside valid gzip and seal
      openedManifest(k.OpenManifest(k.manifest.Seal(backup::gzipDefault(in), secure::bytesOf(backup::kManifestAD))));
      break;
  }
  return 0;
}
