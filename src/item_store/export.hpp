// The lines of an owner's export: every item with its properties, and every edge, as JSON Lines
// in which each line is a payload of the bulk route (bulk.hpp), so that the lines sent to bulk in
// order, one request each, rebuild the owner in a new database: the same items, property by
// property, and the same edges, as get_item, search and get_edges show them, apart from
// dateServerModified, which the server sets.
//
// The lines come in three stages, each in rowid order:
//
//   1. {"createItems":[...]}  the schema items (ItemPropertySchema), each with its declaration
//                             alone: itemType, propertyName and valueType, the last as a creation
//                             spells it. Every stage 1 line is a request of its own before any item
//                             that uses the declarations, since a request is typed by the schema as
//                             it was before the request.
//   2. {"updateItems":[...]}  the schema items that hold more than a creation gives them: their
//                             other properties, and a valueType stored in another spelling (the
//                             seeded declarations say "text"), with their dateModified.
//   3. {"createItems":[...]}  every other item; an Edge item with its ends (_source, _target,
//                             _name), which exist by then: an edge's ends were there before its
//                             own item, so they have smaller rowids, or are schema items.
//
// An element of createItems is the item JSON (item_json.hpp) without dateServerModified, with
// "_restored": true, so that a StartPlugin item does not start its plugin again (items.hpp);
// deleted items are there with "deleted": true. Left out are the items exactly as the migrations
// wrote them (dateServerModified 0: the seeded schema, which every database has from its start);
// a seeded declaration that was changed since is in stages 1 and 2, and its creation replaces the
// new database's seeded one (triggers.hpp). A line holds at most kLineItems elements and takes
// no more once it has kLineBytes; one item larger than that is a line by itself.
//
// What a rebuild cannot give back as it was: dateServerModified; a stored value the schema no
// longer admits (item JSON leaves it out); a declaration that update_item changed into one a
// creation refuses, or moved to another itemType and propertyName; an item whose line is
// beyond the bulk route's 5 MiB. The owner's choice of full-text properties and the stored files
// are not items: they are not in the lines.
//
// Each call reads keyset pages by rowid after the last item it passed, about one line's worth
// of items (stage 2 reads on past the schema items it has no update for), so a call costs the
// same whatever the owner's size. The calls are meant for a database that
// does not change between them (a snapshot): on a live one each line would be of its own moment.
//
// Thread-safety: as the transaction it runs on (one thread at a time); an ExportLines holds no
// statement between calls and may be handed between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "property_types.hpp"
#include "sql/connection.hpp"

namespace quarn::item_store {

class ExportLines {
 public:
  static constexpr std::size_t kLineItems = 250;
  static constexpr std::size_t kLineBytes = 1024 * 1024;

  // The next line, ending in "\n"; nothing once every line has come. `schema` is the owner's
  // (sql::get_schema of the same database). Throws the storage failure, and Error 500 for an
  // item that cannot be written as JSON (a text that is not UTF-8).
  std::optional<std::string> next(sql::Transaction& tx, const property_types::SchemaMap& schema);

 private:
  enum class Stage { Declarations, SchemaRest, Items, Done };

  std::string read_line(sql::Transaction& tx, const property_types::SchemaMap& schema);

  Stage stage_ = Stage::Declarations;
  std::int64_t after_ = 0;  // the rowid of the last item the stage has passed
};

}  // namespace quarn::item_store
