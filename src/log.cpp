#include "log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "debug_text.hpp"
#include "mutex.hpp"

namespace quarn::log {

namespace {

// Level names as they appear in brackets; spdlog's own names are lower case and say "warning".
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = "TRACE";
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = "INFO";
        break;
      case spdlog::level::warn:
        name = "WARN";
        break;
      default:
        name = "ERROR";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelName>();
  }
};

// Set while info_lines() logs: the one kind of record whose line feeds are its own, and whose
// variable parts are escaped already (debug_text::quoted doubles their backslashes).
thread_local bool g_own_lines = false;

// Line ends to editors and log readers, though not to one that splits at '\n': U+0085, U+2028
// and U+2029 in UTF-8, with their escapes.
constexpr std::pair<std::string_view, std::string_view> kLineSeparators[] = {
    {"\xc2\x85", "\\u{85}"},
    {"\xe2\x80\xa8", "\\u{2028}"},
    {"\xe2\x80\xa9", "\\u{2029}"},
};

// The escape of what `text` begins with, when a record escapes it: a control character or DEL
// (but a line feed of a record's own), a backslash (but in a record escaped already), a line
// separator. `size` is how many bytes it stands for.
std::optional<std::string> escape_at(std::string_view text, std::size_t& size) {
  size = 1;
  const char c = text.front();
  if (c == '\n' && g_own_lines) return std::nullopt;
  if (debug_text::is_control(c)) return debug_text::escaped_controls(text.substr(0, 1));
  if (c == '\\') return g_own_lines ? std::nullopt : std::optional<std::string>("\\\\");
  for (const auto& [separator, escape] : kLineSeparators) {
    if (text.starts_with(separator)) {
      size = separator.size();
      return std::string(escape);
    }
  }
  return std::nullopt;
}

// The message with everything escaped that could end its line or forge another (control
// characters, DEL, the Unicode line separators), and the backslash itself, so that a text a
// record carries (an item id, a path segment) reads back as it was: a "\n" in the log is always
// a line feed, never the two characters. A record written through info_lines() keeps its line
// feeds and backslashes. Records are formatted on the thread that logs them.
class MessageText final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    std::string escaped;
    std::size_t plain_from = 0;  // the start of the bytes not yet appended
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t size = 1;
      std::optional<std::string> escape = escape_at(text.substr(at), size);
      if (!escape) {
        ++at;
        continue;
      }
      escaped.append(text.substr(plain_from, at - plain_from)).append(*escape);
      at += size;
      plain_from = at;
    }
    if (plain_from == 0) {
      dest.append(text.data(), text.data() + text.size());
      return;
    }
    escaped.append(text.substr(plain_from));
    dest.append(escaped.data(), escaped.data() + escaped.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<MessageText>();
  }
};

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return spdlog::level::off;
  if (lower == "error") return spdlog::level::err;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "info") return spdlog::level::info;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "trace") return spdlog::level::trace;
  return std::nullopt;
}

bool is_target_name(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) {
      return false;
    }
  }
  return true;
}

// The roots of every target this server logs under: "quarn", "quarn::<module>", and the HTTP
// layer's own.
constexpr std::string_view kTargetRoots[] = {"quarn", "http_server"};
constexpr const char* kLevelNames = "off, error, warn, info, debug, trace";

bool is_server_target(std::string_view name) {
  return std::any_of(std::begin(kTargetRoots), std::end(kTargetRoots), [&](std::string_view root) {
    return name == root || (name.starts_with(root) && name.substr(root.size()).starts_with("::"));
  });
}

struct Registry {
  Mutex mutex;
  Filter filter QUARN_GUARDED_BY(mutex);
  const std::shared_ptr<spdlog::sinks::sink> sink;  // locks itself
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers
      QUARN_GUARDED_BY(mutex);

