// The backup engine against restic on the same data set, in the same run.
//
// Generates a data set under --dir (many small files, some large ones and
// some duplicate content), backs it up through the development coordination
// server on loopback three times (first run, unchanged second run, after 1%
// of the files changed) and does the same with restic into a local
// repository. Each backup runs as a child process, so wall time and peak RSS
// are the backup's own. Prints the times, restic/ours ratios (above 1: we
// are faster) and our peak RSS.
//
//   backup_bench [--size-mb 1024] [--dir /tmp/merivane-backup-bench] [--restic restic] [--keep]
//                [--skip-restic]
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "backup/engine.h"
#include "base/flags.h"
#include "base/record.h"
#include "base/text.h"
#include "http/client.h"
#include "proto/messages.h"

using namespace merivane;
namespace fs = std::filesystem;

namespace {

// What spawn reports for one child: seconds is the wall time from just before fork to the return
// of wait4, maxRssKB is the kernel's ru_maxrss for that child, and status is the exit code or 128
// plus the signal number.
struct Measure {
  double seconds = 0;
  long maxRssKB = 0;
  double cpuSeconds = 0;  // user + system
  int status = -1;
};

// Runs argv as a child with extra environment; its wall time and peak RSS.
Measure spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool quiet) {
  // The clock starts before fork, so the measured time includes fork and exec.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // putenv keeps the given string rather than a copy, so each entry is duplicated to outlive the
    // loop; this runs only in the child, which exec replaces.
    for (const auto& e : env) putenv(strdup(e.c_str()));
    if (quiet) {
      // Only stdout is silenced; stderr stays on the terminal so a failing child's message still
      // shows.
      FILE* f = freopen("/dev/null", "w", stdout);
      (void)f;
    }
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    // execvp searches PATH, so a bare program name such as "restic" works; 127 is the exit code
    // when exec fails.
    execvp(a[0], a.data());
    _exit(127);
  }
  Measure m;
  int status = 0;
  struct rusage ru {};
  // wait4 blocks until this child exits and fills in the resource usage of that child alone.
  wait4(pid, &status, 0, &ru);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.maxRssKB = ru.ru_maxrss;
  // Seconds and microseconds are summed separately; a microsecond sum above 1e6 still comes out
  // right after the division.
  m.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m;
}

