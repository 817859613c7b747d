// The operators' view of a running server: its metrics, scraped by a real Prometheus (Debian's
// prometheus) and read back through its query API, and served on their own listener; and its
// access log, one line per request in either form, without keys, owners or path segments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/server.hpp"
#include "support/text.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kPrometheus = "/usr/bin/prometheus";

std::string owner_of(char digit) {
  return std::string(64, digit);
}

HttpResponse get(const std::string& url) {
  return send({.method = "GET", .url = url});
}

// The server with a metrics listener of its own on a free port.
struct MeasuredServer {
  std::uint16_t metrics_port = free_port();
  Server server = Server::start(
      {"--non-tls", "--metrics-address", "127.0.0.1:" + std::to_string(metrics_port)});

  std::string metrics_url(const std::string& path = "/metrics") const {
    return "http://127.0.0.1:" + std::to_string(metrics_port) + path;
  }
  std::string scrape() const { return get(metrics_url()).body; }
  // The value of the sample `series` (its name and labels as written), if the scrape has it.
  std::optional<double> value(const std::string& series) const {
    std::istringstream lines(scrape());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
    }
    return std::nullopt;
  }
};

// Prometheus in the foreground on a free port, scraping `target` every second, with its
// storage in `dir`.
class Prometheus {
 public:
  Prometheus(const fs::path& dir, const std::string& target) : dir_(dir) {
    std::ofstream(dir_ / "prometheus.yml") << "global:\n"
                                           << "  scrape_interval: 1s\n"
                                           << "scrape_configs:\n"
                                           << "  - job_name: quarn\n"
                                           << "    static_configs:\n"
                                           << "      - targets: ['" << target << "']\n";
    pid_ = spawn_process(kPrometheus.string(),
                         {"--config.file=" + (dir_ / "prometheus.yml").string(),
                          "--storage.tsdb.path=" + (dir_ / "data").string(),
                          "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
                         {}, dir_, dir_ / "prometheus.out", dir_ / "prometheus.err");
  }
  ~Prometheus() {
    kill(pid_, SIGTERM);
    int raw = 0;
    waitpid(pid_, &raw, 0);
  }
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;

  // The instant vector of `query`; empty while Prometheus is not up or has not scraped.
  json query(const std::string& query) const {
    const HttpResponse response =
        get("http://127.0.0.1:" + std::to_string(port_) + "/api/v1/query?query=" + query);
    const json answer = json::parse(response.body, nullptr, false);
    if (response.status != 200 || !answer.is_object() || answer.value("status", "") != "success") {
      return json::array();
    }
    return answer["data"]["result"];
  }
  std::string log() const { return read_file(dir_ / "prometheus.err"); }

 private:
  fs::path dir_;
  std::uint16_t port_ = free_port();
  int pid_ = -1;
};

// The request counter as Prometheus stores it, by route and status: a few requests of three
// routes are there after the next scrape, under the labels the server gave them and no others
// (Prometheus adds the job and the instance).
TEST(Metrics, PrometheusScrapesTheRequestCounter) {
  if (!fs::exists(kPrometheus))
    GTEST_SKIP() << "prometheus is not installed (scripts/install-deps)";
  MeasuredServer measured;
  const std::string owner = owner_of('c');
  const std::string id = create_item(measured.server, owner, {{"type", "Note"}});
  create_item(measured.server, owner, {{"type", "Note"}});
  create_item(measured.server, owner, {{"type", "Note"}});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call(measured.server, owner, "get_item", id).status, 200);
  EXPECT_EQ(get(measured.server.base_url() + "/version").status, 200);

  TempDir dir;
  Prometheus prometheus(dir.path(), "127.0.0.1:" + std::to_string(measured.metrics_port));
  json series;
  const bool scraped = eventually([&] {
    series = prometheus.query("quarn_requests_total");
    return series.size() >= 3;
  });
  ASSERT_TRUE(scraped) << prometheus.log();
  std::map<std::string, std::string> counted;
  for (const json& sample : series) {
    const json& labels = sample["metric"];
    for (const auto& [name, value] : labels.items()) {
      EXPECT_THAT((std::vector<std::string>{"__name__", "job", "instance", "route", "status"}),
                  ::testing::Contains(name));
    }
    counted[labels["route"].get<std::string>() + " " + labels["status"].get<std::string>()] =
        sample["value"][1].get<std::string>();
  }
  EXPECT_EQ(counted, (std::map<std::string, std::string>{
                         {"create_item 200", "3"}, {"get_item 200", "2"}, {"version 200", "1"}}));
}

