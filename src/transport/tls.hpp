// TLS set-up of the HTTPS listener: the server context built from a PEM certificate chain and a
// PEM private key, offering "h2" then "http/1.1" by ALPN, and no client certificates. Only
// modern suites are offered: TLS 1.3, and TLS 1.2 with ECDHE key exchange and AEAD ciphers
// (AES-GCM, ChaCha20-Poly1305).
//
// Thread-safety: make_tls_context runs once, before serving; the context it returns is then
// shared read-only by every connection.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace quarn::transport {

// The certificate file: every PEM certificate in it, in file order, leaf first. The key file:
// the first PKCS#8 "PRIVATE KEY" block in it, otherwise the first PKCS#1 "RSA PRIVATE KEY".
// Throws std::runtime_error with the reason when a file cannot be read or holds nothing usable.
std::shared_ptr<boost::asio::ssl::context> make_tls_context(const std::string& certificate_path,
                                                            const std::string& key_path);

// The protocol ALPN settled on for a finished handshake ("h2", "http/1.1"), empty when none.
std::string_view negotiated_protocol(const SSL* ssl);

}  // namespace quarn::transport
