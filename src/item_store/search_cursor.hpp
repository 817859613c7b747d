// The cursor of a paged search: the position of a page's last item in the search's order, as
// the text a client hands back as "_after" to read the next page.
//
// In the order of changes (dateServerModified, then rowid), the default, the cursor is the
// change feed's own text (change_cursor.hpp), so that a cursor reads the same in both. In the
// order of a property's value or of the full-text rank, it is "2." and the lower-case
// hexadecimal of the compact JSON array [order, name, key, rowid]: the order ("property" or
// "rank"), the property's name ("" for the rank), the key as the order compares it (text,
// integer or number) and the rowid. Clients treat the text as opaque; the decoder takes only a
// cursor of the same order as the search it is handed to, so a page never begins at a position
// of another order.
//
// Thread-safety: pure functions over values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sql/search.hpp"

namespace quarn::item_store {

std::string encode_search_cursor(const sql::SearchOrder& order, const sql::SearchPosition& at);

// The position `text` names in `order`; nothing when it is not a cursor of that order.
std::optional<sql::SearchPosition> decode_search_cursor(const sql::SearchOrder& order,
                                                        std::string_view text);

}  // namespace quarn::item_store
