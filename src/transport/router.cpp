#include "transport/router.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <variant>

#include "error.hpp"
#include "handlers/upload_request.hpp"
#include "log.hpp"
#include "transport/request_guard.hpp"
#include "transport/respond.hpp"
#include "version.hpp"

namespace quarn::transport {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::http_api">();
}

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::uint64_t kJsonBodyLimit = 5242880;      // 5 MiB
constexpr std::uint64_t kUploadBodyLimit = 524288000;  // 500 MiB
constexpr const char* kTooManyWaiting = "Too many waiting requests";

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

using handlers::Access;
using handlers::RequestRunner;

// A handler's value as it is answered: get_file's content streamed, every other value as JSON.
using Answer = std::variant<Json, JsonText, std::shared_ptr<StreamedBody>>;

// What a data route takes from the head once it has accepted it.
struct Accepted {
  std::string owner;
  SecretBuffer database_key;  // upload_file only: the fourth segment
  std::string sha256;         // upload_file only: the fifth segment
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
    accepted.database_key = SecretBuffer::copy_of(segments[3]);
    accepted.sha256 = std::string(segments[4]);
  }
  return accepted;
}

using handlers::ChangePageAnswer;

// The read of an owner's changes after a page, and its name (ChangePageAnswer).
struct NextRead {
  decltype(ChangePageAnswer::read_on) read_on;
  std::string name;
};

// A JSON request whose body has decoded, from its submission to its answer, and for a stream of
// changes until the stream ends. A request that reads changes again (a long poll woken, a
// stream's next events) runs its last page's `read_on`, with the credential of its body decoded
// afresh, or shares the same read of another request (State::read_changes).
struct JsonRequest {
  std::string owner;
  const DataRoute& route;
  SecretBuffer body;  // holds the database key or a plugin credential
  BodySink::Done done;
  Cancellation cancelled;
  // Once it has waited: when the wait ends, and the page it answers then.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  JsonText last_page;
  NextRead next_read;
};

// The request again, reading on from its last page with `read_on`; nothing if its body no longer
// decodes, which cannot happen: it decoded before.
std::optional<DecodedRequest> decode_again(const JsonRequest& request,
                                           decltype(ChangePageAnswer::read_on) read_on) {
  Decoded<DecodedRequest> decoded = request.route.json(request.body.view());
  if (!decoded) return std::nullopt;
  decoded->operation = [read_on = std::move(read_on)](
                           handlers::Transaction& tx,
                           const handlers::RequestContext& context) -> HandlerValue {
    return read_on(tx, context);
  };
  return std::move(*decoded);
}

// The request's answer. `done` holds the session; it goes with the call, so that a stream the
// session holds does not hold the session back.
void answer_request(JsonRequest& request, Response response) {
  BodySink::Done done = std::move(request.done);
  done(std::move(response));
}

struct State : std::enable_shared_from_this<State> {
  State(const CliOptions& options, RequestRunner::Settings settings, std::span<const Link> routes)
      : options(options), routes(routes), runner(std::move(settings)) {}

  void add_header_set(Response& response) const {
    response.headers.insert(response.headers.end(), header_set.begin(), header_set.end());
  }

  // The answer to a request that failed before it had a value.
  Response failure_answer(std::exception_ptr failure) const {
    Answer none;
    return answer(failure, none);
  }

  // The answer to a request that ran: its value, or what it failed with.
  Response answer(std::exception_ptr failure, Answer& value) const {
    Response response;
    try {
      if (failure) std::rethrow_exception(failure);
      response =
          std::visit([](auto&& v) { return respond_with_result(std::move(v)); }, std::move(value));
    } catch (const Error& error) {
      response = respond_with_result(error);
    } catch (...) {
      return unexpected_failure(std::current_exception());
    }
    add_header_set(response);
    return response;
  }

  Response too_many_waiting() const {
    Response refusal = failure_answer(std::make_exception_ptr(Error(503, kTooManyWaiting)));
    refusal.headers.emplace_back("Retry-After", "1");
    return refusal;
  }

