// DamagedOwners: the owners whose database showed damage in this process, and whose writes are
// therefore refused until it ends.
//
// Damage is what the engine says of the file itself: a page that fails its check (a malformed
// page, a failed authentication code of the cipher), a file that stops reading as a database on
// a connection whose key had read it, or a write-ahead log that loses acknowledged commits when
// taken up (write_ahead_log.hpp). Reads go on: what still reads is still the owner's, and an
// export or a backup of it may be all that can be saved. A write on a damaged file could bury the
// damage under new pages, or be acknowledged and then lost with the page it landed on; so every
// write that would change the data is refused (500 "Owner database is damaged") for as long as the
// process runs, for an operator to look (`quarn check`) and restore; a restart lets them in again
// until the damage is met again.
//
// Marking logs one ERROR line per owner, naming the owner by its digest (SHA-256 of the decoded
// owner key, as the owners option lists it) and the file.
//
// Thread-safety: every member function may be called from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include "error.hpp"
#include "mutex.hpp"

namespace quarn::database {

class DamagedOwners {
 public:
  // Marks `owner` damaged; the first time, logs what was `found` in `file`.
  void mark(const std::string& owner, const std::filesystem::path& file, std::string_view found)
      QUARN_EXCLUDES(lock_);
  bool contains(const std::string& owner) const QUARN_EXCLUDES(lock_);

  // The refusal of a damaged owner's write.
  static Error refusal();

 private:
  mutable Mutex lock_;
  std::unordered_set<std::string> owners_ QUARN_GUARDED_BY(lock_);
};

// Reads the owner's write-ahead log beside `database` before the engine takes it up, and marks the
// owner damaged when acknowledged commits would be lost there, the log copied first (unless a
// copy exists) to damaged_log_copy_path. For an owner's first opening in the process, before any
// connection of the process has read the file.
// <owner>.db3-wal.damaged beside the database <owner>.db3.
std::filesystem::path damaged_log_copy_path(const std::filesystem::path& database);

void look_for_lost_commits(const std::string& owner, const std::filesystem::path& database,
                           DamagedOwners& damaged);

}  // namespace quarn::database
