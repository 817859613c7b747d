// The Router the transport fuzz targets drive: every owner admitted, plain HTTP, built once.
#pragma once

#include "transport/router.hpp"

namespace quarn::fuzz {

inline const transport::Router& fuzzed_router() {
  static const transport::Router instance([] {
    CliOptions options;
    options.owners = "ANY";
    options.non_tls = true;
    return options;
  }());
  return instance;
}

}  // namespace quarn::fuzz
