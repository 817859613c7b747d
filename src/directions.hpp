// The two directions the API names: the order a listing runs in, and the end an edge is followed
// from. Requests carry them (requests.hpp) and statements run by them (sql/), so they stand
// below both.
//
// Thread-safety: plain values and a pure function.
#pragma once

#include <string_view>

namespace quarn {

// Items by dateServerModified, then rowid: both ascending or both descending.
enum class SortOrder { Asc, Desc };
std::string_view to_string(SortOrder order);  // "Asc" / "Desc"

// Outgoing: the edges whose source is the item; Incoming: those whose target is.
enum class EdgeDirection { Outgoing, Incoming };

}  // namespace quarn
