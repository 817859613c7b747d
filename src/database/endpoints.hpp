// The endpoints: the operation of each route, and the flow they share.
//
//   credential -> DatabaseKey -> admission -> connection (warm, or opened and keyed)
//   -> BEGIN -> [get_schema, for the routes that say so] -> the operation
//   -> COMMIT (ROLLBACK on any failure) -> [the step the operation left for after the commit]
//   -> connection back to the cache or closed
//   -> key wiped -> answer
//
// RequestRunner (request_runner.hpp) runs that flow on the database pool, as the route table
// (src/api/routes.cpp) describes each route; the handlers below are the operations, each
// run inside the request's open transaction. They borrow the transaction
// and the request's context, and never begin, commit or roll back. A failure is thrown as Error.
//
// Thread-safety: a handler runs on one pool thread at a time with a connection of its own;
// handlers share only the read-only options and the files.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backup/archive.hpp"
#include "backup/export.hpp"
#include "command_line_interface.hpp"
#include "credentials/credentials.hpp"
#include "database/parked_reads.hpp"
#include "file_store/download.hpp"
#include "file_store/upload.hpp"
#include "property_types.hpp"
#include "requests.hpp"
#include "sql/connection.hpp"

namespace quarn::database {

// What a write leaves to be done once its transaction has committed (RequestContext::after_commit).
// It never throws: the commit stands, and so does the request's answer.
using AfterCommit = std::move_only_function<void(sql::Connection&)>;

// Parks the request's transaction for the rest of its answer, which `step` reads after the
// request has been reported (parked_reads.hpp); nothing when no more reads may be parked, and the
// operation then answers whole.
using Park = std::move_only_function<std::shared_ptr<ParkedRead>(ParkedRead::Step step)>;

// What an operation may use besides its transaction, for the duration of its request.
struct RequestContext {
  const std::string& owner;
  const DatabaseKey& key;
  const CliOptions& options;
  // The owner's schema, read in the request's transaction before the handler runs, for the
  // routes that say they need it; null for the others.
  const property_types::SchemaMap* schema = nullptr;
  // The owner's commits in this process before the transaction began (ChangeNotifier), for the
  // routes that may wait for a change (0 for the others): a request that finds nothing new
  // waits for the commit after these.
  std::uint64_t commits_seen = 0;
  // The page key the request's connection was keyed with: what a copy of the database is keyed
  // with to stay readable by the same key.
  const PageKey* page_key = nullptr;
  // Likewise the owner's key changes (ChangeNotifier::key_changes).
  std::uint64_t key_changes_seen = 0;
  // For a key change (Access::Exclusive) only, else null: where its operation leaves the new key,
  // which the runner puts the owner's database under once the transaction has ended.
  std::optional<DatabaseKey>* new_key = nullptr;
  // For a write (Access::Write) only, else null: where its operation may leave a step that the
  // runner runs once the transaction has committed, on the request's connection outside any
  // transaction, before the owner's next write begins; not run when the request fails.
  AfterCommit* after_commit = nullptr;
  // For a read (Access::Read) only, else null: see Park.
  Park* park = nullptr;
};

// A JSON answer read in pieces: the first piece, and the rest, read after it in the request's
// transaction (Park); without a rest, the text is the whole answer.
struct PiecedAnswer {
  JsonText first;
  std::shared_ptr<ParkedRead> rest;
};

using sql::Transaction;

// A page of an owner's changes, as the changes route's handler answers it. When it is empty and
// the request may wait (`may_wait` above zero), the request does not answer yet: it waits for
// the owner's next commit after `commits_seen` (ChangeNotifier) and then runs again, until a
// page has changes or `may_wait` has passed since its first run; then it answers the page it has.
//
// A request that asked for a stream gets its page as events (item_store::ChangeForm::Events),
// which begin an open-ended answer; `read_on` reads the events after them, in a read transaction
// of its own, for as long as the stream lasts.
struct ChangePageAnswer {
  JsonText page;
  bool empty = true;
  std::uint64_t commits_seen = 0;
  std::chrono::milliseconds may_wait{0};
  bool stream = false;
  // The same request again from after this page (for an empty page: the same read again).
  std::function<ChangePageAnswer(Transaction&, const RequestContext&)> read_on;
  // Names what read_on reads (the cursor, limit, types and form; not the credential): of one
  // owner, reads of equal names read the same from the same state of the database.
  std::string read_on_name;
};

Json create_item(Transaction& tx, const RequestContext& request, CreateItem&& payload);
Json get_item(Transaction& tx, const RequestContext& request, std::string&& payload);
// bulk, update_item and delete_item answer {}, or {"dateServerModified": <the write's change
// time>} when an update or deletion of theirs gave _ifDateServerModified (item_store/items.hpp).
Json bulk(Transaction& tx, const RequestContext& request, Bulk&& payload);
Json update_item(Transaction& tx, const RequestContext& request, UpdateItem&& payload);
Json delete_item(Transaction& tx, const RequestContext& request, DeleteItem&& payload);
// Written as text item by item: a search may answer more than its items' database size. An
// answer longer than one piece (512 KiB) goes on in pieces, read as its client takes them.
PiecedAnswer search(Transaction& tx, const RequestContext& request, Search&& payload);
// One page of the change feed (item_store/changes.hpp); an empty one waits up to waitMs for the
// owner's next change (ChangePageAnswer), running again in a read transaction of its own; with
// stream, the first events of an open-ended stream, whose waitMs plays no part. A refused member
// of the payload is answered here with 400, after the credential has opened the database.
ChangePageAnswer changes(Transaction& tx, const RequestContext& request, Changes&& payload);
// The owner's item types: {"types": [{"type", "items", "deleted"}, ...]}, by name; "items"
// counts the deleted ones too.
Json item_types(Transaction& tx, const RequestContext& request, ItemTypes&& payload);
// The owner's choice of the properties full-text search reads: {"properties": [...]}, sorted,
// after making it the given set when the payload gives one (item_store/full_text.hpp).
Json full_text_properties(Transaction& tx, const RequestContext& request,
                          FullTextProperties&& payload);
Json get_edges(Transaction& tx, const RequestContext& request, GetEdges&& payload);
Json create_edge(Transaction& tx, const RequestContext& request, CreateEdge&& payload);
// Answers {} once the edge is gone and its own item marked deleted (item_store/edges.hpp).
Json delete_edge(Transaction& tx, const RequestContext& request, DeleteEdge&& payload);

// Removes deleted items for good (item_store/purge.hpp) and answers {"items": n, "edges": n,
// "files": n}, "files" counting the owner's stored files that no remaining item names; after
// the commit those files are removed and the write-ahead log emptied (erasure.hpp). A refused
// payload is answered with 400, after the credential has opened the database.
Json purge(Transaction& tx, const RequestContext& request, Purge&& payload);
// The key of the owner's database changed (RequestRunner): the current key proven by the check
// statement, the new one read (400 when it holds a character outside 0-9, A-Z, a-z) and handed to
// the runner, which refuses an empty one and then replaces the database. Answers {}.
Json change_key(Transaction& tx, const RequestContext& request, ChangeKey&& payload);
// upload_file runs as two requests around its body, which goes to the Upload piece by piece in
// between (UploadRequest, upload_request.hpp). At the head, before any body byte is read: the
// check statement, then the refusals the head decides (the digest text not hexadecimal, an
// owner text that is no path component, a file already stored).
file_store::Upload upload_file_head(Transaction& tx, const RequestContext& request,
                                    std::string_view sha256);
// After the last byte: the digest compared, the items given their key and nonce, the file
// linked into place. The caller keeps the upload once the transaction committed.
Json upload_file(Transaction& tx, const RequestContext& request, file_store::Upload& upload);
// The check statement, then the download opened and verified; its content is read afterwards,
// outside the transaction.
file_store::Download get_file(Transaction& tx, const RequestContext& request, GetFile&& payload);

// The owner's backup: inside the request's read transaction the database is copied as that
// transaction sees it and the stored files its File items name are listed; the archive's bytes
// are read afterwards, outside the transaction (backup/archive.hpp).
backup::Archive backup(Transaction& tx, const RequestContext& request, Backup&& payload);

// The owner's export (item_store/export.hpp): inside the request's read transaction the database
// is copied as that transaction sees it, still encrypted; the lines are read from the copy
// afterwards, outside the transaction (backup/export.hpp).
backup::OwnerExport export_owner(Transaction& tx, const RequestContext& request, Export&& payload);

}  // namespace quarn::database
