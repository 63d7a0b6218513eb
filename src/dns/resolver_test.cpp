#include "dns/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "dns/message.h"
#include "netstack/ostcp.h"
#include "netstack/stack.h"

namespace merivane::dns {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using proto::IPAddr;

const IPAddr kResolver = IPAddr::v4(100, 100, 100, 100);
const IPAddr kSelf = IPAddr::v4(100, 64, 0, 1);

// addr6 defaults to empty for devices without an IPv6 address.
proto::Peer peer(std::string dnsName, std::string addr, std::string addr6 = "") {
  proto::Peer p;
  p.dns_name = std::move(dnsName);
  p.address = std::move(addr);
  p.address6 = std::move(addr6);
  return p;
}

// The map of the examples: domain corp.mesh, this device, a laptop with an
// IPv6 address, a web server without, two names for one address, records
// and split entries (some of each invalid).
proto::NetMap corpMap() {
  proto::NetMap nm;
  nm.self = peer("me", "100.64.0.1", "fd00::1");
  nm.peers = {peer("Laptop", "100.64.0.5", "fd00::5"), peer("web", "100.64.0.7"), peer("zeta", "100.64.0.9"),
              peer("alpha", "100.64.0.9"), peer("", "100.64.0.11"), peer("broken", "not-an-ip")};
  proto::DNSConfig dns;
  // Mixed case, to check that the tables hold the lower-cased corp.mesh.
  dns.domain = "Corp.Mesh";
  // www aliases a device, via-www aliases a record, the laptop A record collides with a device and
  // gone aliases nobody; of all these records only www and db end up in the tables.
  dns.records = {{"www", "ALIAS", "laptop"},     {"db", "A", "10.1.2.3"},   {"via-www", "ALIAS", "www"},
                 {"laptop", "A", "9.9.9.9"},     {"Bad_Name", "A", "1.1.1.1"}, {"aaaa", "AAAA", "fd00::9"},
                 {"gone", "ALIAS", "nobody"}};
  dns.split = {{"corp.example", {"10.1.1.1", "10.1.1.2"}},
               {"a.corp.example", {"10.2.2.2"}},
               {"mesh", {"10.3.3.3"}},             // above the device-names domain
               {"printers.local", {"10.4.4.4"}}};  // Bonjour's
  nm.dns = dns;
  return nm;
}

// 0x0100 sets only recursion desired, as in an ordinary client query; tests pass other flags to
// build responses or other opcodes.
Bytes query(std::string_view name, uint16_t type, uint16_t id = 0x4242, uint16_t flags = 0x0100) {
  Bytes out;
  Builder b(out);
  Header h;
  h.id = id;
  h.setFlags(flags);
  b.header(h);
  auto n = Name::fromText(name);
  EXPECT_TRUE(n) << name;
  EXPECT_TRUE(b.question(*n, type, kClassIN));
  return out;
}

struct Reply {
  bool ok = false;
  Header h;
  std::string qname;
  // Each answer rendered as type, data and TTL, so whole answer sections compare as string lists.
  std::vector<std::string> answers;  // "A 1.2.3.4 60", "PTR name. 60"
};

// ok stays false when parseMessage fails. Records of other types or unexpected data lengths are
// rendered with an empty data part, and each owner name must equal the question name as sent,
// including its case.
Reply parse(const Bytes& msg) {
  Reply r;
  auto m = parseMessage(msg);
  if (!m) return r;
  r.ok = true;
  r.h = m->header;
  if (!m->questions.empty()) r.qname = m->questions[0].name.text();
  Parser p(msg);
  for (const auto& a : m->answers) {
    std::string owner = a.name.text();
    std::string data;
    if (a.type == kTypeA && a.rdataLen == 4) {
      data = "A " + IPAddr::from4({msg[a.rdataOffset], msg[a.rdataOffset + 1], msg[a.rdataOffset + 2],
                                   msg[a.rdataOffset + 3]})
                        .string();
    } else if (a.type == kTypeAAAA && a.rdataLen == 16) {
      std::array<uint8_t, 16> b;
      std::copy_n(msg.begin() + static_cast<long>(a.rdataOffset), 16, b.begin());
      data = "AAAA " + IPAddr::from16(b).string();
    } else if (a.type == kTypePTR) {
      data = "PTR " + p.nameAt(a.rdataOffset)->text();
    }
    EXPECT_EQ(owner, r.qname) << "owner is the question name as asked";
    EXPECT_EQ(a.cls, kClassIN);
    r.answers.push_back(data + " " + std::to_string(a.ttl));
  }
  return r;
}

// Any addr in opt is replaced with kResolver; self is set with IPv6, so AAAA answers are on unless
// a test turns them off.
std::shared_ptr<Resolver> corpResolver(Options opt = {}) {
  opt.addr = kResolver;
  auto r = std::make_shared<Resolver>(std::move(opt));
  r->setSelf(kSelf, true);
  r->update(corpMap());
  return r;
}

// Each case sends one query through answer and checks the ID echo, flags, rcode, AA bit, the
// question echoed with a trailing dot, and the answers. An MX query for a known name gets an empty
// authoritative NOERROR, names outside the domain are refused, and an unknown reverse name gets
// NXDOMAIN without AA.
TEST(Resolver, AnswersByTheRules) {
  auto r = corpResolver();
  struct Case {
    std::string name;
    uint16_t type;
    uint8_t rcode;
    bool aa;
    std::vector<std::string> answers;
  };
  std::vector<Case> cases = {
      {"LAPTOP.Corp.mesh.", kTypeA, 0, true, {"A 100.64.0.5 60"}},
      {"laptop.corp.mesh", kTypeAAAA, 0, true, {"AAAA fd00::5 60"}},
      {"laptop.corp.mesh", kTypeANY, 0, true, {"A 100.64.0.5 60", "AAAA fd00::5 60"}},
      {"laptop.corp.mesh", kTypeMX, 0, true, {}},
      {"web.corp.mesh", kTypeAAAA, 0, true, {}},
      {"nothing.corp.mesh", kTypeA, kRcodeNameError, true, {}},
      {"corp.mesh", kTypeA, 0, true, {}},
      {"example.com", kTypeA, kRcodeRefused, false, {}},
      {"5.0.64.100.in-addr.arpa", kTypePTR, 0, true, {"PTR laptop.corp.mesh. 60"}},
      {"5.0.64.100.in-addr.arpa", kTypeA, 0, true, {}},
      {"9.0.64.100.in-addr.arpa", kTypePTR, 0, true, {"PTR alpha.corp.mesh. 60"}},  // the smaller name
      {"8.0.64.100.in-addr.arpa", kTypePTR, kRcodeNameError, false, {}},
      {"1.2.3.in-addr.arpa", kTypePTR, kRcodeRefused, false, {}},  // three labels: an ordinary name
      {"100.100.100.100.in-addr.arpa", kTypePTR, 0, true, {"PTR merivane-dns.corp.mesh. 60"}},
      {"www.corp.mesh", kTypeANY, 0, true, {"A 100.64.0.5 60", "AAAA fd00::5 60"}},
      {"db.corp.mesh", kTypeA, 0, true, {"A 10.1.2.3 60"}},
      {"via-www.corp.mesh", kTypeA, kRcodeNameError, true, {}},  // an alias to a record
      {"gone.corp.mesh", kTypeA, kRcodeNameError, true, {}},
      {"bad_name.corp.mesh", kTypeA, kRcodeNameError, true, {}},
      {"aaaa.corp.mesh", kTypeAAAA, kRcodeNameError, true, {}},
      {"merivane-dns.corp.mesh", kTypeA, 0, true, {"A 100.100.100.100 60"}},
      {"zeta.corp.mesh", kTypeA, 0, true, {"A 100.64.0.9 60"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " type " + std::to_string(c.type));
    Reply rep = parse(r->answer(query(c.name, c.type)));
    ASSERT_TRUE(rep.ok);
    EXPECT_EQ(rep.h.id, 0x4242);
    EXPECT_TRUE(rep.h.response);
    EXPECT_TRUE(rep.h.recursionDesired);
    EXPECT_TRUE(rep.h.recursionAvailable);
    EXPECT_EQ(rep.h.rcode, c.rcode);
    EXPECT_EQ(rep.h.authoritative, c.aa);
    // The question comes back in the case it was sent, rendered with a trailing dot.
    EXPECT_EQ(rep.qname, std::string(c.name.ends_with('.') ? c.name : c.name + "."));
    EXPECT_EQ(rep.answers, c.answers);
  }
  // A record named like a device does not replace the device.
  EXPECT_EQ(r->lookup("laptop"), IPAddr::v4(100, 64, 0, 5));

  // Recursion desired is copied, also when clear.
  EXPECT_FALSE(parse(r->answer(query("laptop.corp.mesh", kTypeA, 1, 0))).h.recursionDesired);
  // Responses, other operation codes and what does not parse: no answer.
  EXPECT_TRUE(r->answer(query("laptop.corp.mesh", kTypeA, 1, 0x8100)).empty());
  // 0x8100 sets the response bit; 0x1100 puts 2 in the opcode field, which starts at bit 11, with
  // recursion desired still set.
  EXPECT_TRUE(r->answer(query("laptop.corp.mesh", kTypeA, 1, 0x1100)).empty());  // opcode 2
  Bytes cut = query("laptop.corp.mesh", kTypeA);
  // Cutting three bytes leaves the question's class and type incomplete, so the query does not
  // parse.
  cut.resize(cut.size() - 3);
  EXPECT_TRUE(r->answer(cut).empty());
}

TEST(Resolver, AAAAOnlyWhenThisDeviceHasIPv6) {
  auto r = corpResolver();
  // The tables still hold the laptop's IPv6 address; only the self setting hides it.
  r->setSelf(kSelf, false);
  EXPECT_EQ(parse(r->answer(query("laptop.corp.mesh", kTypeANY))).answers, (std::vector<std::string>{"A 100.64.0.5 60"}));
  EXPECT_TRUE(parse(r->answer(query("laptop.corp.mesh", kTypeAAAA))).answers.empty());
}

TEST(Resolver, UpdateReportsChangesAndRefusesWithoutAValidDomain) {
  Options o;
  o.addr = kResolver;
  Resolver r(o);
  // Before the first map: everything refused.
  EXPECT_EQ(parse(r.answer(query("laptop.corp.mesh", kTypeA))).h.rcode, kRcodeRefused);

  // Eight names: six devices and the name-service name, plus the www and db records.
  auto u = r.update(corpMap());
  EXPECT_TRUE(u.changed);
  EXPECT_EQ(u.domain, "corp.mesh");
  EXPECT_EQ(u.tables->names.size(), 8u);
  EXPECT_FALSE(r.update(corpMap()).changed);

  proto::NetMap nm = corpMap();
  // sameAs compares server lists in order, so reordering them counts as a change.
  nm.dns->split[0].servers = {"10.1.1.2", "10.1.1.1"};  // same servers, other order
  EXPECT_TRUE(r.update(nm).changed);
  nm.peers[1].address = "100.64.0.8";
  EXPECT_TRUE(r.update(nm).changed);
  EXPECT_FALSE(r.update(nm).changed);

  // An underscore, an empty label and the empty string all fail validation; the empty tables then
  // refuse every query, reverse names included.
  for (std::string bad : {"Corp_Mesh", "corp..mesh", ""}) {
    nm.dns->domain = bad;
    auto bu = r.update(nm);
    EXPECT_TRUE(bu.domain.empty()) << bad;
    EXPECT_TRUE(bu.tables->names.empty());
    EXPECT_TRUE(r.splitDomains().empty());
    EXPECT_EQ(parse(r.answer(query("laptop.corp.mesh", kTypeA))).h.rcode, kRcodeRefused) << bad;
    EXPECT_EQ(parse(r.answer(query("5.0.64.100.in-addr.arpa", kTypePTR))).h.rcode, kRcodeRefused) << bad;
  }
}

TEST(Resolver, TablesHoldDevicesRecordsAndAcceptedSplits) {
  Tables t = buildTables(corpMap(), kResolver);
  std::map<std::string, std::string> names;
  for (const auto& [k, v] : t.names) names[k] = v.string();
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"me.corp.mesh", "100.64.0.1"},
                                                       {"laptop.corp.mesh", "100.64.0.5"},
                                                       {"web.corp.mesh", "100.64.0.7"},
                                                       {"zeta.corp.mesh", "100.64.0.9"},
                                                       {"alpha.corp.mesh", "100.64.0.9"},
                                                       {"merivane-dns.corp.mesh", "100.100.100.100"},
                                                       {"www.corp.mesh", "100.64.0.5"},
                                                       {"db.corp.mesh", "10.1.2.3"}}));
  // Of the four split entries in corpMap only two are accepted; mesh and printers.local are
  // rejected by SplitDNS::validate.
  EXPECT_EQ(t.names6.size(), 3u);  // me, laptop, www
  EXPECT_FALSE(t.rev.contains(IPAddr::v4(10, 1, 2, 3)));  // records get no reverse entry
  ASSERT_EQ(t.split.size(), 2u);
  EXPECT_EQ(t.split[0].domain, "corp.example");
  EXPECT_EQ(t.split[1].domain, "a.corp.example");

  // A split entry naming the name-service address itself is dropped (on a
  // mesh prefix whose name-service address a split server could name).
  proto::NetMap nm = corpMap();
  nm.dns->split = {{"corp.example", {"10.1.1.1", "10.127.255.254"}}, {"b.example", {"10.1.1.1"}}};
  Tables t2 = buildTables(nm, IPAddr::v4(10, 127, 255, 254));
  ASSERT_EQ(t2.split.size(), 1u);
  EXPECT_EQ(t2.split[0].domain, "b.example");
}

