/*
 * Builds the paths of an owner's directories, creates them on demand, and lists or removes what
 * they hold. Path builders go through `owner_directory`, which checks the owner text before
 * joining it to the root. Lookups and creation throw, whereas the removal functions log a warning
 * and carry on, returning a count of what went. The start-up sweep walks the owners and leaves
 * each upload directory to `remove_leftovers`.
 */
#include "file_store/paths.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "error.hpp"
#include "file_store/posix_file.hpp"
#include "log.hpp"

namespace quarn::file_store {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::file_api">();
}

constexpr std::string_view kFinalDirectory = "final";
constexpr std::string_view kTemporaryDirectory = "tmp";

// The explicit length 2 keeps the NUL in the search set; built from the bare literal, the view
// would end at the NUL and hold only the slash.
bool is_one_component(std::string_view text) {
  return !text.empty() && text != "." && text != ".." &&
         text.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::filesystem::path owner_directory(std::string_view owner, std::string_view name,
                                      const std::filesystem::path& root) {
  // The check has to come before the join: appending an absolute path such as "/etc" with `/`
  // would discard `root` altogether, and ".." would climb out of it.
  check_owner_component(owner);
  std::filesystem::path directory = root / owner / name;
  if (const std::error_code error = detail::make_private_directories(directory)) {
    throw Error(
        ErrorCode::file_io_failure,
        fmt::format("Failed to create files directory for owner {}, {}", owner, error.message()));
  }
  return directory;
}

}  // namespace

void check_owner_component(std::string_view owner) {
  if (!is_one_component(owner))
    throw Error(ErrorCode::request_invalid, "Owner text cannot name a files directory");
}

std::filesystem::path final_path(std::string_view owner, std::string_view file_name,
                                 const std::filesystem::path& root) {
  // Callers pass a digest text that decoded as hexadecimal; this only keeps a mistake from
  // reaching outside the directory.
  if (!file_name.empty() && !is_one_component(file_name)) {
    throw Error(ErrorCode::internal_error, "Stored file name is not one path component");
  }
  // An empty name passes the check above and yields the directory itself with a trailing
  // separator, "<root>/<owner>/final/".
  return owner_directory(owner, kFinalDirectory, root) / file_name;
}

std::filesystem::path temporary_directory(std::string_view owner,
                                          const std::filesystem::path& root) {
  return owner_directory(owner, kTemporaryDirectory, root);
}

std::vector<std::string> stored_file_names(std::string_view owner,
                                           const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  check_owner_component(owner);
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator entry(root / owner / kFinalDirectory, error);
  // A failed open or increment sets `error` and ends the loop, so the check after it covers both
  // cases.
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    // Kept apart from `error`: an entry that vanishes before its status is read is merely skipped
    // and does not end the listing.
    std::error_code status_error;
    if (fs::is_regular_file(entry->symlink_status(status_error))) {
      names.push_back(entry->path().filename().string());
    }
  }
  // A missing directory means that nothing was stored for this owner, so the empty list is
  // returned.
  if (error && error != std::errc::no_such_file_or_directory) {
    throw Error(
        ErrorCode::file_io_failure,
        fmt::format("Failed to list the stored files of owner {}, {}", owner, error.message()));
  }
  return names;
}

std::size_t remove_stored_files(std::string_view owner, const std::vector<std::string>& names,
                                const std::filesystem::path& root) {
  // With nothing to remove, the directory is neither touched nor synced.
  if (names.empty()) return 0;
  const std::filesystem::path directory = root / owner / kFinalDirectory;
  std::size_t removed = 0;
  for (const std::string& name : names) {
    if (!is_one_component(name)) continue;  // names no stored file
    const std::filesystem::path path = directory / name;
    // If two names are given and one is already gone, the result is still 2. A name skipped above
    // or one that fails to go is not counted.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
      ++removed;
    } else {
      logger().warn("Failed to remove stored file {}, {}", path.string(),
                    detail::os_error_text(errno));
    }
  }
  // One sync after the loop covers all the removals. Its failure leaves the count as it is, since
  // the names are already gone from the running system's view.
  if (const int error = detail::sync_directory(directory)) {
    logger().warn("Failed to sync {}, {}", directory.string(), detail::os_error_text(error));
  }
  return removed;
}

std::size_t remove_leftovers(const std::filesystem::path& directory, std::string_view what,
                             spdlog::logger& log,
                             const std::function<bool(const std::filesystem::path&)>& is_leftover) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::error_code error;
  fs::directory_iterator entry(directory, error);
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    // An empty `std::function` tests false, so without a predicate every entry goes on to removal.
    if (is_leftover && !is_leftover(entry->path())) continue;
    std::error_code remove_error;
    // `remove_all` deletes a symbolic link itself, not its target. The separate error code lets
    // the sweep go on past an entry that cannot be removed.
    fs::remove_all(entry->path(), remove_error);
    if (remove_error) {
      log.warn("Failed to remove {} {}, {}", what, entry->path().string(), remove_error.message());
      continue;
    }
    // Counts entries of `directory`, not files: a subdirectory holding five files adds 1.
    ++removed;
  }
  if (error && error != std::errc::no_such_file_or_directory) {
    log.warn("Failed to look for {}s in {}, {}", what, directory.string(), error.message());
  }
  return removed;
}

// Takes every entry of `root` for a possible owner. A stray file there, or an owner without an
// upload directory, fails the directory test below and is passed over.
std::size_t remove_unfinished_uploads(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::error_code error;
  fs::directory_iterator owner(root, error);
  for (; !error && owner != fs::directory_iterator(); owner.increment(error)) {
    const fs::path directory = owner->path() / kTemporaryDirectory;
    std::error_code status_error;
    // A symbolic link in place of the directory is not followed: only our own files go.
    if (!fs::is_directory(fs::symlink_status(directory, status_error))) continue;
    // Failures inside one owner's directory are logged there and come back only as a lower count,
    // so the walk continues with the next owner.
    removed += remove_leftovers(directory, "unfinished upload", logger());
  }
  if (error && error != std::errc::no_such_file_or_directory) {
    logger().warn("Failed to look for unfinished uploads in {}, {}", root.string(),
                  error.message());
  }
  if (removed > 0) logger().info("Removed {} unfinished uploads", removed);
  return removed;
}

}  // namespace quarn::file_store
