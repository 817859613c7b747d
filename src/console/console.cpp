/*
 * Serves the web console's files from a table compiled into the program. A lookup needs the exact
 * name, takes the content type from its ending and returns views into constant data, so no file is
 * read at run time and no body is copied.
 */
#include "console/console.hpp"

#include <algorithm>
#include <array>

namespace quarn::console {

namespace {

// Declared ahead of the include, because the table in it is built from this type.
struct EmbeddedFile {
  std::string_view name;
  std::string_view body;
};

// kFiles, in the order of their names.
#include "console_files.inc"

constexpr std::string_view kPage = "index.html";

// By the name's ending; a script module is refused by browsers under any other type.
std::string_view content_type(std::string_view name) {
  // The first matching ending decides: session.js gives text/javascript. Other endings fall back
  // to application/octet-stream, and with nosniff below the browser does not guess another type.
  constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
  }};
  for (const auto& [ending, type] : kTypes) {
    if (name.ends_with(ending)) return type;
  }
  return "application/octet-stream";
}

constexpr std::array<Header, 3> kHeaders{{
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
     "connect-src 'self'; form-action 'none'; base-uri 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Cache-Control", "no-cache"},
}};

}  // namespace

std::optional<Asset> asset(std::string_view name) {
  if (name.empty()) name = kPage;
  const auto* file = std::find_if(std::begin(kFiles), std::end(kFiles),
                                  [name](const EmbeddedFile& f) { return f.name == name; });
  if (file == std::end(kFiles)) return std::nullopt;
  return Asset{.content_type = content_type(file->name), .body = file->body};
}

std::vector<std::string_view> names() {
  std::vector<std::string_view> all;
  for (const EmbeddedFile& file : kFiles) all.push_back(file.name);
  return all;
}

std::span<const Header> headers() {
  return kHeaders;
}

}  // namespace quarn::console