TEST(Resolver, SplitForAndLookup) {
  auto plain = corpResolver();
  Options o;
  o.upstream = {"10.9.9.9"};
  auto up = corpResolver(o);
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    V without, with;  // servers without and with upstream servers
  };
  std::vector<Case> cases = {
      {"host.corp.example", {"10.1.1.1", "10.1.1.2"}, {"10.1.1.1", "10.1.1.2"}},
      {"HOST.Corp.Example.", {"10.1.1.1", "10.1.1.2"}, {"10.1.1.1", "10.1.1.2"}},
      {"corp.example", {"10.1.1.1", "10.1.1.2"}, {"10.1.1.1", "10.1.1.2"}},
      {"a.corp.example", {"10.2.2.2"}, {"10.2.2.2"}},
      {"x.a.corp.example", {"10.2.2.2"}, {"10.2.2.2"}},
      {"xcorp.example", {}, {"10.9.9.9"}},
      {"example.com", {}, {"10.9.9.9"}},
      {"laptop.corp.mesh", {}, {}},
      {"corp.mesh", {}, {}},
      {"5.0.64.100.in-addr.arpa", {}, {}},
      {"8.8.8.8.in-addr.arpa", {}, {"10.9.9.9"}},
      {"100.100.100.100", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain->splitFor(c.name), c.without) << c.name;
    EXPECT_EQ(up->splitFor(c.name), c.with) << c.name;
  }
  EXPECT_TRUE(up->inDomain("Laptop.corp.mesh."));
  EXPECT_TRUE(up->inDomain("corp.mesh"));
  EXPECT_FALSE(up->inDomain("xcorp.mesh"));
  EXPECT_EQ(plain->splitDomains(), (V{"corp.example", "a.corp.example"}));

  EXPECT_EQ(plain->lookup("laptop"), IPAddr::v4(100, 64, 0, 5));
  EXPECT_EQ(plain->lookup("Laptop.corp.mesh."), IPAddr::v4(100, 64, 0, 5));
  EXPECT_EQ(plain->lookup("www"), IPAddr::v4(100, 64, 0, 5));
  EXPECT_FALSE(plain->lookup("nobody"));
  EXPECT_FALSE(plain->lookup("laptop.corp"));
}

