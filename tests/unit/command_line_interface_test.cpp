/*
 * Checks how command-line arguments and four environment variables become a CliOptions record, or
 * else a ParseExit with a status, a text and the stream to print it on. Most tests run in a
 * fixture that clears the variables first, then go through one of two helpers: one expects the
 * record, the other the exit, and each reports a failure when it gets the opposite. Tables of rows
 * cover ports, addresses and refused lines. The record's printed form is compared as a whole for
 * the defaults, and is also matched against the help text so that the two name the same options.
 */
#include "command_line_interface.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "version.hpp"

namespace quarn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each test starts without the four variables and gets back whatever the runner had.
class Options : public ::testing::Test {
 protected:
  // These names are both cleared and restored by the fixture. A variable the parser starts to read
  // has to be added here too, or the runner's own value would leak into the tests.
  static constexpr const char* kVariables[] = {"QUARN_OWNER_HASHES", "PLUGINS_CALLBACK_ADDRESS",
                                               "SERVICES_DOCKER_NETWORK", "INSECURE_NON_TLS"};

  // The value is copied into a std::string before unsetenv, because the pointer from getenv may no
  // longer be valid once the environment changes. A variable that is not set leaves no entry in
  // the map, which TearDown relies on.
  void SetUp() override {
    for (const char* name : kVariables) {
      if (const char* value = getenv(name)) saved_[name] = value;
      unsetenv(name);
    }
  }
  // Each variable is unset first and then put back if it was saved. Without the unset, a value set
  // by a test would outlive it whenever the runner had none of its own.
  void TearDown() override {
    for (const char* name : kVariables) {
      unsetenv(name);
      if (auto found = saved_.find(name); found != saved_.end()) {
        // The last argument, 1, lets setenv replace an existing value.
        setenv(name, found->second.c_str(), 1);
      }
    }
  }

  // For command lines that must be accepted. ParseOutcome holds either a record or an exit; on an
  // exit the failure is recorded with the refusal text and a default record is returned, so the
  // caller's expectations still run instead of std::get throwing.
  static CliOptions parsed(const std::vector<std::string>& args) {
    ParseOutcome outcome = parse_options(args);
    if (auto* exit = std::get_if<ParseExit>(&outcome)) {
      ADD_FAILURE() << "refused: " << exit->text;
      return {};
    }
    return std::get<CliOptions>(outcome);
  }
  // The counterpart of parsed, for command lines that must end the program, whether by refusal or
  // by help and version. If the options were accepted, the whole record is printed in the failure
  // to show what was understood.
  static ParseExit exited(const std::vector<std::string>& args) {
    ParseOutcome outcome = parse_options(args);
    if (auto* exit = std::get_if<ParseExit>(&outcome)) return *exit;
    ADD_FAILURE() << "accepted: " << std::get<CliOptions>(outcome).to_multiline_string();
    return {};
  }

 private:
  // Holds the runner's own values by variable name; a name missing here was not set before the
  // test.
  std::map<std::string, std::string> saved_;
};

// The comparison is exact, so the order of the fields, the indentation and the trailing commas all
// count. A new option or a changed default has to be entered here and in the expected text of
// CliOptionsText as well.
constexpr const char* kDefaults =
    "CliOptions {\n"
    "    port: 3030,\n"
    "    owners: \"ANY\",\n"
    "    plugins_callback_address: None,\n"
    "    plugins_docker_network: None,\n"
    "    tls_pub_crt: \"./data/certs/quarn.crt\",\n"
    "    tls_priv_key: \"./data/certs/quarn.key\",\n"
    "    non_tls: false,\n"
    "    insecure_non_tls: None,\n"
    "    listen: None,\n"
    "    insecure_http_headers: false,\n"
    "    allowed_origins: [],\n"
    "    trusted_proxy: [],\n"
    "    shared_server: false,\n"
    "    no_console: false,\n"
    "    schema_file: \"res/default_schema.json\",\n"
    "    validate_schema: false,\n"
    "    db_idle_seconds: 60,\n"
    "    db_max_open: 256,\n"
    "    db_key_cache: 4096,\n"
    "    db_cache_mib: 8,\n"
    "    max_connections: 0,\n"
    "    max_waiters: 10000,\n"
    "    max_restore_bytes: 68719476736,\n"
    "    max_body_memory: 0,\n"
    "    handshake_seconds: 10,\n"
    "    head_seconds: 10,\n"
    "    body_seconds: 30,\n"
    "    keep_alive_seconds: 60,\n"
    "    min_bytes_per_second: 1024,\n"
    "    metrics_address: None,\n"
    "    access_log: None,\n"
    "    access_log_format: \"plain\",\n"
    "    shutdown_seconds: 30,\n"
    "    hsts_seconds: 31536000,\n"
    "}";

