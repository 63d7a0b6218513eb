/*
 * Tests the state store and its key helpers against real files. Each test gets a fresh temporary
 * folder, and store() builds a StateStore whose log lines collect in logs_. Files are written and
 * read back byte for byte, so the tests pin the exact JSON, file modes and file names the agent
 * leaves behind. They cover the round trip of every field, unusable files kept aside as
 * "state.json.bad-*", unreadable files that must stop the agent, removal of leftover temporary
 * files, failed saves, and LoadState for local commands. Two tests run their check in a child
 * process through EXPECT_EXIT, because they change process-wide limits or user IDs.
 */
#include "agent/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"

namespace merivane::agent {
namespace {

namespace fs = std::filesystem;

// The public key of the X25519 test vector's private key (RFC 7748, 6.1).
constexpr char kVectorPriv[] = "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb";
// Any test that loads kVectorPriv, in either letter case, must derive exactly this public key.
constexpr char kVectorPub[] = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

// A state file with every key set, as the agent writes it.
const std::string kFullState = R"({
  "private_key": "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb",
  "coord_url": "https://coord.example:8443",
  "machine_token": "mt-secret",
  "device_id": "dev-42",
  "address": "100.64.0.7",
  "cidr": "100.64.0.0/10",
  "network": "corp",
  "user": "ana@corp.example",
  "last_backup": "2024-05-06T07:08:09.5+02:00",
  "last_backup_error": "upload: HTTP 507: full",
  "last_snapshot": "snap-9",
  "last_backup_problems": [
    {
      "path": "C:\\Users\\ana\\locked.pst",
      "error": "sharing violation",
      "later_field": [
        1,
        true,
        null
      ]
    }
  ],
  "last_backup_cloud_only": 3,
  "patch_history": {
    "runs": [
      {
        "at": "2024-05-01T00:00:00Z",
        "ok": 12
      }
    ],
    "unknown": {}
  },
  "boot_retry_apps": [
    "Mozilla.Firefox",
    "Git.Git"
  ],
  "restart": {
    "pending": true,
    "deadline": "2024-05-07T00:00:00Z"
  },
  "last_patch": {
    "status": "ok",
    "items": []
  },
  "user_apps": {
    "due_until": "2024-05-08T00:00:00Z",
    "exclude_apps": [
      "Zoom.Zoom"
    ],
    "done": {
      "S-1-5-21": "2024-05-06T00:00:00Z"
    }
  },
  "user_pip": [
    {
      "user": "ana",
      "packages": [
        "requests"
      ]
    }
  ],
  "user_py_line": [
    {
      "from": "3.11",
      "to": "3.12"
    }
  ],
  "wazuh_id": "007",
  "wazuh_port": 1514,
  "wazuh_configured": "<ossec_config/>",
  "wazuh_status": "connected",
  "wazuh_error": "enroll: refused",
  "wazuh_next_try": "2024-05-06T10:00:00Z",
  "wazuh_disconnected_since": "2024-05-06T09:00:00-05:30",
  "wazuh_reenrolled_at": "2024-05-05T00:00:00.000000001Z",
  "last_scan": "2024-05-06T08:00:00Z",
  "update_key": "dXBkYXRlLWtleQ==",
  "cluster_urls": [
    "https://a.example",
    "https://b.example"
  ],
  "exit_node": "gateway",
  "key_created": "2024-04-01T00:00:00Z",
  "pending_key": "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
  "exit_node_chosen": true,
  "kill_switch": true,
  "kill_switch_chosen": true
})";