TEST(Resolver, ReverseNames) {
  EXPECT_EQ(reverseName("5.0.64.100.in-addr.arpa"), IPAddr::v4(100, 64, 0, 5));
  // Three and five labels fail the label count in reverseName; 256, a letter, a leading zero and
  // an empty label are left to parseIPAddr, which these cases expect to reject them.
  for (const char* bad : {"1.2.3.in-addr.arpa", "1.2.3.4.5.in-addr.arpa", "256.0.64.100.in-addr.arpa",
                          "a.0.64.100.in-addr.arpa", "05.0.64.100.in-addr.arpa", ".0.64.100.in-addr.arpa",
                          "5.0.64.100.ip6.arpa", "in-addr.arpa"}) {
    EXPECT_FALSE(reverseName(bad)) << bad;
  }
}

TEST(Resolver, ServfailKeepsIDAndQuestion) {
  Reply r = parse(servfail(query("Host.Corp.Example", kTypeAAAA, 77)));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.h.id, 77);
  EXPECT_EQ(r.h.rcode, kRcodeServFail);
  EXPECT_TRUE(r.h.response && r.h.recursionDesired && r.h.recursionAvailable);
  // The question keeps its case; three bytes do not parse as a query, so servfail returns empty.
  EXPECT_EQ(r.qname, "Host.Corp.Example.");
  EXPECT_TRUE(r.answers.empty());
  EXPECT_TRUE(servfail(Bytes{1, 2, 3}).empty());
}

