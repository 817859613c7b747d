/*
 * Names a sort order; anything but Asc reads as Desc.
 */
#include "directions.hpp"

namespace quarn {

std::string_view to_string(SortOrder order) {
  return order == SortOrder::Asc ? "Asc" : "Desc";
}

}  // namespace quarn
