// StartPlugin items over HTTP against the real server, with a recording stand-in for docker
// first on its PATH: what the container is handed (the target item exactly as get_item answers
// it, a credential that works as PluginAuth and never shows in the log), and requests that fail
// after or instead of the launch leaving no StartPlugin item behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/docker_stand_in.hpp"
#include "support/server.hpp"

namespace quarn::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kOwner = "5e6f";

class Plugins : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stand_in_ = new DockerStandIn();
    server_ = new Server(Server::start({"--non-tls"}, {{"PATH", stand_in_->search_path()}}));
    // Only title is declared for Note; the bulk case below relies on "undeclared" staying without
    // a declaration.
    create({{"type", "ItemPropertySchema"},
            {"itemType", "Note"},
            {"propertyName", "title"},
            {"valueType", "Text"}});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete stand_in_;
  }
  // Launches recorded by an earlier test would otherwise count towards wait_for(1).
  void SetUp() override { stand_in_->clear(); }

  static HttpResponse call(const std::string& endpoint, const json& payload) {
    // The qualification is needed: inside the class, a bare call names this member and hides the
    // namespace's function.
    return test::call(*server_, kOwner, endpoint, payload);
  }
  static std::string create(const json& payload) { return create_item(*server_, kOwner, payload); }
  // Returns the rest of the first argument that starts with the prefix: "--name=" on
  // "--name=img-7" gives "img-7". An absent argument and an empty value both give "".
  static std::string value_of(const std::vector<std::string>& args, const std::string& prefix) {
    for (const auto& arg : args) {
      if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
    }
    return "";
  }

  static DockerStandIn* stand_in_;
  static Server* server_;
};
DockerStandIn* Plugins::stand_in_ = nullptr;
Server* Plugins::server_ = nullptr;

TEST_F(Plugins, ContainerGetsTheTargetItemAndAWorkingCredential) {
  // The non-ASCII letters and the quotes show that encoding and escaping survive the trip through
  // the container's arguments.
  const std::string target = create({{"type", "Note"}, {"title", "Ünïcode \"quoted\""}});
  const std::string plugin =
      create({{"type", "StartPlugin"}, {"container", "img"}, {"targetItemId", target}});
  const auto launches = stand_in_->wait_for(1);
  ASSERT_EQ(launches.size(), 1u);
  const auto& args = launches[0].args;

  const HttpResponse item = call("get_item", target);
  ASSERT_EQ(item.status, 200);
  // get_item answers with an array, while the variable holds the bare object, so the brackets make
  // the two comparable byte for byte.
  EXPECT_EQ("[" + value_of(args, "--env=QUARN_TARGET_ITEM=") + "]", item.body);
  EXPECT_EQ(value_of(args, "--env=QUARN_OWNER="), kOwner);
  EXPECT_EQ(value_of(args, "--env=QUARN_FULL_ADDRESS="),
            "http://localhost:" + std::to_string(server_->port()));
  EXPECT_EQ(value_of(args, "--name="), "img-" + plugin);

  // What a plugin does with it: the credential, tagged PluginAuth, opens the owner's data.
  const json data = json::parse(launches[0].env.at("QUARN_AUTH_JSON")).at("data");
  json auth = {{"type", "PluginAuth"}, {"data", data}};
  // The envelope is built by hand because call has no parameter for a different auth.
  const HttpResponse as_plugin = post(*server_, "/v3/" + kOwner + "/get_item",
                                      json{{"auth", auth}, {"payload", plugin}}.dump());
  ASSERT_EQ(as_plugin.status, 200) << as_plugin.body;
  EXPECT_EQ(json::parse(as_plugin.body).at(0).at("targetItemId"), target);

  // Waiting for this line keeps the checks below from passing merely because the launch had not
  // been logged yet.
  ASSERT_TRUE(server_->wait_for_log("Starting plugin docker command"));
  for (const char* member : {"nonce", "encryptedPermissions"}) {
    // at throws when the member is missing, so a renamed member fails the test instead of skipping
    // the check.
    EXPECT_THAT(server_->log(), Not(HasSubstr(data.at(member).get<std::string>())));
  }
}

TEST_F(Plugins, FailedRequestsLeaveNoStartPluginItem) {
  const std::string target = create({{"type", "Note"}});
  struct Case {
    const char* name;
    std::string endpoint;
    json payload;
    long status;
    bool launched;  // the container was started before the request failed
  };
  // The payloads carry their own ids, since a refused request hands back none to look up
  // afterwards.
  const Case cases[] = {
      {"bulk whose later element fails",
       "bulk",
       {{"createItems",
         {{{"id", "plugin-in-bulk"},
           {"type", "StartPlugin"},
           {"container", "img"},
           {"targetItemId", target}},
          {{"type", "Note"}, {"undeclared", 1}}}}},
       400,
       true},
      {"unknown target",
       "create_item",
       {{"id", "plugin-no-target"},
        {"type", "StartPlugin"},
        {"container", "img"},
        {"targetItemId", "no-such-item"}},
       400,
       false},
      {"option-like container",
       "create_item",
       {{"id", "plugin-option"},
        {"type", "StartPlugin"},
        {"container", "--privileged"},
        {"targetItemId", target}},
       400,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the launch of the bulk case would still be there when a later case expects
    // none.
    stand_in_->clear();
    const HttpResponse response = call(c.endpoint, c.payload);
    EXPECT_EQ(response.status, c.status) << response.body;
    // In the bulk case the StartPlugin item is the first element; the second one causes the
    // failure.
    const std::string id =
        c.endpoint == "bulk" ? c.payload["createItems"][0]["id"] : c.payload["id"];
    const HttpResponse item = call("get_item", id);
    EXPECT_EQ(item.status, 200);
    // An id that does not exist is answered with 200 and an empty array, so the status alone
    // proves nothing.
    EXPECT_EQ(item.body, "[]");
    if (c.launched) {
      const auto launches = stand_in_->wait_for(1);
      ASSERT_EQ(launches.size(), 1u);
      EXPECT_EQ(value_of(launches[0].args, "--name="), "img-" + id);
    } else {
      EXPECT_TRUE(stand_in_->launches().empty());
    }
  }
}

}  // namespace
}  // namespace quarn::test