// ---- packets

// An IPv4/UDP packet from src:5353 to the resolver, with the query.
Bytes packet(const Bytes& payload, IPAddr src = kSelf, uint16_t dstPort = 53) {
  return udp4Packet(5353, dstPort, payload, src, kResolver);
}

struct UDPView {
  IPAddr src, dst;
  uint16_t srcPort = 0, dstPort = 0;
  Bytes payload;
};

// Fixed offsets assume a 20-byte IP header, such as udp4Packet writes.
UDPView viewUDP(const Bytes& p) {
  UDPView v;
  EXPECT_GE(p.size(), 28u);
  if (p.size() < 28) return v;
  v.src = IPAddr::from4({p[12], p[13], p[14], p[15]});
  v.dst = IPAddr::from4({p[16], p[17], p[18], p[19]});
  v.srcPort = static_cast<uint16_t>(p[20] << 8 | p[21]);
  v.dstPort = static_cast<uint16_t>(p[22] << 8 | p[23]);
  v.payload.assign(p.begin() + 28, p.end());
  // Both checksums check out: the one's-complement sums come to 0xFFFF.
  auto sum = [](std::span<const uint8_t> d, uint32_t s) {
    for (size_t i = 0; i + 1 < d.size(); i += 2) s += static_cast<uint32_t>(d[i] << 8 | d[i + 1]);
    if (d.size() % 2) s += static_cast<uint32_t>(d.back() << 8);
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return s;
  };
  EXPECT_EQ(sum(std::span(p).first(20), 0), 0xFFFFu);
  // The pseudo-header sum: the eight address bytes at offset 12, protocol 17, and the UDP length,
  // here the packet size less the IP header.
  uint32_t pseudo = sum(std::span(p).subspan(12, 8), 0) + 17 + static_cast<uint32_t>(p.size() - 20);
  EXPECT_EQ(sum(std::span(p).subspan(20), pseudo), 0xFFFFu);
  return v;
}

