/*
 * Runs the release sub-commands that manage an offline signing key and signed release packages.
 * cmdRelease parses one shared flag set for whichever sub-command is named, then hands off to
 * keygen, pubkey, sign or verify. Each of those reports an error through failed, which logs it and
 * gives exit 1. keygen and sign take the passphrase from the environment or from a no-echo console
 * read, and wipe passphrases and private key bytes with sodium_memzero once the release library
 * has used them. A new key file is created exclusively with writeNew, while a package is replaced
 * whole with an atomic write; usage and flag problems give exit 2.
 */
#include "cmd/merivane/release.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "base/file.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/text.h"
#include "release/release.h"
#if defined(_WIN32)
#include "base/win.h"
#include "platform/private_file.h"
#include "platform/terminal.h"
#endif

namespace merivane::cmd {
namespace {

// One struct serves every sub-command; each reads only the fields it needs and ignores the rest.
struct ReleaseFlags {
  std::string out, key, component, version, os, arch, file, notes, publicKey;
  bool allowDowngrade = false;
};

// Every flag is defined for every sub-command, so for example --notes is accepted by verify and
// then ignored.
void defineReleaseFlags(base::FlagSet& fs, ReleaseFlags& f) {
  fs.stringVar(&f.out, "out", "", "output file");
  // Same default path that keygen writes to, so pubkey and sign find a freshly made key without
  // flags.
  fs.stringVar(&f.key, "key", "merivane-release.key", "signing key file");
  fs.stringVar(&f.component, "component", "merivane", "merivane | merivane-relay | merivane-coord");
  fs.stringVar(&f.version, "version", "", "version, e.g. 1.2.3");
  fs.stringVar(&f.os, "os", "windows", "target OS");
  fs.stringVar(&f.arch, "arch", "amd64", "target architecture");
  fs.stringVar(&f.file, "file", "", "binary to sign / package to verify");
  fs.stringVar(&f.notes, "notes", "", "release notes");
  fs.boolVar(&f.allowDowngrade, "allow-downgrade", false,
             "allow devices on newer versions to install this one (for rollbacks)");
  fs.stringVar(&f.publicKey, "public-key", "", "public key (base64)");
}

void out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// The message goes to the log output, which the tests find on stderr; stdout stays empty on
// failure.
int failed(const base::Error& e) {
  base::logLine(e.message());
  return 1;
}


// Writes a new file with mode; an existing file is an error.
#if defined(_WIN32)
// Windows: a file without group or other permissions gets an access list
// for the current user alone.
base::Status writeNew(const std::string& path, std::string_view data, int mode) {
  // A path that is already there is refused before anything is created; CREATE_NEW below also
  // fails on an existing file.
  if (::GetFileAttributesW(base::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
    return base::failf("open {}: file exists", path);
  }
  // Worked case: 0600 & 077 is 0, so a key file takes the private-file path; 0644 & 077 is 044, so
  // a package would take the plain path.
  if ((mode & 077) == 0) return platform::writePrivateFile(path, data);
  HANDLE h = ::CreateFileW(base::widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::fail(base::winError("open " + path, ::GetLastError()));
  DWORD n = 0;
  // A short write counts as failure; the error code is read before CloseHandle, which could change
  // it.
  bool ok = ::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) && n == data.size();
  DWORD e = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) {
    ::DeleteFileW(base::widen(path).c_str());
    return base::fail(base::winError("write " + path, e));
  }
  return {};
}
#else
base::Status writeNew(const std::string& path, std::string_view data, mode_t mode) {
  // O_CREAT with O_EXCL fails if the path exists, including a dangling or live symlink, so an
  // existing key is never overwritten.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_EXCL;
  int fd = ::open(path.c_str(), flags, mode);
  // open applies the umask to mode, so the fchmod that follows sets the exact requested mode.
  if (fd < 0) return base::fail(base::sysError("open " + path, errno));
  ::fchmod(fd, mode);
  size_t off = 0;
  // write may store fewer bytes than asked, so the loop resumes at off; EINTR just retries.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // On a hard error the descriptor is closed and the partial file unlinked, keeping the saved
    // errno for the message.
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return base::fail(base::sysError("write " + path, e));
    }
    off += static_cast<size_t>(n);
  }
  // close can report a deferred write error, which is returned as a write failure.
  if (::close(fd) != 0) return base::fail(base::sysError("write " + path, errno));
  return {};
}
#endif

