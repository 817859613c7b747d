/*
 * Takes a backup archive in pieces, unpacks it into a staging directory for the owner, checks it
 * there and moves it into place. begin() claims the directory; write() feeds the tar reader, whose
 * callbacks write, hash and record the members in State; finish() runs check() and then install().
 * The database is checked in the background while later members arrive, and check() collects the
 * result. A marker file separates a restore that may be thrown away from one that must be
 * completed: the destructor leaves a marked one alone, and recover_restores() finishes it.
 */
#include "backup/restore.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "backup/manifest.hpp"
#include "backup/sha256.hpp"
#include "backup/tar.hpp"
#include "error.hpp"
#include "file_store/posix_file.hpp"
#include "log.hpp"
#include "mutex.hpp"
#include "sql/connection.hpp"

namespace quarn::backup {

namespace fs = std::filesystem;
using file_store::detail::FileDescriptor;

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::backup">();
}

constexpr std::string_view kInstalling = "installing";
constexpr const char* kHasDatabase = "The owner already has a database";
// A manifest lists every member once: 64 MiB is room for a few hundred thousand files.
constexpr std::uint64_t kMaxManifestBytes = 64 << 20;

[[noreturn]] void system_failure(std::string_view what, const std::error_code& error) {
  throw Error(ErrorCode::file_io_failure, fmt::format("Failed to {}, {}", what, error.message()));
}

[[noreturn]] void refuse_archive(std::string_view why) {
  throw Error(ErrorCode::backup_invalid, fmt::format("Invalid backup archive: {}", why));
}

void make_directory(const fs::path& path) {
  if (const std::error_code error = file_store::detail::make_private_directories(path)) {
    system_failure(fmt::format("create {}", path.string()), error);
  }
}

void sync_directory(const fs::path& path) {
  if (const int error = file_store::detail::sync_directory(path)) {
    system_failure(fmt::format("sync {}", path.string()),
                   std::error_code(error, std::generic_category()));
  }
}

fs::path database_path(const RestoreRoots& roots, std::string_view owner) {
  return roots.databases / (std::string(owner) + ".db3");
}

// Whether anything stands at `path`, a symbolic link included.
bool stands(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// A rename, so both paths have to be on one filesystem: the staging directory with the files and
// databases it replaces.
void move(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error) system_failure(fmt::format("move {} to {}", from.string(), to.string()), error);
}

// The moves of an installation (restore.hpp), each made only while its source still stands:
// run again after a stop, they finish what the stop interrupted.
void move_into_place(const RestoreRoots& roots, const fs::path& staging, std::string_view owner) {
  const fs::path fresh = staging / "new";
  const fs::path replaced = staging / "replaced";
  make_directory(replaced);

  const fs::path fresh_files = fresh / "files";
  // A stop between the two moves leaves the owner's old files aside and the new ones still here:
  // the second run finds nothing at `owner_files`, skips the first move and makes the other.
  if (stands(fresh_files)) {
    const fs::path owner_files = roots.files / std::string(owner);
    if (stands(owner_files)) move(owner_files, replaced / "files");
    make_directory(roots.files);
    move(fresh_files, owner_files);
    sync_directory(roots.files);
  }

  const fs::path fresh_database = fresh / kDatabaseName;
  if (stands(fresh_database)) {
    const fs::path database = database_path(roots, owner);
    // The log and its index first: a database must never meet the log of another.
    for (const char* suffix : {"-wal", "-shm", ""}) {
      fs::path current = database;
      current += suffix;
      fs::path aside = replaced / current.filename();
      // While the new database still stands in `fresh`, whatever is at this path belongs to the
      // old one. On a second run the parts already moved aside are skipped.
      if (stands(current)) move(current, aside);
    }
    make_directory(roots.databases);
    move(fresh_database, database);
    sync_directory(roots.databases);
  }

  std::error_code error;
  fs::remove_all(staging, error);
  // Only a warning, as the moves are done: recover_restores() tries the removal again, and until
  // the directory is gone begin() refuses the owner another restore.
  if (error) logger().warn("Failed to remove {}, {}", staging.string(), error.message());
}

