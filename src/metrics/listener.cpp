/*
 * Serves the registry's text over HTTP with two kinds of self-owning object. start_listener()
 * binds on the caller's thread and posts the first accept; Acceptor then takes one connection at a
 * time on its strand and starts a Connection for it, whose socket has a strand of its own. A
 * Connection alternates reads and writes until an error or a request without keep-alive. Both live
 * through the shared_ptr in their pending handler, so a path that starts no new operation ends the
 * object.
 */
#include "metrics/listener.hpp"

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "log.hpp"
#include "metrics/exposition.hpp"

namespace quarn::metrics {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using net::ip::tcp;

constexpr std::size_t kMaxConnections = 16;
constexpr std::uint32_t kHeadLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 8 * 1024;
// Applies to each operation separately. The read's also covers the idle time between two requests,
// so a client that asks every 15 seconds finds its kept connection closed.
constexpr auto kStepDeadline = std::chrono::seconds(10);
constexpr auto kDescriptorPause = std::chrono::milliseconds(100);

spdlog::logger& logger() {
  return log::of<"quarn::metrics">();
}

// Splits at the last colon, so that those of an IPv6 address stay in the host: "[::1]:9090" gives
// ::1 and 9090. The port must already be digits up to 65535; a host that make_address() cannot
// read throws.
tcp::endpoint parse_endpoint(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const std::string_view port =
      colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1);
  unsigned number = 0;
  for (char c : port) number = number * 10 + static_cast<unsigned>(c - '0');
  return tcp::endpoint(net::ip::make_address(std::string(host)),
                       static_cast<std::uint16_t>(number));
}

bool wants_metrics(const http::request<http::string_body>& request) {
  const std::string_view target = request.target();
  return request.method() == http::verb::get && target.substr(0, target.find('?')) == "/metrics";
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<std::atomic<std::size_t>> open)
      : stream_(std::move(socket)), open_(std::move(open)) {}
  // Gives back the place on_accept() took before construction; close() must not do so as well.
  ~Connection() { open_->fetch_sub(1); }

  void read() {
    // A parser takes one message, so each request gets a new one. buffer_ stays, as it may already
    // hold bytes of the next request.
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kStepDeadline);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Connection::on_read, shared_from_this()));
  }

 private:
  void on_read(error_code ec, std::size_t) {
    if (ec) return close();
    const auto& request = parser_->get();
    response_ = {};
    response_.version(request.version());
    // Must follow version(), which decides what has to be written: keep-alive is the default in
    // HTTP/1.1 but not in 1.0.
    response_.keep_alive(request.keep_alive());
    if (wants_metrics(request)) {
      response_.result(http::status::ok);
      response_.set(http::field::content_type, kExpositionContentType);
      response_.body() = exposition(registry());
    } else {
      response_.result(http::status::not_found);
      response_.set(http::field::content_type, "text/plain; charset=utf-8");
      response_.body() = "Not found\n";
    }
    // Sets Content-Length from the finished body; on a kept connection the client finds the
    // answer's end by it.
    response_.prepare_payload();
    stream_.expires_after(kStepDeadline);
    http::async_write(stream_, response_,
                      beast::bind_front_handler(&Connection::on_written, shared_from_this()));
  }

  void on_written(error_code ec, std::size_t) {
    if (ec || !response_.keep_alive()) return close();
    read();
  }

  void close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  std::shared_ptr<std::atomic<std::size_t>> open_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
};

class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(net::io_context& io, tcp::acceptor acceptor)
      : io_(io), strand_(net::make_strand(io)), acceptor_(std::move(acceptor)), pause_(strand_) {}

  void accept() {
    acceptor_.async_accept(
        net::make_strand(io_),
        net::bind_executor(strand_, [self = shared_from_this()](error_code ec, tcp::socket socket) {
          self->on_accept(ec, std::move(socket));
        }));
  }

  const net::strand<net::io_context::executor_type>& strand() const { return strand_; }

 private:
  void on_accept(error_code ec, tcp::socket socket) {
    if (ec == net::error::connection_aborted || ec == net::error::connection_reset ||
        ec == net::error::interrupted || ec == net::error::try_again) {
      return accept();
    }
    if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
        ec == net::error::no_memory || ec.value() == ENFILE) {
      // The waiting connection stays queued, so accepting again at once would fail again and spin;
      // the pause limits this to about ten tries a second.
      pause_.expires_after(kDescriptorPause);
      pause_.async_wait([self = shared_from_this()](error_code) { self->accept(); });
      return;
    }
    if (ec) {
      logger().error("The metrics listener stops: {}", ec.message());
      return;
    }
    // fetch_add() returns the count before the addition: 15 admits the sixteenth connection, 16
    // refuses the next and undoes the addition. The count is atomic because connections end on
    // other strands.
    if (open_->fetch_add(1) >= kMaxConnections) {
      open_->fetch_sub(1);
      error_code ignored;
      socket.close(ignored);
    } else {
      std::make_shared<Connection>(std::move(socket), open_)->read();
    }
    accept();
  }

  net::io_context& io_;
  net::strand<net::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  net::steady_timer pause_;
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace

tcp::endpoint start_listener(net::io_context& io, std::string_view address) {
  const tcp::endpoint endpoint = parse_endpoint(address);
  tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(net::socket_base::max_listen_connections);
  // Read before the acceptor is moved away; for port 0 it holds the port the system chose.
  const tcp::endpoint bound = acceptor.local_endpoint();
  auto listener = std::make_shared<Acceptor>(io, std::move(acceptor));
  // Posted so that accept() runs on the strand; the lambda keeps the listener alive until then.
  net::post(listener->strand(), [listener] { listener->accept(); });
  return bound;
}

}  // namespace quarn::metrics
