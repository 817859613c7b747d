// Texts as the debug renderings of records show them (the configuration record at start-up, the
// search and create records in log lines and messages): between double quotes, with quotes,
// backslashes and control characters escaped, so that a text can never break the line it is in;
// and values as failure messages show them.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace quarn::debug_text {

void append_quoted(std::string& out, std::string_view text);

// A source path (a __FILE__) from its "src/" on ("src/triggers.cpp"), for the file-and-line
// locations that some messages end with.
constexpr std::string_view source_path(std::string_view path) {
  const auto at = path.rfind("src/");
  return at == std::string_view::npos ? path : path.substr(at);
}

// The text as it stands but for its control characters and DEL, which become the escapes above
// ("\n", "\t", "\u{1b}"); other bytes, UTF-8 sequences among them, are kept.
void append_escaped(std::string& out, std::string_view text);
bool is_control(char c);

// The text as it is, with only the control characters and DEL escaped as above: for texts
// that must stay one line but are shown without quotes.
inline std::string escaped_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

inline std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

// A value (what a client stored or sent, not a name) as a failure message shows it, in its
// answer and in the log: its first 64 characters, then "…" when there was more. A character is a
// UTF-8 sequence, or a byte that begins none, so a cut never splits a character. Owner data in
// a failure is there to point at the value, not to repeat it: a 5 MB value must not make a 5 MB
// answer and log line.
std::string shown_value(std::string_view value);

}  // namespace quarn::debug_text
