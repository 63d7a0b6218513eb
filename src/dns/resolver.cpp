/*
 * Builds name tables from a network map and serves DNS from them. buildTables turns a map into
 * forward, IPv6, reverse and split tables, and store swaps the result in as an immutable shared
 * snapshot under mu_. handlePacket takes raw IPv4 packets and checks that they are addressed to
 * the name-service address on port 53 and come from this device. It passes TCP on to tcpPacket,
 * answers UDP queries at once through answer, or starts a detached thread that forwards them and
 * sends the reply through the deliver callback. close cancels life_, stops TCP, sets closing_ and
 * waits until running_ reaches zero; the destructor calls it.
 */
#include "dns/resolver.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/perthread.h"
#include "base/text.h"
#include "dns/message.h"
#include "platform/udpconn.h"
#include "proto/validate.h"

namespace merivane::dns {
namespace {

using proto::IPAddr;

// ASCII-only lower-casing: bytes outside A–Z, including non-ASCII ones, are left unchanged, and
// adding 32 maps each upper-case ASCII letter to its lower-case form.
std::string lowerText(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Lower case, one trailing dot removed.
std::string nameKey(std::string_view name) {
  // Only one dot is removed, so "a.." keeps one; an empty name stays empty.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return lowerText(name);
}

// True when name equals domain or lies below it; requiring a dot just before the suffix keeps
// "xcorp.mesh" from counting as below "corp.mesh". An empty domain matches nothing, so when names
// are off no query is claimed by the domain.
bool atOrBelow(std::string_view name, std::string_view domain) {
  if (domain.empty()) return false;
  if (name == domain) return true;
  return name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.';
}

// Big-endian 16-bit read; the caller must make sure at + 1 is inside b.
uint16_t get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Adds the data as big-endian 16-bit words to sum, padding an odd last byte with a zero low byte.
// The seed lets the pseudo-header sum be chained into the UDP sum, and carries stay in the upper
// bits for fold.
uint32_t sum16(std::span<const uint8_t> data, uint32_t sum = 0) {
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (i < data.size()) sum += static_cast<uint32_t>(data[i] << 8);
  return sum;
}

// Adds the carries back into the low 16 bits until none remain, then complements, giving the
// Internet checksum; e.g. 0x1FFFE folds to 0xFFFF, whose complement is 0.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

}  // namespace

// ---- Tables

bool Tables::sameAs(const Tables& o) const {
  // rev is not compared, since buildTables derives it from names. Split entries and their server
  // lists compare in order, so the same servers in another order count as a change.
  if (domain != o.domain || names != o.names || names6 != o.names6 || split.size() != o.split.size()) return false;
  for (size_t i = 0; i < split.size(); ++i) {
    if (split[i].domain != o.split[i].domain || split[i].servers != o.split[i].servers) return false;
  }
  return true;
}

// Empty tables, meaning names are off, come back when the map has no DNS settings or its
// lower-cased domain does not validate.
Tables buildTables(const proto::NetMap& nm, const IPAddr& addr) {
  Tables t;
  if (!nm.dns) return t;
  std::string domain = lowerText(nm.dns->domain);
  if (!proto::validDNSDomain(domain)) return t;
  t.domain = domain;
  const std::string suffix = "." + domain;

  // A device needs a DNS name and an address that is IPv4, possibly in mapped form. Its IPv6
  // address is kept only when it is a true IPv6 address, and with duplicate names the later device
  // wins in both tables.
  auto addDevice = [&](const proto::Peer& p) {
    if (p.dns_name.empty()) return;
    auto ip = proto::parseIPAddr(p.address);
    if (!ip || !ip->unmap().is4()) return;
    std::string name = lowerText(p.dns_name) + suffix;
    auto ip6 = proto::parseIPAddr(p.address6);
    if (ip6 && ip6->is6() && !ip6->is4In6()) {
      t.names6.insert_or_assign(name, *ip6);
    } else {
      t.names6.erase(name);  // a later device of the same name has none
    }
    t.names.insert_or_assign(std::move(name), ip->unmap());
  };
  // Room for every peer and record plus this device and, in names only, the name-service entry.
  t.names.reserve(nm.peers.size() + nm.dns->records.size() + 2);
  t.names6.reserve(nm.peers.size() + nm.dns->records.size() + 1);
  addDevice(nm.self);
  for (const auto& p : nm.peers) addDevice(p);
  // Inserted after the devices, so it replaces any device with this name in names.
  t.names.insert_or_assign("merivane-dns" + suffix, addr);

  t.rev.reserve(t.names.size());
  for (const auto& [name, ip] : t.names) {
    auto [it, fresh] = t.rev.try_emplace(ip, name);
    if (!fresh && name < it->second) it->second = name;
  }

  // Records: never over a device name, never pointing at another record.
  NameTable recs, recs6;
  // Records are gathered apart and merged only after the loop, so an ALIAS target is looked up
  // among device names alone and never resolves to another record. A record whose full name is
  // already a device name is skipped, and later records of a name replace earlier ones. An A
  // record also clears an IPv6 entry that an earlier ALIAS of the same name left.
  for (const auto& r : nm.dns->records) {
    if (!r.validate()) continue;
    std::string full = r.name + suffix;
    if (t.names.contains(full)) continue;
    if (r.type == "A") {
      auto ip = proto::parseIPAddr(r.value);
      if (!ip || !ip->is4()) continue;
      recs.insert_or_assign(full, *ip);
      recs6.erase(full);
    } else if (r.type == "ALIAS") {
      std::string target = lowerText(r.value) + suffix;
      auto dev = t.names.find(target);
      if (dev == t.names.end()) continue;
      recs.insert_or_assign(full, dev->second);
      if (auto d6 = t.names6.find(target); d6 != t.names6.end()) {
        recs6.insert_or_assign(full, d6->second);
      } else {
        recs6.erase(full);
      }
    }
  }
  for (auto& [k, v] : recs) t.names.insert_or_assign(k, v);
  for (auto& [k, v] : recs6) t.names6.insert_or_assign(k, v);

  // A split entry that lists the name-service address among its servers is left out entirely;
  // accepted entries keep map order.
  const std::string self = addr.string();
  for (const auto& s : nm.dns->split) {
    if (!s.validate(domain)) continue;
    if (std::find(s.servers.begin(), s.servers.end(), self) != s.servers.end()) continue;
    t.split.push_back(s);
  }
  return t;
}

// Needs exactly four labels before .in-addr.arpa and reverses them into dotted text; e.g.
// 5.0.64.100.in-addr.arpa gives 100.64.0.5. The loop requires a dot after each of the first three
// labels and none after the fourth, so 1.2.3.in-addr.arpa and five-label names fail, and
// parseIPAddr then judges the labels themselves.
std::optional<IPAddr> reverseName(std::string_view name) {
  constexpr std::string_view kSuffix = ".in-addr.arpa";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - kSuffix.size());
  std::string_view parts[4];
  for (int i = 0; i < 4; ++i) {
    size_t dot = rest.find('.');
    if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
    parts[i] = rest.substr(0, dot);
    if (dot != std::string_view::npos) rest.remove_prefix(dot + 1);
  }
  std::string text = fmt::format("{}.{}.{}.{}", parts[3], parts[2], parts[1], parts[0]);
  auto ip = proto::parseIPAddr(text);
  if (!ip || !ip->is4()) return std::nullopt;
  return *ip;
}

// Writes only the header and the first question, echoing the ID and recursion-desired bit. Returns
// empty when the query does not parse or the question cannot be written, and callers then send
// nothing.
std::vector<uint8_t> servfail(std::span<const uint8_t> query) {
  auto q = parseQuery(query);
  if (!q) return {};
  std::vector<uint8_t> out;
  out.reserve(512);
  Builder b(out);
  Header h;
  h.id = q->header.id;
  h.response = true;
  h.recursionDesired = q->header.recursionDesired;
  h.recursionAvailable = true;
  h.rcode = kRcodeServFail;
  b.header(h);
  if (!b.question(q->question.name, q->question.type, q->question.cls)) return {};
  return out;
}

std::vector<uint8_t> udp4Packet(uint16_t srcPort, uint16_t dstPort, std::span<const uint8_t> payload,
                                const IPAddr& src, const IPAddr& dst) {
  // The cap keeps the 16-bit total length (20-byte IP header, 8-byte UDP header, payload) from
  // overflowing.
  if (payload.size() > 65535 - 28) return {};
  const size_t udpLen = 8 + payload.size();
  std::vector<uint8_t> p(20 + udpLen);
  // Version 4 with a five-word header; the header checksum below is summed while its own field is
  // still zero from the vector's initialisation.
  p[0] = 0x45;
  put16(&p[2], static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 17;
  auto s = src.as4(), d = dst.as4();
  std::memcpy(&p[12], s.data(), 4);
  std::memcpy(&p[16], d.data(), 4);
  put16(&p[10], fold(sum16(std::span(p.data(), 20))));
  uint8_t* u = &p[20];
  put16(u, srcPort);
  put16(u + 2, dstPort);
  put16(u + 4, static_cast<uint16_t>(udpLen));
  if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
  // The UDP checksum covers a pseudo-header (addresses, protocol 17, UDP length) plus the UDP
  // header and payload; a computed 0 goes out as 0xFFFF because 0 in that field means no checksum.
  uint32_t sum = sum16(s);
  sum = sum16(d, sum);
  sum += 17 + static_cast<uint32_t>(udpLen);
  uint16_t ck = fold(sum16(std::span(u, udpLen), sum));
  put16(u + 6, ck == 0 ? 0xFFFF : ck);
  return p;
}

// ---- Resolver

Resolver::Resolver(Options opt)
    : opt_(std::move(opt)), addrText_(opt_.addr.string()), t_(std::make_shared<const Tables>()) {}

// Closing here makes background forwards, which capture this, finish before the members go.
Resolver::~Resolver() { close(); }

// Exclusive lock, since handlePacket and answer read self_ and ipv6_ under the shared lock.
void Resolver::setSelf(const IPAddr& self, bool ipv6) {
  std::unique_lock lk(mu_);
  self_ = self;
  ipv6_ = ipv6;
}

void Resolver::setDeliver(std::function<void(std::span<const uint8_t>)> deliver) {
  std::unique_lock lk(mu_);
  deliver_ = std::move(deliver);
}

// The tables are built before store takes any lock, so queries are not held up by the build.
Resolver::Update Resolver::update(const proto::NetMap& nm) { return store(buildTables(nm, opt_.addr)); }

Resolver::Update Resolver::store(Tables t) {
  auto next = std::make_shared<const Tables>(std::move(t));
  std::shared_ptr<const Tables> prev;
  {
    std::shared_lock lk(mu_);
    prev = t_;
  }
  // Maps are applied one at a time, so the tables cannot change between
  // this comparison and the swap; queries go on meanwhile.
  bool changed = !prev->sameAs(*next);
  {
    std::unique_lock lk(mu_);
    t_ = next;
  }
  prev.reset();  // the old tables go outside the lock
  // changed is false when the new tables equal the old ones, e.g. when the same map is applied
  // twice.
  return Update{next->domain, next, changed};
}

// Tries the name as given (lower case, trailing dot dropped), then with the domain appended, so
// "laptop" and "Laptop.corp.mesh." both find the laptop; "laptop.corp" becomes
// laptop.corp.corp.mesh and finds nothing.
std::optional<IPAddr> Resolver::lookup(std::string_view name) {
  std::string key = nameKey(name);
  std::shared_lock lk(mu_);
  if (auto it = t_->names.find(key); it != t_->names.end()) return it->second;
  if (t_->domain.empty()) return std::nullopt;
  key += "." + t_->domain;
  if (auto it = t_->names.find(key); it != t_->names.end()) return it->second;
  return std::nullopt;
}

std::vector<std::string> Resolver::splitDomains() {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& s : t_->split) out.push_back(s.domain);
  return out;
}

// The split entry with the longest matching domain wins, so x.a.corp.example goes to
// a.corp.example's server, not corp.example's. With no match, upstream servers are used unless the
// name is answered here: names in the device domain, reverse names of known addresses and the
// name-service address text. Without upstream servers an unmatched name gets none.
std::vector<std::string> Resolver::splitFor(std::string_view name) {
  std::string key = nameKey(name);
  std::shared_lock lk(mu_);
  const proto::SplitDNS* best = nullptr;
  for (const auto& s : t_->split) {
    if (atOrBelow(key, s.domain) && (!best || s.domain.size() > best->domain.size())) best = &s;
  }
  if (best) return best->servers;
  if (opt_.upstream.empty()) return {};
  if (atOrBelow(key, t_->domain)) return {};
  if (auto ip = reverseName(key); ip && t_->rev.contains(*ip)) return {};
  if (key == addrText_) return {};
  return opt_.upstream;
}

bool Resolver::inDomain(std::string_view name) {
  std::string key = nameKey(name);
  std::shared_lock lk(mu_);
  return atOrBelow(key, t_->domain);
}

// A split domain above the device domain, such as "mesh", can match laptop.corp.mesh; the inDomain
// check keeps such names answered locally.
bool Resolver::forwardable(std::span<const uint8_t> query, std::vector<std::string>& servers) {
  auto q = parseQuery(query);
  if (!q) return false;
  std::string key = q->question.name.key();
  servers = splitFor(key);
  return !servers.empty() && !inDomain(key);
}

// Only queries (response bit clear) with opcode 0 are answered. The header and data are worked out
// under the shared lock, and the message is built after it is released.
std::vector<uint8_t> Resolver::answer(std::span<const uint8_t> msg) {
  auto q = parseQuery(msg);
  if (!q || q->header.response || q->header.opcode != 0) return {};
  Header h;
  h.id = q->header.id;
  h.response = true;
  h.recursionDesired = q->header.recursionDesired;
  h.recursionAvailable = true;

  struct KeyTag;
  // The string comes from base::perThread and is cleared first, so text from an earlier use cannot
  // remain in the key.
  std::string& key = base::perThread<std::string, KeyTag>();
  key.clear();
  q->question.name.appendKey(key);
  const uint16_t type = q->question.type;

  std::optional<IPAddr> a4, a6;
  std::string ptr;
  {
    std::shared_lock lk(mu_);
    const Tables& t = *t_;
    // Order of cases: reverse names before forward names. An unknown reverse name gets NXDOMAIN
    // without AA, a known name asked for another type gets an empty authoritative answer, the
    // domain apex gets NOERROR without records, and other names below it get NXDOMAIN.
    if (t.domain.empty()) {
      h.rcode = kRcodeRefused;  // names are off
    } else if (auto rip = reverseName(key)) {
      if (auto it = t.rev.find(*rip); it != t.rev.end()) {
        h.authoritative = true;
        if (type == kTypePTR || type == kTypeANY) ptr = it->second;
      } else {
        h.rcode = kRcodeNameError;
      }
    } else if (auto it = t.names.find(std::string_view(key)); it != t.names.end()) {
      h.authoritative = true;
      if (type == kTypeA || type == kTypeANY) a4 = it->second;
      // AAAA records are given only while this device has an IPv6 mesh address.
      if ((type == kTypeAAAA || type == kTypeANY) && ipv6_) {
        if (auto i6 = t.names6.find(std::string_view(key)); i6 != t.names6.end()) a6 = i6->second;
      }
    } else if (atOrBelow(key, t.domain)) {
      h.authoritative = true;
      if (key != t.domain) h.rcode = kRcodeNameError;
    } else {
      h.rcode = kRcodeRefused;
    }
  }

  std::vector<uint8_t> out;
  out.reserve(512);
  Builder b(out);
  b.header(h);
  const Name& qn = q->question.name;
  if (!b.question(qn, type, q->question.cls)) return {};
  // A PTR target that cannot become a Name, or any record the builder fails to write, drops the
  // whole reply.
  if (!ptr.empty()) {
    auto target = Name::fromText(ptr);
    if (!target || !b.answerName(qn, kTypePTR, kClassIN, kTTL, *target)) return {};
  }
  if (a4) {
    auto v = a4->as4();
    if (!b.answer(qn, kTypeA, kClassIN, kTTL, v)) return {};
  }
  if (a6) {
    auto v = a6->as16();
    if (!b.answer(qn, kTypeAAAA, kClassIN, kTTL, v)) return {};
  }
  return out;
}

// Returns false only for packets that are not for the name service: not IPv4, too short for IP
// plus 8 bytes, neither UDP nor TCP, a bad header length, or not addressed to opt_.addr port 53.
// After that it returns true even when the packet is dropped, so the caller passes it nowhere
// else.
bool Resolver::handlePacket(std::span<const uint8_t> pkt, std::vector<uint8_t>& reply) {
  if (pkt.size() < 28 || pkt[0] >> 4 != 4) return false;
  const uint8_t proto = pkt[9];
  if (proto != 17 && proto != 6) return false;
  // The header length nibble counts 32-bit words; 0x45 gives 20 bytes. The destination port sits
  // at offset 2 of both UDP and TCP headers.
  const size_t ihl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
  if (ihl < 20 || pkt.size() < ihl + 8) return false;
  const IPAddr dst = IPAddr::from4(std::array<uint8_t, 4>{pkt[16], pkt[17], pkt[18], pkt[19]});
  if (dst != opt_.addr || get16(pkt, ihl + 2) != 53) return false;

  const IPAddr src = IPAddr::from4(std::array<uint8_t, 4>{pkt[12], pkt[13], pkt[14], pkt[15]});
  {
    std::shared_lock lk(mu_);
    if (self_.isValid() && src != self_) return true;  // not from this device: dropped
  }
  if (proto == 6) {
    tcpPacket(pkt);
    return true;
  }
  // 0x3FFF masks the more-fragments bit and the fragment offset, leaving only don't-fragment, so
  // any fragment is dropped.
  const uint16_t frag = get16(pkt, 6);
  if (frag & 0x3FFF) return true;  // more fragments, or a later fragment
  const size_t total = get16(pkt, 2);
  // The IP total length bounds the UDP length and the UDP length bounds the query, so trailing
  // bytes past either are ignored.
  if (total > pkt.size() || total < ihl + 8) return true;
  const size_t udpLen = get16(pkt, ihl + 4);
  if (udpLen < 8 || udpLen > total - ihl) return true;
  const uint16_t srcPort = get16(pkt, ihl);
  std::span<const uint8_t> query = pkt.subspan(ihl + 8, udpLen - 8);

  std::vector<std::string> servers;
  if (forwardable(query, servers)) {
    auto failNow = [&] {
      auto fail = servfail(query);
      if (!fail.empty()) reply = udp4Packet(53, srcPort, fail, opt_.addr, src);
      return true;
    };
    // A compare-and-swap loop reserves a slot, so concurrent callers cannot push the count past
    // maxInflight; over the limit the client gets SERVFAIL at once in reply.
    size_t cur = inflight_.load();
    do {
      if (cur >= opt_.maxInflight) return failNow();
    } while (!inflight_.compare_exchange_weak(cur, cur + 1));
    {
      // closing_ is checked and running_ raised under doneMu_ together, so either close counts
      // this forward and waits for it, or this call sees closing_, gives back its slot and fails.
      std::lock_guard lk(doneMu_);
      if (closing_) {
        inflight_.fetch_sub(1);
        return failNow();
      }
      ++running_;
    }
    // The thread gets its own copies of the query and servers because the packet span does not
    // outlive this call. It captures this, which close keeps alive by waiting for running_ to
    // reach zero. inflight_ drops before running_, so after close both read zero.
    std::thread([this, q = std::vector<uint8_t>(query.begin(), query.end()), servers = std::move(servers), src,
                 srcPort] {
      auto ans = forward(q, servers);
      if (ans.empty()) ans = servfail(q);
      if (!ans.empty()) deliverUDP(ans, src, srcPort);
      inflight_.fetch_sub(1);
      std::lock_guard lk(doneMu_);
      --running_;
      doneCv_.notify_all();
    }).detach();
    return true;
  }
  // Everything not forwarded is answered here, and a message that gets no answer produces no
  // reply.
  auto ans = answer(query);
  if (!ans.empty()) reply = udp4Packet(53, srcPort, ans, opt_.addr, src);
  return true;
}

// The callback is copied under the shared lock and called outside it, so a slow callback does not
// hold mu_ and setDeliver is not blocked meanwhile.
void Resolver::deliverUDP(std::span<const uint8_t> payload, const IPAddr& dst, uint16_t dstPort) {
  std::function<void(std::span<const uint8_t>)> deliver;
  {
    std::shared_lock lk(mu_);
    deliver = deliver_;
  }
  if (!deliver) return;
  auto pkt = udp4Packet(53, dstPort, payload, opt_.addr, dst);
  if (!pkt.empty()) deliver(pkt);
}

std::string Resolver::dialAddr(const std::string& server) const {
  if (opt_.serverAddr) return opt_.serverAddr(server);
  if (server.find(':') != std::string::npos) return "[" + server + "]:53";
  return server + ":53";
}

// Tries servers in order, skipping the name-service address, each with its own connection and a
// forwardTimeout deadline. Datagrams that isAnswerTo rejects are read past until the deadline, so
// a stray or mismatched reply does not end the wait. A failed dial or send moves on to the next
// server, and cancelling life_ stops the whole loop.
std::vector<uint8_t> Resolver::forward(std::span<const uint8_t> query, const std::vector<std::string>& servers) {
  using namespace std::chrono;
  auto q = parseQuery(query);
  if (!q) return {};
  // Large enough for the biggest UDP datagram.
  std::vector<uint8_t> buf(65535);
  for (const auto& s : servers) {
    if (s == addrText_) continue;
    if (life_.done()) break;
    base::Result<std::unique_ptr<platform::UdpConn>> c =
        opt_.dial ? opt_.dial("udp", dialAddr(s), opt_.forwardTimeout) : platform::UdpConn::dial(dialAddr(s));
    if (!c) continue;
    const auto deadline = steady_clock::now() + opt_.forwardTimeout;
    if (!(*c)->send(query)) continue;
    while (!life_.done()) {
      // Short waits, so that close() need not wait out a silent server.
      auto n = (*c)->recv(buf, std::min(deadline, steady_clock::now() + milliseconds(200)));
      if (!n) {
        // A timeout before the deadline only means a short wait ran out; any other error, or the
        // deadline, moves on to the next server.
        if (n.error().is("timeout") && steady_clock::now() < deadline) continue;
        break;
      }
      std::span<const uint8_t> reply(buf.data(), *n);
      if (isAnswerTo(*q, reply)) return {reply.begin(), reply.end()};
    }
  }
  return {};
}

// Cancelling first makes running forwards leave their receive waits within about 200 ms, so the
// wait below does not last a whole forwardTimeout per server.
void Resolver::close() {
  life_.cancel();
  stopTCP();
  std::unique_lock lk(doneMu_);
  closing_ = true;  // no forward starts after this
  doneCv_.wait(lk, [&] { return running_ == 0; });
}

}  // namespace merivane::dns
