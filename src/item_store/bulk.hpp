// Many item and edge changes in one request: creations, then updates, then deletions of items,
// then creations of edges, each list in its order. The first failure ends the operation and
// propagates unchanged; the caller's rollback then undoes every earlier element.
//
// Every element is typed against the schema map the request loaded beforehand, so schema items
// created by the same request do not change how later elements are typed; later elements do
// see the rows of earlier ones (an edge may link items created by the same request). All of
// them are stamped with the transaction's one change time (items.hpp): within a bulk, the rowid
// alone orders its changes.
//
// Thread-safety: as the transaction it runs on (one thread at a time).
#pragma once

#include <string>

#include "command_line_interface.hpp"
#include "credentials/credentials.hpp"
#include "property_types.hpp"
#include "requests.hpp"
#include "sql/connection.hpp"

namespace quarn::item_store {

// `owner`, `options` and `key` are handed to every creation, as the create_item endpoint does.
void bulk_tx(sql::Transaction& tx, const property_types::SchemaMap& schema, Bulk&& bulk,
             const std::string& owner, const CliOptions& options, const DatabaseKey& key);

}  // namespace quarn::item_store
