// Several instances behind nginx, with the shipped configuration: nginx terminates TLS and picks
// the instance by the owner in the path, so each owner's requests always reach the instance
// that holds its database; an instance that is down is not replaced by another for its owners,
// and taking one out of the configuration moves only its owners. Its access log holds no
// database key, and it passes on bodies sent without their length.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "support/server.hpp"
#include "support/text.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kNginx = "/usr/sbin/nginx";
constexpr int kInstances = 3;
// Enough owners that each instance gets some whatever the ports hash to.
constexpr int kOwners = 30;

void replace_once(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "the nginx configuration no longer has: " << from;
  text.replace(at, from.size(), to);
}

std::string owner_name(int i) {
  char text[65];
  snprintf(text, sizeof text, "%064x", 0x5ca1e000 + i);
  return text;
}

// nginx in the foreground with the shipped configuration, pointed at `ports` and listening with
// a test certificate on 127.0.0.1:port().
class Nginx {
 public:
  Nginx(const fs::path& dir, const std::vector<std::uint16_t>& ports) : dir_(dir) {
    // nginx spools large bodies and answers there, from its workers (nobody, when the test runs
    // as root), which must reach it: a directory of its own, not one below the test's.
    fs::permissions(spool_.path(), fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    write_test_certificate(dir_, "pkcs8");
    std::string site = read_file(QUARN_NGINX_CONF);
    const std::string shipped[kInstances] = {"127.0.0.1:3031", "127.0.0.1:3032", "127.0.0.1:3033"};
    // An instance left out of `ports` is left out of the configuration.
    for (int i = 0; i < kInstances; ++i) {
      const std::string line = "    server " + shipped[i] + " max_fails=0;\n";
      replace_once(
          site, line,
          ports[i] ? "    server 127.0.0.1:" + std::to_string(ports[i]) + " max_fails=0;\n" : "");
    }
    replace_once(site, "listen 443 ssl http2;",
                 "listen 127.0.0.1:" + std::to_string(port_) + " ssl http2;");
    replace_once(site, "listen [::]:443 ssl http2;", "");
    replace_once(site, "/etc/ssl/certs/quarn.example.org.crt",
                 (dir_ / "data/certs/quarn.crt").string());
    replace_once(site, "/etc/ssl/private/quarn.example.org.key",
                 (dir_ / "data/certs/quarn.key").string());
    replace_once(site, "/var/log/nginx/quarn-access.log", (dir_ / "access.log").string());
    std::ofstream(dir_ / "quarn-owners.conf") << site;

    const std::string tmp = spool_.path().string();
    std::ofstream(dir_ / "nginx.conf")
        << (geteuid() == 0 ? "user nobody nogroup;\n" : "") << "worker_processes 1;\n"
        << "pid " << (dir_ / "nginx.pid").string() << ";\n"
        << "error_log " << (dir_ / "error.log").string() << ";\n"
        << "events { worker_connections 64; }\n"
        << "http {\n"
        << "  access_log off;\n"
        << "  client_body_temp_path " << tmp << "/body;\n"
        << "  proxy_temp_path " << tmp << "/proxy;\n"
        << "  fastcgi_temp_path " << tmp << "/fastcgi;\n"
        << "  uwsgi_temp_path " << tmp << "/uwsgi;\n"
        << "  scgi_temp_path " << tmp << "/scgi;\n"
        << "  include " << (dir_ / "quarn-owners.conf").string() << ";\n"
        << "}\n";

    pid_ = spawn_process(kNginx,
                         {"-p", dir_.string(), "-c", (dir_ / "nginx.conf").string(), "-e",
                          (dir_ / "error.log").string(), "-g", "daemon off;"},
                         {}, dir_, dir_ / "nginx.out", dir_ / "nginx.err");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (send({.method = "GET", .url = url("/version")}).status != 200) {
      int raw = 0;
      const bool ended = waitpid(pid_, &raw, WNOHANG) == pid_;
      if (ended) pid_ = -1;
      if (ended || std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "nginx did not come up:\n"
                      << read_file(dir_ / "nginx.err") << read_file(dir_ / "error.log");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    up_ = true;
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);  // the master stops its workers
    int raw = 0;
    waitpid(pid_, &raw, 0);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool up() const { return up_; }
  // The access log's lines that hold `text`, once there are `count` of them (nginx writes a line
  // once the answer is on its way); those there after a while otherwise.
  std::vector<std::string> access_log(const std::string& text, std::size_t count) const {
    std::vector<std::string> found;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      found.clear();
      std::istringstream lines(read_file(dir_ / "access.log"));
      for (std::string line; std::getline(lines, line);) {
        if (line.find(text) != std::string::npos) found.push_back(line);
      }
      if (found.size() >= count || std::chrono::steady_clock::now() > deadline) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  fs::path dir_;
  TempDir spool_;
  std::uint16_t port_ = free_port();
  int pid_ = -1;
  bool up_ = false;
};

class ScaleOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kNginx)) GTEST_SKIP() << "nginx is not installed (scripts/install-deps)";
    for (int i = 0; i < kInstances; ++i) {
      workdirs_.push_back(instance_dirs_[i].path());
      instances_.push_back(
          std::make_unique<Server>(Server::start({"--non-tls"}, {}, workdirs_.back())));
    }
  }

