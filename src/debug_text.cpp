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

}  // namespace quarn::debug_text
