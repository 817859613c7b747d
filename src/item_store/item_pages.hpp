// A page of found items written as JSON text, the properties of the whole page read with one
// statement per property table.
//
// Each item's text is, byte for byte, what JsonText::append(item_base_to_json(...)) writes for
// it: the same members (properties by the schema's read conversion, with the same warnings in
// the same order, and the base members replacing properties of the same names) in ascending
// byte order, each name and value written by the JSON library's own serialiser. No Json tree is
// built per item; the storage of one item's members is reused for the next.
//
// Thread-safety: as the transaction it runs on (one thread at a time); nothing is written.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "json.hpp"
#include "property_types.hpp"
#include "sql/connection.hpp"
#include "sql/items.hpp"

namespace quarn::item_store {

// How the items of one call join the list they go into, and what they carry beyond the item JSON.
struct ItemPage {
  // Whether the list holds an item already: then a comma goes before the first of these too.
  bool follows_item = false;
  // Empty, or one per item: each item's `_snippet` member, null where there is none. The member
  // replaces a property of that name, as it does when set on the item's Json.
  std::span<const std::optional<std::string>> snippets;
};

// Appends the items' JSON objects to out.text, separated by commas. An item that cannot be
// written (a text that is not UTF-8) leaves out.writable false and nothing of itself in the text
// but the comma before it, as JsonText::append leaves it; no item is written into a text that is
// not writable, though every item's properties are still read and their warnings logged.
// Throws the storage failure when a statement fails.
void append_items(sql::Transaction& tx, const property_types::SchemaMap& schema,
                  std::span<const sql::ItemBase> items, JsonText& out, const ItemPage& page = {});

}  // namespace quarn::item_store
