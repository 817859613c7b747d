// The full-text index: the words of the values of the Text properties an owner chose, searchable
// inside the owner's encrypted database.
//
// Layout. It exists only in the databases of owners who chose at least one property; the others
// keep exactly the layout of the migrations, and no migration creates it. It is made inside the
// transaction of the first choice and dropped with the last removal:
//
//   fullTextProperties(name TEXT PRIMARY KEY) WITHOUT ROWID   the chosen property names
//   fullText(value, item UNINDEXED, name UNINDEXED)           an FTS5 table (and its shadow
//                                                             tables fullText_*) whose rowid is
//                                                             the rowid of the strings row it
//                                                             indexes
//   fullTextAfterStringsInsert, fullTextAfterStringsUpdate,   SQL triggers on strings and on
//   fullTextAfterStringsDelete, fullTextAfterItemsDeleted     items' deleted flag
//
// What is indexed: every strings row whose name is chosen and whose item is live (deleted = 0),
// its value alone; nothing else. The values are tokenized by unicode61 with diacritics removed,
// so words match in any letter case and with or without accents.
//
// Why triggers: they keep fullText equal to those rows on every path that writes strings or the
// deleted flag (creation, update, deletion, bulk, the schema trigger's hard deletes) in the same
// statement as the write, so a rollback takes the index back with the rows, and they keep doing
// so when another version of the server writes the file, since they live in the file. The item
// store knows nothing of the index. A migration that rebuilds strings or items drops the
// triggers with the table: it must make them again where the layout exists.
//
// VACUUM renumbers the rowids of strings (it has no INTEGER PRIMARY KEY), which unties fullText
// from the rows it indexes. The server never runs it; after an operator has, the integrity check
// reports the difference and choosing the properties again (removing all, then adding them)
// rebuilds the index. Until then the triggers neither fail writes nor remove another row's words
// (they replace on a rowid collision and compare item and name before removing), but results may
// be stale.
//
// Query syntax: FTS5's, the query text always bound as a parameter: words, "phrases", prefixes
// (wor*), AND, OR, NOT, parentheses, NEAR(a b, 10) and ^ for the first word. Column filters are
// not offered: only value holds words, so `value:x` means `x` and a filter naming item or name
// matches nothing; any other column name is an invalid query. A hyphen starts a filter that
// excludes a column, so a hyphenated word is refused (well-known: "no such column: known")
// unless quoted as a phrase: "well-known".
//
// A query matches one value at a time: an item matches when one of its values matches the whole
// query (its words in the title and the body of one item do not make "title-word body-word"
// match). Ranking: bm25 (FTS5's rank; lower is better); an item's rank is that of its best value.
//
// Malformed queries: every function here that takes a query throws
// Error 400 "Invalid full-text query: <FTS5's reason>" for it, without the statement text, and
// Error 400 kNoFullTextProperties when the owner chose nothing. A statement built around
// kFullTextMatchesSql reports a malformed query only as a storage failure when it steps: call
// check_full_text_query before running one.
//
// Thread-safety: as the transaction they run on (one thread at a time). The functions that
// change the layout or the chosen set need a write transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/connection.hpp"

namespace quarn::sql {

// The chosen names in ascending byte order; empty when the database has no layout.
std::vector<std::string> full_text_properties(Transaction& tx);

// Whether the layout exists, that is whether at least one property is chosen.
bool has_full_text(Transaction& tx);

// Creates the layout when it is absent, then indexes the values of `name` stored so far. Choosing
// a name already chosen changes nothing. The name is not checked against the schema.
void add_full_text_property(Transaction& tx, std::string_view name);

// Removes the values of `name` from the index; removing the last name drops the layout, so the
// file has the migrations' layout again. A name not chosen changes nothing.
void remove_full_text_property(Transaction& tx, std::string_view name);

// Merges the index into one segment, which drops the words of every value removed before: FTS5
// removes a value by marking its words deleted in a newer segment, and the words themselves stay
// in the older segments until a merge reaches them. Rewrites the whole index; does nothing
// without a layout.
void merge_full_text(Transaction& tx);

// "ok" when FTS5 finds its index sound and fullText holds exactly the live values of the chosen
// properties; otherwise what is wrong. "ok" without a layout. Reads every indexed value; FTS5's
// own check is an INSERT, so it needs a write transaction.
std::string full_text_integrity_check(Transaction& tx);

// The message of the Error 400 a query meets when no property is chosen.
inline constexpr std::string_view kNoFullTextProperties =
    "No property is chosen for full-text search";

// Throws the Error 400 of a malformed query or of a database without layout; reads at most one
// row of the index.
void check_full_text_query(Transaction& tx, std::string_view query);

// The items that match a query, one row each with the rank of its best value: columns item (the
// items rowid) and rank, one parameter (the query). Deleted items are never among them. To be
// joined by a larger statement, after check_full_text_query.
inline constexpr std::string_view kFullTextMatchesSql =
    "SELECT item, min(rank) AS rank FROM fullText WHERE fullText MATCH ? GROUP BY item";

struct FullTextMatch {
  std::int64_t item = 0;  // the items rowid
  double rank = 0;
};

// The matches of kFullTextMatchesSql, best first (equal ranks by ascending item), at most `limit`.
std::vector<FullTextMatch> full_text_matches(Transaction& tx, std::string_view query,
                                             std::uint64_t limit);

// The marks of a snippet: around each matched word, and where the value was cut.
inline constexpr std::string_view kSnippetOpen = "[";
inline constexpr std::string_view kSnippetClose = "]";
inline constexpr std::string_view kSnippetEllipsis = "…";

// About 12 words of the item's best-ranked matching value, the matched words between
// kSnippetOpen and kSnippetClose and each cut marked by kSnippetEllipsis; the value's own text
// is not escaped. Nothing when no value of the item matches.
std::optional<std::string> full_text_snippet(Transaction& tx, std::string_view query,
                                             std::int64_t item_rowid);

}  // namespace quarn::sql
