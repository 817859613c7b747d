// The transport's view of a request, the same over HTTP/1.1 and HTTP/2; and streamed answers
// of unknown size, sent by the real sessions over real sockets to a real client.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/server.hpp"
#include "transport/listener.hpp"
#include "transport/request_head.hpp"
#include "transport/router.hpp"

namespace quarn::transport {
namespace {

// The Router must see one request the same way over either transport: a repeated header is read
// as its first occurrence (a later Content-Length must not change the body the route gets), and
// headers the chain does not read play no part. X-Forwarded-For is one list over its occurrences.
TEST(RequestHeadOfTransports, BothReadTheSameHead) {
  namespace http = boost::beast::http;
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"content-type", "application/json"},
      {"content-length", "5"},
      {"origin", "https://a.example"},
      {"content-type", "text/plain"},
      {"content-length", "500"},
      {"accept", "*/*"},
      {"x-forwarded-for", "203.0.113.9, 198.51.100.1"},
      {"x-forwarded-for", "10.0.0.1"},
  };
  http::request_header<RequestFields> request;
  request.method(http::verb::post);
  request.target("/v3/x/search?a=b");
  for (const auto& [name, value] : headers) request.insert(name, value);
  RequestHead http1 = request_head_from(request);

  RequestHead http2;
  add_request_header(http2, ":method", "POST");
  add_request_header(http2, ":scheme", "https");
  add_request_header(http2, ":path", "/v3/x/search?a=b");
  for (const auto& [name, value] : headers) add_request_header(http2, name, value);

  for (const RequestHead& head : {http1, http2}) {
    EXPECT_EQ(head.method, "POST");
    EXPECT_EQ(head.target, "/v3/x/search?a=b");
    EXPECT_EQ(head.content_type, "application/json");
    EXPECT_EQ(head.content_length, "5");
    EXPECT_EQ(head.origin, "https://a.example");
    EXPECT_EQ(head.forwarded_for, "203.0.113.9, 198.51.100.1,10.0.0.1");
  }

  http::request_header<RequestFields> bare;
  bare.method(http::verb::get);
  bare.target("/version");
  const RequestHead head = request_head_from(bare);
  EXPECT_EQ(head.method, "GET");
  EXPECT_FALSE(head.content_length || head.content_type || head.origin || head.forwarded_for);
}

// One thread that runs the fetches of the bodies below, so that every piece comes from another
// thread than the session's, as a pool's do.
class Fetcher {
 public:
  Fetcher() : thread_([this] { run(); }) {}
  ~Fetcher() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

// A body of unknown size: its pieces, then the empty piece (it ends) or nothing (it is cut off).
class UnknownSizeBody final : public StreamedBody {
 public:
  UnknownSizeBody(Fetcher& fetcher, std::vector<std::string> pieces, bool ends)
      : fetcher_(fetcher), pieces_(std::move(pieces)), ends_(ends) {}
  std::optional<std::uint64_t> size() const override { return std::nullopt; }
  void fetch(Ready ready) override {
    std::optional<std::string> piece;
    if (next_ < pieces_.size()) {
      piece = pieces_[next_++];
    } else if (ends_) {
      piece = std::string();
    }
    fetcher_.post([ready = std::make_shared<Ready>(std::move(ready)), piece]() mutable {
      (*ready)(std::move(piece));
    });
  }

 private:
  Fetcher& fetcher_;
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  bool ends_;
};

// The owner whose stream ends; every other owner's is cut off.
constexpr const char* kEnds = "e4d5";

// One JSON route, POST /v3/<owner>/stream, whose answer is an UnknownSizeBody that ends when
// <owner> is kEnds and is cut off otherwise.
class StreamingService final : public Service {
 public:
  explicit StreamingService(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  std::span<const Link> chain() const override { return kChain; }
  std::optional<std::string> start(JsonBody& request) override {
    request.done(Response{
        .status = 200,
        .content_type = "text/plain",
        .stream = std::make_shared<UnknownSizeBody>(fetcher_, pieces_, request.owner == kEnds),
    });
    return std::nullopt;
  }
  std::unique_ptr<BodySink> raw_sink(std::size_t, AcceptedHead&&) override { return nullptr; }

 private:
  static constexpr Link kChain[] = {
      Link{Link::Data, DataRoute{"stream", 1024, BodyForm::Json}},
      Link{Link::NotFound},
  };
  std::vector<std::string> pieces_;
  Fetcher fetcher_;
};

// A body whose size is known only at its end ends cleanly on both protocols (HTTP/1.1: the last
// chunk; HTTP/2: END_STREAM), so the client sees a complete answer, and one cut off is seen
// as incomplete. The pieces are larger than an HTTP/2 frame and than a stream's first window.
TEST(StreamedAnswers, OfUnknownSizeEndCleanlyOrAreSeenCutOff) {
  const std::vector<std::string> pieces = {std::string(100000, 'a'), std::string(1, 'b'),
                                           std::string(70000, 'c')};
  std::string whole;
  for (const std::string& piece : pieces) whole += piece;

  CliOptions options;
  StreamingService service(pieces);
  boost::asio::io_context io;
  Router router(options, service, io.get_executor());
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  start_listener(io, std::move(acceptor), router, nullptr, 16,
                 [](const std::string& reason) { ADD_FAILURE() << reason; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

  using test::HttpVersion;
  for (const HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
    for (const bool ends : {true, false}) {
      SCOPED_TRACE(std::string(version == HttpVersion::Http2 ? "h2" : "h1") +
                   (ends ? " ends" : " cut off"));
      test::HttpRequest request;
      request.url =
          "http://127.0.0.1:" + std::to_string(port) + "/v3/" + (ends ? kEnds : "c0") + "/stream";
      request.body = "{}";
      request.headers = {"Content-Type: application/json"};
      request.version = version;
      const test::HttpResponse response = test::send(request);
      if (ends) {
        EXPECT_EQ(response.error, "");
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.http_version, version == HttpVersion::Http2 ? "2" : "1.1");
        EXPECT_EQ(response.body.size(), whole.size());
        EXPECT_TRUE(response.body == whole);
        EXPECT_FALSE(response.has_header("content-length"));
        if (version == HttpVersion::Http1) {
          EXPECT_EQ(response.headers.at("transfer-encoding"), "chunked");
        }
      } else {
        EXPECT_NE(response.error, "");  // every piece came, but not the end
      }
    }
  }

  io.stop();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace quarn::transport
