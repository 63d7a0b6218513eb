// One TCP or TLS connection with blocking operations for the threads of
// callers and handlers. TLS connections and the dial are driven on the
// package's I/O thread; once connected, a plain TCP connection reads and
// writes on the caller's own thread, which saves two thread switches per
// operation. Every operation takes a context: when it ends first, the
// connection is closed and the operation fails with the context's error
// (kind "context").
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"
#include "tlspin/tlspin.h"

namespace merivane::http::detail {

// The I/O thread shared by every client and server of the process.
boost::asio::io_context& ioContext();

using StringBody = boost::beast::http::string_body;
using ResponseParser = boost::beast::http::response_parser<StringBody>;
using RequestParser = boost::beast::http::request_parser<StringBody>;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using TlsStream = boost::asio::ssl::stream<Socket>;

  // Resolves host, connects to port and, with tls, does the TLS handshake
  // checking the certificate for host.
  static base::Result<std::shared_ptr<Conn>> dial(const std::string& host, uint16_t port,
                                                  const tlspin::ContextPtr& tls,
                                                  const base::Context& ctx);
  // A connection a server accepted; with tls, handshakeServer comes next.
  static std::shared_ptr<Conn> accepted(Socket s, const tlspin::ContextPtr& tls);

  explicit Conn(Socket s);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Status handshakeServer(const base::Context& ctx);

  base::Status writeAll(std::string_view data, const base::Context& ctx);
  // head then body, without joining them first (a message and its body).
  base::Status writeAll(std::string_view head, std::string_view body, const base::Context& ctx);
  // Bytes already buffered come first; then one read from the network.
  base::Result<size_t> readSome(std::span<uint8_t> buf, const base::Context& ctx);

  base::Status readHeader(ResponseParser& p, const base::Context& ctx);
  base::Status readBody(ResponseParser& p, const base::Context& ctx);
  base::Status readHeader(RequestParser& p, const base::Context& ctx);
  base::Status readBody(RequestParser& p, const base::Context& ctx);

  // Asynchronous use on the package's I/O thread, for carrying many
  // connections without a thread each: handler(error, bytes) runs on the I/O
  // thread. Bytes already buffered come first. Once a connection is used
  // this way, its blocking operations are not used any more; one read and
  // one write at a time.
  using AsyncHandler = std::function<void(const boost::system::error_code&, size_t)>;
  void asyncReadSome(std::span<uint8_t> buf, AsyncHandler h);
  void asyncWrite(std::span<const uint8_t> data, AsyncHandler h);

  // Closes the connection; pending operations fail. Any thread.
  void close();
  bool closed() const { return closed_; }

  // For an idle connection: not closed, nothing buffered and nothing (not
  // even the peer's close) waiting on the socket.
  bool idleUsable();

  // Bytes read from the network but not yet consumed.
  size_t buffered() const { return buf_.size(); }
  const std::string& peer() const { return peer_; }
  bool tls() const { return s_.index() == 1; }

 private:
  template <class Parser>
  base::Status readMessage(Parser& p, bool headerOnly, const base::Context& ctx);
  // Runs op (which reports through its error_code) on this thread, closing
  // the connection if ctx ends meanwhile.
  void goDirect();
  // Before the first asynchronous operation (I/O thread).
  void goAsync();
  template <class Op>
  boost::system::error_code onThisThread(const base::Context& ctx, Op&& op);
  Socket& lowest();
  base::Error ioError(const boost::system::error_code& ec, const base::Context& ctx) const;

  std::unique_ptr<boost::asio::ssl::context> sslCtx_;
  std::variant<Socket, TlsStream> s_;
  boost::beast::flat_buffer buf_;
  std::atomic<bool> closed_{false};
  // Plain TCP, connected: I/O on the caller's thread; close() shuts the
  // socket down and the descriptor is released with the object.
  bool direct_ = false;
  bool async_ = false;  // I/O thread only
  std::string peer_;
};

// An upgraded connection as a raw stream. Destroying it closes the
// connection.
class ConnStream : public Stream {
 public:
  explicit ConnStream(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  ~ConnStream() override { c_->close(); }
  base::Result<size_t> read(std::span<uint8_t> buf, const base::Context& ctx) override {
    return c_->readSome(buf, ctx);
  }
  base::Status write(std::span<const uint8_t> data, const base::Context& ctx) override {
    return c_->writeAll(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), ctx);
  }
  void close() override { c_->close(); }
  // For asynchronous use (Conn::asyncReadSome, asyncWrite).
  const std::shared_ptr<Conn>& conn() const { return c_; }
  using Stream::read;
  using Stream::write;

 private:
  std::shared_ptr<Conn> c_;
};

// The text of an I/O error as messages show it ("connection refused").
std::string errorText(const boost::system::error_code& ec);

}  // namespace merivane::http::detail
