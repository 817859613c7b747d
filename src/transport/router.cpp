#include "transport/router.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.hpp"
#include "json.hpp"
#include "openapi_document.hpp"
#include "owner_name.hpp"
#include "transport/client_address.hpp"
#include "transport/cross_origin.hpp"
#include "transport/request_head.hpp"
#include "version.hpp"

namespace quarn::transport {

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// The path segments of the target; the query string plays no part in routing. Segments are
// kept as sent, never percent-decoded; an owner's is then folded to its one name.
std::vector<std::string_view> split_path(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (target.starts_with('/')) target.remove_prefix(1);
  std::vector<std::string_view> segments;
  while (true) {
    auto slash = target.find('/');
    segments.push_back(target.substr(0, slash));
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return segments;
}

std::optional<std::uint64_t> parse_content_length(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// Absent, or application/json with any parameters ("application/json; charset=utf-8").
bool is_json_content_type(const std::optional<std::string>& content_type) {
  return !content_type || is_json_media_type(*content_type);
}

// Header values an HTTP library would hand over as text: visible ASCII, blanks and tabs.
bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 && byte < 0x7f) || byte == '\t';
  });
}

Response plain_text(unsigned status, std::string body) {
  return Response{
      .status = status, .content_type = std::string(kPlainText), .body = std::move(body)};
}

constexpr std::string_view kBearer = "Bearer ";
// The upload route's key segment that names no key: the key is the head's bearer token.
constexpr std::string_view kKeyInHead = "-";

// The token of "Authorization: Bearer <token>", empty when the head has none.
std::string_view bearer_token(const RequestHead& head) {
  if (!head.authorization || !head.authorization->starts_with(kBearer)) return {};
  return std::string_view(*head.authorization).substr(kBearer.size());
}

// GET /console/ and the console's files. /console alone is sent on to /console/, under which the
// page names its files; any other path under it is no file of the console.
std::optional<Response> console_answer(const std::vector<std::string_view>& segments) {
  if (segments.size() == 1) {
    return Response{.status = 308, .headers = {{"Location", "/console/"}}};
  }
  if (segments.size() != 2) return std::nullopt;
  auto asset = console::asset(segments[1]);
  if (!asset) return std::nullopt;
  Response response{.status = 200,
                    .content_type = std::string(asset->content_type),
                    .body = std::string(asset->body)};
  for (const auto& [name, value] : console::headers()) {
    response.headers.emplace_back(name, value);
  }
  return response;
}

}  // namespace

// Why the route a request named did not take it: a check of its head, or its body, which did not
// decode (with the decoder's reason).
struct Router::Refusal {
  ErrorCode code = ErrorCode::endpoint_not_found;
  std::optional<std::string> detail;
};

