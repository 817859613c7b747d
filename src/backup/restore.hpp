// Restore: a backup archive (archive.hpp) checked whole, then installed as an owner's database
// and stored files, so that no crash at any moment leaves an owner half restored.
//
//   Restore::begin(owner, key, replace)   refuses an owner that has a database unless
//                                         `replace`, and claims <restores>/<owner>/ for the
//                                         staging
//   write(bytes) ...                      the archive as it arrives: each member written to the
//                                         staging directory and hashed as it passes; once the
//                                         database has come, a thread of its own checks that the
//                                         key opens it and that its integrity check is "ok"
//                                         (the longest step: it runs while the files arrive)
//   finish()                              the archive complete; every member as the manifest
//                                         lists it (names, lengths, SHA-256), none missing, none
//                                         more; the database's check passed; then installed
//
// Installing. A file "installing" in the staging directory, synced, marks the point from which
// the restore is carried through: after it, the owner's current files directory and database
// (with its -wal and -shm) move into replaced/ of the staging directory, the new ones move into
// place, the directories are synced, and the staging directory goes (the replaced files with
// it). Each move happens only while what it moves still stands where it came from, so running
// the moves again finishes a restore that a stop interrupted: recover_restores() does so at
// start-up, and removes the staging of restores that had not reached "installing". Until then
// nothing of the owner's has moved.
//
// The owner's database must not be open while it is replaced: the command line restores into a
// stopped server's data directory, and the server restores only owners without a database.
//
// Failures are Error: 400 for an archive that is not a backup or does not match its manifest
// ("Invalid backup archive: ...", "Invalid backup manifest: ...", "Backup member <name> does not
// match the manifest"), 400 "The key does not open the backed-up database", 409 for an owner that
// has a database (without `replace`) or a restore under way, 500 for the system's failures.
// Before "installing", a failed or dropped Restore removes its staging and leaves the owner as
// it was.
//
// Thread-safety: one thread at a time; a Restore may be handed between threads (the check of
// the database runs on a thread of its own, which finish() and the destructor wait for).
// Restores of different owners are independent; begin() refuses a second one of the same owner.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "credentials/credentials.hpp"
#include "file_store/paths.hpp"

namespace quarn::backup {

struct RestoreRoots {
  std::filesystem::path databases = "./data/db";
  std::filesystem::path files = file_store::kDefaultFilesRoot;
  std::filesystem::path restores = "./data/restore";
};

// How the restored database is checked: the page cache of each of the check's connections, and
// how many run at once.
struct DatabaseCheck {
  std::uint32_t cache_mib = 16;
  unsigned threads = 1;
};

class Restore {
 public:
  static Restore begin(std::string_view owner, DatabaseKey&& key, bool replace,
                       const RestoreRoots& roots = {}, const DatabaseCheck& check = {});
  Restore(Restore&&) noexcept;
  Restore& operator=(Restore&&) = delete;
  ~Restore();  // removes the staging unless installed

  void write(std::string_view bytes);
  // check(), then install().
  void finish();
  // The archive complete, every member as the manifest lists it, the database's check passed.
  void check();
  // Once checked: installed, the owner's database and files replaced when begin() was asked to,
  // refused (409) when the owner has a database otherwise, which it may have got meanwhile.
  void install();

  // The bytes of the archive taken so far.
  std::uint64_t received() const;

 private:
  struct State;
  explicit Restore(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Carries through the restores a stop interrupted once they had begun to install, and removes
// the staging of the others. Failures are logged, never thrown.
void recover_restores(const RestoreRoots& roots = {});

}  // namespace quarn::backup
