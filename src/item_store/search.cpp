#include "item_store/search.hpp"

#include <fmt/format.h>

#include "debug_text.hpp"
#include "error.hpp"
#include "item_store/item_json.hpp"
#include "log.hpp"
#include "sql/search.hpp"

namespace quarn::item_store {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::internal_api">();
}

// The search itself: each matching item's JSON is handed to `found`, in order.
void for_each_found(sql::Transaction& tx, const property_types::SchemaMap& schema, Search&& search,
                    const std::function<void(Json&&)>& found) {
  if (logger().should_log(spdlog::level::info)) {
    logger().info("Searching by fields {}", search.debug_string());
  }
  if (!search.other_properties.empty()) {
    std::string keys;
    for (const auto& [key, value] : search.other_properties) {
      if (!keys.empty()) keys += ", ";
      // Quoted as in the "Searching by fields" line above, so one key reads the same in both.
      debug_text::append_quoted(keys, key);
    }
    throw Error(400, fmt::format("Cannot search by non-base properties: [{}]. In the future we "
                                 "will allow searching for other properties. See HTTP_API.md for "
                                 "details.",
                                 keys));
  }
  sql::DatabaseSearch query;
  if (search.id) query.id = *search.id;
  if (search._type) query._type = *search._type;
  query.date_server_modified_gte = search.date_server_modified_gte;
  query.date_server_modified_lt = search.date_server_modified_lt;
  query.deleted = search.deleted;
  query.sort_order = search.sort_order;
  query.limit = search.limit;

  for (auto& row : sql::search_items(tx, query)) {
    found(item_base_to_json(tx, schema, std::move(row)));
  }
}

}  // namespace

std::vector<Json> search(sql::Transaction& tx, const property_types::SchemaMap& schema,
                         Search&& search) {
  std::vector<Json> items;
  for_each_found(tx, schema, std::move(search),
                 [&items](Json&& item) { items.push_back(std::move(item)); });
  return items;
}

JsonText search_text(sql::Transaction& tx, const property_types::SchemaMap& schema,
                     Search&& search) {
  JsonText answer{.text = "["};
  for_each_found(tx, schema, std::move(search), [&answer](Json&& item) {
    if (!answer.writable) return;
    if (answer.text.size() > 1) answer.text += ',';
    answer.append(item);
  });
  answer.text += ']';
  return answer;
}

std::vector<Json> get_item_tx(sql::Transaction& tx, const property_types::SchemaMap& schema,
                              const std::string& id) {
  if (logger().should_log(spdlog::level::info)) logger().info("Getting item {}", id);
  Search lookup;
  lookup.id = id;
  lookup.limit = 1;
  return search(tx, schema, std::move(lookup));
}

}  // namespace quarn::item_store