// An empty command line is accepted here because the variable supplies the owners, the one value
// without which parsing is refused.
TEST_F(Options, OwnersFromTheEnvironmentAndEverythingElseDefault) {
  setenv("QUARN_OWNER_HASHES", "ANY", 1);
  EXPECT_EQ(parsed({}).to_multiline_string(), kDefaults);
}

// The same four settings are read twice. The variables stay set during the second parse, so the
// values from the command line show that they replace the environment rather than fill gaps in it.
TEST_F(Options, CommandLineBeatsTheEnvironment) {
  setenv("QUARN_OWNER_HASHES", "abcd", 1);
  setenv("PLUGINS_CALLBACK_ADDRESS", "env:1", 1);
  setenv("SERVICES_DOCKER_NETWORK", "env-net", 1);
  setenv("INSECURE_NON_TLS", "192.168.1.5", 1);
  const CliOptions from_env = parsed({});
  EXPECT_EQ(from_env.owners, "abcd");
  EXPECT_EQ(from_env.plugins_callback_address, "env:1");
  EXPECT_EQ(from_env.plugins_docker_network, "env-net");
  EXPECT_EQ(from_env.insecure_non_tls, "192.168.1.5");

  // Values are given both as a separate argument and after an equals sign, so both spellings are
  // shown to override a variable.
  const CliOptions from_cli =
      parsed({"--owners", "ANY", "--plugins-callback-address=cli:2", "--plugins-docker-network",
              "cli-net", "--insecure-non-tls", "10.0.0.2"});
  EXPECT_EQ(from_cli.owners, "ANY");
  EXPECT_EQ(from_cli.plugins_callback_address, "cli:2");
  EXPECT_EQ(from_cli.plugins_docker_network, "cli-net");
  EXPECT_EQ(from_cli.insecure_non_tls, "10.0.0.2");
}

// The first command line uses short forms throughout, with -t as a flag that takes no value. The
// second sets the remaining switches by their long names and checks that each reaches its own
// field.
TEST_F(Options, ShortFormsTakeValuesLikeTheLongOnes) {
  const CliOptions options =
      parsed({"-o", "ANY", "-p", "8080", "-s", "cb:1", "-c", "c.pem", "-k", "k.pem", "-t"});
  EXPECT_EQ(options.owners, "ANY");
  EXPECT_EQ(options.port, 8080);
  EXPECT_EQ(options.plugins_callback_address, "cb:1");
  EXPECT_EQ(options.tls_pub_crt, "c.pem");
  EXPECT_EQ(options.tls_priv_key, "k.pem");
  EXPECT_TRUE(options.non_tls);
  // Both kinds of listening are kept; which one wins is the server's decision.
  const CliOptions both =
      parsed({"-o", "ANY", "--non-tls", "--insecure-non-tls", "10.0.0.2", "--insecure-http-headers",
              "--shared-server", "--no-console", "--validate-schema", "--schema-file", "s.json"});
  EXPECT_TRUE(both.non_tls);
  EXPECT_EQ(both.insecure_non_tls, "10.0.0.2");
  EXPECT_TRUE(both.insecure_http_headers);
  EXPECT_TRUE(both.shared_server);
  EXPECT_TRUE(both.no_console);
  EXPECT_TRUE(both.validate_schema);
  EXPECT_EQ(both.schema_file, "s.json");
}

