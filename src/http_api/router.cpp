#include "http_api/router.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "error.hpp"
#include "http_api/respond.hpp"
#include "log.hpp"
#include "version.hpp"

namespace quarn::http_api {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& instance = log::target("quarn::http_api");
  return instance;
}

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::uint64_t kJsonBodyLimit = 5242880;    // 5 MiB
constexpr std::uint64_t kFileBodyLimit = 524288000;  // 500 MiB

enum class Endpoint {
  CreateItem,
  GetItem,
  Bulk,
  UpdateItem,
  DeleteItem,
  Search,
  GetEdges,
  CreateEdge,
  UploadFile,
  GetFile,
};

struct DataRoute {
  Endpoint endpoint;
  std::string_view name;
  std::uint64_t limit;
  bool json;  // the body is an envelope; otherwise raw bytes with two extra path segments
};

// One link of the chain. The order is the interface: the barrier sits after create_item so
// that a shared server still accepts new items and nothing else.
struct Link {
  enum Kind { Version, Data, Barrier, Preflight, NotFound } kind;
  DataRoute route{};
};

constexpr std::array kChain{
    Link{Link::Version},
    Link{Link::Data, {Endpoint::CreateItem, "create_item", kJsonBodyLimit, true}},
    Link{Link::Barrier},
    Link{Link::Data, {Endpoint::GetItem, "get_item", kJsonBodyLimit, true}},
    Link{Link::Data, {Endpoint::Bulk, "bulk", kJsonBodyLimit, true}},
    Link{Link::Data, {Endpoint::UpdateItem, "update_item", kJsonBodyLimit, true}},
    Link{Link::Data, {Endpoint::DeleteItem, "delete_item", kJsonBodyLimit, true}},
    Link{Link::Data, {Endpoint::Search, "search", kJsonBodyLimit, true}},
    Link{Link::Data, {Endpoint::GetEdges, "get_edges", kJsonBodyLimit, true}},
    Link{Link::Data, {Endpoint::CreateEdge, "create_edge", kJsonBodyLimit, true}},
    Link{Link::Data, {Endpoint::UploadFile, "upload_file", kFileBodyLimit, false}},
    Link{Link::Data, {Endpoint::GetFile, "get_file", kFileBodyLimit, true}},
    Link{Link::Preflight},
    Link{Link::NotFound},
};

// The path segments of the target; the query string plays no part in routing. Segments are
// kept as sent: an owner key is compared and stored byte for byte, never percent-decoded.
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

// What a data route takes from the head once it has accepted it.
struct Accepted {
  std::string owner;
  std::string database_key;  // upload_file only: the fourth segment
  std::string sha256;        // upload_file only: the fifth segment
  std::uint64_t content_length = 0;
};

std::optional<Accepted> accept_head(const DataRoute& route, const RequestHead& head,
                                    const std::vector<std::string_view>& segments) {
  if (segments.empty() || segments[0] != "v3") return std::nullopt;
  auto length = parse_content_length(head.content_length);
  if (!length || *length > route.limit) return std::nullopt;
  if (head.method != "POST") return std::nullopt;
  std::size_t expected = route.json ? 3 : 5;
  if (segments.size() != expected || segments[1].empty() || segments[2] != route.name) {
    return std::nullopt;
  }
  if (!route.json && (segments[3].empty() || segments[4].empty())) return std::nullopt;
  if (route.json && !is_json_content_type(head.content_type)) return std::nullopt;
  Accepted accepted{.owner = std::string(segments[1]), .content_length = *length};
  if (!route.json) {
    accepted.database_key = std::string(segments[3]);
    accepted.sha256 = std::string(segments[4]);
  }
  return accepted;
}

struct State : std::enable_shared_from_this<State> {
  explicit State(const CliOptions& options) : options(options) {}

  void add_header_set(Response& response) const {
    response.headers.insert(response.headers.end(), header_set.begin(), header_set.end());
  }

  HeadDecision chain(const RequestHead& head, std::size_t from);
  Response json_endpoint(Endpoint endpoint, const std::string& owner, std::string_view body,
                         bool& decoded);

  // The copy the server was started with, which is the process-wide parsed record; reading it
  // from here rather than through PARSED() lets a Router be built and driven in-process.
  const CliOptions options;
  std::vector<std::pair<std::string, std::string>> header_set;
  http_endpoints::InitializedDatabases initialized;
};

// Reads a JSON route's body whole; decodes and runs the handler once it is complete.
class JsonBodySink final : public BodySink {
 public:
  JsonBodySink(std::shared_ptr<State> shared, std::size_t link, RequestHead head, Accepted accepted)
      : shared_(std::move(shared)),
        link_(link),
        head_(std::move(head)),
        accepted_(std::move(accepted)) {
    body_.reserve(std::min<std::uint64_t>(accepted_.content_length, 1 << 20));
  }

  // The body holds the database key or a plugin credential.
  ~JsonBodySink() override { sodium_memzero(body_.data(), body_.capacity()); }

  void write(std::string_view piece) override {
    std::size_t room = accepted_.content_length - body_.size();
    body_.append(piece.substr(0, room));
  }

  Response finish() override;

 private:
  std::shared_ptr<State> shared_;
  std::size_t link_;
  RequestHead head_;
  Accepted accepted_;
  std::string body_;
};

// The upload route's body: raw file content. It is handed to the handler whole for now; being
// its own sink lets the content go to the file piece by piece instead.
class UploadBodySink final : public BodySink {
 public:
  UploadBodySink(std::shared_ptr<State> shared, Accepted accepted)
      : shared_(std::move(shared)), accepted_(std::move(accepted)) {
    body_.reserve(std::min<std::uint64_t>(accepted_.content_length, 1 << 20));
  }

