// Test support: what one log target writes while a LogCapture lives, one record per line
// (the message only), optionally at a level set for the time of the capture.
#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"

namespace quarn::test {

// Adds a sink of its own to the target's logger and takes it out again in the destructor; the
// sinks already there go on writing meanwhile. Without a level, the logger's current one still
// decides what arrives.
class LogCapture {
 public:
  explicit LogCapture(std::string_view target,
                      std::optional<spdlog::level::level_enum> level = std::nullopt)
      : logger_(log::target(target)), previous_(logger_.level()) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink_->set_pattern("%v");
    logger_.sinks().push_back(sink_);
    if (level) logger_.set_level(*level);
  }
  // Finds the sink by its pointer, not its place, so the logger's other sinks stay.
  ~LogCapture() {
    auto& sinks = logger_.sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_.set_level(previous_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return stream_.str(); }

  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    std::istringstream text(stream_.str());
    // A message holding a line feed comes back as several lines.
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  std::size_t count_containing(const std::string& part) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(),
        [&](const std::string& line) { return line.find(part) != std::string::npos; }));
  }

 private:
  // The constructor reads previous_ through logger_, so logger_ must be declared first.
  spdlog::logger& logger_;
  spdlog::level::level_enum previous_;
  // sink_ writes into this stream by reference, so it is declared after it and destroyed before
  // it.
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace quarn::test
