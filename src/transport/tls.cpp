#include "transport/tls.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "secret_buffer.hpp"

namespace quarn::transport {
namespace {

// ALPN wire format, in our order of preference.
constexpr unsigned char kAlpnProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* x509) const { X509_free(x509); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using PrivateKey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string openssl_reason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The file's bytes, read straight into secret memory: a stream's own buffer would keep a copy
// of a private key.
SecretBuffer read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(fmt::format("cannot open {}", path));
  constexpr std::size_t kStep = 16 * 1024;
  SecretBuffer bytes;
  for (;;) {
    const std::size_t at = bytes.size();
    bytes.resize(at + kStep);
    const ssize_t got = ::read(fd, bytes.data() + at, kStep);
    if (got < 0 && errno == EINTR) {
      bytes.resize(at);
      continue;
    }
    bytes.resize(at + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0) {
      ::close(fd);
      throw std::runtime_error(fmt::format("cannot read {}", path));
    }
    if (got == 0) break;
  }
  ::close(fd);
  return bytes;
}

// One PEM block: its label and its decoded bytes, in the TLS library's memory, which its own
// call wipes and frees when the block goes away.
struct PemBlock {
  std::string label;
  unsigned char* data = nullptr;
  long length = 0;

  PemBlock() = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  PemBlock(PemBlock&& other) noexcept
      : label(std::move(other.label)), data(other.data), length(other.length) {
    other.data = nullptr;
    other.length = 0;
  }
  ~PemBlock() {
    if (data != nullptr) OPENSSL_clear_free(data, static_cast<size_t>(length));
  }
};

// Every PEM block of `text`, in order. Text between blocks is ignored, as PEM readers do.
std::vector<PemBlock> pem_blocks(std::string_view text, const std::string& path) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) throw std::runtime_error(openssl_reason());
  std::vector<PemBlock> blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    PemBlock block;
    if (PEM_read_bio(bio.get(), &name, &header, &block.data, &block.length) == 0) {
      unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return blocks;
      }
      throw std::runtime_error(fmt::format("{} is not valid PEM: {}", path, openssl_reason()));
    }
    block.label = name;
    OPENSSL_free(name);
    OPENSSL_free(header);
    blocks.push_back(std::move(block));
  }
}

std::vector<Certificate> read_certificate_chain(const std::string& path) {
  const SecretBuffer text = read_file(path);
  std::vector<Certificate> chain;
  for (const PemBlock& block : pem_blocks(text.view(), path)) {
    if (block.label != "CERTIFICATE") continue;
    const unsigned char* p = block.data;
    Certificate certificate(d2i_X509(nullptr, &p, block.length));
    if (!certificate) {
      throw std::runtime_error(
          fmt::format("invalid certificate in {}: {}", path, openssl_reason()));
    }
    chain.push_back(std::move(certificate));
  }
  if (chain.empty()) throw std::runtime_error(fmt::format("no certificate found in {}", path));
  return chain;
}

PrivateKey read_private_key(const std::string& path) {
  const std::vector<PemBlock> blocks = pem_blocks(read_file(path).view(), path);
  const PemBlock* pkcs8 = nullptr;
  const PemBlock* pkcs1 = nullptr;
  for (const PemBlock& block : blocks) {
    if (block.label == "PRIVATE KEY" && pkcs8 == nullptr) pkcs8 = &block;
    if (block.label == "RSA PRIVATE KEY" && pkcs1 == nullptr) pkcs1 = &block;
  }
  const PemBlock* chosen = pkcs8 != nullptr ? pkcs8 : pkcs1;
  if (chosen == nullptr) throw std::runtime_error(fmt::format("no private key found in {}", path));
  const unsigned char* p = chosen->data;
  PrivateKey key(chosen == pkcs8 ? d2i_AutoPrivateKey(nullptr, &p, chosen->length)
                                 : d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, chosen->length));
  if (!key) {
    throw std::runtime_error(fmt::format("invalid private key in {}: {}", path, openssl_reason()));
  }
  return key;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length,
                const unsigned char* offered, unsigned int offered_length, void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_length, kAlpnProtocols, sizeof kAlpnProtocols, offered,
                            offered_length) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> make_tls_context(const std::string& certificate_path,
                                                            const std::string& key_path) {
  ERR_clear_error();
  std::vector<Certificate> chain = read_certificate_chain(certificate_path);
  PrivateKey key = read_private_key(key_path);

  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  // TLS 1.3 suites are all AEAD with forward secrecy; on TLS 1.2 only the ECDHE suites with
  // AEAD ciphers are offered: no static RSA key exchange, no CBC.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 ||
      SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) {
    throw std::runtime_error(openssl_reason());
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1)
      throw std::runtime_error(openssl_reason());
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) throw std::runtime_error(openssl_reason());
  if (SSL_CTX_check_private_key(ctx) != 1) {
    throw std::runtime_error(fmt::format(
        "the private key in {} does not match the certificate in {}", key_path, certificate_path));
  }
  // Decrypted records stay in the library's buffer until the next one overwrites them, unless
  // it is told to wipe each once it has been handed over: request bodies carry database keys.
  SSL_CTX_set_options(ctx, SSL_OP_CLEANSE_PLAINTEXT);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  return context;
}

std::string_view negotiated_protocol(const SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &data, &length);
  if (data == nullptr) return {};
  return {reinterpret_cast<const char*>(data), length};
}

}  // namespace quarn::transport
