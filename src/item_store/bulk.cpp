/*
 * Runs a mixed list of item and edge changes on the caller's transaction by handing each element
 * to the single-change functions in a fixed order. It catches nothing and never commits, so a
 * throwing element stops the loops.
 */
#include "item_store/bulk.hpp"

#include "item_store/edges.hpp"
#include "item_store/items.hpp"
#include "log.hpp"

namespace quarn::item_store {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::internal_api">();
}

}  // namespace

void bulk_tx(sql::Transaction& tx, const property_types::SchemaMap& schema, Bulk&& bulk,
             const AfterCreate& after_create) {
  if (logger().should_log(spdlog::level::info)) {
    logger().info("Performing bulk action with {} new items, {} updated items, {} deleted items",
                  bulk.create_items.size(), bulk.update_items.size(), bulk.delete_items.size());
  }
  for (auto& item : bulk.create_items) create_item_tx(tx, schema, std::move(item), after_create);
  for (auto& update : bulk.update_items) {
    update_item_tx(tx, schema, update.id, std::move(update.fields));
  }
  // Runs by index because delete_conditions is keyed by position in delete_items, not by item id.
  // With three deletions and one condition under key 2, the first two pass nullopt and the third
  // passes its condition.
  for (std::size_t i = 0; i < bulk.delete_items.size(); ++i) {
    const auto condition = bulk.delete_conditions.find(i);
    delete_item_tx(tx, schema, bulk.delete_items[i],
                   condition == bulk.delete_conditions.end()
                       ? std::nullopt
                       : std::optional<Json>(std::move(condition->second)));
  }
  for (const auto& edge : bulk.delete_edges) delete_edge(tx, schema, edge);
  for (auto& edge : bulk.create_edges) create_edge(tx, std::move(edge));
}

}  // namespace quarn::item_store
