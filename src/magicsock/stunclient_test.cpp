/*
 * Tests StunClient through a Fixture that records every sent datagram, published list and log
 * line, and runs on a manual clock. Tests answer a target by parsing the transaction ID out of the
 * latest recorded request to it. They then feed a SuccessResponse for that ID back into
 * handleSTUN, by default from the target itself. Stepping the clock lets tests cross the 20, 40,
 * 60 and 120 second limits exactly. The last tests check publicMapped, classifyNAT and
 * interfaceIPv4Addrs directly.
 */
#include "magicsock/stunclient.h"

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "magicsock/endpoints.h"
#include "magicsock/natclass.h"

namespace merivane::magicsock {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<uint8_t>;

// Dereferences the parse result, so every literal passed in must parse.
IPPort ap(std::string_view s) { return *proto::parseIPPort(s); }
IPAddr ip(std::string_view s) { return *proto::parseIPAddr(s); }

// Goes through the address's string form to build the boost endpoint that stun::SuccessResponse
// takes.
stun::AddrPort toAsio(const IPPort& a) {
  return stun::AddrPort(boost::asio::ip::make_address(a.addr().string()), a.port());
}

const IPPort kServer = ap("192.0.2.1:3478");
const IPPort kRelay1 = ap("192.0.2.11:3340");
const IPPort kRelay2 = ap("192.0.2.12:3340");
const IPPort kRelay3 = ap("192.0.2.13:3340");
const IPPort kRelay4 = ap("192.0.2.14:3340");

// A StunClient over a manual clock, recorded sends and fixed interfaces.
struct Fixture {
  std::shared_ptr<wg::ManualClock> clock = std::make_shared<wg::ManualClock>();
  std::vector<std::pair<Bytes, IPPort>> sent;
  // Two relays by default, so a round sends three requests: the server, kRelay1 and kRelay2.
  std::vector<IPPort> relays{kRelay1, kRelay2};
  uint16_t port = 41641;
  std::vector<IPAddr> ifaces{ip("192.168.1.20"), ip("127.0.0.1")};
  bool ifaceFail = false;
  bool noRelay = false;
  std::vector<std::vector<std::string>> published;
  std::vector<std::string> logs;
  std::unique_ptr<StunClient> c;

  // Each fixture starts with kServer set, so a later setServer(kServer) reports no change.
  explicit Fixture(bool noRelays = false) : noRelay(noRelays) {
    StunClient::Env env;
    // Records each datagram and always reports success.
    env.send = [this](std::span<const uint8_t> b, const IPPort& to) -> base::Status {
      sent.emplace_back(Bytes(b.begin(), b.end()), to);
      return {};
    };
    env.localPort = [this] { return port; };
    env.relays = [this] { return relays; };
    env.interfaces = [this]() -> base::Result<std::vector<IPAddr>> {
      if (ifaceFail) return base::fail("interface addresses: no");
      return ifaces;
    };
    env.onEndpoints = [this](const std::vector<std::string>& eps) { published.push_back(eps); };
    env.clock = clock;
    env.logf = base::Logf([this](std::string_view l) { logs.emplace_back(l); });
    env.noRelay = noRelay;
    c = std::make_unique<StunClient>(std::move(env));
    c->setServer(kServer);
  }

  // The transaction ID of the latest request sent to `to`.
  std::optional<stun::TxID> txTo(const IPPort& to) {
    // Searching from the newest entry finds the request of the latest round when a target was
    // asked several times.
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->second == to) {
        auto tx = stun::ParseRequest(it->first);
        if (tx) return *tx;
      }
    }
    return std::nullopt;
  }
  // Answers the latest request to `to` with `mapped`, from `to` itself
  // unless told otherwise.
  void answer(const IPPort& to, const IPPort& mapped, std::optional<IPPort> from = std::nullopt) {
    auto tx = txTo(to);
    ASSERT_TRUE(tx) << "no request to " << to.string();
    // The source defaults to the target. Passing another source exercises the check that only the
    // target may answer.
    c->handleSTUN(stun::SuccessResponse(*tx, toAsio(mapped)), from.value_or(to));
  }
  void advance(std::chrono::nanoseconds d) { clock->advance(d); }
};

