#include "transport/http2_server_session.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "secret_buffer.hpp"

namespace quarn::transport {

namespace {

// The windows announced to clients. A stream's window reopens only as its sink takes the body,
// so a stream holds at most one window of unread body here, and a connection at most its own.
constexpr int32_t kStreamWindow = 1024 * 1024;
// Streams a client may have open at once, and the size of one request's header list.
constexpr uint32_t kMaxConcurrentStreams = 100;
constexpr uint32_t kMaxHeaderListSize = 64 * 1024;
constexpr int32_t kConnectionWindow = 8 * 1024 * 1024;

// The session's own memory holds request heads (its header table keeps the targets it was sent,
// and an upload's target carries a database key), so everything it frees is wiped first.
void wiping_free(void* block, void*) {
  if (block == nullptr) return;
  wipe(block, ::malloc_usable_size(block));
  std::free(block);
}
void* plain_malloc(size_t size, void*) {
  return std::malloc(size);
}
void* plain_calloc(size_t count, size_t size, void*) {
  return std::calloc(count, size);
}
// Moves rather than resizes in place, so that the old block can be wiped.
void* wiping_realloc(void* block, size_t size, void* user_data) {
  if (block == nullptr) return std::malloc(size);
  void* moved = std::malloc(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(size, ::malloc_usable_size(block)));
  wiping_free(block, user_data);
  return moved;
}
nghttp2_mem wiping_memory{nullptr, plain_malloc, wiping_free, plain_calloc, wiping_realloc};

}  // namespace

nghttp2_session* new_server_session(const nghttp2_session_callbacks* callbacks, void* user_data) {
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) return nullptr;
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session* session = nullptr;
  const int rv =
      nghttp2_session_server_new3(&session, callbacks, user_data, option, &wiping_memory);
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
