// run_server: the listening HTTP or HTTPS server. Builds the Router over `service`'s chain,
// binds, logs the listening line, tells the service manager READY=1 and serves on one io_context
// run by one thread per logical processor until SIGTERM or SIGINT stops it in order
// (signals.hpp); it returns once the stop is over and `service` stopped. Ends the process itself
// on the start-up failures (missing certificate or key file: exit status 1; bind or TLS set-up
// failure, of the client port or of --metrics-address: "error binding to <address>: <reason>",
// status 2), and when the accept loop fails for good ("server error: <reason>", status 2).
//
// run_server itself logs the start-up lines ("Starting QUARN HTTP server", the insecure-headers
// notice, the address advice, "serving metrics on ..." with --metrics-address, "listening on
// ..."); the Router and the Service log nothing when they are built. It names the chain's links
// for the metrics (transport/request_record.hpp) before any request comes.
//
// The number of worker threads can be set with the environment variable QUARN_WORKER_THREADS
// (a positive count), for measurements on fewer threads than the machine has.
//
// Thread-safety: called once, from main.
#pragma once

#include "command_line_interface.hpp"
#include "transport/chain.hpp"

namespace quarn::transport {

void run_server(const CliOptions& options, Service& service);

}  // namespace quarn::transport
