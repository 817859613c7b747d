// Group commit: the writes of one owner that waited for the writer's turn together, run one after
// the other in one transaction on one connection and made durable by one commit.
//
// Why. A write costs a few statements on a warm connection (tens of microseconds); its commit
// costs the write-ahead log's pages and an fsync (well over a hundred). With a commit each, the
// writes of one owner, which the engine admits one at a time, queue behind each other's syncs. So
// the runner hands the writes waiting behind the turn's holder to run_group with it, and they
// share the sync:
//
//   BEGIN IMMEDIATE
//     SAVEPOINT  write 1  RELEASE, or ROLLBACK TO when it failed: its failure is its own
//     SAVEPOINT  write 2  RELEASE
//     ...
//   COMMIT       one sync for all; no write is answered before it is durable
//
// Each write sees the group's earlier writes as if each had committed before it began: its change
// time (sql::Transaction::change_time, kept on its savepoint) is later than theirs, and their
// declarations are in the schema it reads. So its answer is the one it would get alone, except
// where the shared transaction cannot keep the writes apart:
//  1. A failure that ends the transaction (the engine rolled it back: a full disk, an I/O error),
//     or a savepoint that cannot be rolled back, takes the earlier writes' work with it: they
//     fail with that failure, and the writes after it do not run here (`ran`), to run later.
//  2. A BEGIN or a COMMIT that fails fails every write that had not failed.
//  3. A write that leaves a step for after the commit (RequestContext::after_commit: a purge's
//     erasure) is the group's last: the step must run before the owner's next write begins.
//
// The caller forms the group and keeps it sound: every write of the group has the same owner and
// was opened with the same page key as the connection (a write never runs under another
// request's key), the writes keep their order of arrival, and a group holds at most
// kMaxGroupWrites so that the turn passes on.
//
// Thread-safety: run_group runs on one thread, on a connection that thread holds.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <span>

#include "sql/connection.hpp"

namespace quarn::database {

inline constexpr std::size_t kMaxGroupWrites = 64;

// One write of a group.
struct GroupedWrite {
  // The write's work, in its savepoint: true when the group must end after it (item 3 above).
  // What it throws is its failure.
  std::move_only_function<bool(sql::Transaction&)> run;
  // Once run_group has returned: null when the write is committed.
  std::exception_ptr failure;
};

struct GroupOutcome {
  std::size_t ran = 0;     // the writes run, from the first; the others were not run
  bool committed = false;  // the transaction committed (some writes may have failed in it)
  bool changed = false;    // a committed write changed a row
};

// Runs `writes` in one transaction on `connection`, which is in none, and commits it; the
// duration of a commit goes to the metrics. Returns once the commit is durable or has failed.
GroupOutcome run_group(sql::Connection& connection, std::span<GroupedWrite> writes);

}  // namespace quarn::database
