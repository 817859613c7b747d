/*
 * Turns a newly created StartPlugin item into a detached `docker run`. The callback from
 * plugin_step lets every other item type pass; for a StartPlugin item the row is read back as
 * JSON, decoded into container and target id, and handed to run_plugin_container. That function
 * does its checks first, then builds the argument list and the environment, and spawns last, so a
 * failed lookup or encryption throws before a process exists. Reads go through the caller's
 * transaction. The credential travels only in the environment vector, whose last entry must stay
 * the credential because it is wiped by position after the spawn.
 */
#include "plugins/plugins.hpp"

#include <fmt/format.h>

#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "debug_text.hpp"
#include "error.hpp"
#include "item_store/item_json.hpp"
#include "item_store/search.hpp"
#include "json.hpp"
#include "log.hpp"
#include "plugins/child_process.hpp"
#include "secret_buffer.hpp"
#include "sql/search.hpp"

extern char** environ;

namespace quarn::plugins {

namespace {

// Used both to write the environment entry and to name it in --env; docker finds the value only
// while the two agree.
constexpr std::string_view kAuthVariable = "QUARN_AUTH_JSON";

spdlog::logger& logger() {
  return log::of<"quarn::plugin_run">();
}

struct StartPluginItem {
  std::string container;
  std::string target_item_id;
};

// Reads the two members as a record reader would: in key order ("container" sorts first), a
// wrong kind reported where it is met, missing members after; other members are ignored.
Decoded<StartPluginItem> read_start_plugin_item(const Json& object) {
  // Yields null for an absent member, which keeps absence apart from a member of the wrong kind.
  auto find = [&](const char* key) -> const Json* {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };
  const Json* container = find("container");
  const Json* target_item_id = find("targetItemId");
  // Kinds are checked for both members before absence is. For {"targetItemId": 5} the answer is
  // therefore the wrong kind of targetItemId, not the missing container.
  for (const Json* text : {container, target_item_id}) {
    if (text != nullptr && !text->is_string()) return json::wrong_kind(*text, "a string");
  }
  if (!container) return DecodeError{"missing field `container`"};
  if (!target_item_id) return DecodeError{"missing field `targetItemId`"};
  return StartPluginItem{container->get<std::string>(), target_item_id->get<std::string>()};
}

// The credential as the container reads it: {"data":{"nonce":...,"encryptedPermissions":...}},
// in this member order (a JSON object of the library would sort them the other way). Both
// values are hexadecimal, so they need no escaping.
std::string auth_variable(const DatabaseKey& key) {
  // Each call draws a new random nonce, so two launches with the same key carry different
  // credentials.
  PluginAuthData credential = encrypt_database_key(key);
  std::string entry;
  // The 48 is the exact length of the fixed text below: 19 characters before the nonce, 26 between
  // the values and 3 at the end. Appending then never regrows the string, which would leave pieces
  // of the credential in freed buffers; adjust the number when the text changes.
  entry.reserve(kAuthVariable.size() + credential.nonce.size() +
                credential.encrypted_permissions.size() + 48);
  entry.append(kAuthVariable)
      .append("={\"data\":{\"nonce\":\"")
      .append(credential.nonce)
      .append("\",\"encryptedPermissions\":\"")
      .append(credential.encrypted_permissions)
      .append("\"}}");
  // The entry has its own copy by now, so these two are wiped before their memory is released.
  wipe(credential.nonce);
  wipe(credential.encrypted_permissions);
  return entry;
}

// The server's own environment, with the credential in place of any QUARN_AUTH_JSON it had.
std::vector<std::string> docker_environment(std::string&& auth_entry) {
  std::vector<std::string> env;
  // The environ array ends with a null pointer.
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    // The size test keeps the index on the next line inside the text. Requiring '=' there drops
    // only the exact name: QUARN_AUTH_JSON=x is skipped, QUARN_AUTH_JSON_OLD=x is kept.
    if (text.size() > kAuthVariable.size() && text.starts_with(kAuthVariable) &&
        text[kAuthVariable.size()] == '=') {
      continue;
    }
    env.emplace_back(text);
  }
  // Must stay the last entry: run_plugin_container wipes env.back() once docker has been spawned.
  env.push_back(std::move(auth_entry));
  return env;
}

std::string bracketed(const std::vector<std::string>& args) {
  std::string out = "[";
  for (const std::string& arg : args) {
    if (out.size() > 1) out += ", ";
    debug_text::append_quoted(out, arg);
  }
  out += ']';
  return out;
}

}  // namespace

std::string full_address(const CliOptions& options) {
  const char* scheme = options.insecure_non_tls || options.non_tls ? "http" : "https";
  if (options.plugins_callback_address) {
    return fmt::format("{}://{}", scheme, *options.plugins_callback_address);
  }
  return fmt::format("{}://localhost:{}", scheme, options.port);
}

