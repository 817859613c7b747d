// The server's route chain driven in-process: heads and bodies go straight into Router::on_head
// over the Service and into the sink it hands back, as a session would feed them. Envelopes that
// reach a handler carry a database key with a character no key may hold, so every handler fails on
// the credential before it touches an owner or a database; "the handler answered" is then a non-404
// "Failure: " answer. Only the test of an added route opens databases, in a directory of its own.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "api/respond.hpp"
#include "api/routes.hpp"
#include "api/service.hpp"
#include "hex.hpp"
#include "log.hpp"
#include "log_capture.hpp"
#include "openapi_document.hpp"
#include "scratch_directory.hpp"
#include "transport/router.hpp"
#include "version.hpp"

namespace quarn::api {
namespace {

using transport::HeadDecision;
using transport::Link;
using transport::RequestHead;

using test::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The payload is a plain string, which get_item and delete_item decode as their record, so a
// request with this body gets past decoding and stops at the key.
const std::string kEnvelope =
    R"({"auth":{"type":"ClientAuth","databaseKey":"not-a-key"},"payload":"x"})";

// Cases fill this in member order and leave the tail empty. No body and an empty body differ:
// std::nullopt sends no Content-Length at all, while "" declares a length of 0.
struct Request {
  std::string method;
  std::string target;
  std::optional<std::string> body;  // sets Content-Length unless `content_length` is given
  std::optional<std::string> content_type;
  std::optional<std::string> origin;
  std::optional<std::string> content_length;
};

// The chain as a session sees it: the Router over a Service of its own.
class Chain {
 public:
  // The router is handed a reference to the service and an executor of timers_, so both members
  // have to be constructed before it; the order of declaration below sees to that.
  explicit Chain(const CliOptions& options)
      : service_(options), router_(options, service_, timers_.get_executor()) {}
  // For a chain with routes of the caller's own and real directories. The routes come as a span, a
  // view of the caller's storage, so that storage should outlive the chain.
  Chain(const CliOptions& options, database::RequestRunner::Settings settings,
        std::span<const Route> routes)
      : service_(options, std::move(settings), routes),
        router_(options, service_, timers_.get_executor()) {}

  HeadDecision on_head(const RequestHead& head) const { return router_.on_head(head); }
  void drain() { service_.drain(); }

