/*
 * Brings a database up to date by comparing its recorded history with the embedded migrations and
 * applying those not yet recorded. The run first makes sure the history table exists, then reads
 * and checks all its rows, then matches each row by version, name and checksum. Only when the
 * whole comparison has passed does it apply the remainder in ascending version, so a refused
 * database gets no migration at all. Each migration commits together with its history row, which
 * lets a later run carry on after a failure.
 */
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <vector>

#include "error.hpp"
#include "log.hpp"
#include "migrations/migrations.hpp"
#include "migrations/siphash.hpp"

namespace quarn::migrations {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::database_migrate">();
}

// The checksum is stored as text because an unsigned 64-bit value can exceed the signed 64-bit
// range of an SQL integer. The primary key on version allows one row per migration.
constexpr std::string_view kCreateHistory =
    "CREATE TABLE IF NOT EXISTS migration_history (version INT4 PRIMARY KEY, "
    "name VARCHAR(255), applied_on VARCHAR(255), checksum VARCHAR(255));";
constexpr std::string_view kSelectHistory =
    "SELECT version, name, applied_on, checksum FROM migration_history ORDER BY version ASC";
constexpr std::string_view kInsertHistory =
    "INSERT INTO migration_history (version, name, applied_on, checksum) VALUES (?, ?, ?, ?)";

constexpr std::string_view kAssertingHistory = "error asserting migrations table";
constexpr std::string_view kGettingApplied = "error getting applied migrations";

struct AppliedMigration {
  std::int32_t version;
  std::string name;
  std::uint64_t checksum;
};

std::string full_name(std::int32_t version, std::string_view name) {
  return fmt::format("V{}__{}", version, name);
}

// Callers rely on this not returning: read_history dereferences the parsed checksum right after
// the branch that calls it.
[[noreturn]] void fail_step(std::string_view step, std::string_view cause) {
  throw Error::migration(fmt::format("`{}`, `{}`", step, cause));
}

// Runs engine calls of one step; a storage failure becomes that step's migration failure with
// the engine's own text, without the prefix every storage failure carries.
template <class F>
decltype(auto) in_step(std::string_view step, F&& engine_calls) {
  try {
    return engine_calls();
  } catch (const Error& error) {
    // The prefix is taken from an error made with an empty message, so it follows the wording of
    // Error::storage instead of repeating it here. It is built once, on the first failure.
    static const std::string storage_prefix = Error::storage("").msg;
    std::string_view text = error.msg;
    if (text.starts_with(storage_prefix)) text.remove_prefix(storage_prefix.size());
    fail_step(step, text);
  }
}

// Accepts decimal digits only, with no sign or spaces, and gives nullopt for empty text or a value
// that does not fit: 18446744073709551615 is read, 18446744073709551616 is not.
std::optional<std::uint64_t> parse_checksum(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// date-time of RFC 3339: full-date "T" partial-time time-offset, with the ranges it implies.
bool is_rfc3339(std::string_view text) {
  // The cursor shared by the two helpers below. Each moves it only on success, and the
  // short-circuiting chain of calls runs them strictly from left to right.
  std::size_t at = 0;
  auto number = [&](std::size_t digits, int& out) {
    if (at + digits > text.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    at += digits;
    return true;
  };
  auto literal = [&](std::string_view accepted) {
    if (at >= text.size() || accepted.find(text[at]) == std::string_view::npos) return false;
    ++at;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!number(4, year) || !literal("-") || !number(2, month) || !literal("-") || !number(2, day) ||
      !literal("Tt") || !number(2, hour) || !literal(":") || !number(2, minute) || !literal(":") ||
      !number(2, second)) {
    return false;
  }
  // The fraction is optional and of any length, but a dot needs at least one digit after it:
  // "00.5Z" goes on, "00.Z" is refused.
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == first) return false;
  }
  if (!literal("Zz")) {
    int offset_hour, offset_minute;
    if (!literal("+-") || !number(2, offset_hour) || !literal(":") || !number(2, offset_minute) ||
        offset_hour > 23 || offset_minute > 59) {
      return false;
    }
  }
  if (at != text.size()) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // This check must come before the table lookup, since month 0 would index before the array and
  // month 13 past its end. February then gets its extra day by the leap rule: 2000 has 29 days,
  // 1900 has 28.
  if (month < 1 || month > 12) return false;
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // A second of 60 is a leap second.
  return day >= 1 && day <= days && hour <= 23 && minute <= 59 && second <= 60;
}

// The current local time with its offset from UTC, to the nanosecond.
std::string local_time_rfc3339() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  // Rounding down, not towards zero, keeps the nanoseconds from 0 to 999999999 even before the
  // epoch: -0.25 s becomes second -1 plus 750000000 ns.
  const auto seconds = floor<std::chrono::seconds>(since_epoch);
  const auto nanoseconds = duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  const time_t whole = static_cast<time_t>(seconds.count());
  tm local{};
  localtime_r(&whole, &local);
  const long offset = local.tm_gmtoff;
  // The sign is written separately because division would lose it for offsets under an hour. An
  // offset of -12600 s gives magnitude 12600, so 3 hours and 1800 / 60 = 30 minutes: "-03:30".
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}{}{:02}:{:02}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     nanoseconds.count(), offset < 0 ? '-' : '+', magnitude / 3600,
                     magnitude % 3600 / 60);
}

