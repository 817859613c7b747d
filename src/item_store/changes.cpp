/*
 * Turns the rows changed after a cursor into one text answer, either a JSON page or a run of
 * server-sent events. One loop serves both forms: it advances the cursor, writes the framing and
 * appends the item's JSON.
 */
#include "item_store/changes.hpp"

#include "item_store/item_json.hpp"
#include "log.hpp"
#include "sql/search.hpp"

namespace quarn::item_store {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::internal_api">();
}

}  // namespace

ChangePage read_changes(sql::Transaction& tx, const property_types::SchemaMap& schema,
                        const Changes& request, ChangeForm form) {
  if (logger().should_log(spdlog::level::debug)) {
    logger().debug("Reading at most {} changes after {} of {} types", request.limit,
                   encode_cursor(request.since), request.types.size());
  }
  const bool events = form == ChangeForm::Events;
  // The cursor starts at the request's own, so with no rows the page form ends as an empty changes
  // list whose next repeats since.
  ChangePage page{.answer = {.text = events ? "" : R"({"changes":[)"}, .next = request.since};
  for (auto& row : sql::changed_items(tx, request.since, request.types, request.limit)) {
    // Taken before the row is moved into its JSON below. The rowid tells apart rows that share one
    // change time.
    page.next = ChangeCursor{row.date_server_modified, row.rowid};
    if (events) {
      page.answer.text += "id: ";
      page.answer.text += encode_cursor(page.next);
      page.answer.text += "\ndata: ";
    } else if (page.count > 0) {
      page.answer.text += ',';
    }
    ++page.count;
    // Compact JSON holds no line break, so the item is one data line.
    if (page.answer.writable) page.answer.append(item_base_to_json(tx, schema, std::move(row)));
    if (events) page.answer.text += "\n\n";
  }
  if (!events) {
    page.answer.text += R"(],"next":")";
    page.answer.text += encode_cursor(page.next);
    page.answer.text += R"("})";
  }
  return page;
}

}  // namespace quarn::item_store