// What a device that holds nothing but its key writes.
std::string onlyKeyFile(const std::string& hex) {
  // A fresh nodeState holding only a key, as encodeState writes it. Plain fields are present even
  // when empty. Of the kOmit fields, only the zero times still appear. The three raw records are
  // written as {}.
  return "{\n"
         "  \"private_key\": \"" + hex + "\",\n"
         "  \"coord_url\": \"\",\n"
         "  \"machine_token\": \"\",\n"
         "  \"device_id\": \"\",\n"
         "  \"address\": \"\",\n"
         "  \"cidr\": \"\",\n"
         "  \"network\": \"\",\n"
         "  \"last_backup\": \"0001-01-01T00:00:00Z\",\n"
         "  \"patch_history\": {},\n"
         "  \"restart\": {},\n"
         "  \"user_apps\": {},\n"
         "  \"wazuh_next_try\": \"0001-01-01T00:00:00Z\",\n"
         "  \"wazuh_disconnected_since\": \"0001-01-01T00:00:00Z\",\n"
         "  \"wazuh_reenrolled_at\": \"0001-01-01T00:00:00Z\",\n"
         "  \"last_scan\": \"0001-01-01T00:00:00Z\",\n"
         "  \"key_created\": \"0001-01-01T00:00:00Z\"\n"
         "}";
}

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX, so every test works in its own new folder.
    std::string tmpl = (fs::temp_directory_path() / "merivane-state-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Owner access is added back first, because a test strips every permission from "private".
    // Without it, remove_all could not enter that folder.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::permissions(root_ / "private", fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  // Parent folders are created, so a test can name a state directory that does not exist yet.
  static void writeFile(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  static std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask keeps only the permission bits and drops the file-type bits, so the result compares
    // directly with values such as 0600.
    return st.st_mode & 07777;
  }

  // The files kept aside as "state.json.bad-<time>".
  static std::vector<fs::path> badFiles(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("state.json.bad-")) out.push_back(e.path());
    }
    return out;
  }

  // A store whose log lines are collected.
  StateStore store(const fs::path& dir) {
    // The lambda captures this, so every store made here logs into the same fixture's logs_.
    return StateStore(dir.string(), base::Logf([this](std::string_view l) { logs_.emplace_back(l); }));
  }

  fs::path root_;
  std::vector<std::string> logs_;
};

TEST_F(StateTest, SaveCreatesOwnerOnlyDirectoryAndFile) {
  fs::path dir = root_ / "a" / "b";
  StateStore s = store(dir);
  ASSERT_TRUE(s.loadOrCreateKey().has_value());
  EXPECT_FALSE(fs::exists(dir));  // a new key is not written until a save
  s.saveState();
  // Both new folder levels, not only the last one, get owner-only access.
  EXPECT_EQ(mode(root_ / "a"), 0700u);
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir / "state.json"), 0600u);
  EXPECT_EQ(readFile(dir / "state.json"), onlyKeyFile(s.stateSnapshot().privateKey));

  // A file that was readable by others becomes owner-only, and no
  // temporary file is left beside it.
  fs::permissions(dir / "state.json", fs::perms(0644));
  s.update([](nodeState& st) { st.deviceID = "d1"; });
  EXPECT_EQ(mode(dir / "state.json"), 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // The save goes through a temporary file renamed over state.json, so only state.json should be
  // left in the folder.
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
  // No log lines means every save succeeded.
  EXPECT_TRUE(logs_.empty());
}

TEST_F(StateTest, FullStateRoundTrips) {
  // Keys this version does not know are read past.
  std::string withUnknown = kFullState;
  // An unknown key is put before "coord_url". Loading must skip it, and the save further down must
  // drop it, since the expected file is kFullState without it.
  withUnknown.insert(withUnknown.find("\"coord_url\""), "\"from_the_future\": {\"x\": 1},\n  ");
  writeFile(root_ / "state.json", withUnknown);

  StateStore s = store(root_);
  ASSERT_TRUE(s.loadOrCreateKey().has_value());
  EXPECT_EQ(s.publicKey().hex(), kVectorPub);
  EXPECT_EQ(base::hexEncode(s.privateKey()), kVectorPriv);
  EXPECT_EQ(s.token(), "mt-secret");
  nodeState st = s.stateSnapshot();
  EXPECT_EQ(st.deviceID, "dev-42");
  EXPECT_EQ(st.wazuhPort, 1514);
  EXPECT_EQ(st.clusterURLs, (std::vector<std::string>{"https://a.example", "https://b.example"}));
  // The time keeps the offset it was written with; it is not turned into UTC.
  EXPECT_EQ(base::formatRFC3339(st.wazuhDisconnectedSince), "2024-05-06T09:00:00-05:30");
  EXPECT_TRUE(st.killSwitchChosen);

  s.saveState();
  // The written bytes equal kFullState exactly: key order, indentation and the raw records, down
  // to their unknown inner fields.
  EXPECT_EQ(readFile(root_ / "state.json"), kFullState);
  EXPECT_EQ(encodeState(st), kFullState);
}

