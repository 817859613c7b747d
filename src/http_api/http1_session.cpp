#include "http_api/http1_session.hpp"

#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "http_api/request_guard.hpp"

namespace quarn::http_api {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

constexpr std::size_t kBodyPieceSize = 64 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::optional<std::string> field(const http::fields& fields, http::field name) {
  auto found = fields.find(name);
  if (found == fields.end()) return std::nullopt;
  return std::string(found->value());
}

template <class Stream>
class Http1Session : public std::enable_shared_from_this<Http1Session<Stream>> {
 public:
  Http1Session(Stream stream, std::string received, const Router& router)
      : stream_(std::move(stream)), router_(router) {
    // The parser reads at most what the buffer can take without growing; a body streamed
    // through a small buffer costs one system call per few hundred bytes.
    buffer_.reserve(kBodyPieceSize);
    auto space = buffer_.prepare(received.size());
    buffer_.commit(net::buffer_copy(space, net::buffer(received)));
  }

  void start() { read_head(); }

 private:
  void read_head() {
    parser_.emplace();
    // The Router bounds the declared length of every body it asks for; the parser's own limit
    // would only cut legitimate uploads short.
    parser_->body_limit(boost::none);
    sink_.reset();
    http::async_read_header(
        stream_, buffer_, *parser_,
        beast::bind_front_handler(&Http1Session::on_head, this->shared_from_this()));
  }

  void on_head(error_code ec, std::size_t) {
    if (ec) {
      if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
          ec == http::error::end_of_stream || ec == http::error::partial_message) {
        return end();
      }
      // A request we cannot parse: say so and stop reading this connection.
      Response refusal;
      refusal.status = ec == http::error::header_limit ? 431 : 400;
      close_after_ = true;
      head_only_ = false;
      version_ = 11;
      return send(std::move(refusal));
    }
    const auto& request = parser_->get();
    version_ = request.version();
    head_only_ = request.method() == http::verb::head;

    RequestHead head;
    head.method = std::string(request.method_string());
    head.target = std::string(request.target());
    head.content_length = field(request, http::field::content_length);
    head.content_type = field(request, http::field::content_type);
    head.origin = field(request, http::field::origin);

    HeadDecision decision = guarded_on_head(router_, head);
    if (decision.answer) {
      // A declared body we did not read would be taken for the next request: end here instead.
      close_after_ = !parser_->is_done() || !request.keep_alive();
      return send(std::move(*decision.answer));
    }
    sink_ = std::move(decision.sink);
    close_after_ = !request.keep_alive();
    if (version_ >= 11 && !parser_->is_done() &&
        beast::iequals(request[http::field::expect], "100-continue")) {
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = this->shared_from_this()](error_code ec, std::size_t) {
                         if (ec) return self->end();
                         self->read_body();
                       });
      return;
    }
    read_body();
  }

  void read_body() {
    if (parser_->is_done()) return finish();
    auto& body = parser_->get().body();
    body.data = piece_.data();
    body.size = piece_.size();
    body.more = true;
    http::async_read_some(
        stream_, buffer_, *parser_,
        beast::bind_front_handler(&Http1Session::on_body, this->shared_from_this()));
  }

  void on_body(error_code ec, std::size_t) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return end();
    std::size_t length = piece_.size() - parser_->get().body().size;
    if (length > 0) {
      if (auto failure = guarded_write(*sink_, std::string_view(piece_.data(), length))) {
        sink_.reset();
        close_after_ = close_after_ || !parser_->is_done();
        return send(std::move(*failure));
      }
    }
    read_body();
  }

  // The request runs on the database pool; its answer comes back to this session's strand. In
  // the meantime the connection is watched, so that a client that goes away before its request
  // has started costs no database work.
  void finish() {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    cancelled_ = cancelled;
    waiting_ = true;
    guarded_finish(
        *sink_,
        [self = this->shared_from_this()](Response answer) mutable {
          auto executor = self->stream_.get_executor();
          net::post(executor, [self = std::move(self), answer = std::move(answer)]() mutable {
            self->on_answer(std::move(answer));
          });
        },
        std::move(cancelled));
    watch();
  }

  void on_answer(Response answer) {
    waiting_ = false;
    sink_.reset();
    if (peer_gone_) return end();  // the read-ahead that found it gone has returned
    if (watching_) {
      // The read-ahead must end before the stream is written and read again: it is cancelled,
      // and the answer goes out when it returns. Bytes it has not taken stay with the stream.
      answer_ = std::move(answer);
      beast::get_lowest_layer(stream_).cancel();
      return;
    }
    send(std::move(answer));
  }

  // Reads ahead while a request runs: a pipelined request is kept for later, the end of the
  // connection cancels the request. Bounded: a client that pipelines more than a buffer's worth
  // is simply not read from until its answers are out.
  void watch() {
    if (buffer_.size() >= kBodyPieceSize) return;
    watching_ = true;
    stream_.async_read_some(net::buffer(watch_buffer_),
                            [self = this->shared_from_this()](error_code ec, std::size_t length) {
                              self->on_watch(ec, length);
                            });
  }

  void on_watch(error_code ec, std::size_t length) {
    watching_ = false;
    if (length > 0) {
      buffer_.commit(net::buffer_copy(buffer_.prepare(length), net::buffer(watch_buffer_, length)));
    }
    if (answer_) {
      Response answer = std::move(*answer_);
      answer_.reset();
      return send(std::move(answer));
    }
    if (ec) {
      peer_gone_ = true;
      if (auto cancelled = cancelled_.lock()) cancelled->store(true);
      return;  // on_answer ends the connection
    }
    watch();
  }

  void send(Response answer) {
    response_ = {};
    response_.version(version_ == 10 ? 10 : 11);
    response_.result(answer.status);
    if (answer.content_type) response_.set(http::field::content_type, *answer.content_type);
    for (const auto& [name, value] : answer.headers) response_.insert(name, value);
    std::size_t length = answer.body.size();
    // A response to HEAD states the length of the body it leaves out.
    if (!head_only_) response_.body() = std::move(answer.body);
    response_.content_length(length);
    response_.keep_alive(!close_after_);
    http::async_write(stream_, response_,
                      beast::bind_front_handler(&Http1Session::on_sent, this->shared_from_this()));
  }

  void on_sent(error_code ec, std::size_t) {
    if (ec || close_after_) return end();
    read_head();
  }

  void end() { end_connection(std::move(stream_)); }

  Stream stream_;
  const Router& router_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::unique_ptr<BodySink> sink_;
  std::vector<char> piece_ = std::vector<char>(kBodyPieceSize);
  http::response<http::string_body> response_;
  std::weak_ptr<std::atomic<bool>> cancelled_;
  unsigned version_ = 11;
  bool head_only_ = false;
  bool close_after_ = false;
  std::array<char, 4096> watch_buffer_;
  std::optional<Response> answer_;  // waits for the read-ahead to end
  bool waiting_ = false;            // a request is on the database pool
  bool watching_ = false;           // a read-ahead is outstanding
  bool peer_gone_ = false;
};

}  // namespace

void serve_http1(PlainStream stream, std::string received, const Router& router) {
  std::make_shared<Http1Session<PlainStream>>(std::move(stream), std::move(received), router)
      ->start();
}

void serve_http1(TlsStream stream, const Router& router) {
  std::make_shared<Http1Session<TlsStream>>(std::move(stream), std::string(), router)->start();
}

}  // namespace quarn::http_api