// handled false means the packet is not for the name service. handled true means it was consumed
// with no reply: another source fails the self check, fragments and bad lengths are dropped, and a
// payload that does not parse gets no answer.
TEST(Resolver, HandlePacketChecks) {
  auto r = corpResolver();
  Bytes q = query("laptop.corp.mesh", kTypeA);
  Bytes good = packet(q);
  Bytes reply;
  ASSERT_TRUE(r->handlePacket(good, reply));
  UDPView v = viewUDP(reply);
  EXPECT_EQ(v.src, kResolver);
  EXPECT_EQ(v.dst, kSelf);
  EXPECT_EQ(v.srcPort, 53);
  EXPECT_EQ(v.dstPort, 5353);
  EXPECT_EQ(parse(v.payload).answers, (std::vector<std::string>{"A 100.64.0.5 60"}));

  auto with = [&](std::function<void(Bytes&)> f) {
    Bytes b = good;
    f(b);
    return b;
  };
  struct Case {
    const char* what;
    Bytes pkt;
    bool handled;
  };
  // The edits: 0x60 makes version 6, 0x44 a 16-byte header, byte 19 the destination's last byte,
  // 0x20 the more-fragments bit, 0x10 in byte 7 a nonzero fragment offset, and bytes 2–3 and 24–25
  // the total and UDP lengths.
  std::vector<Case> cases = {
      {"IPv6", with([](Bytes& b) { b[0] = 0x60; }), false},
      {"27 bytes", Bytes(good.begin(), good.begin() + 27), false},
      {"ICMP", with([](Bytes& b) { b[9] = 1; }), false},
      {"header length 16", with([](Bytes& b) { b[0] = 0x44; }), false},
      {"other destination", with([](Bytes& b) { b[19] = 99; }), false},
      {"port 5353", packet(q, kSelf, 5353), false},
      {"another source", packet(q, IPAddr::v4(100, 64, 0, 5)), true},
      {"more fragments", with([](Bytes& b) { b[6] = 0x20; }), true},
      {"later fragment", with([](Bytes& b) { b[7] = 0x10; }), true},
      {"total length past the packet", with([](Bytes& b) { b[3] += 1; }), true},
      {"total length short of the headers", with([](Bytes& b) { b[2] = 0, b[3] = 27; }), true},
      {"UDP length 7", with([](Bytes& b) { b[24] = 0, b[25] = 7; }), true},
      {"UDP length past the total", with([](Bytes& b) { b[25] += 1; }), true},
      {"not a DNS message", packet(Bytes{1, 2, 3}), true},
  };
  for (const auto& c : cases) {
    Bytes out;
    EXPECT_EQ(r->handlePacket(c.pkt, out), c.handled) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
  // A UDP length shorter than the packet: the payload stops there.
  Bytes trailing = good;
  trailing.push_back(0xEE);
  trailing[3] += 1;  // total length covers the extra byte, UDP length does not
  reply.clear();
  // A reply shows the query was cut at the UDP length rather than at the total length.
  EXPECT_TRUE(r->handlePacket(trailing, reply));
  EXPECT_FALSE(reply.empty());
}

// ---- forwarding

// A DNS server on loopback that answers each query through a script: the
// datagrams to send back (none: silent).
class FakeServer {
 public:
  using Script = std::function<std::vector<Bytes>(const Bytes& query)>;
  // Binds to a free loopback port and serves on its own thread; the 50 ms poll lets the
  // destructor's stop_ end the loop soon.
  explicit FakeServer(Script s) : script_(std::move(s)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_.load(); }

 private:
  void loop() {
    Bytes buf(65535);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      // Counted for every datagram received, before the script runs, so silent servers count too.
      queries_++;
      for (const auto& d : script_(Bytes(buf.begin(), buf.begin() + n))) {
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  Script script_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// The answer a real server would give: the query turned into a response
// with one A record.
Bytes answerFor(const Bytes& q, std::array<uint8_t, 4> ip) {
  auto pq = parseQuery(q);
  if (!pq) return {};
  Bytes out;
  Builder b(out);
  Header h = pq->header;
  h.qdcount = 0;
  h.response = true;
  b.header(h);
  (void)b.question(pq->question.name, pq->question.type, pq->question.cls);
  (void)b.answer(pq->question.name, kTypeA, kClassIN, 30, ip);
  return out;
}

// Collects what the resolver delivers towards the OS.
struct Delivered {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> pkts;
  void operator()(std::span<const uint8_t> p) {
    std::lock_guard lk(mu);
    pkts.emplace_back(p.begin(), p.end());
    cv.notify_all();
  }
  bool waitFor(size_t n, std::chrono::milliseconds d = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return pkts.size() >= n; });
  }
};

std::shared_ptr<Resolver> splitResolver(std::map<std::string, std::string> servers, Delivered& out,
                                        std::chrono::milliseconds timeout = 300ms, size_t maxInflight = 128) {
  Options o;
  o.forwardTimeout = timeout;
  o.maxInflight = maxInflight;
  // Server texts missing from the map dial a fixed loopback address that the tests expect never to
  // answer.
  o.serverAddr = [servers](const std::string& s) {
    auto it = servers.find(s);
    return it == servers.end() ? std::string("127.0.0.1:9") : it->second;
  };
  auto r = corpResolver(o);
  // out is captured by reference, so each test declares out before the resolver, which is
  // destroyed, and closed, first.
  r->setDeliver([&out](std::span<const uint8_t> p) { out(p); });
  return r;
}

TEST(Forward, SecondServerWhenTheFirstIsSilentAndBadRepliesIgnored) {
  FakeServer silent([](const Bytes&) { return std::vector<Bytes>{}; });
  // picky first sends five datagrams that forward must read past: two bytes, a wrong ID, another
  // question, the response bit cleared and another question type. Only then does it send the real
  // answer.
  FakeServer picky([](const Bytes& q) {
    Bytes wrongID = answerFor(q, {1, 1, 1, 1});
    wrongID[0] ^= 0xFF;
    Bytes other = answerFor(query("other.corp.example", kTypeA, static_cast<uint16_t>(q[0] << 8 | q[1])), {2, 2, 2, 2});
    Bytes notResponse = answerFor(q, {3, 3, 3, 3});
    notResponse[2] &= 0x7F;
    Bytes otherType = answerFor(q, {4, 4, 4, 4});
    // Counts back 16 bytes for the A record, then past the 2-byte class, to land on the low byte
    // of the question's type.
    otherType[otherType.size() - 16 - 3] = kTypeMX;  // the question's type, low byte
    return std::vector<Bytes>{Bytes{0xDE, 0xAD}, wrongID, other, notResponse, otherType,
                              answerFor(q, {10, 1, 1, 80})};
  });
  Delivered out;
  auto r = splitResolver({{"10.1.1.1", silent.addr()}, {"10.1.1.2", picky.addr()}}, out);

  Bytes reply;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(r->handlePacket(packet(query("Host.corp.example", kTypeA, 9)), reply));
  EXPECT_TRUE(reply.empty());  // answered later, through deliver
  ASSERT_TRUE(out.waitFor(1));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);  // the first server's whole time limit
  UDPView v = viewUDP(out.pkts[0]);
  EXPECT_EQ(v.src, kResolver);
  EXPECT_EQ(v.srcPort, 53);
  EXPECT_EQ(v.dst, kSelf);
  EXPECT_EQ(v.dstPort, 5353);
  Reply rep = parse(v.payload);
  EXPECT_EQ(rep.h.id, 9);
  EXPECT_EQ(rep.answers, (std::vector<std::string>{"A 10.1.1.80 30"}));
  // One datagram each: forward does not resend to a server.
  EXPECT_EQ(silent.queries(), 1);
  EXPECT_EQ(picky.queries(), 1);

  // The longest split domain wins: only the a.corp.example server is asked.
  FakeServer second([](const Bytes& q) { return std::vector<Bytes>{answerFor(q, {10, 2, 2, 2})}; });
  Delivered out2;
  auto r2 = splitResolver({{"10.1.1.1", silent.addr()}, {"10.2.2.2", second.addr()}}, out2);
  ASSERT_TRUE(r2->handlePacket(packet(query("x.a.corp.example", kTypeA)), reply));
  ASSERT_TRUE(out2.waitFor(1));
  EXPECT_EQ(parse(viewUDP(out2.pkts[0]).payload).answers, (std::vector<std::string>{"A 10.2.2.2 30"}));
  // silent still shows one query, so r2 never asked the corp.example server.
  EXPECT_EQ(silent.queries(), 1);
}

// 40 bytes of 0xFF are never an answer, so forward waits out the 200 ms limit, the second server
// stays silent too, and the thread delivers SERVFAIL with the query's ID.
TEST(Forward, ServerFailureWhenNoServerAnswers) {
  FakeServer garbage([](const Bytes&) { return std::vector<Bytes>{Bytes(40, 0xFF)}; });
  Delivered out;
  auto r = splitResolver({{"10.1.1.1", garbage.addr()}, {"10.1.1.2", "127.0.0.1:9"}}, out, 200ms);
  Bytes reply;
  ASSERT_TRUE(r->handlePacket(packet(query("host.corp.example", kTypeA, 5)), reply));
  ASSERT_TRUE(out.waitFor(1));
  Reply rep = parse(viewUDP(out.pkts[0]).payload);
  EXPECT_EQ(rep.h.id, 5);
  EXPECT_EQ(rep.h.rcode, kRcodeServFail);
}

// Fills all 128 slots with queries to silent servers whose 1000 ms limit keeps them busy. The next
// forwardable query gets SERVFAIL at once in reply, while local names are still answered. close
// then ends the threads early through life_.
TEST(Forward, OneQueryOverTheInflightLimitFailsAtOnce) {
  FakeServer silent([](const Bytes&) { return std::vector<Bytes>{}; });
  Delivered out;
  auto r = splitResolver({{"10.1.1.1", silent.addr()}, {"10.1.1.2", silent.addr()}}, out, 1000ms);
  for (uint16_t i = 0; i < kMaxInflight; ++i) {
    Bytes reply;
    ASSERT_TRUE(r->handlePacket(packet(query("host.corp.example", kTypeA, i)), reply));
    ASSERT_TRUE(reply.empty());
  }
  EXPECT_EQ(r->inflight(), kMaxInflight);
  Bytes reply;
  ASSERT_TRUE(r->handlePacket(packet(query("host.corp.example", kTypeA, 999)), reply));
  ASSERT_FALSE(reply.empty());
  Reply rep = parse(viewUDP(reply).payload);
  EXPECT_EQ(rep.h.id, 999);
  EXPECT_EQ(rep.h.rcode, kRcodeServFail);
  // Names of the domain are still answered at once.
  reply.clear();
  ASSERT_TRUE(r->handlePacket(packet(query("laptop.corp.mesh", kTypeA)), reply));
  EXPECT_EQ(parse(viewUDP(reply).payload).answers.size(), 1u);
  r->close();  // ends the forwards without waiting out the silent servers
  EXPECT_EQ(r->inflight(), 0u);
  // After close nothing more is forwarded: a server failure at once.
  reply.clear();
  ASSERT_TRUE(r->handlePacket(packet(query("host.corp.example", kTypeA, 1000)), reply));
  EXPECT_EQ(parse(viewUDP(reply).payload).h.rcode, kRcodeServFail);
}


// ---- DNS over TCP

base::Status writeMsg(netstack::Conn& c, const Bytes& m) {
  Bytes out{static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())};
  out.insert(out.end(), m.begin(), m.end());
  auto n = c.write(out);
  if (!n) return base::fail(n.error());
  return {};
}