  ~UploadBodySink() override {
    sodium_memzero(accepted_.database_key.data(), accepted_.database_key.capacity());
  }

  void write(std::string_view piece) override {
    std::size_t room = accepted_.content_length - body_.size();
    body_.append(piece.substr(0, room));
  }

  Response finish() override {
    Response response;
    try {
      response = respond_with_result(
          http_endpoints::upload_file(accepted_.owner, std::move(accepted_.database_key),
                                      accepted_.sha256, std::move(body_), shared_->initialized));
    } catch (const Error& error) {
      response = respond_with_result(error);
    }
    shared_->add_header_set(response);
    return response;
  }

 private:
  std::shared_ptr<State> shared_;
  Accepted accepted_;
  std::string body_;
};

// Decodes the envelope; a body that does not decode is not the client's error to see, so it is
// logged at debug level only and the chain goes on after the route.
template <class T, class Call>
Response decode_and_call(std::string_view body, bool& decoded, Call&& call) {
  Decoded<PayloadWrapper<T>> envelope = decode_envelope<T>(body);
  if (!envelope) {
    logger().debug("request json body error: {}", envelope.error().reason);
    decoded = false;
    return Response{};
  }
  decoded = true;
  try {
    return call(std::move(*envelope));
  } catch (const Error& error) {
    return respond_with_result(error);
  }
}

Response State::json_endpoint(Endpoint endpoint, const std::string& owner, std::string_view body,
                              bool& decoded) {
  namespace ep = http_endpoints;
  auto& dbs = initialized;
  switch (endpoint) {
    case Endpoint::CreateItem:
      return decode_and_call<CreateItem>(body, decoded, [&](auto&& request) {
        return respond_with_result(ep::create_item(owner, std::move(request), options, dbs));
      });
    case Endpoint::GetItem:
      return decode_and_call<std::string>(body, decoded, [&](auto&& request) {
        return respond_with_result(ep::get_item(owner, std::move(request), dbs));
      });
    case Endpoint::Bulk:
      return decode_and_call<Bulk>(body, decoded, [&](auto&& request) {
        return respond_with_result(ep::bulk(owner, std::move(request), options, dbs));
      });
    case Endpoint::UpdateItem:
      return decode_and_call<UpdateItem>(body, decoded, [&](auto&& request) {
        return respond_with_result(ep::update_item(owner, std::move(request), dbs));
      });
    case Endpoint::DeleteItem:
      return decode_and_call<std::string>(body, decoded, [&](auto&& request) {
        return respond_with_result(ep::delete_item(owner, std::move(request), dbs));
      });
    case Endpoint::Search:
      return decode_and_call<Search>(body, decoded, [&](auto&& request) {
        return respond_with_result(ep::search(owner, std::move(request), dbs));
      });
    case Endpoint::GetEdges:
      return decode_and_call<GetEdges>(body, decoded, [&](auto&& request) {
        return respond_with_result(ep::get_edges(owner, std::move(request), dbs));
      });
    case Endpoint::CreateEdge:
      return decode_and_call<CreateEdge>(body, decoded, [&](auto&& request) {
        return respond_with_result(ep::create_edge(owner, std::move(request), dbs));
      });
    case Endpoint::GetFile:
      return decode_and_call<GetFile>(body, decoded, [&](auto&& request) {
        return respond_with_result(Bytes{ep::get_file(owner, std::move(request), dbs)});
      });
    case Endpoint::UploadFile:
      break;
  }
  throw std::logic_error("not a JSON route");
}

Response JsonBodySink::finish() {
  bool decoded = false;
  Response response =
      shared_->json_endpoint(kChain[link_].route.endpoint, accepted_.owner, body_, decoded);
  if (decoded) {
    shared_->add_header_set(response);
    return response;
  }
  // Every later data route names a different endpoint, so none of them can take this head and
  // the rest of the chain answers from the head alone; should one ever want the body, it gets
  // the bytes already read.
  HeadDecision next = shared_->chain(head_, link_ + 1);
  if (next.answer) return std::move(*next.answer);
  next.sink->write(body_);
  return next.sink->finish();
}

HeadDecision State::chain(const RequestHead& head, std::size_t from) {
  auto segments = split_path(head.target);
  for (std::size_t index = from; index < kChain.size(); ++index) {
    const Link& link = kChain[index];
    switch (link.kind) {
      case Link::Version:
        if (head.method == "GET" && segments.size() == 1 && segments[0] == "version") {
          Response response = plain_text(200, get_project_version());
          add_header_set(response);
          return HeadDecision{.answer = std::move(response)};
        }
        break;
      case Link::Data:
        if (auto accepted = accept_head(link.route, head, segments)) {
          std::uint64_t length = accepted->content_length;
          std::unique_ptr<BodySink> sink;
          if (link.route.json) {
            sink = std::make_unique<JsonBodySink>(shared_from_this(), index, head,
                                                  std::move(*accepted));
          } else {
            sink = std::make_unique<UploadBodySink>(shared_from_this(), std::move(*accepted));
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

}  // namespace

struct Router::Shared : State {
  using State::State;
};

Router::Router(const CliOptions& options) : shared_(std::make_shared<Shared>(options)) {
  // run_server announces the header when it starts; the Router only carries it.
  if (options.insecure_http_headers) {
    shared_->header_set.emplace_back("Access-Control-Allow-Origin", "*");
  }
}

Router::~Router() = default;

HeadDecision Router::on_head(const RequestHead& head) const {
  return shared_->chain(head, 0);
}

}  // namespace quarn::http_api
