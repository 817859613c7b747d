#include "database/owner_spellings.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <string_view>
#include <system_error>
#include <vector>

#include "error.hpp"
#include "file_store/posix_file.hpp"
#include "log.hpp"
#include "owner_name.hpp"

namespace quarn::database {

namespace {

namespace fs = std::filesystem;
using file_store::detail::os_error_text;

spdlog::logger& logger() {
  return log::of<"quarn::http_endpoints">();
}

constexpr const char* kTwoSpellings = "Owner has databases under two spellings";

// What a spelling names, in the order the pieces move: the files directory, the database's log
// and its index, the database.
struct Piece {
  bool in_files;  // in the files directory, else in the database directory
  std::string_view suffix;
};
constexpr std::array kPieces{Piece{true, ""}, Piece{false, ".db3-wal"}, Piece{false, ".db3-shm"},
                             Piece{false, ".db3"}};
constexpr std::size_t kDatabase = kPieces.size() - 1;

// Whether anything stands at `path`, a symbolic link included.
bool stands(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// The spelling that a database directory's entry belongs to; empty for an entry of no database.
std::string_view database_spelling(std::string_view name) {
  for (const Piece& piece : kPieces) {
    if (!piece.in_files && name.size() > piece.suffix.size() && name.ends_with(piece.suffix)) {
      return name.substr(0, name.size() - piece.suffix.size());
    }
  }
  return {};
}

// Calls `each` with the name of every entry of `directory`.
template <class Each>
void list(const fs::path& directory, Each&& each) {
  std::error_code error;
  fs::directory_iterator entry(directory, error);
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    each(entry->path().filename().string());
  }
  if (error && error != std::errc::no_such_file_or_directory) {
    logger().warn("Failed to look for owners in other spellings in {}, {}", directory.string(),
                  error.message());
  }
}

// The spellings of the entries of `db_dir` and `files_dir` that are not their owner's one name,
// by owner.
std::unordered_map<std::string, std::set<std::string>> other_spellings(const fs::path& db_dir,
                                                                       const fs::path& files_dir) {
  std::unordered_map<std::string, std::set<std::string>> others;
  auto note = [&](std::string_view spelling) {
    std::string owner = owner_name(spelling);
    if (!spelling.empty() && owner != spelling) others[owner].emplace(spelling);
  };
  list(db_dir, [&](const std::string& name) { note(database_spelling(name)); });
  list(files_dir, note);
  return others;
}

// rename(2) that never replaces what stands at `to`; errno, 0 on success.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system that cannot be asked not to replace: `to` is looked at first instead, which
  // the settles' locks make safe.
  if (stands(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

OwnerSpellings::OwnerSpellings(fs::path db_dir, fs::path files_dir)
    : db_dir_(std::move(db_dir)),
      files_dir_(std::move(files_dir)),
      others_(other_spellings(db_dir_, files_dir_)) {}

void OwnerSpellings::settle(const std::string& owner) {
  MutexLock guard(lock_);
  auto found = others_.find(owner);
  if (found == others_.end()) return;
  // Another process's settle (quarn backup beside a server) takes it too, so that neither sees
  // the other's moves half made. Without the directory there is nothing to move.
  const file_store::detail::FileDescriptor locked(
      ::open(db_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (locked) ::flock(locked.get(), LOCK_EX);
  auto path = [this](const std::string& spelling, std::size_t piece) {
    const Piece& p = kPieces[piece];
    return (p.in_files ? files_dir_ : db_dir_) / (spelling + std::string(p.suffix));
  };

  // Every other spelling whose files still stand, with the pieces that do.
  std::map<std::string, std::vector<std::size_t>> standing;
  for (const std::string& spelling : found->second) {
    for (std::size_t piece = 0; piece < kPieces.size(); ++piece) {
      if (stands(path(spelling, piece))) standing[spelling].push_back(piece);
    }
  }
  if (standing.empty()) {
    others_.erase(found);
    return;
  }
  const auto& [spelling, pieces] = *standing.begin();
  const bool apart = standing.size() == 1 && !stands(path(owner, kDatabase)) &&
                     std::none_of(pieces.begin(), pieces.end(),
                                  [&](std::size_t piece) { return stands(path(owner, piece)); });
  if (!apart) {
    if (warned_.insert(owner).second) {
      // Each spelling's database first.
      std::vector<std::string> paths;
      for (std::size_t piece = kPieces.size(); piece-- > 0;) {
        if (stands(path(owner, piece))) paths.push_back(path(owner, piece).string());
      }
      for (const auto& [other, its_pieces] : standing) {
        for (auto piece = its_pieces.rbegin(); piece != its_pieces.rend(); ++piece) {
          paths.push_back(path(other, *piece).string());
        }
      }
      logger().warn(
          "Owner {} has databases under two spellings: {}. Its requests are refused until one "
          "spelling is left (README: One owner, whatever the case)",
          owner, fmt::join(paths, ", "));
    }
    throw Error(ErrorCode::owner_has_two_spellings, kTwoSpellings);
  }

  bool moved_files = false;
  bool moved_databases = false;
  for (std::size_t piece : pieces) {
    const fs::path from = path(spelling, piece);
    const fs::path to = path(owner, piece);
    const int error = rename_no_replace(from, to);
    if (error == ENOENT) continue;  // gone since it was seen: nothing to move
    if (error != 0) {
      throw Error(ErrorCode::file_io_failure,
                  fmt::format("Failed to move {} to {}, {}", from.string(), to.string(),
                              os_error_text(error)));
    }
    (kPieces[piece].in_files ? moved_files : moved_databases) = true;
  }
  auto sync = [](const fs::path& directory) {
    if (const int error = file_store::detail::sync_directory(directory)) {
      throw Error(ErrorCode::file_io_failure,
                  fmt::format("Failed to sync {}, {}", directory.string(), os_error_text(error)));
    }
  };
  if (moved_files) sync(files_dir_);
  if (moved_databases) sync(db_dir_);
  logger().info("Moved the files of owner {} from the spelling {} to its own", owner, spelling);
  others_.erase(found);
}

}  // namespace quarn::database
