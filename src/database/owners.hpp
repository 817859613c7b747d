// The owners: which owner keys the server admits, where each owner's database lives, how it is
// opened (the page key derived from the database key, the file keyed, and on an owner's first
// opening in the process its database migrated), and how its file is replaced by one under a
// new key.
//
// Thread-safety: AdmittedOwners is read-only once built; InitializedDatabases has its own lock,
// so every function here may run on any number of pool threads at once, but for the two steps of
// a key change, which run for one owner at a time, alone among its requests (RequestRunner).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "credentials/credentials.hpp"
#include "database/damaged_owners.hpp"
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
  // The owners found damaged, at their first opening or by any connection since.
  DamagedOwners damaged;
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
// Whether admit_owner would admit `owner`; logs nothing.
bool is_admitted(const std::string& owner, const AdmittedOwners& admitted) noexcept;

// The SHA-256 digest of the decoded owner key, in hexadecimal: the owner as the owners option
// names it, for the log lines that must not name the owner key itself. An owner text that is not
// hexadecimal (which "ANY" admits) is digested as it stands; this never throws a failure of its
// own.
std::string owner_digest(const std::string& owner);

// ./data/db/<owner>.db3, with the database directory given.
std::filesystem::path owner_database_path(const std::string& owner,
                                          const std::filesystem::path& db_dir);

// The page key of the database file at `path` for `key` (the derivation: about 0.4 s of CPU).
// Unless the file already exists, an empty key is refused with 400 "Database key is empty" and
// one of fewer than 32 characters with 400 "Database key is too short for a new database".
PageKey derive_page_key(const DatabaseKey& key, const std::filesystem::path& path);

// Opens the owner's database file, keys it with `page_key`, switches foreign keys on (synchronous
// stays at the engine's default, FULL) and, the first time the owner is seen in this process,
// migrates it and switches it to the write-ahead log. Nothing here reads the file unless it
// migrates, so a wrong key fails at the request's first statement. Throws Error (500). At that
// first time, the write-ahead log is read before the engine takes it up, and damage there or in
// the migrations' reads marks the owner in `initialized.damaged`.
sql::Connection open_owner_database(const std::string& owner, InitializedDatabases& initialized,
                                    const PageKey& page_key, const std::filesystem::path& db_dir);

// All of it for one connection: admission, derivation and opening. The flow of the server takes
// the steps apart to reuse connections and page keys; this is the cold path on its own.
sql::Connection check_owner_and_initialize_db(const std::string& owner,
                                              InitializedDatabases& initialized,
                                              const DatabaseKey& key,
                                              const AdmittedOwners& admitted,
                                              const std::filesystem::path& db_dir);

// A change of an owner's key (change_key) replaces the database file by a copy under the new
// key, written beside it as <owner>.db3.new-key. At every moment <owner>.db3 is a whole database
// under the old key or under the new one, holding every commit:
//   1. write_key_change_copy: every commit brought into the database file and the write-ahead log
//      emptied, then the database copied page by page into the copy, each page encrypted with
//      the new page key, and the copy synced. A crash in this step leaves the old database as it
//      was and an unfinished copy, which nothing but the change writing it ever opens: the next
//      start removes it (remove_unfinished_key_changes), as does the next change.
//   2. put_key_change_copy_in_place, once the caller has closed its connections to the old
//      file: the old -wal and -shm gone from the disk (the engine would take them for the new
//      file's and replay the old pages into it), then the copy renamed over the database and the
//      directory synced. The rename is the moment the new key takes over; until it reaches the
//      disk, the old key opens what a crash leaves.
// A connection the caller does not hold (a snapshot of a backup being copied, a backup read from
// the command line by another process) would go on with the old file under the -wal and -shm
// names of the new one, and its close would remove them. So the change is refused (409) while
// one shows: another process's by its lock on the file or the -shm, looked for at the end of step
// 1 (a process that opens the file in the moment between that and the rename is not seen); one of
// this process's by the -wal or -shm that the last connection to close would have removed,
// looked for in step 2.
std::filesystem::path key_change_copy_path(const std::string& owner,
                                           const std::filesystem::path& db_dir);

// The keying of a new database file under `key`, for a salt drawn here and derived now (about
// 0.4 s of CPU for a passphrase), so that the engine derives nothing while it writes the copy.
// An empty or short key is refused as for a new database (derive_page_key).
PageKey new_file_page_key(const DatabaseKey& key);

// Step 1. `database` is a connection to the owner's database with no transaction open, and no
// other connection of this process writes meanwhile. Throws Error 409 when another process has
// the database open, Error 500 otherwise, having removed what it wrote.
void write_key_change_copy(sql::Connection& database, const PageKey& new_page_key,
                           const std::filesystem::path& copy);

// Step 2. Throws Error 409 when a connection of this process still has the old file open, and
// Error 500 "Failed to replace the database file, <system error>"; before the rename with the
// old database in place and the copy removed, after it (the directory could not be synced) with
// the new one in place.
void put_key_change_copy_in_place(const std::filesystem::path& copy,
                                  const std::filesystem::path& database);

// Removes the copies of key changes that a crash cut off from `db_dir`, at start-up; says how
// many went (logged at info level when there were any). Failures are logged as warnings, never
// thrown: a leftover must not keep the server from starting.
std::size_t remove_unfinished_key_changes(const std::filesystem::path& db_dir);

// The decoded entries of an owners option: split at every comma, untrimmed, an empty piece an
// empty entry. Logs the piece and ends the process with status 1 when one does not decode.
std::unordered_set<std::string> allowed_owner_hashes_fn(std::string_view owners_option);

}  // namespace quarn::database
