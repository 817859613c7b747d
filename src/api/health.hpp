// The server's health, as GET /health reports it: whether the data directories take a new file
// and the database request pool runs a task within a second, or why not.
//
// One probe answers every check that came while the one before it ran: the check's thread posts
// a task to the request pool, which creates and removes a file in each directory (so that a
// directory that is read-only, full of inodes, or no directory at all fails as it would fail a
// request) and reports; the thread waits for it a second at most. A flood of checks thus costs a
// probe at a time, never a pool thread each. Once the server stops, every check reports that
// at once.
//
// Thread-safety: check() and stopping() may be called from any thread; a report runs on the
// check's own thread. stop() (also run by the destructor) ends that thread; must not run on it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/request_runner.hpp"
#include "mutex.hpp"

namespace quarn::api {

class HealthCheck {
 public:
  // The reason the server cannot serve, or nothing when it can.
  using Report = std::move_only_function<void(std::optional<std::string> reason)>;

  // `runner` must outlive the check.
  HealthCheck(database::RequestRunner& runner, std::vector<std::filesystem::path> directories);
  ~HealthCheck();
  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;

  void check(Report report) QUARN_EXCLUDES(lock_);
  // The server stops: every check from now on, and those waiting, report it.
  void stopping() QUARN_EXCLUDES(lock_);
  // Ends the check's thread; checks not reported yet are dropped. Idempotent.
  void stop() QUARN_EXCLUDES(lock_);

 private:
  void run() QUARN_EXCLUDES(lock_);
  // One probe of the pool and the directories.
  std::optional<std::string> probe();

  database::RequestRunner& runner_;
  const std::vector<std::filesystem::path> directories_;
  Mutex lock_;
  CondVar wake_;
  std::vector<Report> waiting_ QUARN_GUARDED_BY(lock_);
  bool stopping_ QUARN_GUARDED_BY(lock_) = false;
  bool ended_ QUARN_GUARDED_BY(lock_) = false;
  std::thread thread_;
};

}  // namespace quarn::api
