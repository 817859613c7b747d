// The request records of the API and their decoding from JSON.
//
// Every JSON data route decodes its body as PayloadWrapper<T>: {"auth": ..., "payload": ...} in
// any member order (other members ignored), or the two-element array [auth, payload]. Decoding
// is strict: a body that is not one JSON value by the rules of json.hpp (an object with a member
// given twice at any depth, nesting deeper than 128 levels), a missing or mistyped member, or a
// number outside its field's range is refused with a DecodeError, which the route turns into the
// catch-all 404; its reason is logged at debug level and never quotes the body. Refusals are
// results, not exceptions: a refused body is a common request (a probe, a client bug) and must
// cost about what a served one does. The body is parsed once into a tree that the records take
// apart: their texts are moved out of it, and the database key is copied into secret storage and
// wiped in the tree.
//
// Each record is described once, by the table of its fields in requests.cpp. Records with a map
// of "other keys" (CreateItem::fields, UpdateItem::fields, Search::other_properties) collect
// every key that is not one of their named keys, and are read from a JSON object only; so are
// Changes and Purge, which keep their members' refusals for their answers. DeleteItem is an object
// or a string. The other records (PluginAuthData, CreateEdge, GetEdges, Bulk, GetFile) may also be
// written as the JSON array of their field values in declaration order; Bulk may leave out
// trailing lists there. A member that came after a record's sequence form was fixed (Bulk's
// deleteEdges, GetEdges' edgeIds) is read from the object only, so that each sequence keeps the
// length it has always had. AuthKey is a JSON object tagged by its "type" member.
//
// Thread-safety: pure functions over values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "change_cursor.hpp"
#include "directions.hpp"
#include "json.hpp"
#include "secret_buffer.hpp"

namespace quarn {

// The credentials, tagged by their "type" member.
struct PluginAuthData {
  std::string nonce;                  // "nonce": 48 hexadecimal digits
  std::string encrypted_permissions;  // "encryptedPermissions"
};
struct PluginAuth {
  PluginAuthData data;  // "data"
};
struct ClientAuth {
  SecretBuffer database_key;  // "databaseKey"
};
using AuthKey = std::variant<PluginAuth, ClientAuth>;

template <class T>
struct PayloadWrapper {
  AuthKey auth;
  T payload;
};

struct CreateItem {
  std::optional<std::int64_t> rowid;          // "rowid": accepted, never used
  std::optional<std::string> id;              // "id"
  std::string _type;                          // "type", required
  std::optional<std::int64_t> date_created;   // "dateCreated"
  std::optional<std::int64_t> date_modified;  // "dateModified"
  bool deleted = false;                       // "deleted": absent means false, null is refused
  JsonObject fields;                          // every other key
  // An Edge item's ends, given together: the item is created as that edge's own item.
  std::optional<std::string> edge_source;  // "_source"
  std::optional<std::string> edge_target;  // "_target"
  std::optional<std::string> edge_name;    // "_name"
  // "_restored": the item comes back as it was (from an export), so the step that follows a
  // creation (a StartPlugin item's plugin start) does not run. Null is refused.
  bool restored = false;
};

struct UpdateItem {
  std::string id;     // "id", required, not null
  JsonObject fields;  // every other key
};

// A deletion: the item's id as a JSON string, or an object of the id and the dateServerModified
// the client last saw (other members ignored).
struct DeleteItem {
  std::string id;  // "id", required, not null
  // "_ifDateServerModified" as it was given, null included: the item store reads it when the
  // request runs, so that a value that is no integer is answered 400 like the other values of a
  // write, not refused with the body.
  std::optional<Json> if_date_server_modified;
};

struct Search {
  std::optional<std::string> id;                         // "id"
  std::optional<std::string> _type;                      // "type"
  std::optional<std::int64_t> date_server_modified_gte;  // "dateServerModified>="
  std::optional<std::int64_t> date_server_modified_lt;   // "dateServerModified<"
  std::optional<bool> deleted;                           // "deleted"
  SortOrder sort_order = SortOrder::Asc;                 // "_sortOrder"
  std::uint64_t limit = UINT64_MAX;                      // "_limit"
  // Beyond the base members; absent, the search is one of base members only.
  std::optional<JsonObject> where;      // "where": conditions on property values
  std::optional<std::string> text;      // "text": a full-text query
  bool snippet = false;                 // "snippet": each hit's best matching words
  bool count = false;                   // "count": the number of matches instead of the items
  std::optional<std::string> order_by;  // "_orderBy": a property's value orders the items
  std::optional<std::string> after;     // "_after": a paged answer, after this cursor ("": first)
  JsonObject other_properties;          // every other key

