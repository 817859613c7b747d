// OwnerSpellings: an owner's files under its one name (owner_name.hpp), whichever spelling of
// its key named them before.
//
// Earlier versions named an owner's database and files directory by the owner text as the
// request spelled it, so an owner may have them under another spelling (ABCD.db3 with its -wal
// and -shm, files/ABCD/), or under several. The object lists the database and files directories
// once, when it is made, and notes every name that is not its own lower case; then settle(), at
// each request of an owner, before anything reads or opens the owner's files:
//
//   - with no other spelling noted for the owner, or none whose files still stand: returns;
//   - with one other spelling whose files stand, and no database under the owner's own name nor
//     any of that spelling's files under it: moves them to the owner's name, the files directory
//     first, then the -wal and the -shm, the database last (a database must never meet the log
//     of another), each by a rename that never replaces, and syncs the directories. A stop
//     partway leaves the database under the old spelling with what had not moved yet, which the
//     next settle moves. Once moved, the owner's requests find nothing more to settle;
//   - otherwise (two databases, a database and another spelling's files, two other spellings)
//     nothing moves: 409 "Owner has databases under two spellings", and the first time in the
//     process a warning that names the files. The owner stays refused until the operator has
//     kept one spelling (the README says how); every request looks at the files again, so
//     moving one spelling's files away while the server runs is enough.
//
// The listing is the one made at the start: files put under another spelling while the server
// runs are not seen until the next start (files are copied in with the server stopped). It
// costs one pass over each directory, not one per owner.
//
// quarn backup and quarn restore settle the same way, in a process of their own, on directories
// that a server may be settling too (a backup runs beside one): each settle that has files to
// look at holds an flock(2) on the database directory meanwhile, so one process finds what the
// other left, and no move replaces a file.
//
// Thread-safety: settle() may be called from any thread. One lock serialises the calls; it is
// held for the looks, renames and syncs only while an owner has other spellings noted.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "mutex.hpp"

namespace quarn::database {

class OwnerSpellings {
 public:
  // Lists `db_dir` and `files_dir`. A directory that cannot be listed is logged as a warning and
  // taken as holding no other spellings.
  OwnerSpellings(std::filesystem::path db_dir, std::filesystem::path files_dir);

  // `owner` is the owner's one name. Throws Error 409 "Owner has databases under two
  // spellings", or Error 500 "Failed to move <from> to <to>, <system error>" (what moved before
  // stays moved, and the next settle goes on) or "Failed to sync <directory>, <system error>".
  void settle(const std::string& owner) QUARN_EXCLUDES(lock_);

 private:
  const std::filesystem::path db_dir_;
  const std::filesystem::path files_dir_;
  Mutex lock_;
  // By owner, the other spellings of the listing; an owner leaves once its files are under its
  // own name alone.
  std::unordered_map<std::string, std::set<std::string>> others_ QUARN_GUARDED_BY(lock_);
  // The owners whose files under two spellings were logged.
  std::unordered_set<std::string> warned_ QUARN_GUARDED_BY(lock_);
};

}  // namespace quarn::database
