// The route table's entries: what a Router needs to know of each link of its chain.
//
// The server serves one chain, kChain in router.cpp, and a route is one entry there. A Router
// can be handed another chain (router.hpp): a test build adds its own route to a copy of
// route_chain() and gets the whole flow of a data request (credential, admission, connection,
// transaction, schema) for it, from the same entry form the server's routes use.
//
// Thread-safety: entries are constant data; a route's function may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <variant>

#include "file_store/download.hpp"
#include "handlers/handlers.hpp"
#include "handlers/request_runner.hpp"
#include "requests.hpp"

namespace quarn::transport {

// What a JSON route's handler answers: a JSON value (or its text), a stored file's content, or a
// page of changes, which may wait for the next.
using HandlerValue = std::variant<Json, JsonText, file_store::Download, handlers::ChangePageAnswer>;

// A JSON route's body once it has decoded: the credential the flow resolves, and the handler
// with its payload, run inside the request's transaction.
struct DecodedRequest {
  AuthKey credential;
  std::move_only_function<HandlerValue(handlers::Transaction&, const handlers::RequestContext&)>
      operation;
};

// Decodes a JSON route's body; the reason it does not decode otherwise.
using JsonRoute = Decoded<DecodedRequest> (*)(std::string_view body);

// Whether a route's handler gets the owner's schema, read in its transaction before it runs.
enum class Schema { Read, NotRead };

// Whether a route's requests may wait for the owner's next change, and so learn the owner's
// commit count from before their transaction (RequestContext::commits_seen).
enum class Waits { No, ForChanges };

// One route: everything the flow needs to know of it is here. It answers POST
// /v3/<owner>/<name> (the upload route takes two more segments) with a body of at most `limit`
// bytes.
struct DataRoute {
  std::string_view name;
  std::uint64_t limit;
  handlers::Access access;
  Schema schema;
  JsonRoute json;  // null for the upload route: raw bytes with two extra path segments
  Waits waits = Waits::No;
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
                       handlers::Transaction& tx, const handlers::RequestContext& request) mutable
      -> HandlerValue { return handler(tx, request, std::move(payload)); },
  };
}

// One link of the chain. The order is the interface: the barrier sits after create_item so
// that a shared server still accepts new items and nothing else, and nothing after the
// catch-all 404 is reached.
struct Link {
  enum Kind { Version, Data, Barrier, Preflight, NotFound } kind;
  DataRoute route{};
};

// The chain the server serves (kChain).
std::span<const Link> route_chain();

}  // namespace quarn::transport
