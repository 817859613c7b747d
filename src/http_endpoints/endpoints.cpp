#include <utility>

#include "database_api/schema.hpp"
#include "error.hpp"
#include "http_endpoints.hpp"
#include "internal_api/bulk.hpp"
#include "internal_api/edges.hpp"
#include "internal_api/items.hpp"
#include "internal_api/search.hpp"

namespace quarn::http_endpoints {

namespace {

using database_api::Connection;
using database_api::Transaction;
using database_api::TransactionMode;

// Whether an endpoint writes. Writers begin IMMEDIATE: a DEFERRED transaction that has read and
// then wants to write gets SQLITE_BUSY at once when another writer holds the lock (the engine
// skips the busy handler to avoid a deadlock), so concurrent writes to one owner would fail at
// random instead of waiting up to the busy timeout.
enum class Access { Read, Write };

// The one flow of every handler: the credential becomes the request's DatabaseKey, the owner is
// admitted and its database opened, and the operation runs in one transaction. The key, the
// connection and the transaction live here and are released here, in reverse order, on every
// path: the transaction rolls back unless the operation and the commit succeeded, the connection
// closes, the key is wiped.
template <class Operation>
auto in_owner_transaction(const std::string& owner, AuthKey&& auth,
                          InitializedDatabases& initialized, Access access, Operation&& operation) {
  const DatabaseKey key = resolve_database_key(std::move(auth));
  Connection connection = check_owner_and_initialize_db(owner, initialized, key);
  Transaction tx(connection,
                 access == Access::Write ? TransactionMode::Immediate : TransactionMode::Deferred);
  auto result = operation(tx, key);
  tx.commit();
  return result;
}

[[noreturn]] void not_available() {
  throw Error(500, "Endpoint not available yet");
}

Json as_json(std::vector<Json>&& items) {
  Json array = Json::array();
  for (auto& item : items) array.push_back(std::move(item));
  return array;
}

}  // namespace

Json create_item(const std::string& owner, PayloadWrapper<CreateItem>&& request,
                 const CliOptions& options, InitializedDatabases& initialized) {
  return in_owner_transaction(owner, std::move(request.auth), initialized, Access::Write,
                              [&](Transaction& tx, const DatabaseKey& key) {
                                const auto schema = database_api::get_schema(tx);
                                return Json(internal_api::create_item_tx(
                                    tx, schema, std::move(request.payload), owner, options, key));
                              });
}

Json get_item(const std::string& owner, PayloadWrapper<std::string>&& request,
              InitializedDatabases& initialized) {
  return in_owner_transaction(
      owner, std::move(request.auth), initialized, Access::Read,
      [&](Transaction& tx, const DatabaseKey&) {
        const auto schema = database_api::get_schema(tx);
        return as_json(internal_api::get_item_tx(tx, schema, request.payload));
      });
}

Json bulk(const std::string& owner, PayloadWrapper<Bulk>&& request, const CliOptions& options,
          InitializedDatabases& initialized) {
  return in_owner_transaction(owner, std::move(request.auth), initialized, Access::Write,
                              [&](Transaction& tx, const DatabaseKey& key) {
                                const auto schema = database_api::get_schema(tx);
                                internal_api::bulk_tx(tx, schema, std::move(request.payload), owner,
                                                      options, key);
                                return Json::object();
                              });
}

Json update_item(const std::string& owner, PayloadWrapper<UpdateItem>&& request,
                 InitializedDatabases& initialized) {
  return in_owner_transaction(owner, std::move(request.auth), initialized, Access::Write,
                              [&](Transaction& tx, const DatabaseKey&) {
                                const auto schema = database_api::get_schema(tx);
                                internal_api::update_item_tx(tx, schema, request.payload.id,
                                                             std::move(request.payload.fields));
                                return Json::object();
                              });
}

Json delete_item(const std::string& owner, PayloadWrapper<std::string>&& request,
                 InitializedDatabases& initialized) {
  return in_owner_transaction(owner, std::move(request.auth), initialized, Access::Write,
                              [&](Transaction& tx, const DatabaseKey&) {
                                const auto schema = database_api::get_schema(tx);
                                internal_api::delete_item_tx(tx, schema, request.payload);
                                return Json::object();
                              });
}

Json search(const std::string& owner, PayloadWrapper<Search>&& request,
            InitializedDatabases& initialized) {
  return in_owner_transaction(
      owner, std::move(request.auth), initialized, Access::Read,
      [&](Transaction& tx, const DatabaseKey&) {
        const auto schema = database_api::get_schema(tx);
        return as_json(internal_api::search(tx, schema, std::move(request.payload)));
      });
}

Json get_edges(const std::string& owner, PayloadWrapper<GetEdges>&& request,
               InitializedDatabases& initialized) {
  return in_owner_transaction(
      owner, std::move(request.auth), initialized, Access::Read,
      [&](Transaction& tx, const DatabaseKey&) {
        const auto schema = database_api::get_schema(tx);
        return as_json(internal_api::get_edges(tx, schema, request.payload));
      });
}

Json create_edge(const std::string& owner, PayloadWrapper<CreateEdge>&& request,
                 InitializedDatabases& initialized) {
  return in_owner_transaction(
      owner, std::move(request.auth), initialized, Access::Write,
      [&](Transaction& tx, const DatabaseKey&) {
        return Json(internal_api::create_edge(tx, std::move(request.payload)));
      });
}

Json upload_file(const std::string&, std::string&&, const std::string&, std::string&&,
                 InitializedDatabases&) {
  not_available();
}

std::string get_file(const std::string&, PayloadWrapper<GetFile>&&, InitializedDatabases&) {
  not_available();
}

}  // namespace quarn::http_endpoints