// Every row of the history, ascending. A row that cannot be read refuses the database before
// anything is written to it.
std::vector<AppliedMigration> read_history(sql::Connection& connection) {
  struct RawRow {
    std::int64_t version;
    std::string name, applied_on, checksum;
  };
  // Only the engine calls run inside in_step. The checks on the rows come after it, since an error
  // from fail_step raised inside would be caught and wrapped a second time.
  const auto raw_rows = in_step(kGettingApplied, [&] {
    std::vector<RawRow> rows;
    auto statement = connection.prepare(kSelectHistory);
    statement.bind();
    while (statement.step()) {
      rows.push_back({statement.column_int64(0), statement.column_text(1), statement.column_text(2),
                      statement.column_text(3)});
    }
    return rows;
  });

  std::vector<AppliedMigration> applied;
  for (const auto& row : raw_rows) {
    // Checked before narrowing, because the column can hold 64-bit values: 4294967297 would
    // otherwise be cut down to 1 and taken for the first migration.
    if (row.version < INT32_MIN || row.version > INT32_MAX) {
      fail_step(kGettingApplied,
                fmt::format("applied migration version {} is not a 32-bit integer", row.version));
    }
    const auto version = static_cast<std::int32_t>(row.version);
    const auto checksum = parse_checksum(row.checksum);
    if (!checksum) {
      fail_step(kGettingApplied,
                fmt::format("checksum of applied migration {} is not an unsigned 64-bit decimal "
                            "number: {}",
                            full_name(version, row.name), row.checksum));
    }
    if (!is_rfc3339(row.applied_on)) {
      fail_step(kGettingApplied,
                fmt::format("applied_on of applied migration {} is not an RFC 3339 date-time: {}",
                            full_name(version, row.name), row.applied_on));
    }
    applied.push_back({version, row.name, *checksum});
  }
  return applied;
}

void apply(sql::Connection& connection, const Migration& migration) {
  const std::string name = migration.full_name();
  logger().info("applying migration: {}", name);
  in_step("error applying migration " + name, [&] {
    // The batch and its history row share this transaction, so neither is kept without the other.
    // The migration texts must therefore not begin or commit transactions themselves.
    sql::Transaction transaction(connection, sql::TransactionMode::Deferred);
    connection.execute_batch(migration.sql);
    const std::string checksum =
        std::to_string(migration_checksum(migration.name, migration.version, migration.sql));
    connection.prepare(kInsertHistory)
        .bind(static_cast<std::int64_t>(migration.version), migration.name, local_time_rfc3339(),
              checksum)
        .execute();
    transaction.commit();
  });
}

}  // namespace

std::string Migration::full_name() const {
  return migrations::full_name(version, name);
}

std::uint64_t migration_checksum(std::string_view name, std::int32_t version,
                                 std::string_view sql) {
  auto hasher = SipHasher::sip13();
  hasher.write(name);
  // The 0xff byte ends the string and cannot occur in UTF-8 text, so the border between name and
  // version stays unambiguous.
  hasher.write_byte(0xff);
  // Shifting the unsigned bits gives the same bytes on every host: version 3 is hashed as 3, 0, 0,
  // 0.
  const auto bits = static_cast<std::uint32_t>(version);
  const std::uint8_t little_endian[4] = {
      static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
      static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
  hasher.write(little_endian, sizeof little_endian);
  hasher.write(sql);
  hasher.write_byte(0xff);
  return hasher.finish();
}

void run_migrations(sql::Connection& connection) {
  // Does nothing when the table exists, so a database refused for its history is not altered by
  // this step.
  in_step(kAssertingHistory, [&] { connection.execute_batch(kCreateHistory); });
  const auto applied = read_history(connection);

  // A copy, because the embedded span is const and is sorted here. It must not change after the
  // sort: embedded_with and to_apply hand out pointers into it.
  std::vector<Migration> embedded(embedded_migrations().begin(), embedded_migrations().end());
  std::ranges::sort(embedded, {}, &Migration::version);
  auto embedded_with = [&](std::int32_t version) -> const Migration* {
    const auto found = std::ranges::find(embedded, version, &Migration::version);
    return found == embedded.end() ? nullptr : &*found;
  };

  for (const auto& row : applied) {
    const Migration* migration = embedded_with(row.version);
    if (migration == nullptr) {
      throw Error::migration(fmt::format("migration {} is missing from the filesystem",
                                         full_name(row.version, row.name)));
    }
    if (migration->name != row.name ||
        migration_checksum(migration->name, migration->version, migration->sql) != row.checksum) {
      throw Error::migration(fmt::format("applied migration {} is different than filesystem one {}",
                                         full_name(row.version, row.name), migration->full_name()));
    }
  }

  // The history was read in ascending version, so its last row is the highest. With no history, -1
  // lies below the embedded versions and lets them all through.
  const std::int32_t current = applied.empty() ? -1 : applied.back().version;
  if (applied.empty()) {
    logger().info("schema history table is empty, going to apply all migrations");
  } else {
    logger().info("current version: {}", current);
  }

  // Every applied row matched its embedded migration above, so a version seen in the history
  // is done; one not seen that lies at or below the current version was skipped at some point
  // and can no longer be applied in order.
  std::vector<const Migration*> to_apply;
  for (const auto& migration : embedded) {
    if (std::ranges::find(applied, migration.version, &AppliedMigration::version) !=
        applied.end()) {
      continue;
    }
    // With versions 1 and 3 recorded and 2 embedded but not recorded, current is 3 and 2 is
    // refused here, before anything is applied.
    if (migration.version <= current) {
      throw Error::migration(
          fmt::format("migration {} is missing from the filesystem", migration.full_name()));
    }
    to_apply.push_back(&migration);
  }

  if (to_apply.empty()) {
    logger().info("no migrations to apply");
    return;
  }
  // If one throws, the loop ends there. The earlier ones are already committed, and the next run
  // starts with the one that failed.
  for (const Migration* migration : to_apply) apply(connection, *migration);
}

}  // namespace quarn::migrations
