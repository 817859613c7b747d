/*
 * Escapes text for one-line renderings and cuts long values for messages. Escaping and quoting
 * share one helper, which either appends a control character's escape or leaves the byte to its
 * caller.
 */
#include "debug_text.hpp"

#include <fmt/format.h>

namespace quarn::debug_text {

namespace {

// Control characters and DEL as escapes; true when `c` was one of them.
bool append_control(std::string& out, char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '\0':
      out += "\\0";
      return true;
    default:
      // Where char is signed, a UTF-8 byte such as 0xc3 is negative; without the cast it would
      // compare below 0x20 and be escaped.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        return true;
      }
      return false;
  }
}

}  // namespace

bool is_control(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (!append_control(out, c)) out += c;
  }
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (!append_control(out, c)) {
      out += c;
    }
  }
  out += '"';
}

std::string shown_value(std::string_view value) {
  constexpr std::size_t kShownCharacters = 64;
  std::size_t characters = 0;
  int continuations = 0;  // still to come in the character under way
  for (std::size_t at = 0; at < value.size(); ++at) {
    const auto byte = static_cast<unsigned char>(value[at]);
    if ((byte & 0xc0) == 0x80 && continuations > 0) {
      --continuations;
      continue;
    }
    // The count is compared before it grows: 64 characters pass, and the cut falls at the first
    // byte of the 65th. A value of exactly 64 returns whole, without the ellipsis.
    if (characters++ == kShownCharacters) return std::string(value.substr(0, at)) + "\u2026";
    continuations = byte >= 0xf0 ? 3 : byte >= 0xe0 ? 2 : byte >= 0xc0 ? 1 : 0;
  }
  return std::string(value);
}

}  // namespace quarn::debug_text
