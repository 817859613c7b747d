// The item JSON: the one form in which items are returned to clients.
//
// One flat object: the readable properties (by the schema's read conversion; rows the schema
// does not admit are left out with a warning) and the base members id, type, dateCreated,
// dateModified, dateServerModified and deleted, which replace properties of the same names.
// Json objects keep their members sorted, so the text lists them in ascending byte order.
// The rowid is never part of it.
//
// Thread-safety: as the transaction it runs on (one thread at a time); nothing is written.
#pragma once

#include <cstdint>

#include "property_types.hpp"
#include "requests.hpp"
#include "sql/connection.hpp"
#include "sql/items.hpp"

namespace quarn::item_store {

// Integers, then strings, then reals; a later row replaces a member of the same name.
Json get_item_properties(sql::Transaction& tx, const property_types::SchemaMap& schema,
                         std::int64_t rowid);

void add_item_base_properties(Json& object, const sql::ItemBase& item);

Json item_base_to_json(sql::Transaction& tx, const property_types::SchemaMap& schema,
                       sql::ItemBase&& item);

}  // namespace quarn::item_store
