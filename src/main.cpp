// The process entry: options, logger, validate mode or the data directories and the server.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "command_line_interface.hpp"
#include "http_api/server.hpp"
#include "log.hpp"
#include "version.hpp"

namespace {

// Start-up failures after the options are parsed, distinct from the option errors (status 1).
constexpr int kFatalStatus = 2;

spdlog::logger& logger() {
  static spdlog::logger& instance = quarn::log::target("quarn");
  return instance;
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
  try {
    const std::string content = read_whole_file(options.schema_file);
    throw std::runtime_error("the schema file check is not available in this build");
  } catch (const std::exception& failure) {
    logger().error("Schema validation failed: {}", failure.what());
    std::exit(1);
  }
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

}  // namespace

int main(int argc, char** argv) {
  // A peer that closes its connection must cost that connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  quarn::log::init();
  quarn::set_process_arguments(argc, argv);
  const quarn::CliOptions& options = quarn::PARSED();

  if (options.validate_schema) validate_schema_and_exit(options);

  if (logger().should_log(spdlog::level::info)) {
    logger().info("Starting Quarn version {}", quarn::get_project_version());
    quarn::log::info_lines(logger(),
                           "Running Quarn with configuration " + options.to_multiline_string());
  }
  create_config_directory("./data/db");
  create_config_directory("./data/files");

  try {
    quarn::http_api::run_server(options);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "Server failure: %s\n", failure.what());
    return kFatalStatus;
  }
  return 0;
}