// One length-prefixed message; empty at the end of the stream or on error.
Bytes readMsg(netstack::Conn& c) {
  // Reads until n bytes arrive, since one read can return fewer; a zero read means the stream has
  // ended.
  auto full = [&](size_t n) {
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      auto r = c.read(std::span(b).subspan(got));
      if (!r || *r == 0) return Bytes{};
      got += *r;
    }
    return b;
  };
  Bytes len = full(2);
  if (len.size() != 2) return {};
  return full(static_cast<size_t>(len[0] << 8 | len[1]));
}

// A client on this device's address whose packets reach the resolver as the
// tunnel wrapper would hand them over, and the resolver's TCP service.
struct TCPFixture {
  std::shared_ptr<Resolver> r;
  std::shared_ptr<netstack::Stack> client;
  base::Context ctx = base::Context::background().withCancel();
  std::thread pump;

  // Delivered packets go into the client stack through inject. The pump thread reads the client's
  // outgoing packets and gives each to handlePacket, expecting every one to be consumed without a
  // direct reply, since TCP replies travel through deliver.
  explicit TCPFixture(Options o = {}) {
    r = corpResolver(std::move(o));
    client = *netstack::Stack::create({.addrs = {kSelf}});
    r->setDeliver([c = client](std::span<const uint8_t> p) { (void)c->inject(p); });
    auto st = r->startTCP(ctx, 1280);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    pump = std::thread([this] {
      // 32 buffers of 1280 bytes, matching the MTU passed to startTCP.
      std::vector<Bytes> store(32, Bytes(1280));
      std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
      std::vector<size_t> sizes(store.size());
      for (;;) {
        auto n = client->readPackets(ctx, bufs, sizes);
        if (!n) return;
        for (size_t i = 0; i < *n; ++i) {
          Bytes reply;
          EXPECT_TRUE(r->handlePacket(std::span(store[i]).first(sizes[i]), reply));
          EXPECT_TRUE(reply.empty());
        }
      }
    });
  }
  // The pump loop ends only when readPackets fails, so ctx is cancelled and the client stack
  // closed before the join.
  ~TCPFixture() {
    ctx.cancel();
    r->close();
    client->close();
    pump.join();
  }
  std::unique_ptr<netstack::TcpConn> dial() {
    auto c = client->dialTCP(ctx.withTimeout(5s), proto::IPPort(kResolver, 53));
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }
};