  std::vector<std::uint16_t> ports() const {
    std::vector<std::uint16_t> found;
    for (const auto& instance : instances_) found.push_back(instance ? instance->port() : 0);
    return found;
  }

  HttpResponse call(const Nginx& nginx, const std::string& owner, const std::string& endpoint,
                    const json& payload) {
    return send({.url = nginx.url("/v3/" + owner + "/" + endpoint),
                 .body = envelope(payload).dump(),
                 .headers = {"Content-Type: application/json"}});
  }

  // The instances whose data holds a database of `owner`.
  std::vector<int> holders(const std::string& owner) const {
    std::vector<int> found;
    for (int i = 0; i < kInstances; ++i) {
      if (fs::exists(workdirs_[i] / "data" / "db" / (owner + ".db3"))) found.push_back(i);
    }
    return found;
  }

  TempDir nginx_dir_;
  // The instances' data outlives an instance that is stopped.
  TempDir instance_dirs_[kInstances];
  std::vector<std::unique_ptr<Server>> instances_;
  std::vector<fs::path> workdirs_;
};

TEST_F(ScaleOutTest, EachOwnerStaysOnItsInstanceAndOnlyARemovedInstancesOwnersMove) {
  std::map<std::string, std::string> item_of;  // owner -> its item's id
  std::map<std::string, int> home;             // owner -> the instance holding it
  std::vector<int> owners_per_instance(kInstances, 0);
  {
    Nginx nginx(nginx_dir_.path() / "all", ports());
    ASSERT_TRUE(nginx.up());
    for (int i = 0; i < kOwners; ++i) {
      const std::string owner = owner_name(i);
      const HttpResponse created = call(nginx, owner, "create_item", {{"type", "Person"}});
      ASSERT_EQ(created.status, 200) << created.body;
      item_of[owner] = json::parse(created.body).get<std::string>();
      const std::vector<int> held = holders(owner);
      ASSERT_EQ(held.size(), 1u) << owner;
      home[owner] = held[0];
      ++owners_per_instance[held[0]];
    }
    for (int i = 0; i < kInstances; ++i) EXPECT_GT(owners_per_instance[i], 0) << "instance " << i;

    // Every request of an owner reaches the instance with its data.
    for (int round = 0; round < 3; ++round) {
      for (const auto& [owner, id] : item_of) {
        const HttpResponse found = call(nginx, owner, "get_item", id);
        ASSERT_EQ(found.status, 200) << found.body;
        EXPECT_EQ(json::parse(found.body).at(0)["id"], id) << owner;
        EXPECT_EQ(holders(owner), std::vector<int>{home[owner]}) << owner;
      }
    }

    // An instance that is down: its owners fail instead of getting an empty database elsewhere;
    // the others carry on.
    instances_[1].reset();
    for (const auto& [owner, id] : item_of) {
      const HttpResponse answer = call(nginx, owner, "get_item", id);
      if (home[owner] == 1) {
        EXPECT_EQ(answer.status, 502) << owner << ": " << answer.body;
      } else {
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(json::parse(answer.body).at(0)["id"], id) << owner;
      }
      EXPECT_EQ(holders(owner), std::vector<int>{home[owner]}) << owner;
    }
  }

  // Instance 1 taken out of the configuration: only its owners land elsewhere, where their data
  // is not (until their files are moved there).
  Nginx nginx(nginx_dir_.path() / "two", ports());
  ASSERT_TRUE(nginx.up());
  for (const auto& [owner, id] : item_of) {
    const HttpResponse answer = call(nginx, owner, "get_item", id);
    ASSERT_EQ(answer.status, 200) << answer.body;
    if (home[owner] == 1) {
      EXPECT_EQ(answer.body, "[]") << owner;
      const std::vector<int> held = holders(owner);
      ASSERT_EQ(held.size(), 2u) << owner;
      EXPECT_NE(held[0] == 1 ? held[1] : held[0], 1);
    } else {
      EXPECT_EQ(json::parse(answer.body).at(0)["id"], id) << owner;
      EXPECT_EQ(holders(owner), std::vector<int>{home[owner]}) << owner;
    }
  }
}