// GET /metrics and nothing else, on the listener of its own; the client listener does not
// serve it.
TEST(Metrics, TheListenerAnswersGetMetricsOnly) {
  MeasuredServer measured;
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> body;
    long status;
  };
  const std::vector<Case> cases = {
      {"GET", "/metrics", std::nullopt, 200},
      {"GET", "/metrics?x=1", std::nullopt, 200},
      {"GET", "/", std::nullopt, 404},
      {"GET", "/metrics/x", std::nullopt, 404},
      {"POST", "/metrics", std::string("{}"), 404},
      {"HEAD", "/metrics", std::nullopt, 404},
  };
  for (const Case& c : cases) {
    const HttpResponse response =
        send({.method = c.method, .url = measured.metrics_url(c.path), .body = c.body});
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path << " " << response.error;
    if (c.status == 200) {
      EXPECT_EQ(response.headers.at("content-type"), "text/plain; version=0.0.4; charset=utf-8");
      EXPECT_THAT(response.body, HasSubstr("# TYPE quarn_requests_total counter\n"));
    }
  }
  EXPECT_EQ(get(measured.server.base_url() + "/metrics").status, 404);
}

// A metrics address that cannot be bound, or an access log that cannot be opened, stops the
// start as a client port that cannot be bound does.
TEST(Metrics, StartFailsWithoutItsListenerOrItsAccessLog) {
  const std::uint16_t port = free_port();
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--metrics-address", "127.0.0.1:" + std::to_string(port)},
       "error binding to 127.0.0.1:" + std::to_string(port) + ": Address already in use"},
      {{"--access-log", "missing/access.log"},
       "Failed to open the access log: missing/access.log: No such file or directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--non-tls", "--owners", "ANY", "--port",
                                     std::to_string(port)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Exit exit = Server::run(args);
    EXPECT_EQ(exit.status, 2) << c.says;
    EXPECT_THAT(exit.stderr_text, HasSubstr(c.says));
  }
}