  Registry() : sink(std::make_shared<spdlog::sinks::stderr_sink_mt>()) {
    sink->set_formatter(make_line_formatter());
  }
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

Filter Filter::parse(std::string_view text) {
  Filter filter;
  bool default_given = false;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view entry = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (entry.empty()) continue;
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) {
      // A bare level sets the default; a bare target enables everything below it.
      if (auto level = parse_level(entry)) {
        filter.default_level = *level;
        default_given = true;
      } else if (is_target_name(entry)) {
        filter.entries.push_back({std::string(entry), spdlog::level::trace});
        if (!is_server_target(entry)) filter.strangers.emplace_back(entry);
      } else {
        filter.rejected.emplace_back(entry);
      }
      continue;
    }
    const auto name = trim(entry.substr(0, equals));
    const auto level_text = trim(entry.substr(equals + 1));
    // "target=" names the target alone, like a bare target.
    const auto level =
        level_text.empty() ? std::optional(spdlog::level::trace) : parse_level(level_text);
    if (!level || !is_target_name(name)) {
      filter.rejected.emplace_back(entry);
      continue;
    }
    filter.entries.push_back({std::string(name), *level});
    if (!is_server_target(name)) filter.strangers.emplace_back(entry);
  }
  // As with the usual directive syntax: once targets are named, only they are shown unless a
  // bare level says otherwise; a filter that names nothing usable shows the errors.
  if (!default_given) {
    filter.default_level = filter.entries.empty() ? spdlog::level::err : spdlog::level::off;
  }
  return filter;
}

spdlog::level::level_enum Filter::level_for(std::string_view name) const {
  spdlog::level::level_enum level = default_level;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& entry : entries) {
    const bool covers = name == entry.target ||
                        (name.size() > entry.target.size() + 1 && name.starts_with(entry.target) &&
                         name.substr(entry.target.size(), 2) == "::");
    // Later entries for the same target win, like a later directive overriding an earlier one.
    if (covers && (!matched || entry.target.size() >= best)) {
      level = entry.level;
      best = entry.target.size();
      matched = true;
    }
  }
  return level;
}

std::unique_ptr<spdlog::formatter> make_line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelName>('*').add_flag<MessageText>('~').set_pattern(
      "%Y-%m-%d %H:%M:%S [%*] - %~");
  return formatter;
}

void init() {
  const char* text = std::getenv("QUARN_LOG");
  init(text != nullptr ? std::string_view(text) : std::string_view("info"));
}

void init(std::string_view filter_text) {
  auto& reg = registry();
  MutexLock lock(reg.mutex);
  reg.filter = Filter::parse(filter_text);
  for (auto& [name, logger] : reg.loggers) logger->set_level(reg.filter.level_for(name));
  for (const auto& entry : reg.filter.rejected) {
    spdlog::logger warn_logger("quarn::log", reg.sink);
    warn_logger.warn(
        "QUARN_LOG: ignoring the directive '{}' that cannot be parsed; the levels are {}", entry,
        kLevelNames);
  }
  // Kept, as the directive syntax reads a bare word as a target; but a mistyped level ("verbose")
  // would otherwise silence the server without a word.
  for (const auto& entry : reg.filter.strangers) {
    spdlog::logger warn_logger("quarn::log", reg.sink);
    warn_logger.warn(
        "QUARN_LOG: '{}' names no level ({}) and no target of this server (quarn, "
        "quarn::<module>, http_server): it shows nothing",
        entry, kLevelNames);
  }
}

spdlog::logger& target(std::string_view name) {
  auto& reg = registry();
  MutexLock lock(reg.mutex);
  auto found = reg.loggers.find(name);
  if (found == reg.loggers.end()) {
    auto logger = std::make_shared<spdlog::logger>(std::string(name), reg.sink);
    logger->set_level(reg.filter.level_for(name));
    logger->flush_on(spdlog::level::trace);
    found = reg.loggers.emplace(std::string(name), std::move(logger)).first;
  }
  return *found->second;
}

void info_lines(spdlog::logger& logger, std::string_view text) {
  g_own_lines = true;
  logger.info("{}", text);
  g_own_lines = false;
}

}  // namespace quarn::log
