// The plugin step of item creation and the launch of plugin containers.
//
// Creating an item of type StartPlugin starts its plugin: once the item and its properties are
// written (and before the request commits), trigger_after_item_create reads the item back and
// run_plugin_container starts `docker run` for the image named by its `container` property. The
// container receives, in its environment, the address to call the server back
// (QUARN_FULL_ADDRESS), the item named by `targetItemId` as item JSON (QUARN_TARGET_ITEM), the
// owner (QUARN_OWNER) and a fresh plugin credential (QUARN_AUTH_JSON) for the request's key.
//
// The credential is a bearer secret and every local user can read a process's arguments, so it
// never goes on the command line or into the log: the docker client gets it in its own
// environment and is told to pass it on by name (--env=QUARN_AUTH_JSON).
//
// Success means the docker client has been started, not that the container runs; the launch is
// outside the transaction, so a container stays started when the request later fails. The client
// is never waited for; a reaper collects it when it ends (plugins/child_process.hpp).
//
// Thread-safety: as the transaction it runs on (one thread at a time); launches from different
// requests may run at once.
#pragma once

#include <cstdint>
#include <string>

#include "command_line_interface.hpp"
#include "credentials/credentials.hpp"
#include "item_store/items.hpp"
#include "property_types.hpp"
#include "requests.hpp"
#include "sql/connection.hpp"

namespace quarn::plugins {

// The plugin step as the step that follows each creation of the item store: a StartPlugin item's
// plugin is started (trigger_after_item_create), other items pass. Every argument must outlive
// the step; it is meant for one request's creations.
item_store::AfterCreate plugin_step(sql::Transaction& tx, const property_types::SchemaMap& schema,
                                    const std::string& owner, const CliOptions& options,
                                    const DatabaseKey& key);

// Reads the new StartPlugin item (rowid, id) back and launches its plugin. `item` is the payload
// it was created from, shown in messages. Error 500 when the row cannot be read back; 400
// "JSON formatting error ..." when `container` or `targetItemId` is missing or not a text; any
// failure of run_plugin_container unchanged.
void trigger_after_item_create(sql::Transaction& tx, const property_types::SchemaMap& schema,
                               std::int64_t rowid, const std::string& id, const CreateItem& item,
                               const std::string& owner, const CliOptions& options,
                               const DatabaseKey& key);

// Starts docker with the nine arguments
//   run --network=<network or host> --env=QUARN_FULL_ADDRESS=<address>
//   --env=QUARN_TARGET_ITEM=<item JSON> --env=QUARN_OWNER=<owner> --env=QUARN_AUTH_JSON --rm
//   --name=<container>-<item id> <container>
// Errors: 400 "Invalid container name" for a container text beginning with "-" (docker would
// read it as an option); 400 when no item has `target_item_id`; the credential's failures
// (500, a key that is not hexadecimal); 500 when docker cannot be started. Nothing is started
// on any failure.
void run_plugin_container(sql::Transaction& tx, const property_types::SchemaMap& schema,
                          std::string container, const std::string& target_item_id,
                          const std::string& item_id, const std::string& owner,
                          const DatabaseKey& key, const CliOptions& options);

// "http://" or "https://", then the callback address option verbatim or "localhost:<port>".
std::string full_address(const CliOptions& options);

}  // namespace quarn::plugins
