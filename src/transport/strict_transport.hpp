// Strict-Transport-Security on the answers of an HTTPS connection: a browser that got one
// reaches this host over HTTPS only, for --hsts-seconds, so that no later request of its
// (a key in its body) can be taken by a man in the middle through a plain-HTTP first step. Plain
// HTTP answers never carry it: there a browser ignores it, and anyone in between could forge it.
// Every answer of the connection carries it, refusals of malformed requests included.
//
// Thread-safety: a pure function.
#pragma once

#include <optional>
#include <string>

#include "command_line_interface.hpp"

namespace quarn::transport {

inline constexpr const char* kStrictTransportSecurity = "Strict-Transport-Security";

// The header's value for the answers of a connection ("max-age=31536000"), or nothing when they
// carry none: a plain connection, or --hsts-seconds 0.
std::optional<std::string> strict_transport_security(const CliOptions& options, bool tls);

}  // namespace quarn::transport
