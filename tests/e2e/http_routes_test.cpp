// The route chain of the real server, over HTTP/1.1, HTTPS and HTTP/2, and the start-up
// failures of the listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/server.hpp"
#include "support/text.hpp"

namespace quarn::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Decodes, but the key holds a character no key may hold: the handler fails on the credential at
// once.
const std::string kBadKeyEnvelope =
    R"({"auth":{"type":"ClientAuth","databaseKey":"not-a-key"},"payload":"x"})";

// A body left as nullopt keeps "no body" apart from an empty one, which the tables below rely on.
// The path is appended to the base URL as it stands, so it has to start with a slash.
HttpResponse request(const Server& server, std::string method, const std::string& path,
                     std::optional<std::string> body = std::nullopt,
                     std::vector<std::string> headers = {},
                     HttpVersion version = HttpVersion::Http1) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = server.base_url() + path;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.version = version;
  return send(r);
}

// A missing header gives "" instead of an exception, so a comparison simply fails. The lookup
// relies on header names being stored in lower case.
std::string content_type(const HttpResponse& response) {
  auto found = response.headers.find("content-type");
  return found == response.headers.end() ? "" : found->second;
}

// The version is JSON in its content although it is served as text/plain. Parsing runs without
// exceptions, so a body that is not JSON gives a discarded value and stops at the is_object check.
// That ASSERT leaves this helper only; the calling test goes on.
void expect_version(const HttpResponse& response, const std::string& http_version) {
  EXPECT_EQ(response.status, 200) << response.error;
  EXPECT_EQ(response.http_version, http_version);
  EXPECT_EQ(content_type(response), "text/plain; charset=utf-8");
  auto version = nlohmann::json::parse(response.body, nullptr, false);
  ASSERT_TRUE(version.is_object()) << response.body;
  EXPECT_TRUE(version.contains("package_version"));
  EXPECT_TRUE(version.contains("git_describe"));
}

// The exact body matters as much as the status: a request that reached a handler fails with a text
// starting "Failure: ", and a shared server answers 404 with an empty body, so neither passes
// here.
void expect_not_found(const HttpResponse& response) {
  EXPECT_EQ(response.status, 404) << response.error;
  EXPECT_EQ(response.body, "Endpoint not found");
  EXPECT_EQ(content_type(response), "text/plain; charset=utf-8");
}

TEST(HttpRoutes, VersionOverEveryTransport) {
  Server plain = Server::start({"--non-tls"});
  expect_version(request(plain, "GET", "/version"), "1.1");
  expect_version(request(plain, "GET", "/version", std::nullopt, {}, HttpVersion::Http2), "2");

  for (const char* key_form : {"pkcs8", "pkcs1"}) {
    SCOPED_TRACE(key_form);
    // Declared before the server so that, with destruction in reverse order, the directory
    // outlives the server started in it.
    TempDir dir;
    write_test_certificate(dir.path(), key_form);
    Server tls = Server::start({}, {}, dir.path());
    EXPECT_THAT(tls.log(), HasSubstr("listening on https://"));
    expect_version(request(tls, "GET", "/version"), "1.1");
    expect_version(request(tls, "GET", "/version", std::nullopt, {}, HttpVersion::Http2), "2");
  }
}

// Every HTTPS answer, on both protocols, tells a browser to come back over HTTPS only:
// a success, a failure and a refusal of the route chain alike. Plain HTTP answers never do.
TEST(HttpRoutes, HttpsAnswersCarryStrictTransportSecurity) {
  // Each row pairs start-up arguments with the header value expected from them; nullopt means that
  // the header must be absent. Without an argument the value is 365 days in seconds, 365 * 86400 =
  // 31536000, and a setting of 0 drops the header altogether instead of sending max-age=0.
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> header;
  } servers[] = {
      {{}, "max-age=31536000"},
      {{"--hsts-seconds", "600"}, "max-age=600"},
      {{"--hsts-seconds", "0"}, std::nullopt},
      {{"--non-tls"}, std::nullopt},
  };
  for (const auto& s : servers) {
    SCOPED_TRACE(::testing::PrintToString(s.args));
    TempDir dir;
    // Written for the --non-tls row too, which shows that the mere presence of a certificate does
    // not bring the header.
    write_test_certificate(dir.path(), "pkcs8");
    Server server = Server::start(s.args, {}, dir.path());
    for (HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
      // The three answers are a success, a failure from inside a handler and a 404 from the route
      // chain. All of them are fetched before the loop body first runs.
      for (const HttpResponse& answer :
           {request(server, "GET", "/version", std::nullopt, {}, version),
            post(server, "/v3/0a/get_item", kBadKeyEnvelope, version),
            request(server, "GET", "/nothing", std::nullopt, {}, version)}) {
        // Status 0 is what a request without any HTTP answer leaves. Such a response has no
        // headers, so without this check it would pass in the rows that expect none.
        ASSERT_NE(answer.status, 0) << answer.error;
        const auto found = answer.headers.find("strict-transport-security");
        // Comparing optionals covers a missing header, an unexpected one and a wrong value in one
        // step.
        EXPECT_EQ(found == answer.headers.end() ? std::nullopt : std::optional(found->second),
                  s.header)
            << answer.status;
      }
    }
  }
}

