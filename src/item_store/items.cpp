/*
 * Writes single items within the caller's transaction. Creation inserts the base row, then
 * attaches the properties and any edge ends to its rowid; an update takes the special members out
 * of the JSON, rewrites the base row and stores what is left as properties; deletion is an update
 * that sets one flag. Creation and update both take their server date from change_time. Nothing
 * here commits or rolls back, so undoing writes made before a throw is left to the caller.
 */
#include "item_store/items.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <chrono>
#include <limits>
#include <optional>

#include "debug_text.hpp"
#include "error.hpp"
#include "item_store/edges.hpp"
#include "item_store/properties.hpp"
#include "item_store/triggers.hpp"
#include "json.hpp"
#include "log.hpp"
#include "sql/items.hpp"
#include "sql/search.hpp"

namespace quarn::item_store {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::internal_api">();
}

// update_item has no trigger, so without this check an update could give a schema item a value
// type that get_schema cannot read, and every later request of the owner would fail with 500.
void check_schema_value_type(sql::Transaction& tx, std::int64_t rowid, const JsonObject& fields) {
  auto it = fields.find("valueType");
  if (it == fields.end()) return;
  const auto base = sql::get_item_base(tx, rowid);
  if (!base || base->type != "ItemPropertySchema") return;
  const Json& value = it->second;
  // A value that is not a string is still parsed by its shown text but not accepted: it falls past
  // the return to the same throw as a text the parser refuses.
  const std::string text =
      value.is_string() ? value.get_ref<const std::string&>() : json::shown_text(value);
  try {
    property_types::from_database_text(text);
    if (value.is_string()) return;
  } catch (const Error&) {
  }
  throw Error(ErrorCode::property_type_unknown,
              fmt::format("Failed to parse {} into quarn::schema::SchemaPropertyType",
                          debug_text::shown_value(property_types::ascii_lowercase(text))));
}

// The edge an item's creation names, if it names one: all three ends on an Edge item, or none.
std::optional<CreateEdge> edge_of(CreateItem& item) {
  // An Edge item with no ends at all passes as an ordinary item; one or two ends are refused
  // below.
  const int given = int(item.edge_source.has_value()) + int(item.edge_target.has_value()) +
                    int(item.edge_name.has_value());
  if (given == 0) return std::nullopt;
  if (item._type != "Edge") {
    throw Error(ErrorCode::edge_ends_invalid,
                "Only an item of type Edge has ends (_source, _target and _name)");
  }
  if (given != 3) {
    throw Error(ErrorCode::edge_ends_invalid,
                "An Edge item's ends are given together: _source, _target and _name");
  }
  // The texts are moved out, so the ends in `item` still count as present afterwards, but their
  // contents must not be relied on.
  return CreateEdge{std::move(*item.edge_source), std::move(*item.edge_target),
                    std::move(*item.edge_name)};
}

}  // namespace

std::string new_random_item_id() {
  // libsodium is to be initialised before its random functions are used; a function-local static
  // does this once, even when several threads make their first id together.
  static const int initialized = sodium_init();
  (void)initialized;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id(32, '0');
  // The bound is exclusive, so the index is 0 to 15 and the terminating zero of kDigits is not
  // picked.
  for (char& c : id) c = kDigits[randombytes_uniform(16)];
  return id;
}

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Keeps server dates rising even when the system clock stands still or steps back: with 1000
// stored, a clock of 1005 gives 1005, while 1000 or 990 gives 1001.
std::int64_t change_time(sql::Transaction& tx) {
  return tx.change_time([&tx] {
    const std::int64_t clock = now_millis();
    const std::optional<std::int64_t> stored = sql::largest_date_server_modified(tx);
    if (!stored || clock > *stored) return clock;
    // Tested before the addition because signed overflow is undefined behaviour.
    if (*stored == std::numeric_limits<std::int64_t>::max()) {
      throw Error(ErrorCode::internal_error,
                  "No change time is left after the stored dateServerModified");
    }
    return *stored + 1;
  });
}