 private:
  // Not run: no body here waits for memory.
  boost::asio::io_context timers_;
  // Keep this between timers_ and router_: members are destroyed in reverse order, so the router
  // goes first and the service it was built over goes after it.
  Service service_;
  transport::Router router_;
};

// `body_read` turns true once a piece of the body has been offered to the sink, even if that write
// is refused. An answer given at the head, or a refusal by start, leaves it false.
struct Outcome {
  Response response;
  bool body_read = false;
};

// Plays the session for one request: head, start, two writes, finish. It returns at the first
// refusal or with the final answer, and blocks meanwhile, so a sink that never calls back would
// hang the test.
Outcome drive(const Chain& router, const Request& request) {
  RequestHead head{request.method, request.target, request.content_length, request.content_type,
                   request.origin};
  // A length the case gives itself wins, which lets a case declare "6a" or "+66" beside a real
  // body.
  if (!head.content_length && request.body)
    head.content_length = std::to_string(request.body->size());
  HeadDecision decision = router.on_head(head);
  // A decision holds either an answer or a sink, never both and never neither.
  EXPECT_NE(decision.answer.has_value(), decision.sink != nullptr);
  if (decision.answer) return {std::move(*decision.answer), false};
  std::string body = request.body.value_or("");
  EXPECT_EQ(decision.content_length, body.size());
  // Each step waits for the sink, as a session does; a refusal ends the request before its body.
  auto wait = [](auto step) {
    // The promise is a local captured by reference. That holds because get() below does not return
    // until the callback has set it, on whichever thread that happens.
    std::promise<std::optional<Response>> resumed;
    step([&resumed](std::optional<Response> refusal) { resumed.set_value(std::move(refusal)); });
    return resumed.get_future().get();
  };
  // An empty optional means "go on"; a filled one is the answer to the request, and neither write
  // nor finish is called after it.
  if (auto refusal = wait([&](auto resume) { decision.sink->start(std::move(resume), nullptr); })) {
    return {std::move(*refusal), false};
  }
  // In two pieces, as a transport delivers them.
  for (std::string_view piece : {std::string_view(body).substr(0, body.size() / 2),
                                 std::string_view(body).substr(body.size() / 2)}) {
    // The piece is only a view into `body`, which stays alive and unchanged while the write is
    // awaited. An empty body still makes two writes, both of length 0.
    if (auto refusal = wait([&](auto resume) { decision.sink->write(piece, std::move(resume)); })) {
      return {std::move(*refusal), true};
    }
  }
  // The answer comes from a pool thread, as it would to a session.
  std::promise<Response> answer;
  // This callback takes a Response, not an optional one: after finish there is nothing left to go
  // on with, and the request must be answered.
  decision.sink->finish([&answer](Response response) { answer.set_value(std::move(response)); },
                        nullptr);
  return {answer.get_future().get(), true};
}

// Only the switches the tests vary are parameters: `insecure_http_headers` brings the cross-origin
// headers for any origin, `shared_server` cuts the chain down to two routes. Everything else keeps
// its default.
CliOptions options_with(bool insecure_http_headers, bool shared_server) {
  CliOptions options;
  options.owners = "ANY";
  options.insecure_http_headers = insecure_http_headers;
  options.shared_server = shared_server;
  return options;
}

// Kinds of answer rather than exact ones. NotFound is the 404 with a text at the end of the full
// chain, EmptyNotFound the bare 404 of a shared server, and Handler any failure that proves a
// handler was reached.
enum class Expect { Version, NotFound, EmptyNotFound, Handler, Preflight, NotAllowed, BadOwner };

// `request` is left empty where a test has already driven its request and uses the case only for
// the name and the expectations.
struct Case {
  const char* name;
  Request request;
  Expect expect;
  bool body_read;
};

// Compares the whole shape of an answer, not just its status, because several kinds share a
// status: both 404s differ only in their body.
void check(const Outcome& outcome, const Case& c) {
  SCOPED_TRACE(c.name);
  const Response& r = outcome.response;
  EXPECT_EQ(outcome.body_read, c.body_read);
  switch (c.expect) {
    case Expect::Version:
      EXPECT_EQ(r.status, 200u);
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
      EXPECT_EQ(r.body, get_project_version());
      break;
    case Expect::NotFound:
      EXPECT_EQ(r.status, 404u);
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
      EXPECT_EQ(r.body, "Endpoint not found");
      // This also holds on a chain with cross-origin headers switched on, where the tests below
      // use the same expectation: a 404 from the end of the chain does not carry them.
      EXPECT_TRUE(r.headers.empty());
      break;
    case Expect::EmptyNotFound:
      EXPECT_EQ(r.status, 404u);
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
      EXPECT_EQ(r.body, "");
      EXPECT_TRUE(r.headers.empty());
      break;
    case Expect::Handler:
      // The exact status is left open, since it belongs to the handler's failure. What counts is
      // that it is not the 404 of a request no route took.
      EXPECT_NE(r.status, 404u);
      EXPECT_THAT(r.body, StartsWith("Failure: "));
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
      break;
    case Expect::Preflight:
      EXPECT_EQ(r.status, 200u);
      EXPECT_EQ(r.body, "");
      break;
    case Expect::NotAllowed:
      EXPECT_EQ(r.status, 405u);
      EXPECT_EQ(r.body, "");
      EXPECT_TRUE(r.headers.empty());
      break;
    case Expect::BadOwner:
      EXPECT_EQ(r.status, 400u);
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
      EXPECT_EQ(r.body, "Failure: Invalid owner");
      break;
  }
}

// The last field of a case tells where the request was decided. With false, the method, path,
// type, length or owner settled it, or the upload's key did, before any body byte; with true, the
// body was read and then either reached the handler or failed to decode. A missing Content-Type is
// accepted for a JSON route, a wrong one is not.
TEST(RouteChain, WhichRouteAnswers) {
  const Case cases[] = {
      {"version", {"GET", "/version"}, Expect::Version, false},
      {"version, query ignored", {"GET", "/version?verbose=1"}, Expect::Version, false},
      {"version by POST", {"POST", "/version", ""}, Expect::NotFound, false},
      {"version by HEAD", {"HEAD", "/version"}, Expect::Version, false},
      {"version below a prefix", {"GET", "/v3/version"}, Expect::NotFound, false},
      {"get_item", {"POST", "/v3/0a/get_item", kEnvelope}, Expect::Handler, true},
      {"get_item with a query", {"POST", "/v3/0a/get_item?a=b", kEnvelope}, Expect::Handler, true},
      {"json with parameters, any case",
       {"POST", "/v3/0a/get_item", kEnvelope, "Application/JSON ; charset=utf-8"},
       Expect::Handler,
       true},
      {"wrong method", {"GET", "/v3/0a/get_item", kEnvelope}, Expect::NotFound, false},
      {"text/plain body",
       {"POST", "/v3/0a/get_item", kEnvelope, "text/plain"},
       Expect::NotFound,
       false},
      {"json-like media type",
       {"POST", "/v3/0a/get_item", kEnvelope, "application/jsonx"},
       Expect::NotFound,
       false},
      {"no Content-Length", {"POST", "/v3/0a/get_item"}, Expect::NotFound, false},
      {"Content-Length not a number",
       {"POST", "/v3/0a/get_item", kEnvelope, std::nullopt, std::nullopt, "6a"},
       Expect::NotFound,
       false},
      {"Content-Length signed",
       {"POST", "/v3/0a/get_item", kEnvelope, std::nullopt, std::nullopt, "+66"},
       Expect::NotFound,
       false},
      {"empty owner", {"POST", "/v3//get_item", kEnvelope}, Expect::NotFound, false},
      // An owner that is no owner key is refused at the head, whatever its body.
      {"owner not hexadecimal", {"POST", "/v3/x/get_item", kEnvelope}, Expect::BadOwner, false},
      {"owner of odd length", {"POST", "/v3/0a1/get_item", "not json"}, Expect::BadOwner, false},
      {"owner of a dot-dot", {"POST", "/v3/../get_item", kEnvelope}, Expect::BadOwner, false},
      {"owner percent-encoded", {"POST", "/v3/0a%41/get_item", kEnvelope}, Expect::BadOwner, false},
      {"owner too long",
       {"POST", "/v3/" + std::string(130, 'a') + "/get_item", kEnvelope},
       Expect::BadOwner,
       false},
      {"upload for an owner of a dash",
       {"POST", "/v3/-rf/upload_file/not-a-key/ab", "raw bytes"},
       Expect::BadOwner,
       false},
      {"segment after the route",
       {"POST", "/v3/0a/get_item/more", kEnvelope},
       Expect::NotFound,
       false},
      {"trailing slash", {"POST", "/v3/0a/get_item/", kEnvelope}, Expect::NotFound, false},
      {"other version", {"POST", "/v2/0a/get_item", kEnvelope}, Expect::NotFound, false},
      {"route of no endpoint", {"POST", "/v3/0a/get_items", kEnvelope}, Expect::NotFound, false},
      {"body not JSON", {"POST", "/v3/0a/get_item", "not json"}, Expect::NotFound, true},
      {"envelope without auth",
       {"POST", "/v3/0a/get_item", R"({"payload":"x"})"},
       Expect::NotFound,
       true},
      {"envelope with an extra member",
       {"POST", "/v3/0a/delete_item",
        R"({"extra":1,"payload":"x","auth":{"type":"ClientAuth","databaseKey":"not-a-key"}})"},
       Expect::Handler,
       true},
      {"envelope as a pair",
       {"POST", "/v3/0a/get_item", R"([{"type":"ClientAuth","databaseKey":"not-a-key"},"x"])"},
       Expect::Handler,
       true},
      {"envelope as a triple",
       {"POST", "/v3/0a/get_item", R"([{"type":"ClientAuth","databaseKey":"not-a-key"},"x",1])"},
       Expect::NotFound,
       true},
      {"a number that overflows, in an ignored member",
       {"POST", "/v3/0a/get_item", kEnvelope.substr(0, kEnvelope.size() - 1) + R"(,"n":1e999})"},
       Expect::NotFound,
       true},
      {"envelope followed by a value",
       {"POST", "/v3/0a/get_item", kEnvelope + " {}"},
       Expect::NotFound,
       true},
      // The key is refused before the body is read.
      {"upload of any Content-Type",
       {"POST", "/v3/0a/upload_file/not-a-key/ab", "raw bytes", "text/plain"},
       Expect::Handler,
       false},
      {"upload without its two segments",
       {"POST", "/v3/0a/upload_file/zz", "raw"},
       Expect::NotFound,
       false},
      {"upload with an empty segment",
       {"POST", "/v3/0a/upload_file/not-a-key/", "raw"},
       Expect::NotFound,
       false},
      {"pre-flight without Origin", {"OPTIONS", "/anything"}, Expect::NotFound, false},
      {"pre-flight with a control byte in Origin",
       {"OPTIONS", "/anything", std::nullopt, std::nullopt, std::string("a\x01")},
       Expect::NotFound,
       false},
      {"pre-flight with a tab in Origin",
       {"OPTIONS", "/anything", std::nullopt, std::nullopt, std::string("a\tb")},
       Expect::NotAllowed,
       false},
  };
  // One chain serves all the cases in turn, so a refused request must leave nothing behind that
  // changes the answer to the next.
  Chain router(options_with(false, false));
  for (const auto& c : cases) check(drive(router, c.request), c);
}

TEST(RouteChain, EveryJsonRouteReachesItsHandler) {
  Chain router(options_with(false, false));
  for (const char* route : {"create_item", "get_item", "bulk", "update_item", "delete_item",
                            "search", "changes", "get_edges", "create_edge", "get_file"}) {
    // A payload of the wrong shape stops at decoding; only the route's own record gets through,
    // so a wrong payload type per route shows as a 404 here.
    const std::map<std::string, std::string> payloads = {
        {"create_item", R"({"type":"Person"})"},
        {"get_item", R"("x")"},
        {"bulk", R"({})"},
        {"update_item", R"({"id":"x"})"},
        {"delete_item", R"("x")"},
        {"search", R"({})"},
        {"changes", R"({})"},
        {"get_edges", R"({"item":"x","direction":"Outgoing","expandItems":false})"},
        {"create_edge", R"({"_source":"a","_target":"b","_name":"c"})"},
        {"get_file", R"({"sha256":"ab"})"},
    };
    // at() throws for a route without an entry in the map, so a name added to the list above
    // cannot be tested by accident with an empty payload.
    std::string body = R"({"auth":{"type":"ClientAuth","databaseKey":"not-a-key"},"payload":)" +
                       payloads.at(route) + "}";
    Case c{route, {"POST", std::string("/v3/0a/") + route, body}, Expect::Handler, true};
    check(drive(router, c.request), c);
  }
}

// A router may go away while an answer is being delivered: it waits for that request, instead of
// leaving the last reference to its pools to the pool thread, which would then join itself.
TEST(RouteChain, GoesAwayWhileAnAnswerIsBeingDelivered) {
  // Held by pointer so that the test can choose the moment of destruction, in the middle of a
  // request.
  auto router = std::make_unique<Chain>(options_with(false, false));
  HeadDecision decision = router->on_head(RequestHead{
      "POST", "/v3/0a/get_item", std::to_string(kEnvelope.size()), std::nullopt, std::nullopt});
  ASSERT_TRUE(decision.sink);
  // The whole envelope goes in one piece, and its resume callback does nothing, as this test is
  // only about the answer that finish brings.
  decision.sink->write(kEnvelope, [](std::optional<Response>) {});
  std::promise<void> answered;
  std::atomic<bool> returned{false};
  decision.sink->finish(
      [&answered, &returned](Response) {
        // Signalled first, so that the test thread goes on to destroy the router while this
        // callback is still sleeping.
        answered.set_value();
        // Keeps the answer under way while the router is destroyed.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Set as the callback's last act. If destruction did not wait for the callback, the check
        // at the end would most likely still read false.
        returned = true;
      },
      nullptr);
  // From here on the handler's answer is in the callback, and the destruction below is certain to
  // meet a delivery that has begun.
  answered.get_future().wait();
  // Gives up the test's own hold on the request, so that only the delivery under way is left when
  // the router goes.
  decision.sink.reset();
  router.reset();
  EXPECT_TRUE(returned) << "the router went away before the answer under way had been delivered";
}

// The limits are 5 MiB (5 * 1048576 = 5242880) for the JSON routes tried here and 500 MiB (500 *
// 1048576 = 524288000) for uploads. Only heads are sent in the loop, so no such body is ever
// allocated there.
TEST(RouteChain, BodyLimitsApplyToTheDeclaredLength) {
  Chain router(options_with(false, false));
  auto head = [](std::string target, std::uint64_t length) {
    return RequestHead{"POST", std::move(target), std::to_string(length), std::nullopt,
                       std::nullopt};
  };
  struct Limit {
    const char* target;
    std::uint64_t limit;
  };
  for (const Limit& l :
       {Limit{"/v3/0a/create_item", 5242880}, Limit{"/v3/0a/search", 5242880},
        Limit{"/v3/0a/upload_file/k/s", 524288000}, Limit{"/v3/0a/get_file", 5242880}}) {
    SCOPED_TRACE(l.target);
    // The limit is inclusive: a declared length equal to it gets a sink, and one byte more gets
    // none.
    HeadDecision at = router.on_head(head(l.target, l.limit));
    ASSERT_TRUE(at.sink);
    EXPECT_EQ(at.content_length, l.limit);
    HeadDecision over = router.on_head(head(l.target, l.limit + 1));
    ASSERT_FALSE(over.sink);
    // Too long a body is answered as if the route did not exist, with 404 and not 413, because the
    // request simply falls through the chain.
    EXPECT_EQ(over.answer->status, 404u);
    EXPECT_EQ(over.answer->body, "Endpoint not found");
  }
  // The largest length 64 bits can hold parses as a number and is then over the limit; the next
  // one does not fit into 64 bits at all. Neither may wrap round to a small, acceptable length.
  HeadDecision huge = router.on_head(head("/v3/0a/create_item", UINT64_MAX));
  EXPECT_FALSE(huge.sink);
  HeadDecision overflow = router.on_head(RequestHead{
      "POST", "/v3/0a/create_item", "99999999999999999999999", std::nullopt, std::nullopt});
  EXPECT_FALSE(overflow.sink);

  // A body of exactly the limit is read and decoded: blanks around the value are allowed.
  std::string body = kEnvelope;
  body.resize(5242880, ' ');
  check(drive(router, {"POST", "/v3/0a/get_item", body}),
        Case{"body at the limit", {}, Expect::Handler, true});
}

// The API document, as the build made it, with the cross-origin headers /version has; a shared
// server keeps to its two routes.
TEST(RouteChain, ServesTheApiDocument) {
  Chain router(options_with(true, false));
  Response document = drive(router, {"GET", "/openapi.json"}).response;
  EXPECT_EQ(document.status, 200u);
  EXPECT_EQ(document.content_type, "application/json");
  // Compared with the same text the build linked in, so the test holds when the document changes
  // and fails if the route alters it.
  EXPECT_EQ(document.body, openapi_json());
  EXPECT_EQ(
      document.headers,
      (std::vector<std::pair<std::string, std::string>>{{"Access-Control-Allow-Origin", "*"}}));
  // HEAD is refused here although /version answers it, so the two GET routes are not
  // interchangeable.
  const Case refused[] = {
      {"by POST", {"POST", "/openapi.json", ""}, Expect::NotFound, false},
      {"by HEAD", {"HEAD", "/openapi.json"}, Expect::NotFound, false},
      {"below a prefix", {"GET", "/v3/openapi.json"}, Expect::NotFound, false},
  };
  Chain plain(options_with(false, false));
  for (const auto& c : refused) check(drive(plain, c.request), c);
  Chain shared(options_with(false, true));
  check(drive(shared, {"GET", "/openapi.json"}),
        Case{"on a shared server", {}, Expect::EmptyNotFound, false});
}

TEST(RouteChain, SharedServerServesOnlyVersionAndCreateItem) {
  const Case cases[] = {
      {"version", {"GET", "/version"}, Expect::Version, false},
      {"create_item",
       {"POST", "/v3/0a/create_item",
        R"({"auth":{"type":"ClientAuth","databaseKey":"not-a-key"},"payload":{"type":"Person"}})"},
       Expect::Handler,
       true},
      // A create_item body that does not decode goes on down the chain, into the barrier.
      {"create_item, body not JSON",
       {"POST", "/v3/0a/create_item", "{"},
       Expect::EmptyNotFound,
       true},
      {"create_item, wrong method", {"GET", "/v3/0a/create_item"}, Expect::EmptyNotFound, false},
      {"get_item", {"POST", "/v3/0a/get_item", kEnvelope}, Expect::EmptyNotFound, false},
      {"search", {"POST", "/v3/0a/search", kEnvelope}, Expect::EmptyNotFound, false},
      {"path of no route", {"GET", "/nothing"}, Expect::EmptyNotFound, false},
      {"pre-flight",
       {"OPTIONS", "/x", std::nullopt, std::nullopt, "x"},
       Expect::EmptyNotFound,
       false},
  };
  // Cross-origin headers are on as well, which makes the last case telling: a full chain with this
  // switch answers such a pre-flight with 200, but here the barrier comes first. The empty 404
  // also has to come without headers.
  Chain router(options_with(true, true));
  for (const auto& c : cases) check(drive(router, c.request), c);
}

TEST(RouteChain, CrossOriginHeadersOnlyWhereTheyBelong) {
  Chain router(options_with(true, false));
  const std::pair<std::string, std::string> allow_origin{"Access-Control-Allow-Origin", "*"};
  using Headers = std::vector<std::pair<std::string, std::string>>;

  Outcome version = drive(router, {"GET", "/version"});
  EXPECT_EQ(version.response.headers, Headers{allow_origin});

  // A handler's failure carries the header too; without it a page in a browser could not read why
  // its request failed.
  Outcome failure = drive(router, {"POST", "/v3/0a/get_item", kEnvelope});
  EXPECT_THAT(failure.response.body, StartsWith("Failure: "));
  EXPECT_EQ(failure.response.headers, Headers{allow_origin});

  // The upload is refused before its body is read, and even that early answer has the header.
  Outcome upload = drive(router, {"POST", "/v3/0a/upload_file/not-a-key/ab", "raw"});
  EXPECT_EQ(upload.response.headers, Headers{allow_origin});

  // Once decoding fails, the request is no longer the route's: it gets the 404 from the end of the
  // chain, which has no cross-origin headers.
  check(drive(router, {"POST", "/v3/0a/get_item", "not json"}),
        Case{"undecodable body", {}, Expect::NotFound, true});
  check(drive(router, {"GET", "/nothing"}), Case{"no route", {}, Expect::NotFound, false});

  Outcome preflight = drive(router, {"OPTIONS", "/anything", std::nullopt, std::nullopt, "x"});
  EXPECT_EQ(preflight.response.status, 200u);
  EXPECT_EQ(preflight.response.body, "");
  // The headers are a vector of pairs, so their order and the lower case of their names are part
  // of the comparison. The pre-flight writes its names in lower case, unlike the answers above.
  EXPECT_EQ(preflight.response.headers,
            (Headers{{"access-control-allow-methods", "GET, POST"},
                     {"access-control-allow-headers",
                      "Origin, X-Requested-With, Content-Type, Accept, Authorization"},
                     {"access-control-max-age", "300"},
                     {"access-control-allow-origin", "*"},
                     {"vary", "origin"}}));

  Chain plain(options_with(false, false));
  EXPECT_TRUE(drive(plain, {"POST", "/v3/0a/get_item", kEnvelope}).response.headers.empty());
  EXPECT_TRUE(drive(plain, {"GET", "/version"}).response.headers.empty());
  // With an Origin the pre-flight is recognised and refused as 405; without one, the same request
  // is a 404, as WhichRouteAnswers shows.
  check(drive(plain, {"OPTIONS", "/anything", std::nullopt, std::nullopt, "x"}),
        Case{"pre-flight refused", {}, Expect::NotAllowed, false});
}

// A listed origin is named back, with credentials and "Vary: Origin"; "*" goes without
// credentials, which browsers refuse beside it; an origin that may not read gets no header and
// its pre-flight is refused.
TEST(RouteChain, AllowedOriginsAreNamedBack) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers named{{"Access-Control-Allow-Origin", "https://a.example"},
                      {"Access-Control-Allow-Credentials", "true"},
                      {"Vary", "Origin"}};
  const Headers any{{"Access-Control-Allow-Origin", "*"}};
  // Hides the namespace's Case inside this test. `preflight` is the expected status, and 0 marks
  // the cases without an origin, for which no pre-flight is sent.
  struct Case {
    bool insecure;
    std::optional<std::string> origin;
    Headers headers;
    unsigned preflight;
  };
  const std::vector<Case> cases = {
      {false, "https://a.example", named, 200},
      {false, "https://b.example", {}, 405},
      {false, "https://a.example.evil", {}, 405},
      {false, std::nullopt, {}, 0},
      {true, "https://a.example", named, 200},
      {true, "https://b.example", any, 200},
      {true, std::nullopt, any, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin.value_or("no origin") + (c.insecure ? " insecure" : ""));
    CliOptions options = options_with(c.insecure, false);
    // Two origins are listed although only the first is asked for, so naming back means picking
    // the caller's own origin and not sending the list.
    options.allowed_origins = {"https://a.example", "https://c.example"};
    Chain router(options);
    Outcome version = drive(router, {"GET", "/version", std::nullopt, std::nullopt, c.origin});
    EXPECT_EQ(version.response.headers, c.headers);
    Outcome failure = drive(router, {"POST", "/v3/0a/get_item", kEnvelope, std::nullopt, c.origin});
    EXPECT_EQ(failure.response.headers, c.headers);
    // An OPTIONS request without Origin is not taken as a pre-flight, so there is nothing to
    // compare.
    if (!c.origin) continue;
    Response preflight =
        drive(router, {"OPTIONS", "/anything", std::nullopt, std::nullopt, c.origin}).response;
    EXPECT_EQ(preflight.status, c.preflight);
    // The count becomes a bool: true if the pair is there at all. The name is in lower case here,
    // as the pre-flight writes it, so comparing with `named` directly would not work.
    const bool credentials = std::ranges::count(
        preflight.headers,
        std::pair<std::string, std::string>{"access-control-allow-credentials", "true"});
    EXPECT_EQ(credentials, c.headers == named);
  }
}

TEST(RouteChain, UndecodableBodyIsLoggedAtDebugOnly) {
  Chain router(options_with(false, false));
  {
    // Each capture lives in a block of its own, so the first is gone before the second listens to
    // the same logger at another level.
    LogCapture capture("quarn::http_api", spdlog::level::debug);
    drive(router, {"POST", "/v3/0a/get_item", R"({"payload":"x"})"});
    EXPECT_THAT(capture.text(), HasSubstr("request json body error: "));
  }
  {
    LogCapture capture("quarn::http_api", spdlog::level::info);
    drive(router, {"POST", "/v3/0a/get_item", R"({"payload":"x"})"});
    // Nothing at all may appear at info, so a client that sends bad bodies cannot fill a log kept
    // at that level.
    EXPECT_EQ(capture.text(), "");
  }
}

// A route of a test build: the payload back, with what the flow handed the handler.
std::atomic<int> echo_runs{0};

// Reports what it was handed, so the test can read the flow from the answer: the owner from the
// path, a transaction that can query, and whether a schema came along. Its signature has to fit
// json_route, which takes the function as a template argument.
Json echo_test(database::Transaction& tx, const database::RequestContext& request,
               std::string&& payload) {
  // Counted before anything can fail, so a request refused earlier in the flow is told apart from
  // one whose handler failed. It is atomic because handlers run on pool threads while the test
  // reads it.
  ++echo_runs;
  sql::Statement items = tx.prepare("SELECT count(*) FROM items;");
  // A count without GROUP BY yields exactly one row, even for an empty table, so one step is
  // enough and the column can be read.
  items.step();
  return Json{{"echo", payload},
              {"owner", request.owner},
              {"items", items.column_int64(0)},
              {"schema", request.schema != nullptr}};
}

// Adding a route is one entry: this one, in a copy of the server's chain, gets the whole flow of
// a data request (credential, owner admission, connection, transaction, schema) and its
// handler's answer, beside the server's own routes.
TEST(RouteChain, AnAddedRouteGetsTheWholeFlowOfADataRequest) {
  std::vector<Route> routes(route_table().begin(), route_table().end());
  // Finds the link by its kind and not by an index, so the entry keeps its place before the
  // pre-flight when the table grows. The iterator is not used after the insert, which may move the
  // elements.
  auto preflight = std::find_if(routes.begin(), routes.end(),
                                [](const Route& route) { return route.kind == Link::Preflight; });
  // The route takes bodies of up to 1024 bytes and asks for read access and the schema; a step
  // below goes over that limit.
  routes.insert(preflight, Route{Link::Data, "echo_test", 1024, database::Access::Read,
                                 Schema::Read, json_route<std::string, echo_test>});

  const std::filesystem::path dir = test::scratch_directory("routes");
  // The owner in a path is hexadecimal, and admission goes by the digest of the bytes it stands
  // for: "ab" is the single byte 0xab, so that byte is hashed and not the two letters.
  std::uint8_t owner_key = 0xab;
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, &owner_key, 1);
  database::RequestRunner::Settings settings;
  settings.options.owners = hex::encode(digest, sizeof digest);  // admits the owner "ab" only
  settings.db_dir = dir / "db";
  settings.request_threads = 2;
  settings.derivation_threads = 1;
  std::filesystem::create_directories(settings.db_dir);
  Chain router(settings.options, settings, routes);

