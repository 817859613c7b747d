#include "transport/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cassert>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "log.hpp"
#include "metrics/metrics.hpp"
#include "secret_buffer.hpp"
#include "transport/client_address.hpp"
#include "transport/deadline.hpp"
#include "transport/http2_server_session.hpp"
#include "transport/rate_meter.hpp"
#include "transport/request_guard.hpp"
#include "transport/request_head.hpp"
#include "transport/request_record.hpp"
#include "transport/sessions.hpp"
#include "transport/strict_transport.hpp"

namespace quarn::transport {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using Sink = BodySink;

// Output is gathered into writes of about this size, so that small frames share a system call
// and a large body (a stored file) goes out in few of them.
constexpr std::size_t kWriteBatch = 256 * 1024;

// How long a client may keep a stream open after it was answered without its body being read.
constexpr auto kUnreadBodyGrace = std::chrono::seconds(1);

spdlog::logger& logger() {
  return log::of<"quarn::http_api">();
}

// An exchange's phases, drawn in http2_session.hpp with what holds in each.
enum class Phase { head, starting, receiving, taking, running, answered };

// Whether the drawing has an arrow from `from` to `to`; only asserted, so unused in release
// builds.
[[maybe_unused]] constexpr bool may_follow(Phase from, Phase to) {
  using enum Phase;
  switch (to) {
    case head:
      return false;
    case starting:
      return from == head;
    case receiving:
      return from == starting || from == taking;
    case taking:
    case running:
      return from == receiving;
    case answered:
      return from == head || from == starting || from == taking || from == running;
  }
  return false;
}

// One request and its answer. Lives from the first HEADERS frame until nghttp2 closes the
// stream, so the data provider may read the answer's body for as long as it is being sent.
struct Exchange {
  // Every move of the exchange from one phase to the next.
  void enter(Phase next) {
    assert(may_follow(phase, next));
    phase = next;
  }

