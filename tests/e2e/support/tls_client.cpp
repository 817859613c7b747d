/*
 * Runs OpenSSL over memory buffers and moves the ciphertext to a blocking socket by hand.
 * Plaintext goes through queue(), which appends the encrypted records to ciphertext_; send_until()
 * advances sent_ through that buffer, which is not trimmed, so offsets returned by queue() stay
 * valid. Once the handshake is done, bytes received are no longer fed to the TLS engine. The free
 * functions build HTTP/2 frames as byte strings that can be passed to queue().
 */
#include "support/tls_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/server.hpp"

namespace quarn::test {
namespace {

// HPACK integer: a value below the prefix's maximum fits in the first byte, otherwise the rest
// follows in groups of 7 bits, lowest first. With a 7-bit prefix, 300 becomes 7f ad 01 (300 - 127
// = 173 = 45 + 128), and 127 itself becomes 7f 00.
void put_integer(std::string& out, std::uint8_t first_bits, int prefix, std::size_t value) {
  const std::size_t limit = (1u << prefix) - 1;
  if (value < limit) {
    out.push_back(static_cast<char>(first_bits | value));
    return;
  }
  out.push_back(static_cast<char>(first_bits | limit));
  value -= limit;
  while (value >= 128) {
    out.push_back(static_cast<char>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// The nine-byte HTTP/2 frame header: 24-bit length, type, flags, then the stream id with its
// reserved top bit cleared.
std::string frame_head(std::size_t length, std::uint8_t type, std::uint8_t flags,
                       std::uint32_t stream_id) {
  return {static_cast<char>(length >> 16),    static_cast<char>(length >> 8),
          static_cast<char>(length),          static_cast<char>(type),
          static_cast<char>(flags),           static_cast<char>((stream_id >> 24) & 0x7f),
          static_cast<char>(stream_id >> 16), static_cast<char>(stream_id >> 8),
          static_cast<char>(stream_id)};
}

std::string big_endian32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

}  // namespace

TlsClient::TlsClient(std::uint16_t port, const std::string& alpn) {
  // A small receive buffer, so that the server's writes soon wait on this client's reading.
  fd_ = connect_to_loopback(port, 32 * 1024);
  // Without Nagle's delay, a short piece of a record leaves at once.
  int on = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  context_ = SSL_CTX_new(TLS_client_method());
  ssl_ = SSL_new(context_);
  BIO* from_server = BIO_new(BIO_s_mem());
  to_server_ = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl_, from_server, to_server_);
  SSL_set_connect_state(ssl_);
  // ALPN lists each protocol behind a length byte: "h2" is sent as 02 'h' '2'.
  const std::string protocols = static_cast<char>(alpn.size()) + alpn;
  SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(protocols.data()),
                      static_cast<unsigned>(protocols.size()));

  while (true) {
    const int rc = SSL_do_handshake(ssl_);
    // Flushed before looking at rc, because the step that completes the handshake can still leave
    // the client's last message to send.
    queue({});
    if (!send_until(queued())) throw std::runtime_error("TLS handshake: the server went away");
    if (rc == 1) break;
    if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ) {
      throw std::runtime_error("TLS handshake failed");
    }
    char buffer[16384];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) throw std::runtime_error("TLS handshake: the server went away");
    BIO_write(from_server, buffer, static_cast<int>(n));
  }
  const unsigned char* chosen = nullptr;
  unsigned chosen_length = 0;
  SSL_get0_alpn_selected(ssl_, &chosen, &chosen_length);
  if (std::string_view(reinterpret_cast<const char*>(chosen), chosen_length) != alpn) {
    throw std::runtime_error("the server did not choose " + alpn);
  }
}

TlsClient::~TlsClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);  // frees both BIOs
  if (context_ != nullptr) SSL_CTX_free(context_);
  if (fd_ >= 0) close(fd_);
}

std::string TlsClient::certificate_subject() const {
  // get1 hands over a reference of our own, hence the X509_free.
  X509* certificate = SSL_get1_peer_certificate(ssl_);
  if (certificate == nullptr) return {};
  char text[512];
  X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text);
  X509_free(certificate);
  return text;
}

// An empty `bytes` encrypts nothing and only collects what the engine has already written, such as
// handshake messages or an alert. A TLS record holds at most 16384 bytes of plaintext, so a longer
// call yields several records and the result is the end of the last.
std::size_t TlsClient::queue(std::string_view bytes) {
  if (!bytes.empty()) SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
  char buffer[16384];
  int n = 0;
  while ((n = BIO_read(to_server_, buffer, sizeof buffer)) > 0) {
    ciphertext_.append(buffer, static_cast<std::size_t>(n));
  }
  return ciphertext_.size();
}

bool TlsClient::send_until(std::size_t end) {
  while (sent_ < end) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would kill the test.
    const ssize_t n = ::send(fd_, ciphertext_.data() + sent_, end - sent_, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent_ += static_cast<std::size_t>(n);
  }
  return true;
}

void TlsClient::drain(int milliseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (true) {
    // Recomputed on each pass, so a steady stream of data cannot extend the total time.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd waiting{fd_, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return;
    char buffer[65536];
    if (recv(fd_, buffer, sizeof buffer, 0) <= 0) return;
  }
}

void TlsClient::end(Ending how) {
  switch (how) {
    case Ending::Fin:
      shutdown(fd_, SHUT_WR);
      break;
    case Ending::Reset: {
      // Lingering for zero seconds makes the close() below send a reset and drop unsent data.
      linger abort{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      break;
    }
    case Ending::CloseNotify:
      SSL_shutdown(ssl_);
      // Sends from sent_ to the end of the queue, so records held back until now go out ahead of
      // the alert.
      send_until(queue({}));
      break;
  }
  close(fd_);
  // Keeps the destructor from closing the descriptor again.
  fd_ = -1;
}

std::string http2_preface() {
  std::string settings =
      std::string("\x00\x04", 2) + big_endian32(0x7fffffff);  // INITIAL_WINDOW_SIZE
  // The connection window starts at 65535, so this increment brings it exactly to the maximum of
  // 2^31 - 1.
  return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame_head(settings.size(), 0x4, 0, 0) + settings +
         frame_head(4, 0x8, 0, 0) + big_endian32(0x7fffffff - 65535);
}

std::string http2_headers(std::uint32_t stream_id,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          bool end_stream) {
  std::string block;
  for (const auto& [name, value] : headers) {
    block.push_back('\0');  // literal without indexing, new name
    // A zero top bit in the length byte marks the string as not Huffman-coded.
    put_integer(block, 0, 7, name.size());
    block += name;
    put_integer(block, 0, 7, value.size());
    block += value;
  }
  const std::uint8_t flags = 0x4 | (end_stream ? 0x1 : 0);
  return frame_head(block.size(), 0x1, flags, stream_id) + block;
}

std::string http2_data(std::uint32_t stream_id, std::string_view body) {
  constexpr std::size_t kMaxFrame = 16384;
  std::string frames;
  // The body runs at least once, so an empty `body` still gives one empty frame that ends the
  // stream. 40000 bytes give frames of 16384, 16384 and 7232.
  do {
    const std::string_view piece = body.substr(0, kMaxFrame);
    body.remove_prefix(piece.size());
    frames += frame_head(piece.size(), 0x0, body.empty() ? 0x1 : 0, stream_id);
    frames += piece;
  } while (!body.empty());
  return frames;
}

}  // namespace quarn::test
