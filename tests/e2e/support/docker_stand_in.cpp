/*
 * Puts a shell script in docker's place and turns what its runs leave behind into Launch values.
 * Each run writes files named after its shell's process id, and launches() reads a run only once
 * its ".done" file is there. wait_for() polls launches() until enough runs are complete, and
 * clear() empties the record directory between steps of a test.
 */
#include "support/docker_stand_in.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace quarn::test {

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every part must end in a NUL: "a\0b\0" gives "a" and "b", "\0" gives one empty part, and text
// after the last NUL is dropped.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  return parts;
}

}  // namespace

DockerStandIn::DockerStandIn() {
  fs::create_directories(dir_.path() / "bin");
  fs::create_directories(dir_.path() / "records");
  const fs::path script = dir_.path() / "bin" / "docker";
  std::ofstream out(script);
  // The ".done" file is written last, so a reader never sees a half-written record.
  out << "#!/bin/sh\n"
      << "records='" << (dir_.path() / "records").string() << "'\n"
      << "for arg in \"$@\"; do printf '%s\\0' \"$arg\"; done > \"$records/$$.args\"\n"
      << "/usr/bin/env -0 > \"$records/$$.env\"\n"
      << ": > \"$records/$$.done\"\n";
  // Closed before the script is made executable, so that the whole text is in the file before
  // anything can run it.
  out.close();
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::string DockerStandIn::search_path() const {
  const char* path = std::getenv("PATH");
  return (dir_.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
}

std::vector<DockerStandIn::Launch> DockerStandIn::launches() const {
  std::vector<Launch> found;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "records")) {
    if (entry.path().extension() != ".done") continue;
    const fs::path base = entry.path().parent_path() / entry.path().stem();
    Launch launch{std::stoi(entry.path().stem().string()), {}, {}};
    launch.args = split_nul(read_file(base.string() + ".args"));
    for (const std::string& variable : split_nul(read_file(base.string() + ".env"))) {
      // Splits at the first "=" only, so "A=b=c" gives "A" the value "b=c".
      const auto at = variable.find('=');
      launch.env[variable.substr(0, at)] = at == std::string::npos ? "" : variable.substr(at + 1);
    }
    found.push_back(std::move(launch));
  }
  return found;
}

std::vector<DockerStandIn::Launch> DockerStandIn::wait_for(std::size_t count,
                                                           double seconds) const {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (true) {
    auto found = launches();
    // The clock is checked after a look at the records, so even a wait of 0 seconds returns the
    // runs already finished.
    if (found.size() >= count || std::chrono::steady_clock::now() > deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void DockerStandIn::clear() const {
  for (const auto& entry : fs::directory_iterator(dir_.path() / "records")) {
    fs::remove(entry.path());
  }
}

bool wait_until_reaped(int pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  const fs::path entry = "/proc/" + std::to_string(pid);
  // A pid that is already gone gives true at once, without a sleep.
  while (fs::exists(entry)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quarn::test