// TLS 1.3, and on TLS 1.2 only ECDHE key exchange with an AEAD cipher.
TEST(HttpRoutes, TlsOffersOnlyModernSuites) {
  TempDir dir;
  write_test_certificate(dir.path(), "pkcs8");
  const Server tls = Server::start({}, {}, dir.path());
  // The flag tells whether a client limited to that TLS 1.2 suite must get an answer. The accepted
  // rows also show that the server is up, so the zeros of the refused rows are not just a dead
  // listener.
  const std::vector<std::pair<std::string, bool>> suites = {
      {"AES128-SHA", false},            // static RSA, CBC
      {"AES256-GCM-SHA384", false},     // static RSA
      {"ECDHE-RSA-AES128-SHA", false},  // CBC
      {"ECDHE-RSA-AES128-GCM-SHA256", true},
      {"ECDHE-RSA-AES256-GCM-SHA384", true},
      {"ECDHE-RSA-CHACHA20-POLY1305", true},
  };
  for (const auto& [suite, accepted] : suites) {
    HttpRequest r;
    r.method = "GET";
    r.url = tls.base_url() + "/version";
    r.tls12_ciphers = suite;
    const HttpResponse response = send(r);
    // A refused suite ends in the handshake, before any HTTP is exchanged, which is why 0 is
    // expected and not an error status.
    EXPECT_EQ(response.status, accepted ? 200 : 0) << suite << ": " << response.error;
  }
}

// One request of a table: what is sent, and a name for the failure message.
struct Case {
  const char* name;
  const char* method;
  const char* path;
  // nullopt sends no body at all, while "" is a body of length zero.
  std::optional<std::string> body;
  std::vector<std::string> headers;
};

TEST(HttpRoutes, RequestsNoRouteAcceptsGetNotFound) {
  Server server = Server::start({"--non-tls"});
  // Most rows take a request that would be served and spoil one part of it: the method, the body,
  // the content type or the path. The text/plain row, for example, sends the very envelope that
  // reaches a handler in the next test.
  const Case cases[] = {
      {"version by POST", "POST", "/version", "", {}},
      {"wrong method", "GET", "/v3/0a/get_item", std::nullopt, {}},
      {"body not JSON", "POST", "/v3/0a/get_item", "not json", {}},
      {"text/plain body", "POST", "/v3/0a/get_item", kBadKeyEnvelope, {"Content-Type: text/plain"}},
      {"empty owner", "POST", "/v3//get_item", kBadKeyEnvelope, {}},
      {"upload without its segments", "POST", "/v3/0a/upload_file", "raw", {}},
      {"path of no route", "GET", "/nothing", std::nullopt, {}},
      {"pre-flight without Origin", "OPTIONS", "/anything", std::nullopt, {}},
  };
  // The same server takes the whole table twice, so both protocols must refuse alike.
  for (HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      HttpResponse response = request(server, c.method, c.path, c.body, c.headers, version);
      expect_not_found(response);
      EXPECT_FALSE(response.has_header("access-control-allow-origin"));
    }
  }
  // HEAD /version: the version's head, without its body.
  HttpResponse head = request(server, "HEAD", "/version");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // Without a Content-Length the body size is unknown, so no data route takes the request.
  HttpRequest chunked;
  // Path and body are those of a request that does reach its handler when its length is declared,
  // so the chunked transfer is what makes the difference.
  chunked.url = server.base_url() + "/v3/0a/get_item";
  chunked.body = kBadKeyEnvelope;
  chunked.chunked = true;
  expect_not_found(send(chunked));
}

