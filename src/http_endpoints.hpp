// The endpoint handlers: one per data route, all following one flow.
//
//   credential -> DatabaseKey -> check_owner_and_initialize_db -> BEGIN -> [get_schema]
//   -> the operation -> COMMIT (ROLLBACK on any failure) -> close, wipe the key -> answer
//
// Each handler runs synchronously on the worker thread that read its request, owns the
// request's DatabaseKey, connection and transaction, and releases them in one place when it
// returns. A failure is thrown as Error; the route turns it into the answer.
//
// Thread-safety: handlers share only InitializedDatabases (its own lock), the read-only options
// and the database files.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "api_model.hpp"
#include "command_line_interface.hpp"
#include "database_api/connection.hpp"
#include "plugin_auth_crypto.hpp"

namespace quarn::http_endpoints {

// The owners whose database has been migrated since the process started. Entries are never
// removed. Only one exclusive lock guards it, held while an owner's migrations run.
struct InitializedDatabases {
  std::mutex lock;
  std::unordered_set<std::string> owners;
};

// Admits `owner` (by the SHA-256 digest of its decoded key, unless the owners option is "ANY"),
// opens ./data/db/<owner>.db3, keys it, switches foreign keys on and, the first time the owner
// is seen in this process, migrates it. Throws Error (403 "Unexpected owner", 500 ...).
database_api::Connection check_owner_and_initialize_db(const std::string& owner,
                                                       InitializedDatabases& initialized,
                                                       const DatabaseKey& key);

// The same with the owners option and the database directory given explicitly; the form above
// passes PARSED().owners and "./data/db". The admitted digests are decoded once per process,
// from the owners option of the first admission that needs them; a malformed entry ends the
// process with status 1.
database_api::Connection check_owner_and_initialize_db(const std::string& owner,
                                                       InitializedDatabases& initialized,
                                                       const DatabaseKey& key,
                                                       std::string_view owners_option,
                                                       const std::filesystem::path& db_dir);

// The decoded entries of an owners option: split at every comma, untrimmed, an empty piece an
// empty entry. Logs the piece and ends the process with status 1 when one does not decode.
std::unordered_set<std::string> allowed_owner_hashes_fn(std::string_view owners_option);

Json create_item(const std::string& owner, PayloadWrapper<CreateItem>&& request,
                 const CliOptions& options, InitializedDatabases& initialized);
Json get_item(const std::string& owner, PayloadWrapper<std::string>&& request,
              InitializedDatabases& initialized);
Json bulk(const std::string& owner, PayloadWrapper<Bulk>&& request, const CliOptions& options,
          InitializedDatabases& initialized);
Json update_item(const std::string& owner, PayloadWrapper<UpdateItem>&& request,
                 InitializedDatabases& initialized);
Json delete_item(const std::string& owner, PayloadWrapper<std::string>&& request,
                 InitializedDatabases& initialized);
Json search(const std::string& owner, PayloadWrapper<Search>&& request,
            InitializedDatabases& initialized);
Json get_edges(const std::string& owner, PayloadWrapper<GetEdges>&& request,
               InitializedDatabases& initialized);
Json create_edge(const std::string& owner, PayloadWrapper<CreateEdge>&& request,
                 InitializedDatabases& initialized);
// The upload body arrives whole for now; the file routes will hand it over in pieces.
Json upload_file(const std::string& owner, std::string&& database_key, const std::string& sha256,
                 std::string&& body, InitializedDatabases& initialized);
std::string get_file(const std::string& owner, PayloadWrapper<GetFile>&& request,
                     InitializedDatabases& initialized);

}  // namespace quarn::http_endpoints