  // 64 hexadecimal digits make a key of the accepted form. The step with 64 times 'B' is just as
  // well formed, so it fails on the database and not on the form of the key.
  const std::string key(64, 'A');
  // Doubled braces are literal ones for fmt. The payload goes in as it is, so callers pass JSON
  // text, with the quotes of a string included.
  auto envelope = [](const std::string& database_key, const std::string& payload) {
    return fmt::format(R"({{"auth":{{"type":"ClientAuth","databaseKey":"{}"}},"payload":{}}})",
                       database_key, payload);
  };
  // `runs` is the running total and not the runs of this step, so an unchanged number shows that
  // the request never got to the handler.
  struct Step {
    const char* name;
    std::string target;
    std::string body;
    unsigned status;
    std::string answer;  // the body's beginning
    int runs;            // the handler's runs so far
  };
  // The order matters. The first step creates the database under its key, which is why the second
  // key then fails to open it. The create_item step adds one item, so the count goes from 8 to 9
  // in the last step, which also shows that both routes work on the same database.
  const Step steps[] = {
      {"admitted owner, its key", "/v3/ab/echo_test", envelope(key, R"("hello")"), 200,
       R"({"echo":"hello","items":8,"owner":"ab","schema":true})", 1},
      {"another key of the owner", "/v3/ab/echo_test", envelope(std::string(64, 'B'), R"("x")"),
       500, "Failure: Database access error: file is not a database", 1},
      {"a key that is none", "/v3/ab/echo_test", envelope("not-a-key", R"("x")"), 400,
       "Failure: Invalid database key character", 1},
      {"no credential", "/v3/ab/echo_test", R"({"payload":"x"})", 404, "Endpoint not found", 1},
      {"owner not admitted", "/v3/cd/echo_test", envelope(key, R"("x")"), 403,
       "Failure: Unexpected owner", 1},
      {"the body over the route's limit", "/v3/ab/echo_test",
       envelope(key, '"' + std::string(1024, 'x') + '"'), 404, "Endpoint not found", 1},
      // The eight items of a new database, and then one more from a route of the server.
      {"the server's routes beside it", "/v3/ab/create_item", envelope(key, R"({"type":"Person"})"),
       200, "\"", 1},
      {"the same database", "/v3/ab/echo_test", envelope(key, R"("again")"), 200,
       R"({"echo":"again","items":9,"owner":"ab","schema":true})", 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Response response = drive(router, {"POST", step.target, step.body}).response;
    EXPECT_EQ(response.status, step.status);
    // Only the beginning is compared, since create_item answers with a quoted id that the test
    // cannot know; its step checks the opening quote.
    EXPECT_THAT(response.body, StartsWith(step.answer));
    EXPECT_EQ(echo_runs, step.runs);
  }
  // Admission comes before the database is opened, so a refused owner must not leave a file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(settings.db_dir / "cd.db3"));

  // The server's own chain has no such route.
  Chain server(options_with(false, false));
  // The owner is well formed and the body would decode, so the missing route alone causes this
  // 404, and the body is not even read.
  check(drive(server, {"POST", "/v3/ab/echo_test", envelope(key, R"("x")")}),
        Case{"the server's chain", {}, Expect::NotFound, false});
  std::filesystem::remove_all(dir);
}

// Once the server stops, /health says so at once, whatever the directories and the pool.
TEST(RouteChain, HealthIsUnavailableOnceTheServerStops) {
  Chain chain(options_with(false, false));
  chain.drain();
  // HEAD gets the same Response as GET from the router, body included.
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const Response response = drive(chain, {method, "/health"}).response;
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(response.body, R"({"status":"unavailable","reason":"the server is stopping"})");
  }
}