namespace {

// The answer to a request that no route takes. A client that reads failures by machine learns
// why the route it named refused it; every other client gets the text it always got.
Response not_found(const RequestHead& head, const Router::Refusal& refusal,
                   std::string text = "Endpoint not found") {
  if (failure_form(head.accept) == FailureForm::Json) {
    return json_failure(refusal.detail ? Error(refusal.code, std::move(text), *refusal.detail)
                                       : Error(refusal.code, std::move(text)));
  }
  return plain_text(404, std::move(text));
}

// The head accepted by `route`; or nothing, with `refusal` set (unless it was) when the path
// names the route but the rest of the head does not fit it.
std::optional<AcceptedHead> accept_head(const CliOptions& options, const DataRoute& route,
                                        const RequestHead& head,
                                        const std::vector<std::string_view>& segments,
                                        std::optional<Router::Refusal>& refusal) {
  const bool json = route.body == BodyForm::Json;
  const bool raw = route.body == BodyForm::Raw;
  std::size_t expected = raw ? 5 : 3;
  if (segments.size() != expected || segments[0] != "v3" || segments[1].empty() ||
      segments[2] != route.name) {
    return std::nullopt;
  }
  // An upload's key is its fourth segment, or the bearer token when that segment is "-". A key in
  // the path is used whatever the head holds, as it was before uploads read the header. Without
  // a key the route does not take the request, as with an empty segment.
  std::string_view key;
  if (raw) key = segments[3] == kKeyInHead ? bearer_token(head) : segments[3];
  if (raw && (key.empty() || segments[4].empty())) return std::nullopt;
  auto refuse = [&](ErrorCode code) -> std::optional<AcceptedHead> {
    if (!refusal) refusal = Router::Refusal{code};
    return std::nullopt;
  };
  if (head.method != "POST") return refuse(ErrorCode::endpoint_not_found);
  auto length = parse_content_length(head.content_length);
  if (!length) return refuse(ErrorCode::content_length_required);
  if (*length > route.limit) return refuse(ErrorCode::body_too_large);
  if (json && !is_json_content_type(head.content_type)) {
    return refuse(ErrorCode::content_type_not_json);
  }
  AcceptedHead accepted{
      .owner = owner_name(segments[1]),
      .content_length = *length,
      .answer_form = {.failures = failure_form(head.accept),
                      .allowed_origin = allowed_origin(options, head.origin)},
      .client = client_address(head.peer, head.forwarded_for, options.trusted_proxy)};
  if (raw) {
    accepted.database_key = SecretBuffer::copy_of(key);
    accepted.sha256 = std::string(segments[4]);
  } else if (!json) {
    accepted.database_key = SecretBuffer::copy_of(bearer_token(head));
  }
  return accepted;
}

}  // namespace

struct Router::Chain : std::enable_shared_from_this<Chain> {
  Chain(const CliOptions& options, Service& service, const boost::asio::any_io_executor& timers)
      : options(options),
        service(service),
        links(service.chain()),
        body_memory({.total = options.max_body_memory ? options.max_body_memory
                                                      : BodyMemory::default_total(),
                     .unadmitted = BodyMemory::kUnadmitted,
                     .wait = std::chrono::seconds(options.head_seconds)},
                    timers) {}

  // The decision of the links from `from` on; `refused` says why an earlier link that the
  // request named did not take it.
  HeadDecision walk(const RequestHead& head, std::size_t from,
                    std::optional<Refusal> refused = std::nullopt);

  // The copy the server was started with, which is the process-wide parsed record; reading it
  // from here rather than through parsed_options() lets a Router be built and driven in-process.
  const CliOptions options;
  Service& service;
  const std::span<const Link> links;
  // The JSON routes' bodies, held whole until their requests have run.
  BodyMemory body_memory;
};

namespace {

// Reads a JSON route's body whole; hands it to the Service once it is complete.
class JsonBodySink final : public BodySink {
 public:
  JsonBodySink(std::shared_ptr<Router::Chain> chain, std::size_t link, RequestHead head,
               AcceptedHead accepted, bool admitted)
      : chain_(std::move(chain)),
        link_(link),
        head_(std::move(head)),
        owner_(std::move(accepted.owner)),
        content_length_(accepted.content_length),
        answer_form_(std::move(accepted.answer_form)),
        client_(std::move(accepted.client)),
        admitted_(admitted) {
    // Kept to walk on from here, which reads no credential.
    wipe_secrets(head_);
  }

  // The body is read once it has its share of the memory for bodies; one that waits for it past
  // the head deadline is refused, to be sent again later.
  void start(Resume ready, Cancellation cancelled) override {
    chain_->body_memory.claim(
        content_length_, admitted_, std::move(cancelled),
        [chain = chain_, form = answer_form_, memory = memory_,
         ready = std::move(ready)](std::optional<BodyMemory::Claim> claim) mutable {
          if (claim) {
            *memory = std::move(*claim);
            return ready(std::nullopt);
          }
          Response busy = chain->service.failure_answer(
              Error(ErrorCode::body_memory_full, "Too many request bodies in memory"), form);
          busy.headers.emplace_back("Retry-After", "1");
          ready(std::move(busy));
        });
  }