TEST(HttpRoutes, DataRoutesReachTheirHandlers) {
  Server server = Server::start({"--non-tls"});
  for (HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
    HttpResponse failure = post(server, "/v3/0a/get_item", kBadKeyEnvelope, version);
    // The exact status is left open; a status other than 404 together with the "Failure: " prefix
    // is enough to show that the route matched and its handler ran.
    EXPECT_NE(failure.status, 404);
    EXPECT_THAT(failure.body, StartsWith("Failure: "));
    EXPECT_EQ(content_type(failure), "text/plain; charset=utf-8");

    // An upload carries its key and hash as path segments and its content as the raw body, so
    // neither JSON nor a JSON content type is needed for the route to match.
    HttpResponse upload = request(server, "POST", "/v3/0a/upload_file/not-a-key/ab", "raw bytes",
                                  {"Content-Type: image/png"}, version);
    EXPECT_NE(upload.status, 404);
    EXPECT_THAT(upload.body, StartsWith("Failure: "));
  }
  // Waits for the line, since nothing here orders its arrival in the log before the answers.
  EXPECT_TRUE(server.wait_for_log("Returning HTTP failure "));

  // The owner segment is used as sent: a percent sign is not an escape, and no owner key has one.
  HttpResponse refused =
      post(server, "/v3/0a%41/create_item", envelope({{"type", "Person"}}).dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Failure: Invalid owner");
  // Both possible names are checked: the segment as sent, and the one that decoding would give,
  // since %41 is "A" and 0aA in lower case is 0aa.
  EXPECT_FALSE(std::filesystem::exists(server.workdir() / "data/db/0a%41.db3"));
  EXPECT_FALSE(std::filesystem::exists(server.workdir() / "data/db/0aa.db3"));
}

TEST(HttpRoutes, OversizedContentLengthIsAnsweredBeforeTheBody) {
  Server server = Server::start({"--non-tls"});
  {
    // Only the head is sent. The declared length is one byte over 5 * 1024 * 1024 = 5242880, and a
    // server that waited for the body before answering would leave this read without its text.
    RawConnection connection(server.port());
    connection.send(
        "POST /v3/0a/create_item HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 5242881\r\n\r\n");
    std::string answer = connection.read_until("Endpoint not found", 5);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 404"));
    EXPECT_THAT(answer, HasSubstr("Endpoint not found"));
  }
  {
    // At the limit the server waits for the body, and answers once it has all of it.
    RawConnection connection(server.port());
    std::string body = kBadKeyEnvelope;
    // Spaces after the closing brace are still valid JSON, so the padded body has exactly the
    // declared length and goes on to fail on its key, not on its syntax.
    body.resize(5242880, ' ');
    connection.send(
        "POST /v3/0a/get_item HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5242880\r\n\r\n");
    // Silence after the head shows that the request was not refused early. The request also names
    // no Content-Type, and still reaches its handler.
    EXPECT_EQ(connection.read_all(0.3), "");
    connection.send(body);
    std::string answer = connection.read_until("Failure: ", 10);
    // Any answer other than 404 proves that the limit is inclusive: 5242880 bytes are taken and
    // 5242881 are not.
    EXPECT_THAT(answer, Not(StartsWith("HTTP/1.1 404")));
    EXPECT_THAT(answer, HasSubstr("Failure: "));
  }
}

// Every path under the directory.
std::set<std::string> tree(const std::filesystem::path& dir) {
  // Relative paths in a sorted set make two snapshots comparable whatever order the directory is
  // walked in. Only names are recorded, so a change of content or size would not show.
  std::set<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    paths.insert(entry.path().lexically_relative(dir).string());
  }
  return paths;
}

