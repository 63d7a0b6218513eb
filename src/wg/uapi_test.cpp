// The configuration text: set and get, peer editing lines, and errors that
// leave the configuration as it was.
#include <gtest/gtest.h>

#include "wg/test_util.h"

namespace merivane::wg {
namespace {

using testing::hexKey;

// Each test builds a device over an in-memory tunnel and bind, with no timer thread. The device is
// never brought up, so listen_port is only stored, no socket opens, and the counters stay zero.
class UapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceOptions o;
    o.logf = base::Logf::discard();
    o.timerThread = false;
    dev = std::make_unique<Device>(std::make_shared<MemTun>(), std::make_shared<MemBind>(std::make_shared<MemNet>()), o);
  }
  // Dereferences ipcGet's result, so it assumes the call succeeds.
  std::string get() { return *dev->ipcGet(); }
  std::unique_ptr<Device> dev;
  crypto::Key priv = crypto::generatePrivateKey();
  crypto::Key peer1 = crypto::publicKey(crypto::generatePrivateKey());
  crypto::Key psk = crypto::generatePrivateKey();
};

TEST_F(UapiTest, SetThenGet) {
  ASSERT_TRUE(dev->ipcSet(fmt::format(
      "private_key={}\nlisten_port=51820\nfwmark=7\npublic_key={}\npreshared_key={}\nendpoint=mem:1234\n"
      "persistent_keepalive_interval=25\nreplace_allowed_ips=true\nallowed_ip=10.1.0.0/16\nallowed_ip=fd00::5/128\n"
      "protocol_version=1\n",
      hexKey(priv), hexKey(peer1), hexKey(psk))));
  // The expected text follows ipcGet's order: interface lines first, then for the peer its
  // preshared key, version, endpoint, handshake time, byte counters, keepalive interval and
  // allowed IPs. The handshake time and counters are 0 because the device never ran.
  EXPECT_EQ(get(), fmt::format("private_key={}\nlisten_port=51820\nfwmark=7\npublic_key={}\npreshared_key={}\n"
                               "protocol_version=1\nendpoint=mem:1234\nlast_handshake_time_sec=0\n"
                               "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
                               "persistent_keepalive_interval=25\nallowed_ip=10.1.0.0/16\nallowed_ip=fd00::5/128\n",
                               hexKey(priv), hexKey(peer1), hexKey(psk)));
  EXPECT_EQ(*dev->publicKey(), crypto::publicKey(priv));

  // The socket protocol wraps the same text.
  std::string answer = dev->ipcHandle("get=1\n\n");
  EXPECT_EQ(answer, get() + "errno=0\n\n");
  // fwmark=0 stores 0, and ipcGet omits a zero mark, so the line disappears.
  EXPECT_EQ(dev->ipcHandle("set=1\nfwmark=0\n\n"), "errno=0\n\n");
  EXPECT_EQ(get().find("fwmark"), std::string::npos);
  // An unknown interface key fails with EINVAL (22), and an unknown operation on the next line
  // gets the same number.
  EXPECT_EQ(dev->ipcHandle("set=1\nbogus=1\n\n"), "errno=22\n\n");
  EXPECT_EQ(dev->ipcHandle("what=1\n\n"), "errno=22\n\n");
}

