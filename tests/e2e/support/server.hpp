// Test support: the real build/quarn in a temporary working directory, and an HTTP client
// (libcurl) that speaks HTTP/1.1, HTTPS and HTTP/2 (ALPN and prior knowledge) to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn::test {

// The database key most tests use.
inline constexpr const char* kTestKey =
    "0000000000000000000000000000000000000000000000000000000000000001";

using Env = std::vector<std::pair<std::string, std::string>>;

struct Exit {
  int status;  // exit status, or 128 + signal
  std::string stdout_text;
  std::string stderr_text;
};

// A fresh directory under the build's test-tmp, removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class Server {
 public:
  // Starts the server in a new temporary working directory (or `workdir`) with `args`; adds
  // "--port <free port>" unless args name a port, and QUARN_OWNER_HASHES=ANY unless env or args
  // name the owners, and the words of $QUARN_TEST_SERVER_ARGS. Waits until the log shows the
  // listening line; fails the test otherwise.
  static Server start(std::vector<std::string> args = {"--non-tls"}, Env env = {},
                      std::optional<std::filesystem::path> workdir = std::nullopt);
  // Runs the program to its end (for options, start-up failures and validate mode), with exactly
  // `args` and `env` (nothing is added); it is killed after `timeout_seconds`.
  static Exit run(std::vector<std::string> args, Env env = {},
                  std::optional<std::filesystem::path> workdir = std::nullopt,
                  double timeout_seconds = 30);

  Server(Server&& other) noexcept;
  ~Server();  // kills the process and removes its temporary directory

  std::uint16_t port() const { return port_; }
  int pid() const { return pid_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string base_url() const;
  const std::filesystem::path& workdir() const { return workdir_; }
  // Everything the server wrote to standard error so far.
  std::string log() const;
  // Waits up to `seconds` for `text` to appear in the log.
  bool wait_for_log(const std::string& text, double seconds = 5) const;
  bool running() const;
  // Waits up to `seconds` for the process to end; its exit status (128 + signal), if it did.
  std::optional<int> wait_exit(double seconds) const;

 private:
  Server() = default;
  mutable std::optional<int> exit_status_;
  int pid_ = -1;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::filesystem::path workdir_;
  std::filesystem::path stderr_path_;
  std::unique_ptr<TempDir> owned_dir_;
};

// Starts `program` (a path) in `workdir` with this process's environment plus `env` (the
// server's own variables left out unless `env` names them), standard input from /dev/null and
// standard output and error into the given files (emptied first). Returns its process id.
int spawn_process(const std::string& program, const std::vector<std::string>& args, const Env& env,
                  const std::filesystem::path& workdir, const std::filesystem::path& stdout_path,
                  const std::filesystem::path& stderr_path);

// Runs `program` to its end in a temporary directory (or `workdir`); it is killed after
// `timeout_seconds`.
Exit run_program(const std::string& program, const std::vector<std::string>& args, Env env = {},
                 std::optional<std::filesystem::path> workdir = std::nullopt,
                 double timeout_seconds = 30);

// The address of a server that restarts (a new port every time), read by client threads while
// the test changes it. Thread-safety: every member may be called from any thread.
class ServerAddress {
 public:
  explicit ServerAddress(std::string url = {}) : url_(std::move(url)) {}
  void set(std::string url) {
    std::lock_guard guard(lock_);
    url_ = std::move(url);
  }
  std::string url() const {
    std::lock_guard guard(lock_);
    return url_;
  }

 private:
  mutable std::mutex lock_;
  std::string url_;
};

// A port that was free a moment ago.
std::uint16_t free_port();

// Writes a self-signed certificate and key ("pkcs8" or "pkcs1") into <dir>/data/certs. Each
// `pair` is made once per process; the subject of pair 0 is "/CN=127.0.0.1", that of another
// "/CN=127.0.0.1/O=pair <pair>".
void write_test_certificate(const std::filesystem::path& dir, const std::string& key_form,
                            int pair = 0);

