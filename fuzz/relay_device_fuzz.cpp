// Fuzzes the device's side of the relay path: frames that relays send to
// this device (acknowledgements, payloads from peers, probe answers,
// anything else), taken by a real magic socket through its tunnel receive
// path, with discovery payloads going on to discovery handling.
//
// Input: records of one selector byte (bits 0-1: which address the frame
// comes from: the home relay, the other relay of the list, the home relay
// again, an address that is no relay; bits 2-7: seconds the clock moves
// first), a 2-byte big-endian length and that many frame bytes (fewer at
// the end of the input). At most 64 frames per input.
//
// One socket serves every input (opening one per input would measure the
// system, not the parser); its state is bounded by design (one known peer,
// two relays). Each frame is followed by a marker payload from the known
// peer, so the harness knows exactly what the frame produced: a frame is
// delivered to the engine if and only if it is a payload frame naming the
// known peer that carries no discovery message, and then with exactly the
// bytes after its header and the peer as endpoint. Nothing may crash.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "magicsock/conn.h"
#include "magicsock/relay.h"
#include "proto/disco.h"
#include "wg/clock.h"
#include "wg/crypto.h"

using namespace merivane;
using namespace std::chrono_literals;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Rig {
  std::shared_ptr<wg::ManualClock> clock = std::make_shared<wg::ManualClock>();
  proto::Key peer;
  std::unique_ptr<magicsock::Conn> conn;
  wg::ReceiveFunc tunnel;
  proto::IPPort sources[4];
  uint64_t markers = 0;

  Rig() {
    if (sodium_init() < 0) std::abort();
    magicsock::PrivateKeyBytes priv{}, peerPriv{};
    priv.fill(0x41);
    peerPriv.fill(0x42);
    auto selfPub = wg::crypto::publicKey(priv);
    auto peerPub = wg::crypto::publicKey(peerPriv);
    peer = proto::Key(std::span<const uint8_t, 32>(peerPub));

    magicsock::Options o;
    o.Self = proto::Key(std::span<const uint8_t, 32>(selfPub));
    o.Private = priv;
    o.Logf = base::Logf::discard();
    o.BindIP = "127.0.0.1";
    o.Clock = clock;
    // Nothing is written on the socket: hellos, probes and discovery
    // answers stay in the process.
    o.SendFilterForTests = [](std::span<const uint8_t>, const proto::IPPort&) { return false; };
    conn = std::make_unique<magicsock::Conn>(std::move(o));
    conn->SetPeers({{"p", peer, {}, "", false, false, ""}});
    auto r = conn->open(0);
    check(r.has_value() && r->receivers.size() == 2);
    tunnel = r->receivers[1];
    const char* texts[] = {"127.0.0.1:3478", "127.0.0.1:3479", "127.0.0.1:3478", "127.0.0.1:9"};
    for (int i = 0; i < 4; i++) sources[i] = *proto::parseIPPort(texts[i]);
    conn->setRelayState(sources[0], {sources[0], sources[1]});
  }

  // A payload frame from the known peer that the engine must get.
  std::vector<uint8_t> marker() {
    std::string text = "marker " + std::to_string(++markers);
    std::vector<uint8_t> payload(4 + text.size(), 0);
    payload[0] = 4;  // looks like a WireGuard data message, not discovery
    std::memcpy(payload.data() + 4, text.data(), text.size());
    std::vector<uint8_t> f;
    magicsock::payloadFrame(f, payload, peer, sources[0], proto::IPPort());
    return f;
  }

  // Queues frame and a marker after it, then takes what the engine gets up
  // to the marker: at most one delivery, which is returned.
  std::optional<std::vector<uint8_t>> feed(std::span<const uint8_t> frame, const proto::IPPort& from) {
    auto m = marker();
    check(conn->queueTunnelFrame(from, frame));
    check(conn->queueTunnelFrame(sources[0], m));
    std::optional<std::vector<uint8_t>> got;
    static std::vector<uint8_t> store(65535);
    const std::span<const uint8_t> expectMarker(m.data() + magicsock::kRelayDeliverHeader,
                                                m.size() - magicsock::kRelayDeliverHeader);
    for (;;) {
      std::span<uint8_t> bufs[1] = {store};
      size_t sizes[1] = {0};
      wg::EndpointPtr eps[1];
      auto n = tunnel(bufs, sizes, eps);
      check(n.has_value() && *n == 1 && eps[0]);
      check(eps[0]->dstToString() == "pk:" + peer.hex());
      std::span<const uint8_t> b(store.data(), sizes[0]);
      if (std::equal(b.begin(), b.end(), expectMarker.begin(), expectMarker.end())) return got;
      check(!got);  // one frame, one delivery at most
      got.emplace(b.begin(), b.end());
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig();  // kept for the whole run
  std::span<const uint8_t> in(data, size);
  for (int frames = 0; frames < 64 && in.size() >= 3; frames++) {
    uint8_t sel = in[0];
    size_t len = std::min<size_t>(size_t(in[1]) << 8 | in[2], in.size() - 3);
    auto frame = in.subspan(3, len);
    in = in.subspan(3 + len);
    rig->clock->advance(std::chrono::seconds(sel >> 2));

    auto got = rig->feed(frame, rig->sources[sel & 3]);

    bool expected = false;
    if (frame.size() >= magicsock::kRelayDeliverHeader && frame[0] == magicsock::kRelayDeliver) {
      auto payload = frame.subspan(magicsock::kRelayDeliverHeader);
      expected = std::equal(rig->peer.bytes.begin(), rig->peer.bytes.end(), frame.begin() + 1) &&
                 !proto::IsDisco(payload) && !proto::IsSealedDisco(payload);
    }
    check(got.has_value() == expected);
    if (got) {
      auto payload = frame.subspan(magicsock::kRelayDeliverHeader);
      check(std::equal(got->begin(), got->end(), payload.begin(), payload.end()));
    }
  }
  // The status keeps working whatever came in.
  (void)rig->conn->Status();
  return 0;
}