// A plus sign and leading zeros are accepted, so +80 gives 80 and 00443 gives 443. An overflow is
// reported ahead of a later bad character: 70000x already passes 65535 at its digits and counts as
// too large, while 3O30 contains the letter O and is refused as a bad digit. Blanks are not
// trimmed, and an empty value has a reason of its own.
TEST_F(Options, PortValues) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::uint16_t> port;  // absent: refused with `reason`
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{"--port", "65535"}, 65535, ""},
      {{"--port", "0"}, 0, ""},
      {{"--port", "+80"}, 80, ""},
      {{"--port=00443"}, 443, ""},
      {{"-p", "65536"}, std::nullopt, "number too large to fit in target type"},
      {{"--port", "99999999999999999999"}, std::nullopt, "number too large to fit in target type"},
      {{"--port", "70000x"}, std::nullopt, "number too large to fit in target type"},
      {{"--port=-1"}, std::nullopt, "invalid digit found in string"},
      {{"--port", "3O30"}, std::nullopt, "invalid digit found in string"},
      {{"--port", "+"}, std::nullopt, "invalid digit found in string"},
      {{"--port", " 80"}, std::nullopt, "invalid digit found in string"},
      {{"--port", ""}, std::nullopt, "cannot parse integer from empty string"},
      {{"--port="}, std::nullopt, "cannot parse integer from empty string"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // The owners are required, so they are added to every row; otherwise a good port would be
    // refused for the missing owners. They go at the end to keep the row's option and its value
    // together.
    args.insert(args.end(), {"--owners", "ANY"});
    // The label is made from the row's own arguments, without the owners added above.
    const std::string label = ::testing::PrintToString(c.args);
    if (c.port) {
      EXPECT_EQ(parsed(args).port, *c.port) << label;
    } else {
      const ParseExit exit = exited(args);
      EXPECT_EQ(exit.status, 1) << label;
      EXPECT_TRUE(exit.to_stderr) << label;
      // The message uses the long name even for the rows that gave -p.
      EXPECT_THAT(exit.text, HasSubstr("--port: " + c.reason)) << label;
      EXPECT_THAT(exit.text, HasSubstr("Usage: quarn")) << label;
    }
  }
}

// Accepted addresses are stored rewritten: 0:0:0:0:0:0:0:1 becomes ::1 and FE80::A becomes lower
// case, while an IPv4 address mapped into IPv6 keeps its dotted part. Host names, three-part
// addresses, an octet above 255, a zone suffix such as %eth0 and empty text are refused.
TEST_F(Options, AddressesAreCheckedAndKeptInTheirUsualForm) {
  struct Case {
    std::string text;
    std::optional<std::string> stored;  // absent: refused
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", "0.0.0.0"},
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"FE80::A", "fe80::a"},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
      {"localhost", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> args = {"-o", "ANY", "--insecure-non-tls", c.text};
    // Every row is run through both options, so the two cannot drift apart in what they accept.
    const std::vector<std::string> listen = {"-o", "ANY", "--listen", c.text};
    if (c.stored) {
      EXPECT_EQ(parsed(args).insecure_non_tls, *c.stored) << c.text;
      EXPECT_EQ(parsed(listen).listen, *c.stored) << c.text;
    } else {
      const ParseExit exit = exited(args);
      EXPECT_EQ(exit.status, 1) << c.text;
      EXPECT_THAT(exit.text, HasSubstr("--insecure-non-tls: invalid IP address syntax")) << c.text;
      EXPECT_THAT(exited(listen).text, HasSubstr("--listen: invalid IP address syntax")) << c.text;
    }
  }
  // A value from the environment is held to the same rule.
  setenv("QUARN_OWNER_HASHES", "ANY", 1);
  setenv("INSECURE_NON_TLS", "localhost", 1);
  // No option is on the command line here, so the refusal can come only from the variable; just
  // the reason is matched, not the option's name.
  EXPECT_THAT(exited({}).text, HasSubstr("invalid IP address syntax"));
}

