#include "log.hpp"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <sstream>

namespace quarn::log {
namespace {

using spdlog::level::level_enum;
namespace level = spdlog::level;

TEST(LogFilter, LevelsPerTarget) {
  struct Case {
    std::string filter;
    std::vector<std::pair<std::string, level_enum>> expected;  // target -> level
  };
  const std::vector<Case> cases = {
      {"info", {{"quarn", level::info}, {"quarn::http_api", level::info}, {"other", level::info}}},
      {"WARN", {{"quarn", level::warn}}},
      {"off", {{"quarn", level::off}, {"quarn::http_api", level::off}}},
      // A target covers itself and the targets below it, on a "::" boundary only.
      {"warn,quarn=debug",
       {{"quarn", level::debug},
        {"quarn::http_api", level::debug},
        {"quarnish", level::warn},
        {"other", level::warn}}},
      // The longest target that covers a name wins, whatever the order of the entries.
      {"quarn::http_api=trace,quarn=error,info",
       {{"quarn", level::err},
        {"quarn::http_api", level::trace},
        {"quarn::http_api_x", level::err},
        {"quarn::http_endpoints", level::err}}},
      // A later entry for the same target or a later bare level overrides an earlier one.
      {"quarn=debug,quarn=warn,error,trace", {{"quarn", level::warn}, {"x", level::trace}}},
      // A bare target or an empty level means everything for it; blanks around entries are
      // ignored.
      {" quarn::db , quarn::http_api= ,info",
       {{"quarn::db", level::trace}, {"quarn::http_api", level::trace}, {"quarn", level::info}}},
      // Naming targets without a bare level hides the rest.
      {"quarn::http_api=info", {{"quarn::http_api", level::info}, {"quarn", level::off}}},
      // Nothing usable at all shows the errors.
      {"", {{"quarn", level::err}}},
      {"loud", {{"loud", level::trace}, {"quarn", level::off}}},  // a bare word is a target
  };
  for (const Case& c : cases) {
    const Filter filter = Filter::parse(c.filter);
    EXPECT_TRUE(filter.rejected.empty()) << c.filter;
    for (const auto& [target, expected] : c.expected) {
      EXPECT_EQ(filter.level_for(target), expected) << c.filter << " for " << target;
    }
  }
}

TEST(LogFilter, UnparsableEntriesAreRejectedAndTheRestKept) {
  const Filter filter = Filter::parse("quarn=loud,a b=info,=info,quarn::x=info=debug,debug");
  EXPECT_EQ(filter.rejected,
            (std::vector<std::string>{"quarn=loud", "a b=info", "=info", "quarn::x=info=debug"}));
  EXPECT_EQ(filter.level_for("quarn"), level::debug);
  EXPECT_EQ(filter.level_for("quarn::x"), level::debug);
}

TEST(LogFilter, EntriesNamingNoTargetOfTheServerAreKeptAndTold) {
  const Filter filter =
      Filter::parse("verbose,quarm=info,quarn::http_api=debug,http_server,quarnish,warn");
  EXPECT_EQ(filter.strangers, (std::vector<std::string>{"verbose", "quarm=info", "quarnish"}));
  EXPECT_EQ(filter.level_for("verbose"), level::trace);
  EXPECT_EQ(filter.level_for("quarn"), level::warn);
}

TEST(LogLine, UtcTimeBracketedLevelAndMessageOnly) {
  const auto formatter = make_line_formatter();
  // 2021-05-06 07:08:09 UTC
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1620284889));
  const std::vector<std::pair<level_enum, std::string>> names = {
      {level::trace, "TRACE"}, {level::debug, "DEBUG"}, {level::info, "INFO"},
      {level::warn, "WARN"},   {level::err, "ERROR"},
  };
  for (const auto& [lvl, name] : names) {
    const spdlog::details::log_msg msg(when, spdlog::source_loc{}, "quarn::http_api", lvl,
                                       "Starting QUARN HTTP server");
    spdlog::memory_buf_t out;
    formatter->format(msg, out);
    EXPECT_EQ(fmt::to_string(out),
              "2021-05-06 07:08:09 [" + name + "] - Starting QUARN HTTP server\n");
  }
}

TEST(LogLine, ControlCharactersCannotForgeALine) {
  std::ostringstream stream;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream);
  sink->set_formatter(make_line_formatter());
  spdlog::logger logger("quarn::test", sink);
  const auto last_line = [&] {
    std::string text = stream.str();
    stream.str("");
    return text.substr(text.find(" - ") + 3);
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Item with id a\n2021-05-06 07:08:09 [INFO] - forged not found",
       "Item with id a\\n2021-05-06 07:08:09 [INFO] - forged not found\n"},
      {std::string("cr\r tab\t nul") + '\0' + " esc\x1b del\x7f",
       "cr\\r tab\\t nul\\0 esc\\u{1b} del\\u{7f}\n"},
      // A backslash is escaped too, so that a text's own "\n" never reads as a line feed.
      {"é ü \\n \"kept\"", "é ü \\\\n \"kept\"\n"},
      {"a\\", "a\\\\\n"},
      // Line ends to editors and log readers, beside '\n'.
      {"nel\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9 end", "nel\\u{85} ls\\u{2028} ps\\u{2029} end\n"},
  };
  for (const auto& [message, expected] : cases) {
    logger.info("{}", message);
    EXPECT_EQ(last_line(), expected);
  }
  // Its texts come escaped, their backslashes doubled already.
  info_lines(logger, "Config {\n    name: \"a\\\\b\",\x1b\xe2\x80\xa8\n}");
  EXPECT_EQ(last_line(), "Config {\n    name: \"a\\\\b\",\\u{1b}\\u{2028}\n}\n");
  logger.info("{}", "after\n");  // the opt-in ends with its record
  EXPECT_EQ(last_line(), "after\\n\n");
}

}  // namespace
}  // namespace quarn::log