TEST(StunClient, RoundTargets) {
  Fixture f;
  f.relays = {kRelay1, kRelay2, kRelay3, kRelay4};
  f.c->round();
  // Four relays are offered, but only the first three are asked after the server.
  ASSERT_EQ(f.sent.size(), 4u);  // the server, then the first three relays
  EXPECT_EQ(f.sent[0].second, kServer);
  EXPECT_EQ(f.sent[1].second, kRelay1);
  EXPECT_EQ(f.sent[3].second, kRelay3);
  for (const auto& [b, to] : f.sent) {
    // Each request has the fixed length checked here and parses back as a request.
    EXPECT_EQ(b.size(), 44u);
    EXPECT_TRUE(stun::ParseRequest(b));
  }
  // Every target gets its own fresh transaction ID.
  EXPECT_NE(*f.txTo(kServer), *f.txTo(kRelay1));
  EXPECT_EQ(f.c->currentRound(), 1u);
  EXPECT_EQ(f.c->pendingRequests(), 4u);

  // Relays switched off: the server alone.
  Fixture nr(true);
  // noRelay skips the relay callback entirely.
  nr.c->round();
  ASSERT_EQ(nr.sent.size(), 1u);
  EXPECT_EQ(nr.sent[0].second, kServer);

  // No server: relays alone.
  Fixture ns;
  // An invalid IPPort clears the server, leaving the two relays.
  ns.c->setServer(IPPort());
  ns.c->round();
  ASSERT_EQ(ns.sent.size(), 2u);
  EXPECT_EQ(ns.sent[0].second, kRelay1);

  // Socket closed: nothing, and the round does not count.
  Fixture closed;
  // Port 0 means closed: round returns before sending or counting.
  closed.port = 0;
  closed.c->round();
  EXPECT_THAT(closed.sent, IsEmpty());
  EXPECT_EQ(closed.c->currentRound(), 0u);
}

TEST(StunClient, SetServerReportsChange) {
  Fixture f;
  // The server the fixture already set reports no change.
  EXPECT_FALSE(f.c->setServer(kServer));
  EXPECT_TRUE(f.c->setServer(ap("192.0.2.2:3478")));
  EXPECT_EQ(f.c->stunServer(), ap("192.0.2.2:3478"));
  EXPECT_TRUE(f.c->setServer(IPPort()));
  EXPECT_FALSE(f.c->stunServer().isValid());
}

// Cases trace classifyNAT over the newest round's answers. The same public IP and port from two
// targets gives easy, and a differing port gives hard. Differing IPs yield no verdict, so an
// earlier verdict stays. Private and shared ranges are ignored, so one public answer is too
// little. With three answers the verdict is redone after each: easy after two, then hard.
TEST(StunClient, Classification) {
  struct Answer {
    IPPort to;
    std::string mapped;
  };
  struct Case {
    const char* name;
    std::string before;  // verdict of an earlier round, or empty
    std::vector<Answer> answers;
    std::string want;
  } cases[] = {
      {"same IP and port: easy", "", {{kServer, "203.0.113.5:41641"}, {kRelay1, "203.0.113.5:41641"}}, "easy"},
      {"same IP, other port: hard", "", {{kServer, "203.0.113.5:41641"}, {kRelay1, "203.0.113.5:50000"}}, "hard"},
      {"different IPs keep the previous verdict",
       "easy",
       {{kServer, "203.0.113.5:41641"}, {kRelay1, "198.51.100.9:41641"}},
       "easy"},
      {"different IPs, no previous verdict", "", {{kServer, "203.0.113.5:1"}, {kRelay1, "198.51.100.9:1"}}, ""},
      {"private and shared addresses never count",
       "",
       {{kServer, "10.1.2.3:41641"}, {kRelay1, "100.64.0.7:41641"}, {kRelay2, "100.127.255.1:5"}},
       ""},
      {"one public answer is no verdict", "", {{kServer, "203.0.113.5:1"}, {kRelay1, "10.0.0.1:2"}}, ""},
      {"the server alone is no verdict", "", {{kServer, "203.0.113.5:1"}}, ""},
      {"firms up with the third answer",
       "",
       {{kServer, "203.0.113.5:7"}, {kRelay1, "203.0.113.5:7"}, {kRelay2, "203.0.113.5:8"}},
       "hard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (!c.before.empty()) {
      f.c->round();
      // A prior easy verdict uses the same port for both answers; a prior hard verdict uses port
      // 2.
      const char* port2 = c.before == "easy" ? "203.0.113.5:41641" : "203.0.113.5:2";
      f.answer(kServer, ap("203.0.113.5:41641"));
      f.answer(kRelay1, ap(port2));
      ASSERT_EQ(f.c->natType(), c.before);
      // 20 s keeps the earlier verdict valid, since it only lapses after 60 s, while the next
      // round is a new one.
      f.advance(std::chrono::seconds(20));
    }
    f.c->round();
    for (const auto& a : c.answers) f.answer(a.to, ap(a.mapped));
    EXPECT_EQ(f.c->natType(), c.want);
  }
}

