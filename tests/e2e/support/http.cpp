/*
 * Sends HTTP requests to the server under test, through libcurl or as raw bytes on a loopback
 * socket. Both send() and KeepAliveClient go through perform(), which sets every option anew and
 * gathers the answer in a Transfer that curl's callbacks fill. send() uses a new handle per
 * request, while KeepAliveClient holds one handle, so later requests can reuse its connections. A
 * failed transfer is not thrown but returned as status 0 with curl's error text. RawConnection
 * collects all it reads in one buffer, which its reading methods share across calls.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "support/server.hpp"

namespace quarn::test {

namespace {

// State of one transfer, handed to the callbacks as their user pointer. It lives on the stack of
// perform() and only borrows the request.
struct Transfer {
  const HttpRequest* request;
  std::size_t sent = 0;
  HttpResponse response;
  bool had_enough = false;  // the client ended the transfer (HttpRequest::enough)
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.response.body.append(data, size * count);
  if (transfer.request->enough && transfer.request->enough(transfer.response.body)) {
    // Returning 0 for a non-empty chunk makes curl fail with a write error. This flag lets
    // perform() tell that deliberate end from a real failure and still report the status.
    transfer.had_enough = true;
    return 0;  // ends the transfer
  }
  return size * count;
}

// curl calls this once for each complete header line, including the status line and the blank line
// that ends the headers. The data has no terminating NUL, so the length must be used.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  auto& response = transfer.response;
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty() && transfer.request->opened != nullptr) {
    *transfer.request->opened = true;
  } else if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after an interim 1xx answer): only the final answer's headers count.
    response.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // Lower-case names let a test look a header up the same way over HTTP/1.1 and HTTP/2. When a
    // name is repeated, the last value wins.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Skips blanks after the colon: "X-A:  b" gives "b", and "X-A:" gives an empty value.
    std::size_t start = line.find_first_not_of(" \t", colon + 1);
    response.headers[name] = start == std::string::npos ? "" : line.substr(start);
  }
  return size * count;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string& body = *transfer.request->body;
  // With a body of 10 bytes and abort_after 4, four bytes are sent and the next call aborts. An
  // abort_after of 10 or more sends the whole body normally.
  std::size_t end = std::min(body.size(), transfer.request->abort_after.value_or(body.size()));
  if (transfer.sent >= end && end < body.size()) return CURL_READFUNC_ABORT;
  // The hook learns how many bytes have gone out before each further piece, and may block here to
  // slow the upload down.
  if (transfer.request->pace && transfer.sent < end) transfer.request->pace(transfer.sent);
  // Once everything is sent this is 0, which tells curl that the body is complete.
  std::size_t n = std::min(size * count, end - transfer.sent);
  std::memcpy(buffer, body.data() + transfer.sent, n);
  transfer.sent += n;
  return n;
}

// The colon must follow the name directly, so "Content-Type: x" matches at index 12 but
// "Content-Type-X: x" does not. Case is ignored.
bool names_header(const std::vector<std::string>& headers, const char* name) {
  std::size_t length = std::strlen(name);
  return std::any_of(headers.begin(), headers.end(), [&](const std::string& header) {
    return header.size() > length && header[length] == ':' &&
           strncasecmp(header.c_str(), name, length) == 0;
  });
}

CURL* new_handle() {
  static std::once_flag global_init;
  // curl's global setup must run once before any handle is used, also when several threads make
  // their first request together.
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  return curl;
}

// One transfer on `curl`, whose options are set afresh; the handle keeps its open connections.
HttpResponse perform(CURL* curl, const HttpRequest& request) {
  // Also drops the callback pointers of the previous request, whose Transfer no longer exists.
  curl_easy_reset(curl);
  Transfer transfer{&request};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for its timeouts, which would be unsound in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Matches every host, so proxy variables in the environment cannot divert requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  // The certificates made by write_test_certificate() are self-signed, so verification would
  // reject them.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

  bool tls = request.url.rfind("https://", 0) == 0;
  long version = CURL_HTTP_VERSION_1_1;
  if (request.version == HttpVersion::Http2) {
    // Over TLS the protocol is negotiated in the handshake. Without TLS the connection speaks
    // HTTP/2 from its first byte, with no upgrade from HTTP/1.1.
    version = tls ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
  }
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, version);
  // The version is pinned to 1.2 from both sides because this cipher list does not govern TLS 1.3
  // suites.
  if (request.tls12_ciphers) {
    curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                         static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, request.tls12_ciphers->c_str());
  }

  curl_slist* headers = nullptr;
  for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  // curl's own additions would change what the server sees: a form Content-Type on every body
  // and "Expect: 100-continue" on large ones.
  if (!names_header(request.headers, "Content-Type")) {
    // A name with nothing after the colon tells curl to leave that header out.
    headers = curl_slist_append(headers, "Content-Type:");
  }
  if (!names_header(request.headers, "Expect")) headers = curl_slist_append(headers, "Expect:");

  if (request.method == "HEAD") {
    // Without this curl would wait for the body that a HEAD answer announces but never carries.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The full body size is announced even when on_read() stops early, so the server sees a
    // request cut short of its Content-Length.
    if (request.abort_after || request.pace) {
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
    } else if (request.chunked) {
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
      // No size is given here, so HTTP/1.1 needs chunked framing to mark the end of the body.
      // HTTP/2 marks it in its own frames.
      if (version == CURL_HTTP_VERSION_1_1) {
        headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
      }
    } else {
      // curl does not copy these bytes, so the request must outlive the transfer. The explicit
      // size lets the body contain NUL bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
    }
  }
  // Replaces only the method word: a PUT with a body still uses the POST machinery chosen above.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK && !transfer.had_enough) {
    transfer.response.status = 0;
    transfer.response.error = curl_easy_strerror(code);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    long used = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &used);
    transfer.response.http_version = used == CURL_HTTP_VERSION_2_0   ? "2"
                                     : used == CURL_HTTP_VERSION_1_0 ? "1.0"
                                                                     : "1.1";
  }
  // curl only borrows the list, so it may be freed only after the transfer has ended.
  curl_slist_free_all(headers);
  return std::move(transfer.response);
}

}  // namespace

HttpResponse send(const HttpRequest& request) {
  CURL* curl = new_handle();
  HttpResponse response = perform(curl, request);
  curl_easy_cleanup(curl);
  return response;
}

KeepAliveClient::KeepAliveClient() : curl_(new_handle()) {}

KeepAliveClient::~KeepAliveClient() {
  curl_easy_cleanup(static_cast<CURL*>(curl_));
}

HttpResponse KeepAliveClient::send(const HttpRequest& request) {
  CURL* curl = static_cast<CURL*>(curl_);
  HttpResponse response = perform(curl, request);
  long opened = 0;
  // Counts the connections the last transfer had to open: 0 when it reused one, so the running
  // total shows whether keep-alive worked.
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &opened);
  connections_opened_ += opened;
  return response;
}

HttpResponse post(const Server& server, const std::string& path, const std::string& body,
                  HttpVersion version) {
  HttpRequest request;
  request.url = server.base_url() + path;
  request.body = body;
  request.headers = {"Content-Type: application/json"};
  request.version = version;
  return send(request);
}

int connect_to_loopback(std::uint16_t port, int receive_buffer) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && receive_buffer > 0) {
    // Set before connect(), because the TCP window scale is settled in the handshake.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  }
  return fd;
}

RawConnection::RawConnection(std::uint16_t port, int receive_buffer)
    : fd_(connect_to_loopback(port, receive_buffer)) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into a false result instead of a fatal SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string RawConnection::read_until(const std::string& text, double seconds) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  // Searches everything received so far, so text that arrived during an earlier call is found
  // without waiting. An empty text never counts as found, which makes read_all() read until the
  // end or the deadline.
  while (text.empty() || received_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{fd_, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[16384];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received_.append(buffer, static_cast<std::size_t>(n));
  }
  return received_;
}

std::string RawConnection::read_all(double seconds) {
  return read_until("", seconds);
}

bool RawConnection::closed_within(double seconds) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{fd_, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[16384];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return true;  // the end, or a reset
    // Bytes that arrive while waiting for the close are kept, so a later read still returns them.
    received_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace quarn::test
