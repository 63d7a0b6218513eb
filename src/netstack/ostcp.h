// Operating-system TCP sockets behind the Conn and Listener interfaces, so
// that OS and stack connections can be proxied into each other.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "netstack/conn.h"

namespace merivane::netstack {

class OsTcpConn final : public Conn {
 public:
  explicit OsTcpConn(int fd);  // takes the descriptor
  ~OsTcpConn() override;
  OsTcpConn(const OsTcpConn&) = delete;
  OsTcpConn& operator=(const OsTcpConn&) = delete;

  base::Result<size_t> read(std::span<uint8_t> buf) override;
  base::Result<size_t> write(std::span<const uint8_t> buf) override;
  base::Status closeWrite() override;
  void close() override;
  void setReadDeadline(Deadline d) override;
  void setWriteDeadline(Deadline d) override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;
  // Gives up the descriptor to the caller (nothing else may be called after).
  int release();

 private:
  // Waits until fd is ready for events or the deadline passes.
  base::Status waitReady(short events, const Deadline& d);
  int fd_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // guards the deadlines
  Deadline rd_, wd_;
};

class OsTcpListener final : public Listener {
 public:
  // Listens on "host:port" (host may be a name, empty for all addresses).
  // Errors read "listen tcp ADDR: ...".
  static base::Result<std::unique_ptr<OsTcpListener>> listen(const std::string& hostPort);
  ~OsTcpListener() override;

  base::Result<std::unique_ptr<Conn>> accept() override;
  void close() override;
  // The bound address, e.g. "127.0.0.1:8080".
  std::string addr() const override;

 private:
  explicit OsTcpListener(int fd) : fd_(fd) {}
  int fd_;
  std::atomic<bool> closed_{false};
};

// Connects to "host:port" within timeout (0: the system's own limit). Errors
// read "dial tcp ADDR: ...".
base::Result<std::unique_ptr<Conn>> osDialTCP(const std::string& hostPort, std::chrono::milliseconds timeout);

// Splits "host:port", "[v6]:port" or ":port" as the usual network
// libraries do; the error reads "address X: missing port in address" and
// the like.
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostPort);

}  // namespace merivane::netstack
