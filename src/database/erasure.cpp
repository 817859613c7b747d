/*
 * Finishes a committed purge on disk: the stored files go first, then the write-ahead log is
 * emptied, and the outcome of both is told in the server's log alone, as the caller gets nothing
 * back.
 */
#include "database/erasure.hpp"

#include "error.hpp"
#include "file_store/paths.hpp"
#include "log.hpp"

namespace quarn::database {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::http_endpoints">();
}

}  // namespace

void erase_after_purge(sql::Connection& connection, const std::string& owner,
                       const item_store::PurgeCounts& purged,
                       const std::vector<std::string>& files) noexcept {
  const std::size_t removed = file_store::remove_stored_files(owner, files);
  logger().info("Purged {} items and {} edges of owner {}; removed {} stored files", purged.items,
                purged.edges, owner, removed);
  try {
    // False is no Error: an older read still holds the log, which gets a warning of its own.
    if (connection.empty_write_ahead_log()) return;
    logger().warn(
        "Purge of owner {}: an older read keeps the write-ahead log in use; what the purge "
        "removed stays in it until the owner's next purge",
        owner);
  } catch (const Error& error) {
    logger().warn("Purge of owner {}: failed to empty the write-ahead log, {}", owner, error.msg);
  }
}

}  // namespace quarn::database