// What the database side counts: derivations, warm connections, commits, files both ways, and a
// long poll while it waits. None of it names the owner or the key.
TEST(Metrics, TheDatabaseSideIsCounted) {
  MeasuredServer measured;
  const std::string owner = owner_of('d');
  const std::string content = "the content of a stored file";
  const std::string digest = sha256(content);
  create_item(measured.server, owner, {{"type", "File"}, {"sha256", digest}});
  HttpRequest upload;
  upload.url =
      measured.server.base_url() + "/v3/" + owner + "/upload_file/" + kTestKey + "/" + digest;
  upload.body = content;
  upload.headers = {"Content-Type: application/octet-stream"};
  ASSERT_EQ(send(upload).status, 200);
  ASSERT_EQ(call(measured.server, owner, "get_file", {{"sha256", digest}}).body, content);

  EXPECT_EQ(measured.value("quarn_uploads_total"), 1);
  EXPECT_EQ(measured.value("quarn_upload_bytes_total"), content.size());
  EXPECT_EQ(measured.value("quarn_downloads_total"), 1);
  EXPECT_EQ(measured.value("quarn_download_bytes_total"), content.size());
  EXPECT_EQ(measured.value("quarn_requests_total{route=\"upload_file\",status=\"200\"}"), 1);
  EXPECT_EQ(measured.value("quarn_received_bytes_total{route=\"upload_file\"}"), content.size());
  EXPECT_EQ(measured.value("quarn_sent_bytes_total{route=\"get_file\"}"), content.size());
  EXPECT_EQ(measured.value("quarn_key_derivations_total"), 1);
  EXPECT_EQ(measured.value("quarn_key_derivations_queued"), 0);
  EXPECT_EQ(measured.value("quarn_database_connections_idle"), 1);
  EXPECT_EQ(measured.value("quarn_database_connections_open"), 1);
  // create_item and upload_file's own commit.
  EXPECT_EQ(measured.value("quarn_commit_duration_seconds_count"), 2);

  const std::string next =
      json::parse(call(measured.server, owner, "changes", json::object()).body)["next"];
  std::future<HttpResponse> waiting = std::async(std::launch::async, [&] {
    return call(measured.server, owner, "changes", {{"since", next}, {"waitMs", 20000}});
  });
  EXPECT_TRUE(eventually([&] { return measured.value("quarn_waiting_requests") == 1; }));
  create_item(measured.server, owner, {{"type", "Note"}});
  EXPECT_EQ(waiting.get().status, 200);
  EXPECT_EQ(measured.value("quarn_waiting_requests"), 0);

  const std::string text = measured.scrape();
  for (const std::string& secret : {owner, std::string(kTestKey), digest}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
}

// One line per request, in either form: the route that answered by its name (a body that did not
// decode is answered by the catch-all), the owner its path named by its tag (its lower-case
// spelling's digest, whatever the request's case), and never a key, an owner or the upload
// route's path segments.
TEST(AccessLog, OneLinePerRequestWithoutKeysOwnersOrPaths) {
  const std::string owner = owner_of('e');
  const std::string tag = sha256(owner).substr(0, 8);
  const std::string content = "uploaded";
  const std::string digest = sha256(content);
  for (const std::string form : {"plain", "json"}) {
    SCOPED_TRACE(form);
    Server server =
        Server::start({"--non-tls", "--access-log", "access.log", "--access-log-format", form});
    EXPECT_EQ(get(server.base_url() + "/version").status, 200);
    create_item(server, upper(owner), {{"type", "File"}, {"sha256", digest}});
    HttpRequest upload;
    upload.url = server.base_url() + "/v3/" + owner + "/upload_file/" + kTestKey + "/" + digest;
    upload.body = content;
    upload.headers = {"Content-Type: application/octet-stream"};
    EXPECT_EQ(send(upload).status, 200);
    EXPECT_EQ(post(server, "/v3/" + owner + "/get_item", "{not json").status, 404);
    EXPECT_EQ(
        post(server, "/v3/" + owner + "/get_item", envelope("x").dump(), HttpVersion::Http2).status,
        200);

    const fs::path log = server.workdir() / "access.log";
    std::vector<std::string> lines;
    EXPECT_TRUE(eventually([&] {
      std::istringstream text(read_file(log));
      lines.clear();
      for (std::string line; std::getline(text, line);) lines.push_back(line);
      return lines.size() == 5;
    })) << read_file(log);
    ASSERT_EQ(lines.size(), 5u);
    struct Expected {
      std::string method, route, owner;
      unsigned status;
    };
    const std::vector<Expected> expected = {{"GET", "version", "", 200},
                                            {"POST", "create_item", tag, 200},
                                            {"POST", "upload_file", tag, 200},
                                            {"POST", "not_found", tag, 404},
                                            {"POST", "get_item", tag, 200}};
    // A line is written once its answer has gone out, which may be after the client has read
    // that answer and sent its next request on another connection: lines are matched by route.
    std::map<std::string, Expected> by_route;
    for (const Expected& entry : expected) by_route.emplace(entry.route, entry);
    for (const std::string& line : lines) {
      for (const std::string& secret : {owner, upper(owner), std::string(kTestKey), digest}) {
        EXPECT_THAT(line, Not(HasSubstr(secret)));
      }
      std::vector<std::string> fields;
      if (form == "json") {
        const json object = json::parse(line, nullptr, false);
        ASSERT_TRUE(object.is_object()) << line;
        for (const char* name : {"time", "peer", "method", "route"}) {
          fields.push_back(object[name].get<std::string>());
        }
        fields.push_back(object["owner"].is_null() ? "-" : object["owner"].get<std::string>());
        fields.push_back(std::to_string(object["status"].get<unsigned>()));
      } else {
        std::istringstream words(line);
        for (std::string word; words >> word;) fields.push_back(word);
        ASSERT_EQ(fields.size(), 9u) << line;
      }
      EXPECT_THAT(fields[0], ::testing::MatchesRegex(
                                 R"(20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-9:]{8}\.[0-9]{3}Z)"));
      EXPECT_THAT(fields[1], ::testing::StartsWith("127.0.0.1:"));
      const auto found = by_route.find(fields[3]);
      ASSERT_NE(found, by_route.end()) << line;
      const Expected want = found->second;
      by_route.erase(found);
      EXPECT_EQ(fields[2], want.method) << line;
      EXPECT_EQ(fields[4], want.owner.empty() ? "-" : want.owner) << line;
      EXPECT_EQ(fields[5], std::to_string(want.status)) << line;
    }
  }
}

}  // namespace
}  // namespace quarn::test
