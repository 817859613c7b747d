// Erasure: what makes a purge's removals leave the disk once its transaction has committed.
// The purge route's handler leaves it to the runner as the request's after-commit step
// (RequestContext::after_commit), which runs on the request's connection, outside any
// transaction, before the owner's next write begins. In order:
//
//   1. The stored files the purge let go are removed (file_store::remove_stored_files). Not
//      earlier: a rollback would leave items that name files already gone. Not later than the
//      next write: an upload of the same digest could put a file in place that this step would
//      then remove. A crash between the commit and the removal leaves files no item names,
//      which nobody can ask for; the owner's next purge finds them again (unnamed_files).
//   2. The write-ahead log checkpointed with TRUNCATE: the pages the purge zeroed go into the
//      database file over the pages as they were, and the log, whose frames of earlier commits
//      still hold what the purge removed, is cut to length zero. A read of an older state of the
//      database (a backup's snapshot being copied, a long read) keeps the checkpoint from
//      finishing: the engine waits for it up to the connection's busy timeout (5 s), and if it
//      still reads, the log is left as it stands, with a warning in the log. Its frames then
//      leave at the owner's next purge (one that removes nothing does it too) or when the
//      owner's last connection closes.
//
// Thread-safety: runs on the request's pool thread, with the request's connection.
#pragma once

#include <string>
#include <vector>

#include "item_store/purge.hpp"
#include "sql/connection.hpp"

namespace quarn::database {

// Logs the purge at info level; every failure is logged as a warning, never thrown: the purge
// has committed, and its answer stands.
void erase_after_purge(sql::Connection& connection, const std::string& owner,
                       const item_store::PurgeCounts& purged,
                       const std::vector<std::string>& files) noexcept;

}  // namespace quarn::database