enum class HttpVersion { Http1, Http2 /* ALPN over TLS, prior knowledge over plain */ };

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::optional<std::string> body;   // absent: no body at all
  std::vector<std::string> headers;  // "Name: value"
  HttpVersion version = HttpVersion::Http1;
  bool chunked = false;  // send the body with chunked transfer coding
  // Set: offer TLS 1.2 only, with these cipher suites (the TLS library's names).
  std::optional<std::string> tls12_ciphers;
  // Set: the client gives up once it has sent this much of the body (HTTP/2: it resets the
  // stream), with the whole body declared in Content-Length.
  std::optional<std::size_t> abort_after;
  // Set: the client ends the transfer once this holds for the body received so far, and the
  // answer is what came until then (for a body that does not end by itself).
  std::function<bool(const std::string& body)> enough;
  // Set: made true once the answer's head has come (before its body).
  std::atomic<bool>* opened = nullptr;
  // Set: called before each piece of the body goes to the connection, with how much of it went
  // before; it may block, which holds the rest back (a slow client).
  std::function<void(std::size_t sent)> pace;
};

struct HttpResponse {
  long status = 0;    // 0: no answer (see error)
  std::string error;  // the transfer failure, if any
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string http_version;                    // "1.1" or "2"
  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

HttpResponse send(const HttpRequest& request);

// A client that keeps its connections open between requests: keep-alive on HTTP/1.1, and one
// connection for successive streams on HTTP/2. A connection the server closed is opened again on
// the next request. libcurl 7.88 fails the second request on a cleartext HTTP/2 connection of
// prior knowledge before sending it: use TLS for HTTP/2 with this client.
// Thread-safety: one client per thread.
class KeepAliveClient {
 public:
  KeepAliveClient();
  ~KeepAliveClient();
  KeepAliveClient(const KeepAliveClient&) = delete;
  KeepAliveClient& operator=(const KeepAliveClient&) = delete;
  HttpResponse send(const HttpRequest& request);
  // The connections opened for the requests so far.
  long connections_opened() const { return connections_opened_; }

 private:
  void* curl_;
  long connections_opened_ = 0;
};

// POST of a JSON body to base_url + path.
HttpResponse post(const Server& server, const std::string& path, const std::string& body,
                  HttpVersion version = HttpVersion::Http1);

// A TCP socket connected to 127.0.0.1:<port>, with the receive buffer set first when
// `receive_buffer` is above 0; throws std::runtime_error when it cannot connect.
int connect_to_loopback(std::uint16_t port, int receive_buffer = 0);

// A plain TCP connection to 127.0.0.1:<port>, for requests no HTTP client sends (a head without
// its body, a malformed request).
class RawConnection {
 public:
  // `receive_buffer`: as connect_to_loopback.
  explicit RawConnection(std::uint16_t port, int receive_buffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool send(const std::string& bytes);
  // Reads until `text` has arrived, the peer closes or `seconds` pass; everything read so far.
  std::string read_until(const std::string& text, double seconds = 5);
  // Reads until the peer closes or `seconds` pass.
  std::string read_all(double seconds = 5);
  // Whether the peer closes (or resets) the connection within `seconds`; what it sends on the
  // way is kept.
  bool closed_within(double seconds);

 private:
  int fd_ = -1;
  std::string received_;
};

// {"auth": {"type": "ClientAuth", "databaseKey": key}, "payload": payload}
nlohmann::json envelope(const nlohmann::json& payload, const std::string& key = kTestKey);

// POST of the envelope around `payload` (with the test key) to /v3/<owner>/<endpoint>.
HttpResponse call(const Server& server, const std::string& owner, const std::string& endpoint,
                  const nlohmann::json& payload);

// create_item of `payload` for `owner`: the new item's id; a test failure and "" when refused.
std::string create_item(const Server& server, const std::string& owner,
                        const nlohmann::json& payload);

// Expects the refusal `status` with the body "Failure: " + message.
void expect_failure(const HttpResponse& response, long status, const std::string& message);

}  // namespace quarn::test