TEST_F(StateTest, RecordsOfLaterFeaturesDefaultToEmptyObjects) {
  // patch_history is null, restart has content and user_apps is missing. This covers all three
  // ways a raw record can arrive.
  std::string text = R"({"private_key":")" + std::string(kVectorPriv) +
                     R"(","machine_token":"t","patch_history":null,"restart":{"x":1}})";
  writeFile(root_ / "state.json", text);
  StateStore s = store(root_);
  ASSERT_TRUE(s.loadOrCreateKey().has_value());
  s.saveState();
  std::string file = readFile(root_ / "state.json");
  // A null record is written as an empty object.
  EXPECT_NE(file.find("\"patch_history\": {},"), std::string::npos) << file;
  EXPECT_NE(file.find("\"restart\": {\n    \"x\": 1\n  },"), std::string::npos) << file;
  EXPECT_NE(file.find("\"user_apps\": {},"), std::string::npos) << file;
  // last_patch has no default, so a missing one stays out of the file.
  EXPECT_EQ(file.find("last_patch"), std::string::npos) << file;
}

TEST_F(StateTest, UnusableKeyStartsAFreshDeviceAndKeepsTheOldFileAside) {
  std::string enrolledRest =
      R"(,"machine_token":"old-token","device_id":"dev-1","coord_url":"https://c","exit_node":"gw"})";
  std::string valid = kFullState;
  struct Case {
    std::string name;
    std::string file;
    std::string why;  // the log line's reason
  } cases[] = {
      {"63 hex digits", R"({"private_key":")" + std::string(kVectorPriv).substr(1) + "\"" + enrolledRest,
       "holds no usable key"},
      {"66 hex digits", R"({"private_key":")" + std::string(kVectorPriv) + "00\"" + enrolledRest,
       "holds no usable key"},
      {"not hex", R"({"private_key":")" + std::string(64, 'z') + "\"" + enrolledRest, "holds no usable key"},
      {"empty key", R"({"private_key":"")" + enrolledRest, "holds no usable key"},
      {"no key", "{" + enrolledRest.substr(1), "holds no usable key"},
      {"key of wrong type", R"({"private_key":7)" + enrolledRest, "does not decode ("},
      {"truncated file", valid.substr(0, valid.size() / 2), "does not decode ("},
      {"garbage bytes", std::string("\x00\xff\x13{\"private_key\"\x80", 17), "does not decode ("},
      {"empty file", "", "does not decode ("},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    fs::path dir = root_ / ("case" + std::to_string(i++));
    writeFile(dir / "state.json", c.file);
    StateStore s = store(dir);
    ASSERT_TRUE(s.loadOrCreateKey().has_value());
    // The stored token belongs to the dropped identity, so the token slot starts empty.
    EXPECT_EQ(s.token(), "");
    nodeState st = s.stateSnapshot();
    auto priv = parsePrivateKey(st.privateKey);
    ASSERT_TRUE(priv.has_value()) << st.privateKey;
    // A fresh random key, not the vector key, even where the stored text was only one digit short
    // or two digits long.
    EXPECT_NE(st.privateKey, kVectorPriv);
    EXPECT_EQ(*priv, s.privateKey());
    EXPECT_EQ(s.publicKey(), *publicKeyOf(*priv));
    nodeState want;
    want.privateKey = st.privateKey;
    EXPECT_EQ(st, want);  // every other stored field is dropped
    // The old file is kept aside, said so, before the new identity is
    // written at the next save, which holds only the key.
    std::vector<fs::path> bad = badFiles(dir);
    ASSERT_EQ(bad.size(), 1u);
    // With a new identity the file is moved, not rewritten, so the kept file has the same bytes,
    // even for garbage or an empty file.
    EXPECT_EQ(readFile(bad[0]), c.file);
    // The kept file holds an old private key, so it is owner-only.
    EXPECT_EQ(mode(bad[0]), 0600u);
    ASSERT_EQ(logs_.size(), 1u);
    EXPECT_THAT(logs_[0], ::testing::StartsWith("agent: state file " + (dir / "state.json").string() + " " + c.why));
    EXPECT_THAT(logs_[0], ::testing::EndsWith("; kept it as " + bad[0].string() + " and starting as a new device"));
    s.saveState();
    EXPECT_EQ(readFile(dir / "state.json"), onlyKeyFile(st.privateKey));
    // The save writes a new state.json and leaves the kept file as it was.
    EXPECT_EQ(readFile(bad[0]), c.file);
  }
}

