// A small stand-alone driver for the fuzz targets, for compilers without
// libFuzzer. It takes the same command line as a libFuzzer binary, in part:
//
//   TARGET [-runs=N] [-seed=S] [-max_len=L] [-artifact_prefix=P] [FILE|DIR]...
//
// Every file given (and every regular file in a directory given) is run once.
// With -runs=N it then runs N generated inputs: random bytes, and mutations of
// the given inputs (bit flips, byte changes, truncation, insertion, splicing,
// tweaks of what may be length fields). -seed=0 (the default) picks a seed
// from the clock; the seed is printed so that a run can be repeated.
//
// A crash (a signal, or a sanitizer report) writes the input that caused it
// to P + "crash-<run>" and prints its name; run the target on that file to
// reproduce it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

using Bytes = std::vector<uint8_t>;

// What a crash handler needs: the input being run, where to save it.
struct Current {
  const uint8_t* data = nullptr;
  size_t size = 0;
  char path[4096] = {};
} current;

void saveCurrent() {
  // Only async-signal-safe calls here.
  if (current.data == nullptr) return;
  int fd = ::open(current.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t at = 0;
  while (at < current.size) {
    ssize_t w = ::write(fd, current.data + at, current.size - at);
    if (w <= 0) break;
    at += size_t(w);
  }
  ::close(fd);
  const char msg[] = "\nfuzz driver: input that crashed written to ";
  (void)!::write(2, msg, sizeof msg - 1);
  (void)!::write(2, current.path, std::strlen(current.path));
  (void)!::write(2, "\n", 1);
}

void onSignal(int sig) {
  saveCurrent();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void onSanitizerDeath() { saveCurrent(); }

bool readFile(const std::filesystem::path& p, Bytes& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

class Mutator {
 public:
  Mutator(uint64_t seed, size_t maxLen) : rng_(seed), maxLen_(maxLen) {}

  size_t below(size_t n) { return n == 0 ? 0 : size_t(rng_() % n); }
  uint8_t byte() { return uint8_t(rng_()); }

  Bytes randomBytes() {
    // Mostly short inputs; now and then one up to the limit.
    size_t len = below(8) == 0 ? below(maxLen_ + 1) : below(std::min<size_t>(maxLen_, 256) + 1);
    Bytes b(len);
    for (auto& c : b) c = byte();
    return b;
  }

  // One to four stacked mutations of `in`; `other` is spliced in.
  Bytes mutate(const Bytes& in, const Bytes& other) {
    Bytes b = in;
    size_t rounds = 1 + below(4);
    for (size_t r = 0; r < rounds; ++r) mutateOnce(b, other);
    if (b.size() > maxLen_) b.resize(maxLen_);
    return b;
  }

 private:
  void mutateOnce(Bytes& b, const Bytes& other) {
    switch (below(9)) {
      case 0:  // flip a bit
        if (!b.empty()) b[below(b.size())] ^= uint8_t(1u << below(8));
        break;
      case 1: {  // set a byte to a value parsers treat specially
        static constexpr uint8_t kSpecial[] = {0x00, 0x01, 0x7f, 0x80, 0xff, '\n', '=', ':', '.', '/', '[', ']', '-', '0', '9'};
        if (!b.empty()) b[below(b.size())] = kSpecial[below(sizeof kSpecial)];
        break;
      }
      case 2:  // random byte
        if (!b.empty()) b[below(b.size())] = byte();
        break;
      case 3:  // truncate
        b.resize(below(b.size() + 1));
        break;
      case 4: {  // insert a few random bytes
        size_t at = below(b.size() + 1), n = 1 + below(8);
        Bytes ins(n);
        for (auto& c : ins) c = byte();
        b.insert(b.begin() + ptrdiff_t(at), ins.begin(), ins.end());
        break;
      }
      case 5: {  // delete a range
        if (b.empty()) break;
        size_t at = below(b.size()), n = 1 + below(std::min<size_t>(16, b.size() - at));
        b.erase(b.begin() + ptrdiff_t(at), b.begin() + ptrdiff_t(at + n));
        break;
      }
      case 6: {  // splice: a prefix of this input and a suffix of the other
        size_t keep = below(b.size() + 1), from = below(other.size() + 1);
        b.resize(keep);
        b.insert(b.end(), other.begin() + ptrdiff_t(from), other.end());
        break;
      }
      case 7: {  // duplicate a range
        if (b.empty()) break;
        size_t at = below(b.size()), n = 1 + below(std::min<size_t>(32, b.size() - at));
        Bytes dup(b.begin() + ptrdiff_t(at), b.begin() + ptrdiff_t(at + n));
        b.insert(b.begin() + ptrdiff_t(below(b.size() + 1)), dup.begin(), dup.end());
        break;
      }
      case 8:
        tweakLength(b);
        break;
    }
  }

  // Treats 1, 2 or 4 bytes at a random offset as an integer (either byte
  // order) and moves it to a boundary: off by a little, zero, all ones, or
  // the input's own size.
  void tweakLength(Bytes& b) {
    static constexpr size_t kWidths[] = {1, 2, 4};
    size_t w = kWidths[below(3)];
    if (b.size() < w) return;
    size_t at = below(b.size() - w + 1);
    bool big = below(2) == 0;
    uint64_t v = 0;
    for (size_t i = 0; i < w; ++i) v |= uint64_t(b[at + (big ? w - 1 - i : i)]) << (8 * i);
    switch (below(5)) {
      case 0: v += 1 + below(16); break;
      case 1: v -= 1 + below(16); break;
      case 2: v = 0; break;
      case 3: v = ~uint64_t(0); break;
      case 4: v = b.size() - below(std::min<size_t>(b.size(), 32) + 1); break;
    }
    for (size_t i = 0; i < w; ++i) b[at + (big ? w - 1 - i : i)] = uint8_t(v >> (8 * i));
  }

  std::mt19937_64 rng_;
  size_t maxLen_;
};

bool flagValue(std::string_view arg, std::string_view name, std::string& value) {
  if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') arg.remove_prefix(1);
  if (arg.size() < name.size() + 2 || arg[0] != '-' || arg.substr(1, name.size()) != name ||
      arg[name.size() + 1] != '=')
    return false;
  value = std::string(arg.substr(name.size() + 2));
  return true;
}

bool parseCount(const std::string& text, uint64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-') return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  uint64_t runs = 0, seed = 0, maxLen = 4096;
  std::string prefix;
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string v;
    if (a == "-help=1" || a == "-h" || a == "--help") {
      std::fprintf(stderr, "usage: %s [-runs=N] [-seed=S] [-max_len=L] [-artifact_prefix=P] [FILE|DIR]...\n", argv[0]);
      return 0;
    }
    if (flagValue(a, "runs", v)) {
      if (!parseCount(v, runs)) return std::fprintf(stderr, "invalid -runs value %s\n", v.c_str()), 2;
    } else if (flagValue(a, "seed", v)) {
      if (!parseCount(v, seed)) return std::fprintf(stderr, "invalid -seed value %s\n", v.c_str()), 2;
    } else if (flagValue(a, "max_len", v)) {
      if (!parseCount(v, maxLen) || maxLen == 0) return std::fprintf(stderr, "invalid -max_len value %s\n", v.c_str()), 2;
    } else if (flagValue(a, "artifact_prefix", v)) {
      prefix = v;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "fuzz driver: ignoring flag %s\n", argv[i]);
    } else {
      inputs.emplace_back(a);
    }
  }
  if (seed == 0) seed = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) | 1;

  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, onSignal);
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(onSanitizerDeath);

  // Every input runs from a heap block of exactly its size, so that a read
  // past the end is caught by the address sanitizer.
  auto runOne = [&](const Bytes& in, uint64_t index) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(in.size(), 1)]);
    if (!in.empty()) std::memcpy(copy.get(), in.data(), in.size());
    std::snprintf(current.path, sizeof current.path, "%scrash-%llu", prefix.c_str(),
                  static_cast<unsigned long long>(index));
    current.data = copy.get();
    current.size = in.size();
    LLVMFuzzerTestOneInput(copy.get(), in.size());
    current.data = nullptr;
    current.size = 0;
  };

  std::vector<Bytes> corpus;
  for (auto& p : inputs) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(p, ec)) {
      for (auto& e : std::filesystem::directory_iterator(p, ec))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(p);
    }
    for (auto& f : files) {
      Bytes b;
      if (!readFile(f, b)) {
        std::fprintf(stderr, "fuzz driver: cannot read %s\n", f.c_str());
        return 1;
      }
      corpus.push_back(std::move(b));
    }
  }

  auto start = std::chrono::steady_clock::now();
  uint64_t index = 0;
  for (auto& b : corpus) runOne(b, index++);

  Mutator mut(seed, size_t(maxLen));
  Bytes last;
  for (uint64_t r = 0; r < runs; ++r) {
    Bytes in;
    size_t pick = mut.below(8);
    if (pick == 0 || (corpus.empty() && last.empty())) {
      in = mut.randomBytes();
    } else if (!corpus.empty() && pick != 1) {
      const Bytes& a = corpus[mut.below(corpus.size())];
      const Bytes& b = corpus[mut.below(corpus.size())];
      in = mut.mutate(a, b);
    } else {
      // Walk on from the previous generated input.
      in = mut.mutate(last, corpus.empty() ? last : corpus[mut.below(corpus.size())]);
    }
    runOne(in, index++);
    last = std::move(in);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "fuzz driver: %llu inputs (%zu from files, %llu generated, seed %llu) in %.2fs\n",
               static_cast<unsigned long long>(index), corpus.size(), static_cast<unsigned long long>(runs),
               static_cast<unsigned long long>(seed), secs);
  return 0;
}
