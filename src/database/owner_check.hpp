// The check of an owner's database files for damage (`quarn check`): the write-ahead log as the
// engine would take it up (write_ahead_log.hpp), and the copy a server kept of a damaged one
// (damaged_owners.hpp), the owner's lost commits, when there is one; then, through its key, the
// engine's check of every page's authentication code (cipher_integrity_check) and its integrity
// check of the database's structure (integrity_check, its first 100 findings).
//
// Nothing is changed: the connection writes nothing and, closing, leaves the write-ahead log as it
// found it (the engine would otherwise bring what it can read of it into the database file and
// empty it, the lost commits with it). It may run beside a server on the same files, as a reader.
//
// A file whose first page fails reads as no database at all, as under a wrong key. The two are
// told apart by the other pages: under a wrong key every page fails its authentication code.
//
// Thread-safety: a function over files; one call at a time per database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "credentials/credentials.hpp"
#include "database/write_ahead_log.hpp"

namespace quarn::database {

struct OwnerCheck {
  WriteAheadLogScan log;
  std::optional<WriteAheadLogScan> kept_log;
  std::uint64_t pages = 0;                      // of the database file
  std::vector<std::string> cipher_findings;     // the engine's lines, one per failing page
  std::vector<std::string> integrity_findings;  // empty when the check says "ok"

  bool damaged() const {
    return log.damaged() || (kept_log && kept_log->damaged()) || !cipher_findings.empty() ||
           !integrity_findings.empty();
  }
};

// Checks the database file `database` under `page_key`. Throws Error wrong_database_key when the
// key opens none of its pages, Error storage_failure when the engine cannot run the checks.
OwnerCheck check_owner_database(const std::filesystem::path& database, const PageKey& page_key);

}  // namespace quarn::database
