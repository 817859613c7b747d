// The nghttp2 server session every HTTP/2 connection runs: windows reopened by hand (the
// session consumes what a sink took, so a stream whose body is not wanted gets no window back),
// and the first SETTINGS announcing at most 100 concurrent streams, a 64 KiB header list and a
// 1 MiB stream window, with an 8 MiB window for the connection. Memory the session frees is
// wiped first: its header table holds the request targets it was sent.
//
// Thread-safety: the session returned belongs to its caller, who drives it from one thread at a
// time.
#pragma once

#include <nghttp2/nghttp2.h>

namespace quarn::transport {

// A new server session with `callbacks` and `user_data`, its settings submitted (they go out
// with the first nghttp2_session_mem_send); nullptr when nghttp2 cannot make one. The caller
// deletes it with nghttp2_session_del.
nghttp2_session* new_server_session(const nghttp2_session_callbacks* callbacks, void* user_data);

}  // namespace quarn::transport
