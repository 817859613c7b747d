// Snapshot: a copy of an owner's database as one read transaction sees it, in a file of its own,
// still encrypted under the same page key, which opens on its own (without a -wal or -shm).
//
// Two ways to make it, chosen by begin() from the transaction the source connection is in:
//  - It holds the owner's writers (BEGIN IMMEDIATE): the write-ahead log is folded into the
//    database file (a passive checkpoint, which no writer can race), and a reader of the
//    snapshot's own begins on the file alone. From then on the engine writes only to the log and
//    folds nothing back while that reader lasts, so the file's bytes are the snapshot: the
//    caller lets its writers go, and complete() copies the bytes as they are (the kernel's copy,
//    no decryption), then ends the reader. A reader of an older state that keeps part of the log
//    from being folded in makes begin() take the other way.
//  - Otherwise begin() copies the pages through the engine's online backup within the caller's
//    transaction: each page decrypted and encrypted again, about a fifth of the speed.
// Either way writers go on meanwhile; the second way, and the first once begun, hold none.
//
// The copy is written to <directory>/<random>.db3 and removed when the Snapshot goes; start-up
// removes what a crash left (remove_leftover_snapshots). Why a copy rather than a long read of
// the live file: a backup or export is read as fast as its client takes it, and a reader open
// for that long would keep the engine from folding the log back into the database, which would
// grow for as long. The copy takes one pass over the file; after it the live database is free.
//
// Thread-safety: one thread at a time; a Snapshot may be handed between threads. begin() runs
// on the caller's connection, inside its transaction; complete() on any thread afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "credentials/credentials.hpp"
#include "sql/connection.hpp"

namespace quarn::backup {

inline constexpr std::string_view kDefaultSnapshotsRoot = "./data/snapshots";

class Snapshot {
 public:
  // Begins the copy of the main database of `source`, which is in a transaction, to a new file
  // under `directory` (created when missing); `page_key` is the key `source` was keyed with.
  // Throws Error 500 with the engine's or the system's reason; nothing is left behind then.
  static Snapshot begin(sql::Connection& source, const PageKey& page_key,
                        const std::filesystem::path& directory = kDefaultSnapshotsRoot);
  // begin() and complete() at once, for a caller that holds no writers.
  static Snapshot take(sql::Connection& source, const PageKey& page_key,
                       const std::filesystem::path& directory = kDefaultSnapshotsRoot);

  // Makes the copy that begin() left to make, if any; the file is complete afterwards. Throws
  // Error 500 with the system's reason.
  void complete();

  Snapshot(Snapshot&& other) noexcept;
  Snapshot& operator=(Snapshot&&) = delete;
  ~Snapshot();  // removes the file

  const std::filesystem::path& path() const { return path_; }
  // Known from begin() on.
  std::uint64_t size() const { return size_; }

  // A new connection to the copy, keyed with `page_key`; for reading it (the copy is never
  // written).
  sql::Connection open(const PageKey& page_key) const;

 private:
  struct Reader;
  Snapshot(std::filesystem::path path, std::uint64_t size, std::unique_ptr<Reader> reader);
  std::filesystem::path path_;  // empty once moved from
  std::uint64_t size_ = 0;
  std::unique_ptr<Reader> reader_;  // set until complete() has copied the file
};

// Removes every file under `directory`: the copies of snapshots a crash left. Logged, never
// thrown.
void remove_leftover_snapshots(const std::filesystem::path& directory = kDefaultSnapshotsRoot);

}  // namespace quarn::backup
