// Writes seed inputs for the fuzz targets with the project's own encoders,
// in the form each target's harness reads (see the comment at the top of
// each *_fuzz.cpp), so that a campaign starts past the outer checks: a
// sealed chunk and manifest that open, discovery messages of each type that
// open under the harness's key, a network map, relay frames with a valid
// ticket proof, a signed release package, and so on.
//
//   fuzz_seeds DIR    writes DIR/TARGET/seed-NAME for every target
//
// Keys match the fixed ones of the harnesses. Sealing draws fresh nonces, so
// the bytes differ from run to run; the inputs are equally good.
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/state.h"
#include "backup/chunk.h"
#include "backup/records.h"
#include "base/record.h"
#include "magicsock/relay.h"
#include "proto/disco.h"
#include "proto/messages.h"
#include "proto/relayaddr.h"
#include "release/release.h"
#include "relay/ticket.h"
#include "stun/stun.h"
#include "wg/crypto.h"

using namespace merivane;
namespace fs = std::filesystem;

namespace {

// Set by main before any seed function runs; each target's seeds go into a subfolder of it named
// after the target.
fs::path g_root;
// Counts only the files that wrote successfully, because write exits before it increments on any
// failure.
int g_written = 0;

using Bytes = std::vector<uint8_t>;

// Copies the characters exactly, with no terminating NUL, so a text seed holds just its text.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Puts the harness's selector byte in front. For example, prefixed(2, …) becomes case 2 of
// netmap_fuzz, since 2 % 6 == 2 selects RegisterResponse.
Bytes prefixed(uint8_t first, const Bytes& rest) {
  Bytes b{first};
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// Creates DIR/TARGET if it does not exist. It truncates an existing seed of the same name, so a
// rerun replaces seeds instead of appending to them. The stream state is checked after the write,
// so a failed open and a failed write both stop the program with status 1.
void write(std::string_view target, std::string_view name, const Bytes& b) {
  fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream f(dir / ("seed-" + std::string(name)), std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!f) {
    std::fprintf(stderr, "fuzz_seeds: cannot write %s/%.*s\n", dir.c_str(), int(name.size()), name.data());
    std::exit(1);
  }
  g_written++;
}

// Every byte is set to fill. This serves senders and relay clients where no matching private key
// is needed.
proto::Key keyOf(uint8_t fill) {
  proto::Key k;
  k.bytes.fill(fill);
  return k;
}

// The text of a record decoded from JSON and written by our encoder.
template <class T>
std::string encoded(std::string_view json) {
  // Decoding and then re-encoding puts the seed in the encoder's own form, which is what
  // netmap_fuzz's round-trip check starts from. JSON that the decoder rejects ends the program,
  // because such a seed would never pass the harness's first step.
  auto r = base::rec::fromJSON<T>(json);
  if (!r) {
    std::fprintf(stderr, "fuzz_seeds: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  return base::rec::toJSON(*r);
}

// --- disco_fuzz: the harness opens with bytes i*7+1.
void discoSeeds() {
  proto::DiscoSecret key;
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(i * 7 + 1);
  // Both address families appear in the call-me payload, so its endpoint parsing sees IPv4 and
  // bracketed IPv6 forms.
  std::vector<std::string> eps = {"203.0.113.5:41641", "[2001:db8::5]:41641", "192.168.1.5:41641"};
  struct {
    const char* name;
    uint8_t type;
    std::string payload;
  } msgs[] = {{"ping", proto::kDiscoPing, ""},
              {"pong", proto::kDiscoPong, "203.0.113.5:41641"},
              {"callme", proto::kDiscoCallMe, proto::CallMePayload(eps, "41642")}};
  // Each of the three messages is written three ways: marshalled, sealed with a default time, and
  // sealed with a fixed Unix time. That makes nine disco seeds.
  for (const auto& m : msgs) {
    proto::Disco d;
    d.Type = m.type;
    d.Sender = keyOf(0x21);
    d.TxID.fill(0x33);
    d.Payload = m.payload;
    write("disco_fuzz", std::string("plain-") + m.name, proto::Marshal(d));
    write("disco_fuzz", std::string("sealed-") + m.name, proto::seal(d, key, base::Time{}));
    write("disco_fuzz", std::string("timed-") + m.name, proto::seal(d, key, base::Time::fromUnix(1700000000, 0)));
  }
}

// --- backup_fuzz: first byte picks the form; keys from bytes i*13+5.
void backupSeeds() {
  secure::Key b;
  for (size_t i = 0; i < b.bytes.size(); i++) b.bytes[i] = static_cast<uint8_t>(i * 13 + 5);
  // The chunk id is derived from the content "fuzz", and the same id appears below in the
  // manifest's file entry, so the two seeds refer to each other.
  auto k = backup::DeriveKeys(b);
  std::string id = k.ChunkID(secure::bytesOf("fuzz"));
  write("backup_fuzz", "chunk", prefixed(0, k.SealChunk(id, bytes("fuzz"))));
  backup::Manifest m;
  m.device_id = "dev-1";
  m.hostname = "host";
  m.created = base::Time::fromUnix(1700000000, 0);
  m.roots = {"C:\\Users"};
  backup::FileEntry e;
  e.path = "C:\\Users\\a.txt";
  e.size = 4;
  e.mode = 0644;
  e.mtime = base::Time::fromUnix(1690000000, 0);
  e.chunks = {id};
  m.files = {e};
  auto sealed = k.SealManifest(m);
  // A manifest that fails to seal stops the program without a message.
  if (!sealed) std::exit(1);
  write("backup_fuzz", "manifest", prefixed(1, *sealed));
  // The text repeats, so the deflate stream contains back-references as well as literals.
  Bytes text = bytes("fuzz fuzz fuzz fuzz, a chunk of text that repeats: fuzz fuzz fuzz");
  write("backup_fuzz", "deflate", prefixed(2, backup::deflateFast(text)));
  // The same manifest, unsealed, serves form 3 (gzipped) and form 4 (plain JSON).
  std::string js = base::rec::toJSON(m);
  write("backup_fuzz", "gzip-manifest", prefixed(3, backup::gzipDefault(bytes(js))));
  write("backup_fuzz", "manifest-json", prefixed(4, bytes(js)));
}

// --- netmap_fuzz: first byte picks the record.
void netmapSeeds() {
  // The timestamps mix a Z suffix and a fractional value with an offset. The map also fills the
  // filter, DNS, tasks, policies and update offer that derive() walks.
  const char* map = R"({"version":7,"network_name":"acme",
    "self":{"device_id":"d1","access":"pending","reasons":["posture: firewall off"],"hostname":"self",
      "os":"windows","node_key":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","address":"100.64.0.1",
      "endpoints":[],"last_seen":"2026-01-02T03:04:05Z","online":true,"address6":"fd11:2233:4455::6440:1"},
    "peers":[{"device_id":"d2","hostname":"peer","os":"linux",
      "node_key":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=","address":"100.64.0.2",
      "endpoints":["203.0.113.5:41641"],"last_seen":"2026-01-02T03:04:05.5+01:00","online":true,
      "home_relay":"198.51.100.1:3478","dns_name":"peer","routes":["192.168.0.0/16","fd00:1::/64"],
      "exit_node":true,"key_expiry":"2027-01-01T00:00:00Z","address6":"fd11:2233:4455::6440:2","exit_ipv6":true}],
    "stun":"198.51.100.1:3478","relay":"198.51.100.1:3478",
    "relay_ticket":"00000000659f2a80aabbccddeeff00112233445566778899aabbccddeeff0011",
    "relays":["198.51.100.1:3478","198.51.100.2:3478"],
    "relay_tunnels":[{"relay":"198.51.100.1:3478","url":"https://relay.example/tunnel","pin":"sha256/abc"}],
    "relay_regions":{"198.51.100.1:3478":"eu"},"coordinators":["https://coord.example"],
    "backup":{"enabled":true,"paths":["C:\\Users"],"interval_hours":24,"keep_last":7,"max_file_mb":100},
    "scan":{"enabled":true,"interval_hours":12},
    "patch":{},"wazuh":null,
    "update":{"rollout_id":"r1","action":"install","component":"merivane","version":"1.0.18"},
    "tasks":[{"id":"t1","kind":"restore","snapshot":"s1","filter":"a.txt","target":"C:\\restore"},
             {"id":"t2","kind":"fix","filter":"firewall"}],
    "filter":{"allow":[{"srcs":["100.64.0.2"],"ports":[{"proto":"tcp","first":22,"last":22}],"dsts":["100.64.0.1"]},
                       {"srcs":["*"],"ports":[{"first":1,"last":65535}],"dsts":["internet","10.0.0.0/8"]}]},
    "dns":{"domain":"acme.mesh","records":[{"name":"www","type":"A","value":"100.64.0.2"},
             {"name":"db","type":"ALIAS","value":"peer"}],
           "split":[{"domain":"corp.example","servers":["10.0.0.53"]}]}})";
  // Selectors 0 and 1 both reach the NetMap case in the harness, so the full map and the empty map
  // share that path.
  write("netmap_fuzz", "netmap", prefixed(0, bytes(encoded<proto::NetMap>(map))));
  write("netmap_fuzz", "netmap-empty", prefixed(1, bytes(encoded<proto::NetMap>("{}"))));
  write("netmap_fuzz", "register",
        prefixed(2, bytes(encoded<proto::RegisterResponse>(
                        R"({"device_id":"d1","machine_token":"tok","address":"100.64.0.1","cidr":"100.64.0.0/10",
                            "network":"acme"})"))));
  write("netmap_fuzz", "login-start",
        prefixed(3, bytes(encoded<proto::LoginStartResponse>(
                        R"({"login_id":"l1","url":"https://coord.example/login/l1","poll_secret":"p","expires_in":600})"))));
  write("netmap_fuzz", "login-poll",
        prefixed(4, bytes(encoded<proto::LoginPollResponse>(R"({"status":"done","user":"ann","role":"admin","register":{"device_id":"d1",
                            "machine_token":"tok","address":"100.64.0.1","cidr":"100.64.0.0/10","network":"acme"},
                            "api_token":"t"})"))));
  write("netmap_fuzz", "rotate", prefixed(5, bytes(encoded<proto::RotateKeyResponse>(R"({"machine_token":"tok2"})"))));
}

// --- relay_fuzz: a settings byte, then a tunnel stream of frames.
void relaySeeds() {
  std::vector<uint8_t> secret(32, 0x5c);
  proto::Key self = keyOf(0x11), peer = keyOf(0x22);
  // The secret is the same 32 bytes of 0x5c that relay_fuzz installs when bit 0 of its settings
  // byte is set, so these tickets can pass its check.
  auto ticket = relay::makeTicket(secret, self, 1800000000);
  auto peerTicket = relay::makeTicket(secret, peer, 1800000000);
  // These match relay_fuzz's o.self and o.peers addresses.
  auto home = *proto::parseIPPort("192.0.2.1:3478");
  auto other = *proto::parseIPPort("192.0.2.9:3478");
  std::array<uint8_t, magicsock::kRelayNonceLen> nonce{1, 2, 3, 4, 5, 6, 7, 8};
  Bytes payload = bytes("a WireGuard datagram, as far as the relay can tell");
  Bytes deliver, forward;
  // deliver leaves the second relay address empty, while forward names the other relay.
  magicsock::payloadFrame(deliver, payload, peer, home, proto::IPPort());
  magicsock::payloadFrame(forward, payload, peer, home, other);
  // Only the request bytes are used; the transaction id is discarded.
  auto [stunReq, tx] = stun::Request();
  (void)tx;

  // Each frame gets its length prefix, which the harness checks is exactly 2 bytes longer than the
  // frame.
  auto stream = [](std::initializer_list<Bytes> frames) {
    Bytes s;
    for (const auto& f : frames) {
      auto e = proto::encodeTunnelFrame(f);
      s.insert(s.end(), e->begin(), e->end());
    }
    return s;
  };
  // Frames come from clients 0 (tunnel), 1 (UDP), 2 (tunnel), 3 (peer relay), in turn.
  Bytes helloSelf = magicsock::helloFrame(self, ticket, 1700000000000000000);
  Bytes helloPeer = magicsock::helloFrame(peer, peerTicket, 1700000000000000001);
  // Settings byte 1 means tickets are checked (bit 0) and reads are whole (bits 1-3 are zero).
  write("relay_fuzz", "hellos-deliver",
        prefixed(1, stream({helloSelf, helloPeer, deliver, Bytes(stunReq.begin(), stunReq.end())})));
  // 1 | 2 << 1 is 5: tickets are checked and each read hands out 2 bytes, which splits frames
  // across reads.
  write("relay_fuzz", "forward-probe",
        prefixed(1 | 2 << 1, stream({helloSelf, helloPeer, forward, forward, magicsock::probeFrame(nonce)})));
  // Settings byte 0 turns ticket checks off, so hellos with empty tickets and a zero value are
  // tried.
  write("relay_fuzz", "no-tickets",
        prefixed(0, stream({magicsock::helloFrame(self, {}, 0), magicsock::helloFrame(peer, {}, 0), deliver,
                            forward, Bytes(stunReq.begin(), stunReq.end()), magicsock::probeFrame(nonce)})));
}

// --- relay_device_fuzz: records of a selector byte (source, seconds), a
// 2-byte length and a frame; the known peer's private key is 0x42 bytes.
void relayDeviceSeeds() {
  // The 0x42 private key gives the same public key as Rig's known peer, so deliver must reach the
  // engine.
  proto::PrivateKeyBytes peerPriv{};
  peerPriv.fill(0x42);
  auto pub = wg::crypto::publicKey(peerPriv);
  // stranger is not the known peer, so its payload frame must produce no delivery.
  proto::Key peer{std::span<const uint8_t, 32>(pub)}, stranger = keyOf(0x23);
  // This equals the harness's sources[0], its home relay.
  auto home = *proto::parseIPPort("127.0.0.1:3478");
  auto record = [](uint8_t sel, const Bytes& f) {
    // Selector, then the length as two big-endian bytes. A 16-byte frame becomes {sel, 0, 16}
    // followed by the frame.
    Bytes r{sel, uint8_t(f.size() >> 8), uint8_t(f.size())};
    r.insert(r.end(), f.begin(), f.end());
    return r;
  };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  // The first byte is 4, like the harness's marker, so this payload is not discovery and is
  // expected to be delivered.
  Bytes wgData{4, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Bytes deliver, fromStranger, discoFrame;
  magicsock::payloadFrame(deliver, wgData, peer, home, proto::IPPort());
  magicsock::payloadFrame(fromStranger, wgData, stranger, home, proto::IPPort());
  proto::Disco ping;
  ping.Type = proto::kDiscoPing;
  ping.Sender = peer;
  ping.TxID.fill(0x33);
  // A ping from the known peer inside a payload frame goes to discovery handling and must not be
  // delivered.
  magicsock::payloadFrame(discoFrame, proto::Marshal(ping), peer, home, proto::IPPort());
  Bytes ack{magicsock::kRelayAck, 0};
  Bytes pong{magicsock::kRelayPong, 1, 2, 3, 4, 5, 6, 7, 8};
  // The selectors decode as follows: 0 is the home relay with no clock move; 1 << 2 is 4, the home
  // relay with the clock moved one second; 1 is the other relay; 3 is the address that is no
  // relay.
  write("relay_device_fuzz", "ack-deliver",
        join({record(0, ack), record(1 << 2, deliver), record(1, deliver), record(3, deliver)}));
  write("relay_device_fuzz", "disco-pong-stranger",
        join({record(0, discoFrame), record(2 << 2 | 1, pong), record(0, fromStranger), record(1, ack)}));
}

// --- release_fuzz: the harness's key is the seed bytes i*11+3.
void releaseSeeds() {
  // This is the same seed derivation as the harness's Signer, so the package verifies under its
  // trusted key.
  unsigned char seed[crypto_sign_SEEDBYTES];
  for (size_t i = 0; i < sizeof seed; i++) seed[i] = static_cast<unsigned char>(i * 11 + 3);
  release::PrivateKey priv{};
  release::PublicKey pub(crypto_sign_PUBLICKEYBYTES);
  crypto_sign_seed_keypair(pub.data(), priv.data(), seed);
  release::Manifest m;
  m.component = "merivane";
  m.version = "1.0.18-rc1";
  m.os = "windows";
  m.arch = "amd64";
  m.notes = "fixes";
  m.created = base::Time::fromUnix(1700000000, 0);
  std::string binary = "MZ\x90 a small program";
  auto built = release::BuildPackage(priv, binary, m);
  if (!built) std::exit(1);
  write("release_fuzz", "package", prefixed(0, bytes(built->package)));
  // This follows form 1's layout: manifest JSON, a NUL, then the binary. The harness signs the
  // JSON itself, and CheckBinary then compares the trailing bytes.
  Bytes signedManifest = bytes(base::rec::toJSON(built->manifest));
  signedManifest.push_back(0);
  signedManifest.insert(signedManifest.end(), binary.begin(), binary.end());
  write("release_fuzz", "manifest", prefixed(1, signedManifest));
  // The line feed splits this into a pre-release and its release, which exercises the suffix
  // ordering in Compare.
  write("release_fuzz", "versions", prefixed(2, bytes("1.0.18-rc1\n1.0.18")));
  write("release_fuzz", "public-key", prefixed(3, bytes(release::EncodePublic(pub))));
}

// --- state_fuzz: the state file as the agent writes it.
void stateSeeds() {
  agent::nodeState st;
  // A fresh private key is drawn, so the state seed differs on every run.
  st.privateKey = agent::privateKeyHex(agent::newPrivateKey());
  st.coordURL = "https://coord.example";
  st.machineToken = "tok";
  st.deviceID = "d1";
  st.address = "100.64.0.1";
  st.cidr = "100.64.0.0/10";
  st.network = "acme";
  st.user = "ann";
  st.lastBackup = base::Time::fromUnix(1700000000, 0);
  st.lastSnapshot = "s1";
  st.bootRetryApps = {"Vendor.App"};
  write("state_fuzz", "state", bytes(agent::encodeState(st)));
}

// --- envfile_fuzz: an environment file.
void envfileSeeds() {
  // The file includes a byte-order mark, a comment, a key and value padded with spaces, a blank
  // line, a line with no "=", and an empty name. MERIVANE_FUZZ_KEPT is already set to "before" by
  // the harness, so this line tests that an existing variable is left unchanged.
  write("envfile_fuzz", "env",
        bytes("\xEF\xBB\xBF# settings\nMERIVANE_SERVER=https://coord.example\n  MERIVANE_SERVER_PIN = sha256/abc \n"
              "\nMERIVANE_FUZZ_KEPT=after\nNOEQUALS\n=novalue\n"));
}

// --- admin_fuzz: the first byte picks the command (any), the rest is an answer.
void adminSeeds() {
  // The selector byte may be anything. The answers vary in shape: an array, a nested object with
  // null, an error object, and a non-JSON page.
  write("admin_fuzz", "list", prefixed(0, bytes(R"([{"id":"d1","hostname":"peer","address":"100.64.0.2",
    "online":true,"last_seen":"2026-01-02T03:04:05Z","tags":["a","b"],"n":1.5}])")));
  write("admin_fuzz", "object", prefixed(1, bytes(R"({"id":"k1","key":"mv-abc","expires":"2026-01-02T03:04:05Z",
    "reusable":false,"nested":{"a":[1,2,{"b":null}]}})")));
  write("admin_fuzz", "error", prefixed(2, bytes(R"({"error":"no such device"})")));
  write("admin_fuzz", "page", prefixed(3, bytes("<html><body>Bad Gateway</body></html>")));
}

// --- collector_fuzz: the first byte picks the reader (see the harness).
void collectorSeeds(const fs::path& source) {
  write("collector_fuzz", "nft", prefixed(0, bytes(R"({"nftables":[{"metainfo":{"json_schema_version":1}},
    {"chain":{"family":"inet","table":"filter","name":"input","type":"filter","hook":"input","prio":0,"policy":"drop"}},
    {"rule":{"family":"inet","table":"filter","chain":"input","expr":[{"reject":null}]}}]})")));
  write("collector_fuzz", "iptables",
        prefixed(1, bytes("*filter\n:INPUT DROP [0:0]\n:FORWARD ACCEPT [0:0]\n-A INPUT -j REJECT\nCOMMIT\n")));
  write("collector_fuzz", "lsblk", prefixed(2, bytes(R"({"blockdevices":[{"name":"sda","type":"disk","fstype":null,
    "mountpoint":null,"children":[{"name":"sda1","type":"part","fstype":"crypto_LUKS","mountpoint":null,
    "children":[{"name":"root","type":"crypt","fstype":"ext4","mountpoint":"/"}]}]}]})")));
  write("collector_fuzz", "sshd", prefixed(3, bytes("permitrootlogin without-password\npasswordauthentication no\n")));
  write("collector_fuzz", "apt",
        prefixed(4, bytes("Listing...\nopenssl/bookworm-security 3.0.15-1 amd64 [upgradable from: 3.0.14-1]\n"
                          "curl/bookworm 7.88.1-10 amd64 [upgradable from: 7.88.1-9]\n")));
  write("collector_fuzz", "apt-config", prefixed(5, bytes("APT::Periodic::Unattended-Upgrade \"1\";\n")));
  write("collector_fuzz", "os-release", prefixed(6, bytes("ID=debian\nVERSION_ID=\"12\"\nPRETTY_NAME='Debian'\n")));
  // These are read from the source checkout. A missing file yields empty text and is skipped, so
  // seed writing still works elsewhere.
  for (const char* name : {"win10-minimal.json", "win11-home.json"}) {
    std::ifstream f(source / "src/posture/testdata" / name, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!text.empty()) write("collector_fuzz", name, prefixed(7, bytes(text)));
  }
  write("collector_fuzz", "winget", prefixed(8, bytes("Name   Id          Version Available Source\n"
                                                      "------------------------------------------\n"
                                                      "App    Vendor.App  1.0     1.1       winget\n"
                                                      "1 upgrades available.\n")));
  write("collector_fuzz", "patch-apt", prefixed(9, bytes("openssl/bookworm-security 3.0.15-1 amd64 [upgradable from: 3.0.14-1]\n")));
  // "\0002" is an octal NUL followed by '2', not a single escape. Subtracting 1 from sizeof drops
  // only the literal's implicit terminator, and keeps the last character's zero high byte.
  static constexpr char kWSL[] = "W\0S\0L\0 \0v\0e\0r\0s\0i\0o\0n\0:\0 \0002\0.\0001\0";  // UTF-16LE
  write("collector_fuzz", "wsl", prefixed(13, bytes(std::string_view(kWSL, sizeof kWSL - 1))));
  write("collector_fuzz", "version", prefixed(14, bytes("openssl 3.0.14-1 -> 3.0.15-1 amd64")));
}

}  // namespace

// The seed functions below are independent, but every one writes through g_root, so it must be set
// first.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR (the corpus folder, e.g. fuzz/corpus)\n");
    return 2;
  }
  // This must succeed before any sealing, signing or key derivation below.
  if (sodium_init() < 0) return 1;
  g_root = argv[1];
  // The checkout: the corpus folder's grandparent, for the collector's test data.
  fs::path corpus = fs::absolute(g_root).lexically_normal();
  if (corpus.filename().empty()) corpus = corpus.parent_path();
  fs::path source = corpus.parent_path().parent_path();
  discoSeeds();
  backupSeeds();
  netmapSeeds();
  relaySeeds();
  relayDeviceSeeds();
  releaseSeeds();
  stateSeeds();
  envfileSeeds();
  adminSeeds();
  // This is the only function that needs the checkout path, for the posture test data.
  collectorSeeds(source);
  // The count covers only files that were written. Any failure would already have ended the
  // program.
  std::printf("fuzz_seeds: %d seeds written below %s\n", g_written, argv[1]);
  return 0;
}
