// A running agent whose organization has the SIEM agent turned on: the
// development coordination server (in this process) tunnels to a TCP echo
// server on loopback that stands in for the manager. The agent's policy loop
// installs the (stand-in) SIEM agent, enrolls it and opens the local
// listener; several connections at once to that listener carry megabytes
// both ways through the server and back.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/fakecoord_test.h"
#include "base/file.h"
#include "coord/server.h"
#include "wazuh/fakeinstaller_test.h"
#include "wg/memory.h"

namespace merivane {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using agent::testing::LogLines;
using agent::testing::TempDir;
using ::testing::HasSubstr;

// Checks cond at least once, then every 20 ms. It returns false only when a check fails after the
// limit has passed.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The manager: echoes every connection's bytes.
class EchoServer {
 public:
  // Listens on a loopback port chosen by the system. The accept loop runs on thread_ and starts
  // one echo thread per connection.
  EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        auto s = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*s, ec);
        // The stop flag is read only after accept returns. The destructor's dummy connection makes
        // accept return, and the loop then ends without serving that connection.
        if (ec || stopping_) return;
        // Each echo thread shares ownership of its socket. conns_ grows only on the accept thread,
        // and the destructor joins that thread before it walks the list.
        conns_.emplace_back([s] {
          std::vector<char> buf(64 * 1024);
          boost::system::error_code e;
          for (;;) {
            // Reads up to 64 KiB and writes exactly those n bytes back before reading again. End
            // of stream or any error ends the connection.
            size_t n = s->read_some(asio::buffer(buf), e);
            if (e) break;
            asio::write(*s, asio::buffer(buf.data(), n), e);
            if (e) break;
          }
          s->close(e);
        });
      }
    });
  }
  // Order matters: set stopping_, wake the blocking accept with a connection of its own, join the
  // accept thread, then join each echo thread. An echo thread ends only when its peer closes or
  // errors.
  ~EchoServer() {
    stopping_ = true;
    tcp::socket poke(io_);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

TEST(Wazuh, PolicyInstallsEnrollsAndTunnelsToTheManager) {
  EchoServer manager;
  coord::Options o;
  o.authKey = "wazuh-key";
  o.pollHold = 1s;
  // The server tunnels the agent's manager traffic to the echo server.
  o.wazuhManager = manager.addr();
  o.log = base::Logf::discard();
  coord::Listeners l;
  l.http = "127.0.0.1:0";
  auto srv = coord::Server::start(std::move(o), std::move(l));
  ASSERT_TRUE(srv.has_value()) << srv.error().message();

  TempDir dir;
  LogLines log;
  auto inst = std::make_shared<wazuh::testing::FakeInstaller>();
  // The fake installer serves "abc" as the package content.
  inst->packageContent = "abc";
  agent::Config c;
  c.CoordURL = (*srv)->httpURL();
  c.AuthKey = "wazuh-key";
  c.StateDir = dir.path();
  c.Hostname = "laptop";
  c.BindIP = "127.0.0.1";
  c.NoTasks = true;
  c.Logf = log.logf();
  c.WazuhInstaller = inst;
  // Every device request gets an in-memory wg::MemTun, so the test needs no system TUN device.
  c.Device = [](const agent::DeviceConfig&) -> base::Result<std::shared_ptr<wg::TunDevice>> {
    return std::make_shared<wg::MemTun>("mem0", 1280);
  };
  auto a = agent::New(std::move(c));
  a->setWazuhPackage([]() -> std::optional<wazuh::Package> {
    return wazuh::Package{"https://packages.example/wazuh-agent.msi",
                          "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "msi"};
  });
  // The agent's timers run on this manual clock, so the test decides when the policy check
  // happens.
  auto clock = std::make_shared<agent::ManualClock>(base::Time::nowUTC());
  a->setClock(clock);
  auto ctx = base::Context::background().withCancel();
  auto run = std::async(std::launch::async, [&] { return a->Run(ctx); });
  // Runs on every way out of the test, including a failed ASSERT: it cancels the agent and
  // collects Run's result, so the async thread ends before the locals it captures go away.
  struct Stop {
    base::Context ctx;
    std::future<base::Status>& run;
    ~Stop() {
      ctx.cancel();
      if (run.valid()) {
        EXPECT_TRUE(run.get().has_value());
      }
    }
  } stop{ctx, run};
  auto dump = [&] {
    std::string out;
    for (const auto& line : log.lines()) out += "  " + line + "\n";
    return out;
  };

  // The first policy check comes 30 seconds after the first map.
  ASSERT_TRUE(eventually([&] { return a->Ready().done(); })) << dump();
  // Waits until something is blocked on the clock before advancing it. An advance made before the
  // policy loop starts waiting would be missed.
  ASSERT_TRUE(clock->waitForWaiters(1, 10000ms));
  clock->advance(30s);
  ASSERT_TRUE(eventually([&] {
    return a->store().read([](const agent::nodeState& s) { return s.wazuhStatus == "running"; });
  })) << dump();
  uint16_t port = a->wazuhPort();
  ASSERT_NE(port, 0);
  EXPECT_EQ(a->Status().wazuh, "running (Wazuh agent 001)");
  // The configuration written for the SIEM agent points at the agent's local listener port.
  EXPECT_THAT(inst->locked([&] { return inst->writtenConf; }), HasSubstr(fmt::format("<port>{}</port>", port)));
  // The enrolled key line starts with the agent ID 001 and the hostname laptop.
  EXPECT_THAT(inst->locked([&] { return inst->writtenKeyLine; }), ::testing::StartsWith("001 laptop any "));
  // The state file has it too.
  auto text = base::readFile(dir.path() + "/state.json");
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr("\"wazuh_status\": \"running\""));
  // The configured state is stored as the agent ID and the listener port joined by a colon, for
  // example "001:" followed by the port.
  EXPECT_THAT(*text, HasSubstr(fmt::format("\"wazuh_configured\": \"001:{}\"", port)));

  // Eight connections at once, 512 KiB each way on every one.
  constexpr int kConns = 8;
  constexpr size_t kBytes = 512 * 1024;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kConns; ++i) {
    // Each connection fills its buffer from the seed i+1, so no two connections send the same
    // bytes. Returning an empty string means success; any other string describes the failure.
    results.push_back(std::async(std::launch::async, [port, i]() -> std::string {
      std::mt19937 rng(i + 1);
      std::vector<uint8_t> out(kBytes);
      for (auto& b : out) b = static_cast<uint8_t>(rng());
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (ec) return "connect: " + ec.message();
      // Writes in 16 KiB pieces on a separate thread while this thread reads. Writing everything
      // before reading could stall once the echoed bytes fill the buffers.
      std::thread writer([&] {
        boost::system::error_code we;
        for (size_t off = 0; off < out.size(); off += 16 * 1024) {
          asio::write(s, asio::buffer(out.data() + off, std::min<size_t>(16 * 1024, out.size() - off)), we);
          if (we) return;
        }
      });
      std::vector<uint8_t> in(kBytes);
      // asio::read returns only when all 512 KiB have arrived or an error occurs.
      asio::read(s, asio::buffer(in), ec);
      writer.join();
      if (ec) return "read: " + ec.message();
      if (in != out) return "the bytes came back changed";
      s.close(ec);
      return "";
    }));
  }
  for (int i = 0; i < kConns; ++i) {
    // Bounds each connection at 60 seconds, so a stuck tunnel fails the test instead of hanging
    // it.
    ASSERT_EQ(results[i].wait_for(60s), std::future_status::ready) << "connection " << i;
    EXPECT_EQ(results[i].get(), "") << "connection " << i << "\n" << dump();
  }

  // The next minute keeps it running.
  inst->locked([&] { inst->agentState = "connected"; });
  clock->advance(60s);
  EXPECT_EQ(a->Status().wazuh, "running (Wazuh agent 001)");
}

}  // namespace
}  // namespace merivane
