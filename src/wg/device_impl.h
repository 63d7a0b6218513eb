// The engine's insides, shared by the data path (device.cpp) and the
// configuration text (uapi.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "wg/allowedips.h"
#include "wg/chan.h"
#include "wg/device.h"
#include "wg/noise.h"
#include "wg/queue.h"
#include "wg/ratelimiter.h"
#include "wg/replay.h"

namespace merivane::wg {

using namespace std::chrono_literals;

inline constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);
inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr int kMaxTimerHandshakes = 90 / 5;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kKeepaliveTimeout = 10s;
inline constexpr auto kHandshakeInitiationRate = 20ms;
// After crossed initiations, the side with the larger key starts again this
// soon (past the other side's initiation rate); the other side only if
// nothing came by the fallback.
inline constexpr auto kCrossedRestart = 50ms;
inline constexpr auto kCrossedFallback = 1s;
inline constexpr auto kUnderLoadAfter = 1s;
inline constexpr size_t kMaxBatch = 128;
inline constexpr size_t kStagedCap = 128;
// Batches this small are encrypted or decrypted by the thread that made them:
// one thread hand-off less for latency-bound traffic.
inline constexpr size_t kInlineCrypto = 2;
inline constexpr size_t kBufSize = kHeadroom + 65535 + 32;
inline constexpr size_t kHandshakeQueueCap = 1024;
inline constexpr int kMaxMtu = 65535;

// The plaintext length of a transport message for a packet of len bytes:
// padded to a multiple of 16, but not past the tunnel MTU (0: no MTU known).
size_t paddedLength(size_t len, size_t mtu);

struct Buf {
  alignas(64) uint8_t data[kBufSize];
};

// Buffers for packets: reused, never freed while the device lives.
class BufferPool {
 public:
  ~BufferPool();
  Buf* get();
  void put(Buf* b);
  void putMany(Buf* const* bs, size_t n);

 private:
  std::mutex mu_;
  std::vector<Buf*> free_;
  std::vector<Buf*> all_;
};

struct Peer;

struct Keypair {
  // Keyed once; they wipe their keys when the keypair goes.
  crypto::Aead send;
  crypto::Aead recv;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  bool initiator = false;
  Mono created{};
  std::atomic<uint64_t> sendNonce{0};
  ReplayFilter replay;  // only the inbound thread touches it
};

// A group of packets for one peer and one keypair, in flight between the
// thread that made it, a crypto worker and the thread that delivers it in
// order.
struct Batch {
  bool outbound = true;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> kp;
  size_t n = 0;
  bool hasData = false;
  Buf* bufs[kMaxBatch];
  size_t lens[kMaxBatch];    // outbound: plaintext length; after crypto: datagram / plaintext length
  uint64_t counters[kMaxBatch];
  bool ok[kMaxBatch];
  // Inbound: where each packet came from. The peer's endpoint follows only
  // packets that decrypted and passed the replay check.
  EndpointPtr srcs[kMaxBatch];
  Mono born{};  // when the batch entered the engine's queues
  std::atomic<uint32_t> done{0};
  void reset() {
    peer.reset();
    kp.reset();
    if (!outbound) {
      for (size_t i = 0; i < n; ++i) srcs[i].reset();
    }
    n = 0;
    hasData = false;
    done.store(0, std::memory_order_relaxed);
  }
};

struct HandshakeMsg {
  uint8_t data[noise::kInitiationSize];
  size_t len = 0;
  EndpointPtr src;
};

using OptMono = std::optional<Mono>;

struct Peer : std::enable_shared_from_this<Peer> {
  crypto::Key remoteStatic{};

  // Guards everything below up to sendMu.
  std::mutex mu;
  noise::Handshake hs;
  std::shared_ptr<Keypair> prev, cur, next;
  EndpointPtr endpoint;
  uint16_t keepaliveInterval = 0;
  std::atomic<bool> removed{false};
  // Timers (deadlines by the device clock).
  OptMono retransmitHandshake, sendKeepalive, newHandshake, zeroKeys, persistentKeepalive;
  int handshakeAttempts = 0;
  bool needAnotherKeepalive = false;
  bool sentLastMinuteHandshake = false;
  Mono lastSentHandshake{};
  bool haveSentHandshake = false;
  // Our own initiation when the peer's crossed it: still indexed, so that
  // the answer to it shows the crossing.
  uint32_t abandonedIndex = 0;
  bool crossed = false;  // the next retransmission restarts after crossing

  noise::CookieGenerator cookies;

  // Guards the staged packets and the order of nonces handed to the sender.
  std::mutex sendMu;
  struct Staged {
    Buf* buf;
    size_t len;
  };
  Staged staged[kStagedCap];
  size_t stagedHead = 0, stagedCount = 0;

  // Packets of this peer between the staging ring and the socket (out) and
  // between the socket and the tunnel device (in), and the controllers that
  // keep their wait short: outCtl is used under the device's outMu, inCtl
  // under its inMu.
  std::atomic<uint32_t> outQueued{0}, inQueued{0};
  QueueControl outCtl, inCtl;

  std::atomic<uint64_t> rxBytes{0}, txBytes{0};
  std::atomic<int64_t> lastHandshakeNs{0};  // wall time, ns since epoch
  std::atomic<uint64_t> handshakes{0};
};

struct IndexEntry {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> kp;  // null while the index names a handshake
};

struct Device::Impl : std::enable_shared_from_this<Device::Impl> {
  Impl(std::shared_ptr<TunDevice> t, std::shared_ptr<Bind> b, DeviceOptions o);

  std::shared_ptr<TunDevice> tun;
  std::shared_ptr<Bind> bind;
  DeviceOptions opts;
  base::Logf log, vlog;
  std::shared_ptr<Clock> clock;