// A name as a quoted identifier's content: its double quotes doubled.
std::string escape_identifier(std::string_view name) {
  std::string escaped;
  for (char c : name) {
    escaped += c;
    if (c == '"') escaped += '"';
  }
  return escaped;
}

}  // namespace

struct Restore::State {
  // The reader's callbacks and the database check hold `this`, so a State must stay at one
  // address: Restore keeps it behind a pointer and moves only that.
  State(std::string_view owner, DatabaseKey&& key, const RestoreRoots& roots,
        const DatabaseCheck& check)
      : owner(owner),
        key(std::move(key)),
        check(check),
        roots(roots),
        staging(roots.restores / std::string(owner)),
        reader(tar::TarReader::Visitor{
            .member = [this](std::string_view name,
                             std::uint64_t size) { open_member(name, size); },
            .content = [this](std::string_view bytes) { take(bytes); },
            .member_end = [this] { close_member(); },
        }) {}

  struct Received {
    std::string sha256;
    std::uint64_t length = 0;
  };

  void open_member(std::string_view name, std::uint64_t size) {
    if (name == kManifestName) {
      if (manifest_text || size > kMaxManifestBytes)
        refuse_archive("a second or oversized manifest");
      manifest_text.emplace();
      in_manifest = true;
      return;
    }
    // Before any path is built: what follows `files/` in the name becomes a file name in the
    // staging directory.
    if (!is_member_name(name)) refuse_archive(fmt::format("a member is named {}", name));
    if (received.contains(std::string(name))) refuse_archive(fmt::format("{} comes twice", name));
    const fs::path path = name == kDatabaseName ? staging / "new" / kDatabaseName
                                                : staging / "new" / "files" / "final" /
                                                      std::string(name.substr(kFilesPrefix.size()));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
      system_failure("create a restored file", std::error_code(errno, std::generic_category()));
    file = FileDescriptor(fd);
    member = std::string(name);
    length = 0;
  }

  void take(std::string_view bytes) {
    if (in_manifest) {
      manifest_text->append(bytes);
      return;
    }
    file_store::detail::write_all(file.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                  bytes.size());
    digest.update(bytes);
    length += bytes.size();
  }

  void close_member() {
    if (in_manifest) {
      in_manifest = false;
      return;
    }
    // Synced here because the marker install() writes means that the new files can be moved in
    // even after a stop.
    if (::fsync(file.get()) != 0) {
      system_failure("sync a restored file", std::error_code(errno, std::generic_category()));
    }
    file.reset();
    received[member] = Received{digest.hex_digest(), length};
    // The check of the database takes longer than anything else here: it runs while the files
    // arrive.
    if (member == kDatabaseName) {
      // Only now, with the file complete and closed. The check runs beside later calls of write(),
      // so it may read only fields those leave alone: `staging`, `key` and `check`. What it throws
      // comes out of get() in check().
      database_check = std::async(std::launch::async, [this] { check_database(); });
    }
  }

  void check_against_manifest() const {
    if (!manifest_text) refuse_archive("it holds no manifest");
    const Manifest manifest = Manifest::from_text(*manifest_text);
    std::map<std::string_view, const ManifestMember*> listed;
    for (const ManifestMember& member : manifest.members) listed[member.name] = &member;
    // Two passes: this one finds what came unlisted, the next what is listed but missing or
    // different. The manifest itself is never put in `received`, so it needs no entry of its own.
    for (const auto& [name, _] : received) {
      if (!listed.contains(name)) {
        throw Error(ErrorCode::backup_invalid,
                    fmt::format("Backup member {} is not in the manifest", name));
      }
    }
    for (const auto& [name, member] : listed) {
      auto found = received.find(std::string(name));
      if (found == received.end())
        throw Error(ErrorCode::backup_invalid, fmt::format("Backup member {} is missing", name));
      if (found->second.length != member->length || found->second.sha256 != member->sha256) {
        throw Error(ErrorCode::backup_invalid,
                    fmt::format("Backup member {} does not match the manifest", name));
      }
    }
  }

