/*
 * Deletes items permanently, together with the edges that hang on them, inside the caller's
 * transaction. purge_tx first settles the rowids, through named_items or by date, and writes
 * nothing until that has succeeded. It then holds a SecureDelete guard over the removal and the
 * full-text merge. unnamed_files is a separate query that only reads, and its answer reflects a
 * purge only when asked after it.
 */
#include "item_store/purge.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "error.hpp"
#include "log.hpp"
#include "sql/full_text.hpp"
#include "sql/items.hpp"
#include "sql/purge.hpp"
#include "sql/search.hpp"

namespace quarn::item_store {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::internal_api">();
}

// The engine's secure delete on for as long as it lives, then as it was: the setting belongs to
// the connection, which serves the owner's other requests afterwards.
class SecureDelete {
 public:
  // Remembers the connection's setting and changes it only if it is not already fully on; "fast"
  // (2) counts as not on.
  explicit SecureDelete(sql::Connection& connection) : connection_(connection) {
    auto statement = connection_.prepare("PRAGMA secure_delete;");
    statement.step();
    was_ = statement.column_int64(0);
    if (was_ != kOn) set(kOn);
  }
  SecureDelete(const SecureDelete&) = delete;
  SecureDelete& operator=(const SecureDelete&) = delete;
  // Also runs while an exception unwinds, when a second one escaping would end the process, so a
  // failed restore is only logged.
  ~SecureDelete() {
    if (was_ == kOn) return;
    try {
      set(was_);
    } catch (const Error& error) {
      logger().warn("Failed to turn secure delete back off, {}", error.msg);
    }
  }

 private:
  // 1, not "fast" (2): fast leaves freed bytes in place where zeroing them costs a page write.
  static constexpr std::int64_t kOn = 1;
  void set(std::int64_t value) {
    connection_.execute_batch(fmt::format("PRAGMA secure_delete = {};", value));
  }
  sql::Connection& connection_;
  std::int64_t was_ = kOn;
};

std::vector<std::int64_t> named_items(sql::Transaction& tx, const std::vector<std::string>& ids) {
  std::vector<std::int64_t> rowids;
  for (const std::string& id : ids) {
    const std::optional<std::int64_t> rowid = sql::get_item_rowid(tx, id);
    const std::optional<sql::ItemBase> item = rowid ? sql::get_item_base(tx, *rowid) : std::nullopt;
    if (!item) throw Error(ErrorCode::item_not_found, fmt::format("Item with id {} not found", id));
    // Tested before the deleted mark, so a declaration is refused with this message whether or not
    // it is marked.
    if (item->type == "ItemPropertySchema") {
      throw Error(
          ErrorCode::purge_item_not_deleted,
          fmt::format("Item with id {} is a schema declaration, which is never purged", id));
    }
    if (!item->deleted)
      throw Error(ErrorCode::purge_item_not_deleted,
                  fmt::format("Item with id {} is not deleted", id));
    rowids.push_back(*rowid);
  }
  // A request may name an id twice, and std::unique drops only neighbours, hence the sort: 7, 3, 7
  // becomes 3, 7.
  std::sort(rowids.begin(), rowids.end());
  rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
  return rowids;
}

}  // namespace

PurgeCounts purge_tx(sql::Transaction& tx, const Purge& request) {
  const std::vector<std::int64_t> chosen = request.ids
                                               ? named_items(tx, *request.ids)
                                               : sql::deleted_before(tx, *request.deleted_before);
  // With nothing to remove, the setting, the mark and the index are all left alone.
  if (chosen.empty()) return {};
  // Named so that it lives to the end of the function; an unnamed temporary would restore the
  // setting before any row was removed.
  const SecureDelete zeroing(tx.connection());
  // Read before the removal, since the row holding the largest date may be one of those about to
  // go.
  if (const auto largest = sql::largest_date_server_modified(tx)) {
    sql::raise_purge_mark(tx, *largest);
  }
  const sql::RemovedRows removed = sql::remove_items(tx, sql::with_edge_items(tx, chosen));
  sql::merge_full_text(tx);
  return PurgeCounts{.items = removed.items, .edges = removed.edges};
}

// Filters its own copy of the list, with one lookup for each name.
std::vector<std::string> unnamed_files(sql::Transaction& tx, std::vector<std::string> names) {
  std::erase_if(names,
                [&tx](const std::string& name) { return !sql::search_strings(tx, name).empty(); });
  return names;
}

}  // namespace quarn::item_store