TEST_F(StateTest, ValidKeyIsKeptInEitherCase) {
  std::string upper = kVectorPriv;
  // parsePrivateKey takes either case, and the stored text is kept as it was written.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  int i = 0;
  for (const std::string& key : {std::string(kVectorPriv), upper}) {
    logs_.clear();
    fs::path dir = root_ / ("case" + std::to_string(i++));
    // A field of the wrong type ends the decoding; what came before stays,
    // and a copy of the whole file is kept aside for what came after.
    std::string file = R"({"private_key":")" + key + R"(","machine_token":"tok","device_id":5,"network":"n"})";
    writeFile(dir / "state.json", file);
    StateStore s = store(dir);
    ASSERT_TRUE(s.loadOrCreateKey().has_value());
    EXPECT_EQ(s.publicKey().hex(), kVectorPub);
    // machine_token comes before the bad device_id, so it was decoded and is kept.
    EXPECT_EQ(s.token(), "tok");
    EXPECT_EQ(s.stateSnapshot().privateKey, key);
    // Since the key stays, the original file is left in place; only a copy goes aside.
    EXPECT_EQ(readFile(dir / "state.json"), file);
    std::vector<fs::path> bad = badFiles(dir);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(readFile(bad[0]), file);
    ASSERT_EQ(logs_.size(), 1u);
    EXPECT_THAT(logs_[0], ::testing::StartsWith("agent: state file " + (dir / "state.json").string() +
                                                " does not decode ("));
    EXPECT_THAT(logs_[0], ::testing::EndsWith("; kept a copy as " + bad[0].string()));
  }
}

// A state file that is there but cannot be read holds the device's
// identity: the agent stops and names it rather than start as a new device
// whose first save would replace it.
TEST_F(StateTest, UnreadableStateFileStopsTheAgent) {
  // A folder in the file's place: it opens, but reading fails.
  fs::create_directories(root_ / "isdir" / "state.json");
  StateStore s = store(root_ / "isdir");
  auto st = s.loadOrCreateKey();
  ASSERT_FALSE(st.has_value());
  std::string path = (root_ / "isdir" / "state.json").string();
  // The file opens, and the read then fails with EISDIR. That is not a missing file, so it is an
  // error and not a new device.
  EXPECT_EQ(st.error().message(), "can't read this device's state: read " + path + ": Is a directory");
  s.saveState();  // nothing to save over it
  EXPECT_TRUE(fs::is_directory(path));
  // A read failure stops the load before anything is kept aside.
  EXPECT_TRUE(badFiles(root_ / "isdir").empty());

  // Out of file descriptors, in a child process that has used up its
  // (lowered) limit.
  writeFile(root_ / "full" / "state.json", kFullState);
  auto check = [&] {
    struct rlimit rl {};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    // The soft limit is lowered, so the loop below runs out of descriptors after a few hundred
    // opens.
    rl.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    std::vector<int> filler;
    // Opens are taken until one fails. The store's own open of state.json then fails with EMFILE.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
    StateStore child((root_ / "full").string());
    auto r = child.loadOrCreateKey();
    // The filler descriptors are closed before the message is written, so writing to stderr cannot
    // fail for lack of descriptors.
    for (int fd : filler) ::close(fd);
    std::cerr << (r ? std::string("loaded") : r.error().message());
    TearDown();  // the child's own copy of the fixture
    // The exit codes are inverted: 0 means the load failed, which is what the test wants. 1 means
    // it loaded.
    std::exit(r ? 1 : 0);
  };
  // In this style the child runs the test again from the start in a fresh process, so it has its
  // own root_. That is why only the end of the path is matched.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child makes its own fixture, so only the end of the path is known.
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0),
              ::testing::AllOf(::testing::HasSubstr("can't read this device's state: open /"),
                               ::testing::HasSubstr("/full/state.json: Too many open files")));
  // The failed load left the parent's file untouched.
  EXPECT_EQ(readFile(root_ / "full" / "state.json"), kFullState);
}

