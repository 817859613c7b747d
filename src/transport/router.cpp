#include "transport/router.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "owner_name.hpp"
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

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Absent, or application/json with any parameters ("application/json; charset=utf-8").
bool is_json_content_type(const std::optional<std::string>& content_type) {
  if (!content_type) return true;
  std::string_view media = *content_type;
  media = media.substr(0, media.find(';'));
  auto first = media.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  media = media.substr(first, media.find_last_not_of(" \t") - first + 1);
  return equals_ignoring_case(media, "application/json");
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

std::optional<AcceptedHead> accept_head(const DataRoute& route, const RequestHead& head,
                                        const std::vector<std::string_view>& segments) {
  if (segments.empty() || segments[0] != "v3") return std::nullopt;
  auto length = parse_content_length(head.content_length);
  if (!length || *length > route.limit) return std::nullopt;
  if (head.method != "POST") return std::nullopt;
  const bool json = route.body == BodyForm::Json;
  const bool raw = route.body == BodyForm::Raw;
  std::size_t expected = raw ? 5 : 3;
  if (segments.size() != expected || segments[1].empty() || segments[2] != route.name) {
    return std::nullopt;
  }
  if (raw && (segments[3].empty() || segments[4].empty())) return std::nullopt;
  if (json && !is_json_content_type(head.content_type)) return std::nullopt;
  AcceptedHead accepted{.owner = owner_name(segments[1]), .content_length = *length};
  if (raw) {
    accepted.database_key = SecretBuffer::copy_of(segments[3]);
    accepted.sha256 = std::string(segments[4]);
  } else if (!json && head.authorization && head.authorization->starts_with(kBearer)) {
    accepted.database_key =
        SecretBuffer::copy_of(std::string_view(*head.authorization).substr(kBearer.size()));
  }
  return accepted;
}

}  // namespace

struct Router::Chain : std::enable_shared_from_this<Chain> {
  Chain(const CliOptions& options, Service& service)
      : options(options), service(service), links(service.chain()) {}

  HeadDecision walk(const RequestHead& head, std::size_t from);

  // The copy the server was started with, which is the process-wide parsed record; reading it
  // from here rather than through parsed_options() lets a Router be built and driven in-process.
  const CliOptions options;
  Service& service;
  const std::span<const Link> links;
};

namespace {

// Reads a JSON route's body whole; hands it to the Service once it is complete.
class JsonBodySink final : public BodySink {
 public:
  JsonBodySink(std::shared_ptr<Router::Chain> chain, std::size_t link, RequestHead head,
               AcceptedHead accepted)
      : chain_(std::move(chain)),
        link_(link),
        head_(std::move(head)),
        owner_(std::move(accepted.owner)),
        content_length_(accepted.content_length) {
    body_.reserve(std::min<std::uint64_t>(content_length_, 1 << 20));
    // Kept to walk on from here, which reads no credential.
    wipe_secrets(head_);
  }

  void write(std::string_view piece, Resume resume) override {
    std::size_t room = content_length_ - body_.size();
    body_.append(piece.substr(0, room));
    resume(std::nullopt);
  }

  void finish(Done done, Cancellation cancelled) override {
    JsonBody request{
        .link = link_,
        .owner = std::move(owner_),
        .body = std::move(body_),
        .done = std::move(done),
        .cancelled = std::move(cancelled),
    };
    if (chain_->service.start(request)) return;
    // Every later data route names a different endpoint, so none of them can take this head and
    // the rest of the chain answers from the head alone.
    HeadDecision next = chain_->walk(head_, link_ + 1);
    if (next.answer) return request.done(std::move(*next.answer));
    request.done(plain_text(404, "Endpoint not found"));
  }

 private:
  std::shared_ptr<Router::Chain> chain_;
  std::size_t link_;
  RequestHead head_;
  std::string owner_;
  std::uint64_t content_length_;
  SecretBuffer body_;  // holds the database key or a plugin credential
};

}  // namespace

HeadDecision Router::Chain::walk(const RequestHead& head, std::size_t from) {
  auto segments = split_path(head.target);
  for (std::size_t index = from; index < links.size(); ++index) {
    const Link& link = links[index];
    switch (link.kind) {
      case Link::Version:
        if (head.method == "GET" && segments.size() == 1 && segments[0] == "version") {
          Response response = plain_text(200, get_project_version());
          add_route_headers(response, options);
          return HeadDecision{.answer = std::move(response)};
        }
        break;
      case Link::Data:
        if (auto accepted = accept_head(link.route, head, segments)) {
          std::uint64_t length = accepted->content_length;
          std::unique_ptr<BodySink> sink;
          if (link.route.body == BodyForm::Json) {
            sink = std::make_unique<JsonBodySink>(shared_from_this(), index, head,
                                                  std::move(*accepted));
          } else {
            sink = service.raw_sink(index, std::move(*accepted));
          }
          return HeadDecision{.sink = std::move(sink), .content_length = length};
        }
        break;
      case Link::Barrier:
        // Read from the Router's options, which in the server are the parsed record itself.
        if (options.shared_server) return HeadDecision{.answer = plain_text(404, "")};
        break;
      case Link::Preflight:
        if (head.method == "OPTIONS" && head.origin && is_visible_ascii(*head.origin)) {
          if (!options.insecure_http_headers)
            return HeadDecision{.answer = Response{.status = 405}};
          return HeadDecision{
              .answer = Response{.status = 200,
                                 .headers = {
                                     {"access-control-allow-methods", "HEAD, GET, POST, PUT"},
                                     {"access-control-allow-headers",
                                      "Origin, X-Requested-With, Content-Type, Accept"},
                                     {"access-control-allow-credentials", "true"},
                                     {"access-control-max-age", "300"},
                                     {"access-control-allow-origin", "*"},
                                     {"vary", "origin"},
                                 }}};
        }
        break;
      case Link::NotFound:
        return HeadDecision{.answer = plain_text(404, "Endpoint not found")};
    }
  }
  return HeadDecision{.answer = plain_text(404, "Endpoint not found")};
}

void wipe_secrets(RequestHead& head) noexcept {
  wipe(head.target);
  if (head.authorization) wipe(*head.authorization);
}

void add_route_headers(Response& response, const CliOptions& options) {
  // run_server announces the header when it starts; the routes only carry it.
  if (options.insecure_http_headers) {
    response.headers.emplace_back("Access-Control-Allow-Origin", "*");
  }
}

Router::Router(const CliOptions& options, Service& service)
    : chain_(std::make_shared<Chain>(options, service)) {}

HeadDecision Router::on_head(const RequestHead& head) const {
  return chain_->walk(head, 0);
}

const CliOptions& Router::options() const {
  return chain_->options;
}

}  // namespace quarn::transport
