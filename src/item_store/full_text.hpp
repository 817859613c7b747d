// The owner's choice of the properties whose words are searchable (the index itself:
// sql/full_text.hpp).
//
// Only properties the owner's schema declares as Text can be chosen. Setting the chosen set
// indexes, in the same transaction, the values stored so far of every name it adds and removes
// those of every name it drops; the empty set removes the index from the database. Neither
// function begins, commits or rolls back.
//
// Thread-safety: as the transaction they run on (one thread at a time); setting needs a write
// transaction.
#pragma once

#include <string>
#include <vector>

#include "property_types.hpp"
#include "sql/connection.hpp"

namespace quarn::item_store {

// Makes the chosen set exactly `names` (repeats count once) and returns it in ascending byte
// order. Every name is checked before anything is written: Error 400 "Property <name> not defined
// in Schema", or "Property <name> is not Text: only Text properties can be searched by their
// words".
std::vector<std::string> set_full_text_properties(sql::Transaction& tx,
                                                  const property_types::SchemaMap& schema,
                                                  const std::vector<std::string>& names);

// The chosen set in ascending byte order; empty when nothing is chosen. Its argument makes
// sql::full_text_properties a candidate too: call it qualified.
std::vector<std::string> full_text_properties(sql::Transaction& tx);

}  // namespace quarn::item_store