  // What a request's run ended with, on the pool thread that ran it.
  using Ran = std::move_only_function<void(std::exception_ptr, std::optional<HandlerValue>&)>;
  // Runs a decoded request on the database pool; `ran` gets the outcome, unless `cancelled` (may
  // be null) is set before it starts.
  void run(const JsonRequest& request, DecodedRequest&& decoded, Ran ran, Cancellation cancelled);
  // Runs a decoded request on the database pool; its `done` gets the answer.
  void submit(std::shared_ptr<JsonRequest> request, DecodedRequest&& decoded);
  // The request ran: answers it, lets it wait for the owner's next change, or begins its stream.
  void settle(std::shared_ptr<JsonRequest> request, std::exception_ptr failure,
              std::optional<HandlerValue>& value);
  void wait_for_change(std::shared_ptr<JsonRequest> request, ChangePageAnswer page);
  // Woken by a commit or at the end of its wait: runs again, or answers the page it has.
  void resume(std::shared_ptr<JsonRequest> request);
  void open_stream(std::shared_ptr<JsonRequest> request, ChangePageAnswer page);

  // What a read of changes ended with: its failure, or its page (the reader's to copy).
  using ChangeReader = std::move_only_function<void(std::exception_ptr, const ChangePageAnswer*)>;
  // Reads `next` for `request`, or joins the same read under way. A commit wakes every waiting
  // request and stream of its owner, and most of them stand at the same cursor: those that want
  // a read of the same name while it is under way share it, so that the owner's database is read
  // once per commit rather than once per request. The read runs with the credential of the
  // request that started it; every request's own was checked by its first read.
  void read_changes(const JsonRequest& request, const NextRead& next, ChangeReader reader);
  void changes_read(const std::string& name, std::exception_ptr failure,
                    const ChangePageAnswer* page);

  HeadDecision chain(const RequestHead& head, std::size_t from);

  // The copy the server was started with, which is the process-wide parsed record; reading it
  // from here rather than through parsed_options() lets a Router be built and driven in-process.
  const CliOptions options;
  const std::span<const Link> routes;
  std::vector<std::pair<std::string, std::string>> header_set;
  RequestRunner runner;

  // The reads of changes under way, by owner and read name, each with the requests waiting for
  // it (read_changes).
  std::mutex shared_reads_lock;
  std::unordered_map<std::string, std::vector<ChangeReader>> shared_reads;  // guarded by the lock
};

// A stored file's content, read and decrypted piece by piece on the request pool.
class DownloadBody final : public StreamedBody {
 public:
  DownloadBody(RequestRunner& runner, file_store::Download&& download)
      : runner_(runner),
        download_(std::make_shared<file_store::Download>(std::move(download))),
        size_(download_->size()) {}

  std::optional<std::uint64_t> size() const override { return size_; }

  void fetch(Ready ready) override {
    runner_.post([download = download_, ready = std::move(ready)]() mutable {
      std::optional<std::string> piece;
      try {
        std::string bytes(static_cast<std::size_t>(
                              std::min<std::uint64_t>(kDownloadPiece, download->remaining())),
                          '\0');
        const std::size_t size =
            download->read(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
        if (size > 0) {
          bytes.resize(size);
          piece = std::move(bytes);
        }
      } catch (const Error& error) {
        logger().warn("File download cut off: {}", error.msg);
      } catch (...) {
        logger().warn("File download cut off");
      }
      ready(std::move(piece));
    });
  }

 private:
  // A piece is worth its two thread hops; a download holds two (one sent, one coming).
  static constexpr std::size_t kDownloadPiece = 512 * 1024;

  RequestRunner& runner_;
  std::shared_ptr<file_store::Download> download_;
  std::uint64_t size_;
};

// A stream of an owner's changes: an open-ended body of server-sent events. Its first piece is the
// page the request read; each fetch after it reads the events after the last one (a read it
// shares with the owner's other requests at the same cursor: State::read_changes), or, when
// there are none, waits for the owner's next commit and reads again. A fetch that finds nothing for
// kHeartbeat answers a comment line instead, so that the client, and anything between, sees the
// stream alive.
//
// The stream holds a place of the waiting requests' bound for as long as it or a fetch of it
// lasts. A read that fails (the database, or the credential no longer opens it) cuts the streams
// off that wait for it; a stream whose client went away is dropped unrun.
class ChangeStreamBody final : public StreamedBody {
 public:
  ChangeStreamBody(State& state, std::shared_ptr<JsonRequest> request,
                   handlers::ChangeNotifier::Place place, ChangePageAnswer&& first)
      : stream_(std::make_shared<Stream>(state, std::move(request), std::move(place))),
        first_(std::move(first.page.text)) {
    stream_->next_read = {std::move(first.read_on), std::move(first.read_on_name)};
  }