TEST_F(UapiTest, PeerEditing) {
  crypto::Key peer2 = crypto::publicKey(crypto::generatePrivateKey());
  ASSERT_TRUE(dev->ipcSet(fmt::format("private_key={}\npublic_key={}\nallowed_ip=10.0.0.1/32\nallowed_ip=10.0.0.2/32\n"
                                      "public_key={}\nallowed_ip=10.0.0.3/32\n",
                                      hexKey(priv), hexKey(peer1), hexKey(peer2))));
  EXPECT_EQ(dev->peerStats().size(), 2u);

  // update_only does not create a peer.
  crypto::Key peer3 = crypto::publicKey(crypto::generatePrivateKey());
  // peer3 is created by its public_key line and removed again by update_only. The count stays 2
  // and its allowed_ip reaches no peer.
  ASSERT_TRUE(dev->ipcSet(fmt::format("public_key={}\nupdate_only=true\nallowed_ip=10.9.9.9/32\n", hexKey(peer3))));
  EXPECT_EQ(dev->peerStats().size(), 2u);
  EXPECT_EQ(get().find("10.9.9.9"), std::string::npos);

  // Moving an allowed IP to another peer, replacing a peer's list, removing.
  ASSERT_TRUE(dev->ipcSet(fmt::format("public_key={}\nallowed_ip=10.0.0.1/32\n", hexKey(peer2))));
  ASSERT_TRUE(dev->ipcSet(fmt::format("public_key={}\nreplace_allowed_ips=true\nallowed_ip=10.0.0.4/32\n", hexKey(peer1))));
  std::string g = get();
  // Cuts the listing from a peer's public_key line up to the next one, or to the end for the last
  // peer, so each check sees only that peer's lines.
  auto section = [&](const crypto::Key& k) {
    auto at = g.find("public_key=" + hexKey(k));
    auto end = g.find("public_key=", at + 1);
    return g.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  EXPECT_NE(section(peer1).find("allowed_ip=10.0.0.4/32"), std::string::npos);
  EXPECT_EQ(section(peer1).find("allowed_ip=10.0.0.2/32"), std::string::npos);
  EXPECT_NE(section(peer2).find("allowed_ip=10.0.0.1/32"), std::string::npos);

  ASSERT_TRUE(dev->ipcSet(fmt::format("public_key={}\nremove=true\n", hexKey(peer1))));
  EXPECT_EQ(dev->peerStats().size(), 1u);
  ASSERT_TRUE(dev->ipcSet("replace_peers=true\n"));
  EXPECT_TRUE(dev->peerStats().empty());
  // A peer with the device's own key is ignored.
  ASSERT_TRUE(dev->ipcSet(fmt::format("public_key={}\nallowed_ip=10.0.0.8/32\n", hexKey(crypto::publicKey(priv)))));
  // The public_key line naming the device's own key makes a dummy section, so no peer appears and
  // the allowed_ip line is discarded.
  EXPECT_TRUE(dev->peerStats().empty());
}

// Each case must fail with its errno and leave ipcGet's output unchanged byte for byte, because in
// every case the bad line is the first one that would change anything.
TEST_F(UapiTest, ErrorsLeaveConfigurationUnchanged) {
  ASSERT_TRUE(dev->ipcSet(fmt::format("private_key={}\nlisten_port=1000\npublic_key={}\nendpoint=mem:9\n"
                                      "allowed_ip=10.0.0.0/24\npersistent_keepalive_interval=5\n",
                                      hexKey(priv), hexKey(peer1))));
  const std::string before = get();
  std::string peer = "public_key=" + hexKey(peer1) + "\n";
  struct Case {
    std::string text;
    int errnoValue;
  };
  // Cases that begin with peer1's public_key line only select an existing peer. The last case
  // shows that an interface key is rejected once a peer section has started. 71 appears only for
  // the line without '='.
  std::vector<Case> cases = {
      {"private_key=zz\n", 22},
      {"private_key=" + std::string(63, 'a') + "\n", 22},
      {"listen_port=70000\n", 22},
      {"listen_port=-1\n", 22},
      {"fwmark=x\n", 22},
      {"replace_peers=false\n", 22},
      {"bogus=1\n", 22},
      {"no equals sign\n", 71},
      {"public_key=abcd\n", 22},
      {peer + "endpoint=nonsense\n", 22},
      {peer + "allowed_ip=10.0.0.0/33\n", 22},
      {peer + "allowed_ip=banana\n", 22},
      {peer + "persistent_keepalive_interval=70000\n", 22},
      {peer + "preshared_key=12\n", 22},
      {peer + "protocol_version=2\n", 22},
      {peer + "remove=yes\n", 22},
      {peer + "update_only=1\n", 22},
      {peer + "replace_allowed_ips=false\n", 22},
      {peer + "listen_port=5\n", 22},  // interface key among peer lines
  };
  for (auto& c : cases) {
    auto st = dev->ipcSet(c.text);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().sysErrno(), c.errnoValue) << c.text;
    EXPECT_EQ(get(), before) << c.text;
  }
  // Lines before the bad one stay applied; the bad one and the rest do not.
  ASSERT_FALSE(dev->ipcSet("fwmark=3\nlisten_port=x\nfwmark=4\n"));
  // No rollback: fwmark=3 is applied, listen_port=x fails with EINVAL, and fwmark=4 is never read.
  EXPECT_NE(get().find("fwmark=3\n"), std::string::npos);
}

}  // namespace
}  // namespace merivane::wg