// An owner names files: a text that is no owner key is refused from the head, whatever the
// owners admitted, and nothing of it reaches the disk.
TEST(HttpRoutes, OwnersThatAreNoOwnerKeysTouchNoFile) {
  Server server = Server::start({"--non-tls"});
  // Taken once the server is up, so that files made during start-up count as already there.
  const std::set<std::string> before = tree(server.workdir() / "data");
  const std::string body = envelope({{"type", "Person"}}).dump();
  // "a" and "abc" hold only hex digits but an odd number of them, "0g" has the right length but a
  // wrong digit, and the 130 letters are even in number yet still refused. The others are names
  // with a meaning to paths, options, patterns or devices, and bytes that are not UTF-8.
  const std::vector<std::string> owners = {
      "..", "-rf", "*", "con", "\xff\xfe", "a", "abc", "0g", std::string(130, 'a'),
  };
  const std::vector<std::string> routes = {
      "create_item", "upload_file/" + std::string(kTestKey) + "/" + sha256("x"), "restore"};
  for (const std::string& owner : owners) {
    for (const std::string& route : routes) {
      SCOPED_TRACE(owner + " " + route);
      // A raw connection puts the owner on the wire byte for byte; an HTTP client might normalise
      // ".." or reject the bytes that are not UTF-8 before sending.
      RawConnection connection(server.port());
      connection.send("POST /v3/" + owner + "/" + route +
                      " HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                      "Authorization: Bearer " +
                      kTestKey + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      body);
      const std::string answer = connection.read_until("Failure: Invalid owner", 10);
      EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
      // The blank line in the expected text ties the message to the very start of the body.
      EXPECT_THAT(answer, HasSubstr("\r\n\r\nFailure: Invalid owner"));
    }
  }
  // One comparison after all 9 * 3 = 27 requests is enough, because a file left by any of them
  // would still be in the tree.
  EXPECT_EQ(tree(server.workdir() / "data"), before);
}

TEST(HttpRoutes, CrossOriginHeadersAndPreflight) {
  Server server = Server::start({"--non-tls", "--insecure-http-headers"});
  EXPECT_THAT(server.log(), HasSubstr("Adding insecure http headers Access-Control-Allow-Origin "
                                      "header as per CLI option"));
  for (HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
    HttpResponse failure = post(server, "/v3/0a/get_item", kBadKeyEnvelope, version);
    EXPECT_THAT(failure.body, StartsWith("Failure: "));
    // The subscript inserts an empty string when the header is missing, so its absence shows as a
    // mismatch with "*"; this is why the response is not const.
    EXPECT_EQ(failure.headers["access-control-allow-origin"], "*");
    HttpResponse version_answer = request(server, "GET", "/version", std::nullopt, {}, version);
    EXPECT_EQ(version_answer.headers["access-control-allow-origin"], "*");

    // The option covers answers of routes and handlers; a path that matched no route stays without
    // the header.
    HttpResponse missing = request(server, "GET", "/nothing", std::nullopt, {}, version);
    expect_not_found(missing);
    EXPECT_FALSE(missing.has_header("access-control-allow-origin"));

    // The Origin header is what makes this a pre-flight. Any path will do, since no route is
    // looked up for "/anything".
    HttpResponse preflight =
        request(server, "OPTIONS", "/anything", std::nullopt, {"Origin: x"}, version);
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.body, "");
    const std::map<std::string, std::string> expected = {
        {"access-control-allow-methods", "GET, POST"},
        {"access-control-allow-headers",
         "Origin, X-Requested-With, Content-Type, Accept, Authorization"},
        {"access-control-max-age", "300"},
        {"access-control-allow-origin", "*"},
        {"vary", "origin"},
    };
    for (const auto& [name, value] : expected) {
      EXPECT_EQ(preflight.headers[name], value) << name;
    }
    // Browsers refuse credentials beside "*".
    EXPECT_FALSE(preflight.has_header("access-control-allow-credentials"));
  }

  // Without the option a pre-flight is refused with 405 and an empty body, while the same OPTIONS
  // request without an Origin gets the ordinary 404.
  Server strict = Server::start({"--non-tls"});
  HttpResponse refused = request(strict, "OPTIONS", "/anything", std::nullopt, {"Origin: x"});
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.body, "");
  EXPECT_FALSE(refused.has_header("access-control-allow-origin"));
  EXPECT_FALSE(refused.has_header("access-control-allow-methods"));
}

