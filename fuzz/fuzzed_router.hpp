// The Router the transport fuzz targets drive: every owner admitted, plain HTTP, over the
// server's Service, built once.
#pragma once

#include "api/service.hpp"
#include "transport/router.hpp"

namespace quarn::fuzz {

inline const CliOptions& fuzzed_options() {
  static const CliOptions options = [] {
    CliOptions options;
    options.owners = "ANY";
    options.non_tls = true;
    return options;
  }();
  return options;
}

inline const transport::Router& fuzzed_router() {
  static api::Service service(fuzzed_options());
  static const transport::Router instance(fuzzed_options(), service);
  return instance;
}

}  // namespace quarn::fuzz