// The trusted proxies are addresses too, each held in its usual form.
TEST_F(Options, TrustedProxiesAreAddressesInTheirUsualForm) {
  // One argument carries several addresses separated by commas. Their order is kept and each is
  // rewritten on its own, so the second entry is stored as ::1.
  const CliOptions options = parsed({"-o", "ANY", "--trusted-proxy", "10.0.0.1,0:0:0:0:0:0:0:1"});
  EXPECT_EQ(options.trusted_proxy, (std::vector<std::string>{"10.0.0.1", "::1"}));
  EXPECT_THAT(options.to_multiline_string(),
              HasSubstr("    trusted_proxy: [\"10.0.0.1\", \"::1\"],\n"));
  // One bad entry refuses the whole list, although the address before it is valid.
  const ParseExit exit = exited({"-o", "ANY", "--trusted-proxy", "10.0.0.1,balancer"});
  EXPECT_EQ(exit.status, 1);
  EXPECT_THAT(exit.text, HasSubstr("--trusted-proxy: invalid IP address syntax"));
}

TEST_F(Options, MetricsAndAccessLogOptions) {
  struct Case {
    std::string address;
    std::optional<std::string> stored;  // absent: refused
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:9464", "127.0.0.1:9464"},
      {"0.0.0.0:+80", "0.0.0.0:80"},
      {"[0:0:0:0:0:0:0:1]:9464", "[::1]:9464"},
      {"[FE80::A]:1", "[fe80::a]:1"},
      {"127.0.0.1", std::nullopt},
      {"::1:9464", std::nullopt},
      {"[127.0.0.1]:9464", std::nullopt},
      {"localhost:9464", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> args = {"-o", "ANY", "--metrics-address", c.address};
    if (c.stored) {
      EXPECT_EQ(parsed(args).metrics_address, *c.stored) << c.address;
    } else {
      const ParseExit exit = exited(args);
      EXPECT_EQ(exit.status, 1) << c.address;
      EXPECT_THAT(exit.text, HasSubstr("--metrics-address: invalid socket address syntax"))
          << c.address;
    }
  }
  // A lone dash is taken as the value of --access-log and not as the start of another option.
  const CliOptions logged =
      parsed({"-o", "ANY", "--access-log", "-", "--access-log-format", "json"});
  EXPECT_EQ(logged.access_log, "-");
  EXPECT_EQ(logged.access_log_format, "json");
  // The format is limited to known words, and the refusal has to name the option.
  EXPECT_THAT(exited({"-o", "ANY", "--access-log-format", "xml"}).text,
              HasSubstr("--access-log-format"));
  // In the printed record the address stands without quotes and the log path with them. The format
  // always has a value, so it is printed without the Some wrapper.
  EXPECT_THAT(parsed({"-o", "ANY", "--metrics-address", "127.0.0.1:9464", "--access-log", "a b"})
                  .to_multiline_string(),
              HasSubstr("    metrics_address: Some(\n        127.0.0.1:9464,\n    ),\n"
                        "    access_log: Some(\n        \"a b\",\n    ),\n"
                        "    access_log_format: \"plain\",\n"));
}

// The first two rows are refused for missing owners, which holds only because the fixture has
// removed QUARN_OWNER_HASHES. A repeated option is an error, not a case of the last one winning,
// and -t with --non-tls counts as a repetition because both are the same flag. A flag given a
// value, an unknown option, a stray word, a missing value and a negative number of seconds are
// refused too.
TEST_F(Options, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string names;  // what the message must name
  };
  const std::vector<Case> cases = {
      {{}, "--owners"},
      {{"--port", "1"}, "--owners"},
      {{"-o", "ANY", "--non-tls", "--non-tls"}, "--non-tls"},
      {{"-o", "ANY", "-t", "--non-tls"}, "--non-tls"},
      {{"-o", "ANY", "--shared-server", "--shared-server"}, "--shared-server"},
      {{"-o", "ANY", "--non-tls=true"}, "--non-tls"},
      {{"-o", "ANY", "-o", "ANY"}, "--owners"},
      {{"-o", "ANY", "--port", "1", "--port", "2"}, "--port"},
      {{"-o", "ANY", "--no-such-option"}, "--no-such-option"},
      {{"-o", "ANY", "stray"}, "stray"},
      {{"-o", "ANY", "--tls-pub-crt"}, "--tls-pub-crt"},
      {{"-o", "ANY", "--hsts-seconds", "-1"}, "--hsts-seconds"},
  };
  for (const Case& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    const ParseExit exit = exited(c.args);
    EXPECT_EQ(exit.status, 1) << label;
    EXPECT_TRUE(exit.to_stderr) << label;
    // Only the offending name is looked for, so the wording around it may change freely.
    EXPECT_THAT(exit.text, HasSubstr(c.names)) << label;
    EXPECT_THAT(exit.text, HasSubstr("Usage: quarn")) << label;
  }
}

