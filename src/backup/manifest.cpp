/*
 * Turns a manifest into JSON text and back, and decides which member names a backup may hold.
 * to_text() writes the fields as they stand, without checks; from_text() checks the text step by
 * step and leaves by refuse() at the first thing wrong. A manifest it returns lists the database
 * and repeats no name.
 */
#include "backup/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "error.hpp"

namespace quarn::backup {

namespace {

[[noreturn]] void refuse(std::string_view why) {
  throw Error(ErrorCode::backup_invalid, fmt::format("Invalid backup manifest: {}", why));
}

// 64 hexadecimal digits, of either case: a SHA-256 digest text as a client gives it.
bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

// The digest test also keeps a name to one path component: `files/../x` fails it by its length,
// and 64 characters with a slash among them fail it by the slash.
bool is_member_name(std::string_view name) {
  if (name == kDatabaseName) return true;
  return name.starts_with(kFilesPrefix) && is_hex_digest(name.substr(kFilesPrefix.size()));
}

// Archive::begin() calls this with digests of 64 zeros to learn the length in advance, so nothing
// written here may change its length between that call and the last one.
std::string Manifest::to_text() const {
  Json members_json = Json::array();
  for (const ManifestMember& member : members) {
    members_json.push_back(
        Json{{"name", member.name}, {"sha256", member.sha256}, {"length", member.length}});
  }
  const Json manifest{{"format", format},
                      {"server", server},
                      {"time", time},
                      {"cursor", cursor},
                      {"members", members_json}};
  return manifest.dump();
}

Manifest Manifest::from_text(std::string_view text) {
  Decoded<Json> parsed = json::parse_strict(text);
  if (!parsed) refuse(parsed.error().reason);
  const Json& json = *parsed;
  if (!json.is_object()) refuse("not an object");
  // The check runs before the caller's get(), so a value of the wrong type is refused as a bad
  // manifest and does not surface as an error of the JSON library.
  auto member_of = [&](const Json& object, const char* key, auto check) -> const Json& {
    auto found = object.find(key);
    if (found == object.end() || !check(*found))
      refuse(fmt::format("\"{}\" is missing or wrong", key));
    return *found;
  };
  const auto is_string = [](const Json& v) { return v.is_string(); };
  Manifest manifest;
  // Before the other fields, so a text of another format is refused for that and not for a field
  // it lacks.
  if (!json.contains("format") || json["format"] != kFormat) {
    refuse(fmt::format("the format is not {}", kFormat));
  }
  // Optional and of any type: null when absent.
  manifest.server = json.value("server", Json());
  manifest.time = member_of(json, "time", is_string).get<std::string>();
  manifest.cursor = member_of(json, "cursor", is_string).get<std::string>();
  const Json& members = member_of(json, "members", [](const Json& v) { return v.is_array(); });
  std::unordered_set<std::string> names;
  for (const Json& entry : members) {
    if (!entry.is_object()) refuse("a member is not an object");
    ManifestMember member{
        .name = member_of(entry, "name", is_string).get<std::string>(),
        .sha256 = member_of(entry, "sha256", is_string).get<std::string>(),
        .length = member_of(entry, "length", [](const Json& v) { return v.is_number_unsigned(); })
                      .get<std::uint64_t>(),
    };
    if (!is_member_name(member.name)) refuse(fmt::format("a member is named {}", member.name));
    if (!is_hex_digest(member.sha256)) {
      refuse(fmt::format("the digest of {} is not 64 hexadecimal digits", member.name));
    }
    if (!names.insert(member.name).second) refuse(fmt::format("{} is listed twice", member.name));
    manifest.members.push_back(std::move(member));
  }
  // Only after the loop, since the database may stand anywhere in the list.
  if (!names.contains(std::string(kDatabaseName))) refuse("it lists no database");
  return manifest;
}

}  // namespace quarn::backup
