// The plugin step with a recording stand-in for docker first on PATH: the exact command line for
// each option variant, the environment docker gets (the credential only there), fresh
// credentials per launch, the failures that start nothing, and the reaping of finished clients.
#include "plugins/plugins.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "credentials/credentials.hpp"
#include "error.hpp"
#include "item_store/bulk.hpp"
#include "item_store/items.hpp"
#include "item_store/search.hpp"
#include "item_store_fixture.hpp"
#include "log.hpp"
#include "log_capture.hpp"
#include "sql/schema.hpp"
#include "support/docker_stand_in.hpp"

// POSIX leaves this declaration to the program. The reaping test hands it to posix_spawn so that
// its own child runs with the test's environment.
extern char** environ;

namespace quarn::plugins {
namespace {

using test::failure;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The credential tests compare the recovered key with this text character by character, so the
// upper case of its digits matters.
constexpr const char* kKey = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
constexpr const char* kOwner = "0a0b0c";

class PluginRun : public test::ItemStoreTest {
 protected:
  void SetUp() override {
    ItemStoreTest::SetUp();
    declare("Note", "title", "Text");
    // Read only after declare(), so that the schema handed to the create calls knows the title
    // property.
    schema_ = sql::get_schema(tx());
    // Copied into a string before setenv replaces the value, since the pointer getenv returns need
    // not survive that.
    saved_path_ = std::getenv("PATH");
    search_path_ = stand_in_.search_path();
    setenv("PATH", search_path_.c_str(), 1);
    options_.non_tls = true;
    target_id_ = create({{"type", "Note"}, {"title", "Read me"}});
    // Committed so that the rollback() after an expected failure leaves the declaration and the
    // target in place for the next case.
    commit();
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    ItemStoreTest::TearDown();
  }

  // Creates one item in the open transaction and leaves the commit or rollback to the caller. The
  // payload must decode as a CreateItem, since the result is dereferenced unchecked; the refusals
  // under test come out as errors for failure() to catch.
  std::string create(const Json& payload, const char* key = kKey) {
    const DatabaseKey database_key = DatabaseKey::from(SecretBuffer::copy_of(key));
    return item_store::create_item_tx(
        tx(), schema_, std::move(*decode<CreateItem>(Json(payload))),
        plugins::plugin_step(tx(), schema_, kOwner, options_, database_key));
  }
  std::string start_plugin(const std::string& container = "img") {
    return create(
        {{"type", "StartPlugin"}, {"container", container}, {"targetItemId", target_id_}});
  }
  // The same serialized text that docker must receive in QUARN_TARGET_ITEM, so the tests can
  // compare it byte for byte and take its size.
  std::string target_json() { return item_store::get_item_tx(tx(), schema_, target_id_)[0].dump(); }

