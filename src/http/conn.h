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
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"
#include "tlspin/tlspin.h"

namespace merivane::http::detail {

// The I/O thread shared by every client and server of the process.
boost::asio::io_context& ioContext();

// A string body whose reader appends what arrives to the string (whose
// room init makes from the stated length), where beast's string_body first
// fills the new room with zeros and then copies over them.
struct StringBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& b) : body_(b) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.max_size()) {
        ec = boost::beast::http::error::buffer_overflow;
        return;
      }
      body_.reserve(static_cast<size_t>(*length));
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      size_t extra = boost::beast::buffer_bytes(buffers);
      if (extra > body_.max_size() - body_.size()) {
        ec = boost::beast::http::error::buffer_overflow;
        return 0;
      }
      ec = {};
      for (auto b : boost::beast::buffers_range_ref(buffers)) body_.append(static_cast<const char*>(b.data()), b.size());
      return extra;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};
using ResponseParser = boost::beast::http::response_parser<StringBody>;
using RequestParser = boost::beast::http::request_parser<StringBody>;
// Parsers that hand the body over piece by piece (made from the ones above
// once the header is read).
using BufferBody = boost::beast::http::buffer_body;
using ResponseBodyParser = boost::beast::http::response_parser<BufferBody>;
using RequestBodyParser = boost::beast::http::request_parser<BufferBody>;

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
  // The next bytes of the body into out: at least one, or 0 at its end.
  base::Result<size_t> readBodySome(ResponseBodyParser& p, std::span<uint8_t> out, const base::Context& ctx);
  base::Result<size_t> readBodySome(RequestBodyParser& p, std::span<uint8_t> out, const base::Context& ctx);
  // Exactly n bytes into out, replacing its content and reusing its room:
  // what is buffered first, then straight from the socket with no copy in
  // between. For the body of a message whose header a parser has read and
  // whose length it stated. Direct connections only.
  base::Status readExact(std::string& out, size_t n, const base::Context& ctx);
  // Plain TCP read and written on the caller's thread.
  bool direct() const { return direct_; }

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
  template <class Parser>
  base::Result<size_t> readBodyPart(Parser& p, std::span<uint8_t> out, const base::Context& ctx);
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