TEST_F(StateTest, LeftoverTemporaryFilesAreRemovedAtStart) {
  writeFile(root_ / "state.json", kFullState);
  // The first two names match the temporary-file pattern: a dot, "state.json", a dot, then six
  // characters. The kept-aside file and "other" do not match, and they must stay.
  for (const char* n : {".state.json.a1B2c3", ".state.json.zzzzzz", "state.json.bad-20240101T000000Z", "other"}) {
    writeFile(root_ / n, "x");
  }
  StateStore s = store(root_);
  ASSERT_TRUE(s.loadOrCreateKey().has_value());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"other", "state.json", "state.json.bad-20240101T000000Z"}));
  // Removing the temporary files does not disturb loading the real file.
  EXPECT_EQ(s.token(), "mt-secret");
}

TEST_F(StateTest, NoDirectoryMeansNoFile) {
  StateStore s = store("");
  ASSERT_TRUE(s.loadOrCreateKey().has_value());
  // Even without a folder, a key pair is generated in memory.
  EXPECT_FALSE(s.publicKey().isZero());
  s.update([](nodeState& st) { st.deviceID = "x"; });
  EXPECT_EQ(s.stateSnapshot().deviceID, "x");
  EXPECT_EQ(s.path(), "");
  // With no folder every save returns at once, so nothing fails and nothing is logged.
  EXPECT_TRUE(logs_.empty());
}

TEST_F(StateTest, NewPrivateKeysAreClampedAndRandom) {
  PrivateKey first = newPrivateKey();
  bool allDiffer = true;
  for (int i = 0; i < 64; i++) {
    PrivateKey k = newPrivateKey();
    // The clamping is checked on every key: the low three bits of byte 0 clear, the top bit of
    // byte 31 clear and the next bit set.
    EXPECT_EQ(k[0] & 0x07, 0);
    EXPECT_EQ(k[31] & 0x80, 0);
    EXPECT_EQ(k[31] & 0x40, 0x40);
    // Each new key is compared only with the first one.
    allDiffer = allDiffer && k != first;
  }
  EXPECT_TRUE(allDiffer);
  EXPECT_EQ(privateKeyHex(*parsePrivateKey(kVectorPriv)), kVectorPriv);
  EXPECT_EQ(publicKeyOf(*parsePrivateKey(kVectorPriv))->hex(), kVectorPub);
}

TEST_F(StateTest, UnwritableLocationKeepsStateAndLogsOnce) {
  // A regular file stands where the state folder's parent should be, so opening the folder fails
  // with ENOTDIR.
  writeFile(root_ / "plain", "not a directory");
  fs::path dir = root_ / "plain" / "state";
  StateStore s = store(dir);
  ASSERT_TRUE(s.loadOrCreateKey().has_value());
  s.update([](nodeState& st) { st.deviceID = "dev-7"; });
  // update returns whatever fn returns, after the save.
  int n = s.update([](nodeState& st) {
    st.network = "corp";
    return 3;
  });
  s.saveState();
  EXPECT_EQ(n, 3);
  nodeState st = s.stateSnapshot();
  EXPECT_EQ(st.deviceID, "dev-7");
  EXPECT_EQ(st.network, "corp");
  // Three saves failed with the same message, yet it is logged only once.
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0], "agent: save state: open " + dir.string() + ": Not a directory");

  // Once the location can be written, the next save writes everything.
  fs::remove(root_ / "plain");
  s.saveState();
  auto back = base::rec::fromJSON<nodeState>(readFile(dir / "state.json"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, st);
  // A successful save logs nothing and clears the remembered message, so a later failure would be
  // logged again.
  EXPECT_EQ(logs_.size(), 1u);
}

