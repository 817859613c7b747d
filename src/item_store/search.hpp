// Search by base columns and lookup of single items, answered in the item JSON form.
//
// Only base-column conditions are supported: a search naming any other key is refused before
// anything is queried.
//
// Thread-safety: as the transaction it runs on (one thread at a time); nothing is written.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "property_types.hpp"
#include "requests.hpp"
#include "sql/connection.hpp"

namespace quarn::item_store {

// The matching items in ascending (or descending) dateServerModified, equal dates by rowid in
// the same direction, at most search.limit.
// Error 400 when other_properties is not empty.
std::vector<Json> search(sql::Transaction& tx, const property_types::SchemaMap& schema,
                         Search&& search);

// The same as one JSON array text, written item by item: an answer of any size holds only its
// text and one item's JSON at a time.
JsonText search_text(sql::Transaction& tx, const property_types::SchemaMap& schema,
                     Search&& search);

// The item with `id`, deleted or not, as a list of 0 or 1 item JSON objects.
std::vector<Json> get_item_tx(sql::Transaction& tx, const property_types::SchemaMap& schema,
                              const std::string& id);

}  // namespace quarn::item_store