  // Configuration and peers. Order of locks: cfgMu, then peersMu, then a
  // peer's mu, then idxMu / ipsMu.
  std::mutex cfgMu;  // one configuration change at a time; up/down/close
  mutable std::shared_mutex peersMu;
  noise::Identity identity;  // under peersMu
  std::map<crypto::Key, std::shared_ptr<Peer>> peers;
  uint16_t listenPort = 0;
  uint16_t actualPort = 0;
  uint32_t fwmark = 0;
  noise::CookieChecker cookieChecker;

  mutable std::shared_mutex ipsMu;
  AllowedIps ips;

  mutable std::shared_mutex idxMu;
  std::unordered_map<uint32_t, IndexEntry> idx;

  std::atomic<bool> upFlag{false};
  std::atomic<int> mtu{0};  // the tunnel device's, for padding
  std::atomic<bool> closed{false};

  BufferPool pool;
  std::mutex batchMu;
  std::vector<Batch*> freeBatches, allBatches;

  Chan<Batch*> work{0};
  Chan<Batch*> outOrder{512};
  Chan<Batch*> inOrder{512};
  // Whoever hands batches to the socket layer (outMu) or to the tunnel device
  // (inMu) holds the lock for it; the pending counts are the batches queued
  // for the sender and inbound threads and not yet handed over. With none
  // pending, the thread that made a small batch hands it over itself, which
  // spares latency-bound traffic two thread wake-ups per packet and keeps
  // the order of each peer's packets.
  std::mutex outMu, inMu;
  std::atomic<size_t> outPending{0}, inPending{0};
  Chan<std::unique_ptr<HandshakeMsg>> handshakes{kHandshakeQueueCap};
  Mono underLoadUntil{};
  RateLimiter limiter;  // initiations per source address while under load

  std::vector<std::thread> threads;    // workers, tun reader, sender, inbound, handshake, timer
  std::vector<std::thread> receivers;  // one per receive function of the open socket layer
  std::mutex timerMu;
  std::condition_variable timerCv;

  struct Drops {
    std::atomic<uint64_t> invalidMessage{0}, unknownReceiver{0}, decryptFailed{0}, replayed{0},
        expiredKey{0}, badInner{0}, disallowedSource{0}, noPeer{0}, badHandshake{0},
        cookieRepliesSent{0}, rateLimited{0}, queueFull{0}, queueDelay{0};
  } drops;

  void start();
  void shutdown();
  Status setUp();
  Status setDown();
  void readMtu();
  void tunEvents();

  Mono now() const { return clock->mono(); }

  // Batches.
  Batch* getBatch();
  void putBatch(Batch* b);

  // Indices.
  uint32_t newIndex(const std::shared_ptr<Peer>& p, const std::shared_ptr<Keypair>& kp);
  void dropIndex(uint32_t i);
  void setIndexKeypair(uint32_t i, const std::shared_ptr<Keypair>& kp);

  // Peers.
  std::shared_ptr<Peer> newPeerLocked(const crypto::Key& pub);  // peersMu held exclusively
  void removePeerLocked(std::shared_ptr<Peer> p);                 // peersMu held exclusively
  void zeroPeerLocked(Peer& p);                                   // p.mu held
  void expireCurrentKeypairsLocked(Peer& p);                      // p.mu held
  std::vector<std::shared_ptr<Peer>> peerList() const;

  // Sending.
  void stagePacket(Peer& p, Buf* b, size_t len);
  void sendStaged(const std::shared_ptr<Peer>& p);
  void sendKeepalive(const std::shared_ptr<Peer>& p);
  void sendHandshakeInitiation(const std::shared_ptr<Peer>& p, bool retry);
  void sendRaw(const std::shared_ptr<Peer>& p, const uint8_t* data, size_t len);
  void keepKeyFreshSending(const std::shared_ptr<Peer>& p);
  void keepKeyFreshReceiving(const std::shared_ptr<Peer>& p);
  void flushStaged(Peer& p);
  // Drops staged packets that would take the peer past its cap (sendMu held).
  void dropOverCapLocked(Peer& p);

  // Timer hooks; the peer's mu is held.
  Mono jitter(std::chrono::nanoseconds base);
  void timersDataSentLocked(Peer& p);
  void timersDataReceivedLocked(Peer& p);
  void timersAnySentLocked(Peer& p);
  void timersAnyReceivedLocked(Peer& p);
  void timersTraversalLocked(Peer& p);
  void timersHandshakeInitiatedLocked(Peer& p);
  void timersHandshakeCompleteLocked(Peer& p);
  void timersSessionDerivedLocked(Peer& p);
  void runTimers();
  void fireTimers(const std::shared_ptr<Peer>& p);

  // Threads.
  void tunReader();
  void worker();
  void crypt(Batch* b);  // encrypts or decrypts the batch and marks it done
  void sender();
  void inbound();
  void handshakeLoop();
  void timerLoop();
  void receiver(ReceiveFunc fn);

  void handleHandshake(HandshakeMsg& m, bool underLoad);
  void deliverInbound(Batch* b, std::vector<std::span<uint8_t>>& out);
  // Hand a finished batch to the socket layer (outMu held) or the tunnel
  // device (inMu held) and recycle it.
  void transmitLocked(Batch* b, std::vector<std::span<const uint8_t>>& spans);
  void receiveLocked(Batch* b, std::vector<std::span<uint8_t>>& out);

  // Socket layer.
  Status openBindLocked();  // cfgMu held
  void closeBindLocked();   // cfgMu held

  // Configuration text.
  Status ipcSet(std::string_view text);
  std::string ipcGet();
  Status setPrivateKeyLocked(const crypto::Key& k);  // cfgMu held
};

}  // namespace merivane::wg