  std::optional<std::uint64_t> size() const override { return std::nullopt; }

  void fetch(Ready ready) override {
    if (!first_.empty()) return ready(std::exchange(first_, {}));
    read(stream_, Clock::now() + kHeartbeat, std::move(ready));
  }

 private:
  using Clock = handlers::ChangeNotifier::Clock;
  static constexpr auto kHeartbeat = std::chrono::seconds(15);
  static constexpr std::string_view kHeartbeatComment = ":\n\n";

  // What a fetch under way needs, which may outlive the body.
  struct Stream {
    Stream(State& state, std::shared_ptr<JsonRequest> request,
           handlers::ChangeNotifier::Place place)
        : state(state), request(std::move(request)), place(std::move(place)) {}
    State& state;
    std::shared_ptr<JsonRequest> request;
    handlers::ChangeNotifier::Place place;
    NextRead next_read;  // after the last events
  };

  static void read(std::shared_ptr<Stream> stream, Clock::time_point heartbeat, Ready ready) {
    const Stream& reading = *stream;
    reading.state.read_changes(
        *reading.request, reading.next_read,
        [stream, heartbeat, ready = std::move(ready)](std::exception_ptr failure,
                                                      const ChangePageAnswer* page) mutable {
          on_read(std::move(stream), heartbeat, std::move(ready), failure, page);
        });
  }

  static void on_read(std::shared_ptr<Stream> stream, Clock::time_point heartbeat, Ready ready,
                      std::exception_ptr failure, const ChangePageAnswer* page) {
    if (failure || page == nullptr || !page->page.writable) {
      cut_off(failure);
      return ready(std::nullopt);
    }
    stream->next_read = {page->read_on, page->read_on_name};
    if (!page->empty) return ready(page->page.text);
    wait(std::move(stream), page->commits_seen, heartbeat, std::move(ready));
  }

  static void cut_off(std::exception_ptr failure) {
    try {
      if (failure) std::rethrow_exception(failure);
      logger().warn("A stream of changes was cut off: a change is no valid JSON text");
    } catch (const Error& error) {
      logger().warn("A stream of changes was cut off: {}", error.msg);
    } catch (const std::exception& error) {
      logger().warn("A stream of changes was cut off: {}", error.what());
    } catch (...) {
      logger().warn("A stream of changes was cut off");
    }
  }

  static void wait(std::shared_ptr<Stream> stream, std::uint64_t commits_seen,
                   Clock::time_point heartbeat, Ready ready) {
    const JsonRequest& request = *stream->request;
    const handlers::ChangeNotifier::Place& place = stream->place;
    // Refused only once the server stops: the stream's place is its own.
    stream->state.runner.changes().wait(
        request.owner, commits_seen, heartbeat, request.cancelled,
        [stream, heartbeat, ready = std::move(ready)]() mutable {
          if (Clock::now() >= heartbeat) return ready(std::string(kHeartbeatComment));
          read(std::move(stream), heartbeat, std::move(ready));
        },
        &place);
  }

