// Many item and edge changes in one request: creations, then updates, then deletions of items,
// then deletions of edges, then creations of edges, each list in its order. Edges are removed
// before new ones are made, so that one request can link two items anew by the same ends (remove
// by those ends, then create) without removing the new link. The first failure ends the operation
// and propagates unchanged; the caller's rollback then undoes every earlier element.
//
// Every element is typed against the schema map the request loaded beforehand, so schema items
// created by the same request do not change how later elements are typed; later elements do
// see the rows of earlier ones (an edge may link items created by the same request). All of
// them are stamped with the transaction's one change time (items.hpp): within a bulk, the rowid
// alone orders its changes. An element's _ifDateServerModified is compared with what earlier
// elements left: an item one of them wrote already holds the bulk's own change time, which the
// client has not seen, so the condition belongs on an item's first element.
//
// Thread-safety: as the transaction it runs on (one thread at a time).
#pragma once

#include "item_store/items.hpp"
#include "property_types.hpp"
#include "requests.hpp"
#include "sql/connection.hpp"

namespace quarn::item_store {

// `after_create` follows every creation, as it follows create_item_tx's: right after its item,
// before the next element.
void bulk_tx(sql::Transaction& tx, const property_types::SchemaMap& schema, Bulk&& bulk,
             const AfterCreate& after_create = {});

}  // namespace quarn::item_store
