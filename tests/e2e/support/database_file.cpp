#include "support/database_file.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "support/text.hpp"

namespace quarn::test {

std::string integrity_as_left(const std::filesystem::path& file, const std::string& key) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    return "cannot open: " + message;
  }
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  std::string statement = "PRAGMA key = \"x'";
  for (const char c : upper(key)) statement += fmt::format("{:02x}", c);
  // The engine's diagnostics of a wrong key would only clutter the output.
  statement += "'\"; PRAGMA cipher_log_level = NONE;";
  sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr);
  std::string result;
  const int rc = sqlite3_exec(
      db, "PRAGMA integrity_check;",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += values[0] ? values[0] : "NULL";
        return 0;
      },
      &result, nullptr);
  if (rc != SQLITE_OK) result = std::string("integrity_check failed: ") + sqlite3_errmsg(db);
  sqlite3_close(db);
  return result;
}

}  // namespace quarn::test
