/*
 * Turns one request's record into a line of text appended to the caller's string. append_line
 * splits the wall-clock time into UTC fields and milliseconds, cuts the method down to what may be
 * printed, and formats straight into the string. owner_tag runs separately and earlier, since an
 * Entry already carries the tag.
 */
#include "access_log/line.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <ctime>
#include <iterator>

namespace quarn::access_log {

namespace {

constexpr std::size_t kMethodLimit = 16;

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Keeps the longest prefix of token characters: "GET /x" gives "GET", and an empty method or one
// starting with a blank gives "-". The result views the caller's bytes and must not outlive them.
std::string_view printable_method(std::string_view method) {
  std::size_t length = 0;
  while (length < method.size() && length < kMethodLimit && is_token_char(method[length])) {
    ++length;
  }
  return length == 0 ? std::string_view("-") : method.substr(0, length);
}

// A tag made by owner_tag starts with a hexadecimal digit, so a zero first byte can only mean no
// owner.
bool has_owner(const OwnerTag& tag) {
  return tag[0] != '\0';
}

}  // namespace

OwnerTag owner_tag(std::string_view owner) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(owner.data(), owner.size(), digest, &length, EVP_sha256(), nullptr);
  constexpr char kDigits[] = "0123456789abcdef";
  OwnerTag tag{};
  // Two digits a byte, high half first: 0x3f becomes "3f", and four digest bytes fill the tag.
  for (std::size_t i = 0; i < tag.size() / 2; ++i) {
    tag[2 * i] = kDigits[digest[i] >> 4];
    tag[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return tag;
}

void append_line(std::string& out, const Entry& entry, Format format) {
  using namespace std::chrono;
  const auto since_epoch = entry.time.time_since_epoch();
  const std::time_t seconds = duration_cast<std::chrono::seconds>(since_epoch).count();
  const auto milliseconds = duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // Printed below as milliseconds with three decimals: 12007 gives 12.007, where the zero padding
  // keeps it from reading 12.7.
  const auto micros = duration_cast<microseconds>(entry.duration).count();
  const std::string_view method = printable_method(entry.method);
  // The tag has no terminating zero, so the view needs its size.
  const std::string_view owner(entry.owner.data(), entry.owner.size());
  const std::string_view peer = entry.peer.empty() ? std::string_view("-") : entry.peer;
  auto to = std::back_inserter(out);
  if (format == Format::Json) {
    fmt::format_to(to,
                   "{{\"time\":\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z\",\"peer\":\"{}\","
                   "\"method\":\"{}\",\"route\":\"{}\",\"owner\":",
                   utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                   utc.tm_sec, milliseconds, peer, method, entry.route);
    if (has_owner(entry.owner)) {
      fmt::format_to(to, "\"{}\"", owner);
    } else {
      out += "null";
    }
    fmt::format_to(to,
                   ",\"status\":{},\"bytes_in\":{},\"bytes_out\":{},\"duration_ms\":{}.{:03}}}\n",
                   entry.status, entry.bytes_in, entry.bytes_out, micros / 1000, micros % 1000);
    return;
  }
  fmt::format_to(to, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {} {} {} {} {} {} {} {}.{:03}\n",
                 utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                 utc.tm_sec, milliseconds, peer, method, entry.route,
                 has_owner(entry.owner) ? owner : "-", entry.status, entry.bytes_in,
                 entry.bytes_out, micros / 1000, micros % 1000);
}

}  // namespace quarn::access_log