  Phase phase = Phase::head;
  RequestHead head;
  std::unique_ptr<BodySink> sink;  // from starting until the answer
  // Set from the head on; a reset of the stream cancels the request's database work.
  std::shared_ptr<std::atomic<bool>> cancelled;
  // The body on its way to the sink, one piece at a time: the piece the sink is taking, and what
  // arrived meanwhile (not yet consumed, so bounded by the stream's window). Secret memory, as
  // every buffer of request bytes: a body carries the database key.
  SecretBuffer in_sink;
  SecretBuffer pending;
  bool body_ended = false;  // the client's END_STREAM, in whichever phase it comes
  Response response;
  std::uint64_t body_sent = 0;
  // A streamed answer: the piece being sent and how far, and what has been fetched.
  std::string piece;
  std::size_t piece_sent = 0;
  std::uint64_t fetched = 0;
  bool fetching = false;
  bool complete = false;  // the empty piece of a body of unknown size came
  bool head_only = false;
  RequestRecord record;
  bool counted = false;  // under way when the server began to stop
};

std::string lower_case(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

nghttp2_nv header(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

template <class Stream>
class Http2Session : public std::enable_shared_from_this<Http2Session<Stream>>,
                     public DrainingSession {
 public:
  Http2Session(Stream stream, std::string received, const Router& router,
               std::shared_ptr<Sessions> sessions)
      : stream_(std::move(stream)),
        executor_(stream_.get().get_executor()),
        router_(router),
        sessions_(std::move(sessions)),
        peer_(peer_text(stream_.get().lowest_layer())),
        peer_address_(peer_address(stream_.get().lowest_layer())),
        received_(std::move(received)),
        reset_timer_(executor_),
        deadline_(executor_),
        strict_transport_(
            strict_transport_security(router.options(), std::is_same_v<Stream, TlsStream>)) {}

  ~Http2Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  void start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    session_ = new_server_session(callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (session_ == nullptr) return end();
    membership_ = sessions_->join(this->weak_from_this(), executor_);
    first_bytes_ = received_.empty();
    watch_client();
    if (!received_.empty()) {
      std::string bytes = std::move(received_);
      if (!take(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return;
    }
    read();
  }

 private:
  static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  Exchange* exchange(int32_t stream_id) {
    auto found = exchanges_.find(stream_id);
    return found == exchanges_.end() ? nullptr : found->second.get();
  }

  // Hands received bytes to nghttp2 and sends what it has to say; false once the session is over.
  bool take(const uint8_t* data, std::size_t length) {
    ssize_t rv = nghttp2_session_mem_recv(session_, data, length);
    if (rv < 0) {
      logger().debug("HTTP/2 session ends: {}", nghttp2_strerror(static_cast<int>(rv)));
      end();
      return false;
    }
    write();
    if (finished()) {
      end();
      return false;
    }
    return true;
  }

  // GOAWAY with the last stream that came: the client opens no new one here, and the session ends
  // once the streams under way are answered.
  void drain() override {
    if (stream_.ended() || draining_) return;
    draining_ = true;
    for (auto& [stream_id, exchange] : exchanges_) exchange->counted = true;
    sessions_->under_way(exchanges_.size());
    if (!going_away_) {
      going_away_ = true;
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
    }
    write();
    if (finished()) end();
  }

  // Requests still on the database pool keep the session: their answers are still to be sent.
  bool finished() const {
    return !writing_ && running_ == 0 && nghttp2_session_want_read(session_) == 0 &&
           nghttp2_session_want_write(session_) == 0;
  }

  void read() {
    stream_.get().async_read_some(
        net::buffer(read_buffer_.data(), read_buffer_.size()),
        stream_.operation([self = this->shared_from_this()](error_code ec, std::size_t length) {
          if (ec) return self->end();
          self->first_bytes_ = false;
          self->watch_client();
          if (self->take(self->read_buffer_.bytes(), length)) self->read();
        }));
  }

  // The client's deadline, moved on by every read and write that completes: with no stream open
  // the connection is idle and has the keep-alive time; with streams open the client has the
  // body time to send or take its next bytes. Work of the server's own (a request on the pool)
  // stops the clock. An idle connection is told it ends (GOAWAY) before it is closed. While the
  // client has the body time it is held to the minimum rate too, and the meter is asked again
  // whenever the deadline passes.
  void watch_client() {
    const auto& options = router_.options();
    // Answers the kernel still holds for the client are being taken: the connection is not idle.
    const bool idle =
        exchanges_.empty() && running_ == 0 && untaken_bytes(stream_.get().lowest_layer()) == 0;
    const std::uint32_t seconds = first_bytes_ ? options.handshake_seconds
                                  : idle       ? options.keep_alive_seconds
                                               : options.body_seconds;
    std::chrono::steady_clock::duration after = std::chrono::seconds(seconds);
    metered_ = !first_bytes_ && !idle && running_ == 0;
    if (metered_) {
      after = meter_.wait(RateMeter::Clock::now(), traffic(), after)
                  .value_or(std::chrono::steady_clock::duration::zero());
    } else {
      meter_.rest(RateMeter::Clock::now(), traffic());
    }
    deadline_.arm(after, [self = this->shared_from_this()] {
      if (self->stream_.ended()) return;
      if (self->running_ > 0) return self->watch_client();
      const auto body = std::chrono::seconds(self->router_.options().body_seconds);
      if (self->metered_ && self->meter_.wait(RateMeter::Clock::now(), self->traffic(), body)) {
        return self->watch_client();
      }
      if (self->exchanges_.empty() && !self->going_away_) {
        self->going_away_ = true;
        nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
        self->write();
        if (self->finished()) return self->end();
        return self->watch_client();
      }
      reset_if_untaken(self->stream_.get().lowest_layer());
      self->end();
    });
  }

  TcpTraffic traffic() { return tcp_traffic(stream_.get().lowest_layer().native_handle()); }

  void write() {
    if (writing_ || stream_.ended()) return;
    write_buffer_.clear();
    while (write_buffer_.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      ssize_t length = nghttp2_session_mem_send(session_, &data);
      if (length < 0) {
        logger().debug("HTTP/2 session ends: {}", nghttp2_strerror(static_cast<int>(length)));
        return end();
      }
      if (length == 0) break;
      write_buffer_.insert(write_buffer_.end(), data, data + length);
    }
    if (write_buffer_.empty()) return;
    writing_ = true;
    net::async_write(stream_.get(), net::buffer(write_buffer_),
                     stream_.operation(
                         [self = this->shared_from_this()](error_code ec, std::size_t) {
                           self->writing_ = false;
                           if (ec) return self->end();
                           self->watch_client();
                           self->write();
                           if (self->finished()) self->end();
                         },
                         Carries::answer));
  }

  void end() {
    if (stream_.ended()) return;
    deadline_.cancel();
    for (auto& [stream_id, exchange] : exchanges_) {
      if (exchange->cancelled) exchange->cancelled->store(true);
      exchange->record.sent(exchange->body_sent);
      exchange->record.end(peer_);
    }
    reset_timer_.cancel();
    stream_.end();
  }

  // A callback the session waits for, counted in running_ from its creation until it has been
  // handled, or until it was dropped without running (work cancelled with its stream).
  struct Outstanding {
    explicit Outstanding(std::shared_ptr<Http2Session> owner) : session(std::move(owner)) {
      ++session->running_;  // created on the strand
    }
    ~Outstanding() {
      if (!armed.exchange(false)) return;
      net::post(session->executor_, [session = session] {
        --session->running_;
        if (!session->stream_.ended() && session->finished()) session->end();
      });
    }
    // On the strand, when the callback is handled.
    void settle() {
      if (armed.exchange(false)) --session->running_;
    }

    std::shared_ptr<Http2Session> session;
    std::atomic<bool> armed{true};
  };

  // Runs `member` on this session's strand with the stream and what a sink's or a body's
  // callback got, from whichever thread the callback runs on.
  template <class Value>
  static auto posting(std::shared_ptr<Outstanding> outstanding, int32_t stream_id,
                      void (Http2Session::*member)(int32_t, Value)) {
    return [outstanding = std::move(outstanding), stream_id, member](Value value) mutable {
      auto executor = outstanding->session->executor_;
      net::post(executor, [outstanding = std::move(outstanding), stream_id, member,
                           value = std::move(value)]() mutable {
        outstanding->settle();
        Http2Session& session = *outstanding->session;
        if (session.stream_.ended()) return;
        (session.*member)(stream_id, std::move(value));
        session.write();
        if (session.finished()) session.end();
      });
    };
  }

  template <class Value>
  auto on_strand(int32_t stream_id, void (Http2Session::*member)(int32_t, Value)) {
    return posting(std::make_shared<Outstanding>(this->shared_from_this()), stream_id, member);
  }

  // A sink's call (start or write) whose answer `member` handles: at once when the sink answered
  // within the call, otherwise on the strand.
  template <class Call>
  void call_sink(int32_t stream_id, Call&& call,
                 void (Http2Session::*member)(int32_t, std::optional<Response>)) {
    auto outstanding = std::make_shared<Outstanding>(this->shared_from_this());
    transport::call_sink(
        std::forward<Call>(call),
        [&](std::optional<Response> value) {
          outstanding->settle();
          (this->*member)(stream_id, std::move(value));
        },
        posting(outstanding, stream_id, member));
  }

  void on_request_head(int32_t stream_id, Exchange& exchange, bool body_follows) {
    exchange.head_only = exchange.head.method == "HEAD";
    exchange.body_ended = !body_follows;
    exchange.record.begin(exchange.head.method);
    exchange.head.peer = peer_address_;
    HeadDecision decision = guarded_on_head(router_, exchange.head);
    exchange.record.routed(decision);
    wipe_secrets(exchange.head);
    if (decision.answer) {
      answer(stream_id, exchange, std::move(*decision.answer));
      if (body_follows) reset_later(stream_id);
      return;
    }
    exchange.sink = std::move(decision.sink);
    exchange.cancelled = std::make_shared<std::atomic<bool>>(false);
    exchange.enter(Phase::starting);
    Sink& sink = *exchange.sink;
    call_sink(
        stream_id,
        [&](BodySink::Resume resume) {
          guarded_start(sink, std::move(resume), exchange.cancelled);
        },
        &Http2Session::on_ready);
  }

  // The sink refused the request (at its head or on a piece): the answer goes out, the body
  // still held or yet to come is dropped.
  void refuse(int32_t stream_id, Exchange& exchange, Response refusal) {
    exchange.sink.reset();
    nghttp2_session_consume_connection(session_, exchange.in_sink.size() + exchange.pending.size());
    exchange.in_sink = {};
    exchange.pending = {};
    answer(stream_id, exchange, std::move(refusal));
    if (!exchange.body_ended) reset_later(stream_id);
  }

  void on_ready(int32_t stream_id, std::optional<Response> refusal) {
    Exchange* exchange = this->exchange(stream_id);
    if (exchange == nullptr || exchange->phase != Phase::starting) return;
    if (refusal) return refuse(stream_id, *exchange, std::move(*refusal));
    exchange->enter(Phase::receiving);
    feed(stream_id, *exchange);
  }

  // Hands the sink the body that waits, or finishes the request once all of it was taken.
  void feed(int32_t stream_id, Exchange& exchange) {
    if (exchange.phase != Phase::receiving) return;
    if (!exchange.pending.empty()) {
      std::swap(exchange.in_sink, exchange.pending);
      exchange.pending.clear();
      exchange.record.received(exchange.in_sink.size());
      exchange.enter(Phase::taking);
      Sink& sink = *exchange.sink;
      const std::string_view piece = exchange.in_sink.view();
      call_sink(
          stream_id,
          [&](BodySink::Resume resume) { guarded_write(sink, piece, std::move(resume)); },
          &Http2Session::on_taken);
      return;
    }
    if (exchange.body_ended) on_request_end(stream_id, exchange);
  }

  // The sink took a piece: its window reopens.
  void on_taken(int32_t stream_id, std::optional<Response> refusal) {
    Exchange* exchange = this->exchange(stream_id);
    if (exchange == nullptr || exchange->phase != Phase::taking) return;
    if (refusal) return refuse(stream_id, *exchange, std::move(*refusal));
    nghttp2_session_consume(session_, stream_id, exchange->in_sink.size());
    exchange->in_sink.clear();
    exchange->enter(Phase::receiving);
    feed(stream_id, *exchange);
  }

  // A client is free to stop sending once it has its answer, and most do; one that waits for
  // window to send the rest of a body nobody reads is released by a reset with NO_ERROR. The
  // reset comes a little later, not with the answer, because some clients discard an answer
  // they have already received when the reset arrives before their upload stopped.
  void reset_later(int32_t stream_id) {
    pending_resets_.push_back({std::chrono::steady_clock::now() + kUnreadBodyGrace, stream_id});
    if (pending_resets_.size() == 1) arm_reset_timer();
  }

  void arm_reset_timer() {
    reset_timer_.expires_at(pending_resets_.front().first);
    reset_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || self->stream_.ended()) return;
      auto now = std::chrono::steady_clock::now();
      while (!self->pending_resets_.empty() && self->pending_resets_.front().first <= now) {
        int32_t stream_id = self->pending_resets_.front().second;
        self->pending_resets_.pop_front();
        if (self->exchange(stream_id) != nullptr &&
            nghttp2_session_get_stream_remote_close(self->session_, stream_id) == 0) {
          nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
        }
      }
      self->write();
      if (!self->pending_resets_.empty()) self->arm_reset_timer();
    });
  }

  // The request runs on the database pool, concurrently with the other streams; its answer
  // comes back to this session's strand.
  void on_request_end(int32_t stream_id, Exchange& exchange) {
    exchange.enter(Phase::running);
    guarded_finish(*exchange.sink, on_strand(stream_id, &Http2Session::on_answer),
                   exchange.cancelled);
  }

  void on_answer(int32_t stream_id, Response response) {
    Exchange* exchange = this->exchange(stream_id);
    if (exchange != nullptr && exchange->phase == Phase::running) {
      exchange->sink.reset();
      answer(stream_id, *exchange, std::move(response));
    }
  }

  void answer(int32_t stream_id, Exchange& exchange, Response response) {
    exchange.enter(Phase::answered);
    exchange.record.answered(response);
    exchange.response = std::move(response);
    const Response& r = exchange.response;

    std::vector<std::string> texts;
    texts.reserve(8 + 2 * r.headers.size());
    texts.push_back(":status");
    texts.push_back(std::to_string(r.status));
    if (r.content_type) {
      texts.push_back("content-type");
      texts.push_back(*r.content_type);
    }
    // A body of unknown size states no length: its stream goes on until its empty piece ends
    // it, or until it is cut off or reset.
    const std::optional<std::uint64_t> length =
        r.stream ? r.stream->size() : std::optional<std::uint64_t>(r.body.size());
    if (length) {
      texts.push_back("content-length");
      texts.push_back(std::to_string(*length));
    }
    for (const auto& [name, value] : r.headers) {
      texts.push_back(lower_case(name));
      texts.push_back(value);
    }
    if (strict_transport_) {
      texts.push_back(lower_case(kStrictTransportSecurity));
      texts.push_back(*strict_transport_);
    }
    std::vector<nghttp2_nv> headers;
    headers.reserve(texts.size() / 2);
    for (std::size_t i = 0; i < texts.size(); i += 2)
      headers.push_back(header(texts[i], texts[i + 1]));

    nghttp2_data_provider provider{};
    provider.source.ptr = &exchange;
    provider.read_callback = r.stream ? &read_streamed : &read_body;
    bool has_body = (!length || *length > 0) && !exchange.head_only;
    if (has_body && r.stream) fetch(stream_id, exchange);
    int rv = nghttp2_submit_response(session_, stream_id, headers.data(), headers.size(),
                                     has_body ? &provider : nullptr);
    if (rv != 0) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buffer, size_t length,
                           uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto& exchange = *static_cast<Exchange*>(source->ptr);
    const std::string& body = exchange.response.body;
    std::size_t count = std::min(length, body.size() - exchange.body_sent);
    std::memcpy(buffer, body.data() + exchange.body_sent, count);
    exchange.body_sent += count;
    if (exchange.body_sent == body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
  }

  // A streamed body: each piece is fetched on the pool while the one before it is being sent;
  // until it comes the stream is deferred. A piece that cannot be produced resets the stream;
  // the empty piece of a body of unknown size ends it with an empty DATA frame and END_STREAM.
  void fetch(int32_t stream_id, Exchange& exchange) {
    if (exchange.fetching || exchange.complete ||
        exchange.fetched == exchange.response.stream->size()) {
      return;
    }
    exchange.fetching = true;
    exchange.response.stream->fetch(on_strand(stream_id, &Http2Session::on_piece));
  }

  void on_piece(int32_t stream_id, std::optional<std::string> piece) {
    Exchange* exchange = this->exchange(stream_id);
    if (exchange == nullptr) return;
    exchange->fetching = false;
    // An empty piece ends only a body of unknown size; one of a known size is then cut short.
    if (!piece || (piece->empty() && exchange->response.stream->size())) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    exchange->complete = piece->empty();
    exchange->fetched += piece->size();
    exchange->piece = std::move(*piece);
    exchange->piece_sent = 0;
    nghttp2_session_resume_data(session_, stream_id);
  }

  static ssize_t read_streamed(nghttp2_session*, int32_t stream_id, uint8_t* buffer, size_t length,
                               uint32_t* data_flags, nghttp2_data_source* source, void* user_data) {
    auto& exchange = *static_cast<Exchange*>(source->ptr);
    const std::optional<std::uint64_t> size = exchange.response.stream->size();
    std::size_t count = std::min(length, exchange.piece.size() - exchange.piece_sent);
    if (count == 0 && exchange.complete) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    if (count == 0 && exchange.body_sent != size) {
      self(user_data).fetch(stream_id, exchange);
      return NGHTTP2_ERR_DEFERRED;
    }
    std::memcpy(buffer, exchange.piece.data() + exchange.piece_sent, count);
    exchange.piece_sent += count;
    exchange.body_sent += count;
    if (exchange.piece_sent == exchange.piece.size()) {
      exchange.piece = {};
      exchange.piece_sent = 0;
      self(user_data).fetch(stream_id, exchange);
    }
    if (exchange.body_sent == size) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    self(user_data).exchanges_[frame->hd.stream_id] = std::make_unique<Exchange>();
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name_data,
                       size_t name_length, const uint8_t* value_data, size_t value_length, uint8_t,
                       void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Exchange* exchange = self(user_data).exchange(frame->hd.stream_id);
    if (exchange == nullptr) return 0;
    add_request_header(exchange->head,
                       std::string_view(reinterpret_cast<const char*>(name_data), name_length),
                       std::string(reinterpret_cast<const char*>(value_data), value_length));
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Http2Session& session = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Exchange* exchange = session.exchange(frame->hd.stream_id);
    if (exchange == nullptr) return 0;
    bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      session.on_request_head(frame->hd.stream_id, *exchange, !end_stream);
    } else if (end_stream) {
      exchange->body_ended = true;
      session.feed(frame->hd.stream_id, *exchange);
    }
    return 0;
  }

  // A body that is wanted returns its window to the stream and the connection. One that is not
  // (the stream was answered at its head, or its sink failed) returns it to the connection only:
  // the client can send at most one stream window of it, which is dropped, and nothing waits for
  // the rest.
  static int on_data_chunk_recv(nghttp2_session* session, uint8_t, int32_t stream_id,
                                const uint8_t* data, size_t length, void* user_data) {
    Http2Session& self_ = self(user_data);
    Exchange* exchange = self_.exchange(stream_id);
    if (exchange == nullptr || !exchange->sink) {
      nghttp2_session_consume_connection(session, length);
      return 0;
    }
    exchange->pending.append(std::string_view(reinterpret_cast<const char*>(data), length));
    self_.feed(stream_id, *exchange);
    return 0;
  }

  static int on_stream_close(nghttp2_session* session, int32_t stream_id, uint32_t error_code,
                             void* user_data) {
    Http2Session& self_ = self(user_data);
    auto found = self_.exchanges_.find(stream_id);
    if (found == self_.exchanges_.end()) return 0;
    Exchange& exchange = *found->second;
    if (exchange.counted && error_code == NGHTTP2_NO_ERROR && exchange.phase == Phase::answered) {
      self_.sessions_->finished();
    }
    if (exchange.cancelled) exchange.cancelled->store(true);
    exchange.record.sent(exchange.body_sent);
    exchange.record.end(self_.peer_);
    // Body that no sink will take still counts against the connection's window.
    nghttp2_session_consume_connection(session, exchange.in_sink.size() + exchange.pending.size());
    self_.exchanges_.erase(found);
    return 0;
  }

  SessionStream<Stream> stream_;
  // Taken before the stream can be handed to end_connection, for callbacks from pool threads.
  const typename Stream::executor_type executor_;
  const Router& router_;
  const std::shared_ptr<Sessions> sessions_;
  Sessions::Membership membership_;
  const std::string peer_;  // for the access log
  const std::string peer_address_;
  const metrics::Held open_{metrics::registry().http2_connections};
  std::string received_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<Exchange>> exchanges_;
  SecretBuffer read_buffer_{65536};  // request bodies carry database keys
  std::vector<uint8_t> write_buffer_;
  net::steady_timer reset_timer_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, int32_t>> pending_resets_;
  std::size_t running_ = 0;  // callbacks of sinks and bodies still to come back
  Deadline deadline_;
  RateMeter meter_{router_.options().min_bytes_per_second};
  bool metered_ = false;     // the deadline armed is the body time, held to the minimum rate
  bool first_bytes_ = true;  // until the client's first bytes (the preface) have come
  bool going_away_ = false;
  bool draining_ = false;  // the server stops
  bool writing_ = false;
  // Strict-Transport-Security, on every answer when set.
  const std::optional<std::string> strict_transport_;
};

}  // namespace

void serve_http2(PlainStream stream, std::string received, const Router& router,
                 std::shared_ptr<Sessions> sessions) {
  std::make_shared<Http2Session<PlainStream>>(std::move(stream), std::move(received), router,
                                              std::move(sessions))
      ->start();
}

void serve_http2(TlsStream stream, const Router& router, std::shared_ptr<Sessions> sessions) {
  std::make_shared<Http2Session<TlsStream>>(std::move(stream), std::string(), router,
                                            std::move(sessions))
      ->start();
}

}  // namespace quarn::transport
