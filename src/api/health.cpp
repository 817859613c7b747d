#include "api/health.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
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

}  // namespace

struct HealthCheck::State {
  State(database::RequestRunner& runner, std::vector<fs::path> directories)
      : runner(runner), directories(std::move(directories)) {}

  // Starts probe `number` (its reports taken already): its task on the request pool, and the
  // timed task that answers for the pool if that has not run it within kPoolAnswer.
  static void launch(const std::shared_ptr<State>& state, std::uint64_t number);
  // Probe `number`'s outcome, from whichever of its tasks comes first; the next probe starts if
  // checks came meanwhile.
  static void answer(const std::shared_ptr<State>& state, std::uint64_t number,
                     std::optional<std::string> reason);

  database::RequestRunner& runner;
  const std::vector<fs::path> directories;
  Mutex lock;
  std::vector<Report> probed QUARN_GUARDED_BY(lock);   // answered by the probe under way
  std::vector<Report> waiting QUARN_GUARDED_BY(lock);  // came while it ran: for the next
  std::uint64_t probe QUARN_GUARDED_BY(lock) = 0;      // the probe under way, 0 for none
  std::uint64_t probes QUARN_GUARDED_BY(lock) = 0;
  bool stopping QUARN_GUARDED_BY(lock) = false;
  bool ended QUARN_GUARDED_BY(lock) = false;
};

void HealthCheck::State::launch(const std::shared_ptr<State>& state, std::uint64_t number) {
  state->runner.post([state, number] {
    std::optional<std::string> reason;
    for (const fs::path& directory : state->directories) {
      reason = refuses_files(directory);
      if (reason) break;
    }
    answer(state, number, std::move(reason));
  });
  state->runner.post_at(std::chrono::steady_clock::now() + kPoolAnswer,
                        [state, number] { answer(state, number, kPoolSilent); });
}

void HealthCheck::State::answer(const std::shared_ptr<State>& state, std::uint64_t number,
                                std::optional<std::string> reason) {
  std::vector<Report> answered;
  std::uint64_t next = 0;
  {
    MutexLock guard(state->lock);
    if (state->probe != number) return;  // answered already, or dropped by a stop
    answered.swap(state->probed);
    state->probe = 0;
    if (!state->waiting.empty()) {
      state->probed.swap(state->waiting);
      next = state->probe = ++state->probes;
    }
  }
  for (Report& report : answered) report(reason);
  if (next != 0) launch(state, next);
}

HealthCheck::HealthCheck(database::RequestRunner& runner, std::vector<fs::path> directories)
    : state_(std::make_shared<State>(runner, std::move(directories))) {}

HealthCheck::~HealthCheck() {
  stop();
}

void HealthCheck::check(Report report) {
  std::uint64_t number = 0;
  {
    MutexLock guard(state_->lock);
    if (state_->ended) return;
    if (!state_->stopping) {
      if (state_->probe != 0) {
        state_->waiting.push_back(std::move(report));
        return;
      }
      state_->probed.push_back(std::move(report));
      number = state_->probe = ++state_->probes;
    }
  }
  if (number == 0) return report(kStopping);
  State::launch(state_, number);
}

void HealthCheck::stopping() {
  std::vector<Report> answered;
  {
    MutexLock guard(state_->lock);
    state_->stopping = true;
    state_->probe = 0;  // what it finds is out of date
    answered.swap(state_->probed);
    std::move(state_->waiting.begin(), state_->waiting.end(), std::back_inserter(answered));
    state_->waiting.clear();
  }
  for (Report& report : answered) report(kStopping);
}

void HealthCheck::stop() {
  std::vector<Report> dropped;
  std::vector<Report> dropped_waiting;
  MutexLock guard(state_->lock);
  state_->ended = true;
  state_->probe = 0;
  dropped.swap(state_->probed);
  dropped_waiting.swap(state_->waiting);
  // The reports are dropped unrun once the lock is let go, as this returns.
}

}  // namespace quarn::api
