#include "error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace quarn {

namespace {
// Every storage failure and every migration failure of the system starts with one of these.
constexpr std::string_view kStoragePrefix = "Database access error: ";
constexpr std::string_view kMigrationPrefix = "Database migration error, ";
}  // namespace

Error Error::storage(std::string_view engine_text) {
  return Error(500, fmt::format("{}{}", kStoragePrefix, engine_text));
}

Error Error::storage(std::string_view engine_text, std::string_view context) {
  return Error(500, fmt::format("{}{}, {}", kStoragePrefix, engine_text, context));
}

Error Error::migration(std::string_view runner_text) {
  return Error(500, fmt::format("{}{}", kMigrationPrefix, runner_text));
}

Error Error::hex(std::string_view decoder_text) {
  return Error(500, fmt::format("Error converting from hex, {}", decoder_text));
}

Error Error::cipher(std::string_view cipher_text) {
  return Error(500, fmt::format("Error in symmetric encryption cypher, {}", cipher_text));
}

Error Error::json(std::string_view json_text) {
  return Error(400, fmt::format("JSON formatting error {}", json_text));
}

std::string Error::text() const {
  return fmt::format("Error {:03} {}, {}", code, reason_phrase(code), msg);
}

namespace {

// The registered reason phrases, by status.
constexpr std::pair<std::uint16_t, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string_view reason_phrase(std::uint16_t code) {
  const auto* found = std::lower_bound(
      std::begin(kReasonPhrases), std::end(kReasonPhrases), code,
      [](const auto& entry, std::uint16_t wanted) { return entry.first < wanted; });
  return found != std::end(kReasonPhrases) && found->first == code ? found->second : "";
}

}  // namespace quarn