// A fast deterministic byte source; half the blocks compress (text-like),
// half do not.
struct Gen {
  // The fixed seed makes the generated data set the same on every invocation; main reseeds a
  // second Gen with 7 for the changed files.
  std::mt19937_64 rng{42};
  void fill(std::string& s, size_t n) {
    s.resize(n);
    size_t i = 0;
    while (i < n) {
      // Output is built in blocks of at most 64 KiB, and each block draws once to pick random or
      // word content.
      size_t blk = std::min<size_t>(n - i, 64 << 10);
      if (rng() & 1) {
        // Random blocks are filled 8 bytes per draw; the next loop fills the tail, e.g. blk = 13
        // writes bytes 0 to 7 here and bytes 8 to 12 one at a time.
        for (size_t j = 0; j + 8 <= blk; j += 8) {
          uint64_t v = rng();
          std::memcpy(&s[i + j], &v, 8);
        }
        for (size_t j = blk & ~size_t{7}; j < blk; j++) s[i + j] = static_cast<char>(rng());
      } else {
        static const char* words[] = {"backup ", "chunk ", "device ", "manifest ", "restore ", "the ", "of ", "\n"};
        size_t j = 0;
        while (j < blk) {
          const char* w = words[rng() % 8];
          // A word that does not fit is cut off at the end of the block.
          for (; *w && j < blk; w++, j++) s[i + j] = *w;
        }
      }
      i += blk;
    }
  }
};

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// ~size bytes: 45% in small files (1-64 KiB), 45% in large ones (16-96 MiB),
// 10% duplicates of earlier files.
std::vector<fs::path> generate(const fs::path& root, int64_t size) {
  Gen g;
  std::vector<fs::path> files;
  std::string buf;
  // dup takes the remainder, so the three shares add up exactly: for 1024 MiB, small = large =
  // 483183820 bytes and dup = 107374184.
  int64_t small = size * 45 / 100, large = size * 45 / 100, dup = size - small - large;
  int64_t done = 0;
  // The loop stops only once done reaches the target, so the last file can overshoot it by up to
  // 64 KiB.
  for (int i = 0; done < small; i++) {
    // Sizes run from 1 KiB up to 1 KiB short of 64 KiB.
    size_t n = 1024 + g.rng() % (63 * 1024);
    g.fill(buf, n);
    // Twenty files share an s folder and two hundred a d folder; for example i = 457 lands in
    // d2/s22/f457.dat.
    fs::path p = root / ("d" + std::to_string(i / 200)) / ("s" + std::to_string(i / 20)) / ("f" + std::to_string(i) + ".dat");
    writeFile(p, buf);
    files.push_back(p);
    done += static_cast<int64_t>(n);
  }
  done = 0;
  for (int i = 0; done < large; i++) {
    // Capping at the remaining bytes plus one makes the final file end the loop; for a 10 MiB set,
    // large is 4718592 and the single file gets 4718593 bytes.
    size_t n = std::min<int64_t>((16 << 20) + g.rng() % (80 << 20), large - done + 1);
    g.fill(buf, n);
    fs::path p = root / "large" / ("big" + std::to_string(i) + ".bin");
    writeFile(p, buf);
    files.push_back(p);
    done += static_cast<int64_t>(n);
  }
  done = 0;
  // Every seventh file is copied until the duplicate share is reached or the list runs out.
  for (size_t i = 0; done < dup && i < files.size(); i += 7) {
    // The index prefix keeps the name of each copy distinct.
    fs::path p = root / "copies" / (std::to_string(i) + "-" + files[i].filename().string());
    fs::create_directories(p.parent_path());
    fs::copy_file(files[i], p, fs::copy_options::overwrite_existing);
    // The copy's size on disk is what counts toward the duplicate share.
    done += static_cast<int64_t>(fs::file_size(p));
    files.push_back(p);
  }
  return files;
}

// Shape of the key endpoint's JSON reply; fields() maps the "key" member for base::rec decoding.
struct KeyAnswer {
  base::rec::Bytes key;
  static constexpr auto fields() { return std::make_tuple(base::rec::field("key", &KeyAnswer::key)); }
};

