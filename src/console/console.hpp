// The owner's web console: the page, style sheet and script modules of console/, compiled into
// the server at build time (cmake/embed_console.cmake), served at GET /console/ and its files.
//
// The console runs in the owner's browser and speaks to the data routes like any other client,
// from the server's own origin. The owner key and the database key stay in the tab's memory
// (console/session.js); what the server adds here is that the page cannot be framed, loads
// nothing but its own files and sends requests nowhere but to this server: the headers below
// come with every file.
//
// Thread-safety: the files and headers are constant data.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::console {

struct Asset {
  std::string_view content_type;
  std::string_view body;
};

// The console's file `name` (a name under /console/, "" for its page); nothing for a name that
// is not one of its files.
std::optional<Asset> asset(std::string_view name);

// The names of the console's files, for the tests.
std::vector<std::string_view> names();

// The headers every answer of the console carries: a Content-Security-Policy that allows the
// console's own files and requests to its own origin only, inline scripts and styles none, and
// no framing; no sniffing of the content types; and a check with the server before a cached copy
// is used, so that the console of a newer build shows at once.
using Header = std::pair<std::string_view, std::string_view>;
std::span<const Header> headers();

}  // namespace quarn::console
