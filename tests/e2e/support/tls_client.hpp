// Test support: a TLS client that holds its own ciphertext. What it is to send is encrypted into
// memory first, one record per queue() call, so that a test can put any prefix of it on the wire
// (half a record, a record holding half an HTTP/2 frame) and then end the connection the way it
// chooses: FIN, reset, or close_notify. What the server sends is read and thrown away
// undecrypted, only so that its writes can proceed.
//
// Also the few HTTP/2 frames such a test needs, written by hand (HPACK literals, no Huffman), so
// that nothing between the test and the wire tidies them up.
//
// Thread-safety: one client per thread; the frame functions are pure.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::test {

class TlsClient {
 public:
  // Connects to 127.0.0.1:<port> and completes the handshake offering `alpn` ("h2",
  // "http/1.1"); throws std::runtime_error when either fails or the server chose otherwise.
  TlsClient(std::uint16_t port, const std::string& alpn);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Encrypts `bytes` and queues the ciphertext; returns where its records end in the queue.
  std::size_t queue(std::string_view bytes);
  std::size_t queued() const { return ciphertext_.size(); }
  // The subject of the certificate the server presented, in one line ("/CN=127.0.0.1").
  std::string certificate_subject() const;
  // Writes the queue from where the last send stopped up to `end`; false once the server has
  // closed or reset the connection.
  bool send_until(std::size_t end);
  // Reads and discards what arrives for `milliseconds`.
  void drain(int milliseconds);

  enum class Ending { Fin, Reset, CloseNotify };
  // Ends the connection; the client is of no further use.
  void end(Ending how);

 private:
  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* to_server_ = nullptr;  // what the TLS engine writes; moved into ciphertext_
  std::string ciphertext_;
  std::size_t sent_ = 0;
};

// The client preface and an empty SETTINGS frame, then SETTINGS_INITIAL_WINDOW_SIZE at its
// largest and a WINDOW_UPDATE of the connection to match: the server may send as much as it
// likes, so its writes wait only on the socket.
std::string http2_preface();
// HEADERS with END_HEADERS (and END_STREAM when `end_stream`), the pairs as HPACK literals.
std::string http2_headers(std::uint32_t stream_id,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          bool end_stream);
// DATA frames of at most 16 KiB carrying `body`, END_STREAM on the last.
std::string http2_data(std::uint32_t stream_id, std::string_view body);

}  // namespace quarn::test
