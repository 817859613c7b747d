// The change feed: every change of an owner's items, in the order they were stamped in.
//
// Each write transaction stamps all its changes with one time later than every stored one
// (items.hpp, change_time), and an item is one row changed in place, so reading the items in
// (dateServerModified, rowid) order after a cursor yields every change made after it exactly
// once, at the item's latest state: an item changed twice comes once, at its last change. Edges
// come as their own items of type "Edge"; deleted items come with "deleted": true. An item
// removed outright (an earlier schema declaration that a new one replaces) leaves nothing to
// read.
//
// A page read in one transaction sees one state of the database; a change committed after it
// sorts after every change the page could hold, so reading on from the page's cursor misses
// nothing.
//
// Thread-safety: as the transaction it runs on (one thread at a time); nothing is written.
#pragma once

#include <cstddef>

#include "change_cursor.hpp"
#include "property_types.hpp"
#include "requests.hpp"
#include "sql/connection.hpp"

namespace quarn::item_store {

// How a page is written, item by item:
//   Page    {"changes":[<item JSON>,...],"next":"<cursor>"}, the changes route's answer;
//   Events  one server-sent event per change, "id: <cursor after it>\ndata: <item JSON>\n\n",
//           and nothing for an empty page: a stream's next piece.
enum class ChangeForm { Page, Events };

// `next` is the position of the page's last change, or the request's cursor when the page is
// empty, so a client always reads on from `next`.
struct ChangePage {
  JsonText answer;
  std::size_t count = 0;  // the changes in the page
  ChangeCursor next;
};

// The page of at most request.limit changes after request.since, of request.types when it is not
// empty. The request's refusal, waitMs and stream play no part here.
ChangePage read_changes(sql::Transaction& tx, const property_types::SchemaMap& schema,
                        const Changes& request, ChangeForm form = ChangeForm::Page);

}  // namespace quarn::item_store