  std::shared_ptr<Stream> stream_;
  std::string first_;
};

// get_file answers the file's content, streamed; every other route a JSON value.
Answer as_answer(State& state, HandlerValue&& value) {
  if (auto* download = std::get_if<file_store::Download>(&value)) {
    return std::make_shared<DownloadBody>(state.runner, std::move(*download));
  }
  if (auto* text = std::get_if<JsonText>(&value)) return std::move(*text);
  if (auto* changes = std::get_if<ChangePageAnswer>(&value)) {
    return std::move(changes->page);
  }
  return std::move(std::get<Json>(value));
}

void State::run(const JsonRequest& request, DecodedRequest&& decoded, Ran ran,
                Cancellation cancelled) {
  auto value = std::make_shared<std::optional<HandlerValue>>();
  runner.run(RequestRunner::Work{
      .owner = request.owner,
      .credential = std::move(decoded.credential),
      .access = request.route.access,
      .reads_schema = request.route.schema == Schema::Read,
      .counts_commits = request.route.waits == Waits::ForChanges,
      .operation =
          [value, operation = std::move(decoded.operation)](
              handlers::Transaction& tx, const handlers::RequestContext& context) mutable {
            value->emplace(operation(tx, context));
          },
      .done = [value,
               ran = std::move(ran)](std::exception_ptr failure) mutable { ran(failure, *value); },
      .cancelled = std::move(cancelled),
  });
}

void State::submit(std::shared_ptr<JsonRequest> request, DecodedRequest&& decoded) {
  const JsonRequest& running = *request;
  // Not a reference that keeps the state: the last one would then go on a pool thread, whose
  // pool would join itself. The runner, destroyed first, lets no callback outlive it.
  Cancellation cancelled = running.cancelled;
  run(
      running, std::move(decoded),
      [this, request = std::move(request)](std::exception_ptr failure,
                                           std::optional<HandlerValue>& value) mutable {
        settle(std::move(request), failure, value);
      },
      std::move(cancelled));
}

void State::settle(std::shared_ptr<JsonRequest> request, std::exception_ptr failure,
                   std::optional<HandlerValue>& value) {
  auto* page = value ? std::get_if<ChangePageAnswer>(&*value) : nullptr;
  if (!failure && page != nullptr) {
    if (page->stream && page->page.writable) {
      return open_stream(std::move(request), std::move(*page));
    }
    if (page->empty && page->may_wait.count() > 0) {
      return wait_for_change(std::move(request), std::move(*page));
    }
  }
  Answer answered = failure || !value ? Answer() : as_answer(*this, std::move(*value));
  answer_request(*request, answer(failure, answered));
}

void State::wait_for_change(std::shared_ptr<JsonRequest> request, ChangePageAnswer page) {
  const auto now = std::chrono::steady_clock::now();
  if (!request->deadline) request->deadline = now + page.may_wait;
  request->last_page = std::move(page.page);
  request->next_read = {std::move(page.read_on), std::move(page.read_on_name)};
  // The wake-up holds the request, not the state (as in submit()); the notifier goes before
  // the state does and drops its waiters unrun.
  JsonRequest& waiting = *request;
  if (runner.changes().wait(waiting.owner, page.commits_seen, *waiting.deadline, waiting.cancelled,
                            [this, request] { resume(request); })) {
    return;
  }
  answer_request(waiting, too_many_waiting());
}

void State::resume(std::shared_ptr<JsonRequest> request) {
  if (std::chrono::steady_clock::now() >= *request->deadline) {
    Answer page = std::move(request->last_page);
    return answer_request(*request, answer(nullptr, page));
  }
  const JsonRequest& waiting = *request;
  read_changes(waiting, waiting.next_read,
               [this, request](std::exception_ptr failure, const ChangePageAnswer* page) mutable {
                 std::optional<HandlerValue> value;
                 if (page != nullptr) value.emplace(*page);
                 settle(std::move(request), failure, value);
               });
}

void State::read_changes(const JsonRequest& request, const NextRead& next, ChangeReader reader) {
  std::string name = request.owner + '\n' + next.name;
  {
    std::lock_guard guard(shared_reads_lock);
    auto [readers, first] = shared_reads.try_emplace(name);
    readers->second.push_back(std::move(reader));
    if (!first) return;
  }
  std::optional<DecodedRequest> again = decode_again(request, next.read_on);
  if (!again) {
    return changes_read(name, std::make_exception_ptr(std::logic_error("no longer decodes")),
                        nullptr);
  }
  // Without the request's cancellation: others may wait for this read.
  run(
      request, std::move(*again),
      [this, name](std::exception_ptr failure, std::optional<HandlerValue>& value) {
        changes_read(name, failure, value ? std::get_if<ChangePageAnswer>(&*value) : nullptr);
      },
      nullptr);
}

void State::changes_read(const std::string& name, std::exception_ptr failure,
                         const ChangePageAnswer* page) {
  std::vector<ChangeReader> readers;
  {
    std::lock_guard guard(shared_reads_lock);
    auto found = shared_reads.find(name);
    readers = std::move(found->second);
    shared_reads.erase(found);
  }
  for (ChangeReader& reader : readers) reader(failure, page);
}

void State::open_stream(std::shared_ptr<JsonRequest> request, ChangePageAnswer page) {
  std::optional<handlers::ChangeNotifier::Place> place = runner.changes().take_place();
  if (!place) return answer_request(*request, too_many_waiting());
  JsonRequest& streaming = *request;
  Response response{
      .status = 200,
      .content_type = "text/event-stream",
      .headers = {{"Cache-Control", "no-cache"}},
      .stream = std::make_shared<ChangeStreamBody>(*this, std::move(request), std::move(*place),
                                                   std::move(page)),
  };
  add_header_set(response);
  answer_request(streaming, std::move(response));
}

namespace ep = handlers;

// The server's route table: a route is one entry here (routes.hpp says what an entry holds).
constexpr std::array kChain{
    Link{Link::Version},
    Link{Link::Data,
         {"create_item", kJsonBodyLimit, Access::Write, Schema::Read,
          json_route<CreateItem, ep::create_item>}},
    Link{Link::Barrier},
    Link{Link::Data,
         {"get_item", kJsonBodyLimit, Access::Read, Schema::Read,
          json_route<std::string, ep::get_item>}},
    Link{Link::Data,
         {"bulk", kJsonBodyLimit, Access::Write, Schema::Read, json_route<Bulk, ep::bulk>}},
    Link{Link::Data,
         {"update_item", kJsonBodyLimit, Access::Write, Schema::Read,
          json_route<UpdateItem, ep::update_item>}},
    Link{Link::Data,
         {"delete_item", kJsonBodyLimit, Access::Write, Schema::Read,
          json_route<std::string, ep::delete_item>}},
    Link{Link::Data,
         {"search", kJsonBodyLimit, Access::Read, Schema::Read, json_route<Search, ep::search>}},
    Link{Link::Data,
         {"changes", kJsonBodyLimit, Access::Read, Schema::Read, json_route<Changes, ep::changes>,
          Waits::ForChanges}},
    Link{Link::Data,
         {"get_edges", kJsonBodyLimit, Access::Read, Schema::Read,
          json_route<GetEdges, ep::get_edges>}},
    Link{Link::Data,
         {"create_edge", kJsonBodyLimit, Access::Write, Schema::NotRead,
          json_route<CreateEdge, ep::create_edge>}},
    Link{Link::Data, {"upload_file", kUploadBodyLimit, Access::Write, Schema::NotRead, nullptr}},
    Link{Link::Data,
         {"get_file", kJsonBodyLimit, Access::Read, Schema::NotRead,
          json_route<GetFile, ep::get_file>}},
    Link{Link::Preflight},
    Link{Link::NotFound},
};

// Reads a JSON route's body whole; decodes and starts the request once it is complete.
class JsonBodySink final : public BodySink {
 public:
  JsonBodySink(std::shared_ptr<State> shared, std::size_t link, RequestHead head, Accepted accepted)
      : shared_(std::move(shared)),
        link_(link),
        head_(std::move(head)),
        accepted_(std::move(accepted)) {
    body_.reserve(std::min<std::uint64_t>(accepted_.content_length, 1 << 20));
  }