  void write(std::string_view piece, Resume resume) override {
    piece = piece.substr(0, content_length_ - body_.size());
    // The body's storage grows with the bytes that came, never ahead of them from the length a
    // head announced, and doubling stops at that length.
    const std::size_t needed = body_.size() + piece.size();
    if (needed > body_.capacity()) {
      body_.reserve(
          std::min<std::uint64_t>(std::max(needed, 2 * body_.capacity()), content_length_));
    }
    body_.append(piece);
    // The piece passed through this thread's registers, on a strand's callback as often as in
    // a read's.
    wipe_stack_soon();
    resume(std::nullopt);
  }

  void finish(Done done, Cancellation cancelled) override {
    JsonBody request{
        .link = link_,
        .owner = std::move(owner_),
        .body = std::move(body_),
        .memory = std::move(*memory_),
        .done = std::move(done),
        .cancelled = std::move(cancelled),
        .answer_form = std::move(answer_form_),
        .client = std::move(client_),
    };
    std::optional<std::string> reason = chain_->service.start(request);
    // The body passed through this thread's registers and stack on its way to the request.
    wipe_stack_soon();
    if (!reason) return;
    // Every later data route names a different endpoint, so none of them can take this head and
    // the rest of the chain answers from the head alone.
    HeadDecision next = chain_->walk(
        head_, link_ + 1, Router::Refusal{ErrorCode::body_not_decoded, std::move(*reason)});
    Response answer = next.answer ? std::move(*next.answer) : not_found(head_, Router::Refusal{});
    answer.answered_by = next.link;
    request.done(std::move(answer));
  }

 private:
  std::shared_ptr<Router::Chain> chain_;
  std::size_t link_;
  RequestHead head_;
  std::string owner_;
  std::uint64_t content_length_;
  AnswerForm answer_form_;
  std::string client_;
  const bool admitted_;
  // Set once granted, by a callback that may outlive the sink (a stream reset while it waits).
  std::shared_ptr<BodyMemory::Claim> memory_ = std::make_shared<BodyMemory::Claim>();
  SecretBuffer body_;  // holds the database key or a plugin credential
};

// GET /health: the Service's report. The request's body, if it has one, is not read for anything.
class HealthSink final : public BodySink {
 public:
  HealthSink(std::shared_ptr<Router::Chain> chain, std::optional<std::string> allowed_origin)
      : chain_(std::move(chain)), allowed_origin_(std::move(allowed_origin)) {}

  void write(std::string_view, Resume resume) override { resume(std::nullopt); }

  void finish(Done done, Cancellation) override {
    chain_->service.check_health([done = std::move(done), origin = std::move(allowed_origin_)](
                                     std::optional<std::string> reason) mutable {
      nlohmann::ordered_json body = {{"status", reason ? "unavailable" : "ok"}};
      if (reason) body["reason"] = std::move(*reason);
      Response response{
          .status = reason ? 503u : 200u, .content_type = "application/json", .body = body.dump()};
      add_cross_origin_headers(response, origin);
      done(std::move(response));
    });
  }

 private:
  std::shared_ptr<Router::Chain> chain_;
  std::optional<std::string> allowed_origin_;
};

}  // namespace

