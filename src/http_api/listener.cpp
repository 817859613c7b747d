/*
 * Accepts TCP connections and hands each one to an HTTP/1.1 or HTTP/2 session. With a TLS context,
 * the handshake runs first and the negotiated protocol picks the session; without one, the first
 * bytes read are compared with the HTTP/2 preface. Each connection gets its own strand, so its
 * handlers never overlap. Listener and PrefaceDetector are kept alive only by the shared_ptr in
 * their pending handler, so they go away once they start no further operation. The Router is held
 * by reference and must outlive them.
 */
#include "http_api/listener.hpp"

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <string_view>

#include "http_api/connection.hpp"
#include "http_api/http1_session.hpp"
#include "http_api/http2_session.hpp"
#include "http_api/tls.hpp"
#include "log.hpp"

namespace quarn::http_api {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using net::ip::tcp;

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

spdlog::logger& logger() {
  static auto& instance = log::target("quarn::http_api");
  return instance;
}

// Reads only as far as needed to tell an HTTP/2 preface from anything else: one byte settles
// it for every HTTP/1.1 method but "PRI", and at most the 24 bytes of the preface are taken.
class PrefaceDetector : public std::enable_shared_from_this<PrefaceDetector> {
 public:
  PrefaceDetector(PlainStream stream, const Router& router)
      : stream_(std::move(stream)), router_(router) {}

  void read() {
    // Never zero, since a complete preface has already gone to serve_http2(). After 8 matching
    // bytes it is 24 - 8 = 16, so whatever follows the preface stays in the socket for the
    // session.
    std::size_t wanted = kHttp2Preface.size() - received_.size();
    stream_.async_read_some(net::buffer(scratch_.data(), wanted),
                            [self = shared_from_this()](error_code ec, std::size_t length) {
                              self->on_read(ec, length);
                            });
  }

 private:
  void on_read(error_code ec, std::size_t length) {
    if (ec) return end_connection(std::move(stream_));
    received_.append(scratch_.data(), length);
    // Compares only what has arrived: "PR" matches and reading goes on, "PO" differs at its second
    // byte. The bytes taken so far go along, because the session cannot read them from the socket
    // again.
    if (kHttp2Preface.substr(0, received_.size()) != received_) {
      return serve_http1(std::move(stream_), std::move(received_), router_);
    }
    if (received_.size() == kHttp2Preface.size()) {
      return serve_http2(std::move(stream_), std::move(received_), router_);
    }
    read();
  }

  PlainStream stream_;
  const Router& router_;
  std::string received_;
  std::array<char, kHttp2Preface.size()> scratch_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& io, tcp::acceptor acceptor, const Router& router,
           std::shared_ptr<net::ssl::context> tls,
           std::function<void(const std::string&)> on_failure)
      : io_(io),
        acceptor_(std::move(acceptor)),
        router_(router),
        tls_(std::move(tls)),
        on_failure_(std::move(on_failure)),
        pause_(io) {}

  void accept() {
    acceptor_.async_accept(net::make_strand(io_),
                           [self = shared_from_this()](error_code ec, tcp::socket socket) {
                             self->on_accept(ec, std::move(socket));
                           });
  }

 private:
  void on_accept(error_code ec, tcp::socket socket) {
    if (ec) {
      // These errors concern a single connection or attempt, so accepting goes on at once.
      if (ec == net::error::connection_aborted || ec == net::error::connection_reset ||
          ec == net::error::interrupted || ec == net::error::try_again) {
        return accept();
      }
      // When descriptors or memory run out, the waiting connection stays queued and an immediate
      // retry would spin on the same error. The 100 ms pause gives open connections time to close.
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
          ec == net::error::no_memory || ec.value() == ENFILE) {
        logger().error("accept failed, retrying: {}", ec.message());
        pause_.expires_after(std::chrono::milliseconds(100));
        pause_.async_wait([self = shared_from_this()](error_code) { self->accept(); });
        return;
      }
      // Any other error ends the loop: no new accept is started, and the callback gets the
      // message.
      return on_failure_(ec.message());
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls_) {
      start_tls(std::move(socket));
    } else {
      std::make_shared<PrefaceDetector>(std::move(socket), router_)->read();
    }
    accept();
  }

  void start_tls(tcp::socket socket) {
    auto stream = std::make_shared<TlsStream>(std::move(socket), *tls_);
    // The handler owns the stream and refers to the Router itself, not to the Listener, so a
    // handshake can complete after the Listener is gone.
    stream->async_handshake(net::ssl::stream_base::server,
                            [stream, &router = router_](error_code ec) {
                              if (ec) {
                                logger().debug("TLS handshake failed: {}", ec.message());
                                error_code ignored;
                                stream->lowest_layer().close(ignored);
                                return;
                              }
                              if (negotiated_protocol(stream->native_handle()) == "h2") {
                                serve_http2(std::move(*stream), router);
                              } else {
                                serve_http1(std::move(*stream), router);
                              }
                            });
  }

  net::io_context& io_;
  tcp::acceptor acceptor_;
  const Router& router_;
  std::shared_ptr<net::ssl::context> tls_;
  std::function<void(const std::string&)> on_failure_;
  net::steady_timer pause_;
};

}  // namespace

void start_listener(net::io_context& io, tcp::acceptor acceptor, const Router& router,
                    std::shared_ptr<net::ssl::context> tls,
                    std::function<void(const std::string&)> on_failure) {
  std::make_shared<Listener>(io, std::move(acceptor), router, std::move(tls), std::move(on_failure))
      ->accept();
}

}  // namespace quarn::http_api