// The log line has the status, its reason phrase and the message, while the client gets only the
// message after "Failure: ". 299 has no reason phrase, so its place stays empty and a blank stands
// before the colon.
TEST(RespondWithResult, ErrorAnswerAndItsLogLine) {
  struct ErrorCase {
    std::uint16_t code;
    const char* msg;
    const char* line;
  };
  for (const ErrorCase& c :
       {ErrorCase{403, "Unexpected owner",
                  "Returning HTTP failure 403 Forbidden: Unexpected owner\n"},
        ErrorCase{500, "boom", "Returning HTTP failure 500 Internal Server Error: boom\n"},
        ErrorCase{299, "odd", "Returning HTTP failure 299 : odd\n"}}) {
    LogCapture capture("quarn::http_api", spdlog::level::info);
    // Any status, one without a reason phrase included, is logged as it is answered.
    Error error(ErrorCode::internal_error, c.msg);
    // Set apart from the error code, so the status in the answer and in the log must come from
    // this field and not be derived from the code.
    error.status = c.code;
    Response response = respond_with_result(error, transport::FailureForm::Text);
    EXPECT_EQ(response.status, c.code);
    EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(response.body, std::string("Failure: ") + c.msg);
    EXPECT_EQ(capture.text(), c.line);
  }
  // The same kind of failure leaves no trace at warn, so the line checked above is logged below
  // that level.
  LogCapture quiet("quarn::http_api", spdlog::level::warn);
  respond_with_result(Error(ErrorCode::request_invalid, "x"), transport::FailureForm::Text);
  EXPECT_EQ(quiet.text(), "");
}

TEST(RespondWithResult, SuccessForms) {
  Response empty = respond_with_result(Json::array());
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.content_type, "application/json");
  EXPECT_EQ(empty.body, "[]");

  // Object keys come out sorted and blanks are dropped, so {"b": 1, "a": [...]} is answered with
  // "a" first, while the array keeps its order.
  Response object = respond_with_result(Json::parse(R"({"b": 1, "a": [1, -2, 0.5, "x"]})"));
  EXPECT_EQ(object.body, R"({"a":[1,-2,0.5,"x"],"b":1})");

  // The byte 0xff occurs nowhere in valid UTF-8, so this string cannot be written as JSON. The
  // answer is then a 500 with an empty body, without the "Failure: " text, and nothing is logged
  // even at trace.
  LogCapture capture("quarn::http_api", spdlog::level::trace);
  Response invalid = respond_with_result(Json("bad \xff utf-8"));
  EXPECT_EQ(invalid.status, 500u);
  EXPECT_EQ(invalid.body, "");
  EXPECT_EQ(capture.text(), "");
}

}  // namespace
}  // namespace quarn::api
