// The layout of an owner database and the runner that brings a database to it.
//
// The layout is produced by embedded, versioned migrations applied in ascending version, each in
// its own transaction, and recorded in the table migration_history together with a checksum of
// the migration's text. A database whose history names a migration this program does not have,
// or records a migration whose name or checksum differs from the embedded one, is refused and
// left as it is. Once a migration has been recorded by any database its SQL text must never
// change: the database would be refused as divergent.
//
// Thread-safety: run_migrations works on the one connection it is given and takes no locks;
// the caller makes sure that at most one run per database is under way in the process.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sql/connection.hpp"

namespace quarn::migrations {

struct Migration {
  std::int32_t version;
  std::string_view name;  // as recorded in migration_history, e.g. "initial"
  std::string_view sql;   // executed as one batch

  // "V1__initial": how the migration is named in log lines and messages.
  std::string full_name() const;
};

// The embedded migrations in ascending version.
std::span<const Migration> embedded_migrations();

// SipHash-1-3 with zero keys over the name, 0xFF, the version as 4 bytes little-endian, the SQL
// text and 0xFF; recorded as unsigned decimal text.
std::uint64_t migration_checksum(std::string_view name, std::int32_t version, std::string_view sql);

// Brings the database of an open, keyed connection (foreign keys on) to the latest version.
// Throws Error::migration with the runner's message; migrations committed before a failure stay
// applied and recorded.
void run_migrations(sql::Connection& connection);

}  // namespace quarn::migrations
