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
// the first PKCS#8 "PRIVATE KEY" block in it, otherwise the first PKCS#1 "RSA PRIVATE KEY",
// otherwise the first SEC 1 "EC PRIVATE KEY"; an encrypted key is not read. Throws
// std::runtime_error with a reason naming the file when a file cannot be read (with the
// system's reason), holds nothing usable (with the forms read), or when the key is not the
// certificate's. Files are named by their resolved_path().
std::shared_ptr<boost::asio::ssl::context> make_tls_context(const std::string& certificate_path,
                                                            const std::string& key_path);

// `path` made absolute against the working directory, as log lines name the files.
std::string resolved_path(const std::string& path);

// The protocol ALPN settled on for a finished handshake ("h2", "http/1.1"), empty when none.
std::string_view negotiated_protocol(const SSL* ssl);

}  // namespace quarn::transport
