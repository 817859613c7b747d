/*
 * Creates, removes and lists edges, each kept as an edge row plus an item of its own that shares
 * its rowid. Ends arrive as item ids and are resolved to rowids before edge rows are touched.
 * Removal first resolves the request to a list of own items, then changes both the edge row and
 * the item for each.
 */
#include "item_store/edges.hpp"

#include <fmt/format.h>

#include "error.hpp"
#include "item_store/item_json.hpp"
#include "item_store/items.hpp"
#include "sql/edges.hpp"
#include "sql/items.hpp"
#include "sql/search.hpp"

namespace quarn::item_store {

namespace {

// Rowids, not item ids: the edge table's functions take these.
struct Ends {
  std::int64_t source = 0;
  std::int64_t target = 0;
};

// The rowids of the items an edge's ends name, the source's absence reported first.
Ends find_ends(sql::Transaction& tx, const std::string& source, const std::string& target) {
  const auto source_rowid = sql::get_item_rowid(tx, source);
  if (!source_rowid) throw Error(ErrorCode::edge_end_not_found, "Edge source not found: " + source);
  const auto target_rowid = sql::get_item_rowid(tx, target);
  if (!target_rowid) throw Error(ErrorCode::edge_end_not_found, "Edge target not found: " + target);
  return Ends{*source_rowid, *target_rowid};
}

// The own items of the edges `edge` names, at least one.
std::vector<sql::EdgeItem> edges_named(sql::Transaction& tx, const DeleteEdge& edge) {
  // Counts the ends given, 0 to 3. An id needs 0 and a request without an id needs 3, so _source
  // and _target without _name count 2 and are refused below.
  const int ends =
      int(edge._source.has_value()) + int(edge._target.has_value()) + int(edge._name.has_value());
  if (edge.id && ends > 0)
    throw Error(ErrorCode::edge_reference_invalid,
                "An edge is named by its id or by its ends, not both");
  if (edge.id) {
    const auto self = sql::get_item_rowid(tx, *edge.id);
    // An id that belongs to an ordinary item is answered like an unknown one, so delete_edge can't
    // be used to delete plain items.
    if (!self || !sql::is_edge(tx, *self))
      throw Error(ErrorCode::edge_not_found, "Edge not found: " + *edge.id);
    return {sql::EdgeItem{*self, *edge.id}};
  }
  if (ends != 3) {
    throw Error(ErrorCode::edge_reference_invalid,
                "An edge is named by its id, or by its ends given together: _source, _target "
                "and _name");
  }
  const Ends rowids = find_ends(tx, *edge._source, *edge._target);
  std::vector<sql::EdgeItem> found = sql::find_edges(tx, rowids.source, *edge._name, rowids.target);
  if (found.empty()) {
    throw Error(ErrorCode::edge_not_found,
                fmt::format("Edge not found: _source {}, _target {}, _name {}", *edge._source,
                            *edge._target, *edge._name));
  }
  return found;
}

}  // namespace

// The own item is inserted first because its rowid is the key that link_edge stores the edge
// under. The one change time fills all three dates.
std::string create_edge(sql::Transaction& tx, CreateEdge&& edge) {
  const std::int64_t now = change_time(tx);
  std::string id = new_random_item_id();
  const std::int64_t self = sql::insert_item_base(tx, id, "Edge", now, now, now, false);
  link_edge(tx, self, edge);
  return id;
}

void link_edge(sql::Transaction& tx, std::int64_t self, const CreateEdge& edge) {
  const Ends ends = find_ends(tx, edge._source, edge._target);
  sql::insert_edge(tx, self, ends.source, edge._name, ends.target);
}

// edges_named returns its whole list before the loop starts, so a bad reference throws with
// nothing written and the deletions don't disturb the lookup.
void delete_edge(sql::Transaction& tx, const property_types::SchemaMap& schema,
                 const DeleteEdge& edge) {
  for (const sql::EdgeItem& own : edges_named(tx, edge)) {
    // Takes the rowid to drop the edge row, while the next call takes the item id to mark the own
    // item.
    sql::delete_edge(tx, own.self);
    delete_item_tx(tx, schema, own.id);
  }
}

std::vector<Json> get_edges(sql::Transaction& tx, const property_types::SchemaMap& schema,
                            const GetEdges& request) {
  const auto rowid = sql::get_item_rowid(tx, request.item);
  if (!rowid) throw Error(ErrorCode::item_not_found, "Cannot find item id " + request.item);
  // The whole list is read before the other ends are: the listing statement's loan ends here,
  // and the per-edge reads below use statements of their own.
  auto half_edges = sql::get_half_edges(tx, *rowid, request.direction);

  std::vector<Json> elements;
  elements.reserve(half_edges.size());
  // Loads the base row behind a rowid taken from an edge row. A missing one means the stored data
  // is inconsistent, not that the request is wrong, hence the internal error.
  const auto base_of = [&tx](std::int64_t rowid) {
    auto base = sql::get_item_base(tx, rowid);
    if (!base) {
      throw Error(ErrorCode::internal_error,
                  fmt::format("Edge connects to an nonexisting item.rowid {}", rowid));
    }
    return std::move(*base);
  };
  for (auto& half_edge : half_edges) {
    // A half edge carries two rowids: item is the end opposite the requested item, self is the
    // edge's own item.
    sql::ItemBase other = base_of(half_edge.item);
    Json item;
    if (request.expand_items) {
      item = item_base_to_json(tx, schema, std::move(other));
    } else {
      // Without expansion the property tables aren't read; the base row alone supplies the id.
      item = Json::object({{"id", std::move(other.id)}});
    }
    Json element = Json::object({{"item", std::move(item)}, {"name", std::move(half_edge.name)}});
    // Costs a second base lookup per edge, so it is made only when the request asks for edge ids.
    if (request.edge_ids) element["id"] = base_of(half_edge.self).id;
    elements.push_back(std::move(element));
  }
  return elements;
}

}  // namespace quarn::item_store