  // The database's integrity check, split for `check.threads` connections of their own: each
  // table with its indexes (integrity_check of the table), and the rest of what the whole
  // check covers, the free list and the use of every page (quick_check, which walks every
  // table's pages without comparing indexes with their tables). Together they check what
  // integrity_check checks, on as many processors.
  void check_database() const {
    const fs::path path = staging / "new" / kDatabaseName;
    std::optional<PageKey> page_key;
    auto open = [&] {
      sql::Connection connection = sql::Connection::open(path.string());
      page_key->apply(connection);
      return connection;
    };
    std::vector<std::string> checks = {"PRAGMA quick_check;"};
    try {
      // The salt is read from the received file, so the page key can be derived only now. An Error
      // in this block, whether from the salt, the opening or the query, counts as a key that does
      // not fit.
      page_key.emplace(key.page_key(read_salt(path)));
      sql::Connection connection = open();
      auto tables = connection.prepare("SELECT name FROM sqlite_schema WHERE type = 'table';");
      while (tables.step()) {
        checks.push_back(fmt::format("PRAGMA integrity_check(\"{}\");",
                                     escape_identifier(tables.column_text(0))));
      }
    } catch (const Error&) {
      throw Error(ErrorCode::backup_key_mismatch, "The key does not open the backed-up database");
    }
    std::atomic<std::size_t> next{0};
    Mutex lock;
    std::string verdict = "ok";
    // One worker: takes checks off the shared list until it is used up or one fails. The other
    // workers go on with theirs, so with several failures `verdict` holds the one written last.
    auto run_checks = [&] {
      try {
        sql::Connection connection = open();
        connection.prepare("SELECT count(*) FROM sqlite_schema;").step();
        // A check visits index pages again and again: the more of them stay decrypted in the
        // cache, the fewer it decrypts twice.
        connection.size_page_cache(check.cache_mib);
        // `next++` hands each index to one worker. Three tables make four checks, 0 to 3, and a
        // worker that draws 4 or more stops.
        for (std::size_t i = next++; i < checks.size(); i = next++) {
          auto statement = connection.prepare(checks[i]);
          // Only the first row is read: `ok` when nothing is wrong, otherwise the first problem
          // found.
          std::string found = statement.step() ? statement.column_text(0) : "no answer";
          if (found != "ok") {
            MutexLock guard(lock);
            verdict = std::move(found);
            return;
          }
        }
      } catch (const Error& error) {
        MutexLock guard(lock);
        verdict = error.msg;
      }
    };
    std::vector<std::thread> threads;
    // This thread is a worker too: a setting of 4 starts three more, while 0 or 1 starts none and
    // leaves all the checks to this one.
    for (unsigned t = 1; t < std::max(1u, check.threads); ++t) threads.emplace_back(run_checks);
    run_checks();
    for (std::thread& thread : threads) thread.join();
    MutexLock guard(lock);
    if (verdict != "ok") {
      throw Error(ErrorCode::backup_invalid,
                  fmt::format("The backed-up database fails its integrity check: {}", verdict));
    }
  }

  std::string owner;
  const DatabaseKey key;
  const DatabaseCheck check;
  RestoreRoots roots;
  fs::path staging;
  tar::TarReader reader;
  std::uint64_t bytes = 0;

  std::string member;
  FileDescriptor file;
  Sha256 digest;
  std::uint64_t length = 0;
  bool in_manifest = false;
  std::optional<std::string> manifest_text;
  std::map<std::string, Received> received;
  std::future<void> database_check;
  bool replace = false;
  bool claimed = false;    // the staging directory is this restore's
  bool installed = false;  // or is being carried through: it stays
};

