// The server's routes: what each data route decodes, which handler it runs and how.
//
// The server serves one table, kRoutes in routes.cpp, and a route is one entry there; the
// transport walks it as its chain (transport/chain.hpp), in the same order. A Service can be
// handed another table (service.hpp): a test build adds its own route to a copy of
// route_table() and gets the whole flow of a data request (credential, admission, connection,
// transaction, schema) for it, from the same entry form the server's routes use.
//
// Thread-safety: entries are constant data; a route's function may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include "database/endpoints.hpp"
#include "database/request_runner.hpp"
#include "file_store/download.hpp"
#include "requests.hpp"
#include "transport/chain.hpp"

namespace quarn::api {

// What a JSON route's handler answers: a JSON value (or its text, maybe read in pieces), a stored
// file's content, a page of changes, which may wait for the next, a backup or an export.
using HandlerValue = std::variant<Json, JsonText, database::PiecedAnswer, file_store::Download,
                                  database::ChangePageAnswer, backup::Archive, backup::OwnerExport>;

// A JSON route's body once it has decoded: the credential the flow resolves, and the handler
// with its payload, run inside the request's transaction.
struct DecodedRequest {
  AuthKey credential;
  std::move_only_function<HandlerValue(database::Transaction&, const database::RequestContext&)>
      operation;
};

// Decodes a JSON route's body; the reason it does not decode otherwise.
using JsonRoute = Decoded<DecodedRequest> (*)(std::string_view body);

class RequestFlow;
// The sink of a raw route's body (the upload's, the restore's).
using RawRoute = std::unique_ptr<transport::BodySink> (*)(RequestFlow& flow,
                                                          transport::AcceptedHead&& head);

// Whether a route's handler gets the owner's schema, read in its transaction before it runs.
enum class Schema { Read, NotRead };

// Whether a route's requests may wait for the owner's next change, and so learn the owner's
// commit count from before their transaction (RequestContext::commits_seen).
enum class Waits { No, ForChanges };

// Whether a write route's requests may share their transaction and its commit with the owner's
// other writes waiting for their turn (database/write_group.hpp), or commit alone.
enum class Commit { Shared, Alone };

// One link of the chain; for a data route (kind Data), everything the flow needs to know of it.
// A data route answers POST /v3/<owner>/<name> (the upload route takes two more segments) with
// a body of at most `limit` bytes, or of the option `limit_option` where one is named. A JSON
// route names its decoder, a raw one its sink and how its body comes (transport::BodyForm).
struct Route {
  transport::Link::Kind kind;
  std::string_view name{};
  std::uint64_t limit = 0;
  database::Access access = database::Access::Read;
  Schema schema = Schema::NotRead;
  JsonRoute json = nullptr;
  Waits waits = Waits::No;
  RawRoute raw = nullptr;
  transport::BodyForm raw_form = transport::BodyForm::Raw;
  std::uint64_t CliOptions::*limit_option = nullptr;
  Commit commit = Commit::Shared;
};

// A JSON route: the envelope's payload is decoded as T and handed to `handler`, which is called
// as handler(Transaction&, const RequestContext&, T&&).
template <class T, auto handler>
Decoded<DecodedRequest> json_route(std::string_view body) {
  Decoded<PayloadWrapper<T>> envelope = decode_envelope<T>(body);
  if (!envelope) return std::move(envelope.error());
  return DecodedRequest{
      .credential = std::move(envelope->auth),
      .operation = [payload = std::move(envelope->payload)](
                       database::Transaction& tx, const database::RequestContext& request) mutable
      -> HandlerValue { return handler(tx, request, std::move(payload)); },
  };
}

// The table the server serves (kRoutes).
std::span<const Route> route_table();

}  // namespace quarn::api
