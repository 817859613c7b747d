// One line of the access log: what a request was and how it ended, in either of two forms.
//
//   plain  the fields separated by one blank, "-" for an empty one:
//          2024-05-06T07:08:09.123Z 127.0.0.1:51234 POST get_item 3f2a9c1d 200 187 412 0.415
//   json   one object per line, an absent owner as null:
//          {"time":"2024-05-06T07:08:09.123Z","peer":"127.0.0.1:51234","method":"POST",
//           "route":"get_item","owner":"3f2a9c1d","status":200,"bytes_in":187,"bytes_out":412,
//           "duration_ms":0.415}
//
// The fields: when the request's head came (RFC 3339, UTC, milliseconds); the client's address
// and port; the method; the route's name (the metrics' route label, metrics.hpp); the owner tag;
// the status (499: the client went away before its answer); the body bytes read and sent; the
// time to the end of the answer in milliseconds. Nothing else of the request is written: no key,
// no path segment (the upload route's path holds a database key), no header, no body.
//
// The owner tag names an owner without writing it: the first 8 hexadecimal digits of the SHA-256
// of its one name (owner_name.hpp), the owner key in lower case as the request's path gave it.
// Lines of one owner share a tag, and the owner key cannot be read back from it.
//
// The one text a client chooses freely is the method; it is written as far as it is an HTTP
// token (letters, digits and the token's punctuation), and at most 16 characters of it, so that
// it cannot break a line or a JSON text. Every other field has a fixed alphabet, which is why the
// JSON form is written directly rather than through the JSON library: nothing in it needs
// escaping, and a line costs no allocation.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::access_log {

enum class Format { Plain, Json };

// 8 hexadecimal digits, or all zero bytes for no owner.
using OwnerTag = std::array<char, 8>;

OwnerTag owner_tag(std::string_view owner);

struct Entry {
  std::chrono::system_clock::time_point time;
  std::string_view peer;    // "127.0.0.1:51234", "[::1]:51234"
  std::string_view method;  // as the client sent it
  std::string_view route;
  OwnerTag owner{};
  unsigned status = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::chrono::nanoseconds duration{0};
};

// Appends the entry's line, with its line feed.
void append_line(std::string& out, const Entry& entry, Format format);

}  // namespace quarn::access_log
