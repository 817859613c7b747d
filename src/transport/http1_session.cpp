#include "transport/http1_session.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cassert>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "log.hpp"
#include "metrics/metrics.hpp"
#include "secret_buffer.hpp"
#include "transport/client_address.hpp"
#include "transport/deadline.hpp"
#include "transport/rate_meter.hpp"
#include "transport/request_guard.hpp"
#include "transport/request_head.hpp"
#include "transport/request_record.hpp"
#include "transport/sessions.hpp"
#include "transport/strict_transport.hpp"

namespace quarn::transport {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

constexpr std::size_t kBodyPieceSize = 64 * 1024;

spdlog::logger& logger() {
  return log::of<"quarn::http_api">();
}
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The session's states, drawn in http1_session.hpp with what holds in each.
enum class State {
  awaiting_request,
  reading_head,
  starting_sink,
  continuing,
  reading_body,
  feeding_sink,
  running,
  holding_answer,
  client_gone,
  sending,
  streaming,
  awaiting_piece,
  ended,
};

// Whether the drawing has an arrow from `from` to `to`; only asserted, so unused in release
// builds. Reading the body and streaming also follow themselves, for each next read or write.
[[maybe_unused]] constexpr bool may_follow(State from, State to) {
  using enum State;
  // Where an answer goes out from: a head that is malformed or refused, a sink that refuses,
  // the request's answer, the answer held for the read-ahead.
  const bool answering = from == reading_head || from == starting_sink || from == feeding_sink ||
                         from == running || from == holding_answer;
  switch (to) {
    case awaiting_request:
      return from == sending || from == streaming;
    case reading_head:
      return from == awaiting_request;
    case starting_sink:
      return from == reading_head;
    case continuing:
      return from == starting_sink;
    case reading_body:
      return from == starting_sink || from == continuing || from == reading_body ||
             from == feeding_sink;
    case feeding_sink:
    case running:
      return from == reading_body;
    case holding_answer:
    case client_gone:
      return from == running;
    case sending:
      return answering;
    case streaming:
      return answering || from == streaming || from == awaiting_piece;
    case awaiting_piece:
      return from == streaming;
    case ended:
      return from != ended;
  }
  return false;
}

template <class Stream>
class Http1Session : public std::enable_shared_from_this<Http1Session<Stream>>,
                     public DrainingSession {
 public:
  Http1Session(Stream stream, std::string received, const Router& router,
               std::shared_ptr<Sessions> sessions)
      : stream_(std::move(stream)),
        executor_(stream_.get().get_executor()),
        router_(router),
        sessions_(std::move(sessions)),
        peer_(peer_text(beast::get_lowest_layer(stream_.get()))),
        peer_address_(peer_address(beast::get_lowest_layer(stream_.get()))),
        strict_transport_(
            strict_transport_security(router.options(), std::is_same_v<Stream, TlsStream>)) {
    // The parser reads at most what the buffer can take without growing; a body streamed
    // through a small buffer costs one system call per few hundred bytes.
    buffer_.reserve(kBodyPieceSize);
    auto space = buffer_.prepare(received.size());
    buffer_.commit(net::buffer_copy(space, net::buffer(received)));
  }

  void start() {
    membership_ = sessions_->join(this->weak_from_this(), executor_);
    await_request();
  }

  // A connection that awaits its next request ends at once; a request under way, from its first
  // byte on, is answered as the connection's last.
  void drain() override {
    if (stream_.ended() || draining_) return;
    draining_ = true;
    if (state_ == State::awaiting_request) return end("the server stops");
    counted_ = true;
    sessions_->under_way(1);
  }

 private:
  // Waits for the first bytes of the next request, with the keep-alive deadline, unless they are
  // here already (pipelined, or read ahead while the last request ran).
  void await_request() {
    if (buffer_.size() > 0) {
      // The head is parsed from the buffer within this call, which may be an answer's write
      // completion: that wipes nothing after it.
      read_head();
      return wipe_stack();
    }
    arm_idle();
    stream_.get().async_read_some(
        net::buffer(watch_buffer_.data(), watch_buffer_.size()),
        stream_.operation([self = this->shared_from_this()](error_code ec, std::size_t length) {
          self->took();
          if (ec) return self->end("no next request", ec);
          self->buffer_.commit(net::buffer_copy(self->buffer_.prepare(length),
                                                net::buffer(self->watch_buffer_.data(), length)));
          self->read_head();
        }));
  }

  // The client has `after` for the step that follows; then the connection is closed.
  void arm(std::chrono::steady_clock::duration after) {
    deadline_.arm(after, [self = this->shared_from_this()] {
      if (!self->stream_.ended()) self->close_at_deadline();
    });
  }

  void close_at_deadline() {
    auto& socket = beast::get_lowest_layer(stream_.get());
    error_code ignored;
    if (!reset_if_untaken(socket)) socket.close(ignored);
  }

  // The client must keep its bytes moving at the minimum rate: the meter is asked again, through
  // `again`, whenever the deadline passes, and the connection closed once it says so.
  void arm_metered(void (Http1Session::*again)()) {
    std::optional<std::chrono::steady_clock::duration> after = meter_.wait(
        RateMeter::Clock::now(), traffic(), std::chrono::seconds(router_.options().body_seconds));
    if (!after) return close_at_deadline();
    deadline_.arm(*after, [self = this->shared_from_this(), again] {
      if (!self->stream_.ended()) ((*self).*again)();
    });
  }

  // A step of a body or an answer.
  void arm_transfer() { arm_metered(&Http1Session::arm_transfer); }

  // Between requests: the keep-alive deadline once the client has taken the last answer. Until
  // then the kernel still holds some of it for the client, which takes it at the minimum rate as
  // it would from the session.
  void arm_idle() {
    if (untaken_bytes(beast::get_lowest_layer(stream_.get())) == 0) {
      meter_.rest(RateMeter::Clock::now(), traffic());
      return arm(std::chrono::seconds(router_.options().keep_alive_seconds));
    }
    arm_metered(&Http1Session::arm_idle);
  }

  // The step came back: the server has the next turn.
  void took() {
    deadline_.cancel();
    meter_.rest(RateMeter::Clock::now(), traffic());
  }

  TcpTraffic traffic() {
    return tcp_traffic(beast::get_lowest_layer(stream_.get()).native_handle());
  }

  void read_head() {
    enter(State::reading_head);
    arm(std::chrono::seconds(router_.options().head_seconds));
    parser_.emplace();
    // The Router bounds the declared length of every body it asks for; the parser's own limit
    // would only cut legitimate uploads short.
    parser_->body_limit(boost::none);
    sink_.reset();
    cancelled_.reset();
    http::async_read_header(stream_.get(), buffer_, *parser_,
                            stream_.operation(beast::bind_front_handler(&Http1Session::on_head,
                                                                        this->shared_from_this())));
  }

  void on_head(error_code ec, std::size_t) {
    deadline_.cancel();
    if (ec) {
      if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
          ec == http::error::end_of_stream || ec == http::error::partial_message) {
        return end("the head did not come", ec);
      }
      // A request we cannot parse: say so and stop reading this connection.
      record_.begin({});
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
    record_.begin(request.method_string());

    RequestHead head = request_head_from(request);
    head.peer = peer_address_;

    HeadDecision decision = guarded_on_head(router_, head);
    record_.routed(decision);
    wipe_secrets(head);
    std::string_view target = request.target();
    wipe(const_cast<char*>(target.data()), target.size());
    keep_alive_ = request.keep_alive();
    if (decision.answer) return refuse(std::move(*decision.answer));
    sink_ = std::move(decision.sink);
    expect_continue_ = beast::iequals(request[http::field::expect], "100-continue");
    cancelled_ = std::make_shared<std::atomic<bool>>(false);
    enter(State::starting_sink);
    BodySink& sink = *sink_;
    call_sink([&](BodySink::Resume ready) { guarded_start(sink, std::move(ready), cancelled_); },
              &Http1Session::on_ready);
  }

  // A sink's call (start or write) whose answer `member` handles: at once when the sink
  // answered within the call, otherwise on the strand.
  template <class Call>
  void call_sink(Call&& call, void (Http1Session::*member)(std::optional<Response>)) {
    transport::call_sink(
        std::forward<Call>(call),
        [&](std::optional<Response> value) { (this->*member)(std::move(value)); },
        on_strand(member));
  }

  // Runs `member` on this session's strand with what a callback got, from whichever thread the
  // callback runs on.
  template <class Value>
  auto on_strand(void (Http1Session::*member)(Value)) {
    return [self = this->shared_from_this(), member](Value value) mutable {
      net::post(self->executor_, [self, member, value = std::move(value)]() mutable {
        if (!self->stream_.ended()) ((*self).*member)(std::move(value));
      });
    };
  }

  // An answer before the request's body was read, or before all of it was.
  void refuse(Response answer) {
    sink_.reset();
    // A declared body we did not read would be taken for the next request: end here instead.
    close_after_ = !parser_->is_done() || !keep_alive_;
    send(std::move(answer));
  }

  void on_ready(std::optional<Response> refusal) {
    if (refusal) return refuse(std::move(*refusal));
    close_after_ = !keep_alive_;
    if (version_ >= 11 && !parser_->is_done() && expect_continue_) {
      enter(State::continuing);
      net::async_write(
          stream_.get(), net::buffer(kContinue.data(), kContinue.size()),
          stream_.operation([self = this->shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->end("the interim answer was not taken", ec);
            self->read_body();
          }));
      return;
    }
    read_body();
  }

  void read_body() {
    enter(State::reading_body);
    if (parser_->is_done()) return finish();
    auto& body = parser_->get().body();
    body.data = piece_.data();
    body.size = piece_.size();
    body.more = true;
    arm_transfer();
    http::async_read_some(stream_.get(), buffer_, *parser_,
                          stream_.operation(beast::bind_front_handler(&Http1Session::on_body,
                                                                      this->shared_from_this())));
  }

  void on_body(error_code ec, std::size_t) {
    took();
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return end("the body did not come", ec);
    std::size_t length = piece_.size() - parser_->get().body().size;
    if (length == 0) return read_body();
    record_.received(length);
    // The next piece is read once the sink has taken this one.
    enter(State::feeding_sink);
    BodySink& sink = *sink_;
    const std::string_view piece(piece_.data(), length);
    call_sink([&](BodySink::Resume resume) { guarded_write(sink, piece, std::move(resume)); },
              &Http1Session::on_written);
  }

  void on_written(std::optional<Response> refusal) {
    if (refusal) return refuse(std::move(*refusal));
    read_body();
  }

  // The request runs on the database pool; its answer comes back to this session's strand. In
  // the meantime the connection is watched, so that a client that goes away before its request
  // has started costs no database work.
  void finish() {
    enter(State::running);
    guarded_finish(*sink_, on_strand(&Http1Session::on_answer), cancelled_);
    watch();
  }

  void on_answer(Response answer) {
    sink_.reset();
    if (state_ == State::client_gone) return end("the client left before its answer");
    if (watching_) {
      // The read-ahead must end before the stream is written and read again: it is cancelled,
      // and the answer goes out when it returns. Bytes it has not taken stay with the stream.
      enter(State::holding_answer);
      answer_ = std::move(answer);
      beast::get_lowest_layer(stream_.get()).cancel();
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
    stream_.get().async_read_some(
        net::buffer(watch_buffer_.data(), watch_buffer_.size()),
        stream_.operation([self = this->shared_from_this()](error_code ec, std::size_t length) {
          self->on_watch(ec, length);
        }));
  }

  void on_watch(error_code ec, std::size_t length) {
    watching_ = false;
    if (length > 0) {
      buffer_.commit(
          net::buffer_copy(buffer_.prepare(length), net::buffer(watch_buffer_.data(), length)));
    }
    if (state_ == State::holding_answer) {
      Response answer = std::move(*answer_);
      answer_.reset();
      return send(std::move(answer));
    }
    if (ec) {
      if (cancelled_) cancelled_->store(true);
      if (state_ == State::running) return enter(State::client_gone);  // on_answer ends it
      return end("the client left its streamed answer", ec);
    }
    watch();
  }

  void send(Response answer) {
    record_.answered(answer);
    close_after_ = close_after_ || draining_;
    if (answer.stream && !head_only_) return send_streamed(std::move(answer));
    enter(State::sending);
    response_ = {};
    response_.version(version_ == 10 ? 10 : 11);
    response_.result(answer.status);
    if (answer.content_type) response_.set(http::field::content_type, *answer.content_type);
    for (const auto& [name, value] : answer.headers) response_.insert(name, value);
    if (strict_transport_) response_.set(kStrictTransportSecurity, *strict_transport_);
    std::uint64_t length = answer.stream ? answer.stream->size().value_or(0) : answer.body.size();
    // A response to HEAD states the length of the body it leaves out.
    if (!head_only_) {
      response_.body() = std::move(answer.body);
      record_.sent(response_.body().size());
    }
    response_.content_length(length);
    response_.keep_alive(!close_after_);
    arm_transfer();
    http::async_write(stream_.get(), response_,
                      stream_.operation(beast::bind_front_handler(&Http1Session::on_sent,
                                                                  this->shared_from_this()),
                                        Carries::answer));
  }

  void on_sent(error_code ec, std::size_t) {
    took();
    if (ec) return end("the answer was not taken", ec);
    record_.end(peer_);
    if (counted_) {
      counted_ = false;
      sessions_->finished();
    }
    if (close_after_) return end("the answer was the connection's last");
    // Its head went out before the server began to stop.
    if (draining_) return end("the server stops");
    enter(State::awaiting_request);
    await_request();
  }

  // A streamed body: the head with its Content-Length, then the pieces one after another, the
  // next one fetched while the last is being written. A piece that cannot be produced ends the
  // connection: the client sees a body shorter than announced, never a wrong one.
  //
  // A body of unknown size goes in chunks (HTTP/1.0: until the connection closes) and is the
  // connection's last answer: its empty piece writes the last chunk, and a cut-off leaves the
  // last chunk out. Meanwhile the connection is read from, so that a client that goes away ends
  // it at once rather than at the next piece.
  void send_streamed(Response answer) {
    enter(State::streaming);
    streamed_ = std::move(answer.stream);
    stream_size_ = streamed_->size();
    stream_fetched_ = 0;
    stream_sent_ = 0;
    stream_complete_ = false;
    ready_piece_.reset();
    stream_head_ = {};
    stream_head_.version(version_ == 10 ? 10 : 11);
    stream_head_.result(answer.status);
    if (answer.content_type) stream_head_.set(http::field::content_type, *answer.content_type);
    for (const auto& [name, value] : answer.headers) stream_head_.insert(name, value);
    if (strict_transport_) stream_head_.set(kStrictTransportSecurity, *strict_transport_);
    if (stream_size_) {
      stream_head_.content_length(*stream_size_);
    } else {
      close_after_ = true;
      stream_head_.chunked(version_ >= 11);
      watch();
    }
    stream_head_.keep_alive(!close_after_);
    serializer_.emplace(stream_head_);
    fetch_piece();
    arm_transfer();
    http::async_write_header(
        stream_.get(), *serializer_,
        stream_.operation([self = this->shared_from_this()](
                              error_code ec, std::size_t) { self->on_piece_written(ec, 0); },
                          Carries::answer));
  }

  void fetch_piece() {
    if (fetching_ || ready_piece_ || stream_complete_ || stream_fetched_ == stream_size_) return;
    fetching_ = true;
    streamed_->fetch(on_strand(&Http1Session::on_piece));
  }

  void on_piece(std::optional<std::string> piece) {
    fetching_ = false;
    if (!streamed_) return;
    // An empty piece ends only a body of unknown size; one of a known size is then cut short.
    if (!piece || (piece->empty() && stream_size_)) return end("the streamed answer was cut off");
    if (piece->empty()) {
      stream_complete_ = true;
    } else {
      stream_fetched_ += piece->size();
      ready_piece_ = std::move(piece);
    }
    if (state_ == State::awaiting_piece) write_piece();
  }

  void write_piece() {
    if (stream_sent_ == stream_size_) return end_streamed();
    if (!ready_piece_ && stream_complete_) return write_last_chunk();
    if (!ready_piece_) return enter(State::awaiting_piece);  // on_piece writes it when it comes
    enter(State::streaming);
    out_piece_ = std::move(*ready_piece_);
    ready_piece_.reset();
    record_.sent(out_piece_.size());
    fetch_piece();
    arm_transfer();
    auto written = stream_.operation(
        beast::bind_front_handler(&Http1Session::on_piece_written, this->shared_from_this()),
        Carries::answer);
    if (stream_head_.chunked()) {
      net::async_write(stream_.get(), http::make_chunk(net::buffer(out_piece_)),
                       std::move(written));
    } else {
      net::async_write(stream_.get(), net::buffer(out_piece_), std::move(written));
    }
  }

  void on_piece_written(error_code ec, std::size_t length) {
    took();
    if (ec) return end("the streamed answer was not taken", ec);
    stream_sent_ += length;
    write_piece();
  }

  // The end of a body of unknown size: HTTP/1.1 says it with the last chunk, HTTP/1.0 by
  // closing the connection, which close_after_ does once the answer is out.
  void write_last_chunk() {
    enter(State::streaming);
    if (!stream_head_.chunked()) return end_streamed();
    arm_transfer();
    net::async_write(stream_.get(), http::make_chunk_last(),
                     stream_.operation(
                         [self = this->shared_from_this()](error_code ec, std::size_t) {
                           self->took();
                           if (ec) return self->end("the streamed answer was not taken", ec);
                           self->end_streamed();
                         },
                         Carries::answer));
  }

  void end_streamed() {
    streamed_.reset();
    serializer_.reset();
    on_sent({}, 0);
  }

  // `why` (and the error that told) is logged at debug level.
  void end(std::string_view why, error_code ec = {}) {
    if (stream_.ended()) return;
    if (logger().should_log(spdlog::level::debug)) {
      if (ec) {
        logger().debug("HTTP/1.1 connection ends: {} ({})", why, ec.message());
      } else {
        logger().debug("HTTP/1.1 connection ends: {}", why);
      }
    }
    enter(State::ended);
    record_.end(peer_);
    deadline_.cancel();
    streamed_.reset();
    if (cancelled_) cancelled_->store(true);
    stream_.end();
  }

  // Every move of the session from one state to the next.
  void enter(State next) {
    assert(may_follow(state_, next));
    state_ = next;
  }

  SessionStream<Stream> stream_;
  // Taken before the stream can be handed to end_connection, for callbacks from pool threads.
  const typename Stream::executor_type executor_;
  const Router& router_;
  const std::shared_ptr<Sessions> sessions_;
  Sessions::Membership membership_;
  const std::string peer_;  // for the access log
  const std::string peer_address_;
  const metrics::Held open_{metrics::registry().http1_connections};
  RequestRecord record_;  // the request under way, from its head to the end of its answer
  State state_ = State::awaiting_request;
  Deadline deadline_{executor_};
  RateMeter meter_{router_.options().min_bytes_per_second};
  // Every buffer that holds request bytes is secret memory: bodies carry database keys.
  beast::basic_flat_buffer<SecretAllocator<char>> buffer_;
  std::optional<RequestParser> parser_;
  std::unique_ptr<BodySink> sink_;
  SecretBuffer piece_{kBodyPieceSize};
  http::response<http::string_body> response_;
  // Set when the connection ends while the request is under way; its database work, if not
  // started yet, is then dropped.
  std::shared_ptr<std::atomic<bool>> cancelled_;
  // Facts of the request under way, whichever its state.
  unsigned version_ = 11;
  bool head_only_ = false;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool close_after_ = false;
  // The server stops: this request is the connection's last; `counted_` while it is one of
  // those under way when the stop began and has not been answered whole yet.
  bool draining_ = false;
  bool counted_ = false;
  // A streamed answer under way.
  std::shared_ptr<StreamedBody> streamed_;
  std::optional<std::uint64_t> stream_size_;  // nothing: unknown
  bool stream_complete_ = false;              // the empty piece of a body of unknown size came
  http::response<http::empty_body> stream_head_;
  std::optional<http::response_serializer<http::empty_body>> serializer_;
  std::uint64_t stream_fetched_ = 0;
  std::uint64_t stream_sent_ = 0;
  std::optional<std::string> ready_piece_;
  std::string out_piece_;
  bool fetching_ = false;  // a piece is being fetched (streaming, awaiting_piece)
  SecretBuffer watch_buffer_{4096};
  std::optional<Response> answer_;  // the one held in holding_answer
  bool watching_ = false;           // a read-ahead is outstanding
  // Strict-Transport-Security, on every answer when set.
  const std::optional<std::string> strict_transport_;
};

}  // namespace

void serve_http1(PlainStream stream, std::string received, const Router& router,
                 std::shared_ptr<Sessions> sessions) {
  std::make_shared<Http1Session<PlainStream>>(std::move(stream), std::move(received), router,
                                              std::move(sessions))
      ->start();
}

void serve_http1(TlsStream stream, const Router& router, std::shared_ptr<Sessions> sessions) {
  std::make_shared<Http1Session<TlsStream>>(std::move(stream), std::string(), router,
                                            std::move(sessions))
      ->start();
}

}  // namespace quarn::transport
