// Snapshot: a copy of an owner's database as one read transaction sees it, in a file of its own,
// still encrypted under the same page key.
//
// The copy is made page by page with the engine's online backup, inside the caller's read
// transaction: writers go on meanwhile (with the write-ahead log a reader holds no writer up),
// and the copy holds exactly the commits that transaction sees, with the log folded in, so the
// file opens on its own, without a -wal or -shm beside it. It is written to
// <directory>/<random>.db3 and removed when the Snapshot goes; start-up removes what a crash
// left (remove_leftover_snapshots).
//
// Why a copy rather than a long read of the live file: a backup or export is read as fast as
// its client takes it, and a read transaction open for that long would keep the engine from
// folding the log back into the database, which would grow for as long. The copy takes the
// time of one pass over the file; after it the live database is free.
//
// Thread-safety: one thread at a time; a Snapshot may be handed between threads. take() runs on
// the caller's connection, inside its transaction.
#pragma once

#include <cstdint>
#include <filesystem>

#include "credentials/credentials.hpp"
#include "sql/connection.hpp"

namespace quarn::backup {

inline constexpr std::string_view kDefaultSnapshotsRoot = "./data/snapshots";

class Snapshot {
 public:
  // Copies the main database of `source`, which is in a read transaction, to a new file under
  // `directory` (created when missing), keyed with `page_key`, the key `source` was keyed with.
  // Throws Error 500 with the engine's or the system's reason; nothing is left behind then.
  static Snapshot take(sql::Connection& source, const PageKey& page_key,
                       const std::filesystem::path& directory = kDefaultSnapshotsRoot);

  Snapshot(Snapshot&& other) noexcept;
  Snapshot& operator=(Snapshot&&) = delete;
  ~Snapshot();  // removes the file

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }

  // A new connection to the copy, keyed with `page_key`; for reading it (the copy is never
  // written).
  sql::Connection open(const PageKey& page_key) const;

 private:
  Snapshot(std::filesystem::path path, std::uint64_t size) : path_(std::move(path)), size_(size) {}
  std::filesystem::path path_;  // empty once moved from
  std::uint64_t size_ = 0;
};

// Removes every file under `directory`: the copies of snapshots a crash left. Logged, never
// thrown.
void remove_leftover_snapshots(const std::filesystem::path& directory = kDefaultSnapshotsRoot);

}  // namespace quarn::backup