// The server's answer changes the mapped address and publishes. kRelay1's other port makes the
// verdict hard and publishes again with the log line. kRelay2 keeps hard, and its address is not
// taken while the server is fresh.
TEST(StunClient, HardVerdictLogsAndPublishesOnce) {
  Fixture f;
  f.c->round();
  f.answer(kServer, ap("203.0.113.5:41641"));
  f.answer(kRelay1, ap("203.0.113.5:50000"));
  f.answer(kRelay2, ap("203.0.113.5:50001"));
  const std::string hardLine =
      "magicsock: this network's NAT gives each destination its own port (hard NAT): direct connections may need "
      "the relay more often";
  EXPECT_EQ(std::count(f.logs.begin(), f.logs.end(), hardLine), 1);
  EXPECT_EQ(std::count(f.logs.begin(), f.logs.end(), "magicsock: public address (STUN) is 203.0.113.5:41641"), 1);
  // Published on the address, then on the verdict; the third answer changed
  // neither.
  ASSERT_EQ(f.published.size(), 2u);
  // Holds the server's mapped address, not the relays' ports.
  EXPECT_THAT(f.published.back(),
              ElementsAre("127.0.0.1:41641", "192.168.1.20:41641", "203.0.113.5:41641"));
}

TEST(StunClient, VerdictFadesAfterSixtySeconds) {
  Fixture f;
  f.c->round();
  f.answer(kServer, ap("203.0.113.5:41641"));
  f.answer(kRelay1, ap("203.0.113.5:41641"));
  EXPECT_EQ(f.c->natType(), "easy");
  // Exactly 60 s still counts, because expiry needs strictly more than kNATValid.
  f.advance(std::chrono::seconds(60));
  EXPECT_EQ(f.c->natType(), "easy");
  f.advance(std::chrono::seconds(1));
  EXPECT_EQ(f.c->natType(), "");
  // A publish now carries the empty type.
  size_t before = f.published.size();
  // The list is unchanged but lastNAT_ differs from the now-empty type, so the publish goes out.
  f.c->publish();
  EXPECT_EQ(f.published.size(), before + 1);
}

TEST(StunClient, OldRoundAnswersRecordButDoNotClassify) {
  Fixture f;
  f.c->round();
  // Round 1's IDs stay valid after round 2 starts, since 20 s is under kStunTxLife.
  auto oldServerTx = *f.txTo(kServer);
  auto oldRelayTx = *f.txTo(kRelay1);
  f.advance(std::chrono::seconds(20));
  f.c->round();
  f.c->handleSTUN(stun::SuccessResponse(oldServerTx, toAsio(ap("203.0.113.5:1"))), kServer);
  f.c->handleSTUN(stun::SuccessResponse(oldRelayTx, toAsio(ap("203.0.113.5:1"))), kRelay1);
  // Both answers carry round 1 while stunRound_ is 2, so no classification runs.
  EXPECT_EQ(f.c->natType(), "");
  // The server's answer is still taken as the public address.
  EXPECT_EQ(f.c->stunMapped(), ap("203.0.113.5:1"));
  auto seen = f.c->results();
  ASSERT_EQ(seen.count(kServer), 1u);
  EXPECT_EQ(seen[kServer].round, 1u);
}

// Timeline: the server answers at 0 s. At 39 s the server result is 39 s old, under
// kStunServerFresh, so the relay is ignored. At 40 s it is 40 s old, which meets the limit, so the
// relay's address is taken.
TEST(StunClient, RelayAnswersStandInOnlyForASilentServer) {
  Fixture f;
  f.c->round();
  f.answer(kServer, ap("203.0.113.5:41641"));
  f.answer(kRelay1, ap("198.51.100.20:41641"));
  EXPECT_EQ(f.c->stunMapped(), ap("203.0.113.5:41641"));

  // 39 s later the server's answer still counts.
  f.advance(std::chrono::seconds(39));
  f.c->round();
  f.answer(kRelay1, ap("198.51.100.20:41641"));
  EXPECT_EQ(f.c->stunMapped(), ap("203.0.113.5:41641"));

  // From 40 s of silence on, relay answers are taken.
  f.advance(std::chrono::seconds(1));
  f.c->round();
  f.answer(kRelay1, ap("198.51.100.20:41641"));
  EXPECT_EQ(f.c->stunMapped(), ap("198.51.100.20:41641"));
  EXPECT_EQ(std::count(f.logs.begin(), f.logs.end(), "magicsock: public address (STUN) is 198.51.100.20:41641"), 1);

  // Without a server the relays answer for it.
  Fixture ns;
  // With no server result to compare against, any relay's answer is taken.
  ns.c->setServer(IPPort());
  ns.c->round();
  ns.answer(kRelay2, ap("198.51.100.21:9"));
  EXPECT_EQ(ns.c->stunMapped(), ap("198.51.100.21:9"));
}

