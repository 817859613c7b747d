// A StartPlugin item against a real Docker engine of the test's own: the plugin, a shell script
// in an image made here from the static busybox, reads what it was handed and calls the server
// back over the host network with its credential; the test finds the item it created, and the
// container is gone once it has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/docker_engine.hpp"
#include "support/eventually.hpp"
#include "support/server.hpp"
#include "support/text.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kOwner = "7a8b9c";
const std::string kImage = "quarn-test-plugin";

// Creates a PluginNote whose title names the target item and the owner it was given. The
// credential becomes the envelope's auth by adding the "PluginAuth" tag beside its "data".
constexpr const char* kPlugin = R"sh(#!/bin/busybox sh
set -e
bb=/bin/busybox
target_id=$(echo "$QUARN_TARGET_ITEM" | $bb sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
auth="{\"type\":\"PluginAuth\",${QUARN_AUTH_JSON#\{}"
body="{\"auth\":$auth,\"payload\":{\"type\":\"PluginNote\",\"title\":\"for $target_id by $QUARN_OWNER\"}}"
$bb wget -q -O - --header 'Content-Type: application/json' --post-data "$body" \
  "$QUARN_FULL_ADDRESS/v3/$QUARN_OWNER/create_item"
echo
)sh";

TEST(PluginEngine, PluginCallsBackWithItsCredentialAndIsRemovedWhenDone) {
  std::string reason;
  const auto engine = DockerEngine::start(reason);
  if (!engine) GTEST_SKIP() << reason;

  TempDir root;
  fs::create_directories(root.path() / "bin");
  fs::copy_file("/bin/busybox", root.path() / "bin" / "busybox");
  std::ofstream(root.path() / "plugin") << kPlugin;
  engine->import_image(root.path(), kImage, R"(["/bin/busybox", "sh", "/plugin"])");
  if (HasFatalFailure()) return;

  const std::uint16_t port = free_port();
  Server server =
      Server::start({"--non-tls", "--port", std::to_string(port)},
                    {{"DOCKER_HOST", engine->host()},
                     {"PLUGINS_CALLBACK_ADDRESS", "127.0.0.1:" + std::to_string(port)}});
  auto call = [&](const std::string& endpoint, const json& payload) {
    return post(server, "/v3/" + kOwner + "/" + endpoint, envelope(payload).dump());
  };
  ASSERT_EQ(call("create_item", {{"type", "ItemPropertySchema"},
                                 {"itemType", "PluginNote"},
                                 {"propertyName", "title"},
                                 {"valueType", "Text"}})
                .status,
            200);
  const HttpResponse target = call("create_item", {{"type", "PluginNote"}, {"title", "target"}});
  ASSERT_EQ(target.status, 200) << target.body;
  const std::string target_id = json::parse(target.body);
  const HttpResponse started = call(
      "create_item", {{"type", "StartPlugin"}, {"container", kImage}, {"targetItemId", target_id}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string plugin_id = json::parse(started.body);

  json notes;
  const bool called_back = eventually(
      [&] {
        notes = json::parse(call("search", {{"type", "PluginNote"}}).body, nullptr, false);
        return notes.is_array() && notes.size() == 2;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(called_back) << "server log:\n" << server.log() << "\nengine log:\n" << engine->log();
  const json& note = notes[0]["id"] == target_id ? notes[1] : notes[0];
  EXPECT_EQ(note["title"], "for " + target_id + " by " + kOwner);
  // The docker client runs attached with the server's standard streams: the plugin's output
  // (the answer to its call) is in the server's output.
  EXPECT_TRUE(eventually(
      [&] {
        return read_file(server.workdir() / "quarn-stdout.log")
                   .find(note["id"].get<std::string>()) != std::string::npos;
      },
      std::chrono::seconds(10)));

  const bool removed = eventually(
      [&] {
        const Exit listed =
            engine->docker({"ps", "-a", "-q", "--filter", "name=" + kImage + "-" + plugin_id});
        return listed.status == 0 && listed.stdout_text.empty();
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(removed) << "the container is still there after the plugin ended";
}

}  // namespace
}  // namespace quarn::test
