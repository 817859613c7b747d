/*
 * Turns parsed requests on one owner's database into calls on the item, edge, file and backup
 * code, and shapes the results into answers. The transaction is the caller's throughout, and
 * payloads are moved into the work, so whatever an answer still needs from one is read before the
 * move. Work that outlasts the transaction or a single answer goes back through the request or the
 * result: purge leaves an after_commit step, change_key fills new_key, search may park its
 * remaining pieces, and changes returns a read_on continuation. An upload takes two calls,
 * upload_file_head and then upload_file.
 */
#include "database/endpoints.hpp"

#include <algorithm>
#include <utility>

#include "database/erasure.hpp"
#include "error.hpp"
#include "item_store/bulk.hpp"
#include "item_store/changes.hpp"
#include "item_store/edges.hpp"
#include "item_store/full_text.hpp"
#include "item_store/items.hpp"
#include "item_store/purge.hpp"
#include "item_store/search.hpp"
#include "plugins/plugins.hpp"
#include "sql/items.hpp"

namespace quarn::database {

namespace {

// Run before any file is touched, so that a wrong key is found before the file work starts.
void check_statement(Transaction& tx) {
  // The row itself is ignored, so an empty items table passes too.
  tx.prepare("SELECT 1 FROM items;").step();
}

// What follows the creation of an item: a StartPlugin item's plugin is started (plugins.hpp).
item_store::AfterCreate plugin_step(Transaction& tx, const RequestContext& request) {
  return plugins::plugin_step(tx, *request.schema, request.owner, request.options, request.key);
}

// Starts from an explicit array, so that an empty vector answers [] and not null.
Json as_json(std::vector<Json>&& items) {
  Json array = Json::array();
  for (auto& item : items) array.push_back(std::move(item));
  return array;
}

// The answer of a write: a conditional one tells the time it stamped, which is what the client's
// next conditional write of the same items names; the others answer {}.
Json written(Transaction& tx, bool conditional) {
  if (!conditional) return Json::object();
  return Json{{"dateServerModified", item_store::change_time(tx)}};
}

// The presence of the field decides, whatever its value. Ask before the fields are moved away.
bool is_conditional(const UpdateItem& update) {
  return update.fields.contains(item_store::kIfDateServerModified);
}

}  // namespace

Json create_item(Transaction& tx, const RequestContext& request, CreateItem&& payload) {
  return Json(item_store::create_item_tx(tx, *request.schema, std::move(payload),
                                         plugin_step(tx, request)));
}

Json get_item(Transaction& tx, const RequestContext& request, std::string&& payload) {
  return as_json(item_store::get_item_tx(tx, *request.schema, payload));
}

Json bulk(Transaction& tx, const RequestContext& request, Bulk&& payload) {
  // Read before payload is moved into bulk_tx. One condition is enough: three plain updates and
  // one conditional delete answer with the time, four plain updates with {}.
  const bool conditional = !payload.delete_conditions.empty() ||
                           std::ranges::any_of(payload.update_items, is_conditional);
  item_store::bulk_tx(tx, *request.schema, std::move(payload), plugin_step(tx, request));
  return written(tx, conditional);
}

Json update_item(Transaction& tx, const RequestContext& request, UpdateItem&& payload) {
  const bool conditional = is_conditional(payload);
  item_store::update_item_tx(tx, *request.schema, payload.id, std::move(payload.fields));
  return written(tx, conditional);
}

Json delete_item(Transaction& tx, const RequestContext& request, DeleteItem&& payload) {
  const bool conditional = payload.if_date_server_modified.has_value();
  item_store::delete_item_tx(tx, *request.schema, payload.id,
                             std::move(payload.if_date_server_modified));
  return written(tx, conditional);
}

PiecedAnswer search(Transaction& tx, const RequestContext& request, Search&& payload) {
  // About what the network sends in one go; an answer shorter than this is sent whole, with its
  // length, as any other.
  constexpr std::size_t kPiece = 512 * 1024;
  // Shared, because a parked callback outlives this call and continues the same answer where the
  // first piece stopped.
  auto answer = std::make_shared<item_store::SearchAnswer>(tx, *request.schema, std::move(payload));
  PiecedAnswer pieced;
  // write() returns true once the answer is complete. An unwritable first piece also returns here,
  // leaving the caller to see it in first.writable.
  if (answer->write(tx, pieced.first, kPiece) || !pieced.first.writable) return pieced;
  if (request.park) {
    // The callback holds tx by reference, so the transaction has to stay open until the last piece
    // is written.
    pieced.rest = (*request.park)([&tx, answer](std::string& piece) {
      JsonText text{.text = std::move(piece)};
      text.text.reserve(kPiece + kPiece / 4);
      const bool complete = answer->write(tx, text, kPiece);
      // The first piece was already handed over, so the failure can no longer be told through
      // first.writable and is thrown instead.
      if (!text.writable)
        throw Error(ErrorCode::internal_error, "An item cannot be written as JSON");
      piece = std::move(text.text);
      return complete;
    });
    if (pieced.rest) return pieced;
  }
  // Reached when the request cannot park or park gave nothing back: the rest is written into the
  // same text, without a piece limit.
  answer->write(tx, pieced.first, SIZE_MAX);
  return pieced;
}

ChangePageAnswer changes(Transaction& tx, const RequestContext& request, Changes&& payload) {
  if (payload.refusal) throw Error(ErrorCode::request_invalid, std::move(*payload.refusal));
  using item_store::ChangeForm;
  item_store::ChangePage page = item_store::read_changes(
      tx, *request.schema, payload, payload.stream ? ChangeForm::Events : ChangeForm::Page);
  // Moved on before the name and the continuation are made, so that both stand for the read after
  // this page.
  payload.since = page.next;
  // Names the next read by all that shapes it. wait_ms is left out, as it does not change what is
  // read; key_changes_seen is in, so that requests keyed before and after a key change get
  // different names.
  std::string read_on_name = Json::array({encode_cursor(payload.since), payload.limit,
                                          payload.types, payload.stream, request.key_changes_seen})
                                 .dump();
  // Braced initializers run in order: wait_ms and stream are read before read_on moves payload
  // away. Reordering the members would break that.
  return ChangePageAnswer{
      .page = std::move(page.answer),
      .empty = page.count == 0,
      .commits_seen = request.commits_seen,
      .may_wait = std::chrono::milliseconds(payload.wait_ms),
      .stream = payload.stream,
      .read_on =
          [payload = std::move(payload)](Transaction& tx, const RequestContext& request) {
            // Passes a copy, so the continuation keeps its payload and can be run again.
            return changes(tx, request, Changes(payload));
          },
      .read_on_name = std::move(read_on_name),
  };
}

Json item_types(Transaction& tx, const RequestContext&, ItemTypes&&) {
  Json types = Json::array();
  for (const sql::TypeCount& count : sql::count_types(tx)) {
    types.push_back(Json{{"type", count.type}, {"items", count.items}, {"deleted", count.deleted}});
  }
  return Json{{"types", std::move(types)}};
}

Json full_text_properties(Transaction& tx, const RequestContext& request,
                          FullTextProperties&& payload) {
  // A given list, even an empty one, is set; an absent one just reads the current choice.
  std::vector<std::string> chosen =
      payload.properties
          ? item_store::set_full_text_properties(tx, *request.schema, *payload.properties)
          : item_store::full_text_properties(tx);
  return Json{{"properties", std::move(chosen)}};
}

Json get_edges(Transaction& tx, const RequestContext& request, GetEdges&& payload) {
  return as_json(item_store::get_edges(tx, *request.schema, payload));
}

Json create_edge(Transaction& tx, const RequestContext&, CreateEdge&& payload) {
  return Json(item_store::create_edge(tx, std::move(payload)));
}

Json delete_edge(Transaction& tx, const RequestContext& request, DeleteEdge&& payload) {
  item_store::delete_edge(tx, *request.schema, payload);
  return Json::object();
}

Json purge(Transaction& tx, const RequestContext& request, Purge&& payload) {
  check_statement(tx);
  // Comes after check_statement, so that a wrong key is reported ahead of a refused payload.
  if (payload.refusal) throw Error(ErrorCode::request_invalid, std::move(*payload.refusal));
  if (request.after_commit == nullptr)
    throw Error(ErrorCode::internal_error, "purge runs as a write only");
  // Listed first, so that an owner text that names no files directory is refused before the
  // purge's work; no upload of the owner links a file while this write runs.
  std::vector<std::string> stored = file_store::stored_file_names(request.owner);
  const item_store::PurgeCounts purged = item_store::purge_tx(tx, payload);
  // Has to follow purge_tx: a file counts as unnamed by what the items still name after the purge.
  std::vector<std::string> files = item_store::unnamed_files(tx, std::move(stored));
  // Built before files is moved into the callback, which would leave size() meaningless. The
  // number is of files to erase, counted before any is erased.
  Json answer{{"items", purged.items}, {"edges", purged.edges}, {"files", files.size()}};
  *request.after_commit = [owner = request.owner, purged,
                           files = std::move(files)](sql::Connection& connection) noexcept {
    // Left until after the commit, since a rollback would bring back items whose files were
    // already gone. The callback owns its copies and is noexcept: an exception escaping it would
    // end the process.
    erase_after_purge(connection, owner, purged, files);
  };
  return answer;
}

Json change_key(Transaction& tx, const RequestContext& request, ChangeKey&& payload) {
  check_statement(tx);
  if (request.new_key == nullptr)
    throw Error(ErrorCode::internal_error, "change_key runs as a key change only");
  // Hands the new key to the caller and does not re-key here. from() upper-cases in place, so
  // "ab12" becomes "AB12"; on a refused character it throws before emplace runs, and new_key stays
  // as it was.
  request.new_key->emplace(DatabaseKey::from(std::move(payload.new_database_key)));
  return Json::object();
}

file_store::Upload upload_file_head(Transaction& tx, const RequestContext& request,
                                    std::string_view sha256) {
  check_statement(tx);
  // A file whose items hold no key was left by a crash before its commit: it is uploaded again.
  const auto is_stored = [&] {
    // Several items may hold this hash, and one with a "key" string is enough. No match at all
    // means not stored.
    for (const std::int64_t item : sql::search_strings(tx, sha256)) {
      if (sql::has_string(tx, item, "key")) return true;
    }
    return false;
  };
  return file_store::Upload(request.owner, sha256, file_store::kDefaultFilesRoot, is_stored);
}

// Runs in a write transaction: no other upload of the owner is between its link and its commit.
Json upload_file(Transaction& tx, const RequestContext&, file_store::Upload& upload) {
  // A file already linked but unstored can therefore only be a leftover, and may be replaced.
  upload.finish(tx, /*replace_unstored=*/true);
  return Json::object();
}

file_store::Download get_file(Transaction& tx, const RequestContext& request, GetFile&& payload) {
  check_statement(tx);
  return file_store::Download::open(tx, request.owner, payload.sha256);
}

backup::Archive backup(Transaction& tx, const RequestContext& request, Backup&&) {
  file_store::check_owner_component(request.owner);
  // The request must carry a page_key here, as in export_owner: it is dereferenced directly.
  return backup::Archive::begin(tx, request.owner, *request.page_key);
}

backup::OwnerExport export_owner(Transaction& tx, const RequestContext& request, Export&&) {
  check_statement(tx);
  return backup::OwnerExport::begin(tx, *request.page_key);
}

}  // namespace quarn::database