// The owners option is decoded while the options are parsed: a malformed entry ends the program
// at start-up, not at the first request that needs the admitted digests.
TEST_F(Options, OwnersAreDecodedWhenParsed) {
  // Blanks after a comma belong to the entry: " cd" has three characters and fails for an odd
  // count before the blank is judged as a digit.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"ab,zz",
       "Quarn owners are invalid, failed to decode hex zz, Invalid character 'z' at "
       "position 0"},
      {"ab, cd", "failed to decode hex  cd, Odd number of digits"},
  };
  // The refusal text is matched in part, so the second row needs to give only the end of its
  // message.
  for (const auto& [owners, text] : refused) {
    const ParseExit exit = exited({"--owners", owners});
    EXPECT_EQ(exit.status, 1) << owners;
    EXPECT_TRUE(exit.to_stderr) << owners;
    EXPECT_THAT(exit.text, HasSubstr(text)) << owners;
  }
  // The record keeps the owners as they were typed, including the empty entry and the mixed case;
  // the decoded digests come from a separate call.
  EXPECT_EQ(parsed({"--owners", "ab,,AB,0102"}).owners, "ab,,AB,0102");
  const OwnerDigests decoded = decode_owner_digests("ab,,AB,0102");
  EXPECT_EQ(decoded.refusal, "");
  // Four entries give three digests: ab and AB decode to the same byte and fall together in the
  // set, and the empty entry becomes an empty digest.
  EXPECT_EQ(decoded.digests, (std::unordered_set<std::string>{"\xab", "", "\x01\x02"}));
}

// Both forms are successful exits meant for standard output, and the loop checks what they have in
// common. The expectations after it cover the difference: the long form explains the value ANY,
// the short form leaves that out.
TEST_F(Options, HelpShortAndLongDifferInTheOwnersText) {
  const ParseExit short_help = exited({"-h"});
  const ParseExit long_help = exited({"--help"});
  for (const ParseExit* help : {&short_help, &long_help}) {
    EXPECT_EQ(help->status, 0);
    EXPECT_FALSE(help->to_stderr);
    EXPECT_THAT(help->text, StartsWith("Quarn personal data server " + get_project_version()));
    EXPECT_THAT(help->text, HasSubstr("--plugins-docker-network <SERVICES_DOCKER_NETWORK>"));
    EXPECT_THAT(help->text, HasSubstr("QUARN_OWNER_HASHES"));
    EXPECT_THAT(help->text, HasSubstr("3030"));
    EXPECT_THAT(help->text, HasSubstr("on the format of the owner keys"));
    EXPECT_THAT(help->text, HasSubstr("quarn restore --owner <OWNER> --from <FILE|->"));
  }
  // The options are listed in the order of the record.
  EXPECT_LT(short_help.text.find("--port"), short_help.text.find("--owners"));
  EXPECT_LT(short_help.text.find("--schema-file"), short_help.text.find("--validate-schema"));
  EXPECT_THAT(short_help.text, Not(HasSubstr("magic value")));
  EXPECT_THAT(long_help.text, HasSubstr("format of the owner keys."));
  EXPECT_THAT(long_help.text, HasSubstr("The magic value \"ANY\""));
}

// The text is compared in full, including the newline at its end, and has to be the same for both
// flags.
TEST_F(Options, VersionNamesTheServerAndItsBuild) {
  for (const char* flag : {"-V", "--version"}) {
    const ParseExit exit = exited({flag});
    EXPECT_EQ(exit.status, 0);
    EXPECT_FALSE(exit.to_stderr);
    EXPECT_EQ(exit.text, "Quarn personal data server " + get_project_version() + "\n");
  }
}

