/*
 * Fills the RequestHead that the route chain decides on, either in one go from a parsed Beast
 * header or one name and value at a time as a session delivers them. Both ways keep the first of a
 * repeated single-valued header and join X-Forwarded-For with commas, so routes see the same head
 * for either protocol. The peer address is not set here.
 */
#include "transport/request_head.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

namespace quarn::transport {

namespace {

namespace http = boost::beast::http;

// Copies the first field of that name. A header present with an empty value gives an empty string,
// not nothing.
std::optional<std::string> field(const http::fields& fields, http::field name) {
  auto found = fields.find(name);
  if (found == fields.end()) return std::nullopt;
  return std::string(found->value());
}

}  // namespace

// Ignores parameters, surrounding blanks and case: "Application/JSON ; charset=utf-8" is cut to
// "Application/JSON ", trimmed, and matches. An empty or blank value does not.
bool is_json_media_type(std::string_view media) {
  constexpr std::string_view kJson = "application/json";
  media = media.substr(0, media.find(';'));
  const auto first = media.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  media = media.substr(first, media.find_last_not_of(" \t") - first + 1);
  return std::ranges::equal(media, kJson, [](char a, char b) {
    // The cast is needed because tolower is undefined for negative char values.
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

RequestHead request_head_from(const http::request_header<RequestFields>& request) {
  RequestHead head;
  head.method = std::string(request.method_string());
  head.target = std::string(request.target());
  head.content_length = field(request, http::field::content_length);
  head.content_type = field(request, http::field::content_type);
  head.origin = field(request, http::field::origin);
  head.accept = field(request, http::field::accept);
  head.authorization = field(request, http::field::authorization);
  auto [forwarded, last] = request.equal_range("X-Forwarded-For");
  for (; forwarded != last; ++forwarded) {
    // Occurrences "a" and "b" give "a,b". An empty first one still sets the field, so "" and "b"
    // give ",b".
    head.forwarded_for = head.forwarded_for ? *head.forwarded_for + "," : std::string();
    head.forwarded_for->append(forwarded->value());
  }
  return head;
}

// Names are compared exactly, so they must come in lower case, as HTTP/2 requires; other names are
// ignored.
void add_request_header(RequestHead& head, std::string_view name, std::string value) {
  if (name == ":method") {
    head.method = std::move(value);
  } else if (name == ":path") {
    head.target = std::move(value);
  } else if (name == "content-length") {
    if (!head.content_length) head.content_length = std::move(value);
  } else if (name == "content-type") {
    if (!head.content_type) head.content_type = std::move(value);
  } else if (name == "origin") {
    if (!head.origin) head.origin = std::move(value);
  } else if (name == "accept") {
    if (!head.accept) head.accept = std::move(value);
  } else if (name == "authorization") {
    if (!head.authorization) head.authorization = std::move(value);
  } else if (name == "x-forwarded-for") {
    head.forwarded_for = head.forwarded_for ? *head.forwarded_for + "," + value : std::move(value);
  }
}

}  // namespace quarn::transport
