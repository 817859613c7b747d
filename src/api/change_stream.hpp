// A stream of an owner's changes: an open-ended body of server-sent events. Its first piece is the
// page the request read; each fetch after it reads the events after the last one (a read it
// shares with the owner's other requests at the same cursor: SharedReads), or, when
// there are none, waits for the owner's next commit and reads again. A fetch that finds nothing for
// kHeartbeat answers a comment line instead, so that the client, and anything between, sees the
// stream alive.
//
// When the server stops (ChangeNotifier::end_waits) the stream ends cleanly, with the empty piece,
// once the events it has read are out.
//
// The stream holds a place of the waiting requests' bound for as long as it or a fetch of it
// lasts. A read that fails (the database, or the credential no longer opens it) cuts the streams
// off that wait for it; a stream whose client went away is dropped unrun.
//
// Thread-safety: fetch() is called by one session at a time; its `ready` runs on a pool thread
// or on the change notifier's. The body may be dropped with a fetch under way.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "api/json_request.hpp"
#include "api/shared_reads.hpp"
#include "database/change_notifier.hpp"

namespace quarn::api {

class ChangeStreamBody final : public transport::StreamedBody {
 public:
  // `reads` and `changes` must outlive the body and its fetches (their owner, the request flow,
  // stops its pools first).
  ChangeStreamBody(SharedReads& reads, database::ChangeNotifier& changes,
                   std::shared_ptr<JsonRequest> request, database::ChangeNotifier::Place place,
                   ChangePageAnswer&& first);

  std::optional<std::uint64_t> size() const override { return std::nullopt; }
  void fetch(Ready ready) override;

 private:
  using Clock = database::ChangeNotifier::Clock;
  static constexpr auto kHeartbeat = std::chrono::seconds(15);
  static constexpr std::string_view kHeartbeatComment = ":\n\n";

  // What a fetch under way needs, which may outlive the body.
  struct Stream;

  static void read(std::shared_ptr<Stream> stream, Clock::time_point heartbeat, Ready ready);
  static void on_read(std::shared_ptr<Stream> stream, Clock::time_point heartbeat, Ready ready,
                      std::exception_ptr failure, const ChangePageAnswer* page);
  static void cut_off(std::exception_ptr failure);
  static void wait(std::shared_ptr<Stream> stream, std::uint64_t commits_seen,
                   Clock::time_point heartbeat, Ready ready);

  std::shared_ptr<Stream> stream_;
  std::string first_;
};

}  // namespace quarn::api