std::string create_item_tx(sql::Transaction& tx, const property_types::SchemaMap& schema,
                           CreateItem&& item, const AfterCreate& after_create) {
  std::string id = item.id ? *item.id : new_random_item_id();
  property_types::validate_create_item_id(id);
  // Resolved before the trigger and the insert, so that bad ends are refused while nothing has
  // been written.
  const std::optional<CreateEdge> edge = edge_of(item);
  const std::int64_t now = change_time(tx);
  trigger_before_item_create(tx, item);
  // The client may supply the first two dates, with `now` filling in for a missing one; the server
  // date is `now` regardless.
  const std::int64_t rowid =
      sql::insert_item_base(tx, id, item._type, item.date_created.value_or(now),
                            item.date_modified.value_or(now), now, item.deleted);
  for (const auto& [name, value] : item.fields) {
    insert_property(tx, schema, rowid, name, value);
  }
  if (edge) link_edge(tx, rowid, *edge);
  if (after_create && !item.restored) after_create(rowid, id, item);
  return id;
}

void update_item_tx(sql::Transaction& tx, const property_types::SchemaMap& schema,
                    const std::string& id, JsonObject&& fields) {
  if (logger().should_log(spdlog::level::debug)) logger().debug("Updating item {}", id);
  // Dropped without an error: an update leaves both columns as they are, and the names must not
  // reach the property loop at the end.
  fields.erase("type");
  fields.erase("dateCreated");
  const std::int64_t now = change_time(tx);

  std::int64_t date_modified = now;
  if (auto it = fields.find("dateModified"); it != fields.end()) {
    if (!json::is_signed_64(it->second)) {
      throw Error(ErrorCode::value_type,
                  fmt::format("Cannot parse dateModified {} to i64", json::shown_text(it->second)));
    }
    date_modified = it->second.get<std::int64_t>();
    fields.erase(it);
  }
  fields.erase("dateServerModified");

  std::optional<std::int64_t> seen;
  if (auto it = fields.find(kIfDateServerModified); it != fields.end()) {
    if (!json::is_signed_64(it->second)) {
      throw Error(ErrorCode::value_type,
                  fmt::format("{} must be an integer (milliseconds, signed 64-bit), not {}",
                              kIfDateServerModified, json::shown_text(it->second)));
    }
    seen = it->second.get<std::int64_t>();
    fields.erase(it);
  }

  std::optional<bool> deleted;
  // A null counts as not given: it is erased like a boolean, but `deleted` stays empty and the
  // column keeps its value.
  if (auto it = fields.find("deleted"); it != fields.end()) {
    if (it->second.is_boolean()) {
      deleted = it->second.get<bool>();
    } else if (!it->second.is_null()) {
      throw Error(ErrorCode::value_type,
                  fmt::format("Failed to parse deleted {} to bool", json::shown_text(it->second)));
    }
    fields.erase(it);
  }

  // All names are checked before the first write, so a bad one cannot leave the item half updated.
  for (const auto& [name, value] : fields) property_types::validate_property_name(name);

  const auto rowid = sql::get_item_rowid(tx, id);
  if (!rowid) throw Error(ErrorCode::item_not_found, fmt::format("Item with id {} not found", id));
  // The caller's date must equal the stored one: if it saw 1000 and the row now has 1001, the
  // update is refused before anything is written. The base row can be dereferenced because its
  // rowid was just found in this transaction.
  if (seen && sql::get_item_base(tx, *rowid)->date_server_modified != *seen) {
    throw Error(ErrorCode::item_changed, fmt::format("Item {} was changed since {}", id, *seen));
  }
  check_schema_value_type(tx, *rowid, fields);

  if (deleted) {
    tx.prepare(
          "UPDATE items SET dateModified = ?, dateServerModified = ?, deleted = ? WHERE rowid = "
          "?;")
        .bind(date_modified, now, *deleted, *rowid)
        .execute();
  } else {
    tx.prepare("UPDATE items SET dateModified = ?, dateServerModified = ? WHERE rowid = ?;")
        .bind(date_modified, now, *rowid)
        .execute();
  }

  for (const auto& [name, value] : fields) insert_property(tx, schema, *rowid, name, value);
}

// The row and its properties stay in the database, marked as deleted. The optional date is passed
// on unchecked, since update_item_tx verifies its type and compares it.
void delete_item_tx(sql::Transaction& tx, const property_types::SchemaMap& schema,
                    const std::string& id, std::optional<Json> if_date_server_modified) {
  if (logger().should_log(spdlog::level::debug)) logger().debug("Deleting item {}", id);
  JsonObject fields{{"deleted", true}};
  if (if_date_server_modified) {
    fields.emplace(kIfDateServerModified, std::move(*if_date_server_modified));
  }
  update_item_tx(tx, schema, id, std::move(fields));
}

}  // namespace quarn::item_store