item_store::AfterCreate plugin_step(sql::Transaction& tx, const property_types::SchemaMap& schema,
                                    const std::string& owner, const CliOptions& options,
                                    const DatabaseKey& key) {
  // Everything is captured by reference, so copying the callback does not extend the life of the
  // transaction, the key or the rest.
  return [&tx, &schema, &owner, &options, &key](std::int64_t rowid, const std::string& id,
                                                const CreateItem& item) {
    if (item._type != "StartPlugin") return;
    trigger_after_item_create(tx, schema, rowid, id, item, owner, options, key);
  };
}

void trigger_after_item_create(sql::Transaction& tx, const property_types::SchemaMap& schema,
                               std::int64_t rowid, const std::string& id, const CreateItem& item,
                               const std::string& owner, const CliOptions& options,
                               const DatabaseKey& key) {
  // The row is read by rowid, the payload serving only for the error text below, so the plugin's
  // settings come from what was stored.
  auto base = sql::get_item_base(tx, rowid);
  if (!base)
    throw Error(ErrorCode::internal_error,
                fmt::format("Item rowid {} not found right after inserting", rowid));
  const Json object = item_store::item_base_to_json(tx, schema, std::move(*base));
  Decoded<StartPluginItem> plugin = read_start_plugin_item(object);
  if (!plugin) {
    throw Error::json(fmt::format("{}, Parsing of item {}, {}:{}", plugin.error().c_str_reason(),
                                  debug_string(item), debug_text::source_path(__FILE__), __LINE__));
  }
  run_plugin_container(tx, schema, std::move(plugin->container), plugin->target_item_id, id, owner,
                       key, options);
}

void run_plugin_container(sql::Transaction& tx, const property_types::SchemaMap& schema,
                          std::string container, const std::string& target_item_id,
                          const std::string& item_id, const std::string& owner,
                          const DatabaseKey& key, const CliOptions& options) {
  logger().info("Trying to run plugin container for target_item_id {}", target_item_id);
  // docker reads any argument that begins with "-" as an option, the image position included.
  if (container.starts_with('-'))
    throw Error(ErrorCode::container_name_invalid, "Invalid container name");

  const std::vector<Json> target = item_store::get_item_tx(tx, schema, target_item_id);
  if (target.empty()) {
    throw Error(
        ErrorCode::plugin_target_not_found,
        fmt::format("Failed to find target item {} to run a plugin against", target_item_id));
  }
  // Declared outside the try block because the arguments, the size in the info line and the debug
  // line all use it.
  std::string target_json;
  try {
    target_json = target.front().dump();  // as get_item writes its answer
  } catch (const Json::exception& error) {
    throw Error(
        ErrorCode::internal_error,
        fmt::format("Target item {} cannot be written as JSON: {}", target_item_id, error.what()));
  }

  constexpr std::string_view kTargetVariable = "--env=QUARN_TARGET_ITEM=";
  std::vector<std::string> argv = {
      "docker",
      "run",
      "--network=" + options.plugins_docker_network.value_or("host"),
      "--env=QUARN_FULL_ADDRESS=" + full_address(options),
      std::string(kTargetVariable) + target_json,
      "--env=QUARN_OWNER=" + owner,
  };
  std::vector<std::string> env = docker_environment(auth_variable(key));
  // A name without "=value" makes docker copy the value from its own environment, which env
  // supplies.
  argv.push_back(fmt::format("--env={}", kAuthVariable));
  argv.push_back("--rm");
  // Has to come before the next statement, which moves container away. The image goes last because
  // docker hands whatever follows it to the container as its command.
  argv.push_back(fmt::format("--name={}-{}", container, item_id));
  argv.push_back(std::move(container));

  // The target item's properties are the owner's data: the info line gives their size, and only
  // the debug line the item itself.
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  // Works on a copy, so docker still receives the full text in argv. A target of 2048 bytes is
  // logged as --env=QUARN_TARGET_ITEM=<2048 bytes>.
  for (std::string& arg : args) {
    if (arg.starts_with(kTargetVariable)) {
      arg = fmt::format("{}<{} bytes>", kTargetVariable, target_json.size());
    }
  }
  logger().info("Starting plugin docker command {}", bracketed(args));
  if (logger().should_log(spdlog::level::debug)) {
    logger().debug("Plugin docker command target item {}", target_json);
  }
  const int error = start_unwaited(argv, env);
  // Done before the error is looked at, so the credential is wiped whether or not docker started.
  // A started client already has its own copy of the environment.
  wipe(env.back());
  if (error != 0) {
    throw Error(ErrorCode::plugin_failure,
                fmt::format("Failed to run plugin container triggered by item.rowid{}, {}", item_id,
                            std::generic_category().message(error)));
  }
  if (logger().should_log(spdlog::level::debug)) {
    logger().debug("Successfully started Plugin container for {}", item_id);
  }
}

}  // namespace quarn::plugins
