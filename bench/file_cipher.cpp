// The ceiling of a file upload in-process: libsodium's one-shot XChaCha20-Poly1305 over 500 MiB
// held in memory, against the store's own piece-by-piece path over the same bytes (the cipher
// alone, and what an upload does with each piece: SHA-256, encryption, writing to a file).
// bench/files.sh sets the HTTP figures beside the first one.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "file_store/stream_cipher.hpp"
#include "file_store/upload.hpp"

namespace {

constexpr std::size_t kContent = 500u * 1024 * 1024;
constexpr std::size_t kPiece = 1024 * 1024;  // an upload's batch

std::vector<unsigned char>& content() {
  static std::vector<unsigned char>* bytes = [] {
    if (sodium_init() < 0) std::abort();
    auto* v = new std::vector<unsigned char>(kContent);
    randombytes_buf(v->data(), v->size());
    return v;
  }();
  return *bytes;
}

const unsigned char kKey[32] = {1};
const unsigned char kNonce[24] = {2};

void BM_OneShotEncrypt(benchmark::State& state) {
  std::vector<unsigned char> out(kContent + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  for (auto _ : state) {
    unsigned long long size = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &size, content().data(), kContent,
                                               nullptr, 0, nullptr, kNonce, kKey);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContent));
}

void BM_StreamCipherPieces(benchmark::State& state) {
  std::vector<unsigned char> out(kPiece);
  for (auto _ : state) {
    quarn::file_store::StreamCipher cipher(kKey, kNonce);
    for (std::size_t at = 0; at < kContent; at += kPiece) {
      cipher.encrypt(content().data() + at, out.data(), kPiece);
    }
    benchmark::DoNotOptimize(cipher.finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContent));
}

void BM_UploadWrites(benchmark::State& state) {
  const char* base = std::getenv("QUARN_TEST_TMP");
  const auto root = std::filesystem::path(base != nullptr ? base : "/tmp") / "quarn-bench-files";
  for (auto _ : state) {
    std::filesystem::remove_all(root);
    quarn::file_store::Upload upload("bench", "00", root);
    for (std::size_t at = 0; at < kContent; at += kPiece) {
      upload.write(content().data() + at, kPiece);
    }
  }
  std::filesystem::remove_all(root);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContent));
}

BENCHMARK(BM_OneShotEncrypt)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StreamCipherPieces)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UploadWrites)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
