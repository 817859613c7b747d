// The purge: items already marked deleted removed for good, the one way an item leaves the
// database through the API (delete_item only marks it).
//
// purge_tx runs on the request's open write transaction and never begins, commits or rolls back.
// In order:
//
//   1. The items the request names, each checked before anything is written: by `ids`, every
//      one must exist (404 "Item with id <id> not found") and be marked deleted (409 "Item with
//      id <id> is not deleted"); by `deleted_before`, every deleted item whose
//      dateServerModified is before it. A schema declaration (ItemPropertySchema) is never
//      purged (409 by id, passed over by date): the schema reads declarations whether deleted
//      or not, so removing one would change how stored values read.
//   2. With them, every edge that touches one of them, as source or target, and the edge's own
//      Edge item, deleted or not; and so on for the edges that touch those.
//   3. The purge mark raised (sql/purge.hpp), so that no later change sorts before a change the
//      removed items had. Then the edge rows, the items' property rows (the full-text index
//      loses their entries with them) and their items rows removed; then the full-text index
//      merged, which drops the words of every removed value from it (sql/full_text.hpp).
//
// Step 3 runs with the engine's secure delete on: every byte it frees, in the tables, their
// indexes and the full-text index, is overwritten with zeros in the transaction's pages. The
// build of SQLCipher the server links has it on by default, so this changes nothing there; on a
// connection that has it off, it is on for the purge only and off again afterwards. What
// earlier writes freed is zero only if secure delete was on when they ran.
//
// What is left after the commit is the caller's (database/erasure.hpp): the write-ahead log,
// whose frames of earlier commits still hold the pages as they were, and the stored files that
// no item names any longer (unnamed_files below).
//
// The change feed: a purged item has no change left to read, and a cursor at or past its
// position reads on as before, since a read goes on from a position, not from a row.
//
// Thread-safety: as the transaction it runs on (one thread at a time).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "requests.hpp"
#include "sql/connection.hpp"

namespace quarn::item_store {

struct PurgeCounts {
  std::int64_t items = 0;  // every items row removed, the edges' own items among them
  std::int64_t edges = 0;  // every edges row removed
};

// `request` as decoded, without a refusal: exactly one of ids and deleted_before.
PurgeCounts purge_tx(sql::Transaction& tx, const Purge& request);

// The names among `names` (the digest texts stored files are named by) that no item's sha256
// property holds, in their order: the stored files nobody can ask for any longer.
std::vector<std::string> unnamed_files(sql::Transaction& tx, std::vector<std::string> names);

}  // namespace quarn::item_store
