// The request body of every JSON route, decoded as each route's envelope. A body is either
// accepted or refused with a reason; the reason never quotes the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "requests.hpp"

namespace {

using namespace quarn;

// A refusal quoting the body would carry a credential into the log; a run of 16 body bytes in
// the reason is taken as a quote (shorter runs match the decoder's own words by chance). A run
// of letters alone is passed over: it may be the decoder's own word, a field name such as
// "encryptedPermissions" that the reason names, and a credential (hexadecimal digits, or the
// cipher's base64) holds a digit or a sign within 16 bytes all but always.
void check_reason(std::string_view body, const DecodeError& why) {
  constexpr std::size_t kRun = 16;
  if (body.size() < kRun) return;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (std::size_t at = 0; at + kRun <= body.size(); at += kRun) {
    const std::string_view run = body.substr(at, kRun);
    if (run.find_first_not_of(run.front()) == std::string_view::npos) continue;  // "]]]]..."
    if (std::all_of(run.begin(), run.end(), letter)) continue;
    if (why.reason.find(run) != std::string::npos) std::abort();
  }
}

template <class T>
void decode_as(std::string_view body) {
  auto decoded = decode_envelope<T>(body);
  if (!decoded) check_reason(body, decoded.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  decode_as<std::string>(body);
  decode_as<CreateItem>(body);
  decode_as<UpdateItem>(body);
  decode_as<DeleteItem>(body);
  decode_as<Search>(body);
  decode_as<Bulk>(body);
  decode_as<CreateEdge>(body);
  decode_as<GetEdges>(body);
  decode_as<DeleteEdge>(body);
  decode_as<GetFile>(body);
  decode_as<Changes>(body);
  decode_as<FullTextProperties>(body);
  decode_as<ChangeKey>(body);
  decode_as<Purge>(body);
  // The renderings the log lines use run over whatever decoded.
  if (auto search = decode_envelope<Search>(body)) (void)search->payload.debug_string();
  if (auto item = decode_envelope<CreateItem>(body)) (void)debug_string(item->payload);
  return 0;
}
