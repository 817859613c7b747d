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
// Until it hands the connection to its session it is one of the sessions itself, so that the
// server's stop closes a connection whose first bytes have not come.
class PrefaceDetector final : public DrainingSession,
                              public std::enable_shared_from_this<PrefaceDetector> {
 public:
  PrefaceDetector(PlainStream stream, const Router& router, std::shared_ptr<Sessions> sessions)
      : stream_(std::move(stream)),
        router_(router),
        sessions_(std::move(sessions)),
        deadline_(stream_.get_executor()) {}

  void start() {
    membership_ = sessions_->join(weak_from_this(), stream_.get_executor());
    // A client that connects and says nothing must not keep its descriptor.
    deadline_.expires_after(std::chrono::seconds(router_.options().handshake_seconds));
    deadline_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      error_code ignored;
      self->stream_.close(ignored);  // the pending read ends with an error
    });
    read();
  }

  // The pending read ends with an error. A connection handed on is no longer open here.
  void drain() override {
    error_code ignored;
    if (stream_.is_open()) stream_.close(ignored);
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
      return serve_http1(std::move(stream_), std::move(received_), router_, std::move(sessions_));
    }
    if (received_.size() == kHttp2Preface.size()) {
      deadline_.cancel();
      return serve_http2(std::move(stream_), std::move(received_), router_, std::move(sessions_));
    }
    read();
  }

  PlainStream stream_;
  const Router& router_;
  std::shared_ptr<Sessions> sessions_;
  Sessions::Membership membership_;
  net::steady_timer deadline_;
  std::string received_;
  std::array<char, kHttp2Preface.size()> scratch_;
};

// The TLS handshake of a new connection; then ALPN decides which session serves it. Until then it
// is one of the sessions, as PrefaceDetector is.
class TlsHandshake final : public DrainingSession,
                           public std::enable_shared_from_this<TlsHandshake> {
 public:
  TlsHandshake(Socket socket, net::ssl::context& tls, const Router& router,
               std::shared_ptr<Sessions> sessions)
      : stream_(std::move(socket), tls),
        router_(router),
        sessions_(std::move(sessions)),
        deadline_(stream_.get_executor()) {}

  void start() {
    membership_ = sessions_->join(weak_from_this(), stream_.get_executor());
    deadline_.expires_after(std::chrono::seconds(router_.options().handshake_seconds));
    deadline_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->close();  // the handshake ends with an error
    });
    stream_.async_handshake(net::ssl::stream_base::server,
                            [self = shared_from_this()](error_code ec) { self->on_handshake(ec); });
  }

  void drain() override { close(); }

 private:
  // A connection handed on is no longer open here.
  void close() {
    error_code ignored;
    if (stream_.lowest_layer().is_open()) stream_.lowest_layer().close(ignored);
  }

  void on_handshake(error_code ec) {
    deadline_.cancel();
    if (ec) {
      logger().debug("TLS handshake failed: {}", ec.message());
      return close();
    }
    if (negotiated_protocol(stream_.native_handle()) == "h2") {
      serve_http2(std::move(stream_), router_, std::move(sessions_));
    } else {
      serve_http1(std::move(stream_), router_, std::move(sessions_));
    }
  }

  TlsStream stream_;
  const Router& router_;
  std::shared_ptr<Sessions> sessions_;
  Sessions::Membership membership_;
  net::steady_timer deadline_;
};

// The open connections against the cap. Accepting stops when the cap is reached and resumes,
// on the listener's strand, when a connection closes. Once the server stops, it tells when the
// last one has closed.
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

  // Runs `closed` once, when no connection is open (at once if none is); the count takes no
  // connection afterwards.
  void when_none(std::function<void()> closed) {
    {
      MutexLock guard(lock_);
      if (open_.load() > 0) {
        closed_ = std::move(closed);
        return;
      }
    }
    closed();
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
    std::function<void()> closed;
    {
      MutexLock guard(lock_);
      resume = std::exchange(resume_, nullptr);
      if (open_.load() == 0) closed = std::exchange(closed_, nullptr);
    }
    if (resume) resume();
    if (closed) closed();
  }

  const std::size_t cap_;
  std::atomic<std::size_t> open_{0};
  Mutex lock_;
  std::function<void()> resume_ QUARN_GUARDED_BY(lock_);
  std::function<void()> closed_ QUARN_GUARDED_BY(lock_);
};

class Listener final : public Listening, public std::enable_shared_from_this<Listener> {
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
        sessions_(std::make_shared<Sessions>()),
        on_failure_(std::move(on_failure)),
        pause_(strand_) {}

  const net::strand<net::io_context::executor_type>& strand() const { return strand_; }

  void accept() {
    if (stopped_) return;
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

  void stop(std::function<void()> asked, std::function<void()> closed) override {
    net::post(strand_, [self = shared_from_this(), asked = std::move(asked),
                        closed = std::move(closed)]() mutable {
      self->stopped_ = true;
      error_code ignored;
      self->acceptor_.close(ignored);
      self->pause_.cancel();
      // Each session's request is counted by its drain, which is posted here, ahead of whatever
      // `asked` makes answer (posted to the same strands later).
      self->sessions_->drain();
      asked();
      self->count_->when_none(std::move(closed));
    });
  }

  void replace_tls(std::shared_ptr<net::ssl::context> tls) override {
    net::post(strand_, [self = shared_from_this(), tls = std::move(tls)]() mutable {
      self->tls_ = std::move(tls);
    });
  }

  Sessions::Counts counts() const override { return sessions_->counts(); }

 private:
  void on_accept(error_code ec, tcp::socket socket) {
    // A connection taken while the socket closed is closed too: the server no longer accepts.
    if (stopped_) return;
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
      std::make_shared<TlsHandshake>(std::move(counted), *tls_, router_, sessions_)->start();
    } else {
      std::make_shared<PrefaceDetector>(std::move(counted), router_, sessions_)->start();
    }
    accept();
  }

  net::io_context& io_;
  net::strand<net::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  const Router& router_;
  std::shared_ptr<net::ssl::context> tls_;
  std::shared_ptr<ConnectionCount> count_;
  const std::shared_ptr<Sessions> sessions_;
  std::function<void(const std::string&)> on_failure_;
  net::steady_timer pause_;
  std::chrono::steady_clock::time_point last_logged_{};
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<Listening> start_listener(net::io_context& io, tcp::acceptor acceptor,
                                          const Router& router,
                                          std::shared_ptr<net::ssl::context> tls,
                                          std::size_t max_connections,
                                          std::function<void(const std::string&)> on_failure) {
  auto listener = std::make_shared<Listener>(io, std::move(acceptor), router, std::move(tls),
                                             max_connections, std::move(on_failure));
  net::post(listener->strand(), [listener] { listener->accept(); });
  return listener;
}

}  // namespace quarn::transport
