// The schema query: which property name has which value type, as declared by the
// ItemPropertySchema items of the owner's database.
//
// Thread-safety: as the transaction it runs on (one thread at a time).
#pragma once

#include "sql/connection.hpp"
// Named by its path: within this directory "property_types.hpp" finds this file first.
#include "property_types.hpp"

namespace quarn::sql {

// Every declaration, deleted ones included; when a name is declared more than once the row the
// engine yields last wins. A value type that does not read (in any letter case) as one of the
// five types fails the whole call with Error 500.
property_types::SchemaMap get_schema(Transaction& tx);

}  // namespace quarn::sql