// The passphrase from MERIVANE_RELEASE_PASSPHRASE, else read from the
// console without echo after the prompt.
base::Result<std::string> passphrase(std::string_view prompt) {
  // An empty variable counts as unset and falls through to the console prompt.
  if (const char* v = std::getenv("MERIVANE_RELEASE_PASSPHRASE"); v && *v) return std::string(v);
  // The prompt goes to stderr, leaving stdout for the command's results.
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  // Ends the prompt line before returning the error, so the message starts on a line of its own.
  auto readErr = [](int e) {
    std::fputs("\n", stderr);
    return base::failf("read passphrase: {} (or set MERIVANE_RELEASE_PASSPHRASE)", std::strerror(e));
  };
#if defined(_WIN32)
  (void)readErr;
  // Input that is not a console is refused outright instead of reading a passphrase from a pipe.
  if (!platform::isTerminal(platform::StdStream::kIn)) {
    std::fputs("\n", stderr);
    return base::fail("read passphrase: standard input is not a console (or set MERIVANE_RELEASE_PASSPHRASE)");
  }
  auto line = platform::readLineNoEcho();
  std::fputs("\n", stderr);
  // End of input before any text yields an empty passphrase rather than an error.
  if (!line && line.error().is("eof")) return std::string();
  if (!line) return base::failf("read passphrase: {} (or set MERIVANE_RELEASE_PASSPHRASE)", line.error().message());
  return *line;
#else
  termios old{};
  // Fails, for instance with ENOTTY, when stdin is not a terminal; this is the error the
  // no-console test expects.
  if (::tcgetattr(0, &old) != 0) return readErr(errno);
  termios quiet = old;
  // Echo is turned off, while canonical mode keeps reads line-buffered and ISIG keeps Ctrl-C
  // working.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  // TCSAFLUSH drops input typed before the prompt, so stray keystrokes do not become part of the
  // passphrase.
  if (::tcsetattr(0, TCSAFLUSH, &quiet) != 0) return readErr(errno);
  std::string line;
  int err = 0;
  for (;;) {
    char c;
    // Reads one byte at a time up to newline or end of input; a carriage return is dropped, so
    // "abc\r\n" gives "abc".
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0 || c == '\n') break;
    if (c != '\r') line.push_back(c);
  }
  ::tcsetattr(0, TCSAFLUSH, &old);
  // With echo off the user's Enter was not shown, so a newline is written here; the terminal
  // settings were restored just above, before any error is returned.
  std::fputs("\n", stderr);
  if (err != 0) return base::failf("read passphrase: {} (or set MERIVANE_RELEASE_PASSPHRASE)", std::strerror(err));
  return line;
#endif
}

