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

// What get_schema's answer depends on, read from an index alone: how many declarations there
// are, and the newest dateServerModified among them. Every write of a declaration (a new one, an
// update, a deletion mark) stamps it later than any stored value, and a declaration's rows go
// only when a newer one replaces them, so an equal mark means the schema read before still
// holds, whichever connection or process wrote since.
struct SchemaMark {
  std::int64_t declarations = -1;  // -1: no schema read yet
  std::int64_t newest = 0;
  bool operator==(const SchemaMark&) const = default;
};
SchemaMark get_schema_mark(Transaction& tx);

}  // namespace quarn::sql
