/*
 * Copies an owner's database once and then turns the copy into text on demand. begin() takes the
 * copy, opens it and reads its schema; read() drains `pending` and, when that runs dry, has
 * read_lines() refill it. `lines` lives in the state and not in a transaction, so one export goes
 * on across many calls.
 */
#include "backup/export.hpp"

#include <cstring>
#include <string>

#include "item_store/export.hpp"
#include "sql/schema.hpp"

namespace quarn::backup {

struct OwnerExport::State {
  // The connection goes before the copy's file is removed.
  Snapshot snapshot;
  sql::Connection copy;
  property_types::SchemaMap schema;
  item_store::ExportLines lines;
  // Lines read and not yet handed out, from `at` on.
  std::string pending;
  std::size_t at = 0;
  bool complete = false;
  bool failed = false;

  // Reads lines until at least `wanted` bytes wait or none are left, in one read transaction.
  void read_lines(std::size_t wanted) {
    // Drops what waited, so read() calls this only once `at` has reached the end of `pending`.
    pending.clear();
    at = 0;
    sql::Transaction tx(copy, sql::TransactionMode::Deferred);
    // Whole lines are added, so more than `wanted` may wait: for 100 wanted and lines of 60 bytes,
    // two are read, 120 bytes, and 20 stay for the next call.
    while (pending.size() < wanted) {
      std::optional<std::string> line = lines.next(tx, schema);
      if (!line) {
        complete = true;
        break;
      }
      pending += *line;
    }
  }
};

OwnerExport OwnerExport::begin(sql::Transaction& tx, const PageKey& page_key,
                               const std::filesystem::path& snapshots) {
  Snapshot snapshot = Snapshot::take(tx.connection(), page_key, snapshots);
  sql::Connection copy = snapshot.open(page_key);
  property_types::SchemaMap schema;
  {
    // The block ends this transaction before the connection is moved into the state.
    sql::Transaction read(copy, sql::TransactionMode::Deferred);
    schema = sql::get_schema(read);
  }
  return OwnerExport(std::unique_ptr<State>(new State{
      .snapshot = std::move(snapshot), .copy = std::move(copy), .schema = std::move(schema)}));
}

OwnerExport::OwnerExport(std::unique_ptr<State> state) : state_(std::move(state)) {}
OwnerExport::OwnerExport(OwnerExport&&) noexcept = default;
OwnerExport::~OwnerExport() = default;

std::size_t OwnerExport::read(std::uint8_t* out, std::size_t capacity) {
  State& s = *state_;
  if (s.failed) return 0;
  std::size_t filled = 0;
  try {
    while (filled < capacity) {
      if (s.at == s.pending.size()) {
        if (s.complete) break;
        s.read_lines(capacity - filled);
        continue;
      }
      const std::size_t take = std::min(capacity - filled, s.pending.size() - s.at);
      std::memcpy(out + filled, s.pending.data() + s.at, take);
      s.at += take;
      filled += take;
    }
  } catch (...) {
    s.failed = true;
    throw;
  }
  return filled;
}

}  // namespace quarn::backup
