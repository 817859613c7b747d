/*
 * Turns the command line, with a few environment variables as fallback, into one options value, or
 * into a text to print with an exit status. The arguments are stored by set_process_arguments and
 * parsed on the first call of parsed_options, which keeps the result, so they have to be stored
 * before that call. In between, parse_options evens out the spellings, lets CLI11 check the values
 * and rewrites addresses into one canonical form. It only hands back refusals and help; printing
 * them and ending the process is left to parsed_options.
 */
#include "command_line_interface.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "debug_text.hpp"
#include "error.hpp"
#include "hex.hpp"
#include "version.hpp"

namespace quarn {

namespace {

constexpr const char* kDisplayName = "Quarn personal data server";
constexpr const char* kProgramName = "quarn";

constexpr const char* kCommandsHelp =
    "Commands beside the server, in its working directory (the database key is read from\n"
    "standard input or --key-file; README.md, Backup and restore):\n"
    "  quarn backup --owner <OWNER> --out <FILE|->\n"
    "  quarn restore --owner <OWNER> --from <FILE|-> [--replace]\n"
    "  quarn check --owner <OWNER>";

constexpr const char* kOwnersHelp =
    "Comma-separated list of Quarn owners (hex-encoded SHA-256 digests of owner keys). See "
    "`docs/HTTP_API.md#api-authentication-credentials` on the format of the owner keys";
// Starts with the full stop the short text leaves out, because parse_options appends this directly
// to kOwnersHelp when the long help is asked for.
constexpr const char* kOwnersLongHelpRest =
    ".\n\n"
    "Only those owners are allowed to call Quarn endpoints.\n\n"
    "Each owner has its own database and files directory, the owners do not intersect "
    "data-wise. Quarn does not store any data on owners in any external database.\n\n"
    "The magic value \"ANY\" will allow any owner to connect.";

constexpr const char* kPluginsCallbackAddressHelp =
    "Set the callback address for plugins launched from within Quarn. This should be the Quarn-s "
    "address as seen by external plugins. If not set, \"localhost:\" followed by the port is "
    "used, called over http when --non-tls or --insecure-non-tls is given and over https "
    "otherwise.";
constexpr const char* kPluginsDockerNetworkHelp =
    "Docker network to use when running plugins, as in `docker run --network=XXX ...`. If not "
    "set, \"host\" will be used, which means that started plugins will share the network with "
    "the host system. If Quarn itself runs inside Docker, please run Quarn and the plugins in one "
    "identical network that is not shared with the host system.";
constexpr const char* kNonTlsHelp =
    "Do not use https, run plain HTTP on the loopback address 127.0.0.1 instead, so that only "
    "apps on the same computer can reach Quarn. This is meant for development, as an "
    "alternative to self-signed certificates.";
constexpr const char* kInsecureNonTlsHelp =
    "Unsafe version of --non-tls that runs plain HTTP on the given IPv4 or IPv6 address, for "
    "example 0.0.0.0 (every IPv4 interface, public ones included). WARNING: this is heavily "
    "discouraged on anything but a private network, because an intermediary (even a router on "
    "a local network) can read and change the traffic, a man-in-the-middle attack. Run Quarn "
    "with https, or with --non-tls (the loopback address only), or on a private address behind "
    "a TLS proxy.";
constexpr const char* kListenHelp =
    "The address HTTPS listens on, IPv4 or IPv6, 0.0.0.0 (every IPv4 interface) by default. :: "
    "takes every IPv6 interface, and IPv4 too where the system maps it. Plain HTTP has its own: "
    "127.0.0.1 with --non-tls, the interface given to --insecure-non-tls";
constexpr const char* kInsecureHttpHeadersHelp =
    "Add `Access-Control-Allow-Origin: *` header to all HTTP responses, and make the server "
    "answer to pre-flight OPTIONS requests from any origin";
constexpr const char* kAllowedOriginsHelp =
    "Comma-separated web origins (for example https://app.example) whose pages may read the "
    "answers: each is named back in `Access-Control-Allow-Origin`, with credentials, and its "
    "pre-flight OPTIONS requests are answered";
constexpr const char* kTrustedProxyHelp =
    "Comma-separated IPv4/IPv6 addresses of balancers in front of the server: a request from one "
    "counts as coming from the address its X-Forwarded-For header names last, so that key "
    "derivations are shared fairly among the clients behind it";
constexpr const char* kSharedServerHelp =
    "Run the server as a \"SharedServer\". See `/docs/SharedServer.md` for what it is and how it "
    "works";
constexpr const char* kNoConsoleHelp =
    "Do not serve the web console at /console/ (a shared server never serves it)";
constexpr const char* kSchemaFileHelp =
    "The legacy schema file that --validate-schema checks, relative to the working directory. "
    "The server itself does not read it: the schema is data in each owner's database";
constexpr const char* kValidateSchemaHelp =
    "Validate the schema file and exit. Useful in combination with the --schema-file CLI key";

constexpr const char* kDbIdleSecondsHelp =
    "Seconds an owner database connection is kept open after its request, for the next request "
    "of the same owner with the same key. 0 keeps none: every request then opens its database "
    "anew, which costs a key derivation (about 0.4 s of CPU)";
constexpr const char* kDbMaxOpenHelp =
    "How many idle owner database connections are kept open at most; the least recently used "
    "is closed first";

constexpr const char* kDbKeyCacheHelp =
    "How many owners' page keys are kept in memory at most, beyond their open connections, so "
    "that reopening an owner's database costs no key derivation; the least recently used goes "
    "first, and a key unused for --db-idle-seconds is wiped";

constexpr const char* kDbCacheMibHelp =
    "The page cache of each open owner database connection, in MiB: the pages it read stay "
    "there decrypted, so that a request reads and decrypts them from the file again only when "
    "they fell out";

constexpr const char* kMaxWaitersHelp =
    "How many requests may wait for an owner's next change at once (long polls and change "
    "streams); past that they are answered 503";

constexpr const char* kMaxRestoreBytesHelp =
    "The largest backup archive the restore route takes, in bytes";

constexpr const char* kMaxBodyMemoryHelp =
    "How many bytes of request bodies are held in memory at once; past that a new body waits, "
    "and is answered 503 with Retry-After once the head deadline has passed. By default a "
    "quarter of the physical memory, at most 1 GiB";

constexpr const char* kMaxConnectionsHelp =
    "How many client connections are open at most; at the cap new ones wait until one closes. "
    "By default the descriptor limit (raised to its hard limit) less room for the database files";

constexpr const char* kMetricsAddressHelp =
    "Serve metrics in the Prometheus text format at GET /metrics on this address (ip:port, an "
    "IPv6 address in brackets), in plain HTTP on a listener of its own. Off by default. Keep it "
    "on a loopback or private address, for example 127.0.0.1:9464";

constexpr const char* kAccessLogHelp =
    "Write one line per request to this file, or to standard output for -: the time, the "
    "client's address, the method, the route, a tag of the owner, the status, the body bytes in "
    "and out and the duration. Off by default";

constexpr const char* kAccessLogFormatHelp =
    "The form of the access log's lines: plain (fields separated by blanks) or json (one object "
    "per line)";

constexpr const char* kHstsSecondsHelp =
    "How long a browser that got an HTTPS answer reaches this host over HTTPS only "
    "(Strict-Transport-Security: max-age), in seconds; 0 sends no such header";

constexpr const char* kUsage = "Usage: quarn [OPTIONS] --owners <owners>";

// The reasons are fixed texts that operators and scripts match on. Digits are read left to
// right and the first fault wins, so "70000x" is too large while "7000x" has an invalid digit.
std::string port_refusal(std::string_view text, std::uint16_t* value) {
  if (text.empty()) return "cannot parse integer from empty string";
  // One leading plus is accepted, so "+80" is 80. A lone "+" leaves nothing and counts as an
  // invalid digit, not as an empty string, and in "++80" the second plus is the invalid digit.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return "invalid digit found in string";
  std::uint32_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after every digit, so the number is at most 65535 before the next step and at most
    // 655359 after it; a text of any length cannot wrap the 32 bits. Leading zeros do no harm:
    // "00080" is 80.
    if (number > 65535) return "number too large to fit in target type";
  }
  // Written only when the whole text was good, so a refused text leaves the caller's value as it
  // was. A caller that only wants the verdict passes null.
  if (value != nullptr) *value = static_cast<std::uint16_t>(number);
  return {};
}

// The address in the form inet_ntop writes, so that the logged configuration and the listening
// address read the same whatever spelling the operator used.
std::optional<std::string> canonical_ip(const std::string& text) {
  // INET6_ADDRSTRLEN is the larger of the two families' text lengths, terminator included, so one
  // buffer serves both branches.
  char buffer[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  // inet_pton returns 1 only for a text it could read in full; 0 means not an address of this
  // family, which is why the IPv6 attempt follows instead of a refusal.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return std::string(inet_ntop(AF_INET, &v4, buffer, sizeof buffer));
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    // For example "0:0:0:0:0:0:0:1" comes back as "::1".
    return std::string(inet_ntop(AF_INET6, &v6, buffer, sizeof buffer));
  }
  return std::nullopt;
}

// "<IPv4>:<port>" or "[<IPv6>]:<port>", the address written as inet_ntop writes it.
std::optional<std::string> canonical_socket_address(const std::string& text) {
  // The last colon is the one before the port, since an IPv6 address has colons of its own:
  // "[::1]:9464" splits into "[::1]" and "9464".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::uint16_t port = 0;
  // The reason for a bad port is dropped here, as the option's validator has one text for every
  // fault of the address. The port is printed again from its number, so "+9464" ends up as 9464.
  if (!port_refusal(std::string_view(text).substr(colon + 1), &port).empty()) return std::nullopt;
  std::string host = text.substr(0, colon);
  // The size is tested first because ":9464" leaves an empty host, on which front() and back()
  // would be undefined.
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  char buffer[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (!bracketed && inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return fmt::format("{}:{}", inet_ntop(AF_INET, &v4, buffer, sizeof buffer), port);
  }
  in6_addr v6{};
  if (bracketed && inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return fmt::format("[{}]:{}", inet_ntop(AF_INET6, &v6, buffer, sizeof buffer), port);
  }
  return std::nullopt;
}

// Which help was asked for: -h shows the short texts, --help the long one. CLI11 treats both
// names as one flag, so the difference is read from the arguments themselves.
bool long_help_requested(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    // What follows "--" is no longer read as options, so a "--help" there is not a request for
    // help.
    if (arg == "--") break;
    if (arg == "--help") return true;
  }
  return false;
}

constexpr std::string_view kFlags[] = {"--non-tls",       "--insecure-http-headers",
                                       "--shared-server", "--validate-schema",
                                       "--help",          "--version"};

// CLI11 reads "--port=" as a missing value and lets "--non-tls=true" through; both are brought
// in line with the other spellings here: an empty value after "=" is an empty value, and a flag
// never takes one. Returns the refusal, if any.
std::string normalise(std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The rest, "--" included, is copied untouched: "--x=" after it is a plain argument and must
    // not be split.
    if (arg == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    // Only the first "=" separates name and value, so a value may contain others. Short options
    // such as "-p" are left to CLI11.
    const auto equals = arg.find('=');
    if (arg.starts_with("--") && equals != std::string::npos) {
      // A view into the argument itself, good only while args is unchanged; args is replaced after
      // the loop, and what goes into out is a copy.
      const std::string_view name = std::string_view(arg).substr(0, equals);
      for (std::string_view flag : kFlags) {
        if (name == flag) return fmt::format("{}: a flag takes no value", name);
      }
      // "--port=" becomes the two arguments "--port" and "", so the option's own check gets to
      // judge the empty text. The continue keeps the original spelling from being added as well.
      if (equals + 1 == arg.size()) {
        out.emplace_back(name);
        out.emplace_back();
        continue;
      }
    }
    out.push_back(arg);
  }
  // Reached only without a refusal; after a refusal the caller's arguments are still as they came.
  args = std::move(out);
  return {};
}

// Gives a refusal its usage line and the pointer to --help. Undecodable owner digests are the
// exception: parse_options returns that text bare.
std::string refusal_text(std::string_view message) {
  return fmt::format("error: {}\n\n{}\n\nRun with --help for more information.\n", message, kUsage);
}

// The one store shared by set_process_arguments and parsed_options. As a static inside a function
// it is built on first use, so it does not depend on the initialisation order of other files'
// globals.
std::vector<std::string>& process_arguments() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

// Builds the text field by field by hand, so a new option shows up here only when a line is added
// for it. The TLS entries are the configured file paths, not what the files contain.
std::string CliOptions::to_multiline_string() const {
  std::string out = "CliOptions {\n";
  auto field = [&out](std::string_view name, const std::string& value) {
    out += fmt::format("    {}: {},\n", name, value);
  };
  // Prints the value as it is given, so free text has to go through optional_text first. A present
  // value takes three lines, "Some(", the indented value and ")", an absent one the single word
  // None.
  auto optional = [&out](std::string_view name, const std::optional<std::string>& value) {
    if (value) {
      out += fmt::format("    {}: Some(\n        {},\n    ),\n", name, *value);
    } else {
      out += fmt::format("    {}: None,\n", name);
    }
  };
  // Quotes a present text and keeps an absent one absent, so an option given as an empty string
  // can still be told from one not given.
  auto optional_text = [](const std::optional<std::string>& value) {
    return value ? std::optional<std::string>(debug_text::quoted(*value)) : std::nullopt;
  };
  auto flag = [](bool value) { return std::string(value ? "true" : "false"); };

  field("port", std::to_string(port));
  field("owners", debug_text::quoted(owners));
  optional("plugins_callback_address", optional_text(plugins_callback_address));
  optional("plugins_docker_network", optional_text(plugins_docker_network));
  field("tls_pub_crt", debug_text::quoted(tls_pub_crt));
  field("tls_priv_key", debug_text::quoted(tls_priv_key));
  field("non_tls", flag(non_tls));
  // This address and the two others printed without quotes, listen and metrics_address, were
  // written by inet_ntop during parsing and hold no character that would need escaping.
  optional("insecure_non_tls", insecure_non_tls);
  optional("listen", listen);
  field("insecure_http_headers", flag(insecure_http_headers));
  // Each element is quoted by itself, so a comma inside one cannot be mistaken for the separator.
  // An empty list prints as [].
  auto quoted_list = [](const std::vector<std::string>& texts) {
    std::string list;
    for (const std::string& text : texts) {
      if (!list.empty()) list += ", ";
      list += debug_text::quoted(text);
    }
    return "[" + list + "]";
  };
  field("allowed_origins", quoted_list(allowed_origins));
  field("trusted_proxy", quoted_list(trusted_proxy));
  field("shared_server", flag(shared_server));
  field("no_console", flag(no_console));
  field("schema_file", debug_text::quoted(schema_file));
  field("validate_schema", flag(validate_schema));
  field("db_idle_seconds", std::to_string(db_idle_seconds));
  field("db_max_open", std::to_string(db_max_open));
  field("db_key_cache", std::to_string(db_key_cache));
  field("db_cache_mib", std::to_string(db_cache_mib));
  field("max_connections", std::to_string(max_connections));
  field("max_waiters", std::to_string(max_waiters));
  field("max_restore_bytes", std::to_string(max_restore_bytes));
  field("max_body_memory", std::to_string(max_body_memory));
  field("handshake_seconds", std::to_string(handshake_seconds));
  field("head_seconds", std::to_string(head_seconds));
  field("body_seconds", std::to_string(body_seconds));
  field("keep_alive_seconds", std::to_string(keep_alive_seconds));
  field("min_bytes_per_second", std::to_string(min_bytes_per_second));
  optional("metrics_address", metrics_address);
  optional("access_log", optional_text(access_log));
  field("access_log_format", debug_text::quoted(access_log_format));
  field("shutdown_seconds", std::to_string(shutdown_seconds));
  field("hsts_seconds", std::to_string(hsts_seconds));
  out += "}";
  return out;
}

// Works in three stages: declare the options, let CLI11 parse the normalised arguments, then apply
// what CLI11 cannot express and copy the local texts over. Refusals carry status 1 and go to
// standard error; help and version carry 0 and go to standard output.
ParseOutcome parse_options(const std::vector<std::string>& args) {
  CliOptions options;
  // CLI11 keeps references to these texts and fills them while parsing, so they have to outlive
  // app.parse. They are separate from options because the fields they end up in are a number, or
  // optionals that must stay empty when nothing was given.
  std::string port_text;
  std::string ip_text;
  std::string listen_text;
  std::string callback_address;
  std::string docker_network;

  const std::string& version = get_project_version();
  CLI::App app(fmt::format("{} {}", kDisplayName, version), kProgramName);
  app.set_help_flag();  // added again below, so that it is listed after the options of the table

  // A CLI11 validator reports success with an empty string, which is also what port_refusal
  // returns for a good port. It only judges here; the number is stored after the parse.
  const CLI::Validator port_check([](std::string& text) { return port_refusal(text, nullptr); }, "",
                                  "port");
  // Only tells whether the text is an address; the canonical spelling is computed again after the
  // parse, when the option is stored.
  const CLI::Validator ip_check(
      [](std::string& text) {
        return canonical_ip(text) ? std::string() : std::string("invalid IP address syntax");
      },
      "", "ip");

  // default_str changes only what the help shows. Without --port the value used is the initial one
  // of CliOptions::port, so the two have to be kept equal by hand.
  auto* port = app.add_option("-p,--port", port_text, "Port to listen to")
                   ->type_name("<port>")
                   ->default_str("3030")
                   ->check(port_check);
  // The help text has to be chosen before the parse, because CLI11 takes it when the option is
  // added.
  const std::string owners_help =
      long_help_requested(args) ? std::string(kOwnersHelp) + kOwnersLongHelpRest : kOwnersHelp;
  // Required to serve; checking the schema file serves nobody.
  auto* owners = app.add_option("-o,--owners", options.owners, owners_help)
                     ->type_name("<owners>")
                     ->envname("QUARN_OWNER_HASHES");
  // The environment variable is consulted when the option is missing from the command line, and a
  // value from there counts in count() too, so the code after the parse treats both sources alike.
  auto* callback =
      app.add_option("-s,--plugins-callback-address", callback_address, kPluginsCallbackAddressHelp)
          ->type_name("<ADDRESS>")
          ->envname("PLUGINS_CALLBACK_ADDRESS");
  auto* network =
      app.add_option("--plugins-docker-network", docker_network, kPluginsDockerNetworkHelp)
          ->type_name("<SERVICES_DOCKER_NETWORK>")
          ->envname("SERVICES_DOCKER_NETWORK");
  // The default shown is read from the field itself, before parsing can change it, so help and
  // behaviour cannot drift apart. Most options below do the same.
  app.add_option("-c,--tls-pub-crt", options.tls_pub_crt,
                 "File to read https public certificate from")
      ->type_name("<CERTIFICATE_FILE>")
      ->default_str(options.tls_pub_crt);
  app.add_option("-k,--tls-priv-key", options.tls_priv_key, "File to read https private key from")
      ->type_name("<KEY_FILE>")
      ->default_str(options.tls_priv_key);
  // Flags default to keeping the last of several uses; here a repeated flag is refused too.
  constexpr auto kOnce = CLI::MultiOptionPolicy::Throw;
  app.add_flag("-t,--non-tls", options.non_tls, kNonTlsHelp)->multi_option_policy(kOnce);
  auto* ip = app.add_option("--insecure-non-tls", ip_text, kInsecureNonTlsHelp)
                 ->type_name("<NETWORK_INTERFACE>")
                 ->envname("INSECURE_NON_TLS")
                 ->check(ip_check);
  // --listen is for HTTPS only, so it is refused together with either plain HTTP option. The
  // exclusion by name looks the flag up at once, which is why --non-tls has to be added earlier.
  auto* listen = app.add_option("--listen", listen_text, kListenHelp)
                     ->type_name("<ADDRESS>")
                     ->check(ip_check)
                     ->excludes("--non-tls")
                     ->excludes(ip);
  app.add_flag("--insecure-http-headers", options.insecure_http_headers, kInsecureHttpHeadersHelp)
      ->multi_option_policy(kOnce);
  app.add_option("--allowed-origins", options.allowed_origins, kAllowedOriginsHelp)
      ->type_name("<ORIGINS>")
      ->delimiter(',');
  // The check runs on each piece after the split at commas, so one bad address refuses the whole
  // option. The rewriting after the parse relies on every element having passed.
  app.add_option("--trusted-proxy", options.trusted_proxy, kTrustedProxyHelp)
      ->type_name("<ADDRESSES>")
      ->delimiter(',')
      ->check(ip_check);
  app.add_flag("--shared-server", options.shared_server, kSharedServerHelp)
      ->multi_option_policy(kOnce);
  app.add_flag("--no-console", options.no_console, kNoConsoleHelp)->multi_option_policy(kOnce);
  app.add_option("--schema-file", options.schema_file, kSchemaFileHelp)
      ->type_name("<SCHEMA_FILE>")
      ->default_str(options.schema_file);
  app.add_flag("--validate-schema", options.validate_schema, kValidateSchemaHelp)
      ->multi_option_policy(kOnce);
  // Range includes both ends, so 0 (keep none) and 86400, one day, are accepted.
  app.add_option("--db-idle-seconds", options.db_idle_seconds, kDbIdleSecondsHelp)
      ->type_name("<SECONDS>")
      ->default_str(std::to_string(options.db_idle_seconds))
      ->check(CLI::Range(0u, 86400u));
  app.add_option("--db-max-open", options.db_max_open, kDbMaxOpenHelp)
      ->type_name("<CONNECTIONS>")
      ->default_str(std::to_string(options.db_max_open))
      ->check(CLI::Range(0u, 65536u));
  app.add_option("--db-key-cache", options.db_key_cache, kDbKeyCacheHelp)
      ->type_name("<KEYS>")
      ->default_str(std::to_string(options.db_key_cache))
      ->check(CLI::Range(0u, 1048576u));
  app.add_option("--db-cache-mib", options.db_cache_mib, kDbCacheMibHelp)
      ->type_name("<MIB>")
      ->default_str(std::to_string(options.db_cache_mib))
      ->check(CLI::Range(1u, 65536u));
  app.add_option("--max-waiters", options.max_waiters, kMaxWaitersHelp)
      ->type_name("<REQUESTS>")
      ->default_str(std::to_string(options.max_waiters))
      ->check(CLI::Range(0u, 10000000u));
  // The bound is 2 to the 50th, 1 PiB. It is built from a 64-bit one because shifting a plain int
  // that far would be undefined.
  app.add_option("--max-restore-bytes", options.max_restore_bytes, kMaxRestoreBytesHelp)
      ->type_name("<BYTES>")
      ->default_str(std::to_string(options.max_restore_bytes))
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 50));
  // From 1 MiB to 1 PiB. The default is given in words, since it depends on the machine and no
  // fixed number could be shown.
  app.add_option("--max-body-memory", options.max_body_memory, kMaxBodyMemoryHelp)
      ->type_name("<BYTES>")
      ->default_str("a quarter of the physical memory, at most 1 GiB")
      ->check(CLI::Range(std::uint64_t{1} << 20, std::uint64_t{1} << 50));
  app.add_option("--max-connections", options.max_connections, kMaxConnectionsHelp)
      ->type_name("<CONNECTIONS>")
      ->default_str("from the descriptor limit")
      ->check(CLI::Range(1u, 10000000u));
  // Adds one time limit of 1 second to one day. Zero is refused, so these limits cannot be
  // switched off this way. The field is taken by reference: CLI11 writes to it during the parse,
  // and its initial value is the default shown.
  const auto seconds = [&app](const char* name, std::uint32_t& value, const char* help) {
    app.add_option(name, value, help)
        ->type_name("<SECONDS>")
        ->default_str(std::to_string(value))
        ->check(CLI::Range(1u, 86400u));
  };
  seconds("--handshake-seconds", options.handshake_seconds,
          "How long a new connection may take for its TLS handshake, or on plain HTTP to send its "
          "first bytes (the HTTP/2 preface included)");
  seconds("--head-seconds", options.head_seconds,
          "How long a request head may take to arrive once its first byte has come");
  seconds("--body-seconds", options.body_seconds,
          "How long a client sending a request body or taking an answer may move no byte at all");
  seconds("--keep-alive-seconds", options.keep_alive_seconds,
          "How long a connection may stay open without a request under way");
  app.add_option("--min-bytes-per-second", options.min_bytes_per_second,
                 "The slowest a client may send a request body or take an answer, averaged over "
                 "10 s; a connection that falls further behind is closed. 0: no minimum")
      ->type_name("<BYTES>")
      ->default_str(std::to_string(options.min_bytes_per_second))
      ->check(CLI::Range(0u, 1000000000u));
  std::string metrics_address;
  auto* metrics = app.add_option("--metrics-address", metrics_address, kMetricsAddressHelp)
                      ->type_name("<ADDRESS>")
                      ->check(CLI::Validator(
                          [](std::string& text) {
                            return canonical_socket_address(text)
                                       ? std::string()
                                       : std::string("invalid socket address syntax");
                          },
                          "", "socket address"));
  std::string access_log;
  auto* access = app.add_option("--access-log", access_log, kAccessLogHelp)->type_name("<FILE|->");
  // The comparison is exact, so "JSON" is refused.
  app.add_option("--access-log-format", options.access_log_format, kAccessLogFormatHelp)
      ->type_name("<FORMAT>")
      ->default_str(options.access_log_format)
      ->check(CLI::IsMember({"plain", "json"}));
  seconds("--shutdown-seconds", options.shutdown_seconds,
          "How long the requests under way may take to finish once the server is told to stop "
          "(SIGTERM, SIGINT); what is still open then is cut");
  // Added on its own instead of through the seconds helper, because 0 has a meaning here and the
  // upper limit is far above one day.
  app.add_option("--hsts-seconds", options.hsts_seconds, kHstsSecondsHelp)
      ->type_name("<SECONDS>")
      ->default_str(std::to_string(options.hsts_seconds))
      ->check(CLI::Range(0u, 1000000000u));
  app.set_help_flag("-h,--help", "Print help information");
  app.footer(kCommandsHelp);
  app.set_version_flag("-V,--version", fmt::format("{} {}", kDisplayName, version),
                       "Print version information");

  // A copy, since normalise rewrites its argument and args is const.
  std::vector<std::string> normalised = args;
  // This comes before CLI11 sees anything, so "--non-tls=true --help" is refused and prints no
  // help.
  if (std::string refusal = normalise(normalised); !refusal.empty()) {
    return ParseExit{refusal_text(refusal), 1, true};
  }
  // CLI11 consumes its argument vector from the back.
  std::vector<std::string> reversed(normalised.rbegin(), normalised.rend());
  // CLI11 reports help and version by throwing, and both exception types derive from ParseError.
  // They have to be caught before it, or asking for help would end as a refusal with status 1.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return ParseExit{app.help(), 0, false};
  } catch (const CLI::CallForVersion& version_call) {
    // The exception carries the bare version text, so the line end is added here.
    return ParseExit{std::string(version_call.what()) + "\n", 0, false};
  } catch (const CLI::ParseError& error) {
    return ParseExit{refusal_text(error.what()), 1, true};
  }

  // Not marked as required in CLI11, because --validate-schema works without owners. The count is
  // 0 only when neither the command line nor QUARN_OWNER_HASHES supplied a value.
  if (owners->count() == 0 && !options.validate_schema) {
    return ParseExit{refusal_text("--owners is required"), 1, true};
  }
  // "ANY" is matched as the whole value in exactly this spelling; in "ANY,<digest>" it would go to
  // the hex decoder like any other piece. The decoded digests are dropped here: only the refusal
  // matters, so that bad owners stop the start and not a later request.
  if (options.owners != "ANY" && owners->count() > 0) {
    OwnerDigests decoded = decode_owner_digests(options.owners);
    if (!decoded.refusal.empty()) return ParseExit{decoded.refusal + "\n", 1, true};
  }
  // The result can be ignored because port_check accepted the same text during the parse. Without
  // --port the field keeps its initial value.
  if (port->count() > 0) port_refusal(port_text, &options.port);
  // Assigned only when given, so that "not set" stays an empty optional and does not turn into an
  // empty text.
  if (callback->count() > 0) options.plugins_callback_address = callback_address;
  if (network->count() > 0) options.plugins_docker_network = docker_network;
  // ip_check accepted this text, so canonical_ip returns a value and the optional is filled
  // exactly when the option was given.
  if (ip->count() > 0) options.insecure_non_tls = canonical_ip(ip_text);
  if (listen->count() > 0) options.listen = canonical_ip(listen_text);
  // Dereferencing without a test relies on ip_check having passed every element. Afterwards an
  // entry typed as "0:0::1" reads "::1", so comparing texts with addresses written by inet_ntop
  // works.
  for (std::string& proxy : options.trusted_proxy) proxy = *canonical_ip(proxy);
  if (metrics->count() > 0) options.metrics_address = canonical_socket_address(metrics_address);
  if (access->count() > 0) options.access_log = access_log;
  return options;
}

