#include "backup/snapshot.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <sqlcipher/sqlite3.h>

#include <array>
#include <system_error>

#include "error.hpp"
#include "hex.hpp"
#include "log.hpp"

namespace quarn::backup {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::backup">();
}

std::filesystem::path new_snapshot_path(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    throw Error(500, fmt::format("Failed to create the snapshots directory, {}", error.message()));
  }
  std::array<std::uint8_t, 16> name;
  randombytes_buf(name.data(), name.size());
  return directory / (hex::encode(name.data(), name.size()) + ".db3");
}

// Copies every page of `source`'s main database into `destination` in one step, so the whole
// copy is read in the one transaction `source` holds.
void copy_pages(sql::Connection& source, sql::Connection& destination) {
  sqlite3_backup* backup =
      sqlite3_backup_init(destination.handle(), "main", source.handle(), "main");
  if (backup == nullptr) destination.throw_last_error();
  const int stepped = sqlite3_backup_step(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE || finished != SQLITE_OK) destination.throw_last_error();
}

}  // namespace

Snapshot Snapshot::take(sql::Connection& source, const PageKey& page_key,
                        const std::filesystem::path& directory) {
  const std::filesystem::path path = new_snapshot_path(directory);
  auto discard = [&] {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  };
  try {
    sql::Connection copy = sql::Connection::open(path.string());
    page_key.apply(copy);
    // The copy is written once, by this connection alone, and is worthless after a crash:
    // neither a journal nor a sync would protect anything.
    copy.execute_batch("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;");
    copy_pages(source, copy);
  } catch (...) {
    discard();
    throw;
  }
  std::error_code error;
  const std::uint64_t size = std::filesystem::file_size(path, error);
  if (error) {
    discard();
    throw Error(500, fmt::format("Failed to read the snapshot, {}", error.message()));
  }
  return Snapshot(path, size);
}

Snapshot::Snapshot(Snapshot&& other) noexcept
    : path_(std::exchange(other.path_, {})), size_(other.size_) {}

Snapshot::~Snapshot() {
  if (path_.empty()) return;
  std::error_code error;
  std::filesystem::remove(path_, error);
  if (error) logger().warn("Failed to remove snapshot {}, {}", path_.string(), error.message());
}

sql::Connection Snapshot::open(const PageKey& page_key) const {
  sql::Connection connection = sql::Connection::open(path_.string());
  page_key.apply(connection);
  return connection;
}

void remove_leftover_snapshots(const std::filesystem::path& directory) {
  std::error_code error;
  std::size_t removed = 0;
  for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code remove_error;
    if (std::filesystem::remove(entry->path(), remove_error)) ++removed;
    if (remove_error) {
      logger().warn("Failed to remove snapshot {}, {}", entry->path().string(),
                    remove_error.message());
    }
  }
  if (error && error != std::errc::no_such_file_or_directory) {
    logger().warn("Failed to look for snapshots in {}, {}", directory.string(), error.message());
  }
  if (removed > 0) logger().info("Removed {} snapshots a stop left behind", removed);
}

}  // namespace quarn::backup