Restore Restore::begin(std::string_view owner, DatabaseKey&& key, bool replace,
                       const RestoreRoots& roots, const DatabaseCheck& check) {
  // First, since the owner's name becomes a component of the paths below.
  file_store::check_owner_component(owner);
  if (!replace && stands(database_path(roots, owner)))
    throw Error(ErrorCode::owner_has_database, kHasDatabase);
  auto state = std::make_unique<State>(owner, std::move(key), roots, check);
  state->replace = replace;
  make_directory(roots.restores);
  // mkdir() serves as the lock: of two restores of one owner only one creates the directory, and
  // the other gets EEXIST.
  if (::mkdir(state->staging.c_str(), 0700) != 0) {
    if (errno == EEXIST)
      throw Error(ErrorCode::restore_under_way, "A restore of the owner is under way");
    system_failure("create the restore's directory",
                   std::error_code(errno, std::generic_category()));
  }
  state->claimed = true;
  // Held by a Restore from here, so that a failure to create the next directories removes the
  // staging directory on the way out.
  Restore restore(std::move(state));
  make_directory(restore.state_->staging / "new" / "files" / "final");
  return restore;
}

Restore::Restore(std::unique_ptr<State> state) : state_(std::move(state)) {}
Restore::Restore(Restore&&) noexcept = default;

Restore::~Restore() {
  if (!state_) return;
  // The check reads the database in the staging directory, so it has to end before that is
  // removed. Once check() has called get(), the future is no longer valid and there is nothing to
  // wait for.
  if (state_->database_check.valid()) state_->database_check.wait();
  if (!state_->claimed || state_->installed) return;
  state_->file.reset();
  std::error_code error;
  fs::remove_all(state_->staging, error);
  if (error) logger().warn("Failed to remove {}, {}", state_->staging.string(), error.message());
}

void Restore::write(std::string_view bytes) {
  state_->bytes += bytes.size();
  state_->reader.feed(bytes);
}

std::uint64_t Restore::received() const {
  return state_->bytes;
}

void Restore::finish() {
  check();
  install();
}

void Restore::check() {
  State& s = *state_;
  s.reader.finish();
  s.check_against_manifest();
  // The manifest must list the database, and each listed member must have been received, so at
  // this point the check has been started and the future is valid. get() uses it up, so check()
  // can run only once.
  s.database_check.get();
  // Opening the database may have left an empty log beside it.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::error_code ignored;
    fs::remove(s.staging / "new" / (std::string(kDatabaseName) + suffix), ignored);
  }
  sync_directory(s.staging / "new" / "files" / "final");
  sync_directory(s.staging / "new");
}

void Restore::install() {
  State& s = *state_;
  // Asked again after begin(): the owner may have got a database while the archive arrived.
  if (!s.replace && stands(database_path(s.roots, s.owner))) {
    throw Error(ErrorCode::owner_has_database, kHasDatabase);
  }
  // From here on the restore is carried through, by recover_restores() if not here.
  const fs::path marker = s.staging / kInstalling;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::fsync(fd) != 0) {
    // Kept before close(), which may change errno.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    system_failure("mark the restore", std::error_code(error, std::generic_category()));
  }
  ::close(fd);
  sync_directory(s.staging);
  // Set once the marker is on disk and before the first move: if a move throws, the destructor
  // leaves the staging directory to recover_restores(). After a failure before this line the
  // destructor removes it, with the owner's present data untouched.
  s.installed = true;
  move_into_place(s.roots, s.staging, s.owner);
}

// To be run while no restore is under way: a staging directory without the marker is removed, even
// one that is still being filled.
void recover_restores(const RestoreRoots& roots) {
  std::error_code error;
  for (fs::directory_iterator entry(roots.restores, error), end; !error && entry != end;
       entry.increment(error)) {
    const fs::path staging = entry->path();
    const std::string owner = staging.filename().string();
    try {
      if (stands(staging / kInstalling)) {
        move_into_place(roots, staging, owner);
        logger().info("Finished the interrupted restore of owner {}", owner);
      } else {
        fs::remove_all(staging);
        logger().info("Removed the unfinished restore of owner {}", owner);
      }
    } catch (const std::exception& failure) {
      logger().error("Failed to recover the restore of owner {}: {}", owner, failure.what());
    }
  }
  // No directory of restores yet means there is nothing to recover.
  if (error && error != std::errc::no_such_file_or_directory) {
    logger().warn("Failed to look for restores in {}, {}", roots.restores.string(),
                  error.message());
  }
}

}  // namespace quarn::backup