// The loopback server answers one framed query per connection with TTL 30. Queries 1 to 32 on one
// connection are answered and the 33rd ends it, as kMaxTCPQueries allows 32. A message that answer
// leaves unanswered also ends its connection.
TEST(TCP, AnswersForwardsAndEndsAfter32Queries) {
  // A split server over TCP on loopback.
  auto ln = netstack::OsTcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::shared_ptr<netstack::Listener> lst(std::move(*ln));
  std::thread server([lst] {
    for (;;) {
      auto c = lst->accept();
      if (!c) return;
      Bytes q = readMsg(**c);
      if (!q.empty()) (void)writeMsg(**c, answerFor(q, {10, 1, 1, 53}));
    }
  });
  Options o;
  o.forwardTimeout = 500ms;
  o.serverAddr = [addr = lst->addr()](const std::string& s) { return s == "10.1.1.2" ? addr : "127.0.0.1:9"; };
  {
    TCPFixture f(o);
    auto c = f.dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(writeMsg(*c, query("laptop.corp.mesh", kTypeA, 1)));
    EXPECT_EQ(parse(readMsg(*c)).answers, (std::vector<std::string>{"A 100.64.0.5 60"}));
    // The first split server refuses connections, the second answers.
    ASSERT_TRUE(writeMsg(*c, query("host.corp.example", kTypeA, 2)));
    Reply fwd = parse(readMsg(*c));
    EXPECT_EQ(fwd.h.id, 2);
    EXPECT_EQ(fwd.answers, (std::vector<std::string>{"A 10.1.1.53 30"}));
    // Queries 1 and 2 were already sent, so 3 through 32 bring the count to 32.
    for (uint16_t i = 3; i <= 32; ++i) {
      ASSERT_TRUE(writeMsg(*c, query("web.corp.mesh", kTypeA, i)));
      ASSERT_EQ(parse(readMsg(*c)).h.id, i);
    }
    // The 33rd query on one connection is not answered: the connection ends.
    (void)writeMsg(*c, query("web.corp.mesh", kTypeA, 33));
    EXPECT_TRUE(readMsg(*c).empty());

    // A query that gets no answer (a response) ends the connection too.
    auto c2 = f.dial();
    ASSERT_TRUE(c2);
    ASSERT_TRUE(writeMsg(*c2, query("web.corp.mesh", kTypeA, 1, 0x8000)));
    EXPECT_TRUE(readMsg(*c2).empty());
  }
  lst->close();
  server.join();
}

