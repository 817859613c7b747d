// The manifest of a backup: what it holds, so that a restore can check every member before it
// installs anything. It is the archive's last member, manifest.json:
//
//   {"format":1,"server":<the version of the server that wrote it>,"time":"<UTC, ISO 8601>",
//    "cursor":"<the change feed's cursor of the last change the backup holds>",
//    "members":[{"name":"database.db3","sha256":"<64 hex digits>","length":<bytes>},...]}
//
// The members are the database (database.db3, first) and the owner's stored files
// (files/<digest text>), each listed once, in archive order. The digests are of the member's
// bytes in the archive: the database and the files as they are stored, encrypted.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace quarn::backup {

inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kDatabaseName = "database.db3";
inline constexpr std::string_view kFilesPrefix = "files/";

struct ManifestMember {
  std::string name;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t length = 0;
};

struct Manifest {
  static constexpr std::int64_t kFormat = 1;

  std::int64_t format = kFormat;
  Json server;
  std::string time;
  std::string cursor;
  std::vector<ManifestMember> members;

  std::string to_text() const;
  // Refuses (Error 400 "Invalid backup manifest: <why>") a text that is not a manifest of a
  // format this server reads, or whose member names are not names a backup writes.
  static Manifest from_text(std::string_view text);
};

// Whether `name` is a member name a backup writes: the database, or files/ and a digest text
// (64 hexadecimal digits: a stored file's name is the SHA-256 of its content, which its upload
// checked), safe as one file name and short enough for a tar header's name field.
bool is_member_name(std::string_view name);

}  // namespace quarn::backup
