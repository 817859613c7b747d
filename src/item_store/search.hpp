// Search (by base columns, property conditions and words) and lookup of single items, answered
// in the item JSON form.
//
// A search naming a key that is none of the search's is refused before anything is queried.
//
// Thread-safety: as the transaction it runs on (one thread at a time); nothing is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "property_types.hpp"
#include "requests.hpp"
#include "sql/connection.hpp"
#include "sql/search.hpp"

namespace quarn::item_store {

struct PlannedSearch;

// The matching items in ascending (or descending) dateServerModified, equal dates by rowid in
// the same direction, at most search.limit.
// Error 400 when other_properties is not empty.
std::vector<Json> search(sql::Transaction& tx, const property_types::SchemaMap& schema,
                         Search&& search);

// A search's answer as text, written in pieces: the JSON array of the items (an object with the
// page and its cursor when `_after` is given, {"count": N} for a count), the same bytes whatever
// the pieces. The rows are read by one statement that stays open from piece to piece, so that
// all the pieces must be written in the transaction the answer was planned in, and an answer of
// any length holds only the piece being written.
//
// Thread-safety: as the transaction it is written in.
class SearchAnswer {
 public:
  // Plans the search; every refusal (400) is thrown here, before any text. `schema` must outlive
  // the answer.
  SearchAnswer(sql::Transaction& tx, const property_types::SchemaMap& schema, Search&& search);
  SearchAnswer(const SearchAnswer&) = delete;
  SearchAnswer& operator=(const SearchAnswer&) = delete;
  ~SearchAnswer();

  // Appends the answer's next text to `out` until `out` holds `bytes` or more (by at most the
  // last page's text), or up to the end of the answer: true then, so SIZE_MAX writes the rest.
  // An item that cannot be written leaves `out` unwritable (JsonText::append).
  bool write(sql::Transaction& tx, JsonText& out, std::size_t bytes);

 private:
  const property_types::SchemaMap& schema_;
  const Search search_;
  std::unique_ptr<PlannedSearch> planned_;  // borrows search_'s texts
  std::optional<sql::SearchRows> rows_;     // from the first write on
  std::optional<sql::SearchPosition> last_;
  std::uint64_t found_ = 0;          // the rows read, each written
  std::uint64_t written_bytes_ = 0;  // the text of the items written
  bool complete_ = false;
};

// The whole answer of a search, as SearchAnswer writes it.
JsonText search_text(sql::Transaction& tx, const property_types::SchemaMap& schema,
                     Search&& search);

// The item with `id`, deleted or not, as a list of 0 or 1 item JSON objects.
std::vector<Json> get_item_tx(sql::Transaction& tx, const property_types::SchemaMap& schema,
                              const std::string& id);

}  // namespace quarn::item_store
