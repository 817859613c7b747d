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
#include <cstring>
#include <filesystem>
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
  if (fd < 0)
    throw std::runtime_error(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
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
      const int reason = errno;
      ::close(fd);
      throw std::runtime_error(fmt::format("cannot read {}: {}", path, std::strerror(reason)));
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

// The key forms read, in order of preference: the PEM label and the key type its bytes hold
// (EVP_PKEY_NONE: the type is read from the bytes).
struct KeyForm {
  std::string_view label;
  int type;
};
constexpr KeyForm kKeyForms[] = {{"PRIVATE KEY", EVP_PKEY_NONE},
                                 {"RSA PRIVATE KEY", EVP_PKEY_RSA},
                                 {"EC PRIVATE KEY", EVP_PKEY_EC}};
constexpr const char* kKeyFormsText =
    "an unencrypted PEM \"PRIVATE KEY\" (PKCS #8), \"RSA PRIVATE KEY\" or \"EC PRIVATE KEY\"";

PrivateKey read_private_key(const std::string& path) {
  const std::vector<PemBlock> blocks = pem_blocks(read_file(path).view(), path);
  const KeyForm* form = nullptr;
  const PemBlock* chosen = nullptr;
  for (const KeyForm& candidate : kKeyForms) {
    const auto found = std::find_if(blocks.begin(), blocks.end(), [&](const PemBlock& block) {
      return block.label == candidate.label;
    });
    if (found == blocks.end()) continue;
    form = &candidate;
    chosen = &*found;
    break;
  }
  if (chosen == nullptr) {
    // An encrypted key would need its pass phrase at every start; the server has no one to ask.
    std::string held;
    for (const PemBlock& block : blocks)
      held += fmt::format("{}\"{}\"", held.empty() ? "" : ", ", block.label);
    throw std::runtime_error(
        fmt::format("no private key found in {} ({}); the key file must hold {}", path,
                    held.empty() ? "no PEM block" : "it holds " + held, kKeyFormsText));
  }
  const unsigned char* p = chosen->data;
  PrivateKey key(form->type == EVP_PKEY_NONE
                     ? d2i_AutoPrivateKey(nullptr, &p, chosen->length)
                     : d2i_PrivateKey(form->type, nullptr, &p, chosen->length));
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

std::string resolved_path(const std::string& path) {
  std::error_code ignored;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
  return absolute.empty() ? path : absolute.lexically_normal().string();
}

std::shared_ptr<boost::asio::ssl::context> make_tls_context(const std::string& certificate_file,
                                                            const std::string& key_file) {
  // Named as the operator can find them whatever the server's working directory.
  const std::string certificate_path = resolved_path(certificate_file);
  const std::string key_path = resolved_path(key_file);
  ERR_clear_error();
  std::vector<Certificate> chain = read_certificate_chain(certificate_path);
  PrivateKey key = read_private_key(key_path);
  // Checked here rather than left to the context, whose own refusal names neither file.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    throw std::runtime_error(fmt::format(
        "the private key in {} does not match the certificate in {}", key_path, certificate_path));
  }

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
