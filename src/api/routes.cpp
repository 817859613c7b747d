/*
 * Defines the server's routes as one constant table and makes the body sinks of the two routes
 * that take raw bytes. A data route has either a `json` handler, whose body is decoded whole
 * before it runs through RequestFlow, or a `raw` factory, whose sink takes the body while it
 * arrives. The order of the entries matters: the barrier separates what a shared server answers
 * from the rest, and the entry for unknown paths comes last.
 */
#include "api/routes.hpp"

#include <array>

#include "api/raw_body_sink.hpp"
#include "database/restore_request.hpp"
#include "database/upload_request.hpp"

namespace quarn::api {

namespace {

namespace ep = database;
using database::Access;
using Link = transport::Link;

// The limit of every route with a `json` handler. Such a body is held in memory as a whole until
// its request is answered, so raising this raises what each request can occupy.
constexpr std::uint64_t kJsonBodyLimit = 5242880;      // 5 MiB
// Far above the JSON limit because an upload is streamed: the next piece comes only once the
// request has taken the last, so the body need not fit in memory.
constexpr std::uint64_t kUploadBodyLimit = 524288000;  // 500 MiB

std::unique_ptr<transport::BodySink> upload_sink(RequestFlow& flow,
                                                 transport::AcceptedHead&& head) {
  // The arguments after the answer form are forwarded in this order to UploadRequest's
  // constructor, behind the flow's runner. `head` is left moved from, so nothing may read it
  // afterwards.
  return std::make_unique<RawBodySink<database::UploadRequest>>(
      flow, std::move(head.answer_form), std::move(head.owner), std::move(head.database_key),
      std::move(head.sha256), std::move(head.client));
}

// Unlike an upload, a restore is given neither a checksum nor the client from the head, only the
// owner and the key. The sink keeps a reference to `flow`, which must outlive it.
std::unique_ptr<transport::BodySink> restore_sink(RequestFlow& flow,
                                                  transport::AcceptedHead&& head) {
  return std::make_unique<RawBodySink<database::RestoreRequest>>(
      flow, std::move(head.answer_form), std::move(head.owner), std::move(head.database_key));
}

// The server's route table: a route is one entry here (routes.hpp says what an entry holds).
constexpr std::array kRoutes{
    Route{Link::Version},
    Route{Link::Health},
    Route{Link::Data, "create_item", kJsonBodyLimit, Access::Write, Schema::Read,
          json_route<CreateItem, ep::create_item>},
    Route{Link::Barrier},
    // After the barrier: a shared server answers only /version and create_item, as before.
    Route{Link::ApiDocument},
    Route{Link::Console},
    Route{Link::Data, "get_item", kJsonBodyLimit, Access::Read, Schema::Read,
          json_route<std::string, ep::get_item>},
    Route{Link::Data, "bulk", kJsonBodyLimit, Access::Write, Schema::Read,
          json_route<Bulk, ep::bulk>},
    Route{Link::Data, "update_item", kJsonBodyLimit, Access::Write, Schema::Read,
          json_route<UpdateItem, ep::update_item>},
    Route{Link::Data, "delete_item", kJsonBodyLimit, Access::Write, Schema::Read,
          json_route<DeleteItem, ep::delete_item>},
    Route{Link::Data, "purge", kJsonBodyLimit, Access::Write, Schema::NotRead,
          json_route<Purge, ep::purge>},
    Route{Link::Data, "search", kJsonBodyLimit, Access::Read, Schema::Read,
          json_route<Search, ep::search>},
    Route{Link::Data, "changes", kJsonBodyLimit, Access::Read, Schema::Read,
          json_route<Changes, ep::changes>, Waits::ForChanges},
    Route{Link::Data, "item_types", kJsonBodyLimit, Access::Read, Schema::NotRead,
          json_route<ItemTypes, ep::item_types>},
    Route{Link::Data, "full_text_properties", kJsonBodyLimit, Access::Write, Schema::Read,
          json_route<FullTextProperties, ep::full_text_properties>},
    Route{Link::Data, "change_key", kJsonBodyLimit, Access::Exclusive, Schema::NotRead,
          json_route<ChangeKey, ep::change_key>},
    Route{Link::Data, "get_edges", kJsonBodyLimit, Access::Read, Schema::Read,
          json_route<GetEdges, ep::get_edges>},
    Route{Link::Data, "create_edge", kJsonBodyLimit, Access::Write, Schema::NotRead,
          json_route<CreateEdge, ep::create_edge>},
    Route{Link::Data, "delete_edge", kJsonBodyLimit, Access::Write, Schema::Read,
          json_route<DeleteEdge, ep::delete_edge>},
    Route{.kind = Link::Data,
          .name = "upload_file",
          .limit = kUploadBodyLimit,
          .access = Access::Write,
          .raw = upload_sink},
    Route{Link::Data, "get_file", kJsonBodyLimit, Access::Read, Schema::NotRead,
          json_route<GetFile, ep::get_file>},
    // A write for its snapshot's sake only: with the owner's writers held for as long as it
    // takes to begin, the snapshot is a copy of the database file's bytes (backup/snapshot.hpp);
    // alone in its transaction, so that no other write's uncommitted change is in it.
    Route{.kind = Link::Data,
          .name = "backup",
          .limit = kJsonBodyLimit,
          .access = Access::Write,
          .json = json_route<Backup, ep::backup>,
          .commit = Commit::Alone},
    Route{Link::Data, "export", kJsonBodyLimit, Access::Read, Schema::NotRead,
          json_route<Export, ep::export_owner>},
    Route{.kind = Link::Data,
          .name = "restore",
          .raw = restore_sink,
          .raw_form = transport::BodyForm::Keyed,
          .limit_option = &CliOptions::max_restore_bytes},
    Route{Link::Preflight},
    Route{Link::NotFound},
};

}  // namespace

// The span refers to a constant with static storage, so it and references to its entries, such as
// JsonRequest::route, stay valid for the life of the program and can be read from any thread
// without a lock.
std::span<const Route> route_table() {
  return kRoutes;
}

}  // namespace quarn::api
