/*
 * Keeps one OpenSSL digest context for the object's lifetime and turns a failure at any step into
 * an internal error, so a digest comes back only when the whole computation succeeded.
 */
#include "backup/sha256.hpp"

#include <openssl/evp.h>

#include "error.hpp"
#include "hex.hpp"

namespace quarn::backup {

namespace {

[[noreturn]] void fail() {
  throw Error(ErrorCode::internal_error, "Failed to compute a sha256 digest");
}

}  // namespace

struct Sha256::Context {
  Context() : evp(EVP_MD_CTX_new()) {
    // The destructor does not run when a constructor throws, so the context is freed here; freeing
    // null does nothing.
    if (evp == nullptr || EVP_DigestInit_ex(evp, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(evp);
      fail();
    }
  }
  ~Context() { EVP_MD_CTX_free(evp); }
  EVP_MD_CTX* evp;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->evp, bytes.data(), bytes.size()) != 1) fail();
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A finalised context takes no more updates until it is initialised again.
  if (EVP_DigestFinal_ex(context_->evp, digest, &length) != 1 ||
      EVP_DigestInit_ex(context_->evp, EVP_sha256(), nullptr) != 1) {
    fail();
  }
  return hex::encode(digest, length);
}

}  // namespace quarn::backup
