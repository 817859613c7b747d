/*
 * Gathers an owner's findings in two stages: the log files are scanned and the database measured
 * as plain files, then one keyed, query-only connection runs the engine's checks. The cipher check
 * comes before the first ordinary read, because its count of failing pages decides what a failure
 * of that read means.
 */
#include "database/owner_check.hpp"

#include <sqlite3.h>

#include <system_error>

#include "database/damaged_owners.hpp"
#include "error.hpp"
#include "sql/connection.hpp"

namespace quarn::database {

namespace {

// The engine's default page, which the server's files keep.
constexpr std::uint64_t kPageBytes = 4096;

std::vector<std::string> rows_of(sql::Connection& connection, std::string_view pragma) {
  std::vector<std::string> rows;
  auto statement = connection.prepare(pragma);
  while (statement.step()) rows.push_back(statement.column_text(0));
  return rows;
}

}  // namespace

OwnerCheck check_owner_database(const std::filesystem::path& database, const PageKey& page_key) {
  OwnerCheck check;
  std::filesystem::path wal = database;
  wal += "-wal";
  // Before the engine's first read, which takes the log up.
  check.log = scan_write_ahead_log(wal);
  if (const std::filesystem::path kept = damaged_log_copy_path(database);
      std::filesystem::exists(kept)) {
    check.kept_log = scan_write_ahead_log(kept);
  }
  std::error_code error;
  const std::uintmax_t bytes = std::filesystem::file_size(database, error);
  // Whole pages only: 10000 bytes count as 2. An unreadable size gives 0, and a wrong_database_key
  // failure below is then always rethrown.
  check.pages = error ? 0 : bytes / kPageBytes;

  sql::Connection connection = sql::Connection::open(database.string());
  // Set before any statement runs, so that leaving by an exception closes without a checkpoint
  // too.
  sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  page_key.apply(connection);
  connection.execute_batch("PRAGMA query_only = ON;");
  check.cipher_findings = rows_of(connection, "PRAGMA cipher_integrity_check;");
  try {
    connection.prepare("SELECT count(*) FROM sqlite_schema;").step();
  } catch (const Error& failure) {
    // With 10 pages, 10 cipher findings mean that the key opens nothing and the error goes on to
    // the caller; 1 finding means damage, which is reported.
    if (failure.code != ErrorCode::wrong_database_key ||
        check.cipher_findings.size() >= check.pages) {
      throw;
    }
    // Some pages open under the key: it is the first that is damaged.
    check.integrity_findings.push_back(failure.msg);
    return check;
  }
  try {
    check.integrity_findings = rows_of(connection, "PRAGMA integrity_check;");
  } catch (const Error& failure) {
    // The message stands alone: rows read before the failure are lost with rows_of's vector.
    check.integrity_findings = {failure.msg};
  }
  // A sound database answers with the single row "ok", which damaged() would otherwise count as a
  // finding.
  if (check.integrity_findings == std::vector<std::string>{"ok"}) check.integrity_findings.clear();
  return check;
}

}  // namespace quarn::database
