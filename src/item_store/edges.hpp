// Named, directed edges between items. Every edge is also an item of type "Edge" (base columns
// only) whose id is the edge's identity; the edge row is keyed by that item's rowid.
//
// The operations run on the request's open transaction and never begin, commit or roll back.
// create_edge writes the edge's own item before it looks up the ends, so a failure leaves that
// item in the transaction: the caller's rollback is what removes it. delete_edge looks up every
// edge it removes before it writes anything.
//
// Thread-safety: as the transaction they run on (one thread at a time). Fresh ids come from
// libsodium's secure random source, which is safe on any thread.
#pragma once

#include <string>
#include <vector>

#include "property_types.hpp"
#include "requests.hpp"
#include "sql/connection.hpp"

namespace quarn::item_store {

// Returns the id of the edge's own item, whose three dates are the transaction's change time. Error
// 404 "Edge source not found: <id>", checked before "Edge target not found: <id>". Neither end's
// deleted flag is consulted; self-edges and repeated edges are allowed.
std::string create_edge(sql::Transaction& tx, CreateEdge&& edge);

// Makes the item `self` the own item of the edge `edge` names, with create_edge's failures: how
// an Edge item created with its ends (items.hpp) becomes that edge.
void link_edge(sql::Transaction& tx, std::int64_t self, const CreateEdge& edge);

// Removes the edge (or edges) `edge` names from every listing and marks each one's own item
// deleted as delete_item_tx does (items.hpp), so the change feed reports it; its properties stay.
// By ends, every edge from _source named _name to _target goes, in rowid order: repeated edges
// are one link to a client that names them by their ends, which is how create_edge made them.
// Failures, in this order:
//   400 "An edge is named by its id or by its ends, not both": an id and any end together;
//   400 "An edge is named by its id, or by its ends given together: _source, _target and _name":
//       neither an id nor all three ends;
//   404 "Edge not found: <id>": no item has the id, or it is the own item of no edge (an edge
//       removed before included);
//   404 "Edge source not found: <id>", then "Edge target not found: <id>", as create_edge;
//   404 "Edge not found: _source <id>, _target <id>, _name <name>": no edge has those ends.
void delete_edge(sql::Transaction& tx, const property_types::SchemaMap& schema,
                 const DeleteEdge& edge);

// The edges of `request.item` in its direction, each as {"item": <other end>, "name": <name>},
// the other end as its item JSON when expandItems, else as {"id": <id>}; with edgeIds, each also
// holds "id": <the edge's own item id>. Deleted items are listed, and so are edges whose own
// item delete_item marked (delete_edge removes the edge itself). Error 404 "Cannot find item id
// <id>"; Error 500 when an edge row points at a rowid with no item.
std::vector<Json> get_edges(sql::Transaction& tx, const property_types::SchemaMap& schema,
                            const GetEdges& request);

}  // namespace quarn::item_store
