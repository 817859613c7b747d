#include "transport/listener.hpp"

#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <string_view>

#include "log.hpp"
#include "mutex.hpp"
#include "transport/connection.hpp"
#include "transport/http1_session.hpp"
#include "transport/http2_session.hpp"
#include "transport/tls.hpp"

namespace quarn::transport {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using net::ip::tcp;

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// How long accepting pauses when the process has no descriptor left, and how often at most that
// is logged: connections that cannot be taken wait in the kernel's queue meanwhile.
constexpr auto kDescriptorPause = std::chrono::milliseconds(100);
constexpr auto kDescriptorLogInterval = std::chrono::seconds(1);

spdlog::logger& logger() {
  return log::of<"quarn::http_api">();
}

// Reads only as far as needed to tell an HTTP/2 preface from anything else: one byte settles
// it for every HTTP/1.1 method but "PRI", and at most the 24 bytes of the preface are taken.
class PrefaceDetector : public std::enable_shared_from_this<PrefaceDetector> {
 public:
  PrefaceDetector(PlainStream stream, const Router& router)
      : stream_(std::move(stream)), router_(router), deadline_(stream_.get_executor()) {}

  void start() {
    // A client that connects and says nothing must not keep its descriptor.
    deadline_.expires_after(std::chrono::seconds(router_.options().handshake_seconds));
    deadline_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      error_code ignored;
      self->stream_.close(ignored);  // the pending read ends with an error
    });
    read();
  }

 private:
  void read() {
    std::size_t wanted = kHttp2Preface.size() - received_.size();
    stream_.async_read_some(net::buffer(scratch_.data(), wanted),
                            [self = shared_from_this()](error_code ec, std::size_t length) {
                              self->on_read(ec, length);
                            });
  }

  void on_read(error_code ec, std::size_t length) {
    if (ec) {
      deadline_.cancel();
      error_code ignored;
      stream_.close(ignored);
      return;
    }
    received_.append(scratch_.data(), length);
    if (kHttp2Preface.substr(0, received_.size()) != received_) {
      deadline_.cancel();
      return serve_http1(std::move(stream_), std::move(received_), router_);
    }
    if (received_.size() == kHttp2Preface.size()) {
      deadline_.cancel();
      return serve_http2(std::move(stream_), std::move(received_), router_);
    }
    read();
  }

  PlainStream stream_;
  const Router& router_;
  net::steady_timer deadline_;
  std::string received_;
  std::array<char, kHttp2Preface.size()> scratch_;
};

// The open connections against the cap. Accepting stops when the cap is reached and resumes,
// on the listener's strand, when a connection closes.
class ConnectionCount : public std::enable_shared_from_this<ConnectionCount> {
 public:
  explicit ConnectionCount(std::size_t cap) : cap_(cap) {}

  // A slot for a new connection; it gives the count back when the connection is gone.
  std::shared_ptr<ConnectionSlot> take() {
    ++open_;
    return std::make_shared<Slot>(shared_from_this());
  }

  bool full() const { return open_.load() >= cap_; }

  // Runs `resume` once, after the next connection closes (at once if there is room already).
  void when_room(std::function<void()> resume) {
    {
      MutexLock guard(lock_);
      if (full()) {
        resume_ = std::move(resume);
        return;
      }
    }
    resume();
  }

 private:
  struct Slot final : ConnectionSlot {
    explicit Slot(std::shared_ptr<ConnectionCount> count) : count(std::move(count)) {}
    ~Slot() override { count->release(); }
    std::shared_ptr<ConnectionCount> count;
  };

  void release() {
    --open_;
    std::function<void()> resume;
    {
      MutexLock guard(lock_);
      resume = std::exchange(resume_, nullptr);
    }
    if (resume) resume();
  }

  const std::size_t cap_;
  std::atomic<std::size_t> open_{0};
  Mutex lock_;
  std::function<void()> resume_ QUARN_GUARDED_BY(lock_);
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& io, tcp::acceptor acceptor, const Router& router,
           std::shared_ptr<net::ssl::context> tls, std::size_t max_connections,
           std::function<void(const std::string&)> on_failure)
      : io_(io),
        strand_(net::make_strand(io)),
        acceptor_(std::move(acceptor)),
        router_(router),
        tls_(std::move(tls)),
        count_(std::make_shared<ConnectionCount>(max_connections)),
        on_failure_(std::move(on_failure)),
        pause_(strand_) {}

  const net::strand<net::io_context::executor_type>& strand() const { return strand_; }

  void accept() {
    if (count_->full()) {
      // Resumed on this strand by the connection that closes next.
      return count_->when_room(
          [self = shared_from_this()] { net::post(self->strand_, [self] { self->accept(); }); });
    }
    acceptor_.async_accept(
        net::make_strand(io_),
        net::bind_executor(strand_, [self = shared_from_this()](error_code ec, tcp::socket socket) {
          self->on_accept(ec, std::move(socket));
        }));
  }

 private:
  void on_accept(error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == net::error::connection_aborted || ec == net::error::connection_reset ||
          ec == net::error::interrupted || ec == net::error::try_again) {
        return accept();
      }
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
          ec == net::error::no_memory || ec.value() == ENFILE) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_logged_ >= kDescriptorLogInterval) {
          last_logged_ = now;
          logger().error("accept failed, retrying: {}", ec.message());
        }
        pause_.expires_after(kDescriptorPause);
        pause_.async_wait([self = shared_from_this()](error_code) { self->accept(); });
        return;
      }
      return on_failure_(ec.message());
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    Socket counted(std::move(socket), count_->take());
    if (tls_) {
      start_tls(std::move(counted));
    } else {
      std::make_shared<PrefaceDetector>(std::move(counted), router_)->start();
    }
    accept();
  }

  void start_tls(Socket socket) {
    auto stream = std::make_shared<TlsStream>(std::move(socket), *tls_);
    auto deadline = std::make_shared<net::steady_timer>(stream->get_executor());
    deadline->expires_after(std::chrono::seconds(router_.options().handshake_seconds));
    deadline->async_wait([stream](error_code ec) {
      if (ec) return;
      error_code ignored;
      stream->lowest_layer().close(ignored);  // the handshake ends with an error
    });
    stream->async_handshake(net::ssl::stream_base::server,
                            [stream, deadline, &router = router_](error_code ec) {
                              deadline->cancel();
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
  net::strand<net::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  const Router& router_;
  std::shared_ptr<net::ssl::context> tls_;
  std::shared_ptr<ConnectionCount> count_;
  std::function<void(const std::string&)> on_failure_;
  net::steady_timer pause_;
  std::chrono::steady_clock::time_point last_logged_{};
};

}  // namespace

void start_listener(net::io_context& io, tcp::acceptor acceptor, const Router& router,
                    std::shared_ptr<net::ssl::context> tls, std::size_t max_connections,
                    std::function<void(const std::string&)> on_failure) {
  auto listener = std::make_shared<Listener>(io, std::move(acceptor), router, std::move(tls),
                                             max_connections, std::move(on_failure));
  net::post(listener->strand(), [listener] { listener->accept(); });
}

}  // namespace quarn::transport
