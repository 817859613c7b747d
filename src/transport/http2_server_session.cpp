#include "transport/http2_server_session.hpp"

#include <cstdint>
#include <iterator>

namespace quarn::transport {

namespace {

// The windows announced to clients. A stream's window reopens only as its sink takes the body,
// so a stream holds at most one window of unread body here, and a connection at most its own.
constexpr int32_t kStreamWindow = 1024 * 1024;
// Streams a client may have open at once, and the size of one request's header list.
constexpr uint32_t kMaxConcurrentStreams = 100;
constexpr uint32_t kMaxHeaderListSize = 64 * 1024;
constexpr int32_t kConnectionWindow = 8 * 1024 * 1024;

}  // namespace

nghttp2_session* new_server_session(const nghttp2_session_callbacks* callbacks, void* user_data) {
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) return nullptr;
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session* session = nullptr;
  const int rv = nghttp2_session_server_new2(&session, callbacks, user_data, option);
  nghttp2_option_del(option);
  if (rv != 0) return nullptr;
  // The stream limit bounds the work one connection can open; the header-list limit what one
  // request head may make the session hold.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
  };
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return session;
}

}  // namespace quarn::transport