  test::DockerStandIn stand_in_;
  std::string saved_path_;
  // Kept for the whole test: FailuresStartNothing puts it back after its case without docker, and
  // a launch is checked for having inherited it.
  std::string search_path_;
  property_types::SchemaMap schema_;
  CliOptions options_;
  std::string target_id_;
};

// The key a recorded credential carries, checking its form on the way.
std::string carried_key(const std::string& auth_json) {
  // regex_match has to cover the whole text, so an extra member, a space or an upper-case digit
  // fails. The lengths stand for 24 bytes of nonce and 48 bytes of encrypted permissions, two
  // digits to a byte.
  static const std::regex form(
      R"(\{"data":\{"nonce":"[0-9a-f]{48}","encryptedPermissions":"[0-9a-f]{96}"\}\})");
  EXPECT_TRUE(std::regex_match(auth_json, form)) << auth_json;
  // With exceptions off, malformed text gives a discarded value, which is no object. The caller
  // then sees an empty key that fails its comparison instead of an exception that ends the test.
  const Json parsed = Json::parse(auth_json, nullptr, false);
  if (!parsed.is_object()) return "";
  return std::string(extract_database_key(*decode<PluginAuthData>(Json(parsed["data"]))).text());
}

TEST_F(PluginRun, CommandLineForEachOptionVariant) {
  struct Case {
    const char* name;
    std::function<void(CliOptions&)> configure;
    const char* network;
    std::string address;
  };
  const Case cases[] = {
      {"plain HTTP", [](CliOptions& o) { o.non_tls = true; }, "host", "http://localhost:3030"},
      {"TLS", [](CliOptions& o) { o.port = 4443; }, "host", "https://localhost:4443"},
      {"plain HTTP on an interface", [](CliOptions& o) { o.insecure_non_tls = "0.0.0.0"; }, "host",
       "http://localhost:3030"},
      {"callback address", [](CliOptions& o) { o.plugins_callback_address = "10.1.2.3:9000"; },
       "host", "https://10.1.2.3:9000"},
      {"network", [](CliOptions& o) { o.plugins_docker_network = "plugins-net"; }, "plugins-net",
       "https://localhost:3030"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the defaults, which also drops the non_tls that SetUp sets; otherwise the https
    // rows would get http addresses.
    options_ = CliOptions{};
    c.configure(options_);
    // Without this, wait_for(1) could be satisfied by the record of the previous case.
    stand_in_.clear();
    test::LogCapture log("quarn::plugin_run");
    const std::string id = start_plugin();
    const auto launches = stand_in_.wait_for(1);
    ASSERT_EQ(launches.size(), 1u);
    const auto& launch = launches[0];
    // Compares the complete list in order, so an added or moved argument fails too.
    // QUARN_AUTH_JSON is named without a value, which makes docker copy it from its own
    // environment and keeps it out of the process list. The image stands last because docker
    // passes whatever follows it to the container.
    EXPECT_THAT(launch.args, ElementsAreArray({
                                 std::string("run"),
                                 std::string("--network=") + c.network,
                                 "--env=QUARN_FULL_ADDRESS=" + c.address,
                                 "--env=QUARN_TARGET_ITEM=" + target_json(),
                                 std::string("--env=QUARN_OWNER=") + kOwner,
                                 std::string("--env=QUARN_AUTH_JSON"),
                                 std::string("--rm"),
                                 "--name=img-" + id,
                                 std::string("img"),
                             }));
    // The credential travels in docker's environment only, beside the server's own.
    ASSERT_EQ(launch.env.count("QUARN_AUTH_JSON"), 1u);
    EXPECT_EQ(carried_key(launch.env.at("QUARN_AUTH_JSON")), kKey);
    EXPECT_EQ(launch.env.at("PATH"), search_path_);
    const Json credential = Json::parse(launch.env.at("QUARN_AUTH_JSON"))["data"];
    for (const char* member : {"nonce", "encryptedPermissions"}) {
      const std::string secret = credential[member];
      EXPECT_THAT(log.text(), ::testing::Not(HasSubstr(secret)));
    }
    // Shows that the capture did receive the launch's log line, so the absence of the secrets
    // above is not just an empty log.
    EXPECT_THAT(log.text(), HasSubstr("Starting plugin docker command [\"run\", \"--network="));
  }
}

// The target item docker is handed is the owner's data: the info line gives its size only.
TEST_F(PluginRun, TheTargetItemIsLoggedAtDebugLevelOnly) {
  const std::string item = target_json();
  for (const auto level : {spdlog::level::info, spdlog::level::debug}) {
    stand_in_.clear();
    test::LogCapture log("quarn::plugin_run", level);
    start_plugin();
    ASSERT_EQ(stand_in_.wait_for(1).size(), 1u);
    EXPECT_THAT(log.text(), HasSubstr(fmt::format("\"--env=QUARN_TARGET_ITEM=<{} bytes>\", "
                                                  "\"--env=QUARN_OWNER={}\"",
                                                  item.size(), kOwner)));
    // The title occurs in the target item but in no other argument, so finding it means that the
    // item itself was logged: once at debug, not at all at info.
    EXPECT_EQ(log.count_containing("Read me"), level == spdlog::level::debug ? 1u : 0u);
  }
}

TEST_F(PluginRun, EveryLaunchGetsAFreshCredentialForTheSameKey) {
  start_plugin();
  start_plugin();
  const auto launches = stand_in_.wait_for(2);
  ASSERT_EQ(launches.size(), 2u);
  const Json first = Json::parse(launches[0].env.at("QUARN_AUTH_JSON"))["data"];
  const Json second = Json::parse(launches[1].env.at("QUARN_AUTH_JSON"))["data"];
  // Only inequality is checked, so it does not matter which of the two clients was recorded first.
  EXPECT_NE(first["nonce"], second["nonce"]);
  EXPECT_NE(first["encryptedPermissions"], second["encryptedPermissions"]);
  EXPECT_EQ(carried_key(launches[0].env.at("QUARN_AUTH_JSON")), kKey);
  EXPECT_EQ(carried_key(launches[1].env.at("QUARN_AUTH_JSON")), kKey);
}

TEST_F(PluginRun, FailuresStartNothing) {
  // Becomes the entire PATH in one case, so that the lookup of docker finds nothing.
  const test::TempDir no_docker;
  struct Case {
    const char* name;
    Json payload;
    const char* key;
    bool docker_on_path;
    int status;
    std::function<void(const std::string& message)> check;
  };
  // The id is fixed because two of the expected messages quote it.
  const Json plugin = {{"type", "StartPlugin"},
                       {"id", "plugin-item-1"},
                       {"container", "img"},
                       {"targetItemId", target_id_}};
  Json without_target = plugin;
  without_target.erase("targetItemId");
  Json unknown_target = plugin;
  unknown_target["targetItemId"] = "no-such-item";
  Json option_like = plugin;
  // In the place of the image, docker would take a leading dash for one more option of run.
  option_like["container"] = "--privileged";
  const Case cases[] = {
      {"no targetItemId", without_target, kKey, true, 400,
       [](const std::string& message) {
         EXPECT_THAT(message, StartsWith("JSON formatting error missing field `targetItemId`, "
                                         "Parsing of item CreateItem { rowid: None, id: "
                                         "Some(\"plugin-item-1\"), _type: \"StartPlugin\""));
         // Stops at the colon, so the line number that follows in the message may change freely.
         EXPECT_THAT(message, HasSubstr(", src/plugins/plugins.cpp:"));
       }},
      {"unknown target", unknown_target, kKey, true, 400,
       [](const std::string& message) {
         EXPECT_EQ(message, "Failed to find target item no-such-item to run a plugin against");
       }},
      {"option-like container", option_like, kKey, true, 400,
       [](const std::string& message) { EXPECT_EQ(message, "Invalid container name"); }},
      {"key with letters beyond F", plugin,
       "G00102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", true, 500,
       [](const std::string& message) {
         EXPECT_EQ(message, "Error converting from hex, Invalid character 'G' at position 0");
       }},
      {"no docker on the search path", plugin, kKey, false, 500,
       [](const std::string& message) {
         EXPECT_EQ(message,
                   "Failed to run plugin container triggered by item.rowidplugin-item-1, No such "
                   "file or directory");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.docker_on_path) setenv("PATH", no_docker.path().c_str(), 1);
    const auto error = failure([&] { create(c.payload, c.key); });
    setenv("PATH", search_path_.c_str(), 1);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->status, c.status);
    c.check(error->msg);
    // Undoes whatever the failed create wrote, so that the next case can use the id plugin-item-1
    // again.
    rollback();
  }
  // Had any failure started docker, its record would be in by the time this one's is.
  start_plugin();
  stand_in_.wait_for(1);
  // Waits a further 0.2 seconds for a second record; a size of 1 means that only the launch just
  // above was seen.
  EXPECT_EQ(stand_in_.wait_for(2, 0.2).size(), 1u);
}

// Inside a bulk each plugin starts right after its item, before the next element: a failure
// leaves the plugins before it started and starts none after it, and a target made later in
// the same bulk is not there yet.
TEST_F(PluginRun, ABulkStartsEachPluginAfterItsItemAndNoneAfterAFailure) {
  const DatabaseKey key = DatabaseKey::from(SecretBuffer::copy_of(kKey));
  auto plugin = [&](const char* container, const std::string& target) {
    return *decode<CreateItem>(
        Json({{"type", "StartPlugin"}, {"container", container}, {"targetItemId", target}}));
  };
  const struct {
    const char* name;
    std::vector<CreateItem> items;
    const char* message;
  } cases[] = {
      {"a refused container between two",
       {plugin("first", target_id_), plugin("-refused", target_id_), plugin("third", target_id_)},
       "Invalid container name"},
      {"a target after its plugin",
       {plugin("first", target_id_), plugin("second", "made-later-1"),
        *decode<CreateItem>(Json({{"type", "Note"}, {"id", "made-later-1"}}))},
       "Failed to find target item made-later-1 to run a plugin against"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in_.clear();
    Bulk bulk;
    bulk.create_items = c.items;
    const auto error = failure([&] {
      item_store::bulk_tx(tx(), schema_, std::move(bulk),
                          plugins::plugin_step(tx(), schema_, kOwner, options_, key));
    });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->msg, c.message);
    // Takes back the items of the bulk but not the launch: the first plugin has been started by
    // then and its record stays.
    rollback();
    // The first wait gives the expected launch the default time to be recorded; the second adds
    // 0.2 seconds for one that must not come.
    stand_in_.wait_for(1);
    const auto launches = stand_in_.wait_for(2, 0.2);
    ASSERT_EQ(launches.size(), 1u);
    // The container name is the last argument, so it tells which of the plugins was started.
    EXPECT_EQ(launches[0].args.back(), "first");
  }
}

TEST_F(PluginRun, FinishedClientsAreReapedAndOtherChildrenLeftToTheirOwner) {
  // A child of the test's own, started before the launches: its exit status must still be
  // there for the test to collect after the reaper has been at work.
  char* const own_argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                            const_cast<char*>("exit 7"), nullptr};
  pid_t own = 0;
  ASSERT_EQ(posix_spawn(&own, "/bin/sh", nullptr, nullptr, own_argv, environ), 0);

  for (int i = 0; i < 4; ++i) start_plugin();
  const auto launches = stand_in_.wait_for(4);
  ASSERT_EQ(launches.size(), 4u);
  for (const auto& launch : launches) {
    // A finished child stays in the process table until its parent waits for it, so each client's
    // pid is checked by itself.
    EXPECT_TRUE(test::wait_until_reaped(launch.pid)) << "docker client " << launch.pid;
  }
  int status = 0;
  // Had a reaper waited for just any child, this status would be gone and waitpid would return -1
  // instead of the pid.
  ASSERT_EQ(waitpid(own, &status, 0), own);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

}  // namespace
}  // namespace quarn::plugins