// The configuration logged at start-up is the operator's record of what the server runs with:
// an option it leaves out would be invisible there.
TEST_F(Options, TheLoggedConfigurationNamesEveryOptionOfTheHelp) {
  // The record comes from a minimal command line. This suffices because unset options are printed
  // too, as None or as an empty list.
  const std::string record = parsed({"--owners", "ANY"}).to_multiline_string();
  // Matches a help line that begins with blanks, an optional short form such as "-p," and a long
  // name, which is captured. The anchor at the start keeps out options that are merely mentioned
  // inside a description.
  const std::regex option_line(R"(^ +(?:-\w,)?--([a-z-]+))");
  std::istringstream help(exited({"--help"}).text);
  int options = 0;
  for (std::string line; std::getline(help, line);) {
    std::smatch found;
    if (!std::regex_search(line, found, option_line)) continue;
    std::string field = found[1];
    // Help and version end the program instead of setting anything, so the record has no field for
    // them.
    if (field == "help" || field == "version") continue;
    // Option names use dashes and fields use underscores, so --db-max-open is looked up as
    // db_max_open. The change is made on a copy, and the failure message below still shows the
    // name as in the help.
    std::replace(field.begin(), field.end(), '-', '_');
    // The newline and the indentation belong to the search: without them non_tls would also be
    // found inside insecure_non_tls.
    EXPECT_THAT(record, HasSubstr("\n    " + field + ": ")) << "--" << found[1];
    ++options;
  }
  // Guards against a test that passes without checking anything, as would happen if the layout of
  // the help changed and the pattern matched no line.
  EXPECT_GE(options, 29);
}

// The record is filled by hand, without the parser or the fixture, so values can be printed that a
// command line would not be allowed to set, such as these owners.
TEST(CliOptionsText, PresentValuesAreWrappedAndTextIsEscaped) {
  CliOptions options;
  options.port = 1;
  options.owners = "a\"b\\c\nd\te\x01";
  options.plugins_docker_network = "net";
  // An address is printed bare inside Some, unlike the network name above, which is quoted.
  options.insecure_non_tls = "::1";
  options.non_tls = true;
  options.max_waiters = 7;
  EXPECT_EQ(options.to_multiline_string(),
            "CliOptions {\n"
            "    port: 1,\n"
            "    owners: \"a\\\"b\\\\c\\nd\\te\\u{1}\",\n"
            "    plugins_callback_address: None,\n"
            "    plugins_docker_network: Some(\n"
            "        \"net\",\n"
            "    ),\n"
            "    tls_pub_crt: \"./data/certs/quarn.crt\",\n"
            "    tls_priv_key: \"./data/certs/quarn.key\",\n"
            "    non_tls: true,\n"
            "    insecure_non_tls: Some(\n"
            "        ::1,\n"
            "    ),\n"
            "    listen: None,\n"
            "    insecure_http_headers: false,\n"
            "    allowed_origins: [],\n"
            "    trusted_proxy: [],\n"
            "    shared_server: false,\n"
            "    no_console: false,\n"
            "    schema_file: \"res/default_schema.json\",\n"
            "    validate_schema: false,\n"
            "    db_idle_seconds: 60,\n"
            "    db_max_open: 256,\n"
            "    db_key_cache: 4096,\n"
            "    db_cache_mib: 8,\n"
            "    max_connections: 0,\n"
            "    max_waiters: 7,\n"
            "    max_restore_bytes: 68719476736,\n"
            "    max_body_memory: 0,\n"
            "    handshake_seconds: 10,\n"
            "    head_seconds: 10,\n"
            "    body_seconds: 30,\n"
            "    keep_alive_seconds: 60,\n"
            "    min_bytes_per_second: 1024,\n"
            "    metrics_address: None,\n"
            "    access_log: None,\n"
            "    access_log_format: \"plain\",\n"
            "    shutdown_seconds: 30,\n"
            "    hsts_seconds: 31536000,\n"
            "}");
}

}  // namespace
}  // namespace quarn
