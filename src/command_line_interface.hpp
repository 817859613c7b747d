// The options of the server: the record CliOptions, its parsing from the command line and the
// four environment variables (QUARN_OWNER_HASHES, PLUGINS_CALLBACK_ADDRESS,
// SERVICES_DOCKER_NETWORK, INSECURE_NON_TLS), and the process-wide parsed record parsed_options().
//
// Thread-safety: set_process_arguments() runs once in main() before anything else; parsed_options()
// parses on its first call (at start-up, before any worker exists) under a once-only
// initialisation, and returns the same read-only record afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

namespace quarn {

struct CliOptions {
  std::uint16_t port = 3030;
  std::string owners;
  std::optional<std::string> plugins_callback_address;
  std::optional<std::string> plugins_docker_network;
  std::string tls_pub_crt = "./data/certs/quarn.crt";
  std::string tls_priv_key = "./data/certs/quarn.key";
  bool non_tls = false;
  // An IPv4 or IPv6 address, held in its usual textual form (as inet_ntop writes it).
  std::optional<std::string> insecure_non_tls;
  // The address HTTPS binds, in the same form; unset: 0.0.0.0.
  std::optional<std::string> listen;
  bool insecure_http_headers = false;
  // The web origins ("https://app.example") whose pages may read the answers (cross_origin.hpp).
  std::vector<std::string> allowed_origins;
  // The balancers whose X-Forwarded-For names the client (transport/client_address.hpp), each in
  // its usual textual form.
  std::vector<std::string> trusted_proxy;
  bool shared_server = false;
  // The web console at /console/ is not served.
  bool no_console = false;
  std::string schema_file = "res/default_schema.json";
  bool validate_schema = false;
  // Warm owner connections: seconds an idle connection stays open (0: none are kept), and how
  // many are kept at most.
  std::uint32_t db_idle_seconds = 60;
  std::uint32_t db_max_open = 256;
  // Page keys kept for owners beyond their connections, at most.
  std::uint32_t db_key_cache = 4096;
  std::uint32_t db_cache_mib = 8;
  // Open client connections at most; 0: what the descriptor limit allows beside the databases.
  std::uint32_t max_connections = 0;
  // Requests waiting for an owner's next change (long polls and change streams) at most.
  std::uint32_t max_waiters = 10000;
  // The largest backup archive the restore route takes, in bytes.
  std::uint64_t max_restore_bytes = std::uint64_t{64} << 30;
  // The memory of the request bodies held whole at once, in bytes; 0: a quarter of the physical
  // memory, at most 1 GiB (transport/body_memory.hpp).
  std::uint64_t max_body_memory = 0;
  // Deadlines of a connection, in seconds: its TLS handshake or first bytes, a request head once
  // begun, each step of a body or an answer, and the wait for the next request.
  std::uint32_t handshake_seconds = 10;
  std::uint32_t head_seconds = 10;
  std::uint32_t body_seconds = 30;
  std::uint32_t keep_alive_seconds = 60;
  // The slowest a client may send a body or take an answer, averaged over ten seconds
  // (transport/rate_meter.hpp); 0: no minimum.
  std::uint32_t min_bytes_per_second = 1024;
  // The metrics listener's address, "<IPv4>:<port>" or "[<IPv6>]:<port>" with the address in
  // its usual textual form; none: no metrics are served.
  std::optional<std::string> metrics_address;
  // The access log: a file, or "-" for standard output; none: no access log. Its lines are
  // "plain" or "json" (access_log/line.hpp).
  std::optional<std::string> access_log;
  std::string access_log_format = "plain";
  // How long the requests under way may take to finish once the server is told to stop.
  std::uint32_t shutdown_seconds = 30;
  // Strict-Transport-Security: max-age on HTTPS answers; 0 sends none.
  std::uint32_t hsts_seconds = 31536000;

  // The multi-line form logged at start-up: "CliOptions {\n    port: 3030,\n ... }".
  std::string to_multiline_string() const;
};

// What parsing a command line produced: the options, or the text to print and the exit status
// (help and version go to standard output with status 0; errors to standard error with 1).
struct ParseExit {
  std::string text;
  int status;
  bool to_stderr;
};
using ParseOutcome = std::variant<CliOptions, ParseExit>;

// Parses `args` (argv without the program name) with the environment of the process.
// Pure apart from reading the environment; used by parsed_options() and by tests.
ParseOutcome parse_options(const std::vector<std::string>& args);

// The entries of an owners option other than "ANY", decoded from hexadecimal: split at every
// comma, untrimmed, an empty piece an empty entry. For an entry that does not decode, `refusal`
// says "Quarn owners are invalid, failed to decode hex <entry>, <the decoder's text>".
// parse_options refuses such an option, so a malformed entry ends the program at start-up.
struct OwnerDigests {
  std::unordered_set<std::string> digests;
  std::string refusal;  // empty when every entry decoded
};
OwnerDigests decode_owner_digests(std::string_view owners);

// Remembers the process arguments for parsed_options().
void set_process_arguments(int argc, char** argv);

// The parsed options of the process. On the first call, parses the remembered arguments; on a
// parse error, -h/--help or -V/--version it prints and ends the process.
const CliOptions& parsed_options();

}  // namespace quarn
