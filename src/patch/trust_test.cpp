/*
 * Tests the trust checks by building self-relative security descriptors byte by byte and serving
 * them through a FakeMachine, whose MachineView answers descriptor, registry and environment reads
 * from maps. adminOnly and adminOnlyInstall are compared against exact error messages, with an
 * empty string meaning accepted. Folder walks, virtual environments and SelfUpdated use real files
 * in a throwaway temp folder, since those functions also look at the disk.
 */
#include "patch/trust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/file.h"

namespace merivane::patch {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Text SIDs for owners and entry holders; AccessListRules ends by confirming trustedSID accepts
// kSystem and rejects kUsers.
const char* kSystem = "S-1-5-18";
const char* kAdmins = "S-1-5-32-544";
const char* kUsers = "S-1-5-32-545";
const char* kEveryone = "S-1-1-0";

// Little-endian writers: put16 and put32 append low byte first, while set32 overwrites four bytes
// in place so a header offset can be filled in once its data is placed.
void put16(Bytes& b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void put32(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
void set32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}

// "S-1-5-32-544" in binary form.
Bytes sid(std::string_view text) {
  // Layout is revision, sub-authority count, six-byte authority, then the sub-authorities. For
  // "S-1-5-32-544" the "S-" is skipped and the parts are 1, 5, 32, 544, giving 1, 2, 00 00 00 00
  // 00 05, then 32 and 544 as 32-bit values: 16 bytes. Only parts after the first two count as
  // sub-authorities, and the authority alone is written most significant byte first.
  std::vector<std::string> parts;
  std::string cur;
  for (char c : text.substr(2)) {
    if (c == '-') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  Bytes b{uint8_t(std::stoi(parts[0])), uint8_t(parts.size() - 2)};
  uint64_t auth = std::stoull(parts[1]);
  for (int i = 5; i >= 0; i--) b.push_back(uint8_t(auth >> (8 * i)));
  for (size_t i = 2; i < parts.size(); i++) put32(b, uint32_t(std::stoul(parts[i])));
  return b;
}

struct Ace {
  uint8_t type;
  uint8_t flags;
  uint32_t mask;
  std::string sid;
};

// A self-relative descriptor: owner (empty: none), and an access list
// (nullopt with dacl: a null list; dacl false: none present).
Bytes descriptor(std::string owner, std::optional<std::vector<Ace>> aces, bool dacl = true) {
  // A 20-byte header: revision 1, a zero byte, the 16-bit control word, then four zeroed 32-bit
  // offsets, of which only the owner's at byte 4 and the access list's at byte 16 are ever filled.
  Bytes b{1, 0};
  // The access-list flag follows dacl alone, so descriptor(owner, std::nullopt) sets it with a
  // zero offset while dacl false leaves both flag and offset unset.
  put16(b, uint16_t(0x8000 | (dacl ? 0x0004 : 0)));
  for (int i = 0; i < 4; i++) put32(b, 0);
  if (!owner.empty()) {
    // The offset is taken before appending, so it points at the SID's first byte; with an owner it
    // is always 20.
    set32(b, 4, uint32_t(b.size()));
    Bytes s = sid(owner);
    b.insert(b.end(), s.begin(), s.end());
  }
  if (dacl && aces) {
    set32(b, 16, uint32_t(b.size()));
    Bytes acl;
    for (const auto& a : *aces) {
      Bytes s = sid(a.sid);
      acl.push_back(a.type);
      acl.push_back(a.flags);
      // Entry size is the 8 bytes of type, flags, size and mask plus the SID: a kUsers entry is 8
      // + 16 = 24.
      put16(acl, uint16_t(8 + s.size()));
      put32(acl, a.mask);
      acl.insert(acl.end(), s.begin(), s.end());
    }
    b.insert(b.end(), {2, 0});
    // The list's size counts its own 8-byte header, so one kUsers entry makes it 32.
    put16(b, uint16_t(8 + acl.size()));
    put16(b, uint16_t(aces->size()));
    put16(b, 0);
    b.insert(b.end(), acl.begin(), acl.end());
  }
  return b;
}

// Owned by Administrators with allow entries for System, Administrators and Users; the first
// AccessListRules case shows it passes kInstallRights.
Bytes trusted() {
  return descriptor(kAdmins, std::vector<Ace>{{0, 0, 0x1F01FF, kSystem}, {0, 0, 0x1F01FF, kAdmins},
                                              {0, 0, 0x1200A9, kUsers}});
}

// A machine whose files all carry the trusted descriptor unless listed.
struct FakeMachine {
  std::map<std::string, Bytes> descriptors;
  std::map<std::string, std::string> registry;  // "key|value"
  std::map<std::string, std::string> env;
  base::Time now = base::Time::nowUTC();
  // Every path the checks asked for, in call order with repeats kept, so a test can tell a walk
  // read each path exactly once.
  std::vector<std::string> read;

  MachineView view() {
    MachineView m;
    // The lambdas capture this, so a view must not outlive its FakeMachine; each test keeps the
    // machine alive across the call.
    m.descriptor = [this](const std::string& p) -> base::Result<Bytes> {
      read.push_back(p);
      auto it = descriptors.find(p);
      return it == descriptors.end() ? trusted() : it->second;
    };
    m.registry = [this](std::string_view k, std::string_view v) -> std::optional<std::string> {
      auto it = registry.find(std::string(k) + "|" + std::string(v));
      if (it == registry.end()) return std::nullopt;
      return it->second;
    };
    m.getenv = [this](std::string_view k) -> std::optional<std::string> {
      auto it = env.find(std::string(k));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    m.now = [this] { return now; };
    return m;
  }
};

// Success maps to the empty string, so accepted and rejected cases compare as one string.
std::string errorOf(const base::Status& st) { return st ? "" : st.error().message(); }

// Covers owner checks, missing and null lists, which entry types and flags count, and how the mask
// decides whether a right matters: the same add-file grant fails kInstallRights yet passes
// kParentRights.
TEST(Trust, AccessListRules) {
  struct {
    const char* name;
    Bytes sd;
    uint32_t mask;
    std::string want;  // empty: accepted
  } cases[] = {
      {"administrators and read for users", trusted(), kInstallRights, ""},
      {"owned by TrustedInstaller", descriptor(std::string(kTrustedInstallerSID), std::vector<Ace>{}), kInstallRights, ""},
      {"owned by a user", descriptor("S-1-5-21-1-2-3-1001", std::vector<Ace>{}), kInstallRights,
       "P isn't owned by administrators"},
      {"no owner", descriptor("", std::vector<Ace>{}), kInstallRights, "P isn't owned by administrators"},
      {"no access list", descriptor(kAdmins, std::nullopt, false), kInstallRights,
       "P: The object identifier does not represent a valid object."},
      {"null access list", descriptor(kAdmins, std::nullopt), kInstallRights,
       "P has no access list (everyone may change it)"},
      {"users may write data", descriptor(kAdmins, std::vector<Ace>{{0, 0, 0x2, kUsers}}), kInstallRights,
       "P can be changed by S-1-5-32-545"},
      {"everyone has generic all", descriptor(kSystem, std::vector<Ace>{{0, 0, 0x10000000, kEveryone}}),
       kInstallRights, "P can be changed by S-1-1-0"},
      {"inherit-only entries do not apply here", descriptor(kAdmins, std::vector<Ace>{{0, 0x08, 0x1F01FF, kUsers}}),
       kInstallRights, ""},
      {"adding files matters inside, not above",
       descriptor(kAdmins, std::vector<Ace>{{0, 0, 0x4, kUsers}}), kParentRights, ""},
      {"deleting matters above too", descriptor(kAdmins, std::vector<Ace>{{0, 0, 0x10000, kUsers}}), kParentRights,
       "P can be changed by S-1-5-32-545"},
      {"deny and audit entries are ignored",
       descriptor(kAdmins, std::vector<Ace>{{1, 0, 0x1F01FF, kEveryone}, {2, 0, 0x1F01FF, kEveryone},
                                            {15, 0, 0x1F01FF, kEveryone}}),
       kInstallRights, ""},
      {"object allow entry", descriptor(kAdmins, std::vector<Ace>{{5, 0, 0x1, kUsers}}), kInstallRights,
       "P has an access entry Merivane can't check"},
      {"callback allow entry", descriptor(kAdmins, std::vector<Ace>{{9, 0, 0x1, kUsers}}), kInstallRights,
       "P has an access entry Merivane can't check"},
      {"newer entry kinds", descriptor(kAdmins, std::vector<Ace>{{17, 0, 0x1, kUsers}}), kInstallRights,
       "P has an access entry Merivane can't check"},
  };
  // A fresh machine per case; every descriptor is stored under "P", which is why each expected
  // message starts with it.
  for (auto& c : cases) {
    FakeMachine fm;
    fm.descriptors["P"] = c.sd;
    EXPECT_EQ(errorOf(adminOnly("P", c.mask, fm.view())), c.want) << c.name;
  }
  EXPECT_TRUE(trustedSID("S-1-5-18"));
  EXPECT_FALSE(trustedSID("S-1-5-32-545"));
}

// Every variant must fail with the one malformed message. good is 68 bytes: 20 of header, a
// 16-byte owner, an 8-byte list header and one 24-byte entry.
TEST(Trust, MalformedDescriptors) {
  Bytes good = descriptor(kAdmins, std::vector<Ace>{{0, 0, 0x2, kUsers}});
  std::vector<Bytes> bad;
  // Truncations to 0, 10, 25 and 67 bytes end inside the header, inside the owner SID and inside
  // the last entry.
  for (size_t n : {size_t(0), size_t(10), size_t(25), good.size() - 1}) bad.emplace_back(good.begin(), good.begin() + long(n));
  // The access list's offset from header bytes 16 and 17, here 36.
  const size_t daclAt = good[16] | good[17] << 8;
  Bytes wideACL = good;
  // Byte daclAt + 2 is the low byte of the list's size, so the list claims at least 255 bytes of a
  // 68-byte buffer.
  wideACL[daclAt + 2] = 0xFF;  // access list larger than the descriptor
  bad.push_back(wideACL);
  Bytes wideACE = good;
  // The first entry starts at daclAt + 8; setting its size's low byte to 0xF0 claims 240 bytes
  // inside a 32-byte list.
  wideACE[daclAt + 8 + 2] = 0xF0;  // entry larger than its list
  bad.push_back(wideACE);
  Bytes manySubs = good;
  // The owner SID starts at byte 20 and byte 21 is its sub-authority count; 16 makes it 8 + 64 =
  // 72 bytes, ending past the buffer.
  manySubs[21] = 16;  // owner with 16 sub-authorities
  bad.push_back(manySubs);
  for (const auto& b : bad) {
    FakeMachine fm;
    fm.descriptors["P"] = b;
    auto st = adminOnly("P", kInstallRights, fm.view());
    ASSERT_FALSE(st) << b.size();
    EXPECT_EQ(st.error().message(), "P: malformed security descriptor") << b.size();
  }
}

// A folder under the system temp folder named from the process ID and rand(), removed with all its
// contents on destruction.
struct TempDir {
  fs::path root = fs::temp_directory_path() / ("trust-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
  TempDir() { fs::create_directories(root); }
  ~TempDir() { fs::remove_all(root); }
  fs::path file(const fs::path& rel, std::string_view text = "x") {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
    return root / rel;
  }
};

// The descriptors are faked but the walk is real, so links and folder contents come from actual
// files.
TEST(Trust, InstallFolders) {
  TempDir t;
  fs::path py = t.file("Python312/python.exe");
  t.file("Python312/Lib/site-packages/pkg/__init__.py");
  fs::path dir = t.root / "Python312";
  auto check = [&](FakeMachine& fm) { return errorOf(adminOnlyInstall(py.string(), dir.string(), fm.view())); };

  FakeMachine ok;
  EXPECT_EQ(check(ok), "");
  // Every entry inside and every folder above was read.
  auto readPath = [&](const fs::path& p) { return std::count(ok.read.begin(), ok.read.end(), p.string()) == 1; };
  EXPECT_TRUE(readPath(dir / "Lib/site-packages/pkg/__init__.py"));
  EXPECT_TRUE(readPath(t.root));
  EXPECT_TRUE(readPath("/"));

  FakeMachine inner;
  // The add-file grant is inside kInstallRights, so a folder deep in the install fails and the
  // message names that folder.
  inner.descriptors[(dir / "Lib/site-packages/pkg").string()] = descriptor(kAdmins, std::vector<Ace>{{0, 0, 0x4, kUsers}});
  EXPECT_EQ(check(inner), (dir / "Lib/site-packages/pkg").string() + " can be changed by S-1-5-32-545");

  FakeMachine above;  // adding files above the install is harmless; deleting is not
  above.descriptors[t.root.string()] = descriptor(kAdmins, std::vector<Ace>{{0, 0, 0x4, kUsers}});
  EXPECT_EQ(check(above), "");
  above.descriptors[t.root.string()] = descriptor(kAdmins, std::vector<Ace>{{0, 0, 0x10000, kUsers}});
  EXPECT_EQ(check(above), t.root.string() + " can be changed by S-1-5-32-545");

  // A link inside the install is refused as such; this one points back to the temp root.
  fs::create_symlink(t.root, dir / "Lib/loop");
  FakeMachine link;
  EXPECT_EQ(check(link), (dir / "Lib/loop").string() + " is a link or junction");
  fs::remove(dir / "Lib/loop");

  // Reaching the install through a directory link is refused as a whole, with a message that names
  // no path.
  fs::create_directory_symlink(dir, t.root / "alias");
  FakeMachine via;
  EXPECT_EQ(errorOf(adminOnlyInstall((t.root / "alias/python.exe").string(), (t.root / "alias").string(), via.view())),
            "links or junctions in its path");
}

// Both the environment's folder and its base interpreter's folder are checked; pyvenvHome is then
// run alone against several pyvenv.cfg texts.
TEST(Trust, VirtualEnvironments) {
  TempDir t;
  fs::path base = t.root / "Python312";
  t.file("Python312/python.exe");
  fs::path venv = t.root / "venv";
  fs::path py = t.file("venv/Scripts/python.exe");
  auto check = [&](FakeMachine& fm) { return errorOf(adminOnlyInstall(py.string(), venv.string(), fm.view())); };

  // The key is written "Home" here and the base is still checked, so its case does not matter.
  t.file("venv/pyvenv.cfg", "include-system-site-packages = false\nHome = " + base.string() + "\nversion = 3.12.1\n");
  FakeMachine fm;
  // Only the base interpreter is writable by users, so the failure shows the base folder is walked
  // with the install rights.
  fm.descriptors[(base / "python.exe").string()] = descriptor(kAdmins, std::vector<Ace>{{0, 0, 0x2, kUsers}});
  EXPECT_EQ(check(fm), (base / "python.exe").string() + " can be changed by S-1-5-32-545");

  fs::create_directory_symlink(base, t.root / "linked");
  t.file("venv/pyvenv.cfg", "home = " + (t.root / "linked").string() + "\n");
  FakeMachine linked;
  EXPECT_EQ(check(linked), "links or junctions in its base Python's path");

  struct {
    std::string cfg;
    std::string want;
  } homes[] = {
      {"home = C:\\Python312\n", "C:\\Python312"},
      {"version = 3.12\n", "error: its pyvenv.cfg doesn't name a base Python"},
      {"home =\n", "error: its pyvenv.cfg doesn't name a base Python"},
      {"home = python\n", "error: its base Python \"python\" isn't a local path"},
      {"home = \\\\server\\share\\Python\n", "error: its base Python \"\\\\\\\\server\\\\share\\\\Python\" isn't a local path"},
  };
  // Each case overwrites pyvenv.cfg, which pyvenvHome reads directly rather than through a
  // MachineView; expected errors show the quoted path with backslashes doubled.
  for (const auto& h : homes) {
    t.file("venv/pyvenv.cfg", h.cfg);
    auto r = pyvenvHome(venv.string());
    EXPECT_EQ(r ? *r : "error: " + r.error().message(), h.want) << h.cfg;
  }
}

// profilesDir expands %VAR% references in any letter case, keeps unknown ones as written, drops a
// trailing backslash and gives empty when the value is missing.
TEST(Trust, RegistryFacts) {
  const std::string profileList = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList|ProfilesDirectory";
  struct {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {"%SystemDrive%\\Users", "C:\\Users"},
      {"%systemdrive%\\Users\\", "C:\\Users"},
      {"%ProgramData%\\%Unknown%\\Profiles", "C:\\ProgramData\\%Unknown%\\Profiles"},
      {"D:\\Profiles", "D:\\Profiles"},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    FakeMachine fm;
    fm.env = {{"SystemDrive", "C:"}, {"ProgramData", "C:\\ProgramData"}};
    if (c.value) fm.registry[profileList] = *c.value;
    EXPECT_EQ(profilesDir(fm.view()), c.want) << c.value.value_or("(none)");
  }

  TempDir t;
  fs::path exe = t.file("steam.exe");
  fs::path dll = t.file("steamclient64.dll");
  auto setAge = [&](const fs::path& p, int days) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
  };
  FakeMachine fm;
  // The empty WOW6432Node value is passed over and the install path comes from the second key.
  fm.registry["SOFTWARE\\WOW6432Node\\Valve\\Steam|InstallPath"] = "";
  fm.registry["SOFTWARE\\Valve\\Steam|InstallPath"] = t.root.string();
  // An old executable with a recent client library gives a note; a 50-day-old library later gives
  // none, so the gap between the two decides.
  setAge(exe, 60);
  setAge(dll, 10);
  auto note = SelfUpdated("steam", fm.view());
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->starts_with("appears to update itself: its client files last changed 20")) << *note;
  EXPECT_NE(note->find("(mark it as a false positive in Wazuh)"), std::string::npos);
  setAge(dll, 50);
  // "Steam" matches as "steam" did, while "Steam Link" gets no note even with a recent library, so
  // the whole name must match, ignoring case.
  EXPECT_FALSE(SelfUpdated("Steam", fm.view()));
  setAge(dll, 10);
  EXPECT_FALSE(SelfUpdated("Steam Link", fm.view()));
  fm.registry.clear();
  EXPECT_FALSE(SelfUpdated("Steam", fm.view()));
}

}  // namespace
}  // namespace merivane::patch
