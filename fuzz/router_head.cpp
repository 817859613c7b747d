// The route decision on a request head from outside: method, target and the three headers the
// chain reads, taken from the input as fields separated by NUL bytes (a field that is missing
// is an absent header). Every head is either answered at once or given a body sink.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/service.hpp"
#include "transport/router.hpp"

namespace {

quarn::CliOptions options_for(bool headers, bool shared) {
  quarn::CliOptions options;
  options.owners = "ANY";
  options.insecure_http_headers = headers;
  options.shared_server = shared;
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const quarn::CliOptions plain_options = options_for(false, false);
  static const quarn::CliOptions open_options = options_for(true, false);
  static const quarn::CliOptions shared_options = options_for(false, true);
  static quarn::api::Service service(plain_options);
  static const quarn::transport::Router plain(plain_options, service);
  static const quarn::transport::Router open(open_options, service);
  static const quarn::transport::Router shared(shared_options, service);

  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::optional<std::string>> fields;
  while (fields.size() < 5 && !input.empty()) {
    const auto end = input.find('\0');
    fields.emplace_back(std::string(input.substr(0, end)));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  fields.resize(5);
  quarn::transport::RequestHead head;
  head.method = fields[0].value_or("");
  head.target = fields[1].value_or("");
  head.content_length = fields[2];
  head.content_type = fields[3];
  head.origin = fields[4];

  for (const quarn::transport::Router* router : {&plain, &open, &shared}) {
    quarn::transport::HeadDecision decision = router->on_head(head);
    if (decision.answer.has_value() == (decision.sink != nullptr)) std::abort();
    if (decision.sink && decision.content_length > 524288000) std::abort();
  }
  return 0;
}