// The child: one backup run, its result on standard output.
int runOnce(const std::string& url, const std::string& token, const std::string& keyHex, const std::string& data,
            const std::string& cache) {
  // Exit code 2 means the key argument was not 32 bytes of hex, and 1 means the backup itself
  // failed.
  secure::Key k;
  auto kb = base::hexDecode(keyHex);
  if (!kb || kb->size() != 32) return 2;
  std::copy(kb->begin(), kb->end(), k.bytes.begin());
  backup::HTTPRemote remote(url, "/api/v1/backup", token);
  backup::RunOptions o;
  o.Keys = backup::DeriveKeys(k);
  o.Paths = {data};
  // main passes the same cache file to all three of our runs.
  o.CachePath = cache;
  o.DeviceID = "bench";
  o.Hostname = "bench";
  auto r = backup::Run(base::Context::background(), remote, o);
  if (!r) {
    std::fprintf(stderr, "backup: %s\n", r.error().message().c_str());
    return 1;
  }
  // This summary goes to stdout, which spawn leaves visible for our runs.
  std::printf("files=%d bytes=%lld new=%d uploaded=%lld reused=%d errors=%zu\n", r->Files,
              static_cast<long long>(r->Bytes), r->NewChunks, static_cast<long long>(r->UploadedBytes), r->Reused,
              r->Errors.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Child mode: main relaunches its own executable with exactly five values after this flag.
  if (!args.empty() && args[0] == "--run-once" && args.size() == 6) {
    return runOnce(args[1], args[2], args[3], args[4], args[5]);
  }
  int64_t sizeMB = 1024;
  std::string dir = "/tmp/merivane-backup-bench", restic = "restic", coord = COORD_BINARY;
  bool keep = false, skipRestic = false;
  base::FlagSet flags("backup_bench");
  flags.intVar(&sizeMB, "size-mb", 1024, "size of the data set in MiB");
  flags.stringVar(&dir, "dir", dir, "working folder (data set, stores, caches); removed at the end unless --keep");
  flags.stringVar(&restic, "restic", "restic", "the restic program");
  flags.stringVar(&coord, "coord", coord, "the development coordination server");
  flags.boolVar(&keep, "keep", false, "keep the working folder");
  flags.boolVar(&skipRestic, "skip-restic", false, "time our runs only (no ratios)");
  flags.parseOrExit(args);

  fs::path root(dir);
  // Any earlier working folder is removed first, so data and stores start fresh.
  fs::remove_all(root);
  fs::path data = root / "data";
  std::printf("generating %lld MiB under %s...\n", static_cast<long long>(sizeMB), data.c_str());
  auto files = generate(data, sizeMB << 20);
  std::printf("%zu files\n", files.size());
  // Flushing before fork keeps buffered output from being printed a second time by the children.
  std::fflush(stdout);

  // The server, on loopback, keeping chunks on disk like restic does.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t srv = fork();
  if (srv == 0) {
    // The server's stdout goes into the pipe; port 0 lets it pick a free port, and its URL is read
    // from its first line.
    dup2(fds[1], 1);
    close(fds[0]);
    std::string store = (root / "store").string();
    execl(coord.c_str(), coord.c_str(), "--http", "127.0.0.1:0", "--authkey", "mvk-bench", "--backup-dir",
          store.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Closing the write end here lets fgets see end of file if the server exits without printing.
  close(fds[1]);
  FILE* out = fdopen(fds[0], "r");
  char line[512];
  std::smatch m;
  std::string first = fgets(line, sizeof line, out) ? line : "";
  if (!std::regex_search(first, m, std::regex(R"((http://127\.0\.0\.1:\d+))"))) {
    std::fprintf(stderr, "server did not start: %s\n", first.c_str());
    kill(srv, SIGTERM);
    return 1;
  }
  std::string url = m[1];
  http::Client client;
  proto::Key nk;
  // The registration uses a fixed node key and the same auth key given to the server with
  // --authkey.
  nk.bytes.fill(9);
  http::Request reg;
  reg.method = "POST";
  reg.url = url + "/api/v1/register";
  reg.header.set("Content-Type", "application/json");
  reg.body = base::rec::toJSON(proto::RegisterRequest{"mvk-bench", "bench", "windows", nk, ""});
  auto rr = client.send(reg, base::Context::background());
  // A failed send is turned into an error, so the one check below covers both failures.
  auto rec = rr ? base::rec::fromJSON<proto::RegisterResponse>(rr->body) : base::fail("register failed");
  if (!rec) {
    std::fprintf(stderr, "register: %s\n", rec.error().message().c_str());
    kill(srv, SIGTERM);
    return 1;
  }
  http::Request kq;
  kq.url = url + "/api/v1/backup/key";
  // The machine token from registration authorizes the key request.
  kq.header.set("Authorization", "Bearer " + rec->machine_token);
  auto kr = client.send(kq, base::Context::background());
  auto ka = kr ? base::rec::fromJSON<KeyAnswer>(kr->body) : base::fail("key failed");
  if (!ka || ka->key.data.size() != 32) {
    std::fprintf(stderr, "backup key: failed\n");
    kill(srv, SIGTERM);
    return 1;
  }
  // The key reaches each child as hex on its command line.
  std::string keyHex = base::hexEncode(ka->key.data);

  std::string self = fs::canonical("/proc/self/exe").string();
  std::string cache = (root / "state" / "backup-cache.json").string();
  auto ours = [&] {
    return spawn({self, "--run-once", url, rec->machine_token, keyHex, data.string(), cache}, {}, false);
  };
  std::vector<std::string> renv = {"RESTIC_REPOSITORY=" + (root / "restic-repo").string(),
                                   "RESTIC_PASSWORD=merivane-bench", "RESTIC_CACHE_DIR=" + (root / "restic-cache").string()};
  auto theirs = [&] {
    // With --skip-restic, the zero measurement has status 0, so it does not mark the run as
    // failed.
    if (skipRestic) return Measure{0, 0, 0, 0};
    return spawn({restic, "backup", "--quiet", data.string()}, renv, true);
  };
  // restic init creates the repository named by RESTIC_REPOSITORY before the first backup.
  if (!skipRestic && spawn({restic, "init"}, renv, true).status != 0) {
    std::fprintf(stderr, "restic init failed (is restic installed?)\n");
    kill(srv, SIGTERM);
    return 1;
  }

  struct Row {
    const char* name;
    Measure ours, theirs;
  };
  std::vector<Row> rows;
  // Each row runs our backup and then restic's, one after the other, on the same data.
  Row r1{"first run", ours(), theirs()};
  rows.push_back(r1);
  Row r2{"unchanged", ours(), theirs()};
  rows.push_back(r2);
  // Change 1% of the files.
  Gen g;
  g.rng.seed(7);
  std::string buf;
  // Every hundredth file, copies included, has up to its first 64 KiB overwritten in place;
  // opening with in and out does not truncate, so its size stays the same.
  for (size_t i = 0; i < files.size(); i += 100) {
    size_t n = std::min<uintmax_t>(fs::file_size(files[i]), 64 << 10);
    g.fill(buf, n);
    std::fstream f(files[i], std::ios::in | std::ios::out | std::ios::binary);
    f.write(buf.data(), static_cast<std::streamsize>(n));
  }
  Row r3{"1% changed", ours(), theirs()};
  rows.push_back(r3);

  // The server is stopped only after all runs, so its resource usage covers every backup.
  kill(srv, SIGTERM);
  struct rusage sru {};
  wait4(srv, nullptr, 0, &sru);
  double serverCPU = static_cast<double>(sru.ru_utime.tv_sec + sru.ru_stime.tv_sec) +
                     static_cast<double>(sru.ru_utime.tv_usec + sru.ru_stime.tv_usec) / 1e6;
  double mb = static_cast<double>(sizeMB);
  std::printf("\n%-12s %10s %10s %12s %14s %12s\n", "run", "ours s", "restic s", "restic/ours", "ours MiB/s",
              "ours CPU s");
  long peak = 0;
  bool failed = false;
  for (const auto& r : rows) {
    // The MiB/s column divides the full data set size by the run time, even for the unchanged and
    // 1% runs.
    std::printf("%-12s %10.2f %10.2f %12.2f %14.1f %12.2f%s\n", r.name, r.ours.seconds, r.theirs.seconds,
                r.theirs.seconds / r.ours.seconds, mb / r.ours.seconds, r.ours.cpuSeconds,
                (r.ours.status || r.theirs.status) ? "  (a run failed)" : "");
    peak = std::max(peak, r.ours.maxRssKB);
    failed = failed || r.ours.status || r.theirs.status;
  }
  std::printf("server CPU over all runs: %.2f s\n", serverCPU);
  std::printf("our peak RSS: %.1f MiB (restic: %.1f MiB)\n", static_cast<double>(peak) / 1024,
              static_cast<double>(std::max({r1.theirs.maxRssKB, r2.theirs.maxRssKB, r3.theirs.maxRssKB})) / 1024);
  if (!keep) fs::remove_all(root);
  // Any failed run, ours or restic's, makes the exit code 1.
  return failed ? 1 : 0;
}
