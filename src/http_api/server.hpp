// run_server: the listening HTTP or HTTPS server. Builds the Router, binds, logs the listening
// line and serves on one io_context run by one thread per logical processor until the process
// ends. Ends the process itself on the start-up failures (missing certificate or key file: exit
// status 1; bind or TLS set-up failure: "error binding to <address>: <reason>", status 2).
//
// Thread-safety: called once, from main.
#pragma once

#include "command_line_interface.hpp"

namespace quarn::http_api {

void run_server(const CliOptions& options);

}  // namespace quarn::http_api
