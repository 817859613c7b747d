/*
 * Runs a private Docker engine for a test, with its data, socket, pid file and logs in the
 * object's own directory. Starting it checks for root and the needed programs, spawns the daemon
 * and polls until the client gets an answer; the other operations then reach it through the same
 * socket. Stopping ends the process first and detaches leftover mounts afterwards, so the
 * directory is released only once nothing is mounted below it.
 */
#include "support/docker_engine.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace quarn::test {

namespace fs = std::filesystem;

namespace {

// Earlier candidates win. An empty result means that none is executable, which start() checks
// before spawning anything.
std::string first_existing(std::initializer_list<const char*> candidates) {
  for (const char* candidate : candidates) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

// A file that cannot be opened reads as empty, which stop() relies on when there is no containerd
// pid file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits up to `seconds` for the child `pid` to end; true when it did (and was collected).
bool wait_child(int pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (true) {
    int raw = 0;
    const int done = waitpid(pid, &raw, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as ended. Other errors
    // are retried until the deadline.
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The mount points at or below `dir`, deepest first.
std::vector<std::string> mounts_below(const fs::path& dir) {
  // The trailing slash keeps siblings out: for /tmp/a, the mount /tmp/ab does not match.
  const std::string prefix = dir.string() + "/";
  std::vector<std::string> found;
  std::ifstream mountinfo("/proc/self/mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    if (mount_point.rfind(prefix, 0) == 0) found.push_back(mount_point);
  }
  // A nested mount point has a longer path than the one holding it, so sorting by length puts it
  // first.
  std::sort(found.begin(), found.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return found;
}

}  // namespace

// Returns null with `reason` set when the engine cannot be had. Missing root or programs only set
// the reason, leaving the caller to decide; an engine that was spawned but never answered is also
// recorded as a test failure.
std::unique_ptr<DockerEngine> DockerEngine::start(std::string& reason) {
  if (geteuid() != 0) {
    reason = "a Docker engine needs root, and this test runs as uid " + std::to_string(geteuid());
    return nullptr;
  }
  const std::string dockerd = first_existing({"/usr/sbin/dockerd", "/usr/bin/dockerd"});
  // Debian's client first: it matches Debian's engine (a newer one negotiates down anyway).
  const std::string client = first_existing({"/usr/bin/docker", "/usr/local/bin/docker"});
  if (dockerd.empty() || client.empty()) {
    reason =
        "dockerd or the docker client is not installed (scripts/install-deps installs "
        "Debian's docker.io)";
    return nullptr;
  }

  std::unique_ptr<DockerEngine> engine(new DockerEngine());
  engine->client_ = client;
  const fs::path& dir = engine->dir_.path();
  // Every path lies under the object's directory, and the firewall, forwarding and bridge options
  // are off, so the host's network setup is left alone.
  engine->pid_ =
      spawn_process(dockerd,
                    {"--iptables=false", "--ip-forward=false", "--bridge=none", "--data-root",
                     (dir / "data").string(), "--exec-root", (dir / "exec").string(), "--pidfile",
                     (dir / "dockerd.pid").string(), "-H", engine->host()},
                    {}, dir, dir / "dockerd.out", dir / "dockerd.log");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int raw = 0;
    if (waitpid(engine->pid_, &raw, WNOHANG) == engine->pid_) {
      // The child has been collected, so its pid may be reused; -1 keeps stop() from signalling
      // it.
      engine->pid_ = -1;
      break;
    }
    // The socket can exist before the engine answers, so a successful client call is needed as
    // well. Checking the file first avoids launching the client in vain.
    if (fs::exists(dir / "docker.sock") && engine->docker({"version"}, 10).status == 0) {
      return engine;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The log is read while `engine` still owns the directory; returning destroys both.
  ADD_FAILURE() << "the Docker engine did not come up; its log:\n" << engine->log();
  reason = "the Docker engine did not come up";
  return nullptr;
}

DockerEngine::~DockerEngine() {
  stop();
}

// May be called again, as the destructor does after an explicit stop: with pid_ at -1 only the
// search for mounts is repeated.
void DockerEngine::stop() {
  const fs::path& dir = dir_.path();
  if (pid_ > 0) {
    // On SIGTERM the engine stops its containers and the containerd it started.
    kill(pid_, SIGTERM);
    if (!wait_child(pid_, 30)) {
      ADD_FAILURE() << "the Docker engine did not stop within 30 s; killing it";
      // An engine ended by SIGKILL cannot stop its containerd, so that pid is read beforehand and
      // signalled separately.
      const std::string containerd = read_file(dir / "exec" / "containerd" / "containerd.pid");
      kill(pid_, SIGKILL);
      wait_child(pid_, 10);
      if (!containerd.empty()) kill(std::stoi(containerd), SIGKILL);
    }
    pid_ = -1;
  }
  // The engine leaves its network namespace mounted (and, when it was killed, its layers).
  for (const std::string& mount_point : mounts_below(dir)) {
    // A lazy unmount detaches the mount point even while something still uses it. A failure is
    // recorded and the remaining mounts are still tried.
    if (umount2(mount_point.c_str(), MNT_DETACH) != 0) {
      ADD_FAILURE() << "could not unmount " << mount_point << ": " << std::strerror(errno);
    }
  }
}

std::string DockerEngine::host() const {
  return "unix://" + (dir_.path() / "docker.sock").string();
}

Exit DockerEngine::docker(const std::vector<std::string>& args, double timeout_seconds) const {
  // DOCKER_HOST points the client at this engine instead of the host's default socket.
  return run_program(client_, args, {{"DOCKER_HOST", host()}}, std::nullopt, timeout_seconds);
}

// Packs `root_fs` with paths relative to it, so its contents become the image's root directory. An
// import carries no start command, so `command` is added as a CMD instruction. A failed step
// records a fatal failure and returns here, but the calling function carries on unless it checks
// for that.
void DockerEngine::import_image(const fs::path& root_fs, const std::string& name,
                                const std::string& command) const {
  const fs::path archive = dir_.path() / (name + ".tar");
  const Exit tar = run_program(first_existing({"/usr/bin/tar", "/bin/tar"}),
                               {"-C", root_fs.string(), "-cf", archive.string(), "."});
  ASSERT_EQ(tar.status, 0) << tar.stderr_text;
  const Exit imported = docker({"import", "--change", "CMD " + command, archive.string(), name});
  ASSERT_EQ(imported.status, 0) << imported.stderr_text;
}

std::string DockerEngine::log() const {
  return read_file(dir_.path() / "dockerd.log");
}

}  // namespace quarn::test