#if defined(_WIN32)
bool fileExists(const std::string& path) {
  return ::GetFileAttributesW(base::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}
#else
bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
#endif

int keygen(const ReleaseFlags& f) {
  // keygen writes to --out, not --key; both default to the same file name.
  std::string path = f.out.empty() ? "merivane-release.key" : f.out;
  // Checked before prompting, so nobody types a passphrase for nothing; writeNew refuses an
  // existing file again at creation.
  if (fileExists(path)) {
    return failed(base::Error::format("{} already exists; refusing to overwrite a signing key", path));
  }
  auto p1 = passphrase("Passphrase for the new signing key (12+ characters): ");
  if (!p1) return failed(p1.error());
  auto p2 = passphrase("Repeat passphrase: ");
  if (!p2) return failed(p2.error());
  // The two entries are compared before any key is generated; the 12-character minimum is enforced
  // inside GenerateKeyFile.
  if (*p1 != *p2) return failed(base::Error("passphrases do not match"));
  auto g = release::GenerateKeyFile(*p1);
  // Both copies are wiped whether generation succeeded or not, before the error is reported.
  sodium_memzero(p1->data(), p1->size());
  sodium_memzero(p2->data(), p2->size());
  if (!g) return failed(g.error());
  // 0600 keeps the key readable by its owner only, and on Windows sends it through the
  // private-file path.
  if (auto st = writeNew(path, g->file, 0600); !st) return failed(st.error());
  out(fmt::format(
      "Created {} (key {}).\n\nPublic key (paste into Console → Updates → Signing key):\n  {}\n\n"
      "Keep the key file and its passphrase offline (e.g. on an admin laptop or USB stick), NOT on the "
      "Merivane server.\n",
      path, release::KeyID(g->pub), release::EncodePublic(g->pub)));
  return 0;
}

int pubkey(const ReleaseFlags& f) {
  // Reads only the public half, so no passphrase is asked for.
  auto pub = release::PublicFromKeyFile(f.key);
  if (!pub) return failed(pub.error());
  out(release::EncodePublic(*pub) + "\n");
  return 0;
}

int sign(const ReleaseFlags& f) {
  // Checked before reading the binary or prompting, so a missing flag costs no passphrase entry.
  if (f.version.empty() || f.file.empty()) return failed(base::Error("--version and --file are required"));
  auto bin = base::readFile(f.file);
  if (!bin) return failed(bin.error());
  auto pass = passphrase("Signing key passphrase: ");
  if (!pass) return failed(pass.error());
  // A wrong passphrase fails here, after the passphrase has already been wiped.
  auto priv = release::LoadKeyFile(f.key, *pass);
  sodium_memzero(pass->data(), pass->size());
  if (!priv) return failed(priv.error());
  release::Manifest m;
  m.component = f.component;
  m.version = f.version;
  m.os = f.os;
  m.arch = f.arch;
  m.notes = f.notes;
  m.allow_downgrade = f.allowDowngrade;
  auto built = release::BuildPackage(*priv, *bin, m);
  // The key ID is taken from the private key before its bytes are zeroed on the next line.
  std::string keyID = release::KeyID(release::publicOf(*priv));
  sodium_memzero(priv->data(), priv->size());
  if (!built) return failed(built.error());
  // Default name from the flags: merivane, 1.0.18, windows and amd64 give
  // "merivane-1.0.18-windows-amd64.mvrel".
  std::string path = f.out.empty() ? fmt::format("{}-{}-{}-{}.mvrel", f.component, f.version, f.os, f.arch) : f.out;
  // Replaced whole through a synced temporary file: a package is never seen
  // half written, and one that is there (being uploaded, or linked from
  // elsewhere) is not written into.
  if (auto st = base::writeFileAtomic(path, built->package, 0644); !st) return failed(st.error());
  const release::Manifest& bm = built->manifest;
  // Reports the manifest as built, with only the first 16 characters of its sha256 shown.
  out(fmt::format("Signed {} {} for {}/{} (sha256 {}…) with key {}\n→ {}\n"
                  "Upload it in Console → Updates, or: merivane admin upload-release --file {}\n",
                  bm.component, bm.version, bm.os, bm.arch, bm.sha256.substr(0, 16), keyID, path, path));
  return 0;
}

int verify(const ReleaseFlags& f) {
  auto data = base::readFile(f.file);
  if (!data) return failed(data.error());
  // ReadPackage rejects data that is not a package or is cut short before any signature check.
  auto pkg = release::ReadPackage(*data);
  if (!pkg) return failed(pkg.error());
  auto pub = release::ParsePublic(f.publicKey);
  if (!pub) return failed(pub.error());
  // Only the key given on the command line is trusted; the signature yields the manifest, whose
  // hash CheckBinary then compares with the binary.
  auto m = release::Verify(pkg->sig, {*pub});
  if (!m) return failed(m.error());
  if (auto st = release::CheckBinary(*m, pkg->binary); !st) return failed(st.error());
  out(fmt::format("OK: {} {} for {}/{}, {} bytes, signed by {}\n", m->component, m->version, m->os, m->arch, m->size,
                  pkg->sig.key_id));
  return 0;
}

// Usage goes to stderr and always gives exit 2.
int usage() {
  std::fwrite(kReleaseUsage.data(), 1, kReleaseUsage.size(), stderr);
  std::fflush(stderr);
  return 2;
}

}  // namespace

int cmdRelease(std::span<const std::string> args) {
  if (args.empty()) return usage();
  const std::string& sub = args[0];
  ReleaseFlags f;
  // Flags are parsed before the sub-command is validated, so "publish --nope" reports the flag
  // error rather than the unknown command.
  base::FlagSet fs("release " + sub);
  defineReleaseFlags(fs, f);
  std::string flagText;
  switch (fs.parse(args.subspan(1), flagText)) {
    case base::FlagSet::Outcome::kOk:
      break;
    case base::FlagSet::Outcome::kHelp:
      std::fputs(flagText.c_str(), stderr);
      return 0;
    case base::FlagSet::Outcome::kError:
      std::fputs(flagText.c_str(), stderr);
      return 2;
  }
  if (sub == "keygen") return keygen(f);
  if (sub == "pubkey") return pubkey(f);
  if (sub == "sign") return sign(f);
  if (sub == "verify") return verify(f);
  // An unknown name is logged quoted, as in "unknown release command \"publish\"", followed by the
  // usage text.
  base::logf("unknown release command {}", base::quote(sub));
  usage();
  return 2;
}

}  // namespace merivane::cmd
