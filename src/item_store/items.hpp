// The operations that change items: create, update and delete (which only marks).
//
// Each runs on the request's open transaction with the schema map the request loaded once, and
// never begins, commits or rolls back: a failure may leave rows written in the transaction
// (the items row before a property fails, an old property value already removed) and the
// caller's rollback removes them. The checks of an update all run before anything is written.
//
// Thread-safety: as the transaction it runs on (one thread at a time). Fresh ids come from
// libsodium's secure random source, which is safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "property_types.hpp"
#include "requests.hpp"
#include "sql/connection.hpp"

namespace quarn::item_store {

// The step that follows each creation, in the same transaction, once the item and its
// properties are stored: the caller's (the handlers start a StartPlugin item's plugin there).
// It gets the new item's rowid and id and the payload it was made from; its failure is the
// creation's failure. Empty: no step.
using AfterCreate =
    std::function<void(std::int64_t rowid, const std::string& id, const CreateItem& item)>;

// Runs the schema trigger (triggers.hpp), stores the item and its properties, then runs
// `after_create`; returns the id (the client's, or 32 fresh lower-case hexadecimal characters).
// dateCreated and dateModified default to the transaction's change time, which is also the
// item's dateServerModified.
//
// An item of type Edge given its ends (_source, _target, _name) becomes the own item of that
// edge, with create_edge's failures (edges.hpp): so an edge can be created with its id, dates,
// deleted flag and properties. Ends on an item of another type, or only some of the three, are
// refused with Error 400. A restored item (CreateItem::restored) skips `after_create`.
std::string create_item_tx(sql::Transaction& tx, const property_types::SchemaMap& schema,
                           CreateItem&& item, const AfterCreate& after_create = {});

// The member of an update that makes it conditional: the item's dateServerModified as the client
// last saw it. It is no property: never stored, never looked up in the schema.
inline constexpr const char* kIfDateServerModified = "_ifDateServerModified";

// Ignores "type", "dateCreated" and "dateServerModified"; sets dateModified (given, or the
// transaction's change time), dateServerModified (the change time) and, when given, deleted; then
// writes every other member (null removes). Error 404 "Item with id <id> not found" when no item
// has the id.
//
// With kIfDateServerModified the update is made only while the item's stored dateServerModified
// is that value: Error 409 "Item <id> was changed since <value>" otherwise, after the 404 and
// before anything is written. Change times only grow (change_time), so an item never returns to
// a value it had. A value that is no signed 64-bit integer is Error 400, with the update's other
// refusals of its members.
void update_item_tx(sql::Transaction& tx, const property_types::SchemaMap& schema,
                    const std::string& id, JsonObject&& fields);

// An update with "deleted": true, conditional as an update is when `if_date_server_modified` is
// given.
void delete_item_tx(sql::Transaction& tx, const property_types::SchemaMap& schema,
                    const std::string& id, std::optional<Json> if_date_server_modified = {});

// 32 characters drawn uniformly from "0123456789abcdef" by the secure random source.
std::string new_random_item_id();

// Milliseconds since the Unix epoch, from the system clock.
std::int64_t now_millis();

// The one time every change of the write transaction `tx` is stamped with: every default
// dateCreated and dateModified and every dateServerModified it writes, edges' items included.
// Taken on the first call in the transaction as the clock's time, or as the largest stored
// dateServerModified + 1 when the clock has not passed it (a clock stepped back, two commits in
// one millisecond); every later call in the transaction returns the same value.
//
// Writes to an owner run one at a time and each takes this under the write lock, so every
// transaction's changes sort strictly after every earlier one's by (dateServerModified, rowid):
// the order the change feed and search paging rely on. Error 500 when the stored dates leave no
// later time.
std::int64_t change_time(sql::Transaction& tx);

}  // namespace quarn::item_store
