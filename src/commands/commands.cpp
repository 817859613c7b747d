/*
 * Backs up, restores or checks one owner's database from the command line. run() picks the command
 * from argv, brings the owner to its one name and calls the matching function, which settles the
 * owner's files, reads the database key and then works under ./data/db. Archive bytes and the
 * findings of a check go to standard output, while the key prompt and closing messages go to
 * standard error, so a backup can be piped. Failures travel as exceptions to run(), which prints
 * them and turns them into an exit status.
 */
#include "commands/commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/archive.hpp"
#include "backup/restore.hpp"
#include "credentials/credentials.hpp"
#include "data_lock.hpp"
#include "database/owner_check.hpp"
#include "database/owner_spellings.hpp"
#include "database/owners.hpp"
#include "error.hpp"
#include "file_store/paths.hpp"
#include "file_store/posix_file.hpp"
#include "owner_name.hpp"
#include "processors.hpp"
#include "secret_buffer.hpp"

namespace quarn::commands {

namespace {

namespace fs = std::filesystem;

constexpr int kRefused = 1;
constexpr int kFailed = 2;
constexpr int kDamaged = 3;
constexpr std::size_t kPiece = 1 << 20;
const fs::path kDatabases = "./data/db";

// Not derived from std::exception, so a handler for that type does not take it and run() needs a
// separate one.
struct Failure {
  std::string text;
};

[[noreturn]] void fail(std::string text) {
  throw Failure{std::move(text)};
}

// A descriptor opened here, or one of the standard ones ("-"), which stays open.
struct Stream {
  Stream(int fd, bool owned) : fd(fd), owned(owned) {}
  // A copy would close the same descriptor twice. Functions can still return a Stream, as the
  // returned temporary is built directly in the caller's place.
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (owned) ::close(fd);
  }
  int fd;
  bool owned;
};

Stream open_input(const std::string& path) {
  if (path == "-") return Stream{STDIN_FILENO, false};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(fmt::format("Cannot read {}: {}", path, std::strerror(errno)));
  return Stream{fd, true};
}

// Reads `input` to its end (at most kPiece bytes at a time) into `sink`.
template <class Sink>
void read_all(int input, const std::string& name, Sink&& sink) {
  std::vector<char> piece(kPiece);
  for (;;) {
    const ssize_t got = ::read(input, piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(fmt::format("Cannot read {}: {}", name, std::strerror(errno)));
    if (got == 0) return;
    // The view is good only during this call: the next read overwrites the buffer.
    sink(std::string_view(piece.data(), static_cast<std::size_t>(got)));
  }
}

// The database key: the key file's content or standard input's, without its line end.
DatabaseKey read_key(const std::string& key_file) {
  // The prompt appears only when the key is typed at a terminal, and on standard error because a
  // backup's standard output may be the archive itself.
  if (key_file.empty() && ::isatty(STDIN_FILENO)) {
    std::fputs("Database key: ", stderr);
    std::fflush(stderr);
  }
  Stream input = open_input(key_file.empty() ? "-" : key_file);
  SecretBuffer text;
  // One line: a key is short, and standard input may go on with other bytes.
  char byte;
  for (;;) {
    const ssize_t got = ::read(input.fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(fmt::format("Cannot read the database key: {}", std::strerror(errno)));
    if (got == 0 || byte == '\n') break;
    text.append(std::string_view(&byte, 1));
  }
  // A key file with CRLF line ends leaves one carriage return behind: "AB12\r\n" gives AB12.
  if (!text.empty() && text.data()[text.size() - 1] == '\r') text.resize(text.size() - 1);
  if (text.empty()) fail("No database key given");
  return DatabaseKey::from(std::move(text));
}

// Writes under a second name first: for --out a.bak the bytes go to a.bak.partial, which is
// renamed at the end. A failure on the way leaves an existing a.bak as it was, and the next run
// truncates the partial file.
void write_archive(backup::Archive& archive, const std::string& out) {
  const bool to_stdout = out == "-";
  const fs::path partial = to_stdout ? fs::path() : fs::path(out + ".partial");
  const int fd = to_stdout
                     ? STDOUT_FILENO
                     : ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail(fmt::format("Cannot write {}: {}", partial.string(), std::strerror(errno)));
  const Stream output(fd, !to_stdout);
  std::vector<std::uint8_t> piece(kPiece);
  while (const std::size_t size = archive.read(piece.data(), piece.size())) {
    file_store::detail::write_all(output.fd, piece.data(), size);
  }
  if (to_stdout) return;
  // Only a complete archive takes the name asked for.
  if (::fsync(output.fd) != 0) fail(fmt::format("Cannot sync {}: {}", out, std::strerror(errno)));
  std::error_code error;
  fs::rename(partial, out, error);
  if (error) fail(fmt::format("Cannot write {}: {}", out, error.message()));
}

// The owner's files under its one name, as a server puts them at the owner's first request.
void settle(const std::string& owner) {
  database::OwnerSpellings(kDatabases, file_store::kDefaultFilesRoot).settle(owner);
}

int backup_owner(const std::string& owner, const std::string& out, const std::string& key_file) {
  settle(owner);
  const fs::path path = database::owner_database_path(owner, kDatabases);
  // Tested ahead of read_key, so an unknown owner fails before the key is asked for.
  if (!fs::exists(path))
    fail(fmt::format("Owner {} has no database in {}", owner, kDatabases.string()));
  const DatabaseKey key = read_key(key_file);
  const PageKey page_key = database::derive_page_key(key, path);
  // Filled inside the block but read after it, once the connection is closed.
  std::optional<backup::Archive> archive;
  {
    // Closed before the archive is written: only the snapshot's own reader stays on the file,
    // until its bytes are copied.
    sql::Connection connection = sql::Connection::open(path.string());
    page_key.apply(connection);
    try {
      // Setting a key does not test it: a wrong one shows only when a page is first read, which
      // this query forces.
      connection.prepare("SELECT count(*) FROM sqlite_master;").step();
    } catch (const Error&) {
      fail("The key does not open the owner's database");
    }
    // Immediate: the writers of a server running on the directory wait while the snapshot
    // begins (backup/snapshot.hpp), and only that long.
    sql::Transaction tx(connection, sql::TransactionMode::Immediate);
    archive.emplace(backup::Archive::begin(tx, owner, page_key));
    tx.commit();
  }
  write_archive(*archive, out);
  std::fprintf(stderr, "Backed up owner %s: %llu bytes\n", owner.c_str(),
               static_cast<unsigned long long>(archive->size()));
  return 0;
}

void print_findings(std::string_view what, const std::vector<std::string>& findings) {
  if (findings.empty()) {
    std::printf("%.*s: ok\n", static_cast<int>(what.size()), what.data());
    return;
  }
  std::printf("%.*s: %zu findings\n", static_cast<int>(what.size()), what.data(), findings.size());
  for (const std::string& finding : findings) std::printf("  %s\n", finding.c_str());
}

// With 12 commits, a break at frame 40 and 3 commits past it, this prints "12 commits, then frame
// 40 fails its checksum with 3 whole commits behind it". broken_frame is dereferenced without a
// test of its own, so damaged() must be true only when it is set.
void print_log(std::string_view what, const database::WriteAheadLogScan& log) {
  std::printf("%.*s: %llu commits", static_cast<int>(what.size()), what.data(),
              static_cast<unsigned long long>(log.commits));
  if (log.damaged()) {
    std::printf(
        ", then frame %llu fails its checksum with %llu whole commits behind it, which "
        "the engine drops: damaged\n",
        static_cast<unsigned long long>(*log.broken_frame),
        static_cast<unsigned long long>(log.commits_past_break));
  } else {
    std::printf(", ok\n");
  }
}

int check_owner(const std::string& owner, const std::string& key_file) {
  settle(owner);
  const fs::path path = database::owner_database_path(owner, kDatabases);
  if (!fs::exists(path))
    fail(fmt::format("Owner {} has no database in {}", owner, kDatabases.string()));
  const DatabaseKey key = read_key(key_file);
  database::OwnerCheck check;
  // Only a wrong key is reworded here; other errors go on to run(), which prints their own
  // message.
  try {
    check = database::check_owner_database(path, database::derive_page_key(key, path));
  } catch (const Error& error) {
    if (error.code == ErrorCode::wrong_database_key)
      fail("The key does not open the owner's database");
    throw;
  }
  std::printf("%s: %llu pages\n", path.c_str(), static_cast<unsigned long long>(check.pages));
  print_log("write-ahead log", check.log);
  if (check.kept_log) print_log("kept copy of a damaged write-ahead log", *check.kept_log);
  print_findings("authentication codes", check.cipher_findings);
  print_findings("integrity", check.integrity_findings);
  std::printf("%s\n", check.damaged() ? "The database is damaged" : "No damage found");
  // Damage is a result and not a failure: the report is printed in full and the status is 3, where
  // a check that could not run ends with 2.
  return check.damaged() ? kDamaged : 0;
}

int restore_owner(const std::string& owner, const std::string& from, const std::string& key_file,
                  bool replace) {
  // Without a key file, both the key and the archive would come from standard input. Naming - for
  // both passes this test: read_key then takes the first line and leaves the rest to the archive.
  if (from == "-" && key_file.empty())
    fail("Reading the archive from standard input needs --key-file");
  std::error_code error;
  fs::create_directories(kDatabases, error);
  if (error) fail(fmt::format("Cannot create {}: {}", kDatabases.string(), error.message()));
  // Taken before recover_restores and settle, which work on the directory's files; nothing below
  // gives it up.
  if (!data_lock::hold_exclusive()) {
    fail("A server is running on ./data: stop it before restoring into its directory");
  }
  backup::recover_restores();
  settle(owner);
  // A process of its own, beside no server: the check may take processors and large page caches
  // (at 16 MiB a connection, the checks of a 726 MiB database took twice as long as at 64; past
  // four connections they gained nothing on these machines).
  const backup::DatabaseCheck check{.cache_mib = 64,
                                    .threads = std::clamp(usable_processors(), 1u, 4u)};
  backup::Restore restore = backup::Restore::begin(owner, read_key(key_file), replace, {}, check);
  Stream input = open_input(from);
  read_all(input.fd, from, [&](std::string_view piece) { restore.write(piece); });
  // Reached only when the input was read to its end: an error while reading or writing leaves by
  // exception and skips it.
  restore.finish();
  std::fprintf(stderr, "Restored owner %s\n", owner.c_str());
  return 0;
}

}  // namespace

std::optional<int> run(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view command = argv[1];
  if (command != "backup" && command != "restore" && command != "check") return std::nullopt;

  CLI::App app(fmt::format("quarn {}", command), fmt::format("quarn {}", command));
  std::string owner, file, key_file;
  bool replace = false;
  app.add_option("--owner", owner, "The owner key")->required();
  if (command == "backup") {
    app.add_option("--out", file, "The archive to write, - for standard output")->required();
  } else if (command == "restore") {
    app.add_option("--from", file, "The archive to read, - for standard input")->required();
    app.add_flag("--replace", replace, "Replace the owner's database and files");
  }
  app.add_option("--key-file", key_file,
                 "The file holding the database key; standard input when not given");
  try {
    // Skips the program name, so the command word stands where the parser expects that name:
    // "quarn backup --owner x" has an argc of 4 and is parsed as 3 words, the first of which is
    // not taken as an option.
    app.parse(argc - 1, argv + 1);
  } catch (const CLI::ParseError& error) {
    // A request for help also arrives as a ParseError and exits with 0; the library's various
    // error codes all become 1.
    return app.exit(error) == 0 ? 0 : kRefused;
  }

  owner = owner_name(owner);
  try {
    // Thrown inside the try so that it is printed below; a bad owner thus ends with status 2, not
    // the 1 of a refused command line.
    if (!is_owner_key(owner)) throw Error(ErrorCode::owner_invalid, "Invalid owner");
    if (command == "check") return check_owner(owner, key_file);
    return command == "backup" ? backup_owner(owner, file, key_file)
                               : restore_owner(owner, file, key_file, replace);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "%s\n", failure.text.c_str());
  } catch (const Error& error) {
    std::fprintf(stderr, "%s\n", error.msg.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
  }
  return kFailed;
}

}  // namespace quarn::commands
