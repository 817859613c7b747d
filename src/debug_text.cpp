#include "debug_text.hpp"

#include <fmt/format.h>

namespace quarn::debug_text {

namespace {

// False when `c` is not a control character and is left for the caller to write.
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
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        return true;
      }
      return false;
  }
}

}  // namespace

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

std::string escaped_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (!append_control(out, c)) out += c;
  }
  return out;
}

}  // namespace quarn::debug_text
