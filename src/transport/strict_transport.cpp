/*
 * Gives the max-age directive alone, without includeSubDomains, so a browser does not extend it to
 * subdomains.
 */
#include "transport/strict_transport.hpp"

namespace quarn::transport {

std::optional<std::string> strict_transport_security(const CliOptions& options, bool tls) {
  if (!tls || options.hsts_seconds == 0) return std::nullopt;
  return "max-age=" + std::to_string(options.hsts_seconds);
}

}  // namespace quarn::transport
