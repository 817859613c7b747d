#include "backup/snapshot.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <system_error>

#include "error.hpp"
#include "file_store/paths.hpp"
#include "file_store/posix_file.hpp"
#include "hex.hpp"
#include "log.hpp"

namespace quarn::backup {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::backup">();
}

std::filesystem::path new_snapshot_path(const std::filesystem::path& directory) {
  // 0700 like every directory of the owners' data, whatever the umask.
  if (const std::error_code error = file_store::detail::make_private_directories(directory)) {
    throw Error(ErrorCode::file_io_failure,
                fmt::format("Failed to create the snapshots directory, {}", error.message()));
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

std::int64_t pragma_value(sql::Connection& connection, std::string_view pragma) {
  auto statement = connection.prepare(pragma);
  if (!statement.step()) throw Error::storage("no value", pragma);
  return statement.column_int64(0);
}

// Copies the first `size` bytes of the file at `from` into the new file `to`, in the kernel.
void copy_file(const char* from, const std::filesystem::path& to, std::uint64_t size) {
  using file_store::detail::FileDescriptor;
  auto failure = [](std::string_view what) {
    return Error(ErrorCode::file_io_failure, fmt::format("Failed to {} the snapshot, {}", what,
                                                         file_store::detail::os_error_text(errno)));
  };
  const FileDescriptor in(::open(from, O_RDONLY | O_CLOEXEC));
  if (!in) throw failure("read");
  const FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) throw failure("write");
  for (std::uint64_t left = size; left > 0;) {
    const ssize_t copied =
        ::copy_file_range(in.get(), nullptr, out.get(), nullptr,
                          static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 30)), 0);
    if (copied < 0 && errno == EINTR) continue;
    if (copied < 0) throw failure("write");
    if (copied == 0) {
      errno = EIO;  // the database file is shorter than its pages
      throw failure("read");
    }
    left -= static_cast<std::uint64_t>(copied);
  }
}

}  // namespace

// A reader of the snapshot's own that holds the database file as the snapshot, until the copy.
struct Snapshot::Reader {
  std::string source;  // the database file
  sql::Connection connection;
  std::optional<sql::Transaction> read;  // declared after the connection: ends first
};

Snapshot::Snapshot(std::filesystem::path path, std::uint64_t size, std::unique_ptr<Reader> reader)
    : path_(std::move(path)), size_(size), reader_(std::move(reader)) {}

Snapshot Snapshot::begin(sql::Connection& source, const PageKey& page_key,
                         const std::filesystem::path& directory) {
  const std::filesystem::path path = new_snapshot_path(directory);
  if (sqlite3_txn_state(source.handle(), "main") == SQLITE_TXN_WRITE) {
    const char* file = sqlite3_db_filename(source.handle(), "main");
    std::unique_ptr<Reader> reader(
        new Reader{.source = file, .connection = sql::Connection::open(file)});
    page_key.apply(reader->connection);
    // A first read puts the connection in the file's journal mode; until then the checkpoint
    // would find no log and report nothing to fold.
    pragma_value(reader->connection, "SELECT count(*) FROM sqlite_master;");
    int logged = -1;
    int folded = -1;
    if (sqlite3_wal_checkpoint_v2(reader->connection.handle(), "main", SQLITE_CHECKPOINT_PASSIVE,
                                  &logged, &folded) == SQLITE_OK &&
        logged >= 0 && logged == folded) {
      // The log is all in the file and no writer can add to it before this reader has begun:
      // the reader reads the file alone, and the engine folds nothing more into it meanwhile.
      reader->read.emplace(reader->connection, sql::TransactionMode::Deferred);
      const std::int64_t pages = pragma_value(reader->connection, "PRAGMA page_count;");
      // The cipher answers the page size as text.
      const std::int64_t page_size = pragma_value(
          reader->connection, "SELECT CAST(page_size AS INTEGER) FROM pragma_page_size();");
      logger().debug("Snapshot {} begun on the folded database file", path.filename().string());
      return Snapshot(path, static_cast<std::uint64_t>(pages * page_size), std::move(reader));
    }
    logger().debug("Snapshot {} copied through the engine: the log could not be folded in",
                   path.filename().string());
  }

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
    throw Error(ErrorCode::file_io_failure,
                fmt::format("Failed to read the snapshot, {}", error.message()));
  }
  return Snapshot(path, size, nullptr);
}

Snapshot Snapshot::take(sql::Connection& source, const PageKey& page_key,
                        const std::filesystem::path& directory) {
  Snapshot snapshot = begin(source, page_key, directory);
  snapshot.complete();
  return snapshot;
}

void Snapshot::complete() {
  if (!reader_) return;
  std::unique_ptr<Reader> reader = std::move(reader_);
  copy_file(reader->source.c_str(), path_, size_);
}

Snapshot::Snapshot(Snapshot&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      size_(other.size_),
      reader_(std::move(other.reader_)) {}

Snapshot::~Snapshot() {
  reader_.reset();
  if (path_.empty()) return;
  std::error_code error;
  std::filesystem::remove(path_, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    logger().warn("Failed to remove snapshot {}, {}", path_.string(), error.message());
  }
}

sql::Connection Snapshot::open(const PageKey& page_key) const {
  sql::Connection connection = sql::Connection::open(path_.string());
  page_key.apply(connection);
  return connection;
}

void remove_leftover_snapshots(const std::filesystem::path& directory) {
  const std::size_t removed =
      file_store::remove_leftovers(directory, "leftover snapshot", logger());
  if (removed > 0) logger().info("Removed {} leftover snapshots", removed);
}

}  // namespace quarn::backup