// Holds kMaxTCPConns connections and shows each is served. The next one still connects but is
// closed without an answer, and its read deadline keeps the test from hanging. After one held
// connection is dropped, a 200 ms pause lets the service free the slot before a new one is tried.
TEST(TCP, The65thConnectionIsClosedAtOnce) {
  TCPFixture f;
  std::vector<std::unique_ptr<netstack::TcpConn>> held;
  for (size_t i = 0; i < kMaxTCPConns; ++i) {
    held.push_back(f.dial());
    ASSERT_TRUE(held.back());
  }
  // Each held connection is being served (one answer shows it has a slot).
  for (auto& c : held) {
    ASSERT_TRUE(writeMsg(*c, query("web.corp.mesh", kTypeA, 7)));
    ASSERT_EQ(parse(readMsg(*c)).h.id, 7);
  }
  auto extra = f.dial();
  ASSERT_TRUE(extra);
  extra->setReadDeadline(std::chrono::steady_clock::now() + 5s);
  (void)writeMsg(*extra, query("web.corp.mesh", kTypeA, 8));
  EXPECT_TRUE(readMsg(*extra).empty());
  // Once a slot is free again, a new connection is served.
  held.pop_back();
  std::this_thread::sleep_for(200ms);
  auto again = f.dial();
  ASSERT_TRUE(again);
  ASSERT_TRUE(writeMsg(*again, query("web.corp.mesh", kTypeA, 9)));
  EXPECT_EQ(parse(readMsg(*again)).h.id, 9);
}

}  // namespace
}  // namespace merivane::dns
