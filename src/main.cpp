// The process entry: options, logger, validate mode or the data directories and the server.
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "access_log/writer.hpp"
#include "api/service.hpp"
#include "backup/restore.hpp"
#include "backup/snapshot.hpp"
#include "command_line_interface.hpp"
#include "commands/commands.hpp"
#include "data_lock.hpp"
#include "database/owners.hpp"
#include "file_store/paths.hpp"
#include "legacy_schema/legacy_schema.hpp"
#include "log.hpp"
#include "transport/server.hpp"
#include "version.hpp"

namespace {

// Start-up failures after the options are parsed, distinct from the option errors (status 1).
constexpr int kFatalStatus = 2;

spdlog::logger& logger() {
  return quarn::log::of<"quarn">();
}

// The reason text of a failed read is the operating system's own, so that it names the fault
// (missing file, a directory, no permission) the way the operator's other tools do.
std::string read_whole_file(const std::string& path) {
  auto failure = [](int error) {
    return std::runtime_error(
        fmt::format("Failed to read data from target file, {}", std::strerror(error)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw failure(errno);
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw failure(error);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

[[noreturn]] void validate_schema_and_exit(const quarn::CliOptions& options) {
  std::optional<std::string> reason;
  try {
    reason = quarn::legacy_schema::check_schema_file(read_whole_file(options.schema_file));
  } catch (const std::exception& failure) {
    reason = failure.what();
  }
  if (reason) {
    logger().error("Schema validation failed: {}", *reason);
    std::exit(1);
  }
  logger().info("Schema is valid!");
  std::exit(0);
}

// Existing directories are accepted as they are, so a restart in the same directory works.
void create_config_directory(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) {
    // Written directly: the operator must see why the server did not start even when the log
    // filter is off.
    std::fprintf(stderr, "Failed to create database directory: %s\n", error.message().c_str());
    std::fflush(stderr);
    std::exit(kFatalStatus);
  }
}

// Owner keys are file names and the files are the owners' data: nothing below ./data/db and
// ./data/files is for other local users. Directories and files a start before this one left
// open to group or others are closed to them, ./data itself included; symbolic links are left
// as they are. One line says that something was changed.
void tighten_data_permissions() {
  namespace fs = std::filesystem;
  constexpr auto kOpen = fs::perms::group_all | fs::perms::others_all;
  std::size_t tightened = 0;
  std::size_t failed = 0;
  auto tighten = [&](const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error || fs::is_symlink(status) || (status.permissions() & kOpen) == fs::perms::none) {
      return;
    }
    fs::permissions(path, kOpen, fs::perm_options::remove, error);
    ++(error ? failed : tightened);
  };
  tighten("./data");
  for (const char* root : {"./data/db", "./data/files"}) {
    tighten(root);
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
      tighten(it->path());
    }
  }
  if (tightened > 0) {
    logger().info(
        "Closed {} entries of ./data, ./data/db and ./data/files to group and other users",
        tightened);
  }
  if (failed > 0) {
    logger().warn("Could not close {} entries of ./data to group and other users", failed);
  }
}

// Before any request: a file that cannot be opened stops the start, as a data directory does.
void open_access_log(const quarn::CliOptions& options) {
  if (!options.access_log) return;
  const auto format = options.access_log_format == "json" ? quarn::access_log::Format::Json
                                                          : quarn::access_log::Format::Plain;
  try {
    quarn::access_log::install(
        std::make_unique<quarn::access_log::Writer>(*options.access_log, format));
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "Failed to open the access log: %s\n", error.what());
    std::exit(kFatalStatus);
  }
}

// Shared with every other server on ./data; a restore from the command line holds it alone.
void hold_data_directory() {
  bool held = false;
  try {
    held = quarn::data_lock::hold_shared();
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "Failed to lock the data directory: %s\n", error.what());
    std::exit(kFatalStatus);
  }
  if (!held) {
    std::fprintf(stderr, "A restore is running on ./data; start the server once it has ended\n");
    std::exit(kFatalStatus);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closes its connection must cost that connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Everything the server creates (data directories, databases and their journals, stored
  // files) is its owner's alone: directories 0700, files 0600.
  ::umask(077);
  // Large answers (a search may write hundreds of MB) must give their memory back when they are
  // sent. The allocator would otherwise raise its threshold for mapping blocks of their own each
  // time one is freed, up to 32 MiB, and serve the next ones from heaps it never shrinks; a fixed
  // threshold keeps every block above 1 MiB mapped on its own and returned on release.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  quarn::log::init();
  if (const std::optional<int> status = quarn::commands::run(argc, argv)) return *status;
  quarn::set_process_arguments(argc, argv);
  const quarn::CliOptions& options = quarn::parsed_options();

  if (options.validate_schema) validate_schema_and_exit(options);

  if (logger().should_log(spdlog::level::info)) {
    logger().info("Starting Quarn version {}", quarn::get_project_version());
    quarn::log::info_lines(logger(),
                           "Running Quarn with configuration " + options.to_multiline_string());
  }
  create_config_directory("./data/db");
  create_config_directory("./data/files");
  hold_data_directory();
  tighten_data_permissions();
  quarn::backup::recover_restores();
  quarn::backup::remove_leftover_snapshots();
  quarn::file_store::remove_unfinished_uploads(quarn::file_store::kDefaultFilesRoot);
  quarn::database::remove_unfinished_key_changes("./data/db");
  open_access_log(options);

  try {
    quarn::api::Service service(options);
    quarn::transport::run_server(options, service);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "Server failure: %s\n", failure.what());
    return kFatalStatus;
  }
  return 0;
}