// The balancer hashes the owner as the server names it, in lower case: every spelling of an owner
// reaches the instance that holds its one database.
TEST_F(ScaleOutTest, EverySpellingOfAnOwnerReachesItsOneInstance) {
  Nginx nginx(nginx_dir_.path() / "case", ports());
  ASSERT_TRUE(nginx.up());
  for (int i = 0; i < kOwners; ++i) {
    const std::string owner = owner_name(i);
    std::string mixed = owner;
    for (std::size_t at = 0; at < mixed.size(); at += 2) {
      mixed[at] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[at])));
    }
    const HttpResponse created = call(nginx, upper(owner), "create_item", {{"type", "Person"}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = json::parse(created.body).get<std::string>();
    for (const std::string& spelling : {owner, mixed}) {
      const HttpResponse found = call(nginx, spelling, "get_item", id);
      ASSERT_EQ(found.status, 200) << found.body;
      ASSERT_NE(found.body, "[]") << spelling << " reached another instance";
      EXPECT_EQ(json::parse(found.body).at(0)["id"], id) << spelling;
    }
    EXPECT_EQ(holders(owner).size(), 1u) << owner;
  }
}

// A stream of changes through the balancer brings each change as it commits, not once a buffer
// of the balancer's has filled.
TEST_F(ScaleOutTest, AStreamThroughTheBalancerBringsEachChangeAsItCommits) {
  Nginx nginx(nginx_dir_.path() / "stream", ports());
  ASSERT_TRUE(nginx.up());
  const std::string owner = owner_name(0);
  const HttpResponse end = call(nginx, owner, "changes", {{"limit", 10000}});
  ASSERT_EQ(end.status, 200) << end.body;
  const json since = json::parse(end.body)["next"];

  std::atomic<bool> opened = false;
  HttpRequest request{
      .url = nginx.url("/v3/" + owner + "/changes"),
      .body = envelope({{"since", since}, {"stream", true}}).dump(),
      .headers = {"Content-Type: application/json"},
      .enough = [](const std::string& body) { return body.find("\n\n") != std::string::npos; },
      .opened = &opened,
  };
  auto streamed = std::async(std::launch::async, [&] { return send(request); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!opened && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(opened);
  const HttpResponse created = call(nginx, owner, "create_item", {{"type", "Person"}});
  ASSERT_EQ(created.status, 200) << created.body;
  ASSERT_EQ(streamed.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the change did not come through";
  const HttpResponse answer = streamed.get();
  EXPECT_EQ(answer.status, 200) << answer.error;
  EXPECT_NE(answer.body.find(json::parse(created.body).get<std::string>()), std::string::npos)
      << answer.body;
}

// An upload's key in its path is masked in the access log as "-", the form with the key in the
// head, whatever the route's spelling; the line keeps the digest, the owner and the instance.
TEST_F(ScaleOutTest, TheAccessLogHoldsNoKey) {
  Nginx nginx(nginx_dir_.path() / "log", ports());
  ASSERT_TRUE(nginx.up());
  const std::string owner = owner_name(0);
  const std::string content = "the content of a file";
  const std::string digest = sha256(content);
  ASSERT_EQ(call(nginx, owner, "create_item", {{"type", "File"}, {"sha256", digest}}).status, 200);
  struct Upload {
    std::string route, key;
    std::vector<std::string> headers;
    long status;
  };
  const Upload uploads[] = {
      {"upload_file", kTestKey, {}, 200},
      {"upload_file", "-", {"Authorization: Bearer " + std::string(kTestKey)}, 409},
      {"Upload_File", kTestKey, {}, 404},
  };
  for (const Upload& upload : uploads) {
    const HttpResponse answer = send(
        {.url = nginx.url("/v3/" + owner + "/" + upload.route + "/" + upload.key + "/" + digest),
         .body = content,
         .headers = upload.headers});
    EXPECT_EQ(answer.status, upload.status) << upload.route << ": " << answer.body;
  }

  // The owner's lines: the File item's, then the uploads'.
  const std::vector<std::string> lines =
      nginx.access_log("/v3/" + owner + "/", 1 + std::size(uploads));
  ASSERT_EQ(lines.size(), 1 + std::size(uploads));
  for (std::size_t i = 0; i < std::size(uploads); ++i) {
    const std::string& line = lines[1 + i];
    EXPECT_EQ(line.find(kTestKey), std::string::npos) << line;
    EXPECT_NE(line.find("\"POST /v3/" + owner + "/" + uploads[i].route + "/-/" + digest +
                        " HTTP/1.1\" " + std::to_string(uploads[i].status)),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("owner=" + owner + " instance=127.0.0.1:"), std::string::npos) << line;
  }
}

// A body sent without its length (HTTP/1.1 chunks, HTTP/2 without Content-Length), which an
// instance does not take, is read whole by nginx and passed on with its length: a JSON request,
// and an upload larger than what nginx keeps in memory.
TEST_F(ScaleOutTest, ABodyWithoutItsLengthIsPassedOnWithIt) {
  Nginx nginx(nginx_dir_.path() / "unsized", ports());
  ASSERT_TRUE(nginx.up());
  const std::string owner = owner_name(1);
  for (HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
    SCOPED_TRACE(version == HttpVersion::Http1 ? "h1" : "h2");
    // Beyond the 5 MiB nginx holds in memory; one content per transport.
    const std::string content(6 * 1024 * 1024 + 1, version == HttpVersion::Http1 ? '1' : '2');
    const std::string digest = sha256(content);
    const HttpResponse declared =
        send({.url = nginx.url("/v3/" + owner + "/create_item"),
              .body = envelope({{"type", "File"}, {"sha256", digest}}).dump(),
              .headers = {"Content-Type: application/json"},
              .version = version,
              .chunked = true});
    ASSERT_EQ(declared.status, 200) << declared.body;

    const HttpResponse uploaded =
        send({.url = nginx.url("/v3/" + owner + "/upload_file/-/" + digest),
              .body = content,
              .headers = {"Authorization: Bearer " + std::string(kTestKey)},
              .version = version,
              .chunked = true});
    EXPECT_EQ(uploaded.status, 200) << uploaded.body;
    const HttpResponse downloaded = call(nginx, owner, "get_file", {{"sha256", digest}});
    EXPECT_EQ(downloaded.status, 200);
    EXPECT_TRUE(downloaded.body == content);
  }
}

}  // namespace
}  // namespace quarn::test