  // One-line debug rendering for the search log line at debug level:
  // Search { id: Some("x"), _type: None, ..., limit: 10, other_properties: {} }
  std::string debug_string() const;
  // The same without the values the search gave, which are the owner's data, for the line at
  // info level: Search { id: <given>, _type: None, ..., limit: 10, other_properties: ["name"] }
  std::string info_string() const;
};

struct CreateEdge {
  std::string _source;  // "_source"
  std::string _target;  // "_target"
  std::string _name;    // "_name"
};

struct GetEdges {
  std::string item;           // "item"
  EdgeDirection direction;    // "direction"
  bool expand_items = false;  // "expandItems"
  bool edge_ids = false;      // "edgeIds": absent means false, null is refused; object form only
};

// The edge to remove, by its own item's id or by its ends; which of the two forms it is, and
// whether the ends are complete, is the operation's to check (edges.hpp), so that a wrong mix is
// answered with its reason rather than refused as a body. Read from a JSON object only.
struct DeleteEdge {
  std::optional<std::string> id;       // "id"
  std::optional<std::string> _source;  // "_source"
  std::optional<std::string> _target;  // "_target"
  std::optional<std::string> _name;    // "_name"
};

struct Bulk {
  std::vector<CreateItem> create_items;   // "createItems"
  std::vector<UpdateItem> update_items;   // "updateItems"
  std::vector<std::string> delete_items;  // "deleteItems": the ids, each element a DeleteItem
  std::vector<CreateEdge> create_edges;   // "createEdges"
  std::vector<DeleteEdge> delete_edges;   // "deleteEdges": object form only
  // The "_ifDateServerModified" of the deleteItems elements that gave one, by their index in
  // delete_items.
  std::map<std::size_t, Json> delete_conditions;
};

struct GetFile {
  std::string sha256;  // "sha256"
};

// The owner's choice of the Text properties whose words full-text search finds. Read from a JSON
// object only; without "properties" the choice is only read.
struct FullTextProperties {
  std::optional<std::vector<std::string>> properties;  // "properties": the whole chosen set
};

// A backup of the owner (the route takes no parameters): an object, whatever it holds.
struct Backup {};

// An export of the owner (no parameters either): an object, whatever it holds.
struct Export {};

// The owner's item types with their counts (no parameters): an object, whatever it holds.
struct ItemTypes {};

// A change of the owner's database key. Read from a JSON object only.
struct ChangeKey {
  SecretBuffer new_database_key;  // "newDatabaseKey": the key from now on
};

// One page of the change feed. Read from a JSON object only. Unlike the other records, a member
// that does not read is no DecodeError: it is answered with 400 once the request's credential
// has been proven, the way search answers a key it does not know, so the decoder keeps the
// reason in `refusal` and the handler throws it. An unknown key is such a member; a payload that
// is not an object is a DecodeError.
struct Changes {
  static constexpr std::uint64_t kDefaultLimit = 1000;
  static constexpr std::uint64_t kMaxLimit = 10000;
  static constexpr std::uint64_t kMaxWaitMs = 60000;

  // "since": a cursor text from an earlier page; absent or null for the beginning. A text that
  // does not decode is refused with "Invalid cursor".
  ChangeCursor since = ChangeCursor::beginning();
  std::uint64_t limit = kDefaultLimit;  // "limit": 1 to kMaxLimit
  std::vector<std::string> types;       // "types": a non-empty list; absent or null: every type
  std::uint64_t wait_ms = 0;            // "waitMs": 0 to kMaxWaitMs
  bool stream = false;                  // "stream"
  std::optional<std::string> refusal;   // why the payload is refused, when it is
};

// Which items a purge removes for good: those named by `ids`, or every deleted one whose
// dateServerModified is before `deleted_before`; exactly one of the two is given. Read from a
// JSON object only and, as Changes, with its members' refusals kept for the answer: a payload
// that gives both, neither, an unknown key or a member of another kind is decoded with
// `refusal` set. Null counts as absent.
struct Purge {
  std::optional<std::vector<std::string>> ids;  // "ids"
  std::optional<std::int64_t> deleted_before;   // "deletedBefore": milliseconds
  std::optional<std::string> refusal;           // why the payload is refused, when it is
};

// Decodes `value` as T: any of the payload types above, AuthKey, PluginAuthData, or std::string
// (the payload of get_item). Refuses with a DecodeError naming what is wrong.
template <class T>
Decoded<T> decode(Json&& value);

// Decodes a whole request body as PayloadWrapper<T>, T any payload type above or std::string.
template <class T>
Decoded<PayloadWrapper<T>> decode_envelope(std::string_view body);

// Debug rendering of a CreateItem, used in the schema trigger's parse message and by the plugin
// step: CreateItem { rowid: None, id: Some("..."), _type: "...", date_created: None, ... }. The
// rendering of each field's value is cut as debug_text::shown_value cuts a value.
std::string debug_string(const CreateItem& item);

}  // namespace quarn
