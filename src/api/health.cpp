#include "api/health.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace quarn::api {

namespace {

namespace fs = std::filesystem;

constexpr auto kPoolAnswer = std::chrono::seconds(1);
constexpr const char* kStopping = "the server is stopping";
constexpr const char* kPoolSilent = "the database request pool did not answer within a second";

// Why `directory` takes no new file, or nothing when a file could be created and removed there.
// The name is the probe's own, in lower case, so that neither another probe nor the look for
// owners under other spellings takes it for anything.
std::optional<std::string> refuses_files(const fs::path& directory) {
  static std::atomic<std::uint64_t> probes{0};
  const fs::path file = directory / fmt::format(".health-{}-{}", ::getpid(), ++probes);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return fmt::format("{} takes no new file: {}", directory.string(), std::strerror(errno));
  }
  ::close(fd);
  if (::unlink(file.c_str()) != 0) {
    return fmt::format("{} lets no file be removed: {}", directory.string(), std::strerror(errno));
  }
  return std::nullopt;
}

// A probe's outcome, shared with its task on the pool, which may come back after the wait ended.
struct Probe {
  Mutex lock;
  CondVar done;
  std::optional<std::optional<std::string>> reason QUARN_GUARDED_BY(lock);
};

}  // namespace

HealthCheck::HealthCheck(database::RequestRunner& runner, std::vector<fs::path> directories)
    : runner_(runner), directories_(std::move(directories)), thread_([this] { run(); }) {}

HealthCheck::~HealthCheck() {
  stop();
}

void HealthCheck::check(Report report) {
  {
    MutexLock guard(lock_);
    if (ended_) return;
    waiting_.push_back(std::move(report));
  }
  wake_.notify_all();
}

void HealthCheck::stopping() {
  {
    MutexLock guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void HealthCheck::stop() {
  std::vector<Report> dropped;
  {
    MutexLock guard(lock_);
    ended_ = true;
    dropped.swap(waiting_);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HealthCheck::run() {
  MutexLock guard(lock_);
  while (true) {
    while (!ended_ && waiting_.empty()) wake_.wait(lock_);
    if (ended_) return;
    std::vector<Report> reports;
    reports.swap(waiting_);
    const bool stopping = stopping_;
    lock_.unlock();
    std::optional<std::string> reason = stopping ? kStopping : probe();
    lock_.lock();
    // A stop that began during the probe makes its outcome out of date.
    if (stopping_) reason = kStopping;
    lock_.unlock();
    for (Report& report : reports) report(reason);
    reports.clear();
    lock_.lock();
  }
}

std::optional<std::string> HealthCheck::probe() {
  auto probe = std::make_shared<Probe>();
  // The task holds copies only: it may run after the check has gone.
  runner_.post([probe, directories = directories_] {
    std::optional<std::string> reason;
    for (const fs::path& directory : directories) {
      reason = refuses_files(directory);
      if (reason) break;
    }
    MutexLock guard(probe->lock);
    probe->reason = std::move(reason);
    probe->done.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + kPoolAnswer;
  MutexLock guard(probe->lock);
  while (!probe->reason && std::chrono::steady_clock::now() < deadline) {
    probe->done.wait_until(probe->lock, deadline);
  }
  if (!probe->reason) return kPoolSilent;
  return *probe->reason;
}

}  // namespace quarn::api
