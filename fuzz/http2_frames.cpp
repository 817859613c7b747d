// Bytes from an HTTP/2 client after its preface, taken by a server session set up as the real
// one (its settings, windows reopened by hand) with the same header handling: each request's
// HEADERS build its RequestHead, and a complete head goes to the Router. A head is either
// answered at once (the answer's status goes out, without a body) or given a sink, whose body is
// taken and dropped; the body that reaches it is exactly the length its route was given.
#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fuzzed_router.hpp"
#include "transport/http2_server_session.hpp"
#include "transport/request_head.hpp"
#include "transport/router.hpp"

namespace {

using quarn::transport::HeadDecision;
using quarn::transport::RequestHead;
using quarn::transport::Router;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

const Router& router() {
  return quarn::fuzz::fuzzed_router();
}

struct Stream {
  RequestHead head;
  bool body_wanted = false;
  std::uint64_t content_length = 0;  // the length the route was given
  std::uint64_t received = 0;
};

struct Connection {
  nghttp2_session* session = nullptr;
  std::unordered_map<std::int32_t, Stream> streams;
};

Connection& connection(void* user_data) {
  return *static_cast<Connection*>(user_data);
}

bool is_request_headers(const nghttp2_frame* frame) {
  return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
}

// An exception must not unwind through nghttp2: it is reported as the fault it is.
template <class Call>
int guarded(Call&& call) {
  try {
    call();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "escaped: %s\n", failure.what());
    std::abort();
  } catch (...) {
    std::abort();
  }
  return 0;
}

void decide(nghttp2_session* session, std::int32_t stream_id, Stream& stream) {
  HeadDecision decision = router().on_head(stream.head);
  quarn::transport::wipe_target(stream.head);
  if (decision.answer.has_value() == (decision.sink != nullptr)) std::abort();
  if (decision.sink) {
    stream.body_wanted = true;
    stream.content_length = decision.content_length;
    return;
  }
  const std::string status = std::to_string(decision.answer->status);
  nghttp2_nv header{reinterpret_cast<std::uint8_t*>(const_cast<char*>(":status")),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(status.data())), 7,
                    status.size(), NGHTTP2_NV_FLAG_NONE};
  nghttp2_submit_response(session, stream_id, &header, 1, nullptr);
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if (!is_request_headers(frame)) return 0;
  return guarded([&] { connection(user_data).streams[frame->hd.stream_id] = Stream(); });
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
              std::uint8_t, void* user_data) {
  if (!is_request_headers(frame)) return 0;
  return guarded([&] {
    auto found = connection(user_data).streams.find(frame->hd.stream_id);
    if (found == connection(user_data).streams.end()) return;
    quarn::transport::add_request_header(
        found->second.head, std::string_view(reinterpret_cast<const char*>(name), name_length),
        std::string(reinterpret_cast<const char*>(value), value_length));
  });
}

int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  return guarded([&] {
    auto found = connection(user_data).streams.find(frame->hd.stream_id);
    if (found == connection(user_data).streams.end()) return;
    Stream& stream = found->second;
    if (is_request_headers(frame)) decide(session, frame->hd.stream_id, stream);
    // The body a sink is given ends with the stream, at the length its route was given.
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (end_stream && stream.body_wanted && stream.received != stream.content_length) {
      std::abort();
    }
  });
}

int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                       const std::uint8_t*, std::size_t length, void* user_data) {
  auto found = connection(user_data).streams.find(stream_id);
  if (found != connection(user_data).streams.end() && found->second.body_wanted) {
    found->second.received += length;
    if (found->second.received > found->second.content_length) std::abort();
    nghttp2_session_consume(session, stream_id, length);
  } else {
    nghttp2_session_consume_connection(session, length);
  }
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
  connection(user_data).streams.erase(stream_id);
  return 0;
}

// What the session would write; its content plays no part here.
void drain(nghttp2_session* session) {
  const std::uint8_t* data = nullptr;
  while (nghttp2_session_mem_send(session, &data) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static nghttp2_session_callbacks* callbacks = [] {
    nghttp2_session_callbacks* made = nullptr;
    if (nghttp2_session_callbacks_new(&made) != 0) std::abort();
    nghttp2_session_callbacks_set_on_begin_headers_callback(made, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(made, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(made, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(made, &on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(made, &on_stream_close);
    return made;
  }();
  (void)router();

  Connection state;
  state.session = quarn::transport::new_server_session(callbacks, &state);
  if (state.session == nullptr) std::abort();
  drain(state.session);  // the settings are on their way, so that the client may acknowledge them

  std::string bytes(kPreface);
  bytes.append(reinterpret_cast<const char*>(data), size);
  if (nghttp2_session_mem_recv(state.session, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               bytes.size()) >= 0) {
    drain(state.session);
  }
  nghttp2_session_del(state.session);
  return 0;
}
