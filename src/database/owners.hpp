// The owners: which owner keys the server admits, where each owner's database lives, and how
// it is opened: the page key derived from the database key, the file keyed, and on an owner's
// first opening in the process its database migrated.
//
// Thread-safety: AdmittedOwners is read-only once built; InitializedDatabases has its own lock,
// so every function here may run on any number of pool threads at once.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "credentials/credentials.hpp"
#include "mutex.hpp"
#include "sql/connection.hpp"

namespace quarn::database {

// The owners whose database has been migrated since the process started. Entries are never
// removed. `lock` is held only to look them up; an owner's migrations run under a lock of that
// owner's own, so that opening a new owner's database (its first read costs a key derivation)
// never holds up the opening of another owner's.
struct InitializedDatabases {
  Mutex lock;
  std::unordered_set<std::string> owners QUARN_GUARDED_BY(lock);
  // Nodes: the mutexes never move.
  std::unordered_map<std::string, Mutex> migrating QUARN_GUARDED_BY(lock);
};

// The owners option decoded, once, when the server starts: every owner ("ANY"), or the SHA-256
// digests (raw bytes) of the admitted owner keys. A malformed entry ends the process with
// status 1 (the options parser refuses one before this runs).
struct AdmittedOwners {
  bool any = false;
  std::unordered_set<std::string> digests;

  static AdmittedOwners from(std::string_view owners_option);
};

// Admits `owner` by the SHA-256 digest of its decoded key. Throws Error (403 "Unexpected
// owner", 500 when the owner text is not hexadecimal).
void admit_owner(const std::string& owner, const AdmittedOwners& admitted);

// ./data/db/<owner>.db3, with the database directory given.
std::filesystem::path owner_database_path(const std::string& owner,
                                          const std::filesystem::path& db_dir);

// The page key of the database file at `path` for `key` (the derivation: about 0.4 s of CPU).
// An empty key is refused with 400 "Database key is empty" unless the file already exists.
PageKey derive_page_key(const DatabaseKey& key, const std::filesystem::path& path);

// Opens the owner's database file, keys it with `page_key`, switches foreign keys on (synchronous
// stays at the engine's default, FULL) and, the first time the owner is seen in this process,
// migrates it and switches it to the write-ahead log. Nothing here reads the file unless it
// migrates, so a wrong key fails at the request's first statement. Throws Error (500).
sql::Connection open_owner_database(const std::string& owner, InitializedDatabases& initialized,
                                    const PageKey& page_key, const std::filesystem::path& db_dir);

// All of it for one connection: admission, derivation and opening. The flow of the server takes
// the steps apart to reuse connections and page keys; this is the cold path on its own.
sql::Connection check_owner_and_initialize_db(const std::string& owner,
                                              InitializedDatabases& initialized,
                                              const DatabaseKey& key,
                                              const AdmittedOwners& admitted,
                                              const std::filesystem::path& db_dir);

// The decoded entries of an owners option: split at every comma, untrimmed, an empty piece an
// empty entry. Logs the piece and ends the process with status 1 when one does not decode.
std::unordered_set<std::string> allowed_owner_hashes_fn(std::string_view owners_option);

}  // namespace quarn::database
