// The endpoint handlers and the flow they share.
//
//   credential -> DatabaseKey -> admission -> connection (warm, or opened and keyed)
//   -> BEGIN -> [get_schema, for the routes that say so] -> the operation
//   -> COMMIT (ROLLBACK on any failure) -> connection back to the cache or closed
//   -> key wiped -> answer
//
// RequestRunner (request_runner.hpp) runs that flow on the database pool, as the route table
// (src/api/routes.cpp) describes each route; the handlers below are the operations, each
// run inside the request's open transaction. They borrow the transaction
// and the request's context, and never begin, commit or roll back. A failure is thrown as Error.
//
// Thread-safety: a handler runs on one pool thread at a time with a connection of its own;
// handlers share only InitializedDatabases (its own lock), the read-only options and the files.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "command_line_interface.hpp"
#include "credentials/credentials.hpp"
#include "file_store/download.hpp"
#include "file_store/upload.hpp"
#include "mutex.hpp"
#include "property_types.hpp"
#include "requests.hpp"
#include "sql/connection.hpp"

namespace quarn::handlers {

// The owners whose database has been migrated since the process started. Entries are never
// removed. `lock` is held only to look them up; an owner's migrations run under a lock of that
// owner's own, so that opening a new owner's database (its first read costs a key derivation)
// never holds up the opening of another owner's.
struct InitializedDatabases {
  Mutex lock;
  std::unordered_set<std::string> owners QUARN_GUARDED_BY(lock);
  // Nodes: the mutexes never move.
  std::unordered_map<std::string, Mutex> migrating QUARN_GUARDED_BY(lock);
};

// The owners option decoded, once, when the server starts: every owner ("ANY"), or the SHA-256
// digests (raw bytes) of the admitted owner keys. A malformed entry ends the process with
// status 1 (the options parser refuses one before this runs).
struct AdmittedOwners {
  bool any = false;
  std::unordered_set<std::string> digests;

  static AdmittedOwners from(std::string_view owners_option);
};

// Admits `owner` by the SHA-256 digest of its decoded key. Throws Error (403 "Unexpected
// owner", 500 when the owner text is not hexadecimal).
void admit_owner(const std::string& owner, const AdmittedOwners& admitted);

// ./data/db/<owner>.db3, with the database directory given.
std::filesystem::path owner_database_path(const std::string& owner,
                                          const std::filesystem::path& db_dir);

// The page key of the database file at `path` for `key` (the derivation: about 0.4 s of CPU).
// An empty key is refused with 400 "Database key is empty" unless the file already exists.
PageKey derive_page_key(const DatabaseKey& key, const std::filesystem::path& path);

// Opens the owner's database file, keys it with `page_key`, switches foreign keys on (synchronous
// stays at the engine's default, FULL) and, the first time the owner is seen in this process,
// migrates it and switches it to the write-ahead log. Nothing here reads the file unless it
// migrates, so a wrong key fails at the request's first statement. Throws Error (500).
sql::Connection open_owner_database(const std::string& owner, InitializedDatabases& initialized,
                                    const PageKey& page_key, const std::filesystem::path& db_dir);

// All of it for one connection: admission, derivation and opening. The flow of the server takes
// the steps apart to reuse connections and page keys; this is the cold path on its own.
sql::Connection check_owner_and_initialize_db(const std::string& owner,
                                              InitializedDatabases& initialized,
                                              const DatabaseKey& key,
                                              const AdmittedOwners& admitted,
                                              const std::filesystem::path& db_dir);

// The decoded entries of an owners option: split at every comma, untrimmed, an empty piece an
// empty entry. Logs the piece and ends the process with status 1 when one does not decode.
std::unordered_set<std::string> allowed_owner_hashes_fn(std::string_view owners_option);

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
Json bulk(Transaction& tx, const RequestContext& request, Bulk&& payload);
Json update_item(Transaction& tx, const RequestContext& request, UpdateItem&& payload);
Json delete_item(Transaction& tx, const RequestContext& request, std::string&& payload);
// Written as text item by item: a search may answer more than its items' database size.
JsonText search(Transaction& tx, const RequestContext& request, Search&& payload);
// One page of the change feed (item_store/changes.hpp); an empty one waits up to waitMs for the
// owner's next change (ChangePageAnswer), running again in a read transaction of its own; with
// stream, the first events of an open-ended stream, whose waitMs plays no part. A refused member
// of the payload is answered here with 400, after the credential has opened the database.
ChangePageAnswer changes(Transaction& tx, const RequestContext& request, Changes&& payload);
Json get_edges(Transaction& tx, const RequestContext& request, GetEdges&& payload);
Json create_edge(Transaction& tx, const RequestContext& request, CreateEdge&& payload);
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

}  // namespace quarn::handlers