// Splits the list at commas and stores each digest as raw bytes, not as hex. It stops at the first
// piece that does not decode, and the digests found up to then stay in the result, so callers have
// to look at refusal before using them.
OwnerDigests decode_owner_digests(std::string_view owners) {
  OwnerDigests decoded;
  std::size_t start = 0;
  while (true) {
    // In "ab,cd" the first comma is at 2, so the piece is "ab" and the next start is 3; then no
    // comma is found and the piece is the rest, "cd". Empty pieces are not skipped: "ab," passes
    // an empty one to the decoder at the end.
    const std::size_t comma = owners.find(',', start);
    const std::string_view piece = owners.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    try {
      const std::vector<std::uint8_t> bytes = hex::decode(piece);
      decoded.digests.emplace(bytes.begin(), bytes.end());
    } catch (const Error& error) {
      // The refusal names the decoder's own text, not the prefix an answer would carry.
      constexpr std::string_view kAnswerPrefix = "Error converting from hex, ";
      // A view into the caught error's message, so it is valid only inside this handler;
      // fmt::format copies it into the refusal before the return.
      std::string_view decoder_text = error.msg;
      if (decoder_text.starts_with(kAnswerPrefix)) decoder_text.remove_prefix(kAnswerPrefix.size());
      decoded.refusal =
          fmt::format("Quarn owners are invalid, failed to decode hex {}, {}", piece, decoder_text);
      return decoded;
    }
    // Tested after the decoding, not in the loop's condition, because the last piece has no comma
    // behind it and still has to be decoded.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return decoded;
}

// Drops the program name in argv[0]. With argc 0 there is none to skip, and the range is empty
// instead of starting past its end. A call after the first parsed_options changes nothing there,
// since the result is already kept.
void set_process_arguments(int argc, char** argv) {
  auto& args = process_arguments();
  args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

// The static is initialised once, even when several threads arrive together, and later calls
// return the same object. A caller gets either a valid configuration or no return at all: a
// refusal, help or version text ends the process inside the initialiser.
const CliOptions& parsed_options() {
  static const CliOptions parsed = [] {
    ParseOutcome outcome = parse_options(process_arguments());
    if (auto* options = std::get_if<CliOptions>(&outcome)) return std::move(*options);
    // The outcome is one of two alternatives, so once it is not CliOptions this get cannot throw.
    const auto& exit = std::get<ParseExit>(outcome);
    std::FILE* stream = exit.to_stderr ? stderr : stdout;
    // Written by length and not through a format function, since the text may repeat user input
    // containing a percent sign.
    std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
    std::fflush(stream);
    std::exit(exit.status);
  }();
  return parsed;
}

}  // namespace quarn