  void write(std::string_view piece, Resume resume) override {
    std::size_t room = accepted_.content_length - body_.size();
    body_.append(piece.substr(0, room));
    resume(std::nullopt);
  }

  void finish(Done done, Cancellation cancelled) override {
    const DataRoute& route = shared_->routes[link_].route;
    Decoded<DecodedRequest> request = route.json(body_.view());
    if (request) {
      return shared_->submit(std::make_shared<JsonRequest>(JsonRequest{
                                 .owner = std::move(accepted_.owner),
                                 .route = route,
                                 .body = std::move(body_),
                                 .done = std::move(done),
                                 .cancelled = std::move(cancelled),
                             }),
                             std::move(*request));
    }
    // Not the client's error to see: logged at debug level only.
    logger().debug("request json body error: {}", request.error().reason);
    // Every later data route names a different endpoint, so none of them can take this head and
    // the rest of the chain answers from the head alone.
    HeadDecision next = shared_->chain(head_, link_ + 1);
    if (next.answer) return done(std::move(*next.answer));
    done(plain_text(404, "Endpoint not found"));
  }

 private:
  std::shared_ptr<State> shared_;
  std::size_t link_;
  RequestHead head_;
  Accepted accepted_;
  SecretBuffer body_;  // holds the database key or a plugin credential
};

// The upload route's body: raw file content, refused on its head when the database already
// decides the outcome there, and otherwise streamed into the file store (UploadRequest).
class UploadBodySink final : public BodySink {
 public:
  UploadBodySink(std::shared_ptr<State> shared, Accepted&& accepted)
      : shared_(std::move(shared)),
        request_(shared_->runner, std::move(accepted.owner), std::move(accepted.database_key),
                 std::move(accepted.sha256)) {}

