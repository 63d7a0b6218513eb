// Datagrams from the network: classification, handshake message opening,
// cookie checks and replies, and the replay window, on arbitrary bytes.
#include <cstdint>
#include <cstring>

#include "wg/noise.h"
#include "wg/replay.h"

using namespace merivane::wg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The identity is built once per process; the masks on the first and last private-key bytes
  // clamp it in the usual Curve25519 way before the public key is derived from it.
  static noise::Identity self = [] {
    noise::Identity i;
    i.priv.fill(0x41);
    i.priv[0] &= 248;
    i.priv[31] = (i.priv[31] & 127) | 64;
    i.pub = crypto::publicKey(i.priv);
    i.set = true;
    return i;
  }();
  // The checker is made once on the heap and kept through a static reference, so its state carries
  // over from one input to the next.
  static noise::CookieChecker& checker = *[] {
    auto* c = new noise::CookieChecker;
    c->init(self.pub);
    return c;
  }();
  std::span<const uint8_t> msg(data, size);
  auto now = std::chrono::steady_clock::now();
  switch (noise::classify(msg)) {
    case noise::MessageKind::kInitiation:
      checker.checkMac1(msg);
      checker.checkMac2(msg, msg.first(6), now);
      (void)noise::openInitiation(self, data);
      break;
    case noise::MessageKind::kResponse: {
      // A real initiation is created toward our own public key first, so consumeResponse finds a
      // handshake in progress to match the datagram against.
      noise::Handshake hs;
      hs.remoteStatic = self.pub;
      uint8_t init[noise::kInitiationSize];
      noise::createInitiation(self, hs, 1, std::chrono::system_clock::now(), init);
      (void)noise::consumeResponse(self, hs, data);
      uint8_t reply[noise::kCookieReplySize];
      checker.createReply(msg, 7, msg.first(6), now, reply);
      break;
    }
    case noise::MessageKind::kCookieReply: {
      noise::CookieGenerator gen;
      gen.init(self.pub);
      uint8_t init[noise::kInitiationSize] = {};
      // The generator adds MACs to a zeroed initiation before the reply is consumed.
      gen.addMacs(init, now);
      (void)gen.consumeReply(data, now);
      break;
    }
    case noise::MessageKind::kTransport: {
      ReplayFilter f;
      // Reads little-endian 64-bit counters from offset 8 in whole 8-byte steps; with size 24 it
      // checks the counters at offsets 8 and 16 and stops at 24.
      for (size_t at = 8; at + 8 <= size; at += 8) f.validate(noise::loadLE64(data + at), ~uint64_t(0) - 8192);
      break;
    }
    default:
      break;
  }
  return 0;
}
