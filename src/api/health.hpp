// The server's health, as GET /health reports it: whether the data directories take a new file
// and the database request pool runs a task within a second, or why not.
//
// One probe answers every check that came before it began; the checks that come while it runs
// wait for the next, so that an answer is never older than its check. A probe is a task on the
// request pool, which creates and removes a file in each directory (so that a directory that is
// read-only, full of inodes, or no directory at all fails as it would fail a request), and a
// timed task a second later that answers for a pool that did not run it; whichever comes first
// answers. A flood of checks thus costs a probe at a time, and the check has no thread of its
// own. Once the server stops, every check reports that at once.
//
// Thread-safety: check(), stopping() and stop() may be called from any thread. A report runs on
// the thread of check() or stopping(), or on a pool thread of the runner; the tasks of a probe
// may outlive the check, and do nothing once stop() (also run by the destructor) has run.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/request_runner.hpp"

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

  void check(Report report);
  // The server stops: every check from now on, and those waiting, report it.
  void stopping();
  // Checks not reported yet are dropped, and later ones too. Idempotent.
  void stop();

 private:
  struct State;

  const std::shared_ptr<State> state_;
};

}  // namespace quarn::api
