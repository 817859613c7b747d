/*
 * Feeds an open-ended response body with an owner's changes, one piece per fetch. After the first
 * page, fetch() goes through read() to on_read(): events answer the fetch, while an empty page
 * leads to wait(), whose wake-up reads again or ends the fetch. The answer is text, an empty
 * string for a clean end, or nullopt for a cut. These steps are static and pass the shared Stream
 * along, because the body may be gone by the time they run.
 */
#include "api/change_stream.hpp"

#include <exception>
#include <stdexcept>

#include "error.hpp"
#include "log.hpp"

namespace quarn::api {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::http_api">();
}

}  // namespace

struct ChangeStreamBody::Stream {
  Stream(SharedReads& reads, database::ChangeNotifier& changes,
         std::shared_ptr<JsonRequest> request, database::ChangeNotifier::Place place)
      : reads(reads), changes(changes), request(std::move(request)), place(std::move(place)) {}
  SharedReads& reads;
  database::ChangeNotifier& changes;
  std::shared_ptr<JsonRequest> request;
  database::ChangeNotifier::Place place;
  // Moved on by on_read() before it answers and used by the following fetch; it has no lock and
  // relies on one fetch at a time.
  NextRead next_read;  // after the last events
};

ChangeStreamBody::ChangeStreamBody(SharedReads& reads, database::ChangeNotifier& changes,
                                   std::shared_ptr<JsonRequest> request,
                                   database::ChangeNotifier::Place place, ChangePageAnswer&& first)
    : stream_(std::make_shared<Stream>(reads, changes, std::move(request), std::move(place))),
      first_(std::move(first.page.text)) {
  stream_->next_read = {std::move(first.read_on), std::move(first.read_on_name)};
}

void ChangeStreamBody::fetch(Ready ready) {
  // The exchange empties first_, so the page goes out once. An empty first page must fall through
  // to a read, as an empty piece would end the stream.
  if (!first_.empty()) return ready(std::exchange(first_, {}));
  if (stream_->changes.waits_ended()) return ready(std::string());
  // The deadline is set once per fetch and handed through every round: if a wake-up after 4
  // seconds finds no events, 11 seconds remain, not 15.
  read(stream_, Clock::now() + kHeartbeat, std::move(ready));
}

void ChangeStreamBody::read(std::shared_ptr<Stream> stream, Clock::time_point heartbeat,
                            Ready ready) {
  const Stream& reading = *stream;
  reading.reads.read(*reading.request, reading.next_read,
                     [stream, heartbeat, ready = std::move(ready)](
                         std::exception_ptr failure, const ChangePageAnswer* page) mutable {
                       on_read(std::move(stream), heartbeat, std::move(ready), failure, page);
                     });
}

void ChangeStreamBody::on_read(std::shared_ptr<Stream> stream, Clock::time_point heartbeat,
                               Ready ready, std::exception_ptr failure,
                               const ChangePageAnswer* page) {
  // A page that is not writable comes without an exception; cut_off() then takes the null failure
  // as a change that is no valid JSON.
  if (failure || page == nullptr || !page->page.writable) {
    cut_off(failure);
    return ready(std::nullopt);
  }
  // The cursor moves on even for an empty page, so the next read starts from where this one ended.
  stream->next_read = {page->read_on, page->read_on_name};
  if (!page->empty) return ready(page->page.text);
  wait(std::move(stream), page->commits_seen, heartbeat, std::move(ready));
}

void ChangeStreamBody::cut_off(std::exception_ptr failure) {
  try {
    // Rethrown only to pick the message by type; without a failure, control goes on to the warning
    // below.
    if (failure) std::rethrow_exception(failure);
    logger().warn("A stream of changes was cut off: a change is no valid JSON text");
  } catch (const Error& error) {
    logger().warn("A stream of changes was cut off: {}", error.msg);
  } catch (const std::exception& error) {
    logger().warn("A stream of changes was cut off: {}", error.what());
  } catch (...) {
    logger().warn("A stream of changes was cut off");
  }
}

void ChangeStreamBody::wait(std::shared_ptr<Stream> stream, std::uint64_t commits_seen,
                            Clock::time_point heartbeat, Ready ready) {
  const JsonRequest& request = *stream->request;
  const database::ChangeNotifier::Place& place = stream->place;
  // Refused only once the server stops: the stream's place is its own.
  stream->changes.wait(
      request.owner, commits_seen, heartbeat, request.cancelled,
      [stream, heartbeat, ready = std::move(ready)]() mutable {
        // The stop is checked before the deadline, so that a stream woken by both ends instead of
        // sending one more heartbeat.
        if (stream->changes.waits_ended()) return ready(std::string());
        if (Clock::now() >= heartbeat) return ready(std::string(kHeartbeatComment));
        read(std::move(stream), heartbeat, std::move(ready));
      },
      &place);
}

}  // namespace quarn::api