TEST(StunClient, AnswersThatChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> act;
  } cases[] = {
      {"unknown transaction",
       [](Fixture& f) {
         // A handcrafted ID that the round's IDs are not expected to match.
         stun::TxID tx{};
         tx[0] = 1;
         f.c->handleSTUN(stun::SuccessResponse(tx, toAsio(ap("203.0.113.5:1"))), kServer);
       }},
      {"answer from another address than the target",
       [](Fixture& f) { f.answer(kServer, ap("203.0.113.5:1"), ap("198.51.100.66:3478")); }},
      {"answer after 60 s",
       [](Fixture& f) {
         // 61 s exceeds kStunTxLife: the request is found but dropped as late.
         f.advance(std::chrono::seconds(61));
         f.answer(kServer, ap("203.0.113.5:1"));
       }},
      {"pruned by a later round",
       [](Fixture& f) {
         auto tx = *f.txTo(kServer);
         // The later round prunes the 61 s old request, so the answer finds nothing.
         f.advance(std::chrono::seconds(61));
         f.c->round();
         f.c->handleSTUN(stun::SuccessResponse(tx, toAsio(ap("203.0.113.5:1"))), kServer);
       }},
      {"not a binding success",
       [](Fixture& f) {
         Bytes b = stun::SuccessResponse(*f.txTo(kServer), toAsio(ap("203.0.113.5:1")));
         // ParseResponse rejects the changed message type, so handleSTUN stops at once.
         b[1] = 0x11;  // 0x0111, an error response
         f.c->handleSTUN(b, kServer);
       }},
      {"garbage", [](Fixture& f) { f.c->handleSTUN(Bytes(30, 0), kServer); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.c->round();
    c.act(f);
    // Each case must leave no mapped address, no recorded result and no publish.
    EXPECT_FALSE(f.c->stunMapped().isValid());
    EXPECT_TRUE(f.c->results().empty());
    EXPECT_THAT(f.published, IsEmpty());
  }

  // A misdirected answer leaves the request open for the real one.
  Fixture f;
  f.c->round();
  // A wrong source returns before erasing, so the real answer from kServer still matches.
  f.answer(kServer, ap("203.0.113.5:1"), ap("198.51.100.66:3478"));
  f.answer(kServer, ap("203.0.113.5:2"));
  EXPECT_EQ(f.c->stunMapped(), ap("203.0.113.5:2"));
  // And a repeated answer finds its request gone.
  f.answer(kServer, ap("203.0.113.5:3"));
  EXPECT_EQ(f.c->stunMapped(), ap("203.0.113.5:2"));
}

TEST(StunClient, RequestsAndResultsArePruned) {
  Fixture f;
  f.c->round();
  f.answer(kRelay2, ap("203.0.113.5:1"));
  // Three were sent and kRelay2's answer removed one.
  EXPECT_EQ(f.c->pendingRequests(), 2u);  // server and relay 1 unanswered
  // The relay leaves the list: its result goes with the next round.
  f.relays = {kRelay1};
  f.advance(std::chrono::seconds(30));
  // At 30 s this round drops kRelay2's result and adds two requests, giving 2 old plus 2 new
  // pending.
  f.c->round();
  EXPECT_EQ(f.c->results().count(kRelay2), 0u);
  EXPECT_EQ(f.c->pendingRequests(), 4u);
  f.advance(std::chrono::seconds(31));
  // At 61 s round 1's requests are more than 60 s old and pruned. Round 2's (31 s) stay, and two
  // new ones arrive: 4 again.
  f.c->round();
  EXPECT_EQ(f.c->pendingRequests(), 4u);  // the first round's two are gone
}

TEST(StunClient, EndpointListAndPublishing) {
  Fixture f;
  f.ifaces = {ip("192.168.1.20"), ip("169.254.3.4"), ip("0.0.0.0"), ip("100.64.1.2"), ip("127.0.0.1"),
              ip("fd00::1"), ip("10.0.0.5")};
  f.c->skipLocalPrefixes({*proto::parseIPPrefix("100.64.0.0/10")});
  f.c->notePeerReflexive(ap("198.51.100.7:41641"), f.clock->mono());
  f.c->notePeerReflexive(ap("[2001:db8::1]:41641"), f.clock->mono());
  // The expected list leaves out the link-local, unspecified, skipped-prefix and IPv6 interface
  // addresses, as well as the IPv6 peer-reflexive address.
  EXPECT_THAT(f.c->endpoints(), ElementsAre("10.0.0.5:41641", "127.0.0.1:41641", "192.168.1.20:41641",
                                             "198.51.100.7:41641"));

  f.c->publish();
  f.c->publish();
  // The second publish computes an identical list and is suppressed.
  ASSERT_EQ(f.published.size(), 1u);  // the same list twice: once

  // The peer-reflexive address lasts 120 s.
  f.advance(std::chrono::seconds(120));
  // At exactly 120 s the peer-reflexive entry is still there, so nothing changes.
  f.c->publish();
  EXPECT_EQ(f.published.size(), 1u);
  f.advance(std::chrono::seconds(1));
  // At 121 s it has faded, and the shorter list is published.
  f.c->publish();
  ASSERT_EQ(f.published.size(), 2u);
  EXPECT_THAT(f.published.back(), ElementsAre("10.0.0.5:41641", "127.0.0.1:41641", "192.168.1.20:41641"));

  // Interfaces unreadable: the public and peer-reflexive entries only.
  f.c->round();
  f.answer(kServer, ap("203.0.113.5:41641"));
  f.c->notePeerReflexive(ap("198.51.100.7:41641"), f.clock->mono());
  // With interfaces unreadable, localView leaves the interface list empty.
  f.ifaceFail = true;
  EXPECT_THAT(f.c->endpoints(), ElementsAre("198.51.100.7:41641", "203.0.113.5:41641"));

  // Socket closed: nothing.
  f.port = 0;
  // Port 0 makes endpointsLocked return an empty list regardless of other state.
  EXPECT_THAT(f.c->endpoints(), IsEmpty());
}

TEST(NATClass, PublicMapped) {
  struct Case {
    const char* ip;
    bool pub;
  } cases[] = {
      {"203.0.113.5", true},  {"8.8.8.8", true},         {"10.1.2.3", false},    {"172.16.0.1", false},
      {"172.31.255.255", false}, {"172.32.0.1", true},   {"192.168.0.1", false}, {"100.64.0.1", false},
      {"100.127.255.255", false}, {"100.128.0.1", true}, {"100.63.255.255", true}, {"127.0.0.1", false},
      {"169.254.1.1", false}, {"0.0.0.0", false},        {"224.0.0.1", false},   {"255.255.255.255", false},
      {"2001:db8::1", true},  {"fc00::1", false},        {"fd12::1", false},     {"fe80::1", false},
      {"::1", false},         {"::", false},             {"ff02::1", false},     {"::ffff:10.0.0.1", false},
      {"::ffff:203.0.113.5", true},
      // Test and benchmarking ranges are global unicast: hints and verdicts
      // from a lab built on them count.
      {"198.18.0.1", true},   {"198.19.255.254", true},  {"192.0.2.1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(publicMapped(ip(c.ip)), c.pub) << c.ip;
  }
  // A default-constructed address is never public.
  EXPECT_FALSE(publicMapped(IPAddr()));
}

TEST(NATClass, ClassifyNAT) {
  auto cls = [](std::vector<std::string> v) {
    std::vector<IPPort> m;
    for (auto& s : v) m.push_back(ap(s));
    return classifyNAT(m);
  };
  EXPECT_EQ(cls({}), "");
  EXPECT_EQ(cls({"203.0.113.5:1"}), "");
  EXPECT_EQ(cls({"203.0.113.5:1", "203.0.113.5:1"}), "easy");
  // The third answer's other port turns easy into hard.
  EXPECT_EQ(cls({"203.0.113.5:1", "203.0.113.5:1", "203.0.113.5:2"}), "hard");
  // Differing public IPs give no verdict.
  EXPECT_EQ(cls({"203.0.113.5:1", "203.0.113.6:1"}), "");
  EXPECT_EQ(cls({"203.0.113.5:1", "10.0.0.1:1", "100.64.0.1:1"}), "");
  // The private answer is ignored, leaving two matching public ones.
  EXPECT_EQ(cls({"203.0.113.5:1", "10.0.0.1:2", "203.0.113.5:1"}), "easy");
}

TEST(Endpoints, InterfaceAddressesOfThisMachine) {
  auto addrs = interfaceIPv4Addrs();
  ASSERT_TRUE(addrs) << addrs.error().message();
  // Every Linux machine has its loopback interface.
  EXPECT_NE(std::find(addrs->begin(), addrs->end(), ip("127.0.0.1")), addrs->end());
  for (const auto& a : *addrs) EXPECT_TRUE(a.is4());
}

}  // namespace
}  // namespace merivane::magicsock