  void start(Resume ready, Cancellation cancelled) override {
    request_.start(resumption(std::move(ready)), std::move(cancelled));
  }

  void write(std::string_view piece, Resume resume) override {
    request_.write(piece, resumption(std::move(resume)));
  }

  void finish(Done done, Cancellation cancelled) override {
    request_.finish(
        [shared = shared_, done = std::move(done)](std::exception_ptr failure) mutable {
          Answer empty = Json::object();
          done(shared->answer(failure, empty));
        },
        std::move(cancelled));
  }

 private:
  handlers::UploadRequest::Report resumption(Resume resume) {
    return [shared = shared_, resume = std::move(resume)](std::exception_ptr failure) mutable {
      if (!failure) return resume(std::nullopt);
      resume(shared->failure_answer(failure));
    };
  }

  std::shared_ptr<State> shared_;
  handlers::UploadRequest request_;
};

HeadDecision State::chain(const RequestHead& head, std::size_t from) {
  auto segments = split_path(head.target);
  for (std::size_t index = from; index < routes.size(); ++index) {
    const Link& link = routes[index];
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

namespace {

RequestRunner::Settings settings_from(const CliOptions& options) {
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  return RequestRunner::Settings{
      .options = options,
      // Request work waits on fsyncs as much as it computes: twice the processors keeps them
      // busy. Derivations only compute, and get half of them, so that warm requests always
      // find processors free.
      .request_threads = std::clamp(2 * processors, 4u, 64u),
      .derivation_threads = std::max(1u, processors / 2),
      .warm = {std::chrono::seconds(options.db_idle_seconds), options.db_max_open},
      .max_waiters = options.max_waiters,
  };
}

}  // namespace

std::span<const Link> route_chain() {
  return kChain;
}

Router::Router(const CliOptions& options) : Router(options, settings_from(options)) {}

Router::Router(const CliOptions& options, RequestRunner::Settings settings,
               std::span<const Link> routes)
    : shared_(std::make_shared<Shared>(options, std::move(settings), routes)) {
  // run_server announces the header when it starts; the Router only carries it.
  if (options.insecure_http_headers) {
    shared_->header_set.emplace_back("Access-Control-Allow-Origin", "*");
  }
}

Router::~Router() {
  // Callbacks of requests hold the shared state too: with the pools stopped here, the last of
  // them is released on this thread, never on a pool thread that would then have to join itself.
  shared_->runner.shutdown();
}

void wipe_target(RequestHead& head) noexcept {
  wipe(head.target);
}

HeadDecision Router::on_head(const RequestHead& head) const {
  return shared_->chain(head, 0);
}

const CliOptions& Router::options() const {
  return shared_->options;
}

const RequestRunner& Router::runner() const {
  return shared_->runner;
}

}  // namespace quarn::transport
