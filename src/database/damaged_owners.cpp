#include "database/damaged_owners.hpp"

#include <fmt/format.h>

#include "database/owners.hpp"
#include "database/write_ahead_log.hpp"
#include "log.hpp"

namespace quarn::database {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::http_endpoints">();
}

constexpr const char* kDamaged = "Owner database is damaged";

}  // namespace

void DamagedOwners::mark(const std::string& owner, const std::filesystem::path& file,
                         std::string_view found) {
  {
    MutexLock guard(lock_);
    if (!owners_.insert(owner).second) return;
  }
  logger().error(
      "The database of owner {} is damaged: {}: {}. Its writes are refused until the server "
      "restarts (README: Damaged databases)",
      owner_digest(owner), file.string(), found);
}

bool DamagedOwners::contains(const std::string& owner) const {
  MutexLock guard(lock_);
  return owners_.contains(owner);
}

Error DamagedOwners::refusal() {
  return Error(ErrorCode::database_damaged, kDamaged);
}

std::filesystem::path damaged_log_copy_path(const std::filesystem::path& database) {
  std::filesystem::path copy = database;
  copy += "-wal.damaged";
  return copy;
}

void look_for_lost_commits(const std::string& owner, const std::filesystem::path& database,
                           DamagedOwners& damaged) {
  std::filesystem::path wal = database;
  wal += "-wal";
  const WriteAheadLogScan scan = scan_write_ahead_log(wal);
  if (!scan.damaged()) return;
  // The engine drops the frames past the break as it takes the log up, and its checkpoint then
  // overwrites them: the copy is the only place the lost commits are left. One that a first
  // opening of an earlier run made is the older, and stays.
  const std::filesystem::path copy = damaged_log_copy_path(database);
  std::error_code error;
  std::filesystem::copy_file(wal, copy, std::filesystem::copy_options::skip_existing, error);
  damaged.mark(owner, wal,
               fmt::format("frame {} fails its checksum with {} whole commits behind it, which the "
                           "engine drops (media damage, not a torn write); the log is kept as {}",
                           *scan.broken_frame, scan.commits_past_break,
                           error ? fmt::format("nothing ({})", error.message()) : copy.string()));
}

}  // namespace quarn::database
