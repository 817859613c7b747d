// Texts as the debug renderings of records show them (the configuration record at start-up, the
// search and create records in log lines and messages): between double quotes, with quotes,
// backslashes and control characters escaped, so that a text can never break the line it is in.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace quarn::debug_text {

void append_quoted(std::string& out, std::string_view text);

// The text as it stands but for its control characters and DEL, which become the escapes above
// ("\n", "\t", "\u{1b}"); other bytes, UTF-8 sequences among them, are kept.
void append_escaped(std::string& out, std::string_view text);
bool is_control(char c);

inline std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

}  // namespace quarn::debug_text