TEST(HttpRoutes, SharedServerServesOnlyVersionAndCreateItem) {
  Server server = Server::start({"--non-tls", "--shared-server"});
  expect_version(request(server, "GET", "/version"), "1.1");
  // Fails on the key inside the handler, which is enough to show that the route is open; a barred
  // route would answer with an empty body.
  HttpResponse created = post(
      server, "/v3/0a/create_item",
      R"({"auth":{"type":"ClientAuth","databaseKey":"not-a-key"},"payload":{"type":"Person"}})");
  EXPECT_THAT(created.body, StartsWith("Failure: "));

  // These requests get a 404 with an empty body, not "Endpoint not found", so expect_not_found
  // does not fit. The pre-flight row gets the same 404 here and not the 405 of an ordinary server.
  const Case barred[] = {
      {"get_item", "POST", "/v3/0a/get_item", kBadKeyEnvelope, {}},
      {"search", "POST", "/v3/0a/search", kBadKeyEnvelope, {}},
      {"create_item, body not JSON", "POST", "/v3/0a/create_item", "{", {}},
      {"path of no route", "GET", "/nothing", std::nullopt, {}},
      {"pre-flight", "OPTIONS", "/anything", std::nullopt, {"Origin: x"}},
  };
  for (const Case& c : barred) {
    SCOPED_TRACE(c.name);
    HttpResponse response = request(server, c.method, c.path, c.body, c.headers);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(content_type(response), "text/plain; charset=utf-8");
  }
}

TEST(HttpRoutes, MissingCertificateOrKeyEndsWithStatusOne) {
  std::string port = std::to_string(free_port());
  {
    // No directory with a certificate is passed and --non-tls is absent, so start-up has to stop
    // by itself for this call to return a status.
    Exit exit = Server::run({"--owners", "ANY", "--port", port});
    EXPECT_EQ(exit.status, 1);
    EXPECT_THAT(exit.stderr_text,
                HasSubstr("Certificate public key ./data/certs/quarn.crt not found"));
  }
  {
    TempDir dir;
    write_test_certificate(dir.path(), "pkcs8");
    // With the certificate still in place, the message moves on to the key.
    std::filesystem::remove(dir.path() / "data/certs/quarn.key");
    Exit exit = Server::run({"--owners", "ANY", "--port", port}, {}, dir.path());
    EXPECT_EQ(exit.status, 1);
    EXPECT_THAT(exit.stderr_text,
                HasSubstr("Certificate private key ./data/certs/quarn.key not found"));
  }
  {
    // A name the file system refuses to look up counts as missing too.
    const std::string unusable = std::string(300, 'c') + ".crt";
    // The name has 304 characters, beyond the 255 that common file systems allow for one, so the
    // lookup itself fails instead of reporting an absent file.
    Exit exit = Server::run({"--owners", "ANY", "--port", port, "-c", unusable});
    EXPECT_EQ(exit.status, 1);
    EXPECT_THAT(exit.stderr_text, HasSubstr("Certificate public key " + unusable + " not found"));
  }
}

TEST(HttpRoutes, SecondServerOnTheSamePortCannotBind) {
  // The first server holds the port for the whole test, so there is no gap in which another
  // process could take it.
  Server first = Server::start({"--non-tls"});
  TempDir dir;
  write_test_certificate(dir.path(), "pkcs8");
  // HTTPS binds all interfaces; the port is taken on loopback, so this bind fails.
  std::string port = std::to_string(first.port());
  Exit second = Server::run({"--owners", "ANY", "--port", port}, {}, dir.path());
  EXPECT_NE(second.status, 0);
  EXPECT_THAT(second.stderr_text, HasSubstr("error binding to 0.0.0.0:" + port));
  // The failed start must not disturb the server that already holds the port.
  EXPECT_TRUE(first.running());
}

TEST(HttpRoutes, InsecureNonTlsAdvice) {
  {
    Server loopback = Server::start({"--insecure-non-tls", "127.0.0.1"});
    EXPECT_THAT(loopback.log(),
                HasSubstr("You seem to use --insecure-non-tls option with a loopback address. It "
                          "is recommended to instead use --non-tls CLI option for clarity and "
                          "simplicity."));
    EXPECT_THAT(loopback.log(), Not(HasSubstr("public IP")));
    expect_version(request(loopback, "GET", "/version"), "1.1");
  }
  {
    // Listens on every interface for as long as this block runs.
    Server everywhere = Server::start({"--insecure-non-tls", "0.0.0.0"});
    EXPECT_THAT(everywhere.log(),
                HasSubstr("The server is asked to run on a public IP 0.0.0.0 without https "
                          "encryption. This is discouraged as an intermediary (even your router "
                          "on a local network) could spoof the traffic sent to the server and do "
                          "a MiTM attack.Please consider using Quarn with https encryption, or "
                          "run it on a non-public network."));
    EXPECT_THAT(everywhere.log(), Not(HasSubstr("loopback address")));
  }
}

}  // namespace
}  // namespace quarn::test
