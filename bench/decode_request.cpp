// What decoding a request body costs when it is accepted and when it is refused, for the kinds
// of refusal a server meets most (a body that is not JSON, a missing key, a key given twice, a
// value of the wrong type). A refused body must not cost much more than an accepted one.
#include <benchmark/benchmark.h>

#include <string>

#include "requests.hpp"

namespace {

using namespace quarn;

const std::string kAuth = R"({"type":"ClientAuth","databaseKey":"00AB"})";

std::string body(const std::string& payload) {
  return R"({"auth":)" + kAuth + R"(,"payload":)" + payload + "}";
}

void run(benchmark::State& state, const std::string& text, bool accepted) {
  for (auto _ : state) {
    auto decoded = decode_envelope<CreateItem>(text);
    if (decoded.has_value() != accepted) state.SkipWithError("unexpected outcome");
    benchmark::DoNotOptimize(decoded);
  }
}

void Accepted(benchmark::State& state) {
  run(state, body(R"({"type":"Person","name":"Ann","age":7})"), true);
}
void NotJson(benchmark::State& state) {
  run(state, "this is not JSON", false);
}
void MissingKey(benchmark::State& state) {
  run(state, body(R"({"name":"Ann","age":7})"), false);
}
void DuplicateKey(benchmark::State& state) {
  run(state, body(R"({"type":"Person","name":"Ann","name":"Bo"})"), false);
}
void WrongType(benchmark::State& state) {
  run(state, body(R"({"type":"Person","dateCreated":"yesterday"})"), false);
}

BENCHMARK(Accepted);
BENCHMARK(NotJson);
BENCHMARK(MissingKey);
BENCHMARK(DuplicateKey);
BENCHMARK(WrongType);

}  // namespace

BENCHMARK_MAIN();