TEST_F(StateTest, LoadStateForLocalCommands) {
  // Never enrolled: no file, or a file without a machine token.
  for (const std::string& file : {std::string(), std::string(R"({"private_key":")") + kVectorPriv + "\"}"}) {
    // The folder is named by the file's length, so the two cases use different folders ("d0" and
    // the other).
    fs::path dir = root_ / ("d" + std::to_string(file.size()));
    if (!file.empty()) writeFile(dir / "state.json", file);
    auto r = LoadState(dir.string());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "this device is not enrolled (no state in " + dir.string() +
                                       "); run `merivane up` first");
  }
  // A malformed key means a new device, so not enrolled either; nothing is written.
  writeFile(root_ / "bad" / "state.json", R"({"private_key":"abc","machine_token":"t"})");
  // A malformed key makes loadStateFrom start a fresh record, so the stored token is dropped and
  // the device counts as not enrolled.
  ASSERT_FALSE(LoadState((root_ / "bad").string()).has_value());
  // LoadState never writes or keeps anything aside; the file stays byte for byte.
  EXPECT_EQ(readFile(root_ / "bad" / "state.json"), R"({"private_key":"abc","machine_token":"t"})");

  writeFile(root_ / "ok" / "state.json", kFullState);
  auto st = LoadState((root_ / "ok").string());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->Dir, (root_ / "ok").string());
  EXPECT_FALSE(st->AllowInsecure);
  EXPECT_EQ(st->CoordURL(), "https://coord.example:8443");
  EXPECT_EQ(st->DeviceID(), "dev-42");
  EXPECT_EQ(st->machineToken, "mt-secret");
}

TEST_F(StateTest, LoadStateReadFailures) {
  struct Case {
    int err;
    std::string want;
  } cases[] = {
      {EACCES, "can't read this device's state: open /x/state.json: Permission denied"},
      {EPERM, "can't read this device's state: open /x/state.json: Operation not permitted"},
      {ENOENT, "this device is not enrolled (no state in /x); run `merivane up` first"},
      {EIO, "this device is not enrolled (no state in /x); run `merivane up` first"},
  };
  for (const auto& c : cases) {
    std::string asked;
    auto r = LoadState("/x", [&](const std::string& path) -> base::Result<std::string> {
      asked = path;
      return base::fail(base::sysError("open " + path, c.err));
    });
    EXPECT_EQ(asked, "/x/state.json");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    // Only a permission failure carries the read error's errno. The not-enrolled message is a new
    // error without one.
    EXPECT_EQ(r.error().sysErrno().has_value(), c.err == EACCES || c.err == EPERM);
  }
}

// The real thing: a state directory the user may not enter. Root reads
// anything, so the check runs in a child process that gives up root for the
// read (and takes it back to clean up its own copy of the fixture).
TEST_F(StateTest, LoadStateWithoutPermission) {
  fs::path dir = root_ / "private";
  writeFile(dir / "state.json", kFullState);
  // The folder can neither be listed nor entered. The 0755 on root_ keeps the path up to it
  // reachable for another user.
  fs::permissions(dir, fs::perms::none);
  fs::permissions(root_, fs::perms(0755));
  auto check = [&] {
    bool root = ::geteuid() == 0;
    // The saved user ID stays 0, so root can be taken back after the read to clean up.
    if (root && ::setresuid(65534, 65534, 0) != 0) {
      std::cerr << "setresuid failed";
      // Exit code 3 stands apart from both 0 and 1, so a failed switch shows up as its own
      // failure.
      std::exit(3);
    }
    auto r = LoadState(dir.string());
    std::cerr << (r ? std::string("loaded") : r.error().message());
    // A child that was never root cleans nothing up; it only reports and exits.
    if (root && ::setresuid(0, 0, 0) == 0) TearDown();
    std::exit(r ? 1 : 0);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child makes its own fixture, so only the end of the path is known.
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0),
              ::testing::AllOf(::testing::HasSubstr("can't read this device's state: open /"),
                               ::testing::HasSubstr("/private/state.json: Permission denied")));
}

}  // namespace
}  // namespace merivane::agent
