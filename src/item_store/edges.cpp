#include "item_store/edges.hpp"

#include <fmt/format.h>

#include "error.hpp"
#include "item_store/item_json.hpp"
#include "item_store/items.hpp"
#include "sql/edges.hpp"
#include "sql/items.hpp"
#include "sql/search.hpp"

namespace quarn::item_store {

std::string create_edge(sql::Transaction& tx, CreateEdge&& edge) {
  const std::int64_t now = change_time(tx);
  std::string id = new_random_item_id();
  const std::int64_t self = sql::insert_item_base(tx, id, "Edge", now, now, now, false);
  link_edge(tx, self, edge);
  return id;
}

void link_edge(sql::Transaction& tx, std::int64_t self, const CreateEdge& edge) {
  const auto source = sql::get_item_rowid(tx, edge._source);
  if (!source) throw Error(404, "Edge source not found: " + edge._source);
  const auto target = sql::get_item_rowid(tx, edge._target);
  if (!target) throw Error(404, "Edge target not found: " + edge._target);
  sql::insert_edge(tx, self, *source, edge._name, *target);
}

std::vector<Json> get_edges(sql::Transaction& tx, const property_types::SchemaMap& schema,
                            const GetEdges& request) {
  const auto rowid = sql::get_item_rowid(tx, request.item);
  if (!rowid) throw Error(404, "Cannot find item id " + request.item);
  // The whole list is read before the other ends are: the listing statement's loan ends here,
  // and the per-edge reads below use statements of their own.
  auto half_edges = sql::get_half_edges(tx, *rowid, request.direction);

  std::vector<Json> elements;
  elements.reserve(half_edges.size());
  const auto base_of = [&tx](std::int64_t rowid) {
    auto base = sql::get_item_base(tx, rowid);
    if (!base) {
      throw Error(500, fmt::format("Edge connects to an nonexisting item.rowid {}", rowid));
    }
    return std::move(*base);
  };
  for (auto& half_edge : half_edges) {
    sql::ItemBase other = base_of(half_edge.item);
    Json item;
    if (request.expand_items) {
      item = item_base_to_json(tx, schema, std::move(other));
    } else {
      item = Json::object({{"id", std::move(other.id)}});
    }
    Json element = Json::object({{"item", std::move(item)}, {"name", std::move(half_edge.name)}});
    if (request.edge_ids) element["id"] = base_of(half_edge.self).id;
    elements.push_back(std::move(element));
  }
  return elements;
}

}  // namespace quarn::item_store
