// Logging: one spdlog logger per target ("quarn", "quarn::http_api", ...), all writing one line
// per record to standard error:
//
//   2021-05-06 07:08:09 [INFO] - Starting QUARN HTTP server
//
// The filter comes from QUARN_LOG: a bare level ("info", "off"), or comma-separated entries
// "target=level", where a target applies to itself and to every target below it
// ("quarn=warn" covers "quarn::http_api"); the longest matching target wins, a bare level sets
// the default, and an entry that cannot be parsed is warned about and ignored; an entry naming a
// target outside this server's ("verbose") is kept and warned about. Targets that no
// entry covers are off unless a bare level is given; a filter without any usable entry is
// "error". Without the variable the filter is "info".
//
// Thread-safety: init() runs once at start-up, before any worker thread exists. target() may be
// called from any thread; loggers are created once per target and live until the process ends.
// Modules keep a function-local static reference to their logger, so the look-up runs once.
#pragma once

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::log {

// Reads QUARN_LOG (or takes `filter_text`), installs the line format and re-levels the loggers
// that already exist. Warnings for unparsable entries go to standard error.
void init();
void init(std::string_view filter_text);

// The logger of one target, created on first use with the level the filter gives it.
spdlog::logger& target(std::string_view name);

// A target's name as a template argument.
template <std::size_t N>
struct TargetName {
  constexpr TargetName(const char (&name)[N]) { std::copy_n(name, N, text); }
  char text[N];
};

// The logger of the target `Name`, looked up on first use and remembered: how a source file
// names its logger, `spdlog::logger& logger() { return log::of<"quarn::http_api">(); }`. Not at
// namespace scope: the filter is read at start-up, after static initialisation.
template <TargetName Name>
spdlog::logger& of() {
  static spdlog::logger& logger = target(std::string_view(Name.text, sizeof(Name.text) - 1));
  return logger;
}

// The parsed filter, exposed for tests.
struct Filter {
  struct Entry {
    std::string target;
    spdlog::level::level_enum level;
  };
  spdlog::level::level_enum default_level = spdlog::level::info;
  std::vector<Entry> entries;
  std::vector<std::string> rejected;  // the entries that could not be parsed
  // The entries kept whose target is none this server logs under ("verbose", "quarm=info").
  std::vector<std::string> strangers;

  static Filter parse(std::string_view text);
  spdlog::level::level_enum level_for(std::string_view target) const;
};

// Logs `text` at info level as one record of several lines: its line feeds and backslashes are
// kept, where every other record has them escaped. Only for texts whose variable parts are
// escaped already (the configuration record at start-up, its texts by debug_text::quoted).
void info_lines(spdlog::logger& logger, std::string_view text);

// The line format ("%Y-%m-%d %H:%M:%S [LEVEL] - message", UTC) as a formatter, exposed for
// tests. In the message, control characters and DEL are escaped ("\n", "\u{1b}"), and so are
// the Unicode line separators U+0085, U+2028 and U+2029 ("\u{2028}") and the backslash itself
// ("\\"): a record is one line in any reader, and reads back as it was. Other UTF-8 is kept.
std::unique_ptr<spdlog::formatter> make_line_formatter();

}  // namespace quarn::log