HeadDecision Router::Chain::walk(const RequestHead& head, std::size_t from,
                                 std::optional<Refusal> refused) {
  auto segments = split_path(head.target);
  for (std::size_t index = from; index < links.size(); ++index) {
    const Link& link = links[index];
    switch (link.kind) {
      case Link::Version:
        // HEAD too: a health check that reads no body; the session sends the head alone.
        if ((head.method == "GET" || head.method == "HEAD") && segments.size() == 1 &&
            segments[0] == "version") {
          Response response = plain_text(200, get_project_version());
          add_cross_origin_headers(response, allowed_origin(options, head.origin));
          return HeadDecision{.answer = std::move(response), .link = index};
        }
        break;
      case Link::ApiDocument:
        if (head.method == "GET" && segments.size() == 1 && segments[0] == "openapi.json") {
          Response response{.status = 200,
                            .content_type = "application/json",
                            .body = std::string(openapi_json())};
          add_cross_origin_headers(response, allowed_origin(options, head.origin));
          return HeadDecision{.answer = std::move(response), .link = index};
        }
        break;
      case Link::Console:
        if (!options.no_console && (head.method == "GET" || head.method == "HEAD") &&
            segments[0] == "console") {
          if (auto response = console_answer(segments)) {
            return HeadDecision{.answer = std::move(*response), .link = index};
          }
        }
        break;
      case Link::Health:
        if ((head.method == "GET" || head.method == "HEAD") && segments.size() == 1 &&
            segments[0] == "health") {
          return HeadDecision{.sink = std::make_unique<HealthSink>(
                                  shared_from_this(), allowed_origin(options, head.origin))};
        }
        break;
      case Link::Data:
        if (auto accepted = accept_head(options, link.route, head, segments, refused)) {
          // The owner names files: anything but an owner key is refused here, before the
          // request reaches anything that could touch the disk.
          if (!is_owner_key(accepted->owner)) {
            Response refusal = failure_answer(Error(ErrorCode::owner_invalid, "Invalid owner"),
                                              accepted->answer_form.failures);
            add_cross_origin_headers(refusal, accepted->answer_form.allowed_origin);
            return HeadDecision{.answer = std::move(refusal), .link = index};
          }
          std::uint64_t length = accepted->content_length;
          const access_log::OwnerTag owner =
              options.access_log ? access_log::owner_tag(accepted->owner) : access_log::OwnerTag{};
          std::unique_ptr<BodySink> sink;
          if (link.route.body == BodyForm::Json) {
            const bool admitted = service.admits(accepted->owner);
            sink = std::make_unique<JsonBodySink>(shared_from_this(), index, head,
                                                  std::move(*accepted), admitted);
          } else {
            sink = service.raw_sink(index, std::move(*accepted));
          }
          return HeadDecision{
              .sink = std::move(sink),
              .content_length = length,
              .link = index,
              .owner_tag = owner,
          };
        }
        break;
      case Link::Barrier:
        // Read from the Router's options, which in the server are the parsed record itself.
        if (options.shared_server) {
          return HeadDecision{.answer = not_found(head, refused.value_or(Refusal{}), ""),
                              .link = index};
        }
        break;
      case Link::Preflight:
        if (head.method == "OPTIONS" && head.origin && is_visible_ascii(*head.origin)) {
          return HeadDecision{.answer = preflight_answer(options, *head.origin), .link = index};
        }
        break;
      case Link::NotFound:
        return HeadDecision{.answer = not_found(head, refused.value_or(Refusal{})), .link = index};
    }
  }
  return HeadDecision{.answer = not_found(head, refused.value_or(Refusal{}))};
}

Response Service::failure_answer(const Error& error, const AnswerForm& form) const {
  Response response = form.failures == FailureForm::Json
                          ? json_failure(error)
                          : plain_text(error.status, "Failure: " + error.msg);
  add_cross_origin_headers(response, form.allowed_origin);
  return response;
}

void wipe_secrets(RequestHead& head) noexcept {
  wipe(head.target);
  if (head.authorization) wipe(*head.authorization);
}

Router::Router(const CliOptions& options, Service& service,
               const boost::asio::any_io_executor& timers)
    : chain_(std::make_shared<Chain>(options, service, timers)) {}

HeadDecision Router::on_head(const RequestHead& head) const {
  return chain_->walk(head, 0);
}

const CliOptions& Router::options() const {
  return chain_->options;
}

}  // namespace quarn::transport
