#include "database/write_group.hpp"

#include <chrono>
#include <optional>

#include "metrics/metrics.hpp"

namespace quarn::database {

GroupOutcome run_group(sql::Connection& connection, std::span<GroupedWrite> writes) {
  GroupOutcome outcome;
  // The writes run so far that succeeded lose their work with the transaction: they fail too.
  const auto fail_run = [&](const std::exception_ptr& failure) {
    for (GroupedWrite& write : writes.first(outcome.ran)) {
      if (!write.failure) write.failure = failure;
    }
  };
  std::optional<sql::Transaction> tx;
  try {
    tx.emplace(connection, sql::TransactionMode::Immediate);
  } catch (...) {
    outcome.ran = writes.size();
    fail_run(std::current_exception());
    return outcome;
  }

  bool changed = false;
  for (GroupedWrite& write : writes) {
    ++outcome.ran;
    const std::int64_t changes_before = connection.total_changes();
    bool last = false;
    // What leaves the transaction unsound: the engine ended it, or a savepoint could not begin
    // or be rolled back, so that a failed write's changes might stay in it.
    std::exception_ptr lost;
    try {
      sql::Transaction savepoint(connection, sql::TransactionMode::Savepoint);
      try {
        last = write.run(savepoint);
        savepoint.commit();
      } catch (...) {
        write.failure = std::current_exception();
        savepoint.rollback();
      }
    } catch (...) {
      lost = std::current_exception();
    }
    if (!lost && write.failure && !connection.in_transaction()) lost = write.failure;
    if (lost) {
      fail_run(lost);
      return outcome;  // the guard rolls back what the engine has not
    }
    if (!write.failure && connection.total_changes() != changes_before) changed = true;
    if (last) break;
  }

  const auto committing = std::chrono::steady_clock::now();
  try {
    tx->commit();
  } catch (...) {
    fail_run(std::current_exception());
    return outcome;
  }
  metrics::registry().commit_duration.observe(std::chrono::steady_clock::now() - committing);
  outcome.committed = true;
  outcome.changed = changed;
  return outcome;
}

}  // namespace quarn::database
