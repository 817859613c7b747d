// OwnerExport: one owner's items and edges as JSON Lines (item_store/export.hpp says what the
// lines hold and how they rebuild the owner), produced piece by piece from one state of the
// owner's database.
//
//   OwnerExport::begin(tx, page key)   inside the owner's read transaction: the database copied
//                                      as that transaction sees it (snapshot.hpp), still
//                                      encrypted; a connection to the copy opened with the page
//                                      key, which is not needed afterwards; the schema read
//   read(out, capacity)                afterwards, outside the owner's transactions: the next
//                                      bytes, 0 once the export is complete
//
// Every line comes from the copy, which nothing writes, so the whole export is the one state of
// the owner the request's transaction saw, however long its client takes; the live database is
// free once begin() returns. The owner's data is on disk only in the copy, encrypted as the
// database is: its text exists in memory alone, a line or two at a time (with the copy's page
// cache, a few MiB whatever the owner's size). The copy is removed when the export goes.
//
// The length is known only at the end: size() says so, and read() answers 0 when every line has
// been handed out.
//
// Thread-safety: one thread at a time; it may be handed between threads. read() runs statements
// on the copy's connection, which is the export's alone, each call in a read transaction of its
// own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "backup/snapshot.hpp"
#include "credentials/credentials.hpp"
#include "sql/connection.hpp"

namespace quarn::backup {

class OwnerExport {
 public:
  // Throws Error 500 when the copy cannot be made or opened, or the storage failure.
  static OwnerExport begin(sql::Transaction& tx, const PageKey& page_key,
                           const std::filesystem::path& snapshots = kDefaultSnapshotsRoot);
  OwnerExport(OwnerExport&&) noexcept;
  OwnerExport& operator=(OwnerExport&&) = delete;
  ~OwnerExport();

  std::optional<std::uint64_t> size() const { return std::nullopt; }
  // Fills `out` with up to `capacity` bytes and says how many; 0 once the export is complete.
  // Throws the storage failure, or Error 500 for an item that cannot be written as JSON; after
  // a failure the export yields nothing more.
  std::size_t read(std::uint8_t* out, std::size_t capacity);

 private:
  struct State;
  explicit OwnerExport(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quarn::backup
