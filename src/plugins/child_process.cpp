#include "plugins/child_process.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>

#include "mutex.hpp"

namespace quarn::plugins {

namespace {

// Through the system call: the C library of Debian bookworm declares its wrapper without C
// linkage, so C++ code cannot link against it.
int open_pidfd(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Collects the exit status of each child it is given, and nothing else.
class Reaper {
 public:
  // Throws std::system_error when the eventfd or the thread cannot be made.
  Reaper() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    thread_ = std::thread([this] { run(); });
  }

  // Runs when the process exits normally; children still running are left alone.
  ~Reaper() {
    {
      MutexLock guard(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    close(wake_fd_);
  }

  void adopt(pid_t pid) {
    {
      MutexLock guard(mutex_);
      incoming_.push_back(pid);
    }
    wake();
  }

 private:
  struct Child {
    pid_t pid;
    int pidfd;  // -1: no pidfd could be had; then the child is looked at once a second
  };

  void wake() {
    const std::uint64_t one = 1;
    // A full counter already wakes the thread; nothing else can go wrong here.
    [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof one);
  }

  void run() {
    std::vector<Child> children;
    std::vector<pollfd> fds;
    while (true) {
      {
        MutexLock guard(mutex_);
        if (stopping_) break;
        for (const pid_t pid : incoming_) {
          children.push_back({pid, open_pidfd(pid)});
        }
        incoming_.clear();
      }
      fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
      bool unwatched = false;
      for (const Child& child : children) {
        if (child.pidfd >= 0) fds.push_back(pollfd{child.pidfd, POLLIN, 0});
        unwatched = unwatched || child.pidfd < 0;
      }
      // poll() fails only when out of memory or descriptors; the sweep below still runs, once
      // a second, so the reaper never stops.
      if (poll(fds.data(), fds.size(), unwatched ? 1000 : -1) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        fds[0].revents = POLLIN;
      }
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = read(wake_fd_, &count, sizeof count);
      }
      // A pidfd is readable once its child has ended; waiting by pid never takes another
      // part of the process's children.
      std::erase_if(children, [](const Child& child) {
        int status = 0;
        const pid_t done = waitpid(child.pid, &status, WNOHANG);
        if (done == 0 || (done < 0 && errno == EINTR)) return false;
        if (child.pidfd >= 0) close(child.pidfd);
        return true;
      });
    }
    for (const Child& child : children) {
      if (child.pidfd >= 0) close(child.pidfd);
    }
  }

  const int wake_fd_;
  Mutex mutex_;
  std::vector<pid_t> incoming_ QUARN_GUARDED_BY(mutex_);
  bool stopping_ QUARN_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

Reaper& reaper() {
  static Reaper instance;
  return instance;
}

// Frees the spawn attributes and file actions on every path.
struct SpawnSettings {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  int error = 0;

  SpawnSettings() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    // Without this the child would inherit every descriptor not opened close-on-exec (the
    // listening socket and client connections among them): a connection the server closed
    // would stay open for the client while the child runs.
    error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The server ignores SIGPIPE and its threads may block signals; both would be inherited.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (error == 0) {
      error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

int start_unwaited(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (argv.empty()) return EINVAL;
  Reaper* collector = nullptr;
  try {
    collector = &reaper();
  } catch (const std::system_error& error) {
    return error.code().value();
  }
  SpawnSettings settings;
  if (settings.error != 0) return settings.error;

  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  std::vector<char*> environment;
  for (const std::string& entry : env) environment.push_back(const_cast<char*>(entry.c_str()));
  environment.push_back(nullptr);

  pid_t pid = 0;
  const int error = posix_spawnp(&pid, arguments[0], &settings.actions, &settings.attributes,
                                 arguments.data(), environment.data());
  if (error != 0) return error;
  collector->adopt(pid);
  return 0;
}

}  // namespace quarn::plugins
